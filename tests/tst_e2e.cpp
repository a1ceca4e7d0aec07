// The program doing its main job: the real window, the real facade and worker thread, and an emulated
// machine on a pseudo-terminal found through port discovery.

#include "aspectratiopixmaplabel.h"
#include "rig.h"
#include "kestrelemulator.h"
#include "logcapture.h"
#include "machine.h"
#include "mainwindow.h"
#include "portcatalog.h"
#include "tanageremulator.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTransform>
#include <QRegularExpression>
#include <QtTest>
#include <memory>

namespace {
const QString kUsb = rig::kUsbSerialPort;
const QString kVcp = rig::kVirtualComPort;
constexpr int kFindMs = 8000;
}

class EndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void camera_connectsCapturesZoomsAndStops();
    void stopStartDuringFrame_oneRequestAtATimeAndNoneAfterStop();
    void focusScore_peaksAsTheHeadPassesTheFocalPlane();
    void legacyMachine_neverStartsCapturing();
    void refusedCapture_logsAndStopsTheLoop();
    void captureDuringAJob_waitsSoTheMachineNeverRunsDry();
    void cablePullMidFrame_disconnectsThenCapturesAgainAfterReplug();
    void firmwareVersion_givesCheckResult_data();
    void firmwareVersion_givesCheckResult();
    void helpAndVersion_answeredWithoutDisplay_data();
    void helpAndVersion_answeredWithoutDisplay();
    void placementOptions_refusedInWords_data();
    void placementOptions_refusedInWords();
    void closingDuringAnnouncementWait_endsAtOnceAndClosesPort();

private:
    void startWindow();
    // A camera machine plugged in on a port described as its driver describes it; null if it cannot start.
    KestrelEmulator* plugInCamera(const KestrelEmulator::Settings& settings = rig::cameraSettings());
    QString stateText() const { return window->findChild<QLabel*>(QStringLiteral("connectionStateLabel"))->text(); }
    QPushButton* button() const { return window->findChild<QPushButton*>(QStringLiteral("captureButton")); }
    AspectRatioPixmapLabel* pane(const char* name) const
    {
        return window->findChild<AspectRatioPixmapLabel*>(QLatin1String(name));
    }
    QImage preview() const { return pane("previewLabel")->sourcePixmap().toImage().convertToFormat(QImage::Format_RGB32); }
    QString frameStatus() const { return window->findChild<QLabel*>(QStringLiteral("frameStatusLabel"))->text(); }
    int captureRequests() const { return int(machine->receivedBytes().count("C01\n")); }

    std::unique_ptr<MachineEmulator> machine;
    std::unique_ptr<MainWindow> window;
};

void EndToEndTest::initTestCase() { PortCatalog::setSystemPortsListed(false); }

void EndToEndTest::cleanup()
{
    window.reset(); // stops the worker thread and closes the port before the machine goes
    machine.reset();
    PortCatalog::clearExtraPorts();
}

KestrelEmulator* EndToEndTest::plugInCamera(const KestrelEmulator::Settings& settings)
{
    auto* kestrel = new KestrelEmulator(settings);
    machine.reset(kestrel);
    if (!machine->start())
        return nullptr;
    PortCatalog::addExtraPort(machine->portLocation(), kUsb);
    return kestrel;
}

void EndToEndTest::startWindow()
{
    window = std::make_unique<MainWindow>();
    window->show();
}

