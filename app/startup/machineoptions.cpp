/*
 * Declares the command-line options that say which machine to use, and checks and keeps their
 * values. The constructor builds each QCommandLineOption with its help text and value name. The
 * calls run in this order: normalized() rewrites the raw arguments so that --simulate's optional
 * value suits the parser, addTo() gives the parser every option, the caller parses, read() checks
 * the values into plain fields, and registerPorts() passes the ports to the port catalog. read()
 * stops at the first bad value and sets error text that names it; the getters in the header then
 * return what read() kept.
 */
#include "machineoptions.h"

#include "portcatalog.h"
#include "protocol.h"

#include <QCommandLineParser>
#include <cmath>

namespace {
// Pairs each --simulate value with its family. read() and simulationName() both look families up
// in kFamilies, so a family added here is accepted and named without changes to either.
struct Family {
    const char* name;
    MachineOptions::Simulation simulation;
};
constexpr Family kFamilies[] = {
    { "camera", MachineOptions::Simulation::Camera },
    { "fisheye", MachineOptions::Simulation::Fisheye },
    { "legacy", MachineOptions::Simulation::Legacy },
};

// Exactly `count` finite numbers separated by commas; empty if the text is not that.
QVector<double> finiteNumbers(const QString& text, int count)
{
    const QStringList fields = text.split(QLatin1Char(','));
    if (fields.size() != count)
        return {};
    QVector<double> numbers;
    for (const QString& field : fields) {
        bool ok = false;
        // Spaces around a number are allowed. isfinite turns away any infinity or NaN that the
        // conversion accepts.
        const double number = field.trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(number))
            return {};
        numbers << number;
    }
    return numbers;
}

// Matches only the bare spelling; "--simulate=fisheye" already carries its value and passes
// through normalized() unchanged.
bool isSimulate(const QString& argument)
{
    return argument == QLatin1String("--simulate") || argument == QLatin1String("-simulate");
}
}

// Giving each option a value name makes every one of them take a value, --simulate included, which
// is why normalized() supplies "camera" when --simulate is given alone.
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
                         "(its bottom-left corner) and W,H in size, in machine millimetres, and THICKNESS mm "
                         "thick, 0 to 50 (default 0: flat on the bed); the camera sees its top at that height."),
          QStringLiteral("x,y,w,h[,thickness]"))
    , lensCameraValues(QStringLiteral("lens-camera"),
          QStringLiteral("With --simulate=fisheye: the lens's focal lengths and centre in pixels instead of the "
                         "camera's constants."),
          QStringLiteral("fx,fy,cx,cy"))
    , lensDistortionValues(QStringLiteral("lens-distortion"),
          QStringLiteral("With --simulate=fisheye: the lens's fisheye coefficients instead of the camera's "
                         "constants."),
          QStringLiteral("k1,k2,k3,k4"))
    , checkerboardValue(QStringLiteral("checkerboard"),
          QStringLiteral("With --simulate=camera or fisheye: a checkerboard of COLS x ROWS inner corners and "
                         "SQUARE mm squares held in front of the camera, at the next calibration pose in each "
                         "picture."),
          QStringLiteral("colsxrows,square"))
    , laserOffsetValues(QStringLiteral("laser-offset"),
          QStringLiteral("With --simulate=camera or fisheye: the laser burns DX,DY mm away from where the head "
                         "is, turned by DEGREES (counter-clockwise, default 0) about the work area's centre, as "
                         "a misaligned laser does; the red dot stays at the head. Up to 20 mm and 5 degrees."),
          QStringLiteral("dx,dy[,degrees]"))
    , sheetDrawing(QStringLiteral("sheet"),
          QStringLiteral("With --simulate=camera or fisheye: a drawing on the bed, the picture FILE laid W mm "
                         "wide (as high as its aspect makes it) with its top-left corner at machine X,Y; on the "
                         "material it lies on the material's top. A PNG's transparent parts show what lies "
                         "beneath."),
          QStringLiteral("file,x,y,w"))
{
}

