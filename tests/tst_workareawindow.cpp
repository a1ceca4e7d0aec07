// The work-area window against the emulated camera machine, found through the facade: the corrected picture
// against the work area drawn from above, the pointer and the double click in machine millimetres, refusals in
// words, frames without markers, placement changes, and a program's path where the job will land.

#include "camerascene.h"
#include "lenscalibration.h"
#include "machine.h"
#include "mirabel.h"
#include "oddlens.h"
#include "portcatalog.h"
#include "rig.h"
#include "workareaview.h"
#include "debugwindow.h"
#include "rasterprogram.h"
#include "workareawindow.h"

#include <QComboBox>
#include <QDropEvent>
#include <QMimeData>
#include <QDoubleSpinBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <functional>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>
#include <memory>
#include <sys/stat.h>
#include <opencv2/imgproc.hpp>

class WorkAreaWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void frame_showsTheWorkAreaFromAbove_data();
    void frame_showsTheWorkAreaFromAbove();
    void pointerAndDoubleClick_workInMachineMillimetres();
    void doubleClick_refusedSaysWhyAndMovesNothing_data();
    void doubleClick_refusedSaysWhyAndMovesNothing();
    void frameWithoutMarkers_keepsTheLastGoodCorrection();
    void savedPicture_carriesItsScaleAndOrigin();
    void placementChange_isSavedAndShowsTheAreaTurned();
    void calibrationFile_becomesTheLensOrIsRefused();
    void lensOfAnotherCamera_isNamedSuspect();
    void storedSetting_problemsShownInWords_data();
    void storedSetting_problemsShownInWords();
    void program_drawnWhereTheJobWillLand_data();
    void program_drawnWhereTheJobWillLand();
    void programFile_problemsInWords_data();
    void programFile_problemsInWords();
    void toolPath_burnBoundsSpanEveryBurningMove_data();
    void toolPath_burnBoundsSpanEveryBurningMove();
    void largeProgram_closedDestroyedOrReplacedWhileDrawn_stopsAtOnce_data();
    void largeProgram_closedDestroyedOrReplacedWhileDrawn_stopsAtOnce();
    void program_oneForTheWindowAndTheConsole();
    void frame_passesTheBoxCornersAndBurnsNothing();

private:
    // An emulated camera machine, found by a facade, and the window on that facade, shown.
    // With oddLens, the fisheye camera's lens is not the constants (oddlens.h).
    bool attach(bool fisheye = false, const QString& lens = QStringLiteral("none"), bool oddLens = false);
    void openWindow(const QString& lens = QStringLiteral("none"));
    // One frame asked of the machine and the window's view renewed from it.
    bool captureFrame();
    bool captureUntilFitted();
    QString text(const char* name) const { return window->findChild<QLabel*>(QLatin1String(name))->text(); }
    WorkAreaView* view() const { return window->view(); }

    QTemporaryDir configHome;
    std::unique_ptr<KestrelEmulator> emulator;
    std::unique_ptr<Machine> machine;
    std::unique_ptr<WorkAreaWindow> window;
};

namespace {
// Ten 10 mm moves at 50 mm/s: a job that runs for two seconds.
QString pathProgram()
{
    return QStringLiteral("G1X10Y0F3000\nG1X20Y0\nG1X30Y0\nG1X40Y0\nG1X40Y10\nG1X40Y20\nG1X30Y20\nG1X20Y20\n"
                          "G1X10Y20\nG1X0Y20\n");
}

cv::Mat grey(const cv::Mat& picture)
{
    cv::Mat out;
    cv::cvtColor(picture, out, picture.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    return out;
}

double meanGreyDifference(const cv::Mat& a, const cv::Mat& b)
{
    cv::Mat difference;
    cv::absdiff(grey(a), grey(b), difference);
    return cv::mean(difference)[0];
}

cv::Mat shownPicture(const WorkAreaView* view) { return Mirabel::QImageToCvMat(view->picture(), true); }

// The burning moves' red within a pixel of a point (the line is 2 px wide and smoothed at its edges).
bool burnRedNear(const QImage& image, QPoint at)
{
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const QRgb pixel = image.pixel(at + QPoint(dx, dy));
            if (qRed(pixel) > 180 && qGreen(pixel) < 90 && qBlue(pixel) < 90)
                return true;
        }
    }
    return false;
}
}

void WorkAreaWindowTest::initTestCase()
{
    PortCatalog::setSystemPortsListed(false);
    // The window saves its placement in the user's settings: here, a folder of the test's own.
    QVERIFY(configHome.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome.path()));
}

void WorkAreaWindowTest::cleanup()
{
    window.reset();
    machine.reset(); // stops the worker thread and closes the port before the machine goes
    emulator.reset();
    PortCatalog::clearExtraPorts();
    QFile::remove(configHome.filePath(QStringLiteral("Lensmark/Lensmark.conf")));
}

bool WorkAreaWindowTest::attach(bool fisheye, const QString& lens, bool oddLens)
{
    KestrelEmulator::Settings settings = rig::cameraSettings();
    settings.scene.fisheye = fisheye;
    if (oddLens) {
        settings.scene.lensCamera = oddlens::camera();
        settings.scene.lensDistortion = oddlens::distortion();
    }
    emulator = std::make_unique<KestrelEmulator>(settings);
    if (!emulator->start())
        return false;
    PortCatalog::addExtraPort(emulator->portLocation(), rig::kUsbSerialPort);
    // The acknowledgement wait is no bound under test here: a loaded machine may answer late.
    DiscoveryTimeouts waits = rig::shortWaits();
    waits.replyWaitMs = 1000;
    machine = std::make_unique<Machine>(waits);
    if (!QTest::qWaitFor([this] { return machine->isConnected() && machine->machineState().isConnected(); }, 15000))
        return false;
    openWindow(lens);
    return true;
}

