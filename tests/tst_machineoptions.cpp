// The options that say where the machine is, as the app and lensmark-tool both read them: every form of
// --simulate, repeated --port, --material, --sheet, the simulated camera's and laser's options, the refusals,
// and the ports registered in the catalog.

#include "machineoptions.h"
#include "portcatalog.h"

#include <QCommandLineParser>
#include <QTemporaryDir>
#include <QtTest>

// Registers the Simulation enum with Qt's meta-type system so that read_data can add it as a
// column and read can compare it with QTEST.
Q_DECLARE_METATYPE(MachineOptions::Simulation)

namespace {
using Ports = QList<QPair<QString, QString>>;
// The command words handed to normalized. In the rows below, a word after a bare --simulate is
// read as the family unless it is one of these commands or an option. So "--simulate identify"
// keeps the camera family and leaves identify positional, while "--simulate bogus identify" is
// refused.
const QStringList kCommands { "identify", "capture" };

// The outcome of one command line. ok stays false unless read accepts it; options also carries
// errorText for the refusal rows.
struct Parsed {
    bool ok = false;
    MachineOptions options;
    QStringList positional;
};

// Builds a new parser for every row so no option state carries from one row to the next. The
// options are added before parsing so the parser knows them. "program" is put first because
// QCommandLineParser takes the first argument as the program's name and skips it. If Qt's own
// parse fails, this returns with ok false and no positional arguments, and read is never called.
Parsed parse(const QStringList& arguments)
{
    Parsed parsed;
    QCommandLineParser parser;
    parsed.options.addTo(parser);
    if (!parser.parse(MachineOptions::normalized(QStringList { "program" } + arguments, kCommands)))
        return parsed;
    // ok comes only from read, so each refusal tested here comes from MachineOptions' checks and
    // not from QCommandLineParser.
    parsed.ok = parsed.options.read(parser);
    parsed.positional = parser.positionalArguments();
    return parsed;
}

// The arguments were refused with the error expected, or taken when none is.
void checkTakenOrRefused(const Parsed& parsed, const QString& error)
{
    // The expected error is matched as a substring, so a row may give just the tail of a message,
    // such as "not /dev/y". QVERIFY2 prints the actual errorText when the check fails. A failed
    // check returns only from this helper, so callers must test QTest::currentTestFailed before
    // going on.
    if (!error.isEmpty()) {
        QVERIFY(!parsed.ok);
        QVERIFY2(parsed.options.errorText().contains(error), qPrintable(parsed.options.errorText()));
    } else {
        QVERIFY2(parsed.ok, qPrintable(parsed.options.errorText()));
    }
}
}

// Every X_data slot fills a table of rows, and QtTest runs the matching X slot once per row,
// fetching columns by name.
class MachineOptionsTest : public QObject {
    Q_OBJECT
private slots:
    void read_data();
    void read();
    void registerPorts_emulatorFirstThenGivenPorts();
    void material_data();
    void material();
    void simulatedCamera_data();
    void simulatedCamera();
    void laserOffset_data();
    void laserOffset();
    void sheet_data();
    void sheet();
};