// The order of this list sets the order in which addTo() adds the options to a parser.
QList<QCommandLineOption> MachineOptions::options() const
{
    return { simulate, port, materialSheet, lensCameraValues, lensDistortionValues, checkerboardValue,
        laserOffsetValues, sheetDrawing };
}

// The constructor gives each option a single name, so this yields eight names, "simulate" through
// "sheet".
QStringList MachineOptions::names() const
{
    QStringList all;
    for (const QCommandLineOption& option : options())
        all << option.names();
    return all;
}

void MachineOptions::addTo(QCommandLineParser& parser) const
{
    parser.addOptions(options());
}

QStringList MachineOptions::normalized(const QStringList& arguments, const QStringList& commands)
{
    QStringList result;
    // Index 0 is the program's own path and is always copied as it is, even if it looks like
    // --simulate.
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // Everything after "--" is positional and is copied untouched, so "app -- --simulate"
        // keeps its literal "--simulate".
        if (i > 0 && argument == QLatin1String("--")) {
            result += arguments.mid(i);
            break;
        }
        if (i == 0 || !isSimulate(argument)) {
            result << argument;
            continue;
        }
        // The next word is taken as the value only if it exists, does not start with '-', and is
        // not a command word. For example, with commands {"identify"}, "app --simulate legacy"
        // becomes "app --simulate=legacy", while "app --simulate identify" becomes "app
        // --simulate=camera identify". The ++i consumes the value so that it is not copied a
        // second time.
        const bool valueFollows = i + 1 < arguments.size() && !arguments[i + 1].startsWith(QLatin1Char('-'))
            && !commands.contains(arguments[i + 1]);
        result << QStringLiteral("--simulate=") + (valueFollows ? arguments[++i] : QStringLiteral("camera"));
    }
    return result;
}

QString MachineOptions::simulationName() const
{
    // Simulation::None has no entry in kFamilies, so when nothing is simulated the loop finds no
    // match and the result is empty.
    for (const Family& known : kFamilies) {
        if (known.simulation == simulated)
            return QLatin1String(known.name);
    }
    return QString();
}

