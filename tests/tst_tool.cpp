// lensmark-tool run as a program against its built-in emulator: what each command prints, what it writes,
// and its exit status (0 done, 1 the machine failed or refused, 2 usage, 130 interrupted).

#include "svgoutlines.h"
#include "camerascene.h"
#include "kestrelemulator.h"
#include "productversion.h"
#include "rig.h"
#include "srecordwriter.h"
#include "tanageremulator.h"
#include "toolpath.h"
#include "workareasettings.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QSerialPort>
#include <QSettings>
#include <QXmlStreamReader>
#include <QTemporaryDir>
#include <QTransform>
#include <QtTest>
#include "fisheye.h"
#include "lenscalibration.h"
#include "oddlens.h"
#include "pixelcompare.h"
#include <csignal>
#include <opencv2/imgproc.hpp>
#include <sys/stat.h>
#include <sys/types.h>

namespace {
struct Run {
    int status = -1;
    QString out;
    QString err;
};

// configHome, when given, is the tool's configuration folder (XDG_CONFIG_HOME), so that what it stores and
// reads stays in the test's own folder.
// What the tool keeps of its own (the mark of a firmware download under way) stays in the test's folder too.
QString dataHome()
{
    static QTemporaryDir home;
    return home.path();
}

QProcessEnvironment toolEnvironment(const QString& configHome = QString())
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!configHome.isEmpty())
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome());
    return environment;
}

// Waits for a started run and collects what it said; a run still going after timeoutMs is ended (status -1).
Run finished(QProcess& process, int timeoutMs)
{
    Run run;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

Run tool(const QStringList& arguments, const QString& configHome = QString(), int timeoutMs = 120000)
{
    QProcess process;
    process.setProcessEnvironment(toolEnvironment(configHome));
    process.start(QStringLiteral(LENSMARK_TOOL), arguments);
    return finished(process, timeoutMs);
}

// The tool run where a fault would crash it, hang it or eat the memory: in a folder of the test's (relative
// paths), with at most a gigabyte of address space and ended after timeoutMs (status -1 then).
Run boundedTool(const QStringList& arguments, const QString& configHome, const QString& folder, int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(toolEnvironment(configHome));
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral("/bin/sh"),
        QStringList { QStringLiteral("-c"), QStringLiteral("ulimit -v 1048576 && exec \"$0\" \"$@\""),
            QStringLiteral(LENSMARK_TOOL) }
            + arguments);
    return finished(process, timeoutMs);
}

QByteArray bytesOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}

// A calibration file's content that holds the camera's fixed constants.
LensCalibrationResult constantsCalibration()
{
    LensCalibrationResult result;
    result.frameSize = FisheyeCalibration::frameSize();
    result.cameraMatrix = cv::Matx33d(FisheyeCalibration::cameraMatrix());
    result.distortion = cv::Vec4d(FisheyeCalibration::distortion());
    result.rms = 0.2;
    return result;
}

class ToolTest : public QObject {
    Q_OBJECT
private slots:
    void usageErrors_data();
    void usageErrors();
    void version();
    void simulateWithSpace_data();
    void simulateWithSpace();
    void negativeNumbersAreValues();
    void quietUnlessVerbose();
    void ports();
    void identify();
    void capture_data();
    void capture();
    void offset();
    void flash_data();
    void flash();
    void offsetRefusedBeforeTheMachine_data();
    void offsetRefusedBeforeTheMachine();
    void send_everyLineOnceInOrder();
    void send_resultIsTheMachinesLastAnswer_data();
    void send_resultIsTheMachinesLastAnswer();
    void send_interruptStopsTheMachine_data();
    void send_interruptStopsTheMachine();
    void send_missingFileSendsNothing();
    void send_commentsNeverReachTheMachine();
    void send_refusedProgramReachesNoMachine_data();
    void send_refusedProgramReachesNoMachine();
    void send_lineTooLongForTheFamilyFound();
    void place_jobBurnsWherePlacedAndFrameMarksNothing_data();
    void place_jobBurnsWherePlacedAndFrameMarksNothing();
    void job_writesTheDesignsOutlines_data();
    void job_writesTheDesignsOutlines();
    void send_grantStallIsShownAndTheJobGoesOn();
    void imageCommands();
    void imageCommandFailures_data();
    void imageCommandFailures();
    void imageCommandsTakeEveryPixelFormat_data();
    void imageCommandsTakeEveryPixelFormat();
    void traceBitmap_frontAgreesWithTheCommands_data();
    void traceBitmap_frontAgreesWithTheCommands();
    void workArea_storesWhatTheAppReads();
    void workArea_refusedLeavesTheStoreAsItWas_data();
    void workArea_refusedLeavesTheStoreAsItWas();
    void lensFile_readOnlyWhereUsedAndWithinBounds_data();
    void lensFile_readOnlyWhereUsedAndWithinBounds();
    void workArea_storeThatCannotBeTrusted_data();
    void workArea_storeThatCannotBeTrusted();
    void scan_pictureIsTheBoardFromAbove_data();
    void scan_pictureIsTheBoardFromAbove();
    void scan_programBurnsWhereTheViewPutsIt();
    void scan_outlinesInMachineMillimetres_data();
    void scan_outlinesInMachineMillimetres();
    void scan_refusedBeforeTheMachine_data();
    void scan_refusedBeforeTheMachine();
    void scan_failedFitWritesNothing_data();
    void scan_failedFitWritesNothing();
    void move_headEndsAtTheTarget_data();
    void move_headEndsAtTheTarget();
    void move_stoppedByALimitSwitchFails();
    void move_refusedSendsNothing_data();
    void move_refusedSendsNothing();
    void move_stillHeadIsSaid();
    void flash_firstInterruptGoesOnSecondStops();
    void legacyMachineHasNoCamera();
    void noMachineWithinWait();
    void calibrate_fromPictures();
    void calibrate_fromTheEmulatorsCamera();
    void calibrationBoard_squaresInMillimetres();
    void undistort_withACalibrationFile();

private:
    // The machine the usage errors are told about, one for all of them: each row checks that it has still
    // received nothing.
    std::unique_ptr<KestrelEmulator> usageMachine;
};

namespace {
// A machine of the test's own on a port the tool is told about, so that the test sees what it received.
struct OwnMachine {
    KestrelEmulator emulator { rig::cameraSettings(QStringLiteral("1.1.0"), true, 92160) };
    QStringList portArguments() const
    {
        return { QStringLiteral("--port"), emulator.portLocation() + QStringLiteral("=USB Serial Port") };
    }
};

}

// Each usage error: exit 2, the reason and one line pointing at --help (not the whole help), and nothing
// sent to the machine the tool was told about. "@/" stands for a fresh folder with blank.png in it.
void ToolTest::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("machine"); // whether the tool is told of a machine (image commands take no machine options)
    QTest::newRow("no command") << QStringList() << "No command given." << true;
    QTest::newRow("unknown command") << QStringList { "focus" } << "Unknown command: focus (one of ports, identify," << true;
    QTest::newRow("unknown option") << QStringList { "--colour", "identify" } << "Unknown option 'colour'." << true;
    QTest::newRow("capture without a file") << QStringList { "capture" } << "capture takes FILE (0 given)." << true;
    QTest::newRow("identify with an argument") << QStringList { "identify", "now" }
                                               << "identify takes no arguments (1 given)." << true;
    QTest::newRow("image command without OUT") << QStringList { "binarize", "@/blank.png" }
                                               << "binarize takes IN OUT (1 given)." << false;
    QTest::newRow("offset with one number") << QStringList { "offset", "1" } << "offset takes nothing, or X and Y." << true;
    QTest::newRow("offset not a number") << QStringList { "offset", "a", "b" } << "offset X Y takes two numbers." << true;
    QTest::newRow("flash without --esp") << QStringList { "flash", "--stm", "x.mot" }
                                         << "flash needs --stm FILE and --esp FILE." << true;
    QTest::newRow("another command's option") << QStringList { "--levels", "2", "capture", "@/frame.png" }
                                              << "--levels is not an option of capture." << true;
    QTest::newRow("machine option on an image command") << QStringList { "--simulate", "binarize", "@/blank.png", "@/b.png" }
                                                        << "--simulate is not an option of binarize." << false;
    QTest::newRow("unknown family") << QStringList { "--simulate=plotter", "identify" }
                                    << "Unknown machine family for --simulate: plotter (camera, fisheye or legacy)" << true;
    QTest::newRow("unknown family, space form") << QStringList { "--simulate", "bogus", "identify" }
                                                << "Unknown machine family for --simulate: bogus" << true;
    QTest::newRow("--port without a description") << QStringList { "--port", "/dev/ttyUSB9", "identify" }
                                                  << "--port takes LOCATION=DESCRIPTION, not /dev/ttyUSB9" << true;
    QTest::newRow("--wait not a number") << QStringList { "--wait", "soon", "identify" }
                                         << "--wait takes a number of seconds, not soon." << true;
    QTest::newRow("--wait negative") << QStringList { "--wait", "-1", "identify" }
                                     << "--wait takes a number of seconds, not -1." << true;
    QTest::newRow("--wait beyond the clock") << QStringList { "--wait", "99999999", "identify" }
                                             << "--wait takes a number of seconds, not 99999999." << true;
    QTest::newRow("capture into a missing folder") << QStringList { "capture", "@/missing/frame.png" }
                                                   << "/missing/frame.png: the folder" << true;
    QTest::newRow("capture to a suffix no writer has") << QStringList { "capture", "@/frame.txt" }
                                                       << "frame.txt: the suffix chooses the format, one of" << true;
    QTest::newRow("capture without a suffix") << QStringList { "capture", "@/frame" }
                                              << "frame: the suffix chooses the format" << true;
    QTest::newRow("capture onto a folder") << QStringList { "capture", "@/sub.png" } << "sub.png: it is a folder." << true;
    QTest::newRow("image command into a missing folder") << QStringList { "undistort", "@/blank.png", "@/missing/out.png" }
                                                         << "/missing/out.png: the folder" << false;
    QTest::newRow("image command to a suffix no writer has") << QStringList { "binarize", "@/blank.png", "@/out.gif" }
                                                             << "out.gif: the suffix chooses the format" << false;
    QTest::newRow("calibrate, board of one number") << QStringList { "calibrate", "--board", "9", "--square", "25", "--out", "@/l.yaml" }
                                                    << "--board takes the inner corners as COLUMNSxROWS (as 9x6), not 9." << true;
    QTest::newRow("calibrate, board of one row") << QStringList { "calibrate", "--board", "9x1", "--square", "25", "--out", "@/l.yaml" }
                                                 << "--board 9x1 is refused: a board of 9 x 1 inner corners cannot be used" << true;
    QTest::newRow("simulated lens, k of -50, 50, -50, 50") << QStringList { "--simulate=fisheye", "--lens-distortion", "-50,50,-50,50", "capture", "@/x.png" }
                                                          << "The simulated lens (--lens-camera, --lens-distortion) is no camera's: k1 is -50, too large" << false;
    QTest::newRow("simulated lens, focal length 1e300") << QStringList { "--simulate=fisheye", "--lens-camera", "1e300,1e300,800,600", "capture", "@/x.png" }
                                                        << "is no camera's: the focal length 1e+300 px is too large" << false;
    QTest::newRow("simulated sheet, 60 mm thick")
        << QStringList { "--simulate", "--material", "40,30,220,140,60", "capture", "@/x.png" }
        << "The material sheet 40,30,220,140,60 (--material) cannot lie on the bed: its thickness must be "
           "from 0 to 50 mm, not 60 mm"
        << false;
    QTest::newRow("simulated drawing, no such file")
        << QStringList { "--simulate", "--sheet", "@/missing.png,40,180,70", "capture", "@/x.png" }
        << "/missing.png,40,180,70 (--sheet) cannot be read: there is no such file." << false;
    QTest::newRow("simulated drawing over a marker")
        << QStringList { "--simulate", "--sheet", "@/blank.png,-40,110,45", "capture", "@/x.png" }
        << "/blank.png,-40,110,45 (--sheet) cannot lie on the bed: it would cover the marker at X -30, Y 99 mm"
        << false;
    QTest::newRow("simulated laser, 25 mm off")
        << QStringList { "--simulate", "--laser-offset", "25,0", "capture", "@/x.png" }
        << "(--laser-offset) is not a laser's: a shift of 25.00 mm is more than the 20 mm a laser can be off."
        << false;
    QTest::newRow("simulated laser, not numbers")
        << QStringList { "--simulate", "--laser-offset", "left", "capture", "@/x.png" }
        << "--laser-offset takes DX,DY[,DEGREES], a shift in millimetres and a turn in degrees, finite "
           "numbers, not left"
        << false;
    QTest::newRow("calibrate, board of 2x2") << QStringList { "calibrate", "--board", "2x2", "--square", "25", "--out", "@/l.yaml", "@/blank.png" }
                                             << "--board 2x2 is refused: a board of 2 x 2 inner corners cannot be used: the board finder needs 3 to 100 inner corners each way." << false;
    QTest::newRow("calibrate, board of 2x9") << QStringList { "calibrate", "--board", "2x9", "--square", "25", "--out", "@/l.yaml" }
                                             << "--board 2x9 is refused: a board of 2 x 9 inner corners" << true;
    QTest::newRow("calibrate, coverage onto --out") << QStringList { "calibrate", "--board", "9x6", "--square", "25", "--out", "@/c.png", "--coverage", "@/c.png", "@/blank.png" }
                                                    << "/c.png is refused: it is the file --out " << false;
    QTest::newRow("calibrate, coverage onto --out spelt otherwise") << QStringList { "calibrate", "--board", "9x6", "--square", "25", "--out", "@/c.png", "--coverage", "@/sub.png/../c.png", "@/blank.png" }
                                                                    << "/sub.png/../c.png is refused: it is the file --out " << false;
    QTest::newRow("calibrate, coverage onto --out through a link") << QStringList { "calibrate", "--board", "9x6", "--square", "25", "--out", "@/c.png", "--coverage", "@/link.png" }
                                                                   << "/link.png is refused: it is the file --out " << true;
    QTest::newRow("calibrate, --out onto a picture read") << QStringList { "calibrate", "--board", "9x6", "--square", "25", "--out", "@/blank.png", "@/blank.png" }
                                                          << "/blank.png is refused: it is the picture " << false;
    QTest::newRow("calibrate, coverage onto a picture read") << QStringList { "calibrate", "--board", "9x6", "--square", "25", "--out", "@/l.yaml", "--coverage", "@/./blank.png", "@/blank.png" }
                                                             << "/./blank.png is refused: it is the picture " << false;
    QTest::newRow("calibrate, square zero") << QStringList { "calibrate", "--board", "9x6", "--square", "0", "--out", "@/l.yaml" }
                                            << "--square takes the side of a square in millimetres (above 0, up to 1000), not 0." << true;
    QTest::newRow("calibrate, square not finite") << QStringList { "calibrate", "--board", "9x6", "--square", "inf", "--out", "@/l.yaml" }
                                                  << "not inf." << true;
    QTest::newRow("calibrate without --out") << QStringList { "calibrate", "--board", "9x6", "--square", "25" }
                                             << "calibrate needs --board COLSxROWS and --square MM and --out FILE." << true;
    QTest::newRow("calibrate into a missing folder") << QStringList { "calibrate", "--board", "9x6", "--square", "25", "--out", "@/missing/l.yaml", "@/blank.png" }
                                                     << "/missing/l.yaml: the folder" << true;
    QTest::newRow("undistort with an unreadable lens") << QStringList { "undistort", "@/blank.png", "@/out.png", "--lens", "@/gone.yaml" }
                                                       << "gone.yaml is refused: Cannot use the calibration file" << false;
    QTest::newRow("calibration-board of 1x1") << QStringList { "calibration-board", "@/b.svg", "--board", "1x1", "--square", "25" }
                                              << "--board 1x1 is refused" << false;
    QTest::newRow("trace into a missing folder") << QStringList { "trace", "@/blank.png", "@/missing/out.svg" }
                                                 << "/missing/out.svg: the folder" << false;
    QTest::newRow("trace, tolerance negative") << QStringList { "trace", "@/blank.png", "@/out.svg", "--tolerance", "-0.1" }
                                               << "--tolerance -0.1 is refused: it takes a number of millimetres, 0 or more." << false;
    QTest::newRow("trace, tolerance not a number") << QStringList { "trace", "@/blank.png", "@/out.svg", "--tolerance", "nan" }
                                                   << "--tolerance nan is refused" << false;
}

