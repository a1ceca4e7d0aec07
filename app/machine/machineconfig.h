#pragma once

// The camera machine's work offset, with the family code of the machine it came from.

#include <QMetaType>
#include <QPointF>
#include <QString>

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

    // The largest work offset the camera machine is sent, per axis, in millimetres: the travel of its work
    // area (300 x 198 mm). A larger offset would put the work origin outside the machine's reach.
    static constexpr double kMaxOffsetX = 300.0;
    static constexpr double kMaxOffsetY = 198.0;
    // Why an offset must not be sent ("X is not a finite number", "Y -250.00 mm is beyond ..."); empty when it
    // may.
    static QString offsetProblem(double offsetX, double offsetY);
    // The same limits for a displacement of that size; what names the values ("the work offset's").
    static QString travelProblem(const QString& what, double x, double y);
    // Where the head can go: X 0 to 300 mm, Y 0 to 198 mm from the machine's origin at the work area's
    // corner. Why a point outside (or not a finite number) must not be sent; what names it ("the move's").
    static QString positionProblem(const QString& what, double x, double y);

    int family; // a MachineFamily code: 0 older family, 1 camera machine, 2 none
    double x = 0.0;
    double y = 0.0;
};

Q_DECLARE_METATYPE(MachineConfig)

// Registers MachineState and MachineConfig under exactly those names, so that queued signals carry them.
void registerMachineRecordTypes();