void MachineOptionsTest::read_data()
{
    using S = MachineOptions::Simulation;
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<MachineOptions::Simulation>("simulation");
    QTest::addColumn<QString>("description"); // of the simulated port
    QTest::addColumn<Ports>("ports");
    QTest::addColumn<QStringList>("positional");
    QTest::addColumn<QString>("error"); // empty: accepted

    // The two port descriptions a simulated machine is expected to carry: the camera and fisheye
    // families give the first, legacy the second.
    const QString usb = QStringLiteral("USB Serial Port");
    const QString vcp = QStringLiteral("STMicroelectronics Virtual COM Port");
    QTest::newRow("nothing") << QStringList() << S::None << QString() << Ports() << QStringList()
                             << QString();
    QTest::newRow("bare: the camera machine")
        << QStringList { "--simulate" } << S::Camera << usb << Ports() << QStringList() << QString();
    // The command after a bare --simulate is not swallowed as a family name; it stays the first
    // positional argument.
    QTest::newRow("bare before a command") << QStringList { "--simulate", "identify" } << S::Camera << usb
                                           << Ports() << QStringList { "identify" } << QString();
    // A bare --simulate followed by an option leaves that option to be parsed as itself.
    QTest::newRow("bare before an option")
        << QStringList { "--simulate", "--port", "/dev/x=USB Serial Port" } << S::Camera << usb
        << Ports { { "/dev/x", usb } } << QStringList() << QString();
    // The single-dash spelling is accepted the same as the double-dash long option.
    QTest::newRow("single dash") << QStringList { "-simulate" } << S::Camera << usb << Ports()
                                 << QStringList() << QString();
    QTest::newRow("=camera") << QStringList { "--simulate=camera" } << S::Camera << usb << Ports()
                             << QStringList() << QString();
    QTest::newRow("=legacy: the older family's driver")
        << QStringList { "--simulate=legacy" } << S::Legacy << vcp << Ports() << QStringList() << QString();
    QTest::newRow("space legacy") << QStringList { "--simulate", "legacy", "identify" } << S::Legacy << vcp
                                  << Ports() << QStringList { "identify" } << QString();
    QTest::newRow("space fisheye: the camera's driver")
        << QStringList { "--simulate", "fisheye", "capture", "f.png" } << S::Fisheye << usb << Ports()
        << QStringList { "capture", "f.png" } << QString();
    // After "--" every argument is positional, so "--simulate" here sets nothing and is kept as a
    // plain word.
    QTest::newRow("after --, not an option")
        << QStringList { "identify", "--", "--simulate" } << S::None << QString() << Ports()
        << QStringList { "identify", "--simulate" } << QString();
    // A --port value is split at its first "=": "/dev/ttyACM0=a=b" gives location "/dev/ttyACM0"
    // and description "a=b". Ports keep the order they were given in, and both the space and "="
    // forms count.
    QTest::newRow("ports in order, = in the description")
        << QStringList { "--port", "COM3=USB Serial Port", "--port=/dev/ttyACM0=a=b" } << S::None << QString()
        << Ports { { "COM3", usb }, { "/dev/ttyACM0", "a=b" } } << QStringList() << QString();

    // Refusal rows: the last column is the text that errorText must contain; the other values are
    // not checked for them.
    QTest::newRow("unknown family, = form")
        << QStringList { "--simulate=plotter" } << S::None << QString() << Ports() << QStringList()
        << "Unknown machine family for --simulate: plotter (camera, fisheye or legacy)";
    QTest::newRow("unknown family, space form")
        << QStringList { "--simulate", "bogus", "identify" } << S::None << QString() << Ports()
        << QStringList() << "Unknown machine family for --simulate: bogus";
    // Family names are matched case-sensitively, so "Camera" is refused.
    QTest::newRow("family in the wrong case")
        << QStringList { "--simulate=Camera" } << S::None << QString() << Ports() << QStringList()
        << "Unknown machine family for --simulate: Camera";
    QTest::newRow("port without =") << QStringList { "--port", "/dev/ttyUSB9" } << S::None << QString()
                                    << Ports() << QStringList()
                                    << "--port takes LOCATION=DESCRIPTION, not /dev/ttyUSB9";
    QTest::newRow("port without a location")
        << QStringList { "--port", "=USB Serial Port" } << S::None << QString() << Ports() << QStringList()
        << "not =USB Serial Port";
    QTest::newRow("port without a description") << QStringList { "--port", "/dev/x=" } << S::None << QString()
                                                << Ports() << QStringList() << "not /dev/x=";
    // One malformed --port refuses the whole command line, even after a good one.
    QTest::newRow("a good port, then a bad one")
        << QStringList { "--port", "/dev/x=a", "--port", "/dev/y" } << S::None << QString() << Ports()
        << QStringList() << "not /dev/y";
}

// For accepted rows, checks the family, the simulated port's description, the ports and the
// positional arguments against the row's columns.
void MachineOptionsTest::read()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    const Parsed parsed = parse(arguments);
    checkTakenOrRefused(parsed, error);
    // Stops after a refusal row, or after a check in the helper that has already failed, because
    // that failure returned only from the helper.
    if (QTest::currentTestFailed() || !error.isEmpty())
        return;
    QTEST(parsed.options.simulation(), "simulation");
    QTEST(parsed.options.simulatedPortDescription(), "description");
    QTEST(parsed.options.ports(), "ports");
    QTEST(parsed.positional, "positional");
}

