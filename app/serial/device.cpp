#include "device.h"

#include "seriallog.h"

#include <QPointer>

#ifdef Q_OS_UNIX
#include <poll.h>
#endif

Device::Device(const QSerialPortInfo& info, QObject* parent)
    : QSerialPort(parent)
{
    setPort(info);
    setBaudRate(115200, QSerialPort::AllDirections);
    setDataBits(QSerialPort::Data8);
    setParity(QSerialPort::NoParity);
    setStopBits(QSerialPort::OneStop);
    setFlowControl(QSerialPort::NoFlowControl);
    connect(this, SIGNAL(errorOccurred(QSerialPort::SerialPortError)), this,
        SLOT(onErrorOccurred(QSerialPort::SerialPortError)));
    fatalErrorOccurred = false;
    m_machineName = QString(QLatin1String(""));
    m_firmwareVersion = QString(QLatin1String(""));
    m_firmwareVersionNumber = QVersionNumber();
}

Device::~Device() { Device::close(); }

void Device::close()
{
    QSerialPort::close();
    m_machineName = QString(QLatin1String(""));
    m_firmwareVersion = QString(QLatin1String(""));
    m_firmwareVersionNumber = QVersionNumber();
    fatalErrorOccurred = false;
    hangUpReported = false;
}

// Discovery tells each port's state once, not once per attempt, so a failed open is not logged here; and its
// error (an unknown one, say, for a path that is no terminal) must not arm the deferred close, which would
// close the next port that does open at its first guarded call.
bool Device::open(OpenMode mode)
{
    opening = true;
    const bool opened = QSerialPort::open(mode);
    opening = false;
    if (!opened)
        fatalErrorOccurred = false;
    return opened;
}

void Device::setFirmwareVersion(const QString& text)
{
    m_firmwareVersion = text;
    m_firmwareVersionNumber = QVersionNumber::fromString(text);
}

void Device::onErrorOccurred(QSerialPort::SerialPortError error)
{
    if (error == QSerialPort::NoError || error == QSerialPort::TimeoutError)
        return;
    // A port that fails to open says why to whoever opened it (see open()).
    if (opening)
        return;
    // A device that has hung up (cable pulled, far end gone) keeps reporting read errors as fast as it is
    // asked; it is lost like one with a resource error, reported once, and closed from the event loop so
    // that nothing spins on it while no guarded call comes.
    if (error == QSerialPort::ReadError && isOpen() && hasHungUp()) {
        if (hangUpReported)
            return;
        hangUpReported = true;
        qCDebug(lcSerial) << "!! Device Error Occurred ::" << error << "(device hung up)";
        fatalErrorOccurred = true;
        QPointer<Device> self(this);
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (self && self->fatalErrorOccurred && self->isOpen())
                    self->close();
            },
            Qt::QueuedConnection);
        return;
    }
    qCDebug(lcSerial) << "!! Device Error Occurred ::" << error;
    if (error == QSerialPort::ResourceError || error == QSerialPort::UnknownError)
        fatalErrorOccurred = true;
}

bool Device::hasHungUp() const
{
#ifdef Q_OS_UNIX
    pollfd fd { int(handle()), POLLIN, 0 };
    if (fd.fd < 0 || ::poll(&fd, 1, 0) < 0)
        return false;
    return (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
#else
    return false;
#endif
}

QByteArray Device::read(qint64 maxSize)
{
    if (fatalErrorOccurred) {
        close();
        return QByteArray("");
    }
    return QIODevice::read(maxSize);
}

QByteArray Device::readAll()
{
    if (fatalErrorOccurred) {
        close();
        return QByteArray("");
    }
    return QIODevice::readAll();
}

qint64 Device::write(const char* data)
{
    if (fatalErrorOccurred) {
        close();
        return 0;
    }
    return QIODevice::write(data);
}

qint64 Device::write(const QByteArray& data)
{
    if (fatalErrorOccurred) {
        close();
        return 0;
    }
    return QIODevice::write(data);
}
