// The main window: its initial look, its states, the capture-button logic that needs no machine, the three
// panes for a shown frame, and the status bar against an emulated machine found through the facade.

#include "aspectratiopixmaplabel.h"
#include "logcapture.h"
#include "machine.h"
#include "camerascene.h"
#include "mainwindow.h"
#include "focusview.h"
#include "mirabel.h"
#include "portcatalog.h"
#include "rig.h"
#include "downloadmark.h"
#include "workareawindow.h"

#include <QBuffer>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScopeGuard>
#include <QSerialPort>
#include <QtTest>
#include <memory>
#include <opencv2/imgproc.hpp>

// init builds a fresh MainWindow before every test and cleanup destroys it, then the emulator,
// then the registered ports. Tests that need a machine rebuild the window with startWithMachine.
class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void connectionDetail_tellsWhyNoMachineOrWhichOne_data();
    void connectionDetail_tellsWhyNoMachineOrWhichOne();
    void failedFrame_messageNamesThePressesTheButtonNeeds();
    void frameStatus_lastFrameStaysWhileTheNextComes();
    void statusTexts_fitAtDefaultSize_data();
    void statusTexts_fitAtDefaultSize();
    void capturingAndClosing_logNoNoise();
    void workAreaButton_opensOneWorkAreaWindow();

    void initialWindow_isDisconnectedWithPlaceholderPanes();
    void setUiState_setsStatusItems_data();
    void setUiState_setsStatusItems();
    void setUiState_unknownValue_changesNothing();
    void captureButton_withoutMachine_staysDisconnected();
    void detachedFacade_captureHasNoEffect();
    void shownImage_landsInAllThreePanes();
    void shownImage_matchesStraightforwardFramePath_data();
    void shownImage_matchesStraightforwardFramePath();
    void nullImage_logsAndLeavesPanes();
    void imageWhileStopped_isDropped();
    void previewPress_movesZoomRegion_data();
    void previewPress_movesZoomRegion();
    void zoomRegion_beyondSmallImage_isZeroFilled();
    void laplacian_ofUniformImage_isBlack();
    void laplacian_ofSharpEdge_isBrightLine();
    void laplacian_ofOneChannelFrame_isThatOfItsGrey_data();
    void laplacian_ofOneChannelFrame_isThatOfItsGrey();
    void focusScore_peaksAtTheFocalPlaneAndHoldsTheBest();
    void focusScore_isTheLaplaciansVariance();
    void focusScore_newZoomRegionStartsItsOwnBest();
    void label_beforeAnyPixmap_keepsOwnHeight();
    void label_scalesKeepingAspect();

private:
    // Panes and status labels are found by object name. text() dereferences the result, so the
    // name it is given must exist.
    AspectRatioPixmapLabel* label(const char* name) const
    {
        return window->findChild<AspectRatioPixmapLabel*>(QLatin1String(name));
    }
    QPushButton* button() const { return window->findChild<QPushButton*>(QStringLiteral("captureButton")); }
    QString text(const char* name) const { return window->findChild<QLabel*>(QLatin1String(name))->text(); }
    // Takes an int so that a test can pass a value that is not one of the window's states.
    void setUiState(int state) { window->setUiState(state); }
    // Checks the button first because onCaptureFinished drops a frame while the button is
    // unchecked, as imageWhileStopped_isDropped shows.
    void showFrame(const QImage& image)
    {
        button()->setChecked(true);
        window->onCaptureFinished(image);
    }
    // Reads the zoom pane's top-left pixel back into frame coordinates; it works only on frames
    // from coordinateImage.
    QPoint zoomOrigin() const;
    // The window started afresh with an emulated machine plugged in on a port of the given description.
    bool startWithMachine(MachineEmulator* emulator, const QString& description);
    // The window started with a camera machine and waited for until connected; null if it did not connect.
    KestrelEmulator* startWithCamera(const KestrelEmulator::Settings& settings = rig::cameraSettings());

    // Declared before window, so at destruction the window goes first, in the same order cleanup
    // uses, and the machine outlives the window's port.
    std::unique_ptr<MachineEmulator> machine;
    std::unique_ptr<MainWindow> window;
};

namespace {
// Every pixel tells where it came from: red and green the low bytes of x and y, blue their high bits.
QImage coordinateImage(int w, int h)
{
    // Red holds x & 0xff and green y & 0xff; blue holds x >> 8 in its low four bits and y >> 8 in
    // its high four. Example: (701, 526) gives red 189, green 14, blue 0x22. Coordinates up to
    // 4095 are encoded this way.
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = qRgb(x & 0xff, y & 0xff, (x >> 8) | ((y >> 8) << 4));
    }
    return image;
}

// A frame as the camera sends it: text, fine lines and shading, through a JPEG round trip.
QImage cameraLikeFrame(bool grey = false)
{
    // Anti-aliased lines of varying width and rows of text give fine detail, and the JPEG round
    // trip at quality 85 adds the artefacts of a real frame.
    QImage scene(1600, 1200, QImage::Format_RGB32);
    scene.fill(qRgb(190, 180, 160));
    QPainter p(&scene);
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 80; ++i) {
        p.setPen(QPen(QColor(20 + i, 30, 40), 1 + i % 3));
        p.drawLine(100 + i * 17, 80, 60 + i * 19, 1100);
    }
    QFont font;
    font.setPixelSize(28);
    p.setFont(font);
    for (int row = 0; row < 20; ++row)
        p.drawText(200, 100 + row * 50, QStringLiteral("Lensmark focus target %1 ABCDEFGHIJ 0123456789").arg(row));
    p.end();
    // Converting to grey before encoding makes the decoded JPEG Grayscale8, as the grey row of
    // shownImage_matchesStraightforwardFramePath_data expects.
    if (grey)
        scene = scene.convertToFormat(QImage::Format_Grayscale8);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    scene.save(&buffer, "JPG", 85);
    return QImage::fromData(jpeg, "JPG");
}

