#pragma once

// The built-in machine that the app and lensmark-tool run on with --simulate, by the family's name:
// "camera", "fisheye" (the camera machine seen through its real lens) or "legacy" (the older family).

#include "machineemulator.h"

#include <QString>
#include <memory>

// A new emulator of the named family, not yet started; null for a name that is none of the three.
std::unique_ptr<MachineEmulator> makeSimulatedMachine(const QString& family);