void ToolTest::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, reason);
    QFETCH(bool, machine);
    QTemporaryDir dir;
    QImage blank(80, 60, QImage::Format_RGB32);
    blank.fill(Qt::white);
    QVERIFY(blank.save(dir.filePath(QStringLiteral("blank.png"))));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub.png")));
    QVERIFY(QFile::link(QStringLiteral("c.png"), dir.filePath(QStringLiteral("link.png")))); // dangling
    const QByteArray blankBytes = bytesOf(dir.filePath(QStringLiteral("blank.png")));
    const QStringList before = QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (QString& argument : arguments)
        argument.replace(QStringLiteral("@/"), dir.path() + QLatin1Char('/'));
    if (!usageMachine) {
        usageMachine = std::make_unique<KestrelEmulator>(rig::cameraSettings());
        QVERIFY(usageMachine->start());
    }
    const QStringList port { QStringLiteral("--port"), usageMachine->portLocation() + QStringLiteral("=USB Serial Port") };
    const Run run = tool((machine ? port : QStringList()) + arguments);
    QCOMPARE(run.status, 2);
    const QStringList lines = run.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].contains(reason), qPrintable(run.err));
    QCOMPARE(lines[1], QStringLiteral("Try 'lensmark-tool --help'."));
    QVERIFY(run.out.isEmpty());
    QCOMPARE(usageMachine->receivedBytes(), QByteArray());
    // Nothing written: no new file, the picture as it was.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot), before);
    QCOMPARE(bytesOf(dir.filePath(QStringLiteral("blank.png"))), blankBytes);
}

void ToolTest::version()
{
    const Run run = tool({ "--version" });
    QCOMPARE(run.status, 0);
    QCOMPARE(run.out, QStringLiteral("lensmark-tool %1\n").arg(productVersion().toString()));
}

// "--simulate FAMILY COMMAND" is "--simulate=FAMILY COMMAND"; a bare --simulate before the command is the
// camera machine.
void ToolTest::simulateWithSpace_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("family");
    QTest::newRow("camera") << QStringList { "--simulate", "camera", "identify" } << "family: camera machine";
    QTest::newRow("legacy") << QStringList { "--simulate", "legacy", "identify" } << "family: older family";
    QTest::newRow("bare") << QStringList { "--simulate", "identify" } << "family: camera machine";
}

void ToolTest::simulateWithSpace()
{
    QFETCH(QStringList, arguments);
    const Run run = tool(arguments);
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QTEST(run.out.section(QLatin1Char('\n'), 0, 0), "family");
}

// A negative number after an option that takes a value is that value, before or after the command.
void ToolTest::negativeNumbersAreValues()
{
    QTemporaryDir dir;
    const QString scene = dir.filePath(QStringLiteral("scene.png"));
    QVERIFY(QImage::fromData(KestrelEmulator().frameAt(0.0), "JPG").transformed(QTransform().rotate(180)).save(scene));
    const QString rectified = dir.filePath(QStringLiteral("rectified.png"));
    Run run = tool({ "rectify", scene, rectified, "--height", "-15" });
    QCOMPARE(run.status, 0);
    QVERIFY2(run.out.contains(QStringLiteral("markers: 6")), qPrintable(run.out + run.err));
    run = tool({ "--levels", "-1", "trace", rectified, dir.filePath(QStringLiteral("none.svg")) });
    QCOMPARE(run.status, 0);
    QCOMPARE(run.out, QStringLiteral("0 shapes, 0 holes\n")); // a negative level limit keeps no outline
    run = tool({ "trace", rectified, dir.filePath(QStringLiteral("all.svg")), "--levels", "0" });
    QCOMPARE(run.status, 0);
    QVERIFY2(run.out.section(QLatin1Char(' '), 0, 0).toInt() > 0, qPrintable(run.out));
}

// Debug lines of the machine and the serial link are shown only with --verbose.
void ToolTest::quietUnlessVerbose()
{
    Run run = tool({ "--simulate", "identify" });
    QCOMPARE(run.status, 0);
    QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
    run = tool({ "--verbose", "--simulate", "identify" });
    QCOMPARE(run.status, 0);
    QVERIFY2(run.err.contains(QStringLiteral("Machine Init")), qPrintable(run.err));
    QVERIFY(run.out.contains(QStringLiteral("family: camera machine")));
}

void ToolTest::ports()
{
    // A machine that another program has open: listed, but it cannot be opened, and the line says why.
    KestrelEmulator held(rig::cameraSettings());
    QVERIFY(held.start());
    QSerialPort holder;
    QVERIFY(rig::openOn(holder, held));
    const Run run = tool({ "--simulate=legacy", "--port", "/nonexistent/ttyUSB7=USB Serial Port", "--port",
        held.portLocation() + "=USB Serial Port", "ports" });
    QCOMPARE(run.status, 0);
    // Location, description, VID:PID ("-" when unknown), the scan that would try the port and whether it can
    // be opened, a line each.
    QVERIFY2(run.out.contains(QRegularExpression(QStringLiteral("ttyLM\\S+\tSTMicroelectronics Virtual COM Port\t-\tolder-family scan \\(by given\\)\tcan be opened\n"))),
        qPrintable(run.out));
    QVERIFY2(run.out.contains(held.portLocation() + QStringLiteral("\tUSB Serial Port\t-\tcamera-machine scan (by given)\tcannot be opened: busy: another program has it open (PermissionError")),
        qPrintable(run.out));
    QVERIFY(!run.out.contains(QStringLiteral("ttyUSB7"))); // listed only while it exists
    QVERIFY(holder.isOpen());
}

void ToolTest::identify()
{
    const Run run = tool({ "--simulate", "identify" });
    QCOMPARE(run.status, 0);
    QVERIFY2(run.out.contains(QStringLiteral("family: camera machine")), qPrintable(run.out));
    QVERIFY(run.out.contains(QStringLiteral("firmware: 1.1.0")));
    QVERIFY(run.out.contains(QStringLiteral("check: 0")));
}

void ToolTest::capture_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("format");
    QTest::newRow("PNG") << "frame.png" << QByteArray("png");
    QTest::newRow("JPEG") << "frame.jpg" << QByteArray("jpeg");
}

void ToolTest::capture()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, format);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    const Run run = tool({ "--simulate", "capture", path });
    QCOMPARE(run.status, 0);
    QVERIFY2(run.out.startsWith(QStringLiteral("1600x1200 in ")), qPrintable(run.out));
    QImageReader reader(path);
    QCOMPARE(reader.format(), format);
    const QImage frame = reader.read();
    QCOMPARE(frame.size(), QSize(1600, 1200));
    if (format == "png") {
        // The machine sends its frame upside down; the file holds it the right way up, pixel for pixel.
        const QImage sent = QImage::fromData(KestrelEmulator().frameAt(0.0), "JPG");
        const QImage upright = sent.transformed(QTransform().rotate(180), Qt::FastTransformation);
        QCOMPARE(frame.convertToFormat(QImage::Format_RGB32), upright.convertToFormat(QImage::Format_RGB32));
    }
}

void ToolTest::offset()
{
    Run run = tool({ "--simulate", "offset" });
    QCOMPARE(run.status, 0);
    QCOMPARE(run.out.trimmed(), QStringLiteral("0.00 0.00"));
    run = tool({ "--simulate", "offset", "1.234", "-7" });
    QCOMPARE(run.status, 0);
    QCOMPARE(run.out.trimmed(), QStringLiteral("1.23 -7.00"));
}

namespace {
QString programFile(const QTemporaryDir& dir, int lines, const QString& first = QString())
{
    QStringList program;
    if (!first.isEmpty())
        program << first;
    for (int i = int(program.size()); i < lines; ++i)
        program << QStringLiteral("G1X%1Y0F%2").arg(i % 2 ? 0.1 : 0.0, 0, 'f', 2).arg(6000 + i); // F tells the lines apart
    QFile file(dir.filePath(QStringLiteral("job.gcode")));
    file.open(QIODevice::WriteOnly);
    file.write(program.join('\n').toUtf8() + '\n');
    return file.fileName();
}
}

void ToolTest::flash_data()
{
    QTest::addColumn<QString>("stmFile"); // of the files written below, or one that is not there
    QTest::addColumn<QString>("espFile");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said");
    QTest::newRow("valid images") << "stm.mot" << "esp.bin" << 0 << "100% 103200/103200 bytes";
    QTest::newRow("damaged STM image") << "damaged.mot" << "esp.bin" << 1 << "damaged.mot: line 1: not hexadecimal";
    QTest::newRow("files swapped") << "esp.bin" << "stm.mot" << 1 << "esp.bin: no data records";
    QTest::newRow("STM image cut at a line") << "cut.mot" << "esp.bin" << 1 << "cut.mot: no termination record";
    QTest::newRow("empty STM image") << "empty" << "esp.bin" << 1 << "empty: the file is empty";
    QTest::newRow("empty ESP image") << "stm.mot" << "empty" << 1 << "empty: the file is empty";
    QTest::newRow("ESP image missing: usage") << "stm.mot" << "none.bin" << 2 << "none.bin: cannot be read";
}

// Both images are checked before the machine is looked for: a wrong or missing file sends nothing at all.
void ToolTest::flash()
{
    QFETCH(QString, stmFile);
    QFETCH(QString, espFile);
    QFETCH(int, status);
    QFETCH(QString, said);
    QTemporaryDir dir;
    QByteArray binary;
    for (int i = 0; i < 100; ++i)
        binary += QByteArray(32, char('a' + i % 26));
    const QByteArray text = srecord::s3Image(binary);
    QByteArray damaged = text;
    damaged[5] = 'G';
    const QMap<QString, QByteArray> files { { "stm.mot", text }, { "damaged.mot", damaged },
        { "cut.mot", text.left(text.indexOf("\r\n", text.size() / 2) + 2) }, { "empty", QByteArray() },
        { "esp.bin", QByteArray(100000, 'e') } };
    for (auto it = files.begin(); it != files.end(); ++it) {
        QFile file(dir.filePath(it.key()));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(it.value());
    }
    OwnMachine machine;
    QVERIFY(machine.emulator.start());
    const Run run = tool(machine.portArguments()
        + QStringList { "flash", "--stm", dir.filePath(stmFile), "--esp", dir.filePath(espFile) });
    QCOMPARE(run.status, status);
    QVERIFY2(run.err.contains(said), qPrintable(run.err));
    if (status == 0) {
        QVERIFY(run.err.contains(QStringLiteral("Firmware download done.")));
        QVERIFY(machine.emulator.stmDownload().finished && machine.emulator.espDownload().closed);
    } else {
        QVERIFY2(run.err.contains(QStringLiteral("Nothing was sent to the machine.")), qPrintable(run.err));
        QVERIFY(!run.err.contains(QStringLiteral("No machine found")));
        QCOMPARE(machine.emulator.receivedBytes(), QByteArray());
    }
}

void ToolTest::offsetRefusedBeforeTheMachine_data()
{
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("reason");
    QTest::newRow("not finite") << QStringList { "nan", "inf" } << "X is not a finite number";
    QTest::newRow("300 digits") << QStringList { "1e300", "0" } << "X of 1e+300 mm is beyond the machine's travel";
    QTest::newRow("beyond Y's travel") << QStringList { "0", "-250" } << "Y of -250 mm is beyond the machine's travel";
}

// A work offset the machine must never hold is a usage error: nothing reaches the machine.
void ToolTest::offsetRefusedBeforeTheMachine()
{
    QFETCH(QStringList, values);
    QFETCH(QString, reason);
    OwnMachine machine;
    QVERIFY(machine.emulator.start());
    const Run run = tool(machine.portArguments() + QStringList { "offset" } + values);
    QCOMPARE(run.status, 2);
    QVERIFY2(run.err.contains(reason), qPrintable(run.err));
    QCOMPARE(machine.emulator.receivedBytes(), QByteArray());
    QCOMPARE(machine.emulator.offset(), QPointF(0, 0));
}

// 10,000 lines at the link's real rate: each arrives once and in order, and the tool ends with 0 when the
// machine has answered the last.
// A 40 x 25 mm rectangle designed at the origin, sent or framed with its box placed: the emulator's record of
// what the laser burnt (or that nothing was burnt) and where the head went, against the corners worked out here.
// Placed beyond the travel, the job is refused before the machine is looked for, and nothing reaches it.
void ToolTest::place_jobBurnsWherePlacedAndFrameMarksNothing_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("placement");
    QTest::addColumn<QPointF>("centre"); // where the box's centre lands
    QTest::addColumn<double>("angle");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said");
    QTest::newRow("sent, centre at (150, 90), turned 30 degrees")
        << "send" << QStringList { "--at", "150,90", "--rotate", "30" } << QPointF(150, 90) << 30.0 << 0 << "Done: ";
    QTest::newRow("sent by its corner, at (10, 20)")
        << "send" << QStringList { "--at", "10,20", "--anchor", "corner" } << QPointF(30, 32.5) << 0.0 << 0 << "Done: ";
    QTest::newRow("framed, centre at (150, 90), turned 30 degrees")
        << "frame" << QStringList { "--at", "150,90", "--rotate", "30" } << QPointF(150, 90) << 30.0 << 0 << "Done: ";
    QTest::newRow("sent 0.1 mm beyond the travel")
        << "send" << QStringList { "--at", "280.1,90" } << QPointF() << 0.0 << 1
        << "line 4: the placed job reaches X 300.1 Y 77.5 mm, outside the machine's travel";
    QTest::newRow("framed beyond the travel")
        << "frame" << QStringList { "--at", "150,185", "--rotate", "90" } << QPointF() << 0.0 << 1
        << "outside the machine's travel";
    QTest::newRow("--at not a point") << "send" << QStringList { "--at", "150" } << QPointF() << 0.0 << 2
                                      << "--at takes X,Y in millimetres, not 150.";
    QTest::newRow("--rotate not an angle") << "frame" << QStringList { "--at", "150,90", "--rotate", "1e9" } << QPointF()
                                           << 0.0 << 2 << "--rotate takes an angle in degrees from -360 to 360, not 1e9.";
    QTest::newRow("--anchor neither") << "send" << QStringList { "--at", "1,1", "--anchor", "middle" } << QPointF() << 0.0
                                      << 2 << "--anchor takes centre or corner, not middle.";
    QTest::newRow("--anchor without --at") << "send" << QStringList { "--anchor", "corner" } << QPointF() << 0.0 << 2
                                           << "--anchor says which point --at places: it needs --at.";
}