// registerPorts must put the simulated machine's port in the catalog first, with its family's
// description, and then each --port in order.
void MachineOptionsTest::registerPorts_emulatorFirstThenGivenPorts()
{
    // Both locations are made to exist as empty files inside a temporary directory, which is
    // removed when the test ends.
    QTemporaryDir dir;
    const QString emulator = dir.filePath(QStringLiteral("ttyEMU"));
    const QString given = dir.filePath(QStringLiteral("ttyGIVEN"));
    for (const QString& path : { emulator, given }) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const Parsed parsed = parse({ "--simulate=legacy", "--port", given + "=USB Serial Port" });
    QVERIFY(parsed.ok);
    // With system ports hidden and extra ports cleared, availablePorts returns only what
    // registerPorts adds, so the count of two holds on any computer.
    PortCatalog::setSystemPortsListed(false);
    PortCatalog::clearExtraPorts();
    parsed.options.registerPorts(emulator);
    const QList<PortEntry> ports = PortCatalog::availablePorts();
    // Cleared before the comparisons, which return early on failure, so a failed check does not
    // leave these entries for the next case.
    PortCatalog::clearExtraPorts();
    QCOMPARE(ports.size(), 2);
    // The emulator comes first and carries the legacy family's description; the --port entry
    // follows with its own description.
    QCOMPARE(ports[0].location, emulator);
    QCOMPARE(ports[0].description, QStringLiteral("STMicroelectronics Virtual COM Port"));
    QCOMPARE(ports[1].location, given);
    QCOMPARE(ports[1].description, QStringLiteral("USB Serial Port"));

    // Without --simulate the location given for an emulator is not registered.
    const Parsed plain = parse({ "--port", given + "=USB Serial Port" });
    // Without --simulate only the --port entry is registered, so the emulator's path is ignored
    // and one port is listed.
    plain.options.registerPorts(emulator);
    QCOMPARE(PortCatalog::availablePorts().size(), 1);
    PortCatalog::clearExtraPorts();
}

