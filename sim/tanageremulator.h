#pragma once

// The older machine family's side of the link: it announces "# <name> <major.minor>" when the port is
// opened, answers status requests and streams G-code under grants of 64.

#include "machineemulator.h"

struct TanagerSettings {
    QString name = QStringLiteral("TanagerLaserMini"); // one of the eight names of the older family
    QString version = QStringLiteral("1.0"); // major.minor
    int bytesPerSecond = 11520; // 115200 baud, 8N1
    bool movesTakeTime = true;
    bool announce = true;
};

class TanagerEmulator : public MachineEmulator {
public:
    using Settings = TanagerSettings;

    explicit TanagerEmulator(const Settings& settings = Settings());
    ~TanagerEmulator() override;

protected:
    void onHostOpened() override;

private:
    Settings settings;
};