void WorkAreaWindowTest::openWindow(const QString& lens)
{
    window = std::make_unique<WorkAreaWindow>();
    QCOMPARE(window->setSessionLens(lens), QString());
    window->setMachine(machine.get());
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
}

bool WorkAreaWindowTest::captureFrame()
{
    QSignalSpy shown(window.get(), &WorkAreaWindow::frameShown);
    machine->requestCapture();
    return shown.wait(15000);
}

bool WorkAreaWindowTest::captureUntilFitted()
{
    if (!captureFrame())
        return false;
    return QTest::qWaitFor([this] { return window->correction().hasFit() && !window->isMeasuring(); }, 15000);
}

void WorkAreaWindowTest::frame_showsTheWorkAreaFromAbove_data()
{
    QTest::addColumn<bool>("fisheye");
    QTest::addColumn<QString>("lens");
    QTest::addColumn<double>("tolerance"); // mean grey-level difference, of 255
    QTest::newRow("plain camera, no lens") << false << "none" << 12.0;
    QTest::newRow("fisheye camera, the lens's constants") << true << "constants" << 14.0;
}

// With the default placement (machine X to the right, Y up, the origin at the area's bottom-left corner) the
// view is the work area as seen from above; upside down, it is far from it.
void WorkAreaWindowTest::frame_showsTheWorkAreaFromAbove()
{
    QFETCH(bool, fisheye);
    QFETCH(QString, lens);
    QFETCH(double, tolerance);
    QVERIFY(attach(fisheye, lens));
    QCOMPARE(view()->message(), QStringLiteral("Waiting for a frame: start capturing in the main window."));
    QVERIFY(captureUntilFitted());
    QTRY_VERIFY(!view()->picture().isNull());

    const cv::Mat reference = CameraScene().workAreaFromAbove(WorkAreaWindow::kViewScale);
    const cv::Mat shown = shownPicture(view());
    QCOMPARE(shown.cols, reference.cols);
    QCOMPARE(shown.rows, reference.rows);
    const double error = meanGreyDifference(shown, reference);
    cv::Mat upsideDown;
    cv::flip(reference, upsideDown, 0);
    const double wrongError = meanGreyDifference(shown, upsideDown);
    qInfo("mean grey difference %.2f against the area from above, %.2f against it upside down", error, wrongError);
    QVERIFY(error < tolerance);
    QVERIFY(wrongError > 2 * tolerance);
    QCOMPARE(view()->message(), QString());
    QVERIFY2(text("statusLabel").startsWith(QStringLiteral("Fitted to the six markers")), qPrintable(text("statusLabel")));

    // The next frame is shown through the same table: no refit while the markers stay where they were.
    QSignalSpy adopted(window.get(), &WorkAreaWindow::fitAdopted);
    QSignalSpy frames(machine.get(), &Machine::captured);
    QVERIFY(captureFrame());
    QTRY_VERIFY_WITH_TIMEOUT(!window->isMeasuring(), 15000);
    QCOMPARE(adopted.count(), 0);
    QVERIFY(meanGreyDifference(shownPicture(view()), reference) < tolerance);

    // Frames that come while the markers are looked for on one are shown, each, but not looked at.
    const QImage frame = frames.last().first().value<QImage>();
    QSignalSpy shownFrames(window.get(), &WorkAreaWindow::frameShown);
    const int skipped = window->framesNotMeasured();
    for (int i = 0; i < 3; ++i)
        window->showFrame(frame);
    QVERIFY(window->isMeasuring());
    QCOMPARE(shownFrames.count(), 3);
    QCOMPARE(window->framesNotMeasured(), skipped + 2);
    QTRY_VERIFY_WITH_TIMEOUT(!window->isMeasuring(), 15000);
    QCOMPARE(adopted.count(), 0);
}