void ToolTest::place_jobBurnsWherePlacedAndFrameMarksNothing()
{
    QFETCH(QString, command);
    QFETCH(QStringList, placement);
    QFETCH(QPointF, centre);
    QFETCH(double, angle);
    QFETCH(int, status);
    QFETCH(QString, said);
    KestrelEmulator emulator(rig::cameraSettings(QStringLiteral("1.1.0"), false));
    QVERIFY(emulator.start());
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rectangle.gcode"));
    QVERIFY(writeFile(path, "G21 G90\nG0 X0 Y0\nM3 S500\nG1 X40 Y0 F3000\nG1 X40 Y25\nG1 X0 Y25\nG1 X0 Y0\nM5\n"));
    const Run run = tool(QStringList { "--port", emulator.portLocation() + "=USB Serial Port", command, path } + placement);
    QCOMPARE(run.status, status);
    QVERIFY2(run.err.contains(said), qPrintable(run.err));
    if (status != 0) {
        if (status == 1)
            QVERIFY2(run.err.contains(QStringLiteral("Nothing was sent to the machine.")), qPrintable(run.err));
        QCOMPARE(emulator.receivedBytes(), QByteArray());
        return;
    }
    // The corners, worked out apart from the tool: the half extents turned, about the centre.
    const double a = angle * M_PI / 180.0;
    QVector<QPointF> corners;
    for (const QPointF& half : { QPointF(-20, -12.5), QPointF(20, -12.5), QPointF(20, 12.5), QPointF(-20, 12.5) })
        corners << centre + QPointF(half.x() * std::cos(a) - half.y() * std::sin(a), half.x() * std::sin(a) + half.y() * std::cos(a));
    const auto near = [](QPointF p, QPointF q) { return std::hypot(p.x() - q.x(), p.y() - q.y()) < 0.01; };
    if (command == QLatin1String("send")) {
        const std::vector<BurnSegment> burnt = emulator.burntSegments();
        QCOMPARE(int(burnt.size()), 4);
        for (int i = 0; i < 4; ++i) {
            QVERIFY2(near(burnt[size_t(i)].from, corners[i]) && near(burnt[size_t(i)].to, corners[(i + 1) % 4]),
                qPrintable(QStringLiteral("stroke %1 from %2,%3 to %4,%5").arg(i).arg(burnt[size_t(i)].from.x())
                        .arg(burnt[size_t(i)].from.y()).arg(burnt[size_t(i)].to.x()).arg(burnt[size_t(i)].to.y())));
        }
        return;
    }
    // Framing burns nothing and passes every corner, with the laser switched off first.
    QVERIFY(emulator.burntSegments().empty());
    const QStringList lines = emulator.receivedLines();
    QVERIFY(lines.contains(QStringLiteral("M5")));
    int passed = 0;
    for (const QPointF& corner : corners) {
        for (const QString& line : lines) {
            static const QRegularExpression move(QStringLiteral("^G0 X([-0-9.]+) Y([-0-9.]+)$"));
            const QRegularExpressionMatch m = move.match(line);
            if (m.hasMatch() && near(QPointF(m.captured(1).toDouble(), m.captured(2).toDouble()), corner)) {
                ++passed;
                break;
            }
        }
    }
    QCOMPARE(passed, 4);
}

// job DESIGN.svg --out JOB.gcode: the outlines burnt as the options say, read back by the separate G-code
// reader; a file that is no design, or options out of range, write nothing.
void ToolTest::job_writesTheDesignsOutlines_data()
{
    QTest::addColumn<QByteArray>("svg");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said");
    const QByteArray square = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40mm\" height=\"25mm\" viewBox=\"0 0 40 25\">"
                              "<rect x=\"0\" y=\"0\" width=\"40\" height=\"25\" fill=\"gray\"/></svg>";
    QTest::newRow("a filled rectangle, twice, constant power")
        << square << QStringList { "--passes", "2", "--power", "500", "--constant-power" } << 0
        << "1 outlines, 40.0 x 25.0 mm, 2 passes; filled shapes are outlined, not engraved";
    QTest::newRow("no design") << QByteArray("G0 X1 Y1\n") << QStringList() << 1 << "is no SVG document";
    QTest::newRow("no passes") << square << QStringList { "--passes", "0" } << 2 << "job: 0 passes, not 1 to 100.";
    QTest::newRow("power beyond") << square << QStringList { "--power", "5000" } << 2 << "the power S is 5000, not 0 to 1000";
    QTest::newRow("feed not a number") << square << QStringList { "--feed", "fast" } << 2 << "--feed takes a whole number, not fast.";
}

void ToolTest::job_writesTheDesignsOutlines()
{
    QFETCH(QByteArray, svg);
    QFETCH(QStringList, options);
    QFETCH(int, status);
    QFETCH(QString, said);
    QTemporaryDir dir;
    const QString design = dir.filePath(QStringLiteral("design.svg"));
    const QString out = dir.filePath(QStringLiteral("job.gcode"));
    QVERIFY(writeFile(design, svg));
    const Run run = tool(QStringList { "job", design, "--out", out } + options);
    QCOMPARE(run.status, status);
    QVERIFY2((run.out + run.err).contains(said), qPrintable(run.out + run.err));
    if (status != 0) {
        QVERIFY(!QFileInfo::exists(out));
        return;
    }
    const QString program = QString::fromUtf8(bytesOf(out));
    QVERIFY(program.contains(QStringLiteral("M3 S500")));
    const ToolPath path = ToolPath::fromProgram(program);
    QCOMPARE(path.burningMoveCount(), 8); // four sides, twice
    QCOMPARE(path.burnBounds(), QRectF(0, 0, 40, 25));
}

void ToolTest::send_everyLineOnceInOrder()
{
    OwnMachine own;
    QVERIFY(own.emulator.start());
    QTemporaryDir dir;
    const QString path = programFile(dir, 10000);
    const Run run = tool(own.portArguments() + QStringList { "send", path });
    QCOMPARE(run.status, 0);
    QVERIFY2(run.err.contains(QStringLiteral("Done: 10000 lines")), qPrintable(run.err.right(300)));
    QStringList received = own.emulator.receivedLines();
    received.removeAll(QStringLiteral("S0"));
    received.removeAll(QStringLiteral("M96X0Y0"));
    QCOMPARE(received.size(), 10001); // and the closing G30
    for (int i = 0; i < 10000; ++i) {
        if (!received[i].endsWith(QStringLiteral("Y0F%1").arg(6000 + i)))
            QFAIL(qPrintable(QStringLiteral("line %1 is %2").arg(i).arg(received[i])));
    }
    QCOMPARE(received.last(), QStringLiteral("G30"));

    // The progress only rises, in share and in lines, and ends at the whole job.
    int percent = 0;
    int sent = 0;
    int shown = 0;
    const QRegularExpression progress(QStringLiteral("\\] +(\\d+)% (\\d+)/10000 lines"));
    for (auto match = progress.globalMatch(run.err); match.hasNext(); ++shown) {
        const QRegularExpressionMatch line = match.next();
        QVERIFY2(line.captured(1).toInt() >= percent && line.captured(2).toInt() >= sent, qPrintable(line.captured(0)));
        percent = line.captured(1).toInt();
        sent = line.captured(2).toInt();
    }
    QVERIFY(shown > 1);
    QCOMPARE(percent, 100);
    QCOMPARE(sent, 10000);
}

// The job's result is what the machine last answered: done (0) only once the last move has been carried out
// and answered, however long it takes; an exception mid-job ends it at once (1, with the reason); a line the
// machine flagged fails the job (1), named by its place and text, after the rest has run.
void ToolTest::send_resultIsTheMachinesLastAnswer_data()
{
    QTest::addColumn<QByteArray>("program");
    QTest::addColumn<bool>("exception"); // the machine reports one once the head moves
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said");
    QTest::newRow("last move of two seconds") << QByteArray("G0X1\nG1X31Y0F900\n") << false << 0 << "Done: 2 lines";
    QTest::newRow("exception mid-job") << QByteArray("G1X30Y0F600\nG1X0Y0F600\nG1X30Y0F600\nG1X0Y0F600\n") << true << 1
                                       << "The job was ended: the machine reports an exception";
    QTest::newRow("a line flagged") << QByteArray("G0X1\nG1X2Q5\nG0X3\n") << false << 1
                                    << "the machine flagged 1 of its 4 lines with an error and did not carry them out: "
                                       "line 2 \"G1X2Q5\" (Command Letter Error)";
}

void ToolTest::send_resultIsTheMachinesLastAnswer()
{
    QFETCH(QByteArray, program);
    QFETCH(bool, exception);
    QFETCH(int, status);
    QFETCH(QString, said);
    OwnMachine own;
    QVERIFY(own.emulator.start());
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath(QStringLiteral("job.gcode")), program));
    QProcess process;
    process.setProcessEnvironment(toolEnvironment());
    process.start(QStringLiteral(LENSMARK_TOOL), own.portArguments() + QStringList { "send", dir.filePath("job.gcode") });
    if (exception) {
        QTRY_VERIFY_WITH_TIMEOUT(own.emulator.isMoving(), 15000);
        rig::changeFaults(own.emulator, [](EmulatorFaults& f) { f.fatalStatus = true; });
    }
    const Run run = finished(process, 60000);
    QCOMPARE(run.status, status);
    QVERIFY2(run.err.contains(said), qPrintable(run.err));
    if (status == 0) {
        // Everything was carried out when the tool said so: the prelude (S0, M96), the job and its G30.
        QVERIFY(!own.emulator.isMoving());
        QCOMPARE(own.emulator.executedLineCount(), 2 + program.count('\n') + 1);
    } else {
        QVERIFY(!run.err.contains(QStringLiteral("Done")));
    }
}

// Ctrl-C, a kill or a closed terminal during a long move: "!" goes out, the machine halts, and the tool ends
// with 128 and the signal's number, as a shell reports a command stopped by it.
void ToolTest::send_interruptStopsTheMachine_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("Ctrl-C") << int(SIGINT);
    QTest::newRow("kill") << int(SIGTERM);
    QTest::newRow("terminal closed") << int(SIGHUP);
}

void ToolTest::send_interruptStopsTheMachine()
{
    QFETCH(int, signal);
    OwnMachine own;
    QVERIFY(own.emulator.start());
    QTemporaryDir dir;
    const QString path = programFile(dir, 2, QStringLiteral("G1X300Y0F600"));
    QProcess process;
    process.start(QStringLiteral(LENSMARK_TOOL), own.portArguments() + QStringList { "send", path });
    QTRY_VERIFY_WITH_TIMEOUT(own.emulator.isMoving(), 15000);
    ::kill(pid_t(process.processId()), signal);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 128 + signal);
    QVERIFY(own.emulator.receivedBytes().contains('!'));
    QTRY_VERIFY(!own.emulator.isMoving());
    QVERIFY(own.emulator.x() < 300);
}

void ToolTest::send_missingFileSendsNothing()
{
    OwnMachine own;
    QVERIFY(own.emulator.start());
    const Run run = tool(own.portArguments() + QStringList { "send", "/nonexistent/job.gcode" });
    QCOMPARE(run.status, 2);
    QVERIFY(run.err.contains(QStringLiteral("Cannot send /nonexistent/job.gcode: it cannot be read")));
    QVERIFY(run.err.contains(QStringLiteral("Try 'lensmark-tool --help'.")));
    QVERIFY(!own.emulator.hostHasPortOpen());
    QVERIFY(own.emulator.receivedLines().isEmpty());
}

// Programs that can never run whole, or would make the machine act on a realtime character, are refused
// before the port is opened: exit 1 (input that failed, no pointer to --help), the file and the reason named,
// and the machine receives nothing (an empty program used to home the machine through its closing G30).
void ToolTest::send_refusedProgramReachesNoMachine_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("reason");
    QTest::newRow("empty") << QByteArray() << "it holds nothing to send";
    QTest::newRow("white space alone") << QByteArray("\n  \r\n\t\n") << "it holds nothing to send";
    QTest::newRow("comments alone") << QByteArray("; a job\n(for later)\n%\n") << "it holds nothing to send: comments alone";
    QTest::newRow("Latin-1 text") << QByteArray("G0X1\nG0 ; Gr\xFC\xDF" "e\n") << "it is not text: no UTF-8 at byte offset 12 (line 2)";
    QTest::newRow("zero byte") << QByteArray("G0X1\nG0\0X2\n", 11) << "it is not text: a zero byte at byte offset 7 (line 2)";
    QTest::newRow("line longer than any machine takes") << QByteArray("G0X1\nG0X2\nG1X" + QByteArray(3997, '1') + "\nG0X3\n")
        << "line 3 is 4001 bytes with its line end";
    QTest::newRow("stop outside a comment") << QByteArray("G0X1 ; careful!\nG1X5 F600 !\n")
        << "it has \"!\" outside a comment at line 2, column 11";
    QTest::newRow("status request") << QByteArray("G0X1\n?\n") << "it has \"?\" outside a comment at line 2, column 1";
    QTest::newRow("command-mode byte") << QByteArray("G0X1\x13\n") << "the control character 0x13 at line 1, column 5";
}

void ToolTest::send_refusedProgramReachesNoMachine()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);
    OwnMachine own;
    QVERIFY(own.emulator.start());
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("job.gcode")));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    file.close();
    const Run run = tool(own.portArguments() + QStringList { "send", file.fileName() });
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.contains(QStringLiteral("Cannot send %1: ").arg(file.fileName())) && run.err.contains(reason),
        qPrintable(run.err));
    QVERIFY(run.err.contains(QStringLiteral("Nothing was sent to the machine.")));
    QVERIFY(!run.err.contains(QStringLiteral("--help")));
    QVERIFY(!run.err.contains(QStringLiteral("Done")));
    QVERIFY(!own.emulator.hostHasPortOpen());
    QVERIFY(own.emulator.receivedBytes().isEmpty());
}

