// The burn-and-check on the emulated camera machine, whose laser burns off where the head's coordinates say
// (0.8, -0.6 mm and 0.3 degrees about the work area's centre) and whose sheet may lie raised toward the
// camera: lensmark-tool check-accuracy finds the misalignment, stores its correction, and a check on a fresh
// area through the corrected view then finds the marks where the head was sent; the work-area window's check
// measures the same. A raised sheet is reported off by millimetres without its height and found true with it.

#include "accuracycheckdialog.h"
#include "machine.h"
#include "portcatalog.h"
#include "rig.h"
#include "workareasettings.h"
#include "workareawindow.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

class LaserAccuracyTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void misalignedLaser_foundCorrectedAndMeasuredAgain();
    void raisedSheet_offWithoutItsHeightTrueWithIt();
};

namespace {
// The sheet of scrap material the marks are burnt into, and four fresh areas on it.
const cv::Rect2d kMaterial(40, 20, 220, 140);
const QString kAreaA = QStringLiteral("50,30,100,55");
const QString kAreaB = QStringLiteral("150,30,100,55");
const QString kAreaC = QStringLiteral("50,95,100,55");
const QString kAreaD = QStringLiteral("150,95,100,55");

LaserCorrection misalignment()
{
    LaserCorrection laser;
    laser.dx = 0.8;
    laser.dy = -0.6;
    laser.degrees = 0.3;
    laser.centre = QPointF(150, 99);
    return laser;
}

struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;
    // The report's largest error, mm; negative when it printed none.
    double largest() const
    {
        const QRegularExpressionMatch m
            = QRegularExpression(QStringLiteral("error largest ([0-9.]+) mm")).match(out);
        return m.hasMatch() ? m.captured(1).toDouble() : -1.0;
    }
};

ToolRun runTool(const QString& port, const QStringList& arguments)
{
    QProcess tool;
    tool.start(QStringLiteral(LENSMARK_TOOL),
        QStringList { QStringLiteral("--port"), port + QLatin1Char('=') + rig::kUsbSerialPort, QStringLiteral("--wait"),
            QStringLiteral("30") }
            + arguments);
    ToolRun run;
    if (!tool.waitForFinished(300000)) {
        tool.kill();
        tool.waitForFinished();
        // What it said before it was stopped shows where it waited.
        run.err = QStringLiteral("lensmark-tool did not end within 5 minutes; it said:\n")
            + QString::fromUtf8(tool.readAllStandardOutput() + tool.readAllStandardError());
        return run;
    }
    run.exitCode = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    run.out = QString::fromUtf8(tool.readAllStandardOutput());
    run.err = QString::fromUtf8(tool.readAllStandardError());
    return run;
}

QString why(const ToolRun& run) { return run.out + QLatin1Char('\n') + run.err; }
}

void LaserAccuracyTest::initTestCase() { PortCatalog::setSystemPortsListed(false); }

void LaserAccuracyTest::cleanup() { PortCatalog::clearExtraPorts(); }

