#include "connectionobserverbehavior.h"

#include "device.h"
#include "identification.h"
#include "linkwait.h"
#include "machinelog.h"
#include "protocol.h"

#include <QSerialPortInfo>
#include <QSet>
#include <QTimer>

ConnectionObserverBehavior::ConnectionObserverBehavior(const DiscoveryTimeouts& waits)
    : QObject(nullptr)
    , timeouts(waits)
{
    device = new Device(QSerialPortInfo(QString()), this);
}

ConnectionObserverBehavior::~ConnectionObserverBehavior()
{
    if (pollTimer) {
        pollTimer->stop();
        delete pollTimer;
        pollTimer = nullptr;
    }
}

void ConnectionObserverBehavior::start()
{
    pollTimer = new QTimer(this);
    connect(pollTimer, SIGNAL(timeout()), this, SLOT(update()));
    connect(device, SIGNAL(aboutToClose()), this, SLOT(onAboutToClose()));
    update();
}

void ConnectionObserverBehavior::update()
{
    pollTimer->stop();
    if (device->isOpen()) {
        pollTimer->start(1000);
        return;
    }
    if (connectVirtualComPort() || connectUsbSerialPort()) {
        emit identified(device->machineName(), device->firmwareVersion());
        emit connected(device);
    }
    pollTimer->start(5);
}

void ConnectionObserverBehavior::onAboutToClose() { emit disconnected(device); }

bool ConnectionObserverBehavior::closeDevice()
{
    if (!device->isOpen())
        return false;
    device->flush();
    device->close();
    return true;
}

bool ConnectionObserverBehavior::openDevice(const PortEntry& port)
{
    closeDevice();
    // A port is opened by its location: a QSerialPortInfo made from a path that is not a system port
    // (a pseudo-terminal, say) is null and cannot be opened.
    device->setPortName(port.location);
    return device->open(QIODevice::ReadWrite);
}

void ConnectionObserverBehavior::applySettings(qint32 baudRate)
{
    device->setBaudRate(baudRate, QSerialPort::AllDirections);
    device->setDataBits(QSerialPort::Data8);
    device->setParity(QSerialPort::NoParity);
    device->setStopBits(QSerialPort::OneStop);
    device->setFlowControl(QSerialPort::NoFlowControl);
}

// An identified machine keeps its port open and carries its name and version; anything else closes it.
bool ConnectionObserverBehavior::accept(const Identification& id)
{
    if (!id.found) {
        failedPorts[portInfo.location].start();
        closeDevice();
        return false;
    }
    failedPorts.remove(portInfo.location);
    device->setMachineName(id.machineName);
    device->setFirmwareVersion(id.firmwareVersion);
    return true;
}

QList<PortEntry> ConnectionObserverBehavior::portsToTry(const QString& description)
{
    const QList<PortEntry> ports = PortCatalog::availablePorts();
    // A port that has gone away forgets its failure: plugged in again, it is tried at once.
    QSet<QString> present;
    for (const PortEntry& entry : ports)
        present.insert(entry.location);
    for (auto it = failedPorts.begin(); it != failedPorts.end();)
        it = present.contains(it.key()) ? std::next(it) : failedPorts.erase(it);

    QList<PortEntry> matching;
    for (const PortEntry& entry : ports) {
        if (entry.description != description)
            continue;
        const auto failed = failedPorts.constFind(entry.location);
        if (failed != failedPorts.constEnd() && failed->elapsed() < timeouts.retryFailedPortMs)
            continue;
        matching << entry;
    }
    return matching;
}

bool ConnectionObserverBehavior::connectVirtualComPort()
{
    applySettings(115200);
    for (const PortEntry& entry : portsToTry(Protocol::virtualComPortDescription())) {
        if (LinkWait::interrupted())
            return false;
        if (!openDevice(entry))
            return false;
        portInfo = entry;
        // The machine announces itself; nothing is sent.
        LinkWait::readyRead(device, timeouts.announceWaitMs);
        if (accept(identifyVirtualComReply(device->read(32))))
            return true;
    }
    portInfo = PortEntry();
    return false;
}

bool ConnectionObserverBehavior::connectUsbSerialPort()
{
    applySettings(921600);
    for (const PortEntry& entry : portsToTry(Protocol::usbSerialPortDescription())) {
        if (LinkWait::interrupted())
            return false;
        if (!openDevice(entry))
            return false;
        portInfo = entry;

        // Nothing is polling yet, so whatever comes besides the acknowledgement is dropped.
        if (!Protocol::switchCommandMode(device, true, timeouts.replyWaitMs, nullptr))
            qCDebug(lcSerial) << "cannot change to command mode";

        device->write("~\n@\n");
        LinkWait::bytesWritten(device, timeouts.replyWaitMs);
        LinkWait::readyRead(device, timeouts.identifyWaitMs);
        if (accept(identifyUsbSerialReply(device->read(32))))
            return true;
    }
    portInfo = PortEntry();
    return false;
}