// Comments are no part of what is sent: a "!" in one (which used to halt the machine and leave send waiting
// for ever) never reaches the machine, and the job ends with 0 when its last line is answered.
void ToolTest::send_commentsNeverReachTheMachine()
{
    OwnMachine own;
    QVERIFY(own.emulator.start());
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("job.gcode")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("%\n; careful!\nG0X1 ; stop! here\n(resume~ status?)\nG1 X2 (not? yet) F600\n\n%\n");
    file.close();
    const Run run = tool(own.portArguments() + QStringList { "send", file.fileName() }, QString(), 60000);
    QCOMPARE(run.status, 0);
    QVERIFY2(run.err.contains(QStringLiteral("Done: 2 lines")), qPrintable(run.err));
    QStringList received = own.emulator.receivedLines();
    received.removeAll(QStringLiteral("S0"));
    received.removeAll(QStringLiteral("M96X0Y0"));
    QCOMPARE(received, (QStringList { "G0X1", "G1 X2  F600", "G30" }));
    const QByteArray bytes = own.emulator.receivedBytes();
    QVERIFY(!bytes.contains('!') && !bytes.contains("careful") && !bytes.contains('%') && !bytes.contains('('));
}

// A line that the camera machine would take but the older family cannot (100 bytes against its 64) is found
// out once the machine is known: exit 1 with the facade's warning, and no G-code reaches the machine.
void ToolTest::send_lineTooLongForTheFamilyFound()
{
    TanagerEmulator emulator(rig::legacySettings());
    QVERIFY(emulator.start());
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("job.gcode")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("G0X1\nG1X" + QByteArray(96, '1') + "\nG0X2\n");
    file.close();
    const Run run = tool({ "--port", emulator.portLocation() + QStringLiteral("=") + rig::kVirtualComPort, "send",
        file.fileName() });
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.contains(QStringLiteral("Program not run: it has a line the machine can never take: line 2 is "
                                             "100 bytes with its line end, and the machine takes at most 64 bytes")),
        qPrintable(run.err));
    QVERIFY(emulator.receivedLines().isEmpty());
    QVERIFY(!emulator.receivedBytes().contains("G0X1"));
}

// A 30-second move fills the machine's buffer and it grants nothing until the move ends: after the bound
// (10 s) send says so in one line, and the job goes on until the operator stops it.
void ToolTest::send_grantStallIsShownAndTheJobGoesOn()
{
    OwnMachine own;
    QVERIFY(own.emulator.start());
    QTemporaryDir dir;
    const QString path = programFile(dir, 200, QStringLiteral("G1X300Y0F600"));
    QProcess process;
    process.start(QStringLiteral(LENSMARK_TOOL), own.portArguments() + QStringList { "send", path });
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT((err += process.readAllStandardError()).contains("The machine has granted nothing for"), 60000);
    QCOMPARE(process.state(), QProcess::Running);
    QVERIFY(own.emulator.isMoving());
    ::kill(pid_t(process.processId()), SIGINT);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 130);
}

// The image commands on the emulator's camera picture, as files: each writes its result and exits 0.
void ToolTest::imageCommands()
{
    QTemporaryDir dir;
    const QString scene = dir.filePath(QStringLiteral("scene.png"));
    QVERIFY(QImage::fromData(KestrelEmulator().frameAt(0.0), "JPG").transformed(QTransform().rotate(180)).save(scene));
    Run run = tool({ "rectify", scene, dir.filePath("rectified.png"), "--scale", "1.5" });
    QCOMPARE(run.status, 0);
    QVERIFY2(run.out.contains(QRegularExpression(QStringLiteral("markers: 6, reprojection error rms 0\\.\\d+ px"))), qPrintable(run.out));
    QVERIFY(run.out.contains(QStringLiteral("translation (3.0, -5.0, 490.0)")));
    QCOMPARE(QImage(dir.filePath("rectified.png")).size(), QSize(450, 297));
    run = tool({ "undistort", scene, dir.filePath("undistorted.jpg") });
    QCOMPARE(run.status, 0);
    QCOMPARE(QImage(dir.filePath("undistorted.jpg")).size(), QSize(1600, 1200));
    run = tool({ "binarize", dir.filePath("rectified.png"), dir.filePath("binary.png") });
    QCOMPARE(run.status, 0);
    const QImage binary(dir.filePath("binary.png"));
    QVERIFY(binary.isGrayscale() && binary.size() == QSize(450, 297));
    run = tool({ "trace", dir.filePath("binary.png"), dir.filePath("outlines.svg"), "--mm-per-pixel", "0.5" });
    QCOMPARE(run.status, 0);
    QFile svg(dir.filePath("outlines.svg"));
    QVERIFY(svg.open(QIODevice::ReadOnly));
    const QByteArray text = svg.readAll();
    QVERIFY(text.contains("width=\"225mm\" height=\"148.5mm\""));
    QVERIFY2(run.out.startsWith(QString::number(text.count("<path ")) + " shapes, "), qPrintable(run.out));

    // A camera rolled by 20 degrees: the six markers are found, but taken row by row they are in the wrong
    // order and the fit is far off. The picture is written, and the command says it is not to be trusted.
    const QString rolled = dir.filePath(QStringLiteral("rolled.png"));
    const QImage upright(scene);
    const QImage turned = upright.transformed(QTransform().rotate(20), Qt::SmoothTransformation);
    QVERIFY(turned.save(rolled));
    run = tool({ "rectify", rolled, dir.filePath("rolled-out.png") });
    QCOMPARE(run.status, 1);
    QVERIFY2(run.out.startsWith(QStringLiteral("markers: 6, reprojection error rms ")), qPrintable(run.out));
    QVERIFY2(run.err.contains(QStringLiteral("The fit is poor")), qPrintable(run.err));
    QVERIFY(QFileInfo::exists(dir.filePath("rolled-out.png")));
}

void ToolTest::imageCommandFailures_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said");
    QTest::addColumn<bool>("written");
    // clang-format off
    QTest::newRow("no markers: rectify fails with the count") << QStringList { "rectify", "blank.png", "out.png" } << 1
        << "0 of 6 markers found; " << true;
    QTest::newRow("not an image") << QStringList { "undistort", "notes.txt", "out.png" } << 2 << "Cannot read an image"
        << false;
    QTest::newRow("a vector drawing with text") << QStringList { "undistort", "drawing.svg", "out.png" } << 2
        << "drawing.svg: it is a vector drawing (svg), not a picture of pixels" << false;
    QTest::newRow("no such picture") << QStringList { "binarize", "gone.png", "out.png" } << 2
        << "Cannot read an image from" << false;
    QTest::newRow("bad scale") << QStringList { "rectify", "blank.png", "out.png", "--scale", "big" } << 2
        << "take numbers" << false;
    QTest::newRow("scale not positive") << QStringList { "rectify", "blank.png", "out.png", "--scale", "0" } << 2
        << "positive number" << false;
    QTest::newRow("scale too small for one row") << QStringList { "rectify", "blank.png", "out.png", "--scale", "0.005" }
        << 2 << "--scale 0.005 is refused: it gives a 1 x 0 picture" << false;
    QTest::newRow("scale beyond 100 megapixels") << QStringList { "rectify", "blank.png", "out.png", "--scale", "50" }
        << 2 << "gives a 15000 x 9900 picture, beyond the 100 megapixels" << false;
    QTest::newRow("too large, refused before decoding") << QStringList { "binarize", "huge.png", "out.png" } << 1
        << "huge.png: it is 24000 x 24000 pixels (576 megapixels)" << false;
    QTest::newRow("outline file on a full device") << QStringList { "trace", "blank.png", "/dev/full" } << 1
        << "Cannot write /dev/full: No space left on device" << false;
    // clang-format on
}

void ToolTest::imageCommandFailures()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, said);
    QFETCH(bool, written);
    QTemporaryDir dir;
    QImage blank(800, 600, QImage::Format_RGB32);
    blank.fill(Qt::white);
    blank.save(dir.filePath(QStringLiteral("blank.png")));
    QFile notes(dir.filePath(QStringLiteral("notes.txt")));
    notes.open(QIODevice::WriteOnly);
    notes.write("not a picture");
    notes.close();
    QFile drawing(dir.filePath(QStringLiteral("drawing.svg")));
    drawing.open(QIODevice::WriteOnly);
    drawing.write("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"50\"><text x=\"5\" y=\"30\">Hello</text></svg>");
    drawing.close();
    // A PNG whose header states 24000 x 24000 grey pixels and whose data is no image at all: refused by its
    // stated size, since decoding it would fail with another message.
    QFile huge(dir.filePath(QStringLiteral("huge.png")));
    huge.open(QIODevice::WriteOnly);
    huge.write(QByteArray::fromHex("89504e470d0a1a0a0000000d49484452"));
    huge.write(QByteArray::fromHex("00005dc000005dc00800000000")); // 24000 x 24000, 8-bit grey
    huge.write(QByteArray::fromHex("869f2b8f")); // its check sum
    huge.write(QByteArray::fromHex("0000000449444154deadbeef00000000")); // data that is no image
    huge.close();
    for (QString& argument : arguments) {
        if (argument.contains(QLatin1Char('.')) && argument.at(0).isLetter())
            argument = dir.filePath(argument);
    }
    if (arguments.contains(QStringLiteral("/dev/full")) && !QFileInfo::exists(QStringLiteral("/dev/full")))
        QSKIP("this system has no /dev/full");
    const Run run = tool(arguments);
    QCOMPARE(run.status, status);
    QVERIFY2(run.err.contains(said), qPrintable(run.err.left(300)));
    QCOMPARE(QFileInfo::exists(dir.filePath(QStringLiteral("out.png"))), written);
    // Standard output carries whole lines only, also when rectification prints its own failure line.
    QVERIFY2(run.out.isEmpty() || run.out.endsWith(QLatin1Char('\n')), qPrintable(run.out));
    if (arguments.contains(QStringLiteral("/dev/full")))
        QVERIFY(!QFileInfo(QStringLiteral("/dev/full")).isFile()); // still the device, not a file renamed over it
}

// Palette, 1-bit, 16-bit and alpha pictures give what the same picture gives as plain 8-bit grey (or 32-bit
// colour): the commands work on what the pixels show, not on palette indices or raw words.
void ToolTest::imageCommandsTakeEveryPixelFormat_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("format");
    for (const char* command : { "binarize", "undistort", "trace" }) {
        for (const char* format : { "inverted palette", "colour palette", "16-bit grey", "grey with alpha", "1-bit" })
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(command), QLatin1String(format))))
                << QString::fromLatin1(command) << QString::fromLatin1(format);
    }
}

void ToolTest::imageCommandsTakeEveryPixelFormat()
{
    QFETCH(QString, command);
    QFETCH(QString, format);
    QTemporaryDir dir;
    // A dark disc and a darker bar on a light ramp: every command's result depends on the grey values.
    const bool twoLevel = format == QLatin1String("1-bit");
    QImage plain(320, 240, QImage::Format_Grayscale8);
    for (int y = 0; y < plain.height(); ++y) {
        for (int x = 0; x < plain.width(); ++x) {
            const bool disc = (x - 110) * (x - 110) + (y - 120) * (y - 120) < 60 * 60;
            const bool bar = x > 200 && x < 280 && y > 40 && y < 200;
            const int g = disc ? 40 : bar ? 20 : 150 + x / 4;
            const int shown = twoLevel ? (g < 100 ? 0 : 255) : g;
            plain.setPixelColor(x, y, QColor(shown, shown, shown));
        }
    }
    QImage other;
    if (format.endsWith(QLatin1String("palette"))) {
        // Indices that are not the grey values: the palette runs backwards, in grey or in colours.
        const bool colour = format.startsWith(QLatin1String("colour"));
        QVector<QRgb> table;
        for (int i = 0; i < 256; ++i)
            table << (colour ? qRgb(255 - i, (i * 7) % 256, i) : qRgb(255 - i, 255 - i, 255 - i));
        other = QImage(plain.size(), QImage::Format_Indexed8);
        other.setColorTable(table);
        for (int y = 0; y < plain.height(); ++y) {
            for (int x = 0; x < plain.width(); ++x)
                other.setPixel(x, y, uint(255 - qGray(plain.pixel(x, y))));
        }
        if (colour)
            plain = other.convertToFormat(QImage::Format_RGB32); // exactly what the palette shows
    } else if (format == QLatin1String("16-bit grey")) {
        other = plain.convertToFormat(QImage::Format_Grayscale16);
    } else if (format == QLatin1String("grey with alpha")) {
        other = plain.convertToFormat(QImage::Format_ARGB32);
    } else {
        other = plain.convertToFormat(QImage::Format_Mono, Qt::ThresholdDither);
    }
    const QString plainPath = dir.filePath(QStringLiteral("plain.png"));
    const QString otherPath = dir.filePath(QStringLiteral("other.png"));
    QVERIFY(plain.save(plainPath));
    QVERIFY(other.save(otherPath));
    QCOMPARE(QImageReader(otherPath).read().format(), other.format()); // the file holds the form under test

    const QString suffix = command == QLatin1String("trace") ? QStringLiteral(".svg") : QStringLiteral(".png");
    const Run fromPlain = tool({ command, plainPath, dir.filePath(QStringLiteral("a") + suffix) });
    const Run fromOther = tool({ command, otherPath, dir.filePath(QStringLiteral("b") + suffix) });
    QCOMPARE(fromPlain.status, 0);
    QCOMPARE(fromOther.status, 0);
    if (command == QLatin1String("trace")) {
        QFile a(dir.filePath(QStringLiteral("a.svg"))), b(dir.filePath(QStringLiteral("b.svg")));
        QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        const QByteArray svg = a.readAll();
        QVERIFY(svg.count("<path ") >= 2);
        QCOMPARE(b.readAll(), svg);
    } else {
        const QImage a(dir.filePath(QStringLiteral("a.png"))), b(dir.filePath(QStringLiteral("b.png")));
        QVERIFY(!a.isNull());
        QCOMPARE(b.convertToFormat(QImage::Format_RGB32), a.convertToFormat(QImage::Format_RGB32));
    }
}

namespace {
// A binary PBM of the picture's dark pixels (below mid-grey), with the header text given.
QByteArray pbmOf(const QImage& picture, const QByteArray& header)
{
    QByteArray bytes = header;
    const QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
    for (int y = 0; y < grey.height(); ++y) {
        QByteArray row((grey.width() + 7) / 8, '\0');
        for (int x = 0; x < grey.width(); ++x) {
            if (qGray(grey.pixel(x, y)) < 128)
                row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
        }
        bytes += row;
    }
    return bytes;
}

// Rings with islands, bars and specks on 203 x 117 pixels (not a whole number of bytes a row).
QImage ringsPicture()
{
    QImage picture(203, 117, QImage::Format_Grayscale8);
    picture.fill(Qt::white);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::black, 9));
    painter.drawEllipse(QPointF(50, 58), 38, 40);
    painter.drawEllipse(QPointF(150, 50), 30, 25);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawEllipse(QPointF(50, 58), 12, 9);
    painter.drawRect(120, 90, 80, 8);
    painter.drawRect(0, 0, 3, 117); // against the picture's edge
    for (int i = 0; i < 12; ++i)
        painter.drawRect(110 + 7 * i, 104 + i % 3, 1 + i % 2, 1 + i % 3);
    painter.end();
    return picture;
}
}