// Each refusal row appends the rejected value to the shared message prefix, or "nothing" when the
// value is empty.
void MachineOptionsTest::material_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QRectF>("sheet");
    QTest::addColumn<double>("thickness");
    QTest::addColumn<QString>("error"); // empty: accepted
    const QString form
        = QStringLiteral("--material takes X,Y,W,H[,THICKNESS] in millimetres, with W and H above 0, not ");
    // When --material is not given, the sheet is a null QRectF and the thickness is 0.
    QTest::newRow("none") << QStringList { "--simulate" } << QRectF() << 0.0 << QString();
    QTest::newRow("camera") << QStringList { "--simulate", "--material", "10,20,100,50" }
                            << QRectF(10, 20, 100, 50) << 0.0 << QString();
    // Spaces around each number are accepted, as are fractions and a negative Y, in the "=" form.
    QTest::newRow("fisheye, spaces and fractions")
        << QStringList { "--simulate=fisheye", "--material= 1.5, -2 ,3,4" } << QRectF(1.5, -2, 3, 4) << 0.0
        << QString();
    // A fifth value is the thickness; with four values the thickness stays 0.
    QTest::newRow("a thickness") << QStringList { "--simulate", "--material", "40,30,220,140,6" }
                                 << QRectF(40, 30, 220, 140) << 6.0 << QString();
    QTest::newRow("a thickness of 0, spaced")
        << QStringList { "--simulate=fisheye", "--material", "40,30,220,140, 0" } << QRectF(40, 30, 220, 140)
        << 0.0 << QString();
    // Where a sheet may lie, and how thick it may be, is the emulator's to judge, not the parser's.
    QTest::newRow("negative first value, over a marker")
        << QStringList { "--simulate", "--material", "-40,90,50,20" } << QRectF(-40, 90, 50, 20) << 0.0
        << QString();
    // The parser sets no upper limit on thickness: 60 mm is accepted here.
    QTest::newRow("too thick for the emulator") << QStringList { "--simulate", "--material", "1,2,3,4,60" }
                                                << QRectF(1, 2, 3, 4) << 60.0 << QString();
    // Only four or five values are taken; three and six are both refused.
    QTest::newRow("three values") << QStringList { "--simulate", "--material", "1,2,3" } << QRectF() << 0.0
                                  << form + "1,2,3";
    QTest::newRow("six values") << QStringList { "--simulate", "--material", "1,2,3,4,5,6" } << QRectF()
                                << 0.0 << form + "1,2,3,4,5,6";
    QTest::newRow("not a number") << QStringList { "--simulate", "--material", "1,2,x,4" } << QRectF() << 0.0
                                  << form + "1,2,x,4";
    QTest::newRow("thickness not a number") << QStringList { "--simulate", "--material", "1,2,3,4,thin" }
                                            << QRectF() << 0.0 << form + "1,2,3,4,thin";
    // "inf" is refused as a thickness even though no range is set on it, so thickness must still
    // be a finite number.
    QTest::newRow("endless thickness") << QStringList { "--simulate", "--material", "1,2,3,4,inf" }
                                       << QRectF() << 0.0 << form + "1,2,3,4,inf";
    QTest::newRow("empty thickness") << QStringList { "--simulate", "--material", "1,2,3,4," } << QRectF()
                                     << 0.0 << form + "1,2,3,4,";
    // An empty value is reported as "nothing" instead of an empty string after "not ".
    QTest::newRow("empty") << QStringList { "--simulate", "--material=" } << QRectF() << 0.0
                           << form + "nothing";
    // These rows give only the prefix, so any value quoted after it satisfies the check; width and
    // height must be above zero and finite.
    QTest::newRow("no width") << QStringList { "--simulate", "--material", "1,2,0,4" } << QRectF() << 0.0
                              << form;
    QTest::newRow("negative height") << QStringList { "--simulate", "--material", "1,2,3,-4" } << QRectF()
                                     << 0.0 << form;
    QTest::newRow("endless") << QStringList { "--simulate", "--material", "1,2,inf,4" } << QRectF() << 0.0
                             << form;
    // --material is refused without a simulated camera: plain runs and the legacy family both give
    // the same message.
    QTest::newRow("without --simulate") << QStringList { "--material", "1,2,3,4" } << QRectF() << 0.0
                                        << "it needs --simulate=camera or --simulate=fisheye";
    QTest::newRow("legacy: no camera")
        << QStringList { "--simulate=legacy", "--material", "1,2,3,4" } << QRectF() << 0.0
        << "it needs --simulate=camera or --simulate=fisheye";
}

// For accepted rows, compares the sheet rectangle and its thickness.
void MachineOptionsTest::material()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    const Parsed parsed = parse(arguments);
    checkTakenOrRefused(parsed, error);
    if (QTest::currentTestFailed() || !error.isEmpty())
        return;
    QTEST(parsed.options.material(), "sheet");
    QTEST(parsed.options.materialThickness(), "thickness");
}

