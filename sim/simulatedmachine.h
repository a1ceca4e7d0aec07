#pragma once

// The built-in machine that the app and lensmark-tool run on with --simulate, by the family's name:
// "camera", "fisheye" (the camera machine seen through its real lens) or "legacy" (the older family), with
// a sheet of material on the camera machine's bed if asked.

#include "machineemulator.h"

#include <QRectF>
#include <QString>
#include <memory>

// A new emulator of the named family, not yet started; null for a name that is none of the three. A
// camera machine gets the material sheet (machine millimetres; null: none), which must be one that
// simulatedMaterialProblem() accepts.
std::unique_ptr<MachineEmulator> makeSimulatedMachine(
    const QString& family, const QRectF& material = QRectF());

// Why the camera machine's bed cannot take the material sheet, as a message naming it; empty if it can, or
// if there is none.
QString simulatedMaterialProblem(const QRectF& material);