// The front traces a whole binary PBM itself and hands everything else to the commands: either way a trace
// gives the same file, the same words and the same exit status as the commands give. The front alone, with no
// commands beside it, shows which runs it served: those succeed, and the others say that it cannot start them.
void ToolTest::traceBitmap_frontAgreesWithTheCommands_data()
{
    QTest::addColumn<QByteArray>("input"); // the file traced
    // The words after the program: IN is the file traced, OUT the file written, @ the test's folder.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("quick");

    const QImage rings = ringsPicture();
    const QByteArray plain = pbmOf(rings, "P4\n203 117\n");
    QImage dark(9, 9, QImage::Format_Grayscale8);
    dark.fill(Qt::black);
    const QStringList trace { "trace", "IN", "OUT" };
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    rings.save(&buffer, "PNG");

    QTest::newRow("bitmap") << plain << trace << true;
    QTest::newRow("bitmap, a comment in its header")
        << pbmOf(rings, "P4 # drawn for the test\n203\t117\r") << trace << true;
    QTest::newRow("bitmap, all dark") << pbmOf(dark, "P4\n9 9\n") << trace << true;
    QTest::newRow("bitmap with bytes after its rows") << plain + QByteArray(40, '\xff') << trace << true;
    QTest::newRow("options as words and with =")
        << plain << trace + QStringList { "--tolerance=0.8", "--levels", "1", "--mm-per-pixel", "0.25" } << true;
    QTest::newRow("options before the command") << plain << QStringList { "--levels=2", "trace", "IN", "OUT" } << true;
    QTest::newRow("no outlines at all (a negative number)") << plain << trace + QStringList { "--levels", "-1" } << true;
    QTest::newRow("tolerance refused") << plain << trace + QStringList { "--tolerance", "-0.1" } << false;
    QTest::newRow("tolerance given twice") << plain << trace + QStringList { "--tolerance", "1", "--tolerance", "2" }
                                           << false;
    QTest::newRow("an option trace does not take") << plain << trace + QStringList { "--scale", "3" } << false;
    QTest::newRow("a PNG picture") << png << trace << false;
    QTest::newRow("bitmap cut short") << plain.left(plain.size() - 30) << trace << false;
    QTest::newRow("bitmap header without a height") << QByteArray("P4\n203\n") << trace << false;
    QTest::newRow("bitmap beyond the size limit") << QByteArray("P4\n9000 9000\n") + plain << trace
                                                 << false;
    QTest::newRow("plain-text PBM") << QByteArray("P1\n2 2\n1 0\n0 1\n") << trace << false;
    QTest::newRow("empty file") << QByteArray() << trace << false;
    QTest::newRow("into a missing folder") << plain << QStringList { "trace", "IN", "@/missing/out.svg" } << false;
    QTest::newRow("into a folder") << plain << QStringList { "trace", "IN", "@" } << false;
}

void ToolTest::traceBitmap_frontAgreesWithTheCommands()
{
    QFETCH(QByteArray, input);
    QFETCH(QStringList, arguments);
    QFETCH(bool, quick);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString in = dir.filePath(QStringLiteral("in.pbm"));
    {
        QFile file(in);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(input) == input.size());
    }
    QString out = dir.filePath(QStringLiteral("out.svg"));
    QStringList words;
    for (QString word : arguments) {
        if (word == QLatin1String("IN"))
            word = in;
        else if (word == QLatin1String("OUT"))
            word = out;
        else if (word.startsWith(QLatin1Char('@')))
            word = out = dir.path() + word.mid(1); // the file written, where it is not OUT
        words << word;
    }
    const QString front = QStringLiteral(LENSMARK_TOOL);
    const QString commands = QFileInfo(front).dir().filePath(QStringLiteral("lensmark-tool-commands"));
    // An old file in the way, which a trace replaces whole.
    const auto run = [&](const QString& program) {
        QFile::remove(out);
        QFile old(out);
        if (old.open(QIODevice::WriteOnly))
            old.write("an old file\n");
        old.close();
        QProcess process;
        process.setProcessEnvironment(toolEnvironment());
        process.start(program, words);
        const Run result = finished(process, 60000);
        const QFileInfo written(out);
        return std::make_tuple(result, written.isFile() ? bytesOf(out) : QByteArray(), written.permissions());
    };
    const QString probe = dir.filePath(QStringLiteral("probe")); // what a new file's permissions are here
    QVERIFY(QFile(probe).open(QIODevice::WriteOnly));
    const QFileDevice::Permissions fresh = QFileInfo(probe).permissions();
    const auto [byFront, frontFile, frontPermissions] = run(front);
    const auto [byCommands, commandsFile, commandsPermissions] = run(commands);
    QVERIFY2(byCommands.status >= 0, "the commands ended on their own");
    QCOMPARE(byFront.status, byCommands.status);
    QCOMPARE(byFront.out, byCommands.out);
    QCOMPARE(byFront.err, byCommands.err);
    QCOMPARE(frontFile, commandsFile);
    QCOMPARE(frontPermissions, commandsPermissions);
    if (byCommands.status == 0)
        QVERIFY(commandsFile.startsWith("<?xml") && commandsFile.contains("</svg>"));

    // The front alone.
    QTemporaryDir aloneDir;
    const QString alone = aloneDir.filePath(QStringLiteral("lensmark-tool"));
    QVERIFY(QFile::copy(front, alone));
    const auto [byAlone, aloneFile, alonePermissions] = run(alone);
    if (quick) {
        QCOMPARE(byAlone.status, 0);
        QCOMPARE(byAlone.out, byCommands.out);
        QCOMPARE(aloneFile, commandsFile);
        QCOMPARE(alonePermissions, fresh); // the old file's, kept
    } else {
        QCOMPARE(byAlone.status, 1);
        QVERIFY2(byAlone.err.contains(QStringLiteral("cannot start its commands")), qPrintable(byAlone.err));
        QVERIFY(QFileInfo(out).isDir() || aloneFile == "an old file\n" || !QFileInfo(out).exists());
    }
}

namespace {
// The work area as the application reads it from the store in a configuration folder.
WorkAreaSettings storedIn(const QString& configHome, QString* problem = nullptr)
{
    QSettings settings(configHome + QStringLiteral("/Lensmark/Lensmark.conf"), QSettings::IniFormat);
    return WorkAreaSettings::load(settings, problem);
}

cv::Mat greyOf(const QImage& image)
{
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    return cv::Mat(grey.height(), grey.width(), CV_8UC1, const_cast<uchar*>(grey.constBits()),
        size_t(grey.bytesPerLine()))
        .clone();
}

cv::Mat greyOf(const cv::Mat& bgr)
{
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

double meanDifference(const cv::Mat& a, const cv::Mat& b)
{
    cv::Mat difference;
    cv::absdiff(a, b, difference);
    return cv::mean(difference)[0];
}

const QByteArray kStoredRecord
    = "[workArea]\ncornerX=5\ncornerY=150\nlens=constants\nxAxis=right\nyAxis=up\n";
}

// What work-area stores is what the application reads from its own store; a change of some fields keeps the
// others, and printing shows the stored record with the machine rectangle it covers.
void ToolTest::workArea_storesWhatTheAppReads()
{
    QTemporaryDir config;
    Run run = tool({ "work-area" }, config.path());
    QCOMPARE(run.status, 0);
    QCOMPARE(run.out, WorkAreaSettings().describe() + QLatin1Char('\n')); // nothing stored: the defaults
    QVERIFY(!QFileInfo::exists(config.filePath(QStringLiteral("Lensmark")))); // printing stores nothing

    run = tool(
        { "work-area", "--corner", "-12.5,210", "--x-axis", "left", "--y-axis", "down", "--lens", "none" },
        config.path());
    QVERIFY2(run.status == 0, qPrintable(run.err));
    WorkAreaSettings expected;
    expected.cornerX = -12.5;
    expected.cornerY = 210;
    expected.xRight = false;
    expected.yUp = false;
    expected.lens = QStringLiteral("none");
    QString problem;
    QVERIFY2(storedIn(config.path(), &problem) == expected, qPrintable(storedIn(config.path()).describe()));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    run = tool({ "work-area", "--lens", "constants" }, config.path());
    QCOMPARE(run.status, 0);
    expected.lens = QStringLiteral("constants");
    QVERIFY2(storedIn(config.path()) == expected, qPrintable(storedIn(config.path()).describe()));

    run = tool({ "work-area" }, config.path());
    QCOMPARE(run.status, 0);
    QVERIFY2(
        run.out.contains(QStringLiteral("corner: -12.5,210\nx-axis: left\ny-axis: down\nlens: constants\n"
                                        "work area: X -312.5 to -12.5, Y 210 to 408 mm")),
        qPrintable(run.out));

    // A stored value that cannot be read is named when a new record is stored over it.
    const QString store = config.filePath(QStringLiteral("Lensmark/Lensmark.conf"));
    QVERIFY(writeFile(store, "[workArea]\ncornerX=abc\ncornerY=150\nlens=none\n"));
    run = tool({ "work-area", "--x-axis", "left" }, config.path());
    QCOMPARE(run.status, 0);
    QVERIFY2(run.err.contains(QStringLiteral("could not be read (workArea/cornerX is \"abc\"")),
        qPrintable(run.err));
    expected = WorkAreaSettings();
    expected.cornerY = 150;
    expected.xRight = false;
    expected.lens = QStringLiteral("none");
    QVERIFY2(storedIn(config.path(), &problem) == expected, qPrintable(storedIn(config.path()).describe()));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    // A store that cannot be written (its folder is a file) is a failure, not a success.
    const QString blocked = config.filePath(QStringLiteral("blocked"));
    QVERIFY(writeFile(blocked, "not a folder"));
    run = tool({ "work-area", "--lens", "none" }, blocked);
    QCOMPARE(run.status, 1);
    QVERIFY2(
        run.err.contains(
            QStringLiteral("The work area could not be stored in %1/Lensmark/Lensmark.conf").arg(blocked)),
        qPrintable(run.err));
    QVERIFY(run.out.isEmpty());
}

// Each refusal: exit 2 with the input and the reason named, and the stored record left as it was, byte for
// byte (also when another option of the same line was good).
void ToolTest::workArea_refusedLeavesTheStoreAsItWas_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("reason");
    const QByteArray good = kStoredRecord;
    QTest::newRow("corner not numbers")
        << good << QStringList { "--corner", "abc,def" } << "--corner takes X,Y in millimetres, not abc,def.";
    QTest::newRow("corner of three numbers")
        << good << QStringList { "--corner", "1,2,3" } << "--corner takes X,Y in millimetres, not 1,2,3.";
    QTest::newRow("corner of one number")
        << good << QStringList { "--corner", "7" } << "--corner takes X,Y in millimetres, not 7.";
    QTest::newRow("corner beyond 2000 mm")
        << good << QStringList { "--corner", "2500,-10" }
        << "corner 2500, -10 is not within 2000 mm of the machine's origin";
    QTest::newRow("corner not finite")
        << good << QStringList { "--corner", "0,inf" } << "corner 0, inf is not within";
    QTest::newRow("x-axis sideways") << good << QStringList { "--x-axis", "sideways" }
                                     << "--x-axis takes right or left, not sideways.";
    QTest::newRow("y-axis left") << good << QStringList { "--y-axis", "left" }
                                 << "--y-axis takes up or down, not left.";
    QTest::newRow("lens file") << good << QStringList { "--lens", "fisheye.yaml" }
                               << "fisheye.yaml: No such file";
    QTest::newRow("good lens beside a bad corner")
        << good << QStringList { "--lens", "none", "--corner", "1,2,3" } << "not 1,2,3.";
    QTest::newRow("stored value unreadable, printed") << QByteArray("[workArea]\ncornerX=abc\ncornerY=150\n")
                                                      << QStringList {} << "workArea/cornerX is \"abc\"";
}

void ToolTest::workArea_refusedLeavesTheStoreAsItWas()
{
    QFETCH(QByteArray, stored);
    QFETCH(QStringList, options);
    QFETCH(QString, reason);
    QTemporaryDir config;
    const QString store = config.filePath(QStringLiteral("Lensmark/Lensmark.conf"));
    QVERIFY(writeFile(store, stored));
    const Run run = tool(QStringList { "work-area" } + options, config.path());
    QCOMPARE(run.status, 2);
    QVERIFY2(run.err.contains(reason), qPrintable(run.err));
    QVERIFY(run.out.isEmpty());
    QCOMPARE(bytesOf(store), stored);
}

// A lens file the parser cannot survive (nested 50000 deep) or never finishes, that would block (a FIFO) or
// never end (a device), or whose values no lens has, is refused with the reason, within a time bound and a gigabyte of
// address space; a stored one is read only where it is the lens used, so that --lens none, constants and
// work-area --lens go on. A relative path is stored as the absolute one. "@L" is the row's lens file, "@/"
// the test's folder (also the tool's working folder).
void ToolTest::lensFile_readOnlyWhereUsedAndWithinBounds_data()
{
    QTest::addColumn<QString>("lens"); // deep, endless, fifo, device, huge, good (a relative path)
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message"); // in stderr when the status is not 0, else in stdout
    QTest::addColumn<QString>("storedAfter"); // the stored lens afterwards; empty: the store as it was
    QTest::addColumn<int>("timeoutMs");
    const QStringList undistort { "undistort", "@/in.png", "@/out.png", "--lens", "@L" };
    // clang-format off
    QTest::newRow("undistort, nested 50000 deep") << "deep" << false << undistort << 2
        << "Cannot use the calibration file @L: it is not a calibration file: its collections nest more than 32 levels deep (line 3)" << "" << 20000;
    QTest::newRow("undistort, text the parser never ends") << "endless" << false << undistort << 2
        << "Cannot use the calibration file @L: it is not a calibration file: its line 2 is neither a key at the start of the line" << "" << 20000;
    QTest::newRow("undistort, a FIFO") << "fifo" << false << undistort << 2
        << "Cannot use the calibration file @L: it is not a regular file" << "" << 20000;
    QTest::newRow("undistort, /dev/zero") << "device" << false << undistort << 2
        << "Cannot use the calibration file /dev/zero: it is not a regular file" << "" << 20000;
    QTest::newRow("undistort, k1 of 9e299") << "huge" << false << undistort << 2
        << "k1 is 9e+299, too large: a real lens's coefficients are within +-10" << "" << 20000;
    QTest::newRow("work-area --lens, nested") << "deep" << false << QStringList { "work-area", "--lens", "@L" } << 2
        << "The work area was not changed: Cannot use the calibration file @L: it is not a calibration file" << "" << 20000;
    QTest::newRow("stored nested, work-area --lens none") << "deep" << true << QStringList { "work-area", "--lens", "none" } << 0
        << "lens: none" << "none" << 20000;
    QTest::newRow("stored FIFO, work-area --lens constants") << "fifo" << true << QStringList { "work-area", "--lens", "constants" } << 0
        << "lens: constants" << "constants" << 20000;
    QTest::newRow("stored FIFO, work-area --corner keeps it") << "fifo" << true << QStringList { "work-area", "--corner", "1,2" } << 0
        << "corner: 1,2" << "@L" << 20000;
    QTest::newRow("stored FIFO, printed") << "fifo" << true << QStringList { "work-area" } << 0 << "lens: @L" << "" << 20000;
    QTest::newRow("stored nested, scan through it") << "deep" << true << QStringList { "scan", "@/out.png" } << 2
        << "The stored work area cannot be used: Cannot use the calibration file @L: it is not a calibration file" << "" << 20000;
    QTest::newRow("stored FIFO, scan --lens constants") << "fifo" << true
        << QStringList { "--simulate=fisheye", "scan", "@/out.png", "--lens", "constants" } << 0 << "@/out.png: 600 x 396 px" << "" << 120000;
    QTest::newRow("relative path, stored absolute") << "good" << false << QStringList { "work-area", "--lens", "good.yaml" } << 0
        << "lens: @/good.yaml" << "@/good.yaml" << 20000;
    // clang-format on
}