// The lens options belong to the fisheye simulation only, while --checkerboard is taken by the
// camera or fisheye simulation.
void MachineOptionsTest::simulatedCamera_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QVector<double>>("lensCamera");
    QTest::addColumn<QVector<double>>("lensDistortion");
    QTest::addColumn<QSize>("checkerboard");
    QTest::addColumn<double>("square");
    QTest::addColumn<QString>("error"); // empty: accepted
    const QString cameraForm = QStringLiteral("--lens-camera takes FX,FY,CX,CY in pixels, four finite numbers "
                                              "with FX and FY above 0, not ");
    const QString distortionForm = QStringLiteral("--lens-distortion takes K1,K2,K3,K4, four finite numbers, not ");
    const QString boardForm = QStringLiteral("--checkerboard takes COLSxROWS,SQUARE: 2 to 100 inner corners "
                                             "each way and a square above 0 and up to 1000 mm, not ");
    // Empty vectors and an empty QSize with square 0 are what the options report when nothing is
    // given.
    const QVector<double> none;
    QTest::newRow("none") << QStringList { "--simulate=fisheye" } << none << none << QSize() << 0.0 << QString();
    // Spaces after commas are accepted in --lens-camera, and the "=" form lets the distortion list
    // start with a negative number.
    QTest::newRow("lens and board")
        << QStringList { "--simulate=fisheye", "--lens-camera", "1737.5, 1741.7,757.7,556.9",
               "--lens-distortion=-0.02,0.05,-0.08,0.02", "--checkerboard", "9x6,20" }
        << QVector<double> { 1737.5, 1741.7, 757.7, 556.9 } << QVector<double> { -0.02, 0.05, -0.08, 0.02 }
        << QSize(9, 6) << 20.0 << QString();
    // The checkerboard's square may be fractional: "7x5,12.5" gives 7 by 5 inner corners of 12.5
    // mm.
    QTest::newRow("board on the plain camera")
        << QStringList { "--simulate", "--checkerboard", "7x5,12.5" } << none << none << QSize(7, 5) << 12.5
        << QString();
    QTest::newRow("camera: three values") << QStringList { "--simulate=fisheye", "--lens-camera", "1,2,3" }
                                          << none << none << QSize() << 0.0 << cameraForm + "1,2,3";
    // FX and FY must be above 0, so a zero focal length is refused.
    QTest::newRow("camera: no focal length")
        << QStringList { "--simulate=fisheye", "--lens-camera", "0,1600,800,600" } << none << none << QSize()
        << 0.0 << cameraForm + "0,1600,800,600";
    QTest::newRow("camera: not a number")
        << QStringList { "--simulate=fisheye", "--lens-camera", "1600,1600,nan,600" } << none << none
        << QSize() << 0.0 << cameraForm + "1600,1600,nan,600";
    QTest::newRow("camera: empty") << QStringList { "--simulate=fisheye", "--lens-camera=" } << none << none
                                   << QSize() << 0.0 << cameraForm + "nothing";
    // Unlike --material, the lens options need the fisheye family; the plain camera simulation is
    // refused with a message naming the fisheye.
    QTest::newRow("camera: not the fisheye")
        << QStringList { "--simulate", "--lens-camera", "1600,1600,800,600" } << none << none << QSize() << 0.0
        << "--lens-camera sets the simulated fisheye lens: it needs --simulate=fisheye";
    QTest::newRow("distortion: endless")
        << QStringList { "--simulate=fisheye", "--lens-distortion", "0,0,inf,0" } << none << none << QSize()
        << 0.0 << distortionForm + "0,0,inf,0";
    QTest::newRow("distortion: five values")
        << QStringList { "--simulate=fisheye", "--lens-distortion", "0,0,0,0,0" } << none << none << QSize()
        << 0.0 << distortionForm + "0,0,0,0,0";
    QTest::newRow("distortion: without --simulate")
        << QStringList { "--lens-distortion", "0,0,0,0" } << none << none << QSize() << 0.0
        << "--lens-distortion sets the simulated fisheye lens: it needs --simulate=fisheye";
    // The form is COLSxROWS first, then the square; the reversed order is refused.
    QTest::newRow("board: swapped") << QStringList { "--simulate", "--checkerboard", "20,9x6" } << none << none
                                    << QSize() << 0.0 << boardForm + "20,9x6";
    // Each direction needs 2 to 100 inner corners, so 1 row and 100000 columns are both refused.
    QTest::newRow("board: one row") << QStringList { "--simulate", "--checkerboard", "9x1,20" } << none << none
                                    << QSize() << 0.0 << boardForm + "9x1,20";
    QTest::newRow("board: huge") << QStringList { "--simulate", "--checkerboard", "100000x6,20" } << none
                                 << none << QSize() << 0.0 << boardForm + "100000x6,20";
    QTest::newRow("board: no square") << QStringList { "--simulate", "--checkerboard", "9x6,0" } << none
                                      << none << QSize() << 0.0 << boardForm + "9x6,0";
    QTest::newRow("board: endless square") << QStringList { "--simulate", "--checkerboard", "9x6,inf" } << none
                                           << none << QSize() << 0.0 << boardForm + "9x6,inf";
    QTest::newRow("board: legacy") << QStringList { "--simulate=legacy", "--checkerboard", "9x6,20" } << none
                                   << none << QSize() << 0.0
                                   << "it needs --simulate=camera or --simulate=fisheye";
}

