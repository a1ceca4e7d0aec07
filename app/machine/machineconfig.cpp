#include "machineconfig.h"

#include "machinestate.h"

#include <cmath>

QString MachineConfig::offsetProblem(double offsetX, double offsetY)
{
    return travelProblem(QStringLiteral("the work offset's"), offsetX, offsetY);
}

QString MachineConfig::travelProblem(const QString& what, double x, double y)
{
    const struct {
        const char* axis;
        double value;
        double limit;
    } axes[] = { { "X", x, kMaxOffsetX }, { "Y", y, kMaxOffsetY } };
    for (const auto& a : axes) {
        if (!std::isfinite(a.value))
            return QStringLiteral("%1 %2 is not a finite number").arg(what, QLatin1String(a.axis));
        if (std::fabs(a.value) > a.limit)
            return QStringLiteral("%1 %2 of %3 mm is beyond the machine's travel (at most %4 mm either way)")
                .arg(what, QLatin1String(a.axis))
                .arg(a.value, 0, 'g', 6)
                .arg(a.limit, 0, 'f', 0);
    }
    return QString();
}

QString MachineConfig::positionProblem(const QString& what, double x, double y)
{
    const struct {
        const char* axis;
        double value;
        double limit;
    } axes[] = { { "X", x, kMaxOffsetX }, { "Y", y, kMaxOffsetY } };
    for (const auto& a : axes) {
        if (!std::isfinite(a.value))
            return QStringLiteral("%1 %2 is not a finite number").arg(what, QLatin1String(a.axis));
        // Judged as it goes out, to the micrometre: a point a rounding's width off the edge is the edge.
        const double sent = std::round(a.value * 1000.0) / 1000.0;
        if (sent < 0.0 || sent > a.limit)
            return QStringLiteral("%1 %2 of %3 mm is outside the machine's travel (%2 0 to %4 mm)")
                .arg(what, QLatin1String(a.axis))
                .arg(a.value, 0, 'g', 6)
                .arg(a.limit, 0, 'f', 0);
    }
    return QString();
}

void registerMachineRecordTypes()
{
    qRegisterMetaType<MachineState>("MachineState");
    qRegisterMetaType<MachineConfig>("MachineConfig");
}
