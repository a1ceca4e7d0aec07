#pragma once

// The camera machine's work offset, with the family code of the machine it came from.

#include <QMetaType>
#include <QPointF>

class MachineConfig {
public:
    explicit MachineConfig(int family = 2)
        : family(family)
    {
    }

    void setOffset(double offsetX, double offsetY)
    {
        x = offsetX;
        y = offsetY;
    }
    QPointF offset() const { return QPointF(x, y); }

    int family; // a MachineFamily code: 0 older family, 1 camera machine, 2 none
    double x = 0.0;
    double y = 0.0;
};

Q_DECLARE_METATYPE(MachineConfig)

// Registers MachineState and MachineConfig under exactly those names, so that queued signals carry them.
void registerMachineRecordTypes();