// For accepted rows, compares the lens matrix values, the distortion values, the board's corner
// counts and its square size.
void MachineOptionsTest::simulatedCamera()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    const Parsed parsed = parse(arguments);
    checkTakenOrRefused(parsed, error);
    if (QTest::currentTestFailed() || !error.isEmpty())
        return;
    QTEST(parsed.options.lensCamera(), "lensCamera");
    QTEST(parsed.options.lensDistortion(), "lensDistortion");
    QTEST(parsed.options.checkerboard(), "checkerboard");
    QTEST(parsed.options.checkerboardSquare(), "square");
}

// --laser-offset takes two or three values; when only two are given, the turn is 0.
void MachineOptionsTest::laserOffset_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QVector<double>>("offset");
    QTest::addColumn<QString>("error"); // empty: accepted
    const QString form = QStringLiteral("--laser-offset takes DX,DY[,DEGREES], a shift in millimetres and a "
                                        "turn in degrees, finite numbers, not ");
    QTest::newRow("none") << QStringList { "--simulate" } << QVector<double>() << QString();
    QTest::newRow("shift and turn") << QStringList { "--simulate", "--laser-offset", "0.8,-0.6,0.3" }
                                    << QVector<double> { 0.8, -0.6, 0.3 } << QString();
    // "1.5, -2" gives the shift {1.5, -2} with the turn filled in as 0.
    QTest::newRow("shift alone: no turn") << QStringList { "--simulate=fisheye", "--laser-offset= 1.5, -2" }
                                          << QVector<double> { 1.5, -2, 0 } << QString();
    // How far a laser may be off is the emulator's to judge, not the parser's.
    QTest::newRow("far off for the emulator") << QStringList { "--simulate", "--laser-offset", "30,0,9" }
                                              << QVector<double> { 30, 0, 9 } << QString();
    // One value and four values are both refused: the count must be two or three.
    QTest::newRow("one value") << QStringList { "--simulate", "--laser-offset", "1" } << QVector<double>()
                               << form + "1";
    QTest::newRow("four values") << QStringList { "--simulate", "--laser-offset", "1,2,3,4" }
                                 << QVector<double>() << form + "1,2,3,4";
    QTest::newRow("not a number") << QStringList { "--simulate", "--laser-offset", "1,x" }
                                  << QVector<double>() << form + "1,x";
    // A NaN turn is refused like any other value that is not finite.
    QTest::newRow("turn not a number")
        << QStringList { "--simulate", "--laser-offset", "1,2,nan" } << QVector<double>() << form + "1,2,nan";
    QTest::newRow("empty") << QStringList { "--simulate", "--laser-offset=" } << QVector<double>()
                           << form + "nothing";
    QTest::newRow("without --simulate") << QStringList { "--laser-offset", "1,2" } << QVector<double>()
                                        << "it needs --simulate=camera or --simulate=fisheye";
    QTest::newRow("legacy") << QStringList { "--simulate=legacy", "--laser-offset", "1,2" }
                            << QVector<double>() << "it needs --simulate=camera or --simulate=fisheye";
}

// For accepted rows, compares the three-value offset (DX, DY, DEGREES).
void MachineOptionsTest::laserOffset()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    const Parsed parsed = parse(arguments);
    checkTakenOrRefused(parsed, error);
    if (QTest::currentTestFailed() || !error.isEmpty())
        return;
    QTEST(parsed.options.laserOffset(), "offset");
}


