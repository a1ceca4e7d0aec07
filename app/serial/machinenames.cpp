/*
 * Defines each identifier as a string equal to the constant's own name, so the text sought in a
 * machine's reply and the symbol that names it always match.
 */
#include "machinenames.h"

namespace MachineTypeId {
const QString PlainGrbl = QStringLiteral("PlainGrbl");
const QString PloverLaserMini = QStringLiteral("PloverLaserMini");
const QString PloverLaserCo2 = QStringLiteral("PloverLaserCo2");
const QString TanagerLaserMini = QStringLiteral("TanagerLaserMini");
const QString TanagerLaserCo2DS = QStringLiteral("TanagerLaserCo2DS");
const QString TanagerLaserCo2 = QStringLiteral("TanagerLaserCo2");
const QString TanagerLaserDS = QStringLiteral("TanagerLaserDS");
const QString TanagerLaserNewCo2 = QStringLiteral("TanagerLaserNewCo2");
const QString KestrelLaser = QStringLiteral("KestrelLaser");
}
