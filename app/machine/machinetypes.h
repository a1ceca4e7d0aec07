#pragma once

// The vocabulary of machine types and laser heads: the identifiers machines report, their display names,
// the laser-head identifiers and labels, and the mappings between them.

#include "machinenames.h"

#include <QList>
#include <QString>

enum MachineType : int { TanagerLaserMini = 0, TanagerLaserCo2 = 1, TanagerLaserDS = 2, KestrelLaser = 3 };

enum LaserHead : int {
    TanagerDl16W = 0,
    TanagerDl35W = 1,
    TanagerCo2Tco2 = 2,
    TanagerCo2Tds = 3,
    KestrelDl16W = 4,
    KestrelDl35W = 5,
};

MachineType machineTypeFromName(const QString& name);
QString machineTypeId(MachineType type);
QString machineTypeDisplayName(MachineType type);
QString laserHeadId(LaserHead head);
LaserHead laserHeadFromId(const QString& text);
QString laserHeadLabel(LaserHead head);
QList<LaserHead> laserHeadsOf(MachineType type);
