#include "connectionobserverbehavior.h"

#include "device.h"
#include "identification.h"
#include "linkwait.h"
#include "portaccess.h"
#include "protocol.h"

#include "seriallog.h"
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

QString portStateText(PortState state)
{
    switch (state) {
    case PortState::NotTried:
        return QStringLiteral("not tried");
    case PortState::CannotOpen:
        return QStringLiteral("cannot be opened");
    case PortState::NotIdentified:
        return QStringLiteral("did not identify");
    case PortState::Identified:
        return QStringLiteral("identified");
    }
    return QString();
}

// One line per change: a port that cannot be opened is a warning, since the operator must act on it; the
// rest is ordinary discovery.
void ConnectionObserverBehavior::setPortState(const QString& location, PortState state, const QString& reason)
{
    PortRecord& record = ports[location];
    if (record.state == state && record.reason == reason)
        return;
    record.state = state;
    record.reason = reason;
    const QString line = state == PortState::NotTried
        ? QStringLiteral("Port %1 is %2").arg(location, reason)
        : QStringLiteral("Port %1 %2: %3").arg(location, portStateText(state), reason);
    if (state == PortState::CannotOpen)
        qCWarning(lcSerial).noquote() << line;
    else
        qCDebug(lcSerial).noquote() << line;
    emit portStateChanged(location, portStateText(state), reason);
}

// An identified machine keeps its port open and carries its name and version; anything else closes it.
bool ConnectionObserverBehavior::accept(const Identification& id, const QString& failure)
{
    if (!id.found) {
        ports[portInfo.location].resting.start();
        setPortState(portInfo.location, PortState::NotIdentified, failure);
        closeDevice();
        return false;
    }
    ports[portInfo.location].resting.invalidate();
    device->setMachineName(id.machineName);
    device->setFirmwareVersion(id.firmwareVersion);
    setPortState(portInfo.location, PortState::Identified,
        QStringLiteral("%1 %2").arg(id.machineName, id.firmwareVersion));
    return true;
}

QList<PortEntry> ConnectionObserverBehavior::portsToTry(const QString& description)
{
    const QList<PortEntry> listed = PortCatalog::availablePorts();
    // A port that has gone away forgets what was known of it: plugged in again, it is tried at once.
    QSet<QString> present;
    for (const PortEntry& entry : listed)
        present.insert(entry.location);
    for (const QString& location : ports.keys()) {
        if (!present.contains(location)) {
            setPortState(location, PortState::NotTried, QStringLiteral("no longer listed"));
            ports.remove(location);
        }
    }

    QList<PortEntry> matching;
    for (const PortEntry& entry : listed) {
        if (entry.description != description)
            continue;
        const auto known = ports.constFind(entry.location);
        if (known != ports.constEnd() && known->resting.isValid()
            && known->resting.elapsed() < timeouts.retryFailedPortMs)
            continue;
        matching << entry;
    }
    return matching;
}

// A port that exists but cannot be opened (another program has it, the user may not) says why once, and
// rests like a port that failed identification.
bool ConnectionObserverBehavior::openFailed(const PortEntry& entry)
{
    ports[entry.location].resting.start();
    // A device that has just gone (unplugged, still in the system's list for a moment) is nothing the
    // operator must act on.
    if (device->error() == QSerialPort::DeviceNotFoundError)
        setPortState(entry.location, PortState::NotTried, QStringLiteral("gone"));
    else
        setPortState(entry.location, PortState::CannotOpen, PortAccess::failureReason(*device, entry.location));
    return false;
}

bool ConnectionObserverBehavior::connectVirtualComPort()
{
    applySettings(115200);
    for (const PortEntry& entry : portsToTry(Protocol::virtualComPortDescription())) {
        if (LinkWait::interrupted())
            return false;
        if (!openDevice(entry))
            return openFailed(entry);
        portInfo = entry;
        // The machine announces itself when the port opens, and nothing is sent: nothing is drained here
        // either, since what arrives first may be the announcement itself. What such a machine may still be
        // sending for a host that went away is a short reply or two; a port whose first bytes were those
        // rests a second, and opening it again brings a fresh announcement.
        LinkWait::readyRead(device, timeouts.announceWaitMs);
        const QByteArray reply = device->read(32);
        if (accept(identifyVirtualComReply(reply),
                reply.isEmpty() ? QStringLiteral("no announcement") : QStringLiteral("not an announcement")))
            return true;
    }
    portInfo = PortEntry();
    return false;
}

// The reply may come in pieces, and an acknowledgement of the mode switch that came late may stand in front
// of it: read until a line that begins with "#" has ended, the identification wait has passed, or more came
// than any identification line holds.
QByteArray ConnectionObserverBehavior::readIdentificationLine()
{
    constexpr int kLongestReply = 256;
    QByteArray reply;
    QElapsedTimer wait;
    wait.start();
    while (device->isOpen() && !LinkWait::interrupted() && reply.size() < kLongestReply) {
        const int left = timeouts.identifyWaitMs - int(wait.elapsed());
        if (device->bytesAvailable() == 0 && (left <= 0 || !LinkWait::readyRead(device, left)))
            break;
        reply += device->read(kLongestReply - reply.size());
        const int hash = reply.indexOf('#');
        if (hash >= 0 && reply.indexOf('\n', hash) >= 0)
            break;
    }
    return reply;
}

bool ConnectionObserverBehavior::connectUsbSerialPort()
{
    applySettings(921600);
    for (const PortEntry& entry : portsToTry(Protocol::usbSerialPortDescription())) {
        if (LinkWait::interrupted())
            return false;
        if (!openDevice(entry))
            return openFailed(entry);
        portInfo = entry;

        // The machine may still be sending what a host that went away asked for (the rest of a frame); a
        // handshake now would read those bytes for the reply. The port is read and dropped until it is quiet.
        if (!LinkWait::untilQuiet(device, timeouts.drainQuietMs, timeouts.drainLimitMs)) {
            if (LinkWait::interrupted())
                return false;
            accept(Identification(),
                device->isOpen() && !device->hasFatalError()
                    ? QStringLiteral("still sending after %1 ms").arg(timeouts.drainLimitMs)
                    : QStringLiteral("the port failed"));
            continue;
        }

        // Nothing is polling yet, so whatever comes besides the acknowledgement is dropped.
        if (!Protocol::switchCommandMode(device, true, timeouts.replyWaitMs, nullptr))
            qCDebug(lcSerial) << "cannot change to command mode";

        device->write("~\n@\n");
        LinkWait::bytesWritten(device, timeouts.replyWaitMs);
        const QByteArray reply = readIdentificationLine();
        const Identification id = identifyUsbSerialReply(reply);
        if (!id.found && !reply.isEmpty()) {
            qCDebug(lcSerial).noquote() << QStringLiteral("Reply on %1 (%2 bytes): %3")
                                               .arg(entry.location)
                                               .arg(reply.size())
                                               .arg(QString::fromLatin1(reply.left(48).toPercentEncoding("#~@ .,:")));
        }
        if (accept(id, reply.isEmpty() ? QStringLiteral("no reply") : QStringLiteral("not an identification reply")))
            return true;
    }
    portInfo = PortEntry();
    return false;
}
