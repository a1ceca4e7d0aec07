/*
 * Turns a serial port that would not open into a reason a user can act on. probe tries to open a
 * port and closes it at once, returning an empty string on success. On failure, the QSerialPort
 * overload of failureReason gathers the facts: the error, whether the device file itself refuses
 * this user, and on Linux the group that owns it. The five-argument overload then chooses the
 * wording from those facts alone, without touching a port or a file.
 */
#include "portaccess.h"

#include <QFile>
#include <QMetaEnum>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
// Uses the enum's key name, such as "PermissionError", and falls back to the number for a value
// with no key.
QString errorName(QSerialPort::SerialPortError error)
{
    const char* key = QMetaEnum::fromType<QSerialPort::SerialPortError>().valueToKey(error);
    return key ? QString::fromLatin1(key) : QString::number(int(error));
}

// Whether this user is refused the device file itself, as opposed to a port that another program holds.
bool accessDeniedTo(const QString& location)
{
#ifdef Q_OS_UNIX
    const QByteArray path = QFile::encodeName(location);
    // errno is read only when access failed; a missing file (ENOENT) or any other cause counts as
    // not denied.
    return ::access(path.constData(), R_OK | W_OK) != 0 && errno == EACCES;
#else
    Q_UNUSED(location)
    return false;
#endif
}
}

namespace PortAccess {

QString failureReason(QSerialPort::SerialPortError error, const QString& errorText, bool accessDenied,
    const QString& group, const QString& location)
{
    const QString said = QStringLiteral("%1: %2").arg(errorName(error), errorText);
    switch (error) {
    case QSerialPort::PermissionError:
        if (accessDenied) {
            QString reason = QStringLiteral("permission denied (%1)").arg(said);
            // Membership of a group counts from the next login on, so the fix says so.
            if (!group.isEmpty() && group != QLatin1String("root")) {
                reason
                    += QStringLiteral("; to use it, make your user a member of the group \"%1\" that owns %2 "
                                      "(sudo usermod -aG %1 $USER), then log in again")
                           .arg(group, location);
            }
            return reason;
        }
        // The user may open the device, so what refused it is another program's lock or exclusive open.
        return QStringLiteral("busy: another program has it open (%1)").arg(said);
    case QSerialPort::DeviceNotFoundError:
        return QStringLiteral("not found (%1)").arg(said);
    case QSerialPort::OpenError:
        return QStringLiteral("already open (%1)").arg(said);
    default:
        return said;
    }
}

QString failureReason(const QSerialPort& port, const QString& location)
{
    // The device file is examined only for a PermissionError.
    const bool denied = port.error() == QSerialPort::PermissionError && accessDeniedTo(location);
#ifdef Q_OS_LINUX
    // The owning group is looked up only on Linux, and only when access was denied.
    const QString group = denied ? owningGroup(location) : QString();
#else
    const QString group;
#endif
    return failureReason(port.error(), port.errorString(), denied, group, location);
}

QString owningGroup(const QString& location)
{
#ifdef Q_OS_UNIX
    struct stat info;
    if (::stat(QFile::encodeName(location).constData(), &info) != 0)
        return QString();
    // A gid with no group entry is reported as its number; a failed stat gives an empty name, so
    // no group hint is added.
    if (const group* entry = ::getgrgid(info.st_gid))
        return QString::fromLocal8Bit(entry->gr_name);
    return QString::number(info.st_gid);
#else
    Q_UNUSED(location)
    return QString();
#endif
}

QString probe(const QString& location)
{
    QSerialPort port;
    port.setPortName(location);
    if (!port.open(QIODevice::ReadWrite))
        return failureReason(port, location);
    port.close();
    return QString();
}

}
