// Runs one machine emulator on a pseudo-terminal, prints the port to open and logs the traffic in readable
// form, so that the protocol can be tried by hand (for instance with picocom or a serial terminal).

#include "fisheye.h"
#include "kestrelemulator.h"
#include "simulatedmachine.h"
#include "tanageremulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>

namespace {
// Printable text as it is, control bytes by name, long binary runs (frames, firmware) by their size.
QString readable(const QByteArray& bytes)
{
    // Counts bytes outside printable ASCII, line ends excepted; a tab counts as binary.
    int binary = 0;
    for (char c : bytes)
        binary += (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\r') || static_cast<unsigned char>(c) > 0x7e;
    // More than 80 bytes of which over a tenth are binary are summarised. Worked: a 5000-byte
    // reply whose fifth byte is a comma prints those five bytes, then "[4995 bytes of binary
    // data]"; with no comma among its first 16 bytes, none of it is printed.
    if (bytes.size() > 80 && binary > bytes.size() / 10) {
        const int comma = bytes.indexOf(',');
        const QString head = comma > 0 && comma < 16 ? QString::fromLatin1(bytes.left(comma + 1)) : QString();
        return QStringLiteral("%1[%2 bytes of binary data]").arg(head).arg(bytes.size() - head.size());
    }
    QString text;
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        // The link's control bytes by the names the log uses; any other control or non-ASCII byte
        // prints as two hex digits, 0x1b as <1b>.
        switch (u) {
        case 0x06: text += QLatin1String("<ACK>"); break;
        case 0x11: text += QLatin1String("<CMD-ON>"); break;
        case 0x12: text += QLatin1String("<READY>"); break;
        case 0x13: text += QLatin1String("<CMD-OFF>"); break;
        case 0x14: text += QLatin1String("<REQUEST-READY>"); break;
        case '\n': text += QLatin1String("\\n"); break;
        case '\r': text += QLatin1String("\\r"); break;
        default:
            text += (u < 0x20 || u > 0x7e) ? QStringLiteral("<%1>").arg(u, 2, 16, QLatin1Char('0')) : QString(QLatin1Char(c));
        }
    }
    return text;
}

// "X,Y,W,H[,THICKNESS]" in millimetres: four or five finite numbers, the size above 0; the thickness 0 when
// not given (how thick a sheet may be is the scene's to say).
bool parseMaterial(const QString& text, cv::Rect2d& sheet, double& thickness)
{
    // With five fields the last is the thickness; with four, numbers[4] stays 0 from its zero
    // initialisation.
    const QStringList fields = text.split(QLatin1Char(','));
    if (fields.size() != 4 && fields.size() != 5)
        return false;
    double numbers[5] = {};
    // The loop runs over the fields present, and numbers has room for the five the size test
    // allows.
    for (int i = 0; i < int(fields.size()); ++i) {
        bool ok = false;
        numbers[i] = fields[i].trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(numbers[i]))
            return false;
    }
    sheet = cv::Rect2d(numbers[0], numbers[1], numbers[2], numbers[3]);
    thickness = numbers[4];
    // The position may be any finite value; only the size is checked here, and whether the sheet
    // fits on the bed is CameraScene::materialProblem()'s in main. Worked: "10,20,100,50" is a 100
    // by 50 mm sheet at 10,20, 0 mm thick.
    return sheet.width > 0 && sheet.height > 0;
}

// Exactly `count` finite numbers separated by commas.
bool parseNumbers(const QString& text, int count, double* numbers)
{
    const QStringList fields = text.split(QLatin1Char(','));
    // A missing or extra field fails before any number is read: "1,2" for three numbers is
    // refused.
    if (fields.size() != count)
        return false;
    for (int i = 0; i < count; ++i) {
        bool ok = false;
        numbers[i] = fields[i].trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(numbers[i]))
            return false;
    }
    return true;
}