void ToolTest::lensFile_readOnlyWhereUsedAndWithinBounds()
{
    QFETCH(QString, lens);
    QFETCH(bool, stored);
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, message);
    QFETCH(QString, storedAfter);
    QFETCH(int, timeoutMs);
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("config"));
    QString path = dir.filePath(lens + QStringLiteral(".yaml"));
    QString problem;
    if (lens == QLatin1String("deep")) {
        QVERIFY(writeFile(path, "%YAML:1.0\n---\ndeep: " + QByteArray("- ").repeated(50000) + "x\n"));
    } else if (lens == QLatin1String("endless")) {
        QVERIFY(writeFile(path, "%YAML:1.0\n-----x\n:\nY: 1\n"));
    } else if (lens == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (lens == QLatin1String("device")) {
        path = QStringLiteral("/dev/zero");
    } else if (lens == QLatin1String("huge")) {
        QVERIFY(LensCalibration::write(constantsCalibration(), path, &problem));
        QVERIFY(writeFile(path, bytesOf(path).replace("-1.1870076696728624e-01", "9e+299")));
    } else {
        QVERIFY(LensCalibration::write(constantsCalibration(), path, &problem));
    }
    const QString store = config + QStringLiteral("/Lensmark/Lensmark.conf");
    const QByteArray record = "[workArea]\ncornerX=0\ncornerY=198\nlens=" + path.toUtf8() + "\nxAxis=right\nyAxis=up\n";
    if (stored)
        QVERIFY(writeFile(store, record));
    const auto filled = [&](QString text) {
        return text.replace(QStringLiteral("@L"), path).replace(QStringLiteral("@/"), dir.path() + QLatin1Char('/'));
    };
    for (QString& argument : arguments)
        argument = filled(argument);
    QElapsedTimer clock;
    clock.start();
    const Run run = boundedTool(arguments, config, dir.path(), timeoutMs);
    QVERIFY2(run.status == status,
        qPrintable(QStringLiteral("status %1 after %2 ms: %3").arg(run.status).arg(clock.elapsed()).arg(run.err)));
    QVERIFY2((status == 0 ? run.out : run.err).contains(filled(message)), qPrintable(run.err + run.out));
    if (storedAfter.isEmpty()) {
        QCOMPARE(bytesOf(store), stored ? record : QByteArray());
    } else {
        QSettings settings(store, QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("workArea/lens")).toString(), filled(storedAfter));
    }
}

// A store the tool cannot trust as a whole is named with the reason and exit 1, and nothing is written over
// it or through it (a FIFO, a link to one, a dangling link into a folder that does not exist, a file of
// garbage); a value Qt cannot load is named without Qt's own complaint; a link to a regular file is written
// through, the link kept.
void ToolTest::workArea_storeThatCannotBeTrusted_data()
{
    QTest::addColumn<QString>("store"); // what Lensmark.conf is
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    const QStringList change { "--corner", "7,8" };
    // clang-format off
    QTest::newRow("a cut section header, printed") << "cut" << QStringList {} << 1
        << "The settings file @S is not a settings file: its text cannot be read as one. Nothing was changed";
    QTest::newRow("a cut section header, changed") << "cut" << change << 1 << "is not a settings file";
    QTest::newRow("binary garbage, changed") << "binary" << change << 1 << "is not a settings file";
    QTest::newRow("a value Qt cannot load") << "variant" << QStringList {} << 2 << "workArea/cornerX is \"\", not a number";
    QTest::newRow("a FIFO, printed") << "fifo" << QStringList {} << 1
        << "The settings file @S cannot be read: it is not a regular file";
    QTest::newRow("a FIFO, changed") << "fifo" << change << 1 << "it is not a regular file";
    QTest::newRow("a link to a FIFO, changed") << "link to fifo" << change << 1 << "it is not a regular file";
    QTest::newRow("a dangling link into a missing folder") << "dangling" << change << 1
        << "The settings file @S is a symbolic link to /nonexistent-lensmark/Lensmark.conf, which does not exist, in a folder that cannot be written. Nothing was stored.";
    QTest::newRow("a link to a regular file") << "link to file" << change << 0 << "corner: 7,8";
    // clang-format on
}

void ToolTest::workArea_storeThatCannotBeTrusted()
{
    QFETCH(QString, store);
    QFETCH(QStringList, options);
    QFETCH(int, status);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Lensmark/Lensmark.conf"));
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    const QByteArray good = kStoredRecord;
    if (store == QLatin1String("cut")) {
        QVERIFY(writeFile(path, "[workArea\ncornerX=5\n"));
    } else if (store == QLatin1String("binary")) {
        QVERIFY(writeFile(path, QByteArray("\x89PNG\r\n\x1a\n\0\x01garbage\xff\xfe", 20)));
    } else if (store == QLatin1String("variant")) {
        QVERIFY(writeFile(path, "[workArea]\ncornerX=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x5junk)\n"));
    } else if (store == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (store == QLatin1String("link to fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(elsewhere).constData(), 0600), 0);
        QVERIFY(QFile::link(elsewhere, path));
    } else if (store == QLatin1String("dangling")) {
        QVERIFY(QFile::link(QStringLiteral("/nonexistent-lensmark/Lensmark.conf"), path));
    } else {
        QVERIFY(writeFile(elsewhere, good));
        QVERIFY(QFile::link(elsewhere, path));
    }
    const QByteArray before = QFileInfo(path).isFile() ? bytesOf(path) : QByteArray();
    const Run run = boundedTool(QStringList { "work-area" } + options, dir.path(), dir.path(), 20000);
    QVERIFY2(run.status == status, qPrintable(QStringLiteral("status %1: %2").arg(run.status).arg(run.err)));
    QVERIFY2((status == 0 ? run.out : run.err).contains(QString(message).replace(QStringLiteral("@S"), path)),
        qPrintable(run.err + run.out));
    QVERIFY2(!run.err.contains(QLatin1String("QVariant")), qPrintable(run.err));
    if (store == QLatin1String("fifo") || store == QLatin1String("link to fifo")) {
        struct stat info = {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        QVERIFY(S_ISFIFO(info.st_mode));
    } else if (store == QLatin1String("dangling")) {
        QVERIFY(QFileInfo(path).isSymLink() && !QFileInfo::exists(path));
    } else if (store == QLatin1String("link to file")) {
        QVERIFY(QFileInfo(path).isSymLink());
        QSettings settings(elsewhere, QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("workArea/cornerX")).toString(), QStringLiteral("7"));
        QCOMPARE(settings.value(QStringLiteral("workArea/cornerY")).toString(), QStringLiteral("8"));
    } else {
        QCOMPARE(bytesOf(path), before);
    }
}

// The picture scan writes is the board straight from above, the work area's top-left corner at its top-left
// pixel: with the default placement machine X runs to the right and Y up the picture, exactly as the board
// lies. The tolerance is the mean grey-level difference (of 255): the views measure 3.0 (plain camera) and
// 7.7 (through the fisheye, JPEG-compressed twice), one pixel off they measure 17 and 22, upside down 43.
void ToolTest::scan_pictureIsTheBoardFromAbove_data()
{
    QTest::addColumn<QString>("machine"); // the family given to --simulate
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<double>("scale");
    QTest::addColumn<QString>("name");
    QTest::addColumn<double>("tolerance");
    QTest::newRow("plain camera, no lens, PNG")
        << "camera" << QStringList { "--lens", "none" } << 2.0 << "view.png" << 6.0;
    QTest::newRow("fisheye camera, the stored lens, JPEG")
        << "fisheye" << QStringList { "--scale", "1.5" } << 1.5 << "view.jpg" << 11.0;
    QTest::newRow("fisheye camera, a calibration file of the constants")
        << "fisheye" << QStringList { "--lens", "@/lens.yaml" } << 2.0 << "view.png" << 11.0;
}

void ToolTest::scan_pictureIsTheBoardFromAbove()
{
    QFETCH(QString, machine);
    QFETCH(QStringList, options);
    QFETCH(double, scale);
    QFETCH(QString, name);
    QFETCH(double, tolerance);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    if (options.contains(QStringLiteral("@/lens.yaml"))) {
        options.replaceInStrings(QStringLiteral("@/"), dir.path() + QLatin1Char('/'));
        QString problem;
        QVERIFY2(LensCalibration::write(constantsCalibration(), dir.filePath(QStringLiteral("lens.yaml")), &problem),
            qPrintable(problem));
    }
    const Run run = tool(QStringList { "--simulate=" + machine, "scan", path } + options, dir.path());
    QVERIFY2(run.status == 0, qPrintable(run.err));
    const QSize size(int(300 * scale), int(198 * scale));
    QVERIFY2(run.out.startsWith(QStringLiteral("%1: %2 x %3 px at %4 px/mm, fit error ")
                                    .arg(path)
                                    .arg(size.width())
                                    .arg(size.height())
                                    .arg(scale)),
        qPrintable(run.out));
    QCOMPARE(run.out.count(QLatin1Char('\n')), 1);
    QCOMPARE(QImageReader(path).format(),
        name.endsWith(QLatin1String(".jpg")) ? QByteArray("jpeg") : QByteArray("png"));
    const QImage view(path);
    QCOMPARE(view.size(), size);
    CameraSceneOptions sceneOptions;
    sceneOptions.fisheye = machine == QLatin1String("fisheye");
    const cv::Mat expected = greyOf(CameraScene(sceneOptions).workAreaFromAbove(scale));
    const cv::Mat got = greyOf(view);
    cv::Mat upsideDown;
    cv::flip(expected, upsideDown, 0);
    const double error = meanDifference(got, expected);
    qInfo("mean grey-level difference %.2f of 255 (%.2f against the board upside down)", error,
        meanDifference(got, upsideDown));
    QVERIFY2(error < tolerance, qPrintable(QString::number(error)));
}

// A program's burning moves are drawn in red where the view puts their machine coordinates (X to the right, Y
// up), and nowhere else: not where a view upside down or mirrored would, nor along the travel.
void ToolTest::scan_programBurnsWhereTheViewPutsIt()
{
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("job.gcode"));
    QVERIFY(
        writeFile(program, "G21 G90\nG0 X50 Y50\nM3 S600\nG1 X100 Y50 F1200\nG1 X100 Y150\nM5\nG0 X0 Y0\n"));
    const QString path = dir.filePath(QStringLiteral("job.png"));
    const Run run = tool({ "--simulate", "scan", path, "--lens", "none", "--program", program }, dir.path());
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QVERIFY2(
        run.out.contains(QStringLiteral("with the program's path (2 burning moves)")), qPrintable(run.out));
    const QImage view = QImage(path).convertToFormat(QImage::Format_RGB32);
    QCOMPARE(view.size(), QSize(600, 396));
    // Red within a pixel or two of machine X, Y: view column 2 X, row 2 (198 - Y).
    const auto redAt = [&](double x, double y) {
        const int column = int(2 * x), row = int(2 * (198 - y));
        for (int r = row - 2; r <= row + 2; ++r) {
            for (int c = column - 2; c <= column + 2; ++c) {
                const QColor colour = view.pixelColor(c, r);
                if (colour.red() > 170 && colour.green() < 100 && colour.blue() < 100)
                    return true;
            }
        }
        return false;
    };
    QVERIFY(redAt(75, 50)); // along the first burning move
    QVERIFY(redAt(100, 120)); // along the second
    QVERIFY(!redAt(75, 148)); // where a view upside down would put the first
    QVERIFY(!redAt(225, 50)); // where a mirrored one would
    QVERIFY(!redAt(25, 25)); // the travel to the start burns nothing
}

// The outlines are in machine millimetres under the stored placement: every point inside the work area's
// machine rectangle, and the large focus star (board point -6, -68, 48 mm across) where the board puts it.
void ToolTest::scan_outlinesInMachineMillimetres_data()
{
    QTest::addColumn<QStringList>("placement"); // stored with work-area first, if any
    QTest::addColumn<QRectF>("area");
    QTest::addColumn<QPointF>("star");
    QTest::newRow("default placement") << QStringList {} << QRectF(0, 0, 300, 198) << QPointF(144, 167);
    QTest::newRow("corner 400,50, X left, Y down")
        << QStringList { "--corner", "400,50", "--x-axis", "left", "--y-axis", "down" }
        << QRectF(100, 50, 300, 198) << QPointF(256, 81);
}

void ToolTest::scan_outlinesInMachineMillimetres()
{
    QFETCH(QStringList, placement);
    QFETCH(QRectF, area);
    QFETCH(QPointF, star);
    QTemporaryDir dir;
    if (!placement.isEmpty())
        QCOMPARE(tool(QStringList { "work-area" } + placement, dir.path()).status, 0);
    const QString path = dir.filePath(QStringLiteral("bed.svg"));
    const Run run = tool({ "--simulate", "scan", path, "--lens", "none" }, dir.path());
    QVERIFY2(run.status == 0, qPrintable(run.err));
    const QByteArray svg = bytesOf(path);
    QVERIFY(svg.contains(
        QStringLiteral("width=\"300mm\" height=\"198mm\" viewBox=\"%1 %2 300 198\"")
            .arg(area.left())
            .arg(area.top())
            .toUtf8()));
    const QVector<QPolygonF> outlines = svgOutlines(svg);
    QVERIFY(outlines.size() > 100);
    QVERIFY2(run.out.startsWith(
                 QStringLiteral("%1: %2 shapes, ").arg(path).arg(outlines.size())),
        qPrintable(run.out));
    const QRectF inside = area.adjusted(-0.5, -0.5, 0.5, 0.5);
    int stars = 0;
    for (const QPolygonF& outline : outlines) {
        for (const QPointF& point : outline)
            QVERIFY2(
                inside.contains(point), qPrintable(QStringLiteral("%1, %2").arg(point.x()).arg(point.y())));
        const QRectF box = outline.boundingRect();
        if (QLineF(box.center(), star).length() < 1.5 && std::abs(box.width() - 48) < 3
            && std::abs(box.height() - 48) < 3)
            ++stars;
    }
    QCOMPARE(stars, 1);
}

// Every check that needs no machine comes first: a bad value, output, program or store ends the command with
// exit 2 before the machine's port is opened.
void ToolTest::scan_refusedBeforeTheMachine_data()
{
    QTest::addColumn<QStringList>("arguments"); // "@/" is a fresh folder
    QTest::addColumn<QByteArray>("stored"); // the store's content, or none
    QTest::addColumn<QString>("reason");
    const QByteArray none;
    // clang-format off
    QTest::newRow("scale not a number") << QStringList { "scan", "@/out.png", "--scale", "big" } << none
        << "--scale takes a number of pixels per millimetre, not big.";
    QTest::newRow("scale zero") << QStringList { "scan", "@/out.png", "--scale", "0" } << none
        << "--scale 0 is refused: the scale 0 is not a positive number";
    QTest::newRow("scale beyond 100 megapixels") << QStringList { "scan", "@/out.png", "--scale", "100" } << none
        << "gives a view of 30000 x 19800 pixels, beyond 100 megapixels";
    QTest::newRow("lens calibration file") << QStringList { "scan", "@/out.png", "--lens", "fisheye.yaml" } << none
        << "--lens fisheye.yaml is refused: Cannot use the calibration file fisheye.yaml";
    QTest::newRow("output in a missing folder") << QStringList { "scan", "@/missing/out.png" } << none
        << "/missing/out.png: the folder";
    QTest::newRow("output of an unknown kind") << QStringList { "scan", "@/out.txt" } << none
        << "out.txt: the suffix chooses the format";
    QTest::newRow("program missing") << QStringList { "scan", "@/out.png", "--program", "@/gone.gcode" } << none
        << "gone.gcode: it cannot be read";
    QTest::newRow("program empty") << QStringList { "scan", "@/out.png", "--program", "@/empty.gcode" } << none
        << "empty.gcode: it holds nothing to send";
    QTest::newRow("program that moves nothing") << QStringList { "scan", "@/out.png", "--program", "@/still.gcode" }
        << none << "still.gcode: it moves the head nowhere.";
    QTest::newRow("program with an unreadable line") << QStringList { "scan", "@/out.png", "--program", "@/bad.gcode" }
        << none << "bad.gcode: 1 of its lines cannot be read, the first at line 2";
    QTest::newRow("program into outlines") << QStringList { "scan", "@/out.svg", "--program", "@/still.gcode" } << none
        << "a program's path is drawn over a picture";
    QTest::newRow("stored corner unreadable") << QStringList { "scan", "@/out.png" }
        << QByteArray("[workArea]\ncornerX=12mm\n") << "workArea/cornerX is \"12mm\", not a number";
    // clang-format on
}

void ToolTest::scan_refusedBeforeTheMachine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, stored);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath(QStringLiteral("empty.gcode")), QByteArray()));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("still.gcode")), "G21 G90\nM5\n"));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("bad.gcode")), "G0 X1\nG1 X1..5 Y2\n"));
    if (!stored.isNull())
        QVERIFY(writeFile(dir.filePath(QStringLiteral("Lensmark/Lensmark.conf")), stored));
    for (QString& argument : arguments)
        argument.replace(QStringLiteral("@/"), dir.path() + QLatin1Char('/'));
    OwnMachine own;
    QVERIFY(own.emulator.start());
    const Run run = tool(own.portArguments() + arguments, dir.path());
    QCOMPARE(run.status, 2);
    QVERIFY2(run.err.contains(reason), qPrintable(run.err));
    QVERIFY(run.out.isEmpty());
    QVERIFY(!own.emulator.hostHasPortOpen());
    QVERIFY(own.emulator.receivedBytes().isEmpty());
    QCOMPARE(QDir(dir.path()).entryList({ QStringLiteral("out.*") }, QDir::Files), QStringList());
}