// Returns the scaled pixmap the pane displays, as opposed to sourcePixmap, the full-size image it
// keeps.
QImage shown(const AspectRatioPixmapLabel* label) { return label->pixmap(Qt::ReturnByValue).toImage(); }
}

// The head passes the focal plane: the emulator's camera picture blurs by the distance. The score (the
// Laplacian's variance) rises to its peak at focus and falls after it; the best is held until Start.
void MainWindowTest::focusScore_peaksAtTheFocalPlaneAndHoldsTheBest()
{
    // Each frame comes from a new CameraScene built from the same options, so frames differ only
    // by defocus.
    const CameraScene scene;
    const auto frameAt = [&](double defocus) {
        return QImage::fromData(CameraScene(scene.options()).jpeg(defocus), "JPG").convertToFormat(QImage::Format_RGB32);
    };
    // Captures: 1 frame score, 2 frame best, 3 frame percent, 4 zoom score, 5 zoom best, 6 zoom
    // percent.
    const QRegularExpression score(QStringLiteral("^Focus  frame ([0-9.]+) \\(best ([0-9.]+), (\\d+) %\\)   zoom ([0-9.]+) \\(best ([0-9.]+), (\\d+) %\\)$"));
    QVector<double> frames, bests;
    // Defocus runs from -3 to 3 through 0, so the score should rise, peak at the middle frame and
    // fall.
    for (double defocus : { -3.0, -1.5, 0.0, 1.5, 3.0 }) {
        showFrame(frameAt(defocus));
        const auto m = score.match(text("focusScoreLabel"));
        QVERIFY2(m.hasMatch(), qPrintable(text("focusScoreLabel")));
        frames << m.captured(1).toDouble();
        bests << m.captured(2).toDouble();
        QVERIFY(m.captured(4).toDouble() > 0);
    }
    QVERIFY(frames[0] < frames[1] && frames[1] < frames[2]);
    QVERIFY(frames[2] > frames[3] && frames[3] > frames[4]);
    // The best after the last frame is still the peak from the middle frame, not the latest,
    // lower, score.
    QCOMPARE(bests[4], frames[2]); // held after the peak
    QVERIFY(text("focusScoreLabel").contains(QStringLiteral("best ") + QString::number(frames[2], 'f', 1)));
    // After the reset the next frame becomes the best on its own. Defocus 3.0 again gives the same
    // score as the last frame, so that score shows as best at 100 %.
    window->restartFocusPeak(); // what Start does
    showFrame(frameAt(3.0));
    QVERIFY(text("focusScoreLabel").contains(QStringLiteral("(best %1, 100 %)").arg(frames[4], 0, 'f', 1)));
}

// The zoom's best is that of its own region: a press within the same region keeps it, a press elsewhere
// starts it afresh (no "89 %" of another region's best), and the frame's best is not touched.
void MainWindowTest::focusScore_newZoomRegionStartsItsOwnBest()
{
    // A fine checkerboard of the given contrast.
    const auto pattern = [](int contrast) {
        QImage frame(1600, 1200, QImage::Format_RGB32);
        for (int y = 0; y < frame.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(frame.scanLine(y));
            for (int x = 0; x < frame.width(); ++x) {
                // Squares 3 pixels wide alternate between 128 + contrast / 2 and 128 - contrast /
                // 2. A contrast of 250 gives 253 and 3; 60 gives 158 and 98, a softer pattern with
                // a lower Laplacian variance.
                const int v = 128 + (((x / 3) + (y / 3)) % 2 ? contrast : -contrast) / 2;
                line[x] = qRgb(v, v, v);
            }
        }
        return frame;
    };
    const QRegularExpression score(QStringLiteral(
        "^Focus  frame ([0-9.]+) \\(best ([0-9.]+), (\\d+) %\\)   zoom ([0-9.]+) \\(best ([0-9.]+), (\\d+) %\\)$"));
    struct Scores {
        // The values stay -1 when the label does not match the pattern, so a format change shows
        // up as failed comparisons.
        double frameBest = -1, zoom = -1, zoomBest = -1;
        int zoomPercent = -1;
    };
    const auto scores = [&] {
        const auto m = score.match(text("focusScoreLabel"));
        Scores s;
        if (m.hasMatch())
            s = Scores { m.captured(2).toDouble(), m.captured(4).toDouble(), m.captured(5).toDouble(), m.captured(6).toInt() };
        return s;
    };
    AspectRatioPixmapLabel* preview = label("previewLabel");
    // A 400 by 300 pane shows the 1600 by 1200 frame at a quarter of its size, so presses map back
    // with a factor of 4.
    preview->resize(400, 300);
    const auto press = [&](QPointF at) {
        QMouseEvent event(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(preview, &event);
    };

    showFrame(pattern(250));
    const Scores sharp = scores();
    QVERIFY2(sharp.zoom > 0 && sharp.zoomBest == sharp.zoom, qPrintable(text("focusScoreLabel")));
    showFrame(pattern(60)); // the camera blurs: the best is held
    const Scores blurred = scores();
    // The softer pattern scores well under a quarter of the sharp one, while the best stays that
    // of the sharp frame.
    QVERIFY2(blurred.zoom > 0 && blurred.zoom < sharp.zoom / 4, qPrintable(text("focusScoreLabel")));
    QCOMPARE(blurred.zoomBest, sharp.zoomBest);

    press(QPointF(200.4, 150.4)); // the same region (800, 600)
    // A press inside the current region keeps its best, so the percentage of the blurred frame
    // stays under 100.
    QCOMPARE(scores().zoomBest, sharp.zoomBest);
    QVERIFY(scores().zoomPercent < 100);

    // A press far away gives a new region, whose best starts from the current frame: equal to its
    // score, 100 %, with the frame's own best untouched.
    press(QPointF(30, 30)); // region (21, 16)
    const Scores elsewhere = scores();
    QCOMPARE(elsewhere.zoomBest, elsewhere.zoom);
    QCOMPARE(elsewhere.zoomPercent, 100);
    QCOMPARE(elsewhere.frameBest, sharp.frameBest);
}

// The fast integer sums give the variance OpenCV computes, over the frame and over a region at its edge.
void MainWindowTest::focusScore_isTheLaplaciansVariance()
{
    // Uniform random noise across all four channels gives a large and varied Laplacian to compare
    // against.
    cv::Mat noise(1200, 1600, CV_8UC4);
    cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(256));
    const QImage frame = Mirabel::cvMatToQImage(noise).convertToFormat(QImage::Format_RGB32);
    FocusView view;
    view.render(frame);
    cv::Mat gray, laplacian;
    cv::cvtColor(noise, gray, cv::COLOR_RGBA2GRAY);
    cv::Laplacian(gray, laplacian, CV_16S, 3);
    // The whole frame, a region hanging past the bottom-right corner, and a small odd-sized
    // region. The reference is clipped to the frame, so the hanging region must be scored on its
    // inside part only.
    for (const QRect& region : { QRect(0, 0, 1600, 1200), QRect(1500, 1100, 200, 150), QRect(3, 5, 129, 7) }) {
        const QRect inside = region.intersected(QRect(0, 0, 1600, 1200));
        cv::Scalar mean, deviation;
        cv::meanStdDev(laplacian(cv::Rect(inside.x(), inside.y(), inside.width(), inside.height())), mean, deviation);
        // The reference variance is the square of OpenCV's standard deviation of the 16-bit
        // Laplacian; it must agree to within one part in a million.
        const double expected = deviation[0] * deviation[0];
        QVERIFY2(std::abs(view.variance(region) - expected) <= 1e-6 * expected,
            qPrintable(QStringLiteral("%1 against %2").arg(view.variance(region)).arg(expected)));
    }
    // With no region given, variance covers the whole frame.
    QCOMPARE(view.variance(), view.variance(QRect(0, 0, 1600, 1200)));
    // A region entirely outside the frame scores 0.
    QCOMPARE(view.variance(QRect(2000, 2000, 10, 10)), 0.0);
}