// "COLSxROWS,SQUARE": 2 to 100 inner corners each way, a square above 0 and up to 1000 mm.
bool parseCheckerboard(const QString& text, cv::Size& inner, double& square)
{
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 2)
        return false;
    // Only a lower-case x separates the corner counts: "9x6,25" is 9 by 6 inner corners of 25 mm
    // squares, while "9X6,25" fails.
    const QStringList corners = parts[0].trimmed().split(QLatin1Char('x'));
    bool ok = corners.size() == 2;
    // Once ok turns false, each later field is left at 0 without being parsed, and the range test
    // then fails on ok alone.
    inner.width = ok ? corners[0].toInt(&ok) : 0;
    inner.height = ok ? corners[1].toInt(&ok) : 0;
    square = ok ? parts[1].trimmed().toDouble(&ok) : 0.0;
    return ok && inner.width >= 2 && inner.height >= 2 && inner.width <= 100 && inner.height <= 100
        && std::isfinite(square) && square > 0.0 && square <= 1000.0;
}

// "FILE,X,Y,W": the file is everything before the last three commas (a name may hold commas), then the
// drawing's top-left corner and its width in millimetres, finite, the width above 0. Empty if the text is
// not that, with why in `problem`.
bool parseSheet(const QString& text, SimulatedCamera& camera, QString& problem)
{
    const QStringList fields = text.split(QLatin1Char(','));
    // Worked: "a,b.png,10,20,300" splits into five fields; the first two joined again give the
    // file "a,b.png", then X 10, Y 20 and W 300.
    const QString file = fields.mid(0, fields.size() - 3).join(QLatin1Char(','));
    double numbers[3] = {};
    // problem is set only on failure, so the caller's must come in empty; the first failing check
    // is the one reported.
    if (fields.size() < 4 || file.trimmed().isEmpty())
        problem = QStringLiteral("FILE,X,Y,W is four values");
    else if (!parseNumbers(fields.mid(fields.size() - 3, 2).join(QLatin1Char(',')), 2, numbers))
        problem = QStringLiteral("X and Y must be finite numbers");
    else if (!parseNumbers(fields.constLast(), 1, numbers + 2) || !(numbers[2] > 0.0))
        problem = QStringLiteral("W must be a finite number above 0");
    if (!problem.isEmpty())
        return false;
    // The camera is filled only once every field has passed.
    camera.sheetFile = file;
    camera.sheetTopLeftMm = QPointF(numbers[0], numbers[1]);
    camera.sheetWidthMm = numbers[2];
    return true;
}