void EndToEndTest::camera_connectsCapturesZoomsAndStops()
{
    KestrelEmulator* kestrel = plugInCamera();
    QVERIFY(kestrel);
    startWindow();
    QTRY_COMPARE_WITH_TIMEOUT(stateText(), QStringLiteral("Connected"), kFindMs);
    QVERIFY(button()->isEnabled());

    const QImage placeholder = preview();
    QTest::mouseClick(button(), Qt::LeftButton);
    QCOMPARE(stateText(), QStringLiteral("Capturing"));
    QCOMPARE(button()->text(), QStringLiteral("Stop"));
    // It keeps asking: several frames, each shown.
    QTRY_VERIFY_WITH_TIMEOUT(kestrel->capturesServed() >= 3, 10000);
    const QImage expected = QImage::fromData(kestrel->frameAt(0), "JPG")
                                .transformed(QTransform().rotate(180), Qt::FastTransformation)
                                .convertToFormat(QImage::Format_RGB32);
    QTRY_VERIFY(preview() != placeholder);
    QCOMPARE(preview(), expected);
    QCOMPARE(pane("laplacianLabel")->sourcePixmap().size(), QSize(1600, 1200));

    // A press on the preview moves the zoom region over the live frame.
    AspectRatioPixmapLabel* previewPane = pane("previewLabel");
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(previewPane, &press);
    const QImage zoom = pane("zoomImageLabel")->sourcePixmap().toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(zoom, expected.copy(0, 0, 200, 150));

    QTest::mouseClick(button(), Qt::LeftButton);
    QCOMPARE(stateText(), QStringLiteral("Connected"));
    QCOMPARE(button()->text(), QStringLiteral("Start"));
}