// Only the ports a test plugs in are seen, whatever the computer running it has.
void MainWindowTest::initTestCase() { PortCatalog::setSystemPortsListed(false); }

// Each test starts from a window in its initial state, with no machine and no ports.
void MainWindowTest::init() { window = std::make_unique<MainWindow>(); }

void MainWindowTest::cleanup()
{
    window.reset(); // stops the worker thread and closes the port before the machine goes
    machine.reset();
    // Removes ports added by startWithMachine so that the next test's window finds none.
    PortCatalog::clearExtraPorts();
}

// The old window is destroyed first so that it lets go of its port before the old emulator is
// replaced. The member takes ownership of the emulator even if start fails. The port is added to
// the catalog before the new window is built, so the new window can find it.
bool MainWindowTest::startWithMachine(MachineEmulator* emulator, const QString& description)
{
    window.reset();
    machine.reset(emulator);
    if (!machine->start())
        return false;
    PortCatalog::addExtraPort(machine->portLocation(), description);
    window = std::make_unique<MainWindow>();
    return true;
}

// The camera stays owned by the machine member, so the returned pointer is valid until cleanup.
// The wait polls the state label for up to 10 s.
KestrelEmulator* MainWindowTest::startWithCamera(const KestrelEmulator::Settings& settings)
{
    auto* camera = new KestrelEmulator(settings);
    if (!startWithMachine(camera, rig::kUsbSerialPort))
        return nullptr;
    const bool connected
        = QTest::qWaitFor([&] { return text("connectionStateLabel") == QLatin1String("Connected"); }, 10000);
    return connected ? camera : nullptr;
}

namespace {
// The five setups behind the connection detail: no port, a port another program holds, the older
// family on a port described as the camera's, the camera machine, and the older family on its own
// kind of port.
enum class Plugged { Nothing, PortHeldElsewhere, LegacyOnCameraPort, Camera, Legacy };
}
Q_DECLARE_METATYPE(Plugged)

// Beside "Connected" or "Disconnected" the status bar says which machine is attached or why none is.
void MainWindowTest::connectionDetail_tellsWhyNoMachineOrWhichOne_data()
{
    // Every detail part must appear in the label. Any "%1" in a part is replaced by the plugged
    // port's location.
    QTest::addColumn<Plugged>("plugged");
    QTest::addColumn<QString>("stateText");
    QTest::addColumn<QStringList>("detail");
    QTest::addColumn<bool>("downloadCutShort"); // a firmware download's mark is left from before
    QTest::newRow("no port") << Plugged::Nothing << "Disconnected"
                             << QStringList { "No port of a known kind: connect the machine by USB and switch it on" } << false;
    QTest::newRow("port held by another program")
        << Plugged::PortHeldElsewhere << "Disconnected"
        << QStringList { "Port %1 cannot be opened: busy: another program has it open" } << false;
    QTest::newRow("no machine answers") << Plugged::LegacyOnCameraPort << "Disconnected"
                                        << QStringList { "No machine identified itself on port %1 (" } << false;
    QTest::newRow("no machine answers after a download cut short")
        << Plugged::LegacyOnCameraPort << "Disconnected"
        << QStringList { "No machine identified itself on port %1 (", "A firmware download that began",
               "may still be waiting in that download" }
        << true;
    QTest::newRow("camera machine") << Plugged::Camera << "Connected"
                                    << QStringList { "Camera machine ", ", firmware 1.1.0 on %1" } << false;
    QTest::newRow("older family") << Plugged::Legacy << "Connected"
                                  << QStringList { "Machine of the older family TanagerLaserCo2, firmware 1.4 on %1",
                                         ". This machine has no camera" } << false;
}

