/*
 * Maps machine types and laser heads to and from their identifiers, display names and short
 * labels. The head table and the display-name table are indexed directly by the enum values, so
 * each table's order must follow its enum, and the range checks keep any other value from indexing
 * them. Machine-type identifiers come from MachineTypeId instead of a table. Text lookups try
 * identifiers before display names or labels and fall back to the first type or head when nothing
 * matches.
 */
#include "machinetypes.h"

namespace {
struct HeadNames {
    const char* id;
    const char* label;
};
const HeadNames kHeads[] = {
    { "TANAGER_DL1_6W", "1.6W" },
    { "TANAGER_DL3_5W", "3.5W" },
    { "TANAGER_CO2L_TCO2", "TCO2" },
    { "TANAGER_CO2L_TDS", "TDS" },
    { "KESTREL_DL1_6W", "1.6W" },
    { "KESTREL_DL3_5W", "3.5W" },
};
// Indexed by MachineType, so entry 3 is KestrelLaser's display name.
const char* const kDisplayNames[] = { "TANAGER Laser Mini", "TANAGER Laser CO2", "TANAGER Laser DS", "Kestrel Laser" };

bool validType(int type) { return type >= TanagerLaserMini && type <= KestrelLaser; }
bool validHead(int head) { return head >= TanagerDl16W && head <= KestrelDl35W; }
}

MachineType machineTypeFromName(const QString& name)
{
    // A name that matches no identifier is then tried as a display name, so "Kestrel Laser" still
    // gives KestrelLaser.
    for (int type = TanagerLaserMini; type <= KestrelLaser; ++type) {
        if (name == machineTypeId(MachineType(type)))
            return MachineType(type);
    }
    for (int type = TanagerLaserMini; type <= KestrelLaser; ++type) {
        if (name == QLatin1String(kDisplayNames[type]))
            return MachineType(type);
    }
    return TanagerLaserMini;
}

QString machineTypeId(MachineType type)
{
    switch (type) {
    case TanagerLaserMini:
        return MachineTypeId::TanagerLaserMini;
    case TanagerLaserCo2:
        return MachineTypeId::TanagerLaserCo2;
    case TanagerLaserDS:
        return MachineTypeId::TanagerLaserDS;
    case KestrelLaser:
        return MachineTypeId::KestrelLaser;
    }
    // Reached only for a value outside the enum, which has no identifier.
    return QString();
}

QString machineTypeDisplayName(MachineType type)
{
    return validType(type) ? QString::fromLatin1(kDisplayNames[type]) : QString();
}

QString laserHeadId(LaserHead head) { return validHead(head) ? QString::fromLatin1(kHeads[head].id) : QString(); }

QString laserHeadLabel(LaserHead head)
{
    return validHead(head) ? QString::fromLatin1(kHeads[head].label) : QString();
}

LaserHead laserHeadFromId(const QString& text)
{
    for (int head = TanagerDl16W; head <= KestrelDl35W; ++head) {
        if (text == QLatin1String(kHeads[head].id))
            return LaserHead(head);
    }
    // The short labels name the older family's heads, even where a camera-family head shares the label.
    for (int head = TanagerDl16W; head <= TanagerCo2Tds; ++head) {
        if (text == QLatin1String(kHeads[head].label))
            return LaserHead(head);
    }
    // Unknown text gives the first head, just as an unknown name gives the first type.
    return TanagerDl16W;
}

QList<LaserHead> laserHeadsOf(MachineType type)
{
    switch (type) {
    case TanagerLaserMini:
        return { TanagerDl16W, TanagerDl35W };
    case TanagerLaserCo2:
        return { TanagerCo2Tco2 };
    case TanagerLaserDS:
        return { TanagerCo2Tds };
    case KestrelLaser:
        return { KestrelDl16W, KestrelDl35W };
    }
    // An out-of-range type has no heads, so the list is empty.
    return {};
}