// A frame whose markers cannot be fitted writes nothing and ends with 1 and the fit's words: the plain
// camera's frame seen through the fisheye calibration (a poor fit), and a frame blurred beyond recognition
// (the head far from the camera's focal plane).
void ToolTest::scan_failedFitWritesNothing_data()
{
    QTest::addColumn<bool>("blurred");
    QTest::addColumn<QString>("reason");
    QTest::newRow("wrong lens") << false << "Scan failed: Poor fit: the markers lie ";
    QTest::newRow("markers blurred away") << true << "Scan failed: Markers not found: ";
}

void ToolTest::scan_failedFitWritesNothing()
{
    QFETCH(bool, blurred);
    QFETCH(QString, reason);
    KestrelEmulator::Settings settings = rig::cameraSettings();
    settings.focalZ = blurred ? 40.0 : 0.0;
    KestrelEmulator emulator(settings);
    // The frame is made before the tool asks for it: blurring it takes seconds on a loaded computer, which
    // is no part of the tool's wait for a frame.
    QVERIFY(!emulator.frameAt(-settings.focalZ).isEmpty());
    QVERIFY(emulator.start());
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bed.png"));
    const Run run = tool(
        { "--port", emulator.portLocation() + QStringLiteral("=") + rig::kUsbSerialPort, "scan", path },
        dir.path());
    QCOMPARE(run.status, 1);
    QVERIFY2(
        run.err.contains(reason) && run.err.contains(QStringLiteral("Nothing was written to %1.").arg(path)),
        qPrintable(run.err));
    QVERIFY(run.out.isEmpty());
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(emulator.capturesServed(), 1);
}

// The head ends at the target, in machine coordinates, and the tool returns once it is there; negative
// values are values, not options.
void ToolTest::move_headEndsAtTheTarget_data()
{
    QTest::addColumn<QStringList>("target");
    QTest::addColumn<QPointF>("expected");
    QTest::addColumn<QString>("line");
    QTest::newRow("three decimals")
        << QStringList { "12.345", "6.5" } << QPointF(12.345, 6.5) << "G53 G0 X12.345 Y6.5";
    QTest::newRow("the far corner of the travel")
        << QStringList { "300", "198" } << QPointF(300, 198) << "G53 G0 X300 Y198";
    QTest::newRow("exponent and a fourth decimal")
        << QStringList { "1.5e1", "0.0004" } << QPointF(15, 0) << "G53 G0 X15 Y0";
}

void ToolTest::move_headEndsAtTheTarget()
{
    QFETCH(QStringList, target);
    QFETCH(QPointF, expected);
    QFETCH(QString, line);
    OwnMachine own;
    QVERIFY(own.emulator.start());
    const Run run = tool(own.portArguments() + QStringList { "move" } + target);
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QVERIFY2(run.out.startsWith(QStringLiteral("moved to X %1 Y %2 in ")
                                    .arg(expected.x(), 0, 'f', 3)
                                    .arg(expected.y(), 0, 'f', 3)),
        qPrintable(run.out));
    QVERIFY(!own.emulator.isMoving());
    QVERIFY2(std::abs(own.emulator.x() - expected.x()) <= 0.01
            && std::abs(own.emulator.y() - expected.y()) <= 0.01,
        qPrintable(QStringLiteral("%1, %2").arg(own.emulator.x()).arg(own.emulator.y())));
    const QStringList lines = own.emulator.receivedLines();
    QVERIFY2(lines.contains(QStringLiteral("G90")) && lines.contains(line),
        qPrintable(lines.join(QLatin1Char('|'))));
    QVERIFY(lines.indexOf(QStringLiteral("G90")) < lines.indexOf(line));
}

// A machine that reports a limit switch hit has stopped: the tool says so and ends with 1 (not with the
// message of its wait's bound).
void ToolTest::move_stoppedByALimitSwitchFails()
{
    OwnMachine own;
    rig::changeFaults(own.emulator, [](EmulatorFaults& faults) { faults.limitHit = true; });
    QVERIFY(own.emulator.start());
    const Run run = tool(own.portArguments() + QStringList { "move", "50", "40" });
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.contains(QStringLiteral("The move to X 50.000 Y 40.000 stopped: the machine reports a limit "
                                             "switch hit, with the head at X ")),
        qPrintable(run.err));
    QVERIFY(run.out.isEmpty());
}

// Values that are no place the head can go are refused before the machine is looked for.
void ToolTest::move_refusedSendsNothing_data()
{
    QTest::addColumn<QStringList>("target");
    QTest::addColumn<QString>("reason");
    QTest::newRow("NaN") << QStringList { "NaN", "0" } << "move NaN 0 is refused: the move's X is not a finite number.";
    QTest::newRow("infinite Y") << QStringList { "0", "-inf" }
                                << "move 0 -inf is refused: the move's Y is not a finite number.";
    QTest::newRow("not a number") << QStringList { "abc", "5" }
                                  << "move takes X and Y in millimetres, not abc 5.";
    QTest::newRow("a number with a unit") << QStringList { "5mm", "5" } << "not 5mm 5.";
    // The head's travel runs from the machine's origin: X 0 to 300 mm, Y 0 to 198 mm.
    QTest::newRow("beyond the travel") << QStringList { "400",
        "0" } << "move 400 0 is refused: the move's X of 400 mm is outside the machine's travel (X 0 to 300 mm)";
    QTest::newRow("the offset's limits, negative") << QStringList { "-300", "-198" }
        << "move -300 -198 is refused: the move's X of -300 mm is outside the machine's travel (X 0 to 300 mm)";
    QTest::newRow("far beyond, negative")
        << QStringList { "-1e9", "0" } << "X of -1e+09 mm is outside the machine's travel";
    QTest::newRow("Y just below the origin") << QStringList { "0", "-0.01" }
                                   << "Y of -0.01 mm is outside the machine's travel (Y 0 to 198 mm)";
    QTest::newRow("Y just beyond") << QStringList { "0", "198.01" }
                                   << "Y of 198.01 mm is outside the machine's travel (Y 0 to 198 mm)";
    QTest::newRow("one value") << QStringList { "10" } << "move takes X Y (1 given).";
}

void ToolTest::move_refusedSendsNothing()
{
    QFETCH(QStringList, target);
    QFETCH(QString, reason);
    OwnMachine own;
    QVERIFY(own.emulator.start());
    const Run run = tool(own.portArguments() + QStringList { "move" } + target);
    QCOMPARE(run.status, 2);
    QVERIFY2(run.err.contains(reason), qPrintable(run.err));
    QVERIFY(run.out.isEmpty());
    QVERIFY(!own.emulator.hostHasPortOpen());
    QVERIFY(own.emulator.receivedBytes().isEmpty());
}

// A machine that reports no more: after 10 s of a head that stays where it is, move says so once and waits
// on (Ctrl-C ends it).
void ToolTest::move_stillHeadIsSaid()
{
    OwnMachine own;
    QVERIFY(own.emulator.start());
    QProcess process;
    process.setProcessEnvironment(toolEnvironment());
    process.start(QStringLiteral(LENSMARK_TOOL), own.portArguments() + QStringList { "move", "100", "50" });
    // Silent from the move's arrival on: the host hears of no position but the one it had.
    QTRY_VERIFY_WITH_TIMEOUT(own.emulator.receivedLines().contains(QStringLiteral("G53 G0 X100 Y50")), 15000);
    rig::changeFaults(own.emulator, [](EmulatorFaults& f) { f.silent = true; });
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT((err += process.readAllStandardError()).contains("The head has not moved for 10 s"), 40000);
    QVERIFY2(err.contains("the machine reports it at X 0.00 Y 0.00. Still waiting"), err.constData());
    QCOMPARE(process.state(), QProcess::Running);
    QCOMPARE(err.count("has not moved"), 1);
    process.kill();
    process.waitForFinished();
}

// Ctrl-C during a firmware download: the first says what stopping would do and the download goes on to its
// end; two within 3 s stop it, and the mark left behind makes the next look for the machine say why it may
// find none. A machine that answers again takes the mark away.
void ToolTest::flash_firstInterruptGoesOnSecondStops()
{
    QTemporaryDir dir;
    QByteArray binary;
    for (int i = 0; i < 100; ++i)
        binary += QByteArray(32, char('a' + i % 26));
    QFile stm(dir.filePath(QStringLiteral("stm.mot")));
    QVERIFY(stm.open(QIODevice::WriteOnly) && stm.write(srecord::s3Image(binary)) > 0);
    stm.close();
    // 600 KB: more than 6 s at the link's rate.
    QFile esp(dir.filePath(QStringLiteral("esp.bin")));
    QVERIFY(esp.open(QIODevice::WriteOnly) && esp.write(QByteArray(600000, 'e')) == 600000);
    esp.close();
    const QString mark = dataHome() + QStringLiteral("/Lensmark/firmware-download-under-way");
    QFile::remove(mark);

    for (const bool twice : { false, true }) {
        OwnMachine own;
        QVERIFY(own.emulator.start());
        QProcess process;
        process.setProcessEnvironment(toolEnvironment());
        process.start(QStringLiteral(LENSMARK_TOOL),
            own.portArguments() + QStringList { "flash", "--stm", stm.fileName(), "--esp", esp.fileName() });
        QTRY_VERIFY_WITH_TIMEOUT(own.emulator.receivedBytes().contains("U11,600000"), 30000);
        QVERIFY(QFile::exists(mark));
        ::kill(pid_t(process.processId()), SIGINT);
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT((err += process.readAllStandardError()).contains("press Ctrl-C again within 3 s"), 10000);
        if (twice)
            ::kill(pid_t(process.processId()), SIGINT);
        QVERIFY(process.waitForFinished(60000));
        err += process.readAllStandardError();
        if (!twice) {
            QCOMPARE(process.exitCode(), 0);
            QVERIFY2(err.contains("Firmware download done."), err.constData());
            QVERIFY(own.emulator.espDownload().closed);
            QVERIFY(!QFile::exists(mark));
            continue;
        }
        QCOMPARE(process.exitCode(), 130);
        QVERIFY2(err.contains("Firmware download stopped before its end. A firmware download that began"), err.constData());
        QVERIFY(!own.emulator.espDownload().closed);
        QVERIFY(QFile::exists(mark));
    }

    const Run lost = tool({ "--wait", "1", "--port", "/nonexistent/ttyX=USB Serial Port", "identify" });
    QCOMPARE(lost.status, 1);
    QVERIFY2(lost.err.contains(QStringLiteral("No machine found within 1 s.\nA firmware download that began")), qPrintable(lost.err));
    QVERIFY(lost.err.contains(QStringLiteral("run 'lensmark-tool flash' again")));
    QVERIFY(QFile::exists(mark));
    const Run found = tool({ "--simulate", "identify" });
    QCOMPARE(found.status, 0);
    QVERIFY(!QFile::exists(mark));
}

void ToolTest::legacyMachineHasNoCamera()
{
    const Run identify = tool({ "--simulate=legacy", "identify" });
    QCOMPARE(identify.status, 0);
    QVERIFY(identify.out.contains(QStringLiteral("family: older family")));
    const Run capture = tool({ "--simulate=legacy", "capture", "x.png" });
    QCOMPARE(capture.status, 1);
    QVERIFY(capture.err.contains(QStringLiteral("no camera")));
}

