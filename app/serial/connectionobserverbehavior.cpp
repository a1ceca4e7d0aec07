#include "connectionobserverbehavior.h"

#include "device.h"
#include "identification.h"

#include <QDebug>
#include <QSerialPortInfo>
#include <QTimer>

namespace {
const QString kVirtualComPort = QStringLiteral("STMicroelectronics Virtual COM Port");
const QString kUsbSerialPort = QStringLiteral("USB Serial Port");
constexpr char kCommandOn = 0x11;
constexpr char kAck = 0x06;
}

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
        closeDevice();
        return false;
    }
    device->setMachineName(id.machineName);
    device->setFirmwareVersion(id.firmwareVersion);
    return true;
}

bool ConnectionObserverBehavior::connectVirtualComPort()
{
    applySettings(115200);
    for (const PortEntry& entry : PortCatalog::availablePorts()) {
        if (entry.description != kVirtualComPort)
            continue;
        if (!openDevice(entry))
            return false;
        portInfo = entry;
        // The machine announces itself; nothing is sent.
        device->waitForReadyRead(timeouts.announceWaitMs);
        if (accept(identifyVirtualComReply(device->read(32))))
            return true;
    }
    portInfo = PortEntry();
    return false;
}

bool ConnectionObserverBehavior::connectUsbSerialPort()
{
    applySettings(921600);
    for (const PortEntry& entry : PortCatalog::availablePorts()) {
        if (entry.description != kUsbSerialPort)
            continue;
        if (!openDevice(entry))
            return false;
        portInfo = entry;

        device->QIODevice::write(&kCommandOn, 1);
        device->waitForBytesWritten(timeouts.replyWaitMs);
        device->waitForReadyRead(timeouts.replyWaitMs);
        if (!device->QIODevice::readAll().contains(kAck))
            qDebug() << "cannot change to command mode";

        device->write("~\n@\n");
        device->waitForBytesWritten(timeouts.replyWaitMs);
        device->waitForReadyRead(timeouts.identifyWaitMs);
        if (accept(identifyUsbSerialReply(device->read(32))))
            return true;
    }
    portInfo = PortEntry();
    return false;
}