// The drawn picture spans the work area, corner for corner; the pointer reads machine millimetres and a
// double click takes the head to the point under it.
void WorkAreaWindowTest::pointerAndDoubleClick_workInMachineMillimetres()
{
    QVERIFY(attach());
    QVERIFY(captureUntilFitted());
    window->resize(1100, 700); // the picture limited by the width; the height has room to spare
    QTRY_COMPARE(view()->width() > 900, true);
    const QRectF drawn = view()->pictureRect();
    QVERIFY(qAbs(drawn.width() / drawn.height() - 300.0 / 198.0) < 1e-6);
    QVERIFY(drawn.left() >= WorkAreaView::kLeftRuler && drawn.top() >= WorkAreaView::kTopRuler);
    const auto near = [](QPointF a, QPointF b) { return QLineF(a, b).length() < 1e-6; };
    QVERIFY(near(view()->widgetAt(QPointF(0, 198)), drawn.topLeft()));
    QVERIFY(near(view()->widgetAt(QPointF(300, 0)), drawn.bottomRight()));

    const QPointF target(120.0, 80.0);
    const QPoint at = view()->widgetAt(target).toPoint();
    QTest::mouseMove(view(), at);
    QRegularExpression reading(QStringLiteral("^X ([-0-9.]+)  Y ([-0-9.]+) mm$"));
    const auto m = reading.match(text("pointerLabel"));
    QVERIFY2(m.hasMatch(), qPrintable(text("pointerLabel")));
    QVERIFY(qAbs(m.captured(1).toDouble() - target.x()) < 0.5 && qAbs(m.captured(2).toDouble() - target.y()) < 0.5);
    // Off the picture, on the ruler: no reading.
    QTest::mouseMove(view(), QPoint(5, 5));
    QCOMPARE(text("pointerLabel"), QString());

    QTest::mouseDClick(view(), Qt::LeftButton, Qt::NoModifier, at);
    QVERIFY2(text("statusLabel").startsWith(QStringLiteral("Moving the head to X")), qPrintable(text("statusLabel")));
    QTRY_VERIFY_WITH_TIMEOUT(!emulator->isMoving() && QLineF(QPointF(emulator->x(), emulator->y()), target).length() < 0.5, 10000);

    // A double click on the ruler moves nothing.
    const QString status = text("statusLabel");
    QSignalSpy sent(machine.get(), &Machine::sendMaintenanceGCode);
    QTest::mouseDClick(view(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    QCOMPARE(sent.count(), 0);
    QCOMPARE(text("statusLabel"), status);
}

void WorkAreaWindowTest::doubleClick_refusedSaysWhyAndMovesNothing_data()
{
    QTest::addColumn<bool>("attached");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no machine") << false << "no machine is attached";
    QTest::newRow("a job running") << true << "a job is running";
}

void WorkAreaWindowTest::doubleClick_refusedSaysWhyAndMovesNothing()
{
    QFETCH(bool, attached);
    QFETCH(QString, reason);
    if (attached) {
        QVERIFY(attach());
        machine->setProgram(pathProgram());
        QVERIFY(machine->runProgram());
        QTRY_VERIFY_WITH_TIMEOUT(machine->machineState().processState() == 1, 5000);
    } else {
        openWindow();
    }
    const QPointF target(200.0, 150.0);
    QTest::mouseDClick(view(), Qt::LeftButton, Qt::NoModifier, view()->widgetAt(target).toPoint());
    // Within a pixel of the target: a pixel is a third of a millimetre or more.
    const QRegularExpression said(QStringLiteral("^The head was not moved to X (19\\d|20\\d)\\.\\d Y 1[45]\\d\\.\\d mm: %1\\.$").arg(reason));
    QVERIFY2(said.match(text("statusLabel")).hasMatch(), qPrintable(text("statusLabel")));
    if (attached) {
        QTRY_VERIFY_WITH_TIMEOUT(machine->machineState().processState() == 0 && !emulator->isMoving(), 15000);
        QCOMPARE(emulator->receivedLines().filter(QStringLiteral("G53")), QStringList());
        QVERIFY(QLineF(QPointF(emulator->x(), emulator->y()), target).length() > 100);
    }
}

// A frame in which the markers are not found is shown through the last good correction, with the reason
// on the picture; Refit asks for a new fit, which only a frame with the markers gives.
// "Save picture" writes the corrected view as PNG with its scale and the machine point of its top-left pixel
// in the file; without a picture, or to a folder that cannot be written, it says why and writes nothing.
void WorkAreaWindowTest::savedPicture_carriesItsScaleAndOrigin()
{
    QVERIFY(attach());
    const QString path = configHome.filePath(QStringLiteral("bed.png"));
    QVERIFY(window->saveViewPicture(path).contains(QLatin1String("there is no corrected picture yet")));
    QVERIFY(!QFile::exists(path));
    QVERIFY(captureUntilFitted());
    QCOMPARE(window->saveViewPicture(path), QString());
    const QImage saved(path);
    QCOMPARE(saved.size(), QSize(900, 594));
    QCOMPARE(saved.text(QStringLiteral("Scale")), QStringLiteral("3 px/mm"));
    QVERIFY2(saved.text(QStringLiteral("Origin")).startsWith(QLatin1String("pixel (0, 0) is machine X 0, Y 198 mm")),
        qPrintable(saved.text(QStringLiteral("Origin"))));
    QCOMPARE(saved.dotsPerMeterX(), 3000);
    // The picture saved is the one shown.
    QCOMPARE(saved.convertToFormat(QImage::Format_RGB32), view()->picture().convertToFormat(QImage::Format_RGB32));
    const QString refused = window->saveViewPicture(configHome.filePath(QStringLiteral("no folder/bed.png")));
    QVERIFY2(refused.startsWith(QLatin1String("The picture was not saved to")), qPrintable(refused));
}

void WorkAreaWindowTest::frameWithoutMarkers_keepsTheLastGoodCorrection()
{
    QVERIFY(attach());
    QImage blank(CameraScene::width, CameraScene::height, QImage::Format_RGB32);
    blank.fill(qRgb(128, 128, 128));

    // Before any fit there is nothing to show it through.
    window->showFrame(blank);
    QTRY_COMPARE_WITH_TIMEOUT(view()->message(),
        QStringLiteral("Markers not found: 0 of the six seen — no correction yet: the picture shows once the six "
                       "markers are seen"),
        15000);
    QVERIFY(view()->picture().isNull());
    QVERIFY(!window->correction().hasFit());

    QVERIFY(captureUntilFitted());
    const WorkAreaFit good = window->correction().currentFit();
    const cv::Mat goodTable = window->correction().tableCoordinates();
    QSignalSpy adopted(window.get(), &WorkAreaWindow::fitAdopted);

    window->findChild<QPushButton*>(QStringLiteral("refitButton"))->click();
    window->showFrame(blank);
    QTRY_COMPARE_WITH_TIMEOUT(view()->message(),
        QStringLiteral("Markers not found: 0 of the six seen — showing the last good correction"), 15000);
    QVERIFY(window->correction().tableCoordinates().data == goodTable.data);
    QCOMPARE(window->correction().currentFit().markers, good.markers);
    // The grey frame itself is shown through it: grey inside the work area.
    const cv::Mat shown = grey(shownPicture(view()));
    QVERIFY(qAbs(cv::mean(shown)[0] - 128) < 3);

    // A frame of another size cannot go through the table at all: the last picture stays, and says why.
    const QImage small = blank.scaled(800, 600);
    window->showFrame(small);
    QTRY_VERIFY_WITH_TIMEOUT(!window->isMeasuring(), 15000);
    QVERIFY2(view()->message().contains(QStringLiteral(
                 "A frame of 800 x 600 pixels cannot be seen through the correction made for 1600 x 1200")),
        qPrintable(view()->message()));
    QCOMPARE(window->correction().currentFit().markers, good.markers);

    // The refit asked for is made on the next frame that shows the markers, and the words go.
    QVERIFY(captureFrame());
    QTRY_COMPARE_WITH_TIMEOUT(adopted.count(), 1, 15000);
    QVERIFY(window->correction().tableCoordinates().data != goodTable.data);
    QTRY_COMPARE_WITH_TIMEOUT(view()->message(), QString(), 15000);
}

// Machine X running to the left: the view still shows X to the right, so the area appears mirrored. The
// change is stored; this session's lens is not.
void WorkAreaWindowTest::placementChange_isSavedAndShowsTheAreaTurned()
{
    QVERIFY(attach());
    QVERIFY(captureUntilFitted());
    QSignalSpy adopted(window.get(), &WorkAreaWindow::fitAdopted);
    auto* xAxis = window->findChild<QComboBox*>(QStringLiteral("xAxisCombo"));
    xAxis->setCurrentIndex(1);
    emit xAxis->activated(1);
    QCOMPARE(window->placement().xRight, false);
    QCOMPARE(window->correction().machineRect(), QRectF(-300, 0, 300, 198));

    QString problem;
    const WorkAreaSettings stored = WorkAreaSettings::loadStored(&problem);
    QCOMPARE(problem, QString());
    QCOMPARE(stored.xRight, false);
    QCOMPARE(stored.lens, WorkAreaSettings().lens);
    QCOMPARE(window->placement().lens, QStringLiteral("none"));
    QCOMPARE(view()->caption(), QStringLiteral("The bed (material 0 mm)"));

    // Refitted on the frame in hand, without waiting for the next.
    QTRY_COMPARE_WITH_TIMEOUT(adopted.count(), 1, 15000);
    // View column c shows the area's millimetre 300 - c / scale: the mirror image one column along.
    cv::Mat mirrored;
    cv::flip(CameraScene().workAreaFromAbove(WorkAreaWindow::kViewScale), mirrored, 1);
    const cv::Mat shown = shownPicture(view());
    const double error = meanGreyDifference(
        shown.colRange(1, shown.cols), mirrored.colRange(0, mirrored.cols - 1));
    QVERIFY2(error < 12.0, qPrintable(QString::number(error)));

    // The material's height: stored, shown on the picture, and the view's plane.
    auto* material = window->findChild<QDoubleSpinBox*>(QStringLiteral("materialSpin"));
    material->setValue(6);
    emit material->editingFinished();
    QCOMPARE(window->correction().settings().materialMm, 6.0);
    QCOMPARE(WorkAreaSettings::loadStored(&problem).materialMm, 6.0);
    QCOMPARE(view()->caption(), QStringLiteral("Surface of material 6.0 mm high"));
    QTRY_COMPARE_WITH_TIMEOUT(adopted.count(), 2, 15000);
}

// A calibration file chosen in the window becomes the lens, is stored and corrects the frames of the camera it
// describes; a file that cannot be used is refused in words and the lens in use stays.
void WorkAreaWindowTest::calibrationFile_becomesTheLensOrIsRefused()
{
    QVERIFY(attach(true, QStringLiteral("constants"), true));
    auto* lens = window->findChild<QComboBox*>(QStringLiteral("lensCombo"));
    QTemporaryDir dir;
    const QString broken = dir.filePath(QStringLiteral("broken.yaml"));
    QFile file(broken);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("%YAML:1.0\n---\nformat_version: 1\n");
    file.close();
    const QString problem = window->chooseLensFile(broken);
    QVERIFY2(problem.contains(broken) && problem.contains(QLatin1String("is missing")), qPrintable(problem));
    QCOMPARE(text("statusLabel"), QStringLiteral("Lens not changed: ") + problem);
    QCOMPARE(window->placement().lens, QStringLiteral("constants"));
    QCOMPARE(lens->currentText(), QStringLiteral("constants"));
    QString loadProblem;
    QCOMPARE(WorkAreaSettings::loadStored(&loadProblem).lens, WorkAreaSettings().lens);

    // The odd lens's own values, as a calibration would find them.
    LensCalibrationResult calibrated;
    calibrated.frameSize = cv::Size(CameraScene::width, CameraScene::height);
    calibrated.cameraMatrix = oddlens::camera();
    calibrated.distortion = oddlens::distortion();
    calibrated.rms = 0.1;
    const QString good = dir.filePath(QStringLiteral("odd lens.yaml"));
    QString writeProblem;
    QVERIFY2(LensCalibration::write(calibrated, good, &writeProblem), qPrintable(writeProblem));
    QCOMPARE(window->chooseLensFile(good), QString());
    QCOMPARE(window->placement().lens, good);
    QCOMPARE(lens->currentText(), good);
    QCOMPARE(WorkAreaSettings::loadStored(&loadProblem).lens, good);
    QCOMPARE(loadProblem, QString());

    QVERIFY(captureUntilFitted());
    const double error
        = meanGreyDifference(shownPicture(view()), CameraScene().workAreaFromAbove(WorkAreaWindow::kViewScale));
    qInfo("mean grey difference %.2f against the area from above through the calibration file", error);
    QVERIFY(error < 14.0);
    // The camera's own lens: nothing said against it.
    qInfo("the markers fit %.3f px rms through the camera's own lens", window->correction().currentFit().rmsErrorPx);
    QVERIFY2(!view()->message().contains(QLatin1String("another camera")), qPrintable(view()->message()));
}

// A calibration file of another camera's lens is used, but named suspect on the picture, with how far the
// markers fit through it; the camera's own lens clears it.
void WorkAreaWindowTest::lensOfAnotherCamera_isNamedSuspect()
{
    QVERIFY(attach(true, QStringLiteral("constants"))); // the camera of the constants
    QTemporaryDir dir;
    LensCalibrationResult other;
    other.frameSize = cv::Size(CameraScene::width, CameraScene::height);
    other.cameraMatrix = oddlens::camera();
    other.distortion = oddlens::distortion();
    other.rms = 0.1;
    const QString path = dir.filePath(QStringLiteral("other camera.yaml"));
    QString problem;
    QVERIFY2(LensCalibration::write(other, path, &problem), qPrintable(problem));
    QCOMPARE(window->chooseLensFile(path), QString());
    QVERIFY(captureUntilFitted());
    const double rms = window->correction().currentFit().rmsErrorPx;
    qInfo("the markers fit %.3f px rms through another camera's lens", rms);
    QVERIFY(rms > WorkAreaCorrection::kSuspectLensPx);
    QVERIFY2(view()->message().contains(QStringLiteral("through %1, where the camera's own lens gives about 0.1 px: "
                                                        "this lens may belong to another camera").arg(path)),
        qPrintable(view()->message()));

    WorkAreaSettings own = window->placement();
    own.lens = QStringLiteral("constants");
    QCOMPARE(window->setPlacement(own), QString());
    QVERIFY(captureUntilFitted());
    QVERIFY2(!view()->message().contains(QLatin1String("another camera")), qPrintable(view()->message()));
}

// At start the window reads the stored setting and the stored lens without blocking or crashing on what a
// file can hold (tst_tool bounds the same reads in time and memory), says in words what is wrong, naming the
// file, and uses the defaults; a change is not stored over a store it cannot trust.
void WorkAreaWindowTest::storedSetting_problemsShownInWords_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<QString>("status"); // "@S" the store, "@L" the lens file
    QTest::newRow("lens nested 50000 deep") << "deep lens"
                                            << "The stored work-area setting could not be read: Cannot use the "
                                               "calibration file @L: it is not a calibration file: its collections "
                                               "nest more than 32 levels deep";
    QTest::newRow("lens a FIFO") << "fifo lens" << "Cannot use the calibration file @L: it is not a regular file";
    QTest::newRow("store of garbage") << "garbage"
                                      << "The settings file @S is not a settings file: its text cannot be read as "
                                         "one; the defaults are used, and a change is not stored over it.";
    QTest::newRow("store a FIFO") << "fifo store"
                                  << "The settings file @S cannot be read: it is not a regular file; the defaults";
}

void WorkAreaWindowTest::storedSetting_problemsShownInWords()
{
    QFETCH(QString, store);
    QFETCH(QString, status);
    QTemporaryDir dir;
    const QString path = configHome.filePath(QStringLiteral("Lensmark/Lensmark.conf"));
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    const QString lens = dir.filePath(QStringLiteral("lens.yaml"));
    QByteArray bytes;
    if (store == QLatin1String("fifo store")) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else {
        if (store == QLatin1String("deep lens")) {
            QFile file(lens);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("%YAML:1.0\n---\ndeep: " + QByteArray("- ").repeated(50000) + "x\n");
        } else if (store == QLatin1String("fifo lens")) {
            QCOMPARE(::mkfifo(QFile::encodeName(lens).constData(), 0600), 0);
        }
        bytes = store == QLatin1String("garbage") ? QByteArray("[workArea\ncornerX=5\n")
                                                  : "[workArea]\ncornerX=5\nlens=" + lens.toUtf8() + "\n";
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    window = std::make_unique<WorkAreaWindow>();
    const QString expected = QString(status).replace(QStringLiteral("@S"), path).replace(QStringLiteral("@L"), lens);
    QVERIFY2(text("statusLabel").contains(expected), qPrintable(text("statusLabel")));
    QVERIFY(window->placement() == WorkAreaSettings());

    // A change is used; over a store that cannot be trusted it is not stored, and the window says so.
    auto* xAxis = window->findChild<QComboBox*>(QStringLiteral("xAxisCombo"));
    xAxis->setCurrentIndex(1);
    emit xAxis->activated(1);
    QCOMPARE(window->placement().xRight, false);
    if (store == QLatin1String("garbage") || store == QLatin1String("fifo store")) {
        QVERIFY2(text("statusLabel").startsWith(QStringLiteral("The placement is used but not stored: The settings file ")
                     + path),
            qPrintable(text("statusLabel")));
        struct stat info = {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        if (store == QLatin1String("fifo store")) {
            QVERIFY(S_ISFIFO(info.st_mode));
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), bytes);
        }
    } else {
        QString problem;
        QCOMPARE(WorkAreaSettings::loadStored(&problem).xRight, false);
    }
}

void WorkAreaWindowTest::program_drawnWhereTheJobWillLand_data()
{
    QTest::addColumn<bool>("originOffset");
    QTest::addColumn<QPointF>("shift"); // where the facade's rewriting puts the program's origin
    QTest::newRow("no machine, no offset") << false << QPointF(0, 0);
    // The facade's rewriting of G30 sets the first work coordinate system's origin 5 mm beyond the offset it
    // is given; the program below works in that system.
    QTest::newRow("origin offset 10, 20") << true << QPointF(15, 25);
}

// Burning moves are drawn in red on the view where the correction's viewFromMachine puts their machine
// points; mirrored in Y they would land on the dark empty area.
void WorkAreaWindowTest::program_drawnWhereTheJobWillLand()
{
    QFETCH(bool, originOffset);
    QFETCH(QPointF, shift);
    if (originOffset) {
        QVERIFY(attach());
        machine->setOriginOffset(true, 10.0, 20.0);
        QVERIFY(machine->isOriginOffsetEnabled());
    } else {
        openWindow();
    }
    window->setProgram(
        QStringLiteral("G30\nG54\nG90\nG0 X50 Y40\nM3 S500\nG1 X150 Y120 F1000\nG1 X150 Y40\nM5\nG0 X0 Y0\n"),
        QStringLiteral("test.gcode"));
    // Read and drawn off the window's thread: the window has returned before.
    QCOMPARE(text("programLabel"), QStringLiteral("test.gcode: reading …"));
    QTRY_VERIFY_WITH_TIMEOUT(!window->isDrawingProgram() && !text("programLabel").endsWith(QStringLiteral("…")), 10000);
    QVERIFY2(text("programLabel").startsWith(QStringLiteral("test.gcode: ")), qPrintable(text("programLabel")));
    QVERIFY2(text("programLabel").contains(QStringLiteral("2 burning, within X %1 to %2")
                                               .arg(50 + shift.x(), 0, 'f', 1)
                                               .arg(150 + shift.x(), 0, 'f', 1)),
        qPrintable(text("programLabel")));

    const auto checkDrawn = [&] {
        const QImage drawn = view()->grab().toImage();
        const QRectF picture = view()->pictureRect();
        const double k = picture.width() / window->correction().viewSize().width;
        const auto onWidget = [&](QPointF machinePoint) {
            const QPointF viewPx = window->correction().viewFromMachine(machinePoint + shift);
            return (picture.topLeft() + viewPx * k).toPoint();
        };
        // On the diagonal burning move, away from the box drawn around the burning moves.
        for (const QPointF& onLine : { QPointF(75, 60), QPointF(100, 80), QPointF(125, 100) }) {
            const QPoint at = onWidget(onLine);
            QVERIFY2(burnRedNear(drawn, at),
                qPrintable(QStringLiteral("(%1, %2): %3").arg(at.x()).arg(at.y()).arg(drawn.pixel(at), 0, 16)));
            const QPoint mirrored = onWidget(QPointF(onLine.x(), 198 - onLine.y() - 2 * shift.y()));
            QVERIFY(!burnRedNear(drawn, mirrored));
        }
    };
    checkDrawn();
    // A larger window: the path is drawn again for the larger picture.
    const QRectF before = view()->pictureRect();
    window->resize(window->width() + 300, window->height() + 200);
    QTRY_VERIFY(view()->pictureRect().width() > before.width() + 100);
    QTRY_VERIFY_WITH_TIMEOUT(!window->isDrawingProgram(), 10000);
    checkDrawn();
}

void WorkAreaWindowTest::programFile_problemsInWords_data()
{
    QTest::addColumn<QByteArray>("content"); // empty: no file at all
    QTest::addColumn<bool>("opened");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("program");
    QTest::newRow("no such file") << QByteArray() << false << "Program not opened: %1 cannot be read (" << "No program";
    QTest::newRow("a folder") << QByteArray("folder") << false << "Program not opened: %1 cannot be read (" << "No program";
    QTest::newRow("white space only") << QByteArray(" \n\n") << false << "Program not opened: %1 holds nothing to send"
                                      << "No program";
    QTest::newRow("binary") << QByteArray("G0 X1\0\x01\x02", 8) << false
                            << "Program not opened: %1 is not text: a zero byte" << "No program";
    QTest::newRow("a line that cannot be read")
        << QByteArray("G0 X10 Y10\nM3 S300\nG1 X Y20\nG1 X30 Y30\n") << true << "Opened %1."
        << "program.gcode: 2 moves, 1 burning, within X 10.0 to 30.0, Y 10.0 to 30.0 mm. 1 line could not be read "
           "and moves nothing: line 3: X has no number.";
}

void WorkAreaWindowTest::programFile_problemsInWords()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, opened);
    QFETCH(QString, status);
    QFETCH(QString, program);
    openWindow();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("program.gcode"));
    if (content == "folder") {
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("program.gcode")));
    } else if (!content.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    QCOMPARE(window->openProgramFile(path), opened);
    QVERIFY2(text("statusLabel").startsWith(status.arg(path)), qPrintable(text("statusLabel")));
    QTRY_VERIFY_WITH_TIMEOUT(!window->isDrawingProgram(), 10000);
    QVERIFY2(text("programLabel").startsWith(program), qPrintable(text("programLabel")));
}

