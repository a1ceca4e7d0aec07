#pragma once

// What the tests share for talking to an emulated machine: the port descriptions the drivers give, emulator
// settings that run without pacing, short discovery waits, and a port opened on an emulator's location.

#include "kestrelemulator.h"
#include "tanageremulator.h"

#include <QIODevice>
#include <QString>
#if __has_include("connectionobserverbehavior.h")
#include "connectionobserverbehavior.h"
#define LENSMARK_RIG_HAS_DISCOVERY 1
#endif

namespace rig {

inline const QString kUsbSerialPort = QStringLiteral("USB Serial Port");
inline const QString kVirtualComPort = QStringLiteral("STMicroelectronics Virtual COM Port");

// The camera machine without pacing, unless a test asks for the link's byte rate.
inline KestrelEmulator::Settings cameraSettings(const QString& version = QStringLiteral("1.1.0"),
    bool movesTakeTime = true, int bytesPerSecond = 0)
{
    KestrelEmulator::Settings settings;
    settings.version = version;
    settings.movesTakeTime = movesTakeTime;
    settings.bytesPerSecond = bytesPerSecond;
    return settings;
}

// The older family without pacing; its moves are instant unless asked otherwise.
inline TanagerEmulator::Settings legacySettings(const QString& name = QStringLiteral("TanagerLaserMini"),
    const QString& version = QStringLiteral("1.0"), bool announce = true, bool movesTakeTime = false)
{
    TanagerEmulator::Settings settings;
    settings.name = name;
    settings.version = version;
    settings.announce = announce;
    settings.movesTakeTime = movesTakeTime;
    settings.bytesPerSecond = 0;
    return settings;
}

// A serial port (QSerialPort or the app's Device) opened on an emulator's location.
template <class Port>
bool openOn(Port& port, const MachineEmulator& emulator, qint32 baud = 921600)
{
    port.setPortName(emulator.portLocation());
    port.setBaudRate(baud);
    return port.open(QIODevice::ReadWrite);
}

// One fault changed, the others kept.
template <class Change>
void changeFaults(MachineEmulator& emulator, Change change)
{
    EmulatorFaults faults = emulator.faults();
    change(faults);
    emulator.setFaults(faults);
}

#ifdef LENSMARK_RIG_HAS_DISCOVERY
// Discovery that gives up on a silent port quickly.
inline DiscoveryTimeouts shortWaits()
{
    DiscoveryTimeouts waits;
    waits.announceWaitMs = 400;
    waits.identifyWaitMs = 400;
    return waits;
}
#endif

} // namespace rig