// The signal handler writes only to a volatile sig_atomic_t, as the C++ standard permits in a
// handler; a timer in main polls it.
volatile std::sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lensmark-sim"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Emulates a laser machine on a pseudo-terminal."));
    parser.addHelpOption();
    // Without --family the camera machine is emulated.
    const QCommandLineOption familyOption(QStringLiteral("family"),
        QStringLiteral("camera (default) or legacy."), QStringLiteral("family"), QStringLiteral("camera"));
    const QCommandLineOption versionOption(QStringLiteral("firmware"),
        QStringLiteral("Firmware version the machine reports."), QStringLiteral("version"));
    const QCommandLineOption nameOption(QStringLiteral("name"),
        QStringLiteral("Machine name of the legacy family (default TanagerLaserMini)."), QStringLiteral("name"));
    const QCommandLineOption rateOption(QStringLiteral("rate"),
        QStringLiteral("Bytes per second to the host; 0 for no pacing."), QStringLiteral("bytes"));
    const QCommandLineOption fisheyeOption(QStringLiteral("fisheye"), QStringLiteral("Camera through the fisheye lens."));
    const QCommandLineOption quietOption(QStringLiteral("quiet"), QStringLiteral("Do not log the traffic."));
    const QCommandLineOption materialOption(QStringLiteral("material"),
        QStringLiteral(
            "A sheet of plain material on the camera machine's bed, at X,Y (its bottom-left corner) "
            "and W,H in size, in machine millimetres, and THICKNESS mm thick, 0 to 50 (default 0: flat "
            "on the bed); the camera sees its top at that height."),
        QStringLiteral("x,y,w,h[,thickness]"));
    const QCommandLineOption laserOffsetOption(QStringLiteral("laser-offset"),
        QStringLiteral(
            "The camera machine's laser burns DX,DY mm away from where the head is, turned by DEGREES "
            "(counter-clockwise, default 0) about the work area's centre, as a misaligned laser "
            "does; the red dot stays at the head. Up to 20 mm and 5 degrees."),
        QStringLiteral("dx,dy[,degrees]"));
    const QCommandLineOption lensCameraOption(QStringLiteral("lens-camera"),
        QStringLiteral("With --fisheye: the lens's focal lengths and centre in pixels instead of the camera's "
                       "constants."),
        QStringLiteral("fx,fy,cx,cy"));
    const QCommandLineOption lensDistortionOption(QStringLiteral("lens-distortion"),
        QStringLiteral("With --fisheye: the lens's fisheye coefficients instead of the camera's constants."),
        QStringLiteral("k1,k2,k3,k4"));
    const QCommandLineOption checkerboardOption(QStringLiteral("checkerboard"),
        QStringLiteral("A checkerboard of COLS x ROWS inner corners and SQUARE mm squares held in front of the "
                       "camera, at the next calibration pose in each picture."),
        QStringLiteral("colsxrows,square"));
    const QCommandLineOption sheetOption(QStringLiteral("sheet"),
        QStringLiteral("A drawing on the camera machine's bed: the picture FILE laid W mm wide (as high as its "
                       "aspect makes it) with its top-left corner at machine X,Y; on the material it lies on "
                       "the material's top. A PNG's transparent parts show what lies beneath."),
        QStringLiteral("file,x,y,w"));
    parser.addOptions({ familyOption, versionOption, nameOption, rateOption, fisheyeOption, quietOption,
        materialOption, lensCameraOption, lensDistortionOption, checkerboardOption, laserOffsetOption,
        sheetOption });
    // Handles --help and unknown options before anything is built.
    parser.process(app);

    std::unique_ptr<MachineEmulator> machine;
    // Any value other than camera or legacy ends the start naming the two.
    const QString family = parser.value(familyOption);
    if (family == QLatin1String("camera")) {
        // Settings not given on the command line keep KestrelSettings' defaults, among them
        // version 1.1.0 at 92160 bytes per second.
        KestrelEmulator::Settings settings;
        if (parser.isSet(versionOption))
            settings.version = parser.value(versionOption);
        // toInt() gives 0 for a value that is not a number, which the option's help calls no
        // pacing.
        if (parser.isSet(rateOption))
            settings.bytesPerSecond = parser.value(rateOption).toInt();
        // The fisheye flag is set before the lens options, whose check reads it.
        settings.scene.fisheye = parser.isSet(fisheyeOption);
        if (parser.isSet(materialOption)) {
            const QString value = parser.value(materialOption);
            // Two checks: the text's form here, then whether the sheet can lie on the bed; each
            // fails with exit code 2, as every bad argument does.
            if (!parseMaterial(value, settings.scene.material, settings.scene.materialThicknessMm)) {
                std::fprintf(stderr,
                    "lensmark-sim: --material takes X,Y,W,H[,THICKNESS] in millimetres, with W and H "
                    "above 0, not '%s'\n",
                    qPrintable(value));
                return 2;
            }
            const QString problem
                = CameraScene::materialProblem(settings.scene.material, settings.scene.materialThicknessMm);
            if (!problem.isEmpty()) {
                std::fprintf(stderr,
                    "lensmark-sim: the material sheet '%s' (--material) cannot lie on the bed: %s\n",
                    qPrintable(value), qPrintable(problem));
                return 2;
            }
        }
        if (parser.isSet(laserOffsetOption)) {
            const QString value = parser.value(laserOffsetOption);
            // Two or three numbers by the count of commas; the turn stays 0 degrees when left out.
            // Worked: "1.5,-2" is a shift of 1.5 mm and -2 mm with no turn.
            const int given = int(value.count(QLatin1Char(','))) + 1;
            double numbers[3] = {};
            if ((given != 2 && given != 3) || !parseNumbers(value, given, numbers)) {
                std::fprintf(stderr,
                    "lensmark-sim: --laser-offset takes DX,DY[,DEGREES], a shift in millimetres and a "
                    "turn in degrees, finite numbers, not '%s'\n",
                    qPrintable(value));
                return 2;
            }
            // The numbers go through simulatedLaser(), and the result is then held to its own
            // limits by problem().
            settings.laser = simulatedLaser({ numbers[0], numbers[1], numbers[2] });
            const QString problem = settings.laser.problem();
            if (!problem.isEmpty()) {
                std::fprintf(stderr,
                    "lensmark-sim: the laser offset '%s' (--laser-offset) is not a laser's: %s\n",
                    qPrintable(value), qPrintable(problem));
                return 2;
            }
        }
        // Both lens options share one parse: --lens-camera needs positive focal lengths, and
        // either needs --fisheye, checked after its numbers so a malformed value is reported
        // first.
        for (const QCommandLineOption* lens : { &lensCameraOption, &lensDistortionOption }) {
            if (!parser.isSet(*lens))
                continue;
            const bool camera = lens == &lensCameraOption;
            const QString value = parser.value(*lens);
            double k[4];
            if (!parseNumbers(value, 4, k) || (camera && !(k[0] > 0 && k[1] > 0))) {
                std::fprintf(stderr,
                    camera ? "lensmark-sim: --lens-camera takes FX,FY,CX,CY in pixels, four finite numbers with "
                             "FX and FY above 0, not '%s'\n"
                           : "lensmark-sim: --lens-distortion takes K1,K2,K3,K4, four finite numbers, not '%s'\n",
                    qPrintable(value));
                return 2;
            }
            if (!settings.scene.fisheye) {
                std::fprintf(stderr, "lensmark-sim: --%s sets the fisheye lens: it needs --fisheye\n",
                    qPrintable(lens->names().constFirst()));
                return 2;
            }
            // FX,FY,CX,CY fill the pinhole matrix [FX 0 CX; 0 FY CY; 0 0 1].
            if (camera)
                settings.scene.lensCamera = cv::Matx33d(k[0], 0.0, k[2], 0.0, k[1], k[3], 0.0, 0.0, 1.0);
            else
                settings.scene.lensDistortion = cv::Vec4d(k[0], k[1], k[2], k[3]);
        }
        // The lens, given or default, is checked against the camera's frame size, but fails the
        // start only when the fisheye is on.
        const QString lensProblem = fisheyeLensProblem(settings.scene.lensCamera, settings.scene.lensDistortion,
            cv::Size(CameraScene::width, CameraScene::height));
        if (settings.scene.fisheye && !lensProblem.isEmpty()) {
            std::fprintf(stderr, "lensmark-sim: the lens (--lens-camera, --lens-distortion) is no camera's: %s\n",
                qPrintable(lensProblem));
            return 2;
        }
        if (parser.isSet(checkerboardOption)) {
            const QString value = parser.value(checkerboardOption);
            cv::Size inner;
            double square = 0.0;
            if (!parseCheckerboard(value, inner, square)) {
                std::fprintf(stderr,
                    "lensmark-sim: --checkerboard takes COLSxROWS,SQUARE: 2 to 100 inner corners each way and a "
                    "square above 0 and up to 1000 mm, not '%s'\n",
                    qPrintable(value));
                return 2;
            }
            settings.scene.checkerboardInner = inner;
            settings.scene.checkerboardSquareMm = square;
            // The poses follow from the board's corners and square size, computed once before the
            // machine starts.
            settings.scene.checkerboardPoses = CameraScene::calibrationPoses(inner, square);
        }
        if (parser.isSet(sheetOption)) {
            const QString value = parser.value(sheetOption);
            SimulatedCamera camera;
            QString problem;
            // The text is parsed first, then readSimulatedSheet() is given the camera; a non-empty
            // problem from either ends the start, and only after both does the picture go into the
            // scene.
            if (!parseSheet(value, camera, problem)) {
                std::fprintf(stderr,
                    "lensmark-sim: --sheet takes FILE,X,Y,W: a picture file, its top-left corner in machine "
                    "millimetres and its width in millimetres, not '%s' (%s)\n",
                    qPrintable(value), qPrintable(problem));
                return 2;
            }
            problem = readSimulatedSheet(camera);
            if (!problem.isEmpty()) {
                std::fprintf(stderr, "lensmark-sim: %s\n", qPrintable(problem));
                return 2;
            }
            settings.scene.sheetPicture = camera.sheetPicture;
            settings.scene.sheetTopLeftMm = cv::Point2d(camera.sheetTopLeftMm.x(), camera.sheetTopLeftMm.y());
            settings.scene.sheetWidthMm = camera.sheetWidthMm;
        }
        machine = std::make_unique<KestrelEmulator>(settings);
    } else if (family == QLatin1String("legacy")) {
        // Each camera-only option listed here ends the start with exit code 2 for the legacy
        // family.
        for (const QCommandLineOption* cameraOnly : { &materialOption, &lensCameraOption,
                 &lensDistortionOption, &checkerboardOption, &laserOffsetOption, &sheetOption }) {
            if (parser.isSet(*cameraOnly)) {
                std::fprintf(stderr, "lensmark-sim: --%s is for the camera machine; the legacy family has no camera\n",
                    qPrintable(cameraOnly->names().constFirst()));
                return 2;
            }
        }
        TanagerEmulator::Settings settings;
        if (parser.isSet(versionOption))
            settings.version = parser.value(versionOption);
        if (parser.isSet(nameOption))
            settings.name = parser.value(nameOption);
        if (parser.isSet(rateOption))
            settings.bytesPerSecond = parser.value(rateOption).toInt();
        // The legacy machine takes only the version, name and rate; each one not given keeps its
        // settings default.
        machine = std::make_unique<TanagerEmulator>(settings);
    } else {
        std::fprintf(stderr, "lensmark-sim: unknown family '%s' (camera or legacy)\n", qPrintable(family));
        return 2;
    }

    // Each chunk of traffic is printed as it passes, behind a direction prefix padded so both
    // directions line up, and flushed so a pipe sees it at once.
    if (!parser.isSet(quietOption)) {
        machine->setTraceSink([](MachineEmulator::Direction direction, const QByteArray& bytes) {
            std::printf("%s %s\n", direction == MachineEmulator::Direction::ToHost ? "machine ->" : "host    ->",
                qPrintable(readable(bytes)));
            std::fflush(stdout);
        });
    }
    // Exit code 1 sets a failed pseudo-terminal apart from the bad arguments' 2.
    if (!machine->start()) {
        std::fprintf(stderr, "lensmark-sim: cannot create a pseudo-terminal\n");
        return 1;
    }
    // The port location and the slave path, one per line, are printed once the machine has
    // started, and flushed so a script reading stdout gets them at once.
    std::printf("%s\n%s\n", qPrintable(machine->portLocation()), qPrintable(machine->slavePath()));
    std::fflush(stdout);
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    // Ctrl-C or SIGTERM only sets the flag; this timer sees it within 100 ms and leaves the event
    // loop, so machine->stop() runs on the way out rather than the process ending inside the
    // handler.
    QTimer stopCheck;
    QObject::connect(&stopCheck, &QTimer::timeout, &app, [] {
        if (stopRequested)
            QCoreApplication::quit();
    });
    stopCheck.start(100);
    const int result = app.exec();
    // The machine is stopped before main returns and it is destroyed.
    machine->stop();
    return result;
}
