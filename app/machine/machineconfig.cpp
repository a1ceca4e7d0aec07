#include "machineconfig.h"

#include "machinestate.h"

#include <cmath>

QString MachineConfig::offsetProblem(double offsetX, double offsetY)
{
    const struct {
        const char* axis;
        double value;
        double limit;
    } axes[] = { { "X", offsetX, kMaxOffsetX }, { "Y", offsetY, kMaxOffsetY } };
    for (const auto& a : axes) {
        if (!std::isfinite(a.value))
            return QStringLiteral("the work offset's %1 is not a finite number").arg(QLatin1String(a.axis));
        if (std::fabs(a.value) > a.limit)
            return QStringLiteral("the work offset's %1 of %2 mm is beyond the machine's travel (at most %3 mm either way)")
                .arg(QLatin1String(a.axis))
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
