/*
 * Turns an identification reply into an Identification by regular expression. The virtual COM
 * reply's name is checked against a fixed list, and the first entry it contains wins. The USB
 * serial reply is accepted only when its name contains KestrelLaser. On no match, found stays
 * false and both strings stay empty.
 */
#include "identification.h"

#include "machinenames.h"
#include "protocol.h"

#include <QRegExp>

using Protocol::textOf;

Identification identifyVirtualComReply(const QByteArray& bytes)
{
    // In this order: TanagerLaserCo2DS comes before TanagerLaserCo2, which it contains.
    static const QString* const names[] = {
        &MachineTypeId::PlainGrbl,
        &MachineTypeId::PloverLaserMini,
        &MachineTypeId::TanagerLaserMini,
        &MachineTypeId::TanagerLaserCo2DS,
        &MachineTypeId::TanagerLaserCo2,
        &MachineTypeId::PloverLaserCo2,
        &MachineTypeId::TanagerLaserDS,
        &MachineTypeId::TanagerLaserNewCo2,
    };
    // The greedy name backtracks to the last white space before digits.digits, so "#
    // TanagerLaserMini 1.4" gives the name TanagerLaserMini and the version 1.4.
    QRegExp pattern(QStringLiteral("#\\s+(.+)\\s(\\d+\\.\\d+)"));
    Identification result;
    if (pattern.indexIn(textOf(bytes)) < 0)
        return result;
    const QString name = pattern.cap(1);
    for (const QString* listName : names) {
        if (name.contains(*listName)) {
            result.found = true;
            result.machineName = *listName;
            result.firmwareVersion = pattern.cap(2);
            return result;
        }
    }
    return result;
}

Identification identifyUsbSerialReply(const QByteArray& bytes)
{
    QRegExp pattern(QStringLiteral("#\\s(.+)\\s(\\d+\\.\\d+\\.\\d+)"));
    Identification result;
    if (pattern.indexIn(textOf(bytes)) < 0 || !pattern.cap(1).contains(MachineTypeId::KestrelLaser))
        return result;
    result.found = true;
    result.machineName = MachineTypeId::KestrelLaser;
    result.firmwareVersion = pattern.cap(2);
    return result;
}