bool MachineOptions::read(const QCommandLineParser& parser)
{
    // Every field is reset first, so no value from an earlier read() survives. A failed read() can
    // still leave fields that were set before the failing check, such as the family.
    simulated = Simulation::None;
    extraPorts.clear();
    sheet = QRectF();
    sheetThicknessMm = 0.0;
    lensCameraNumbers.clear();
    lensDistortionNumbers.clear();
    checkerboardInner = QSize();
    checkerboardSquareMm = 0.0;
    laserOffsetNumbers.clear();
    sheetPath.clear();
    sheetCorner = QPointF();
    sheetWidthMm = 0.0;
    error.clear();
    if (parser.isSet(simulate)) {
        const QString family = parser.value(simulate);
        // Only an exact, case-sensitive match sets the family. An unknown or empty value leaves it
        // at None and is rejected just below.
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
    // values() returns every --port occurrence in the order given, and each one becomes one entry.
    for (const QString& value : parser.values(port)) {
        const int equals = value.indexOf(QLatin1Char('='));
        // The text is split at the first '=': -1 (no '=') and 0 (empty location) fail, and so does
        // an '=' in the last position (empty description). "COM3=a=b" gives location "COM3" and
        // description "a=b".
        if (equals <= 0 || equals == value.size() - 1) {
            error = QStringLiteral("--port takes LOCATION=DESCRIPTION, not %1").arg(value);
            return false;
        }
        extraPorts << qMakePair(value.left(equals), value.mid(equals + 1));
    }
    if (parser.isSet(materialSheet)) {
        const QString value = parser.value(materialSheet);
        // Only exactly five fields asks for five numbers. Any other count asks for four, so three
        // or six fields fail the count check in finiteNumbers. "10,20,100,50" has no thickness,
        // and "10,20,100,50,3" is 3 mm thick.
        const int given = int(value.count(QLatin1Char(','))) + 1;
        const QVector<double> numbers = finiteNumbers(value, given == 5 ? 5 : 4);
        // Width and height must be above zero. X, Y and the thickness may be any finite number
        // here.
        if (numbers.isEmpty() || !(numbers[2] > 0) || !(numbers[3] > 0)) {
            error = QStringLiteral("--material takes X,Y,W,H[,THICKNESS] in millimetres, with W and H above 0, "
                                   "not %1")
                        .arg(value.isEmpty() ? QStringLiteral("nothing") : value);
            return false;
        }
        // The value's form is checked before the family, so a malformed --material is reported as
        // such even without --simulate.
        if (simulated != Simulation::Camera && simulated != Simulation::Fisheye) {
            error = QStringLiteral("--material lays a sheet on the simulated camera machine: it needs "
                                   "--simulate=camera or --simulate=fisheye");
            return false;
        }
        sheet = QRectF(numbers[0], numbers[1], numbers[2], numbers[3]);
        sheetThicknessMm = numbers.size() == 5 ? numbers[4] : 0.0;
    }
    // Gives the error messages a word to show when the value is empty.
    const auto shown = [](const QString& value) { return value.isEmpty() ? QStringLiteral("nothing") : value; };
    // Both lens options run through one loop and are told apart by their addresses. Only the
    // camera values must have FX and FY above zero; the distortion values may be any four finite
    // numbers. Both options need the fisheye family.
    for (const QCommandLineOption* lens : { &lensCameraValues, &lensDistortionValues }) {
        if (!parser.isSet(*lens))
            continue;
        const QString value = parser.value(*lens);
        const QVector<double> numbers = finiteNumbers(value, 4);
        const bool camera = lens == &lensCameraValues;
        if (numbers.isEmpty() || (camera && !(numbers[0] > 0 && numbers[1] > 0))) {
            error = camera ? QStringLiteral("--lens-camera takes FX,FY,CX,CY in pixels, four finite numbers "
                                            "with FX and FY above 0, not %1")
                                 .arg(shown(value))
                           : QStringLiteral("--lens-distortion takes K1,K2,K3,K4, four finite numbers, not %1")
                                 .arg(shown(value));
            return false;
        }
        if (simulated != Simulation::Fisheye) {
            error = QStringLiteral("--%1 sets the simulated fisheye lens: it needs --simulate=fisheye")
                        .arg(lens->names().constFirst());
            return false;
        }
        (camera ? lensCameraNumbers : lensDistortionNumbers) = numbers;
    }
    if (parser.isSet(checkerboardValue)) {
        const QString value = parser.value(checkerboardValue);
        const QStringList parts = value.split(QLatin1Char(','));
        // The corners must be split by a lowercase 'x': "9x6,25" gives 9 columns, 6 rows and 25 mm
        // squares, while "9X6,25" fails.
        const QStringList corners
            = parts.size() == 2 ? parts[0].trimmed().split(QLatin1Char('x')) : QStringList();
        // Each conversion overwrites ok, and once ok is false the later conversions are skipped.
        // parts[1] is reached only when corners has two entries, which needs parts to have exactly
        // two.
        bool ok = corners.size() == 2;
        const int columns = ok ? corners[0].toInt(&ok) : 0;
        const int rows = ok ? corners[1].toInt(&ok) : 0;
        const double square = ok ? parts[1].trimmed().toDouble(&ok) : 0.0;
        if (!ok || columns < 2 || rows < 2 || columns > 100 || rows > 100 || !std::isfinite(square)
            || !(square > 0.0 && square <= 1000.0)) {
            error = QStringLiteral("--checkerboard takes COLSxROWS,SQUARE: 2 to 100 inner corners each way "
                                   "and a square above 0 and up to 1000 mm, not %1")
                        .arg(shown(value));
            return false;
        }
        if (simulated != Simulation::Camera && simulated != Simulation::Fisheye) {
            error = QStringLiteral("--checkerboard holds a board in front of the simulated camera: it needs "
                                   "--simulate=camera or --simulate=fisheye");
            return false;
        }
        checkerboardInner = QSize(columns, rows);
        checkerboardSquareMm = square;
    }
    if (parser.isSet(laserOffsetValues)) {
        const QString value = parser.value(laserOffsetValues);
        // Takes three numbers only when exactly three fields are given and two otherwise, so
        // "1,2,3,4" fails the count.
        const int given = int(value.count(QLatin1Char(','))) + 1;
        QVector<double> numbers = finiteNumbers(value, given == 3 ? 3 : 2);
        if (numbers.isEmpty()) {
            error = QStringLiteral("--laser-offset takes DX,DY[,DEGREES], a shift in millimetres and a turn in "
                                   "degrees, finite numbers, not %1")
                        .arg(shown(value));
            return false;
        }
        if (simulated != Simulation::Camera && simulated != Simulation::Fisheye) {
            error = QStringLiteral("--laser-offset misaligns the simulated camera machine's laser: it needs "
                                   "--simulate=camera or --simulate=fisheye");
            return false;
        }
        // A missing turn becomes 0 degrees, so the kept vector always has three numbers:
        // "0.5,-0.3" is stored as {0.5, -0.3, 0}.
        if (numbers.size() == 2)
            numbers << 0.0;
        laserOffsetNumbers = numbers;
    }
    if (parser.isSet(sheetDrawing)) {
        const QString value = parser.value(sheetDrawing);
        const QString form = QStringLiteral("--sheet takes FILE,X,Y,W: a picture file, its top-left corner in "
                                            "machine millimetres and its width in millimetres, not %1");
        const QStringList fields = value.split(QLatin1Char(','));
        // Needs at least four fields, and the file part must contain more than spaces.
        if (fields.size() < 4 || fields.mid(0, fields.size() - 3).join(QLatin1Char(',')).trimmed().isEmpty()) {
            error = form.arg(shown(value));
            return false;
        }
        // The file name is everything before the last three fields, rejoined with commas and not
        // trimmed. "a,b.png,10,20,100" gives file "a,b.png", corner (10, 20) and width 100, and "
        // pic.png" keeps its leading space.
        const QString file = fields.mid(0, fields.size() - 3).join(QLatin1Char(','));
        // The two middle fields are rejoined so that finiteNumbers can check them as a pair.
        const QVector<double> corner = finiteNumbers(fields.mid(fields.size() - 3, 2).join(QLatin1Char(',')), 2);
        if (corner.isEmpty()) {
            error = form.arg(value) + QStringLiteral(" (X and Y must be finite numbers)");
            return false;
        }
        bool ok = false;
        const double width = fields.constLast().trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(width) || !(width > 0.0)) {
            error = form.arg(value) + QStringLiteral(" (W must be a finite number above 0)");
            return false;
        }
        // As with the other bed options, the family is checked only after the value itself has
        // passed.
        if (simulated != Simulation::Camera && simulated != Simulation::Fisheye) {
            error = QStringLiteral("--sheet lays a drawing on the simulated camera machine's bed: it needs "
                                   "--simulate=camera or --simulate=fisheye");
            return false;
        }
        sheetPath = file;
        sheetCorner = QPointF(corner[0], corner[1]);
        sheetWidthMm = width;
    }
    return true;
}

QString MachineOptions::simulatedPortDescription() const
{
    switch (simulated) {
    // Camera and Fisheye fall through to the same description. None breaks out of the switch and
    // gives an empty string.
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

void MachineOptions::registerPorts(const QString& emulatorLocation) const
{
    // The emulator's port is added only when a family is simulated and a location is given. The
    // --port ports follow it, in the order read() kept them.
    if (simulated != Simulation::None && !emulatorLocation.isEmpty())
        PortCatalog::addExtraPort(emulatorLocation, simulatedPortDescription());
    for (const auto& entry : extraPorts)
        PortCatalog::addExtraPort(entry.first, entry.second);
}