void MainWindowTest::connectionDetail_tellsWhyNoMachineOrWhichOne()
{
    QFETCH(Plugged, plugged);
    QFETCH(QString, stateText);
    QFETCH(QStringList, detail);
    QFETCH(bool, downloadCutShort);
    // Points XDG_DATA_HOME at a temporary directory so a download mark is written there and not in
    // the user's data. The scope guard puts the variable back even when a check returns early.
    QTemporaryDir dataHome;
    const QByteArray dataHomeBefore = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
    const auto restore = qScopeGuard([&] { qputenv("XDG_DATA_HOME", dataHomeBefore); });
    if (downloadCutShort)
        QVERIFY(DownloadMark::set());
    // Declared outside the switch so this port stays open for the whole test, keeping the window
    // from opening it.
    QSerialPort otherProgram;
    switch (plugged) {
    case Plugged::Nothing:
        break;
    case Plugged::PortHeldElsewhere:
    case Plugged::Camera: {
        auto* camera = new KestrelEmulator(rig::cameraSettings());
        // The emulator is started and its port opened here first, so it is already held when the
        // window looks for it.
        if (plugged == Plugged::PortHeldElsewhere) {
            QVERIFY(camera->start());
            QVERIFY(rig::openOn(otherProgram, *camera));
        }
        QVERIFY(startWithMachine(camera, rig::kUsbSerialPort));
        break;
    }
    case Plugged::LegacyOnCameraPort:
        QVERIFY(startWithMachine(new TanagerEmulator(rig::legacySettings()), rig::kUsbSerialPort));
        break;
    case Plugged::Legacy:
        QVERIFY(startWithMachine(new TanagerEmulator(rig::legacySettings(QStringLiteral("TanagerLaserCo2"), QStringLiteral("1.4"))),
            rig::kVirtualComPort));
        break;
    }
    // Empty when nothing is plugged; the "no port" row has no "%1" to fill.
    const QString location = machine ? machine->portLocation() : QString();
    const auto shows = [&] {
        const QString said = text("connectionDetailLabel");
        for (const QString& part : detail) {
            if (!said.contains(part.contains(QLatin1String("%1")) ? part.arg(location) : part))
                return false;
        }
        return true;
    };
    // Waits for the detail first, then for the state, then checks the detail again so that it
    // still holds once the state has settled.
    QTRY_VERIFY2_WITH_TIMEOUT(shows(), qPrintable(text("connectionDetailLabel")), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(text("connectionStateLabel"), stateText, 10000);
    QVERIFY2(shows(), qPrintable(text("connectionDetailLabel")));
    const QLabel* detailLabel = window->findChild<QLabel*>(QStringLiteral("connectionDetailLabel"));
    if (plugged == Plugged::PortHeldElsewhere) {
        // The port's own error is left to the tooltip, which holds the whole text.
        QVERIFY(!detailLabel->text().contains(QStringLiteral("PermissionError")));
        // Here the tooltip is the label's text followed by the port's own error in brackets; in
        // every other row the two are the same.
        QVERIFY(detailLabel->toolTip().startsWith(detailLabel->text() + QStringLiteral(" (PermissionError: ")));
    } else {
        QCOMPARE(detailLabel->toolTip(), detailLabel->text());
    }
    if (plugged == Plugged::Legacy) {
        // Start cannot begin capturing, and the status bar keeps saying why.
        QTest::mouseClick(button(), Qt::LeftButton);
        QVERIFY(!button()->isChecked());
        QVERIFY(text("connectionDetailLabel").endsWith(QStringLiteral("This machine has no camera")));
    }
}

// A refused frame stops the loop with the button still reading "Stop": the message asks for the presses
// the button needs as it reads then, and one press on "Start" after that captures again.
void MainWindowTest::failedFrame_messageNamesThePressesTheButtonNeeds()
{
    KestrelEmulator* camera = startWithCamera();
    QVERIFY(camera);
    // The emulator is made to refuse the capture step, so the first frame fails.
    rig::changeFaults(*camera, [](EmulatorFaults& f) { f.refusals << KestrelStep::Capture; });
    const QString failed = QStringLiteral("The frame did not arrive whole; capturing stopped. ");
    // QtTest fails the test if this debug message is not logged, so the failure must go through
    // the window's logging.
    QTest::ignoreMessage(QtDebugMsg, "capture failed");
    QTest::mouseClick(button(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(text("frameStatusLabel").startsWith(failed), 10000);
    // The loop has stopped but the button still reads Stop, so the message asks for two presses.
    QCOMPARE(button()->text(), QStringLiteral("Stop"));
    QCOMPARE(text("frameStatusLabel"), failed + QStringLiteral("Press Stop, then Start to try again."));

    // Once pressed to Start, the message asks for one press only.
    QTest::mouseClick(button(), Qt::LeftButton);
    QCOMPARE(button()->text(), QStringLiteral("Start"));
    QCOMPARE(text("frameStatusLabel"), failed + QStringLiteral("Press Start to try again."));

    // With the refusal removed, a single press on Start captures again. The preview's centre must
    // then differ from the placeholder's dark grey 0xff202020.
    rig::changeFaults(*camera, [](EmulatorFaults& f) { f.refusals.clear(); });
    QTest::mouseClick(button(), Qt::LeftButton);
    QCOMPARE(button()->text(), QStringLiteral("Stop"));
    QVERIFY(!text("frameStatusLabel").startsWith(failed));
    QTRY_VERIFY_WITH_TIMEOUT(text("frameStatusLabel").startsWith(QStringLiteral("Last frame: ")), 10000);
    QVERIFY(label("previewLabel")->sourcePixmap().toImage().pixel(800, 600) != 0xff202020u);
}

// At a paced link the next frame is on its way for a while: the last frame's figures stay beside its
// progress, and once capturing stops and the frame in flight is in, only the last frame's figures remain.
void MainWindowTest::frameStatus_lastFrameStaysWhileTheNextComes()
{
    KestrelEmulator* camera = startWithCamera(rig::cameraSettings(QStringLiteral("1.1.0"), true, 400000));
    QVERIFY(camera);
    // The size of the first frame, in whole KB by integer division, as the status shows it.
    const QString lastFrame = QStringLiteral("Last frame: %1 KB in ").arg(camera->frameAt(0).size() / 1024);
    // Two lines: the last frame's size and time, then the next frame's progress as a percentage
    // and KB.
    const QRegularExpression both(QStringLiteral("^%1[0-9.]+ s\\nReceiving a frame: \\d+ % \\(\\d+ of \\d+ KB\\)$")
                                      .arg(QRegularExpression::escape(lastFrame)));
    QTest::mouseClick(button(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(text("frameStatusLabel").startsWith(QStringLiteral("Receiving a frame: ")), 10000);
    QTRY_VERIFY2_WITH_TIMEOUT(both.match(text("frameStatusLabel")).hasMatch(), qPrintable(text("frameStatusLabel")), 10000);
    // The second frame's figures carry the rate.
    QTRY_VERIFY_WITH_TIMEOUT(text("frameStatusLabel").contains(QStringLiteral(" frames a minute\nReceiving a frame: ")), 20000);
    QTest::mouseClick(button(), Qt::LeftButton);
    // Counts the captures asked for at Stop and waits until each has its reply, so the frame in
    // flight has arrived before the one-line check.
    const int asked = int(camera->captureRequestTimes().size());
    QTRY_COMPARE_WITH_TIMEOUT(int(camera->captureReplyEndTimes().size()), asked, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!text("frameStatusLabel").contains(QLatin1Char('\n')), 5000);
    QVERIFY2(text("frameStatusLabel").startsWith(lastFrame) && text("frameStatusLabel").endsWith(QStringLiteral(" frames a minute")),
        qPrintable(text("frameStatusLabel")));
}

// The work-area window is opened, and brought back, by the button on the version's line; there is one.
void MainWindowTest::workAreaButton_opensOneWorkAreaWindow()
{
    // The window is shown so that isVisible on the work-area window reflects real visibility.
    window->show();
    auto* open = window->findChild<QPushButton*>(QStringLiteral("workAreaButton"));
    QVERIFY(open);
    QCOMPARE(open->text(), QStringLiteral("Work area"));
    QTest::mouseClick(open, Qt::LeftButton);
    WorkAreaWindow* workArea = window->workAreaWindow();
    QVERIFY(workArea->isVisible());
    workArea->close();
    QTest::mouseClick(open, Qt::LeftButton);
    // A second press brings back the same window object rather than creating another.
    QCOMPARE(window->workAreaWindow(), workArea);
    QVERIFY(workArea->isVisible());
}

// At the window's default size every status text shows whole, inside the window: the focus figures with
// both parts, the frame figures with a frame on its way, the connection detail.
void MainWindowTest::statusTexts_fitAtDefaultSize_data()
{
    QTest::addColumn<QString>("labelName");
    // With an empty value the label keeps the text the window set; otherwise the test puts in the
    // longest text it expects.
    QTest::addColumn<QString>("widest"); // empty: as the window makes it
    QTest::newRow("focus figures of a noisy frame") << "focusScoreLabel" << QString();
    QTest::newRow("last frame and the next on its way")
        << "frameStatusLabel"
        << "Last frame: 9999 KB in 99.9 s, 99.9 frames a minute\nReceiving a frame: 99 % (9999 of 9999 KB)";
    QTest::newRow("no port") << "connectionDetailLabel" << QString();
    QTest::newRow("permission denied, with the fix")
        << "connectionDetailLabel"
        << "Port /dev/ttyUSB0 cannot be opened: permission denied; to use it, make your user a member of the group "
           "\"dialout\" that owns /dev/ttyUSB0 (sudo usermod -aG dialout $USER), then log in again";
    QTest::newRow("camera machine") << "connectionDetailLabel"
                                    << "Camera machine KestrelLaser, firmware 1.1.0 on /tmp/lensmark-emulator-Xq3vTz/ttyLM99999x9";
}

void MainWindowTest::statusTexts_fitAtDefaultSize()
{
    QFETCH(QString, labelName);
    QFETCH(QString, widest);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Noise: the largest Laplacian variances, so the longest figures.
    cv::Mat noise(1200, 1600, CV_8UC4);
    cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(256));
    showFrame(Mirabel::cvMatToQImage(noise).convertToFormat(QImage::Format_RGB32));
    QLabel* status = window->findChild<QLabel*>(labelName);
    QVERIFY(status);
    if (!widest.isEmpty())
        status->setText(widest);
    QVERIFY(!status->text().isEmpty());
    // Measures the text in the label's contents width, with its alignment and word-wrap flags and
    // no height limit. It must fit both ways, and the label must lie inside the window and be
    // visible.
    const auto fits = [&] {
        const QRect room = status->contentsRect();
        const int flags = int(status->alignment()) | (status->wordWrap() ? int(Qt::TextWordWrap) : 0);
        const QRect needed = status->fontMetrics().boundingRect(QRect(0, 0, room.width(), 10000), flags, status->text());
        const QRect placed(status->mapTo(window.get(), QPoint()), status->size());
        return needed.width() <= room.width() && needed.height() <= room.height() && window->rect().contains(placed)
            && status->isVisible();
    };
    // Retried because the layout settles only after events have been processed.
    QTRY_VERIFY2(fits(), qPrintable(QStringLiteral("%1 in %2 x %3").arg(status->text()).arg(status->width()).arg(status->height())));
    // The window must not have grown to make room for the text.
    QCOMPARE(window->size(), QSize(600, 480));
}

// Frames shown one after another write nothing to the log per frame (the Laplacian pane lets go of its
// pixmap before each frame without a warning), and closing the window while a frame is on its way is no
// capture error.
void MainWindowTest::capturingAndClosing_logNoNoise()
{
    KestrelEmulator* camera = startWithCamera(rig::cameraSettings(QStringLiteral("1.1.0"), true, 400000));
    QVERIFY(camera);
    // Records log output from here on, so only messages from capturing and closing are counted.
    LogCapture log;
    QTest::mouseClick(button(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(text("frameStatusLabel").contains(QStringLiteral("frames a minute\nReceiving a frame: ")), 20000);
    // Destroys the window while the next frame is still arriving, which must not be logged as an
    // error.
    window.reset();
    // At least two frames were served, so the pane was replaced at least once.
    QVERIFY(camera->capturesServed() >= 2);
    QVERIFY2(log.count(QStringLiteral("QPixmap")) == 0, qPrintable(log.lines().join(QLatin1Char('\n'))));
    QVERIFY2(log.count(QStringLiteral("Error")) == 0, qPrintable(log.lines().join(QLatin1Char('\n'))));
}

QPoint MainWindowTest::zoomOrigin() const
{
    const QImage zoom = label("zoomImageLabel")->sourcePixmap().toImage();
    const QRgb px = zoom.pixel(0, 0);
    // The inverse of coordinateImage: red 189, green 14 and blue 0x22 give x 189 | 2 << 8 = 701
    // and y 14 | 2 << 8 = 526.
    return QPoint(qRed(px) | ((qBlue(px) & 0x0f) << 8), qGreen(px) | ((qBlue(px) >> 4) << 8));
}

void MainWindowTest::initialWindow_isDisconnectedWithPlaceholderPanes()
{
    QCOMPARE(window->windowTitle(), QStringLiteral("Lensmark"));
    QCOMPARE(window->objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(window->size(), QSize(600, 480));
    QCOMPARE(text("connectionStateLabel"), QStringLiteral("Disconnected"));
    QCOMPARE(window->findChild<QLabel*>(QStringLiteral("connectionColorLabel"))->styleSheet(),
        QStringLiteral("background-color:red"));
    QCOMPARE(button()->text(), QStringLiteral("Start"));
    QVERIFY(!button()->isEnabled());
    QVERIFY(!button()->isChecked());
    QVERIFY(button()->isCheckable());
    QCOMPARE(text("versionLabel"), QStringLiteral("Version 0.0.2"));

    for (const char* name : { "previewLabel", "zoomImageLabel", "laplacianLabel" }) {
        const AspectRatioPixmapLabel* pane = label(name);
        QVERIFY2(pane, name);
        // Each pane starts with a 1600 by 1200 placeholder of dark grey 0xff202020, checked at its
        // corner and centre.
        QCOMPARE(pane->sourcePixmap().size(), QSize(1600, 1200));
        const QImage visible = shown(pane);
        QVERIFY(!visible.isNull());
        QCOMPARE(visible.pixel(visible.width() / 2, visible.height() / 2), 0xff202020u);
        QCOMPARE(visible.pixel(0, 0), 0xff202020u);
    }
}

void MainWindowTest::setUiState_setsStatusItems_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("stateText");
    QTest::addColumn<QString>("dotStyle");
    QTest::addColumn<QString>("buttonText");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<bool>("enabled");
    // Capturing keeps the enabled state the window had before it, so setUiState_setsStatusItems
    // sets Connected first.
    QTest::newRow("Connected") << int(MainWindow::Connected) << "Connected"
                               << "background-color:green"
                               << "Start" << false << true;
    QTest::newRow("Disconnected") << int(MainWindow::Disconnected) << "Disconnected"
                                  << "background-color:red"
                                  << "Start" << false << false;
    // Capturing leaves the enabled state as it was: Connected before it here.
    QTest::newRow("Capturing") << int(MainWindow::Capturing) << "Capturing"
                               << "background-color:yellow"
                               << "Stop" << true << true;
}

void MainWindowTest::setUiState_setsStatusItems()
{
    QFETCH(int, state);
    // Puts the window in Connected first so that the Capturing row starts from an enabled button.
    setUiState(MainWindow::Connected);
    setUiState(state);
    QTEST(text("connectionStateLabel"), "stateText");
    QTEST(window->findChild<QLabel*>(QStringLiteral("connectionColorLabel"))->styleSheet(), "dotStyle");
    QTEST(button()->text(), "buttonText");
    QTEST(button()->isChecked(), "checked");
    QTEST(button()->isEnabled(), "enabled");
}

void MainWindowTest::setUiState_unknownValue_changesNothing()
{
    setUiState(MainWindow::Capturing);
    // 7 is none of the window's states; the label and button must keep what Capturing set.
    setUiState(7);
    QCOMPARE(text("connectionStateLabel"), QStringLiteral("Capturing"));
    QCOMPARE(button()->text(), QStringLiteral("Stop"));
    QVERIFY(button()->isChecked());
}

void MainWindowTest::captureButton_withoutMachine_staysDisconnected()
{
    button()->setChecked(true);
    // Without a machine the press is undone: the button is unchecked and disabled again.
    window->onCaptureButtonPushed(true);
    QCOMPARE(text("connectionStateLabel"), QStringLiteral("Disconnected"));
    QVERIFY(!button()->isChecked());
    QVERIFY(!button()->isEnabled());
    QCOMPARE(button()->text(), QStringLiteral("Start"));
}

void MainWindowTest::detachedFacade_captureHasNoEffect()
{
    Machine machine;
    QVERIFY(!machine.isConnected());
    QCOMPARE(machine.machineFamily(), MachineFamily::None);
    // A Machine that was never connected reports no family and emits no frame when asked.
    QSignalSpy captured(&machine, SIGNAL(captured(QImage)));
    machine.requestCapture();
    // Lets any queued signal arrive before counting.
    QCoreApplication::processEvents();
    QCOMPARE(captured.count(), 0);
}

void MainWindowTest::shownImage_landsInAllThreePanes()
{
    const QImage frame = coordinateImage(1600, 1200);
    showFrame(frame);
    QCOMPARE(label("previewLabel")->sourcePixmap().toImage().convertToFormat(QImage::Format_RGB32), frame);
    // The default zoom region is 200 by 150 at (701, 526) for a 1600 by 1200 frame.
    QCOMPARE(label("zoomImageLabel")->sourcePixmap().size(), QSize(200, 150));
    QCOMPARE(zoomOrigin(), QPoint(701, 526));
    QCOMPARE(label("laplacianLabel")->sourcePixmap().size(), QSize(1600, 1200));
    QVERIFY(shown(label("previewLabel")).pixel(10, 10) != 0xff202020u);
}

// The panes show exactly what the plain form of the frame path gives: scaling the full preview and the
// crop, and the Laplacian computed step by step from the converted frame.
void MainWindowTest::shownImage_matchesStraightforwardFramePath_data()
{
    QTest::addColumn<bool>("grey");
    QTest::addColumn<int>("format");
    QTest::newRow("colour JPEG") << false << int(QImage::Format_RGB32);
    QTest::newRow("grey JPEG") << true << int(QImage::Format_Grayscale8);
}

void MainWindowTest::shownImage_matchesStraightforwardFramePath()
{
    QFETCH(bool, grey);
    const QImage frame = cameraLikeFrame(grey);
    QTEST(int(frame.format()), "format");
    showFrame(frame);

    // Scales the whole image to the pane's size, keeping aspect and smoothing, which the panes
    // must match pixel for pixel.
    auto scaledTo = [](const QImage& image, const QLabel* pane) {
        return QPixmap::fromImage(image)
            .scaled(pane->width(), pane->height(), Qt::KeepAspectRatio, Qt::SmoothTransformation)
            .toImage();
    };
    QCOMPARE(shown(label("previewLabel")), scaledTo(frame, label("previewLabel")));
    QCOMPARE(shown(label("zoomImageLabel")), scaledTo(frame.copy(701, 526, 200, 150), label("zoomImageLabel")));

    const cv::Mat src = Mirabel::QImageToCvMat(frame, true);
    cv::Mat gray, lap, abs;
    cv::cvtColor(src, gray, cv::COLOR_RGB2GRAY, 0);
    // A 3 by 3 Laplacian into 16 bits, then absolute values saturated to 8 bits, is the reference
    // the Laplacian pane must equal.
    cv::Laplacian(gray, lap, CV_16S, 3, 1.0, 0.0, cv::BORDER_DEFAULT);
    cv::convertScaleAbs(lap, abs, 1.0, 0.0);
    const QImage expected = Mirabel::cvMatToQImage(abs);
    // The pane's full-size image is compared in grey, the format of the reference.
    QCOMPARE(label("laplacianLabel")->sourcePixmap().toImage().convertToFormat(QImage::Format_Grayscale8),
        expected);
    QCOMPARE(shown(label("laplacianLabel")), scaledTo(expected, label("laplacianLabel")));
}

void MainWindowTest::nullImage_logsAndLeavesPanes()
{
    showFrame(coordinateImage(1600, 1200));
    const QImage before = shown(label("previewLabel"));
    QTest::ignoreMessage(QtDebugMsg, "capture failed");
    // A null image is only logged; the preview and the zoom region stay those of the previous
    // frame.
    window->onCaptureFinished(QImage());
    QCOMPARE(shown(label("previewLabel")), before);
    QCOMPARE(zoomOrigin(), QPoint(701, 526));
}

void MainWindowTest::imageWhileStopped_isDropped()
{
    button()->setChecked(false);
    // With the button unchecked the frame is dropped and the placeholder grey remains.
    window->onCaptureFinished(coordinateImage(1600, 1200));
    QCOMPARE(shown(label("previewLabel")).pixel(5, 5), 0xff202020u);
}

void MainWindowTest::previewPress_movesZoomRegion_data()
{
    QTest::addColumn<QSize>("labelSize");
    QTest::addColumn<QPointF>("press");
    QTest::addColumn<QPoint>("regionTopLeft");
    QTest::newRow("top-left corner") << QSize(400, 300) << QPointF(0, 0) << QPoint(0, 0);
    // A press in the far corner puts the region against the frame's edge: 1600 - 200 = 1400 and
    // 1200 - 150 = 1050.
    QTest::newRow("bottom-right corner") << QSize(400, 300) << QPointF(399, 299) << QPoint(1400, 1050);
    QTest::newRow("centre") << QSize(400, 300) << QPointF(200, 150) << QPoint(701, 526);
    QTest::newRow("near bottom-left") << QSize(400, 300) << QPointF(12.5, 297.5) << QPoint(0, 1050);
    QTest::newRow("wide label, no band subtracted") << QSize(800, 300) << QPointF(400, 150) << QPoint(701, 526);
    // At scale 1 the press's fraction is rounded, 300.5 up and 400.4 down, before the region is
    // placed.
    QTest::newRow("fraction rounds half up") << QSize(1600, 1200) << QPointF(300.5, 400.4) << QPoint(202, 326);
}

void MainWindowTest::previewPress_movesZoomRegion()
{
    QFETCH(QSize, labelSize);
    QFETCH(QPointF, press);
    showFrame(coordinateImage(1600, 1200));
    AspectRatioPixmapLabel* preview = label("previewLabel");
    preview->resize(labelSize);
    QMouseEvent event(QEvent::MouseButtonPress, press, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(preview, &event);
    QCOMPARE(label("zoomImageLabel")->sourcePixmap().size(), QSize(200, 150));
    QTEST(zoomOrigin(), "regionTopLeft");
}

void MainWindowTest::zoomRegion_beyondSmallImage_isZeroFilled()
{
    // A frame smaller than 1600 by 1200. The press puts the region at (1400, 1050), so its pixel
    // (150, 100) is (1550, 1150), past the image's edge.
    showFrame(coordinateImage(1500, 1100));
    AspectRatioPixmapLabel* preview = label("previewLabel");
    preview->resize(400, 300);
    QMouseEvent event(QEvent::MouseButtonPress, QPointF(399, 299), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(preview, &event);
    const QImage zoom = label("zoomImageLabel")->sourcePixmap().toImage();
    QCOMPARE(zoom.size(), QSize(200, 150));
    QCOMPARE(qRed(zoom.pixel(0, 0)), 1400 & 0xff); // inside the image
    QCOMPARE(zoom.pixel(150, 100) & 0xffffff, 0u); // x 1550, y 1150: outside
}

void MainWindowTest::laplacian_ofUniformImage_isBlack()
{
    QImage grey(1600, 1200, QImage::Format_RGB32);
    grey.fill(qRgb(128, 128, 128));
    showFrame(grey);
    const QImage lap = label("laplacianLabel")->sourcePixmap().toImage().convertToFormat(QImage::Format_Grayscale8);
    // Wraps the grey image's bytes without copying, with its row stride, so OpenCV can count its
    // pixels.
    const cv::Mat m(lap.height(), lap.width(), CV_8UC1, const_cast<uchar*>(lap.constBits()), lap.bytesPerLine());
    QCOMPARE(cv::countNonZero(m), 0);
}

void MainWindowTest::laplacian_ofSharpEdge_isBrightLine()
{
    QImage edge(1600, 1200, QImage::Format_RGB32);
    edge.fill(qRgb(0, 0, 0));
    // A black half meets a white half between columns 799 and 800.
    QPainter(&edge).fillRect(800, 0, 800, 1200, Qt::white);
    showFrame(edge);
    const QImage lap = label("laplacianLabel")->sourcePixmap().toImage().convertToFormat(QImage::Format_Grayscale8);
    for (int y : { 0, 600, 1199 }) {
        // Both columns beside the edge saturate at 255. Columns 798 and 801 have equal neighbours
        // on both sides and give 0, in every row including the first and last.
        QCOMPARE(qGray(lap.pixel(799, y)), 255);
        QCOMPARE(qGray(lap.pixel(800, y)), 255);
        QCOMPARE(qGray(lap.pixel(798, y)), 0);
        QCOMPARE(qGray(lap.pixel(801, y)), 0);
        QCOMPARE(qGray(lap.pixel(100, y)), 0);
    }
}

void MainWindowTest::laplacian_ofOneChannelFrame_isThatOfItsGrey_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("invertedTable");
    QTest::newRow("grey") << int(QImage::Format_Grayscale8) << false;
    QTest::newRow("indexed, grey table") << int(QImage::Format_Indexed8) << false;
    QTest::newRow("indexed, inverted grey table") << int(QImage::Format_Indexed8) << true;
}

void MainWindowTest::laplacian_ofOneChannelFrame_isThatOfItsGrey()
{
    QFETCH(int, format);
    QFETCH(bool, invertedTable);
    // An indexed frame's pixels are table indices, so with the inverted table the render must go
    // through the colours, as the RGB32 conversion does.
    QImage frame(320, 240, QImage::Format(format));
    if (frame.format() == QImage::Format_Indexed8) {
        QVector<QRgb> table;
        for (int i = 0; i < 256; ++i)
            table << qRgb(invertedTable ? 255 - i : i, invertedTable ? 255 - i : i, invertedTable ? 255 - i : i);
        frame.setColorTable(table);
    }
    for (int y = 0; y < frame.height(); ++y) {
        for (int x = 0; x < frame.width(); ++x)
            frame.scanLine(y)[x] = uchar((x * 7 + y * 13 + (x / 16 + y / 16) % 2 * 90) & 0xff);
    }

    FocusView oneChannel;
    // Separate views, so neither render can depend on a frame the other has seen.
    FocusView reference;
    const QImage shown = oneChannel.render(frame);
    QCOMPARE(shown, reference.render(frame.convertToFormat(QImage::Format_RGB32)));
    const cv::Mat pixels(shown.height(), shown.width(), CV_8UC4, const_cast<uchar*>(shown.constBits()),
        shown.bytesPerLine());
    // reshape(1) views the four channels as one so that countNonZero, which needs a single
    // channel, can run.
    QVERIFY(cv::countNonZero(pixels.reshape(1)) > 0);
}

void MainWindowTest::label_beforeAnyPixmap_keepsOwnHeight()
{
    AspectRatioPixmapLabel pane(nullptr);
    pane.resize(90, 120);
    // Without a pixmap the pane answers with its own height for any width and hints its current
    // size.
    QCOMPARE(pane.heightForWidth(400), 120);
    QCOMPARE(pane.sizeHint(), QSize(90, 120));
    pane.resize(300, 200);
    QVERIFY(pane.pixmap(Qt::ReturnByValue).isNull());
}

void MainWindowTest::label_scalesKeepingAspect()
{
    AspectRatioPixmapLabel pane(nullptr);
    pane.resize(90, 120);
    QPixmap source(1600, 1200);
    source.fill(Qt::blue);
    pane.setPixmap(source);
    // 90 pixels wide keeps 4:3, so 1200 * 90 / 1600 = 67.5 is cut to 67.
    QCOMPARE(pane.pixmap(Qt::ReturnByValue).size(), QSize(90, 67));
    QCOMPARE(pane.sourcePixmap().size(), QSize(1600, 1200));
    QCOMPARE(pane.heightForWidth(333), 249); // 1200 * 333 / 1600 = 249.75, truncated
    QCOMPARE(pane.sizeHint(), QSize(90, 67));

    pane.resize(400, 400); // the source stays unscaled, so growing loses nothing
    // The pane is never shown, so resize alone does not deliver a resize event; sending it makes
    // the pane rescale from the full-size source.
    QResizeEvent resize(QSize(400, 400), QSize(90, 120));
    QCoreApplication::sendEvent(&pane, &resize);
    QCOMPARE(pane.pixmap(Qt::ReturnByValue).size(), QSize(400, 300));
}

// A full QApplication is needed because these tests create widgets.
QTEST_MAIN(MainWindowTest)
#include "tst_mainwindow.moc"