void WorkAreaWindowTest::toolPath_burnBoundsSpanEveryBurningMove_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QRectF>("burning");
    QTest::addColumn<QRectF>("all");
    QTest::newRow("one line along X: a box of no height")
        << "G0 X50 Y40\nM3 S500\nG1 X150 Y40 F1000\nM5\nG0 X0 Y0" << QRectF(50, 40, 100, 0) << QRectF(0, 0, 150, 40);
    QTest::newRow("two lines, the box spans both")
        << "G0 X50 Y40\nM3 S500\nG1 X150 Y40 F1000\nG1 X150 Y120\nM5" << QRectF(50, 40, 100, 80)
        << QRectF(0, 0, 150, 120);
    QTest::newRow("a travel away from the origin first") << "G0 X10 Y10\nG0 X20 Y30\nM3 S1\nG1 X25 Y30"
                                                         << QRectF(20, 30, 5, 0) << QRectF(0, 0, 25, 30);
}

// The boxes around a program's moves start at the first point and grow by every one after it, also when
// the box so far has no width or height.
void WorkAreaWindowTest::toolPath_burnBoundsSpanEveryBurningMove()
{
    QFETCH(QString, program);
    QFETCH(QRectF, burning);
    QFETCH(QRectF, all);
    const ToolPath path = ToolPath::fromProgram(program);
    QCOMPARE(path.burnBounds(), burning);
    QCOMPARE(path.bounds(), all);
}