// FILE,X,Y,W: the file is all before the last three commas. Whether it is a picture, and where it may lie,
// is the emulator's to judge.
void MachineOptionsTest::sheet_data()
{
    // The file part is taken as everything before the last three commas, so names that contain
    // commas survive.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QPointF>("corner");
    QTest::addColumn<double>("width");
    QTest::addColumn<QString>("error"); // empty: accepted
    const QString form = QStringLiteral("--sheet takes FILE,X,Y,W: a picture file, its top-left corner in machine "
                                        "millimetres and its width in millimetres, not ");
    QTest::newRow("none") << QStringList { "--simulate" } << QString() << QPointF() << 0.0 << QString();
    QTest::newRow("camera") << QStringList { "--simulate", "--sheet", "samples/star.png,40,180,70" }
                            << "samples/star.png" << QPointF(40, 180) << 70.0 << QString();
    // The numbers are trimmed, but the file name keeps its leading space: " star.png" is returned
    // as written.
    QTest::newRow("fisheye, spaces, fractions, a negative corner")
        << QStringList { "--simulate=fisheye", "--sheet= star.png, -2.5 , 180.25,0.5" } << " star.png"
        << QPointF(-2.5, 180.25) << 0.5 << QString();
    // Split from the right: "/tmp/a,b,c.png,1,2,3" gives X 1, Y 2, W 3 and the file
    // "/tmp/a,b,c.png".
    QTest::newRow("commas in the file's name")
        << QStringList { "--simulate", "--sheet", "/tmp/a,b,c.png,1,2,3" } << "/tmp/a,b,c.png" << QPointF(1, 2)
        << 3.0 << QString();
    // Whether the file exists is not checked here; a missing file is accepted with its corner and
    // width.
    QTest::newRow("a file that is not there: the emulator's to say")
        << QStringList { "--simulate", "--sheet", "/missing.png,400,2,3" } << "/missing.png" << QPointF(400, 2)
        << 3.0 << QString();
    // Fewer than three commas, or an empty file part, is refused with the whole form quoted.
    QTest::newRow("three values") << QStringList { "--simulate", "--sheet", "star.png,1,2" } << QString()
                                  << QPointF() << 0.0 << form + "star.png,1,2";
    QTest::newRow("no file") << QStringList { "--simulate", "--sheet", ",1,2,3" } << QString() << QPointF() << 0.0
                             << form + ",1,2,3";
    QTest::newRow("empty") << QStringList { "--simulate", "--sheet=" } << QString() << QPointF() << 0.0
                           << form + "nothing";
    // Bad numbers get the quoted value followed by a reason in brackets: one reason for X and Y,
    // another for W.
    QTest::newRow("X not a number") << QStringList { "--simulate", "--sheet", "star.png,x,2,3" } << QString()
                                    << QPointF() << 0.0 << "star.png,x,2,3 (X and Y must be finite numbers)";
    QTest::newRow("endless Y") << QStringList { "--simulate", "--sheet", "star.png,1,-inf,3" } << QString()
                               << QPointF() << 0.0 << "(X and Y must be finite numbers)";
    QTest::newRow("width 0") << QStringList { "--simulate", "--sheet", "star.png,1,2,0" } << QString() << QPointF()
                             << 0.0 << "star.png,1,2,0 (W must be a finite number above 0)";
    QTest::newRow("negative width") << QStringList { "--simulate", "--sheet", "star.png,1,2,-70" } << QString()
                                    << QPointF() << 0.0 << "(W must be a finite number above 0)";
    QTest::newRow("width not a number") << QStringList { "--simulate", "--sheet", "star.png,1,2,nan" }
                                        << QString() << QPointF() << 0.0 << "(W must be a finite number above 0)";
    // An empty width is refused like a zero, negative or NaN one.
    QTest::newRow("width empty") << QStringList { "--simulate", "--sheet", "star.png,1,2," } << QString()
                                 << QPointF() << 0.0 << "(W must be a finite number above 0)";
    QTest::newRow("without --simulate") << QStringList { "--sheet", "star.png,1,2,3" } << QString() << QPointF()
                                        << 0.0 << "it needs --simulate=camera or --simulate=fisheye";
    QTest::newRow("legacy: no camera") << QStringList { "--simulate=legacy", "--sheet", "star.png,1,2,3" }
                                       << QString() << QPointF() << 0.0
                                       << "it needs --simulate=camera or --simulate=fisheye";
}

// For accepted rows, compares the file, the top-left corner and the width.
void MachineOptionsTest::sheet()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    const Parsed parsed = parse(arguments);
    checkTakenOrRefused(parsed, error);
    if (QTest::currentTestFailed() || !error.isEmpty())
        return;
    QTEST(parsed.options.sheetFile(), "file");
    QTEST(parsed.options.sheetTopLeft(), "corner");
    QTEST(parsed.options.sheetWidth(), "width");
}

// A QCoreApplication is enough because these tests parse options and create no widgets.
QTEST_GUILESS_MAIN(MachineOptionsTest)
#include "tst_machineoptions.moc"
