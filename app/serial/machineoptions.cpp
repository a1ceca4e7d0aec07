/*
 * Defines the command-line options that pick a simulated machine, add serial ports by hand and lay
 * a material sheet on the simulated bed, and turns what the user typed into settings. normalized
 * rewrites a raw argument list so that a bare --simulate carries a value the parser can take.
 * addTo hands the three options to a parser, and read then fills the simulation family, extra
 * ports and sheet from that parser, checking each. registerPorts passes the ports read to
 * PortCatalog, so it gives only what read accepted.
 */
#include "machineoptions.h"

#include "portcatalog.h"
#include "protocol.h"

#include <QCommandLineParser>
#include <cmath>

namespace {
// One row per simulation family: the value typed after --simulate and the simulation it selects.
// read and simulationName both search this table.
struct Family {
    const char* name;
    MachineOptions::Simulation simulation;
};
constexpr Family kFamilies[] = {
    { "camera", MachineOptions::Simulation::Camera },
    { "fisheye", MachineOptions::Simulation::Fisheye },
    { "legacy", MachineOptions::Simulation::Legacy },
};

// Matches only the bare option, in either dash spelling; "--simulate=legacy" is not matched and
// passes through unchanged.
bool isSimulate(const QString& argument)
{
    return argument == QLatin1String("--simulate") || argument == QLatin1String("-simulate");
}
}

// The third argument of each option is the value name shown in the help text.
MachineOptions::MachineOptions()
    : simulate(QStringLiteral("simulate"),
        QStringLiteral(
            "Run on the built-in machine emulator: camera (the default), fisheye (the camera machine "
            "through its real lens) or legacy (the older family)."),
        QStringLiteral("camera|fisheye|legacy"))
    , port(QStringLiteral("port"),
          QStringLiteral("Also try this serial port, as if its driver described it so, e.g. "
                         "/dev/ttyUSB0=\"USB Serial Port\". May be given more than once."),
          QStringLiteral("location=description"))
    , materialSheet(QStringLiteral("material"),
          QStringLiteral("With --simulate=camera or fisheye: a sheet of plain material on the bed, at X,Y "
                         "(its bottom-left corner) and W,H in size, in machine millimetres."),
          QStringLiteral("x,y,w,h"))
{
}

void MachineOptions::addTo(QCommandLineParser& parser) const
{
    parser.addOption(simulate);
    parser.addOption(port);
    parser.addOption(materialSheet);
}

// Example: "app --simulate fisheye x" becomes "app --simulate=fisheye x"; with "open" among
// commands, "app --simulate open" becomes "app --simulate=camera open". Index 0, the program name,
// is kept as is.
QStringList MachineOptions::normalized(const QStringList& arguments, const QStringList& commands)
{
    QStringList result;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // Everything from "--" on is copied untouched, so a "--simulate" after it stays a
        // positional argument.
        if (i > 0 && argument == QLatin1String("--")) {
            result += arguments.mid(i);
            break;
        }
        if (i == 0 || !isSimulate(argument)) {
            result << argument;
            continue;
        }
        // The next argument is taken as the family only when it is not another option and not a
        // command name; otherwise camera is assumed.
        const bool valueFollows = i + 1 < arguments.size() && !arguments[i + 1].startsWith(QLatin1Char('-'))
            && !commands.contains(arguments[i + 1]);
        result << QStringLiteral("--simulate=") + (valueFollows ? arguments[++i] : QStringLiteral("camera"));
    }
    return result;
}

QString MachineOptions::simulationName() const
{
    for (const Family& known : kFamilies) {
        if (known.simulation == simulated)
            return QLatin1String(known.name);
    }
    return QString();
}

// Every field is reset first, so nothing from an earlier call survives. The first error sets error
// and returns false, leaving the later fields at their reset values.
bool MachineOptions::read(const QCommandLineParser& parser)
{
    simulated = Simulation::None;
    extraPorts.clear();
    sheet = QRectF();
    error.clear();
    if (parser.isSet(simulate)) {
        const QString family = parser.value(simulate);
        for (const Family& known : kFamilies) {
            if (family == QLatin1String(known.name))
                simulated = known.simulation;
        }
        if (simulated == Simulation::None) {
            error = QStringLiteral("Unknown machine family for --simulate: %1 (camera, fisheye or legacy)")
                        .arg(family);
            return false;
        }
    }
    for (const QString& value : parser.values(port)) {
        // Splits at the first "=", so a description may itself contain one. -1 (no "=") and 0
        // (empty location) fail, as does "=" at the end (empty description).
        const int equals = value.indexOf(QLatin1Char('='));
        if (equals <= 0 || equals == value.size() - 1) {
            error = QStringLiteral("--port takes LOCATION=DESCRIPTION, not %1").arg(value);
            return false;
        }
        extraPorts << qMakePair(value.left(equals), value.mid(equals + 1));
    }
    if (parser.isSet(materialSheet)) {
        const QString value = parser.value(materialSheet);
        const QStringList fields = value.split(QLatin1Char(','));
        double numbers[4] = {};
        // Exactly four fields are needed. "inf" and "nan" parse as numbers, so isfinite refuses
        // them; "10,20,300,200" gives a 300 by 200 sheet at 10,20.
        bool ok = fields.size() == 4;
        for (int i = 0; ok && i < 4; ++i) {
            numbers[i] = fields[i].trimmed().toDouble(&ok);
            ok = ok && std::isfinite(numbers[i]);
        }
        if (!ok || !(numbers[2] > 0) || !(numbers[3] > 0)) {
            error = QStringLiteral("--material takes X,Y,W,H in millimetres, with W and H above 0, not %1")
                        .arg(value.isEmpty() ? QStringLiteral("nothing") : value);
            return false;
        }
        // Checked after --simulate was read, so it sees the chosen family; a sheet with no
        // --simulate at all is refused here.
        if (simulated != Simulation::Camera && simulated != Simulation::Fisheye) {
            error = QStringLiteral("--material lays a sheet on the simulated camera machine: it needs "
                                   "--simulate=camera or --simulate=fisheye");
            return false;
        }
        sheet = QRectF(numbers[0], numbers[1], numbers[2], numbers[3]);
    }
    return true;
}

// Camera and fisheye report the same port description; None gives an empty one.
QString MachineOptions::simulatedPortDescription() const
{
    switch (simulated) {
    case Simulation::Camera:
    case Simulation::Fisheye:
        return Protocol::usbSerialPortDescription();
    case Simulation::Legacy:
        return Protocol::virtualComPortDescription();
    case Simulation::None:
        break;
    }
    return QString();
}

// The emulator's port is added only while simulating and when a location was given; the ports from
// --port follow, in the order typed.
void MachineOptions::registerPorts(const QString& emulatorLocation) const
{
    if (simulated != Simulation::None && !emulatorLocation.isEmpty())
        PortCatalog::addExtraPort(emulatorLocation, simulatedPortDescription());
    for (const auto& entry : extraPorts)
        PortCatalog::addExtraPort(entry.first, entry.second);
}