void WorkAreaWindowTest::largeProgram_closedDestroyedOrReplacedWhileDrawn_stopsAtOnce_data()
{
    QTest::addColumn<QString>("then");
    QTest::newRow("the window closed") << "close";
    QTest::newRow("the window destroyed") << "destroy";
    QTest::newRow("another program given") << "replace";
}

// A drawing that nobody will see stops within moments: the thread pool (which the application's end waits
// for) is idle again within 2 s, where drawing on would take far longer. A closed window draws again when
// shown; a program given in place of the one being drawn is drawn at once.
void WorkAreaWindowTest::largeProgram_closedDestroyedOrReplacedWhileDrawn_stopsAtOnce()
{
    QFETCH(QString, then);
    static const QString large = rasterprogram::crossingLines(2000000);
    openWindow();
    window->setProgram(large, QStringLiteral("large.gcode"));
    QVERIFY(window->isDrawingProgram());
    QTest::qWait(300); // well into reading it, or drawing it

    QElapsedTimer bound;
    bound.start();
    if (then == QLatin1String("close")) {
        QVERIFY(window->close());
    } else if (then == QLatin1String("destroy")) {
        window.reset();
    } else {
        window->setProgram(
            QStringLiteral("G0 X10 Y10\nM3 S500\nG1 X40 Y30\n"), QStringLiteral("small.gcode"));
        QTRY_VERIFY_WITH_TIMEOUT(
            text("programLabel").startsWith(QStringLiteral("small.gcode: 2 moves, 1 burning")), 2000);
    }
    QVERIFY2(QThreadPool::globalInstance()->waitForDone(int(std::max<qint64>(0, 2000 - bound.elapsed()))),
        qPrintable(QStringLiteral("still drawing %1 ms after").arg(bound.elapsed())));
    qInfo("idle %lld ms after", bound.elapsed());

    if (then == QLatin1String("close")) {
        QTRY_VERIFY(!window->isDrawingProgram()); // its end is delivered to the window
        QCOMPARE(text("programLabel"), QStringLiteral("large.gcode: reading …"));
        window->show();
        QVERIFY(window->isDrawingProgram()); // what was left undrawn is due again
    }
}