void ToolTest::noMachineWithinWait()
{
    const Run run = tool({ "--wait", "1", "--port", "/nonexistent/ttyX=USB Serial Port", "identify" });
    QCOMPARE(run.status, 1);
    QVERIFY(run.err.contains(QStringLiteral("No machine found within 1 s.")));
}

// Views of a board through the odd lens, as picture files: the tool finds the lens, prints what each view
// gave and writes a file that reads back; two views are refused and write nothing.
void ToolTest::calibrate_fromPictures()
{
    QTemporaryDir dir;
    const cv::Matx33d k = oddlens::camera();
    const CameraScene scene(oddlens::scene(cv::Size(9, 6), 25.0));
    QStringList pictures;
    for (const cv::Mat& view : oddlens::views(scene, 12)) {
        const QImage image(view.data, view.cols, view.rows, int(view.step), QImage::Format_BGR888);
        pictures << dir.filePath(QStringLiteral("view%1.png").arg(pictures.size()));
        QVERIFY(image.save(pictures.back()));
    }
    const QString out = dir.filePath(QStringLiteral("lens.yaml"));
    const QString coverage = dir.filePath(QStringLiteral("coverage.png"));
    Run run = tool(QStringList { "calibrate", "--board", "9x6", "--square", "25", "--out", out, "--coverage", coverage }
        + pictures);
    QVERIFY2(run.status == 0, qPrintable(run.err + run.out));
    QVERIFY2(run.out.contains(QStringLiteral("view 1 (%1): board found; uncovered: top right, middle right, bottom left, bottom centre left, bottom centre right, bottom right").arg(pictures[0])),
        qPrintable(run.out));
    QVERIFY2(run.out.contains(QStringLiteral("view 12 (%1): board found; every cell covered").arg(pictures[11])),
        qPrintable(run.out));
    QVERIFY2(run.out.contains(QRegularExpression(QStringLiteral("rms 0\\.\\d+ px over 12 views; worst view \\d+"))),
        qPrintable(run.out));
    LensCalibrationResult read;
    QString problem;
    QVERIFY2(LensCalibration::read(out, &read, &problem), qPrintable(problem));
    QVERIFY2(std::abs(read.cameraMatrix(0, 0) / k(0, 0) - 1.0) < 0.005, qPrintable(QString::number(read.cameraMatrix(0, 0))));
    QCOMPARE(read.board, cv::Size(9, 6));
    QCOMPARE(QImage(coverage).size(), QSize(1600, 1200));

    const QString refused = dir.filePath(QStringLiteral("refused.yaml"));
    run = tool({ "calibrate", "--board", "9x6", "--square", "25", "--out", refused, pictures[0], pictures[5] });
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.contains(QStringLiteral("The lens was not calibrated: the board was found in 2 of 2 views; at least "
                                             "10 are needed. Nothing was written.")),
        qPrintable(run.err));
    QVERIFY(!QFileInfo::exists(refused));
    // A board of other corners is found in none of the views.
    run = tool({ "calibrate", "--board", "7x5", "--square", "25", "--out", refused, pictures[0] });
    QCOMPARE(run.status, 1);
    QVERIFY2(run.out.contains(QStringLiteral("board not found")), qPrintable(run.out));
    QVERIFY(!QFileInfo::exists(refused));
}

// The emulator's fisheye machine with the odd lens shows a board at the calibration poses, one capture after
// another: calibrate takes frames until they are enough and recovers the lens, which then undistorts the
// emulator's work area into its pinhole picture better than the constants do. Without the board it stops.
void ToolTest::calibrate_fromTheEmulatorsCamera()
{
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("lens.yaml"));
    const QString coverage = dir.filePath(QStringLiteral("coverage.png"));
    // The board is held in front of a camera machine of the test's own, through the odd lens; its frames are
    // not paced to the link's rate (the pace is no part of what is checked here, and ten paced frames take
    // most of a minute). The tool finds it on its port as it finds any machine.
    KestrelEmulator::Settings settings = rig::cameraSettings(QStringLiteral("1.1.0"), true, 0);
    settings.scene = oddlens::scene(cv::Size(9, 6), 25.0);
    KestrelEmulator machine(settings);
    QVERIFY(machine.start());
    const QStringList port { QStringLiteral("--port"), machine.portLocation() + QStringLiteral("=USB Serial Port") };
    const Run run = tool(port
        + QStringList { "calibrate", "--board", "9x6", "--square", "25", "--out", out, "--coverage", coverage },
        QString(), 300000);
    QVERIFY2(run.status == 0, qPrintable(run.err + run.out));
    QVERIFY2(run.out.contains(QRegularExpression(QStringLiteral("view 1 \\(frame 1\\): board found; uncovered: "))),
        qPrintable(run.out));
    QVERIFY2(run.out.contains(QStringLiteral("board found; every cell covered")), qPrintable(run.out));
    QVERIFY2(run.out.contains(QStringLiteral("written ") + out), qPrintable(run.out));
    QVERIFY(machine.capturesServed() >= 10);
    LensCalibrationResult read;
    QString problem;
    QVERIFY2(LensCalibration::read(out, &read, &problem), qPrintable(problem));
    const cv::Matx33d truth = oddlens::camera();
    for (const auto& [r, c] : { std::pair(0, 0), std::pair(1, 1), std::pair(0, 2), std::pair(1, 2) })
        QVERIFY2(std::abs(read.cameraMatrix(r, c) / truth(r, c) - 1.0) < 0.005,
            qPrintable(QStringLiteral("K(%1,%2) %3, true %4").arg(r).arg(c).arg(read.cameraMatrix(r, c)).arg(truth(r, c))));
    QVERIFY2(read.rms < 0.5, qPrintable(QString::number(read.rms)));
    QCOMPARE(QImage(coverage).size(), QSize(1600, 1200));

    // The tool's own simulated fisheye machine holds the board given by --checkerboard, through the lens
    // given by --lens-camera and --lens-distortion: its first frame is the first calibration view.
    const QString frame = dir.filePath(QStringLiteral("board.png"));
    const Run captured = tool(QStringList { "--simulate", "fisheye" } + oddlens::options()
        + QStringList { "--checkerboard", "9x6,25", "capture", frame });
    QVERIFY2(captured.status == 0, qPrintable(captured.err));
    const QImage sent = QImage::fromData(KestrelEmulator(settings).frameAt(0.0), "JPG");
    QCOMPARE(QImage(frame).convertToFormat(QImage::Format_RGB32),
        sent.transformed(QTransform().rotate(180), Qt::FastTransformation).convertToFormat(QImage::Format_RGB32));

    // The file in use: the emulator's work area (no board) through the odd lens, undistorted with it and with
    // the constants, against the pinhole picture.
    const CameraScene plain(oddlens::scene());
    const cv::Mat pinhole = plain.pinholePicture(plain.lensUndistortedCameraMatrix());
    const QString distorted = dir.filePath(QStringLiteral("odd.png"));
    const cv::Mat picture = plain.render(0.0);
    QVERIFY(QImage(picture.data, picture.cols, picture.rows, int(picture.step), QImage::Format_BGR888).save(distorted));
    const auto errorWith = [&](const QString& lens) {
        const QString undistorted = dir.filePath(QStringLiteral("undistorted.png"));
        const Run undistort = tool({ "undistort", distorted, undistorted, "--lens", lens });
        if (undistort.status != 0)
            return -1.0;
        const cv::Mat picture = greyOf(QImage(undistorted));
        return meanGreyErrorWhere(picture, pinhole, undistortedContent(picture));
    };
    const double calibrated = errorWith(out);
    const double constants = errorWith(QStringLiteral("constants"));
    QVERIFY(calibrated >= 0.0 && constants >= 0.0);
    qInfo("mean grey-level error against the pinhole picture: calibrated %.2f, constants %.2f", calibrated, constants);
    QVERIFY2(calibrated < constants / 3.0, qPrintable(QStringLiteral("%1 against %2").arg(calibrated).arg(constants)));

    // A fisheye camera through the camera's constants, unpaced like the first: ten views of these poses
    // leave the outer coefficients free to fold the picture, so calibrate takes more views until the fit
    // can be trusted, and says why.
    KestrelEmulator::Settings constantsSettings = settings;
    constantsSettings.scene.lensCamera = CameraSceneOptions().lensCamera;
    constantsSettings.scene.lensDistortion = CameraSceneOptions().lensDistortion;
    KestrelEmulator constantsCamera(constantsSettings);
    QVERIFY(constantsCamera.start());
    const QString constantsOut = dir.filePath(QStringLiteral("constants.yaml"));
    const Run more = tool(QStringList { "--port", constantsCamera.portLocation() + QStringLiteral("=USB Serial Port"),
                              "calibrate", "--board", "9x6", "--square", "25", "--out", constantsOut },
        QString(), 300000);
    QVERIFY2(more.status == 0, qPrintable(more.err + more.out));
    QVERIFY2(more.out.contains(QStringLiteral("The fit from 10 views is not trusted yet: ")), qPrintable(more.out));
    QVERIFY2(more.out.contains(QStringLiteral("; taking more views.")), qPrintable(more.out));
    LensCalibrationResult constantsRead;
    QVERIFY2(LensCalibration::read(constantsOut, &constantsRead, &problem), qPrintable(problem));
    const cv::Matx33d constantsMatrix(FisheyeCalibration::cameraMatrix());
    for (const auto& [r, c] : { std::pair(0, 0), std::pair(1, 1), std::pair(0, 2), std::pair(1, 2) })
        QVERIFY2(std::abs(constantsRead.cameraMatrix(r, c) / constantsMatrix(r, c) - 1.0) < 0.005,
            qPrintable(QStringLiteral("K(%1,%2) %3, the constants' %4").arg(r).arg(c).arg(constantsRead.cameraMatrix(r, c)).arg(constantsMatrix(r, c))));
    qInfo("calibrated through the constants from %d views", constantsRead.viewsUsed);

    // Without a board in front of the camera, calibrate stops after six frames and writes nothing.
    KestrelEmulator::Settings plainSettings = rig::cameraSettings(QStringLiteral("1.1.0"), true, 0);
    plainSettings.scene.fisheye = true;
    KestrelEmulator plainMachine(plainSettings);
    QVERIFY(plainMachine.start());
    const QString refused = dir.filePath(QStringLiteral("refused.yaml"));
    const Run noBoard = tool(QStringList { QStringLiteral("--port"),
                                 plainMachine.portLocation() + QStringLiteral("=USB Serial Port") }
            + QStringList { "calibrate", "--board", "9x6", "--square", "25", "--out", refused },
        QString(), 300000);
    QCOMPARE(noBoard.status, 1);
    QVERIFY2(noBoard.out.contains(QStringLiteral("view 6 (frame 6): board not found")) && !noBoard.out.contains(QStringLiteral("view 7")),
        qPrintable(noBoard.out));
    QVERIFY2(noBoard.err.contains(QStringLiteral("The board was not found in 6 frames in a row"))
            && noBoard.err.contains(QStringLiteral("The lens was not calibrated: the board was found in 0 of 6 views; at least 10 "
                                                   "are needed. Nothing was written.")),
        qPrintable(noBoard.err));
    QVERIFY(!QFileInfo::exists(refused));
}

// The board's black squares, read back from the SVG, lie on the square grid in millimetres inside the margin.
void ToolTest::calibrationBoard_squaresInMillimetres()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("board.svg"));
    const Run run = tool({ "calibration-board", path, "--board", "5x4", "--square", "20" });
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QXmlStreamReader svg(&file);
    QSet<QPair<int, int>> black;
    QString text;
    while (!svg.atEnd()) {
        svg.readNext();
        if (!svg.isStartElement())
            continue;
        const QXmlStreamAttributes a = svg.attributes();
        if (svg.name() == QLatin1String("svg")) {
            QCOMPARE(a.value("width").toString(), QStringLiteral("160mm"));
            QCOMPARE(a.value("viewBox").toString(), QStringLiteral("0 0 160 %1").arg(a.value("height").chopped(2)));
        } else if (svg.name() == QLatin1String("rect") && a.value("fill") == QLatin1String("black")) {
            QCOMPARE(a.value("width").toDouble(), 20.0);
            QCOMPARE(a.value("height").toDouble(), 20.0);
            const double column = (a.value("x").toDouble() - 20.0) / 20.0;
            const double row = (a.value("y").toDouble() - 20.0) / 20.0;
            QCOMPARE(column, std::round(column));
            QCOMPARE(row, std::round(row));
            black.insert({ int(column), int(row) });
        } else if (svg.name() == QLatin1String("text")) {
            text = svg.readElementText();
        }
    }
    QVERIFY2(!svg.hasError(), qPrintable(svg.errorString()));
    // 6 x 5 squares, black where column + row is even, the first at the top left.
    QCOMPARE(black.size(), 15);
    for (const auto& [column, row] : black)
        QVERIFY(column >= 0 && column <= 5 && row >= 0 && row <= 4 && (column + row) % 2 == 0);
    QVERIFY2(text.contains(QStringLiteral("5x4 inner corners, squares 20 mm")), qPrintable(text));
}

// A file holding the constants undistorts exactly as undistort does without a lens; the file of another lens
// does not.
void ToolTest::undistort_withACalibrationFile()
{
    QTemporaryDir dir;
    const QString scene = dir.filePath(QStringLiteral("scene.png"));
    QVERIFY(QImage::fromData(KestrelEmulator().frameAt(0.0), "JPG").save(scene));
    QString problem;
    QVERIFY(LensCalibration::write(constantsCalibration(), dir.filePath("constants.yaml"), &problem));
    LensCalibrationResult other = constantsCalibration();
    other.cameraMatrix(0, 0) *= 1.05;
    QVERIFY(LensCalibration::write(other, dir.filePath("other.yaml"), &problem));
    QCOMPARE(tool({ "undistort", scene, dir.filePath("today.png") }).status, 0);
    QCOMPARE(tool({ "undistort", scene, dir.filePath("file.png"), "--lens", dir.filePath("constants.yaml") }).status, 0);
    QCOMPARE(tool({ "undistort", scene, dir.filePath("other.png"), "--lens", dir.filePath("other.yaml") }).status, 0);
    const QImage today(dir.filePath("today.png"));
    QVERIFY(!today.isNull());
    QCOMPARE(QImage(dir.filePath("file.png")), today);
    QVERIFY(QImage(dir.filePath("other.png")) != today);
    // A picture of another size than the file's lens is refused.
    QVERIFY(QImage(80, 60, QImage::Format_RGB32).save(dir.filePath("small.png")));
    const Run run = tool({ "undistort", dir.filePath("small.png"), dir.filePath("s.png"), "--lens", dir.filePath("other.yaml") });
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.contains(QStringLiteral("the frame is 80 x 60 pixels; the lens is calibrated for 1600 x 1200")), qPrintable(run.err));
    QVERIFY(!QFileInfo::exists(dir.filePath("s.png")));
}

QTEST_GUILESS_MAIN(ToolTest)
#include "tst_tool.moc"
