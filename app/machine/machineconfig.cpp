#include "machineconfig.h"

#include "machinestate.h"

#include <cmath>

QString MachineConfig::offsetProblem(double offsetX, double offsetY)
{
    return travelProblem(QStringLiteral("the work offset's"), offsetX, offsetY);
}

namespace {
// The one rule for values held against the work area's size: finite, and either within the size either way
// (a displacement) or from the origin up to it (a position, judged to the micrometre it goes out with, so that
// a point a rounding's width off the edge is the edge).
QString rangeProblem(const QString& what, double x, double y, bool fromOrigin)
{
    const struct {
        const char* axis;
        double value;
        double limit;
    } axes[] = { { "X", x, MachineConfig::kMaxOffsetX }, { "Y", y, MachineConfig::kMaxOffsetY } };
    for (const auto& a : axes) {
        if (!std::isfinite(a.value))
            return QStringLiteral("%1 %2 is not a finite number").arg(what, QLatin1String(a.axis));
        const double sent = std::round(a.value * 1000.0) / 1000.0;
        const bool outside = fromOrigin ? sent < 0.0 || sent > a.limit : std::fabs(a.value) > a.limit;
        if (!outside)
            continue;
        const QString text = fromOrigin
            ? QStringLiteral("%1 %2 of %3 mm is outside the machine's travel (%2 0 to %4 mm)")
            : QStringLiteral("%1 %2 of %3 mm is beyond the machine's travel (at most %4 mm either way)");
        return text.arg(what, QLatin1String(a.axis)).arg(a.value, 0, 'g', 6).arg(a.limit, 0, 'f', 0);
    }
    return QString();
}
}

QString MachineConfig::travelProblem(const QString& what, double x, double y)
{
    return rangeProblem(what, x, y, false);
}

QString MachineConfig::positionProblem(const QString& what, double x, double y)
{
    return rangeProblem(what, x, y, true);
}

void registerMachineRecordTypes()
{
    qRegisterMetaType<MachineState>("MachineState");
    qRegisterMetaType<MachineConfig>("MachineConfig");
}