// One program: opened in the window it is the facade's and shows in the console; edited in the console it is
// drawn in the window; and the window's Start and the console's Start send the machine the same bytes.
namespace {
// The console, with a file dropped on it as the window system would.
struct DropTarget : DebugWindow {
    using DebugWindow::dropEvent;
};
}

void WorkAreaWindowTest::program_oneForTheWindowAndTheConsole()
{
    QVERIFY(attach());
    DropTarget console;
    console.setMachine(machine.get());
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("square.gcode"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("G21 G90\nG0 X10 Y10\nM3 S100\nG1 X30 Y10 F3000\nG1 X30 Y30\nM5\nG0 X0 Y0\n");
    file.close();
    QVERIFY(window->openProgramFile(path));
    QCOMPARE(machine->programSource(), QStringLiteral("square.gcode"));
    QVERIFY(machine->programText().contains(QStringLiteral("G1 X30 Y30")));
    QCOMPARE(console.program(), machine->programText());

    // Each Start, after the machine has settled: the G-code lines the machine received (none when it did not
    // settle).
    const auto settled = [&] {
        return QTest::qWaitFor(
            [&] { return machine->machineState().job() == JobState::None && !emulator->isMoving(); }, 15000);
    };
    const auto linesOfAJob = [&](const std::function<void()>& start) -> QStringList {
        if (!settled())
            return {};
        emulator->clearRecords();
        start();
        if (!QTest::qWaitFor([&] { return emulator->receivedLines().contains(QStringLiteral("G30")); }, 15000) || !settled())
            return {};
        return emulator->receivedLines();
    };
    const QStringList fromConsole = linesOfAJob([&] { console.onStartButtonPushed(); });
    const QStringList fromWindow
        = linesOfAJob([&] { QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("startButton")), Qt::LeftButton); });
    QVERIFY(fromConsole.contains(QStringLiteral("G1 X30 Y30")));
    QCOMPARE(fromWindow, fromConsole);
    QVERIFY2(text("statusLabel").startsWith(QStringLiteral("Running square.gcode")), qPrintable(text("statusLabel")));

    // Placed in the window's fields (centre at 150, 90, turned a quarter), both Starts send the placed job: the
    // square's corner (10, 10), 10 mm left of and below its centre (20, 20), lands 10 right of and below the
    // new centre.
    QTRY_VERIFY(!window->jobDesignBox().isNull());
    for (const auto& [name, value] : { std::pair { "placeXSpin", 150.0 }, { "placeYSpin", 90.0 }, { "angleSpin", 90.0 } }) {
        auto* spin = window->findChild<QDoubleSpinBox*>(QLatin1String(name));
        spin->setValue(value);
        emit spin->editingFinished();
    }
    QCOMPARE(machine->placement().map(QPointF(10, 10)), QPointF(160, 80));
    QCOMPARE(console.findChild<QLabel*>(QStringLiteral("placementLabel"))->text(),
        QString::fromUtf8("Runs placed: the program's point (20.0, 20.0) at X 150.0 Y 90.0 mm, turned 90.0\u00b0."));
    const QStringList placedFromWindow
        = linesOfAJob([&] { QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("startButton")), Qt::LeftButton); });
    const QStringList placedFromConsole = linesOfAJob([&] { console.onStartButtonPushed(); });
    QVERIFY2(placedFromWindow.contains(QStringLiteral("G0 X160 Y80")), qPrintable(placedFromWindow.join(QLatin1String(" | "))));
    QCOMPARE(placedFromConsole, placedFromWindow);

    // A file dropped on the console is a new job: as designed.
    QMimeData dropped;
    dropped.setUrls({ QUrl::fromLocalFile(path) });
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
    drop.setAccepted(false);
    console.dropEvent(&drop);
    QVERIFY(drop.isAccepted());
    QVERIFY(machine->placement().isIdentity());

    // Typed in the console, it is the program the window draws and names.
    console.findChild<QTextEdit*>(QStringLiteral("gcodeTextBox"))->setPlainText(QStringLiteral("G0 X5 Y5\nM3 S1\nG1 X50 Y5 F100\nM5"));
    QTRY_COMPARE_WITH_TIMEOUT(machine->programSource(), QStringLiteral("The console's program"), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(text("programLabel").startsWith(QStringLiteral("The console's program: 2 moves, 1 burning")), 5000);
}

