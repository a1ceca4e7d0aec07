#pragma once

// The names the machines give themselves when they are asked who they are: the nine identifiers that
// identification looks for in a reply. The machine types built on them are the machine library's.

#include <QString>

// Built once at program start.
namespace MachineTypeId {
extern const QString PlainGrbl;
extern const QString PloverLaserMini;
extern const QString PloverLaserCo2;
extern const QString TanagerLaserMini;
extern const QString TanagerLaserCo2DS;
extern const QString TanagerLaserCo2;
extern const QString TanagerLaserDS;
extern const QString TanagerLaserNewCo2;
extern const QString KestrelLaser;
}