// At a paced link a frame is on the wire for a while; Stop and Start pressed three times meanwhile must not
// start a second capture loop. Every request comes after the previous frame's last byte, at least the
// window's 100 ms follow-up later (a second loop would ask again straight away), and after Stop pressed in
// the middle of a frame no request follows.
void EndToEndTest::stopStartDuringFrame_oneRequestAtATimeAndNoneAfterStop()
{
    using Clock = MachineEmulator::Clock;
    KestrelEmulator* kestrel = plugInCamera(rig::cameraSettings(QStringLiteral("1.1.0"), true, 400000));
    QVERIFY(kestrel);
    const int frameBytes = kestrel->frameAt(0).size();
    QVERIFY2(frameBytes > 200000, qPrintable(QString::number(frameBytes))); // half a second on the wire at least
    startWindow();
    QTRY_COMPARE_WITH_TIMEOUT(stateText(), QStringLiteral("Connected"), kFindMs);

    const auto requests = [&] { return kestrel->captureRequestTimes(); };
    const auto ends = [&] { return kestrel->captureReplyEndTimes(); };
    QTest::mouseClick(button(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(int(requests().size()), 1, 5000);
    for (int i = 0; i < 3; ++i) {
        QTest::mouseClick(button(), Qt::LeftButton); // Stop
        QTest::qWait(15);
        QTest::mouseClick(button(), Qt::LeftButton); // Start
        QTest::qWait(15);
    }
    QCOMPARE(button()->text(), QStringLiteral("Stop"));
    QVERIFY(ends().empty()); // the toggles fell inside the first frame
    // The status bar counts the frame's bytes while it comes, then tells its size and time.
    QTRY_VERIFY_WITH_TIMEOUT(frameStatus().startsWith(QStringLiteral("Receiving a frame: ")), 3000);
    QTRY_VERIFY_WITH_TIMEOUT(frameStatus().startsWith(QStringLiteral("Last frame: %1 KB in ").arg(frameBytes / 1024)), 10000);

    // Three frames later, Stop while the fourth is on the wire.
    QTRY_VERIFY_WITH_TIMEOUT(requests().size() == 4 && ends().size() == 3, 20000);
    QTest::mouseClick(button(), Qt::LeftButton);
    QCOMPARE(button()->text(), QStringLiteral("Start"));
    const Clock::time_point stoppedAt = Clock::now();
    QTRY_COMPARE_WITH_TIMEOUT(int(ends().size()), 4, 10000);
    QTest::qWait(500); // longer than the follow-up that must not come

    const auto asked = requests();
    const auto done = ends();
    QCOMPARE(int(asked.size()), 4);
    QVERIFY(asked.back() < stoppedAt);
    for (size_t i = 1; i < asked.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(asked[i] - done[i - 1]).count();
        QVERIFY2(gap >= 90, qPrintable(QStringLiteral("request %1 came %2 ms after frame %3 ended").arg(i + 1).arg(gap).arg(i)));
    }
}

// The head moves down through the focal plane while capturing: the frame's score in the status bar rises to
// its peak at the plane and falls after it, and the best stays shown.
void EndToEndTest::focusScore_peaksAsTheHeadPassesTheFocalPlane()
{
    KestrelEmulator* kestrel = plugInCamera();
    QVERIFY(kestrel);
    startWindow();
    QTRY_COMPARE_WITH_TIMEOUT(stateText(), QStringLiteral("Connected"), kFindMs);
    QTest::mouseClick(button(), Qt::LeftButton);
    const QRegularExpression score(QStringLiteral("^Focus  frame ([0-9.]+) \\(best ([0-9.]+)"));
    QVector<double> scores, bests;
    for (double z : { 3.0, 1.5, 0.0, -1.5, -3.0 }) {
        window->machineFacade()->runMaintenance(QStringLiteral("G0Z%1").arg(z));
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(kestrel->z() - z) < 1e-6 && !kestrel->isMoving(), 10000);
        const int served = kestrel->capturesServed();
        QTRY_VERIFY_WITH_TIMEOUT(kestrel->capturesServed() >= served + 2, 20000); // a whole frame at this height
        const auto m = score.match(window->findChild<QLabel*>(QStringLiteral("focusScoreLabel"))->text());
        QVERIFY(m.hasMatch());
        scores << m.captured(1).toDouble();
        bests << m.captured(2).toDouble();
    }
    // Stop and Start again, still 3 mm off: the best is measured afresh, so the current frame is the best.
    QTest::mouseClick(button(), Qt::LeftButton);
    QTest::mouseClick(button(), Qt::LeftButton);
    const int served = kestrel->capturesServed();
    QTRY_VERIFY_WITH_TIMEOUT(kestrel->capturesServed() >= served + 2, 20000);
    QVERIFY2(window->findChild<QLabel*>(QStringLiteral("focusScoreLabel"))->text().contains(QStringLiteral("100 %)   zoom")),
        qPrintable(window->findChild<QLabel*>(QStringLiteral("focusScoreLabel"))->text()));
    QTest::mouseClick(button(), Qt::LeftButton);
    QVERIFY2(scores[0] < scores[1] && scores[1] < scores[2] && scores[2] > scores[3] && scores[3] > scores[4],
        qPrintable(QStringLiteral("%1 %2 %3 %4 %5").arg(scores[0]).arg(scores[1]).arg(scores[2]).arg(scores[3]).arg(scores[4])));
    QCOMPARE(bests.last(), bests[2]);
    QVERIFY(bests[2] >= scores[2]);
}

void EndToEndTest::legacyMachine_neverStartsCapturing()
{
    TanagerEmulator::Settings settings;
    settings.bytesPerSecond = 0;
    settings.name = QStringLiteral("TanagerLaserCo2");
    settings.version = QStringLiteral("1.4");
    machine = std::make_unique<TanagerEmulator>(settings);
    QVERIFY(machine->start());
    PortCatalog::addExtraPort(machine->portLocation(), kVcp);
    startWindow();
    QTRY_COMPARE_WITH_TIMEOUT(stateText(), QStringLiteral("Connected"), kFindMs);
    QTest::mouseClick(button(), Qt::LeftButton);
    QCOMPARE(stateText(), QStringLiteral("Connected"));
    QVERIFY(!button()->isChecked());
    QCOMPARE(button()->text(), QStringLiteral("Start"));
    QTest::qWait(300);
    QCOMPARE(captureRequests(), 0);
}

// A burning job started while capturing: the frame on the wire is finished, then the loop waits, saying so,
// and no frame is asked for until the job has ended; the machine's motion queue never runs dry while the laser
// is on (a frame taking seconds with command mode off would leave the head standing with the laser firing).
// The loop goes on by itself once the job has ended.
void EndToEndTest::captureDuringAJob_waitsSoTheMachineNeverRunsDry()
{
    // Frames at the link's real pace (921600 baud): each keeps command mode off for seconds.
    KestrelEmulator* kestrel = plugInCamera(rig::cameraSettings(QStringLiteral("1.1.0"), true, 92160));
    QVERIFY(kestrel);
    startWindow();
    QTRY_COMPARE_WITH_TIMEOUT(stateText(), QStringLiteral("Connected"), kFindMs);
    QTest::mouseClick(button(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(captureRequests() >= 1, 5000);

    // Short burning strokes back and forth at 1200 mm/min: about 3 minutes of burning in 900 lines, so that
    // each line lasts a fraction of a frame's time on the wire, and dozens of frames would fall in the job.
    QStringList job { QStringLiteral("G21 G90"), QStringLiteral("G0 X20 Y20"), QStringLiteral("M3 S300") };
    for (int i = 0; i < 900; ++i)
        job << QStringLiteral("G1 X%1 Y%2 F1200").arg(i % 2 ? 20 : 24).arg(20 + i * 0.1);
    job << QStringLiteral("M5") << QStringLiteral("G0 X0 Y0");
    Machine* facade = window->machineFacade();
    facade->setProgram(job.join(QLatin1Char('\n')));
    QVERIFY(facade->runProgram());
    // The job starts once the frame on the wire is in.
    QTRY_COMPARE_WITH_TIMEOUT(facade->machineState().job(), JobState::Program, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(frameStatus().contains(QStringLiteral("Capture waits for the job")), 10000);
    const int asked = captureRequests();
    QElapsedTimer burning;
    burning.start();
    QTRY_VERIFY_WITH_TIMEOUT(facade->machineState().job() == JobState::None, 600000);
    qInfo("the job burnt for %.0f s with capturing on", burning.elapsed() / 1000.0);
    QVERIFY2(kestrel->executedLineCount() >= job.size(), qPrintable(QString::number(kestrel->executedLineCount())));
    const auto dry = kestrel->dryWhileBurning();
    QVERIFY2(dry.empty(), qPrintable(QStringLiteral("the queue ran dry %1 times with the laser on, first at X %2 Y %3")
                                         .arg(dry.size())
                                         .arg(dry.empty() ? 0 : dry.front().x)
                                         .arg(dry.empty() ? 0 : dry.front().y)));
    // Not one request while the job ran; the loop goes on by itself after it.
    QTRY_VERIFY_WITH_TIMEOUT(captureRequests() > asked, 10000);
    QCOMPARE(button()->text(), QStringLiteral("Stop"));
    QTRY_VERIFY_WITH_TIMEOUT(!frameStatus().contains(QStringLiteral("Capture waits for the job")), 5000);
}

void EndToEndTest::refusedCapture_logsAndStopsTheLoop()
{
    KestrelEmulator* kestrel = plugInCamera();
    QVERIFY(kestrel);
    rig::changeFaults(*kestrel, [&](EmulatorFaults& f) { f.refusals << KestrelStep::Capture; });
    startWindow();
    QTRY_COMPARE_WITH_TIMEOUT(stateText(), QStringLiteral("Connected"), kFindMs);
    LogCapture log;
    QTest::mouseClick(button(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("capture failed")), 1, 5000);
    QVERIFY(frameStatus().startsWith(QStringLiteral("The frame did not arrive whole")));
    QCOMPARE(log.count(QStringLiteral("Kestrel Camera Capture Error.")), 1);
    QTest::qWait(400);
    QCOMPARE(captureRequests(), 1);
    QCOMPARE(stateText(), QStringLiteral("Capturing")); // the loop stopped; the next click says Stop
    QTest::mouseClick(button(), Qt::LeftButton);
    QCOMPARE(stateText(), QStringLiteral("Connected"));
}

void EndToEndTest::cablePullMidFrame_disconnectsThenCapturesAgainAfterReplug()
{
    KestrelEmulator* kestrel = plugInCamera(rig::cameraSettings(QStringLiteral("1.1.0"), true, 2000000)); // paced, so that the frame is still in flight
    QVERIFY(kestrel);
    startWindow();
    QTRY_COMPARE_WITH_TIMEOUT(stateText(), QStringLiteral("Connected"), kFindMs);
    const QImage placeholder = preview();
    kestrel->cutMidNextFrame();
    QTest::mouseClick(button(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(stateText(), QStringLiteral("Disconnected"), 5000);
    QCOMPARE(frameStatus(), QStringLiteral("No machine connected"));
    QVERIFY(!button()->isChecked());
    QVERIFY(!button()->isEnabled());
    QCOMPARE(preview(), placeholder); // half a frame is never shown

    QVERIFY(kestrel->plugIn());
    QTRY_COMPARE_WITH_TIMEOUT(stateText(), QStringLiteral("Connected"), kFindMs);
    QTest::mouseClick(button(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(preview() != placeholder, 10000);
    QTest::mouseClick(button(), Qt::LeftButton);
}

void EndToEndTest::firmwareVersion_givesCheckResult_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<int>("checkResult");
    QTest::newRow("1.1.0") << "1.1.0" << 0;
    QTest::newRow("1.1.7") << "1.1.7" << 0;
    QTest::newRow("1.0.9 older") << "1.0.9" << 2;
    QTest::newRow("1.2.0 newer") << "1.2.0" << 3;
    QTest::newRow("2.0.0 newer") << "2.0.0" << 3;
}

void EndToEndTest::firmwareVersion_givesCheckResult()
{
    QFETCH(QString, version);
    machine = std::make_unique<KestrelEmulator>(rig::cameraSettings(version));
    QVERIFY(machine->start());
    PortCatalog::addExtraPort(machine->portLocation(), kUsb);
    Machine facade;
    QSignalSpy connected(&facade, SIGNAL(connected()));
    QVERIFY(connected.wait(kFindMs));
    QCOMPARE(facade.machineFamily(), MachineFamily::Kestrel);
    QCOMPARE(facade.firmwareVersion(), version);
    QTRY_VERIFY_WITH_TIMEOUT(facade.machineState().isConnected(), 3000);
    QTEST(facade.machineState().checkResult(), "checkResult");
}

void EndToEndTest::helpAndVersion_answeredWithoutDisplay_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("expected");
    QTest::newRow("--help") << "--help" << "--simulate <camera|fisheye|legacy>";
    QTest::newRow("-h") << "-h" << "--port <location=description>";
    QTest::newRow("--version") << "--version" << "Lensmark 0.0.2";
}

void EndToEndTest::helpAndVersion_answeredWithoutDisplay()
{
    QFETCH(QString, option);
    QFETCH(QString, expected);
    QProcess app;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
        environment.remove(QLatin1String(name));
    app.setProcessEnvironment(environment);
    app.start(QStringLiteral(LENSMARK_APP), { option });
    QVERIFY(app.waitForFinished(10000));
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);
    const QString output = QString::fromLocal8Bit(app.readAllStandardOutput());
    QVERIFY2(output.contains(expected), qPrintable(output));
}

void EndToEndTest::placementOptions_refusedInWords_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expected");
    QTest::newRow("--at without a program") << QStringList { "--at", "150,90" } << "they need --program";
    QTest::newRow("--at of one number") << QStringList { "--program", "job.gcode", "--at", "150" }
                                        << "--at takes X,Y in millimetres, not 150.";
    QTest::newRow("--at not a number") << QStringList { "--program", "job.gcode", "--at", "x,nan" }
                                       << "--at takes X,Y in millimetres, not x,nan.";
    QTest::newRow("--rotate beyond a turn") << QStringList { "--program", "job.gcode", "--rotate", "400" }
                                            << "--rotate takes an angle in degrees from -360 to 360, not 400.";
}

// A placement the app cannot use ends it with exit code 2 and the reason, before any window or port.
void EndToEndTest::placementOptions_refusedInWords()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);
    QProcess app;
    app.start(QStringLiteral(LENSMARK_APP), arguments);
    QVERIFY(app.waitForFinished(10000));
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 2);
    const QString errors = QString::fromLocal8Bit(app.readAllStandardError());
    QVERIFY2(errors.contains(expected), qPrintable(errors));
}

// A machine on a virtual COM port that never announces itself holds discovery in its 30 s wait; closing
// the window then must not wait with it, and must leave the port closed.
void EndToEndTest::closingDuringAnnouncementWait_endsAtOnceAndClosesPort()
{
    TanagerEmulator::Settings settings;
    settings.bytesPerSecond = 0;
    settings.announce = false;
    machine = std::make_unique<TanagerEmulator>(settings);
    QVERIFY(machine->start());
    PortCatalog::addExtraPort(machine->portLocation(), kVcp);
    startWindow();
    QTRY_VERIFY(machine->hostHasPortOpen());

    QElapsedTimer clock;
    clock.start();
    window->close();
    window.reset();
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QStringLiteral("closing took %1 ms").arg(clock.elapsed())));
    QTRY_VERIFY(!machine->hostHasPortOpen());
}

QTEST_MAIN(EndToEndTest)
#include "tst_e2e.moc"