// Frame runs the head around the box of what the program burns, laser off: every corner passed, nothing burnt.
// Without a program, nothing is sent and the status says why.
void WorkAreaWindowTest::frame_passesTheBoxCornersAndBurnsNothing()
{
    QVERIFY(attach());
    QPushButton* frame = window->findChild<QPushButton*>(QStringLiteral("frameButton"));
    QTest::mouseClick(frame, Qt::LeftButton);
    QCOMPARE(text("statusLabel"), QStringLiteral("The job was not framed: there is no program."));
    QTRY_VERIFY_WITH_TIMEOUT(machine->machineState().job() == JobState::None && !emulator->isMoving(), 15000);
    emulator->clearRecords();

    window->setProgram(QStringLiteral("G21 G90\nG0 X0 Y0\nG0 X10 Y12\nM3 S300\nG1 X30 Y12 F3000\nG1 X30 Y40\nM5\nG0 X0 Y0"),
        QStringLiteral("box.gcode"));
    QTest::mouseClick(frame, Qt::LeftButton);
    QCOMPARE(text("statusLabel"),
        QStringLiteral("Framing box.gcode, the laser off: (10.0, 12.0), (30.0, 12.0), (30.0, 40.0), (10.0, 40.0) mm."));
    // As designed, then centred at 150, 90 and turned a quarter: the box's bottom-left corner (10, 12) lies
    // 10 left and 14 below the centre (20, 26), and turned it lies 14 right and 10 below the new centre.
    const QList<QStringList> framed { { "G0 X10 Y12", "G0 X30 Y12", "G0 X30 Y40", "G0 X10 Y40" },
        { "G0 X164 Y80", "G0 X164 Y100", "G0 X136 Y100", "G0 X136 Y80" } };
    for (const QStringList& corners : framed) {
        if (corners != framed.first()) {
            QTRY_VERIFY(!window->jobDesignBox().isNull());
            window->setJobPlacement(JobPlacement { 90.0, window->jobDesignBox().center(), QPointF(150, 90) });
            emulator->clearRecords();
            QTest::mouseClick(frame, Qt::LeftButton);
            QVERIFY2(text("statusLabel").startsWith(QStringLiteral("Framing box.gcode")), qPrintable(text("statusLabel")));
        }
        QTRY_VERIFY_WITH_TIMEOUT(emulator->receivedLines().contains(corners.first()) && emulator->executedLineCount() > 6, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(machine->machineState().job() == JobState::None && !emulator->isMoving(), 15000);
        const QStringList lines = emulator->receivedLines();
        QVERIFY(lines.indexOf(QStringLiteral("M5")) < lines.indexOf(corners.first()));
        for (const QString& corner : corners)
            QVERIFY2(lines.contains(corner), qPrintable(lines.join(QLatin1String(" | "))));
        QVERIFY(emulator->burntSegments().empty());
    }
}

QTEST_MAIN(WorkAreaWindowTest)
#include "tst_workareawindow.moc"