void LaserAccuracyTest::misalignedLaser_foundCorrectedAndMeasuredAgain()
{
    QTemporaryDir configHome;
    QVERIFY(configHome.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome.path()));
    KestrelEmulator::Settings settings = rig::cameraSettings(QStringLiteral("1.1.0"), false);
    settings.scene.material = kMaterial;
    settings.laser = misalignment();
    KestrelEmulator emulator(settings);
    QVERIFY(emulator.start());
    const QString port = emulator.portLocation();
    const QString picture = configHome.filePath(QStringLiteral("errors.png"));

    // The first check sees the misalignment and stores its correction.
    const ToolRun first = runTool(port,
        { QStringLiteral("check-accuracy"), QStringLiteral("--area"), kAreaA, QStringLiteral("--lens"),
            QStringLiteral("none"), QStringLiteral("--out"), picture });
    QVERIFY2(first.exitCode == 0, qPrintable(why(first)));
    qInfo("before the correction: largest error %.3f mm", first.largest());
    QVERIFY2(first.largest() >= 1.0, qPrintable(first.out));
    QVERIFY2(first.out.contains(QLatin1String("16 of 16 marks found")), qPrintable(first.out));
    QVERIFY(!QImage(picture).isNull());
    QString problem;
    const WorkAreaSettings stored = WorkAreaSettings::loadStored(&problem);
    QCOMPARE(problem, QString());
    const LaserCorrection found = stored.laser.about(misalignment().centre);
    qInfo("stored: %s", qPrintable(found.describe()));
    QVERIFY(std::abs(found.dx - 0.8) < 0.08 && std::abs(found.dy + 0.6) < 0.08);
    QVERIFY(std::abs(found.degrees - 0.3) < 0.03);
    QCOMPARE(stored.lens, WorkAreaSettings().lens); // this run's --lens stays out of the store

    // Through the corrected view, on a fresh area, the marks lie where the head was sent.
    const ToolRun after = runTool(port,
        { QStringLiteral("check-accuracy"), QStringLiteral("--area"), kAreaB, QStringLiteral("--lens"),
            QStringLiteral("none"), QStringLiteral("--out"), picture, QStringLiteral("--dry-run") });
    QVERIFY2(after.exitCode == 0, qPrintable(why(after)));
    qInfo("after the correction: largest error %.3f mm", after.largest());
    QVERIFY2(after.largest() >= 0 && after.largest() <= 0.15, qPrintable(after.out));
    QVERIFY(after.out.contains(QLatin1String("Measured only (--dry-run)")));
    QCOMPARE(WorkAreaSettings::loadStored(&problem).laser, stored.laser); // measured, not stored

    // The window's check, on a third area, measures the same.
    PortCatalog::addExtraPort(port, rig::kUsbSerialPort);
    auto machine = std::make_unique<Machine>();
    QVERIFY(QTest::qWaitFor([&] { return machine->isConnected() && machine->machineState().isConnected(); }, 30000));
    machine->setProgram(QStringLiteral("G0 X10 Y10\n"), QStringLiteral("the operator's job"));
    WorkAreaWindow window;
    QCOMPARE(window.setSessionLens(QStringLiteral("none")), QString());
    window.setMachine(machine.get());
    AccuracyCheckDialog* dialog = window.openAccuracyCheck();
    dialog->setArea(QRectF(50, 95, 100, 55));
    dialog->setStoring(false);
    QSignalSpy ended(dialog, &AccuracyCheckDialog::checkEnded);
    QCOMPARE(dialog->startCheck(), QString());
    QVERIFY(ended.wait(240000));
    const QString report = dialog->reportText();
    const QRegularExpressionMatch largest
        = QRegularExpression(QStringLiteral("error largest ([0-9.]+) mm")).match(report);
    QVERIFY2(largest.hasMatch(), qPrintable(report));
    qInfo("the window's check: largest error %s mm", qPrintable(largest.captured(1)));
    QVERIFY2(largest.captured(1).toDouble() <= 0.15, qPrintable(report));
    QVERIFY(report.contains(QLatin1String("Measured only")));
    QVERIFY(!dialog->reportPicture().isNull());
    // The operator's job is the facade's again.
    QCOMPARE(machine->programSource(), QStringLiteral("the operator's job"));
    QCOMPARE(machine->programText(), QStringLiteral("G0 X10 Y10\n"));
}

void LaserAccuracyTest::raisedSheet_offWithoutItsHeightTrueWithIt()
{
    QTemporaryDir configHome;
    QVERIFY(configHome.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome.path()));
    KestrelEmulator::Settings settings = rig::cameraSettings(QStringLiteral("1.1.0"), false);
    settings.scene.fisheye = true;
    settings.scene.material = kMaterial;
    settings.scene.materialThicknessMm = 6;
    KestrelEmulator emulator(settings);
    QVERIFY(emulator.start());
    const QString port = emulator.portLocation();
    const QString picture = configHome.filePath(QStringLiteral("errors.png"));

    // Taken as the bed's plane, the sheet's marks are reported off by millimetres at the area's corners.
    const ToolRun flat = runTool(port,
        { QStringLiteral("check-accuracy"), QStringLiteral("--area"), kAreaA, QStringLiteral("--out"), picture,
            QStringLiteral("--dry-run") });
    QVERIFY2(flat.exitCode == 0, qPrintable(why(flat)));
    qInfo("a 6 mm sheet taken as the bed: largest error %.3f mm", flat.largest());
    QVERIFY2(flat.largest() >= 1.0, qPrintable(flat.out));

    // With the height, the marks are found where the head was sent.
    const ToolRun raised = runTool(port,
        { QStringLiteral("check-accuracy"), QStringLiteral("--area"), kAreaD, QStringLiteral("--out"), picture,
            QStringLiteral("--height"), QStringLiteral("6"), QStringLiteral("--dry-run") });
    QVERIFY2(raised.exitCode == 0, qPrintable(why(raised)));
    qInfo("with its height: largest error %.3f mm", raised.largest());
    QVERIFY2(raised.largest() >= 0 && raised.largest() <= 0.3, qPrintable(raised.out));
}

QTEST_MAIN(LaserAccuracyTest)
#include "tst_laseraccuracy.moc"
