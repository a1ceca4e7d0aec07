// The machine facade and both machine behaviors against the machine emulator, through a real Device on a
// pseudo-terminal: attachment and state publication, jobs and maintenance runs, the safety warning, the
// origin offset, detachment; then each behavior's own exchanges, driven without the facade.

#include "device.h"
#include "rig.h"
#include "srecordwriter.h"
#include "kestrelemulator.h"
#include "kestrelmachinebehavior.h"
#include "logcapture.h"
#include "machine.h"
#include "machineconfig.h"
#include "machinestate.h"
#include "portcatalog.h"
#include "tanageremulator.h"
#include "tanagermachinebehavior.h"

#include <QElapsedTimer>
#include <QImage>
#include <QSerialPortInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QRandomGenerator>
#include <QFile>
#include <QThread>
#include <QTimer>
#include <QTransform>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

namespace {
using rig::cameraSettings;
using rig::kUsbSerialPort;
using rig::openOn;
using rig::shortWaits;
const QString kCaptureError = QStringLiteral("Kestrel Camera Capture Error");
const QString kNoStatusReply = QStringLiteral("[Connection Check Error] No status reply.");

// What the machine receives first for every job and maintenance run of the facade: the M96 prelude, which
// travels as a maintenance run of its own ("~" lines are not G-code for the machine's buffer).
const QStringList kPrelude = { QStringLiteral("S0"), QStringLiteral("M96X0Y0") };

// Ten 10 mm moves at 50 mm/s, 0.2 s each, that never pass the same point twice: while it runs, every status
// reply shows the head somewhere new. It ends 20 mm from the origin, so the closing G30 is a short move too.
QStringList pathProgram()
{
    return { QStringLiteral("G1X10Y0F3000"), QStringLiteral("G1X20Y0"), QStringLiteral("G1X30Y0"),
        QStringLiteral("G1X40Y0"), QStringLiteral("G1X40Y10"), QStringLiteral("G1X40Y20"),
        QStringLiteral("G1X30Y20"), QStringLiteral("G1X20Y20"), QStringLiteral("G1X10Y20"),
        QStringLiteral("G1X0Y20") };
}

QString stateEvent(const MachineState& state)
{
    return QStringLiteral("state %1%2")
        .arg(state.processState())
        .arg(state.chillerOff() ? " chiller off" : "");
}

// The camera's frame as the machine sent it, decoded and turned the right way up.
QImage upright(const QByteArray& jpeg)
{
    return QImage::fromData(jpeg, "JPG").transformed(QTransform().rotate(180), Qt::FastTransformation);
}

// An emulated camera machine on a port described as its driver describes it, and a facade that finds it,
// with what the facade reports to its clients recorded in order. The facade is taken down first.
class CameraRig {
public:
    struct Published {
        MachineState state;
        bool headMoving;
    };
    struct Progress {
        qreal processRate;
        bool headMoving;
    };

    explicit CameraRig(const KestrelEmulator::Settings& settings = cameraSettings())
        : emulator(settings)
    {
    }
    ~CameraRig() { machine.reset(); }

    bool plugIn()
    {
        if (!emulator.start())
            return false;
        PortCatalog::addExtraPort(emulator.portLocation(), kUsbSerialPort);
        return true;
    }

    void createFacade()
    {
        // The acknowledgement wait is no bound under test here: a loaded machine may answer late.
        DiscoveryTimeouts waits = shortWaits();
        waits.replyWaitMs = 1000;
        machine = std::make_unique<Machine>(waits, behaviorWaits);
        Machine* m = machine.get();
        QObject::connect(m, &Machine::machineStateDidUpdated, m, [this, m] {
            const MachineState state = m->machineState();
            published.append({ state, emulator.isMoving() });
            events << stateEvent(state);
        });
        QObject::connect(
            m, &Machine::stopProcessBySafetyWarning, m, [this] { events << QStringLiteral("safety"); });
        QObject::connect(m, &Machine::processRateUpdated, m, [this](qreal processRate, qreal) {
            progress.append({ processRate, emulator.isMoving() });
        });
    }

    // Plugged in, found, and its first state published.
    bool attach()
    {
        if (!plugIn())
            return false;
        createFacade();
        QSignalSpy connected(machine.get(), SIGNAL(connected()));
        return connected.wait(15000)
            && QTest::qWaitFor([this] { return machine->machineState().isConnected(); }, 15000);
    }

    bool sawState(int processState, bool chillerOff) const
    {
        return std::any_of(published.begin(), published.end(), [&](const Published& p) {
            return p.state.processState() == processState && p.state.chillerOff() == chillerOff;
        });
    }

    void clearRecords()
    {
        emulator.clearRecords();
        published.clear();
        progress.clear();
        events.clear();
    }

    KestrelEmulator emulator;
    BehaviorTimeouts behaviorWaits;
    std::unique_ptr<Machine> machine;
    QVector<Published> published;
    QVector<Progress> progress;
    QStringList events; // stateEvent() of each published state, and "safety" for each warning
};

// The camera behavior on a Device of its own, both living in a thread of their own as they do behind the
// facade, so that the test thread waits on their results with a bound. Nothing polls: the port carries only
// the exchanges the test asks for.
class CameraWorker {
public:
    CameraWorker(KestrelEmulator& machine, int replyTimeoutMs, int firmwareReplyMs = BehaviorTimeouts().firmwareReplyMs)
        : emulator(machine)
    {
        anchor.moveToThread(&thread);
        thread.start();
        onWorker([&] {
            device = new Device(QSerialPortInfo(), nullptr);
            device->setPortName(emulator.portLocation());
            device->setBaudRate(921600);
            opened = device->open(QIODevice::ReadWrite);
            device->setFirmwareVersion(QStringLiteral("1.1.0"));
            behavior = new KestrelMachineBehavior(device);
            BehaviorTimeouts waits;
            waits.replySilenceMs = replyTimeoutMs;
            waits.firmwareReplyMs = firmwareReplyMs;
            // The acknowledgement wait is no bound under test here: a loaded machine may answer late.
            waits.replyWaitMs = 1000;
            behavior->setTimeouts(waits);
        });
        QObject::connect(behavior, &MachineBehavior::captured, &receiver,
            [this](const QImage& image) { images << image; });
    }
    ~CameraWorker()
    {
        // The cable goes first, so that a behavior still waiting on the port lets go of the thread.
        emulator.unplug();
        onWorker([this] {
            delete behavior;
            delete device;
        });
        thread.quit();
        thread.wait();
    }

    void capture() { QMetaObject::invokeMethod(behavior, "captureRequest", Qt::QueuedConnection); }

    // The ESP download alone, from an image file; returns when it has ended.
    bool espDownload(const QString& path)
    {
        bool ok = false;
        onWorker([&] {
            behavior->setFirmwareImages(QString(), path);
            ok = behavior->updateEspFirmware();
        });
        return ok;
    }

    bool portOpen()
    {
        bool open = false;
        onWorker([&] { open = device->isOpen(); });
        return open;
    }

    bool opened = false;
    QVector<QImage> images;

private:
    void onWorker(const std::function<void()>& work)
    {
        QMetaObject::invokeMethod(&anchor, work, Qt::BlockingQueuedConnection);
    }

    KestrelEmulator& emulator;
    QThread thread;
    QObject anchor;
    QObject receiver;
    Device* device = nullptr;
    KestrelMachineBehavior* behavior = nullptr;
};

// The camera behavior with its mode switch and its polling timer within reach.
class CameraBehaviorProbe : public KestrelMachineBehavior {
public:
    using KestrelMachineBehavior::KestrelMachineBehavior;
    using KestrelMachineBehavior::setCommandMode;
    const QTimer* stepTimer() const { return updateTimer; }
};

MachineState firstPublished(const QSignalSpy& spy) { return spy.first().first().value<MachineState>(); }

enum CaptureFault { NoFault, SplitReply, ReadyInCount, Refused, CountText, TruncatedFrame, CablePull };
}

class BehaviorTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void facade_attachesCameraMachineAndPublishesStateEvery200ms();
    void facade_jobFollowsPreludeEndsWithG30AndProgressReachesOne();
    void facade_maintenanceTurnsEveryPowerWordToZero();
    void facade_maintenanceDuringRunningJobIsDropped();
    void facade_chillerOffWarnsOnlyDuringGCodeJob_data();
    void facade_chillerOffWarnsOnlyDuringGCodeJob();
    void facade_originOffsetRewritesReturnToOrigin_data();
    void facade_originOffsetRewritesReturnToOrigin();
    void facade_originOffsetReachesMachineAfterMoveToOrigin();
    void facade_originOffsetWithoutMachineSendsNothingAndStaysOff();
    void facade_placedJobSentPlacedOrRefusedWithNothingSent_data();
    void facade_placedJobSentPlacedOrRefusedWithNothingSent();
    void facade_moveToReachesThePointInMachineCoordinates_data();
    void facade_moveToReachesThePointInMachineCoordinates();
    void facade_moveToRefusedSendsNothing_data();
    void facade_moveToRefusedSendsNothing();
    void facade_cablePullDetachesKeepingLastStateThenReattaches();

    void facade_connectedWithoutIdentificationAsksTheDevice();

    void camera_firmwareCheckComparesMajorMinorWith11_data();
    void camera_firmwareCheckComparesMajorMinorWith11();
    void camera_captureYieldsUprightFrameOrNullImage_data();
    void camera_captureYieldsUprightFrameOrNullImage();
    void camera_captureAcrossStatusTrafficKeepsFrameAndPolling_data();
    void camera_captureAcrossStatusTrafficKeepsFrameAndPolling();
    void camera_workOffset_data();
    void camera_workOffset();
    void camera_lateReplyIsDrainedNotTakenForTheNext();
    void camera_workOffsetOutsideTravelSendsNothing_data();
    void camera_workOffsetOutsideTravelSendsNothing();
    void camera_firmwareDownloadRebuildsFlash();
    void camera_firmwareDownloadFailures_data();
    void camera_firmwareDownloadFailures();
    void camera_wrongImagesSendNothing_data();
    void camera_wrongImagesSendNothing();
    void camera_stalledDownloadLeavesNoImageBytesQueued();
    void camera_frameProgressTenTimesASecondAtMostAndWhole();
    void camera_everyJobEndsWithOneG30Line();
    void camera_commandModeOffSuspendsPollingAndPublication();

    void legacy_startupCheckNeedsStatusReply_data();
    void legacy_startupCheckNeedsStatusReply();
    void legacy_statusWaitingBeforeCheckIsDecoded_data();
    void legacy_statusWaitingBeforeCheckIsDecoded();
};

void BehaviorTest::initTestCase()
{
    qRegisterMetaType<Device*>("Device*");
    registerMachineRecordTypes();
    PortCatalog::setSystemPortsListed(false);
}

void BehaviorTest::cleanup() { PortCatalog::clearExtraPorts(); }

void BehaviorTest::facade_attachesCameraMachineAndPublishesStateEvery200ms()
{
    CameraRig rig(cameraSettings(QStringLiteral("1.0.9")));
    QVERIFY(rig.plugIn());
    rig.createFacade();
    Machine& machine = *rig.machine;
    QVERIFY(!machine.isConnected());
    QCOMPARE(machine.machineFamily(), MachineFamily::None);

    QSignalSpy connected(&machine, SIGNAL(connected()));
    QVERIFY(connected.wait(3000));
    QCOMPARE(machine.machineFamily(), MachineFamily::Kestrel);
    QVERIFY(machine.isConnected());
    QCOMPARE(machine.firmwareVersion(), QStringLiteral("1.0.9"));
    QCOMPARE(machine.firmwareVersionNumber(), QVersionNumber(1, 0, 9));

    // The behavior's start-up check reaches the published state: 1.0 is older than 1.1.
    QTRY_VERIFY_WITH_TIMEOUT(machine.machineState().isConnected(), 3000);
    QCOMPARE(machine.machineState().checkResult(), 2);

    QElapsedTimer clock;
    clock.start();
    QVector<qint64> arrivals;
    const auto recording
        = connect(&machine, &Machine::machineStateDidUpdated, this, [&] { arrivals << clock.elapsed(); });
    QTRY_VERIFY_WITH_TIMEOUT(arrivals.size() >= 11, 10000);
    disconnect(recording);
    // The publications' rate, over ten intervals: one arrival a loaded window thread takes late shortens the
    // gap after it, but not the mean (a publication per poll step would halve it).
    const qint64 mean = (arrivals.last() - arrivals.first()) / (arrivals.size() - 1);
    QVERIFY2(mean >= 170 && mean <= 400, qPrintable(QString::number(mean)));
    QVERIFY(machine.machineState().isConnected());
    // The machine's status replies reach the published state too.
    QTRY_COMPARE_WITH_TIMEOUT(machine.machineState().status().version, QStringLiteral("1.0.9"), 3000);
    QCOMPARE(connected.count(), 1);
}

void BehaviorTest::facade_jobFollowsPreludeEndsWithG30AndProgressReachesOne()
{
    CameraRig rig;
    QVERIFY(rig.attach());
    Machine& machine = *rig.machine;
    QSignalSpy finished(&machine, SIGNAL(sendGCodeDidFinished()));
    rig.clearRecords();

    machine.setProgram(pathProgram());
    QVERIFY(!machine.isRunningProgram());
    machine.runProgram();
    QCOMPARE(rig.progress.size(), 1); // the facade announces a fresh start at once
    QCOMPARE(rig.progress.first().processRate, 0.0);
    // Under way from the moment it is sent, before any published state can say so (what the capture loop
    // asks before it takes a frame).
    QCOMPARE(machine.machineState().job(), JobState::None);
    QVERIFY(machine.isRunningProgram());

    QTRY_VERIFY_WITH_TIMEOUT(rig.progress.last().processRate >= 1.0, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!machine.isRunningProgram(), 10000);
    QCOMPARE(rig.progress.last().processRate, 1.0);
    QVERIFY(!rig.emulator.isMoving());
    QCOMPARE(rig.emulator.receivedLines(), kPrelude + pathProgram() + QStringList { QStringLiteral("G30") });

    // While the head moves the job is not done, however many replies have come.
    int whileMoving = 0;
    qreal previous = 0.0;
    for (const CameraRig::Progress& p : qAsConst(rig.progress)) {
        QVERIFY2(
            p.processRate >= previous && p.processRate <= 1.0, qPrintable(QString::number(p.processRate)));
        previous = p.processRate;
        if (p.headMoving) {
            ++whileMoving;
            QVERIFY2(p.processRate < 1.0, qPrintable(QString::number(p.processRate)));
        }
    }
    QVERIFY(whileMoving >= 1);
    for (const CameraRig::Published& p : qAsConst(rig.published)) {
        if (p.headMoving)
            QCOMPARE(p.state.processState(), 1);
    }
    QVERIFY(rig.sawState(1, false));
    QTRY_COMPARE_WITH_TIMEOUT(machine.machineState().processState(), 0, 1000);

    // Reported at the first progress step after the text had all gone out, which came well before the end:
    // the progress steps since have not reported it again.
    QCOMPARE(finished.count(), 1);
}

void BehaviorTest::facade_maintenanceTurnsEveryPowerWordToZero()
{
    CameraRig rig;
    QVERIFY(rig.attach());
    Machine& machine = *rig.machine;
    rig.clearRecords();

    machine.runMaintenance(QStringList {
        QStringLiteral("G1X30F1800S255"), QStringLiteral("G0X0S1000"), QStringLiteral("M5s12") });
    const QStringList expected = kPrelude
        + QStringList { QStringLiteral("S0"), QStringLiteral("G1X30F1800S0"), QStringLiteral("G0X0S0"),
              QStringLiteral("M5s12") };
    QTRY_COMPARE_WITH_TIMEOUT(rig.emulator.receivedLines(), expected, 3000);
    QTRY_VERIFY_WITH_TIMEOUT(rig.sawState(3, false), 2000); // it ran as a maintenance job
    QTRY_VERIFY_WITH_TIMEOUT(machine.machineState().processState() == 0 && !rig.emulator.isMoving(), 5000);
    QVERIFY(!rig.sawState(1, false));
}

void BehaviorTest::facade_maintenanceDuringRunningJobIsDropped()
{
    CameraRig rig;
    QVERIFY(rig.attach());
    Machine& machine = *rig.machine;
    rig.clearRecords();

    machine.setProgram(pathProgram());
    machine.runProgram();
    QTRY_VERIFY_WITH_TIMEOUT(machine.machineState().processState() == 1 && rig.emulator.isMoving(), 3000);
    machine.runMaintenance(QStringLiteral("G0X99"));
    QTRY_VERIFY_WITH_TIMEOUT(machine.machineState().processState() == 0 && !rig.emulator.isMoving(), 10000);
    QCOMPARE(rig.emulator.receivedLines(), kPrelude + pathProgram() + QStringList { QStringLiteral("G30") });

    // With no job running the same request is carried out.
    rig.clearRecords();
    machine.runMaintenance(QStringLiteral("G0X99"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.emulator.receivedLines(),
        kPrelude + QStringList({ QStringLiteral("S0"), QStringLiteral("G0X99") }), 3000);
}

void BehaviorTest::facade_chillerOffWarnsOnlyDuringGCodeJob_data()
{
    QTest::addColumn<bool>("gcodeJob");
    QTest::addColumn<int>("processState");
    QTest::newRow("G-code job: warned") << true << 1;
    QTest::newRow("maintenance job: not warned") << false << 3;
}

void BehaviorTest::facade_chillerOffWarnsOnlyDuringGCodeJob()
{
    QFETCH(bool, gcodeJob);
    QFETCH(int, processState);
    CameraRig rig;
    QVERIFY(rig.attach());
    Machine& machine = *rig.machine;
    QSignalSpy warnings(&machine, SIGNAL(stopProcessBySafetyWarning()));

    // The flag alone, with no job, is no reason to warn.
    rig::changeFaults(rig.emulator, [&](EmulatorFaults& f) { f.chillerOff = true; });
    QTRY_VERIFY_WITH_TIMEOUT(machine.machineState().chillerOff(), 3000);
    QCOMPARE(warnings.count(), 0);

    rig.clearRecords();
    if (gcodeJob) {
        machine.setProgram(pathProgram());
        machine.runProgram();
    } else {
        machine.runMaintenance(pathProgram());
    }
    QTRY_VERIFY_WITH_TIMEOUT(rig.sawState(processState, true), 3000);
    if (gcodeJob) {
        QTRY_VERIFY_WITH_TIMEOUT(warnings.count() > 0, 1000);
        // Each warning comes right after the state that caused it has been published.
        for (int i = 0; i < rig.events.size(); ++i) {
            if (rig.events[i] == QLatin1String("safety")) {
                QVERIFY(i > 0);
                QCOMPARE(rig.events[i - 1], QStringLiteral("state 1 chiller off"));
            }
        }
    } else {
        const int seen = rig.published.size();
        QTRY_VERIFY_WITH_TIMEOUT(rig.published.size() >= seen + 3, 2000);
        QVERIFY(rig.emulator.isMoving()); // still running
        QCOMPARE(warnings.count(), 0);
        QVERIFY(!rig.events.contains(QStringLiteral("safety")));
    }
}

void BehaviorTest::facade_originOffsetRewritesReturnToOrigin_data()
{
    QTest::addColumn<bool>("enable");
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");
    QTest::addColumn<bool>("thenDisable");
    QTest::addColumn<QString>("gcode");
    QTest::addColumn<QString>("expected");
    const QString origin = QStringLiteral("G55\nG10L2P1X15.00Y25.00\nG0X0Y0");
    QTest::newRow("no offset: G30 kept") << false << 0.0 << 0.0 << false << "~\nG30\n"
                                         << "~\nG30\n";
    QTest::newRow("offset (10, 20): return to origin") << true << 10.0 << 20.0 << false << "~\nG30\n"
                                                       << "~\n" + origin + "\n";
    QTest::newRow("offset (10, 20): every G30, case-sensitive")
        << true << 10.0 << 20.0 << false << "G30\nG1X5\ng30\nG30X1"
        << origin + "\nG1X5\ng30\n" + origin + "X1";
    QTest::newRow("offset (10, 20): text without G30 unchanged") << true << 10.0 << 20.0 << false << "G1X5\n"
                                                                 << "G1X5\n";
    QTest::newRow("offset (-7.5, 0.004): sign and two decimals") << true << -7.5 << 0.004 << false << "G30"
                                                                 << "G55\nG10L2P1X-2.50Y5.00\nG0X0Y0";
    QTest::newRow("offset switched off again: G30 kept") << true << 10.0 << 20.0 << true << "~\nG30\n"
                                                         << "~\nG30\n";
}

void BehaviorTest::facade_originOffsetRewritesReturnToOrigin()
{
    QFETCH(bool, enable);
    QFETCH(double, x);
    QFETCH(double, y);
    QFETCH(bool, thenDisable);
    QFETCH(QString, gcode);
    CameraRig rig;
    QVERIFY(rig.attach());
    Machine& machine = *rig.machine;
    if (enable)
        machine.setOriginOffset(true, x, y);
    QCOMPARE(machine.isOriginOffsetEnabled(), enable);
    if (thenDisable)
        machine.setOriginOffset(false, x, y);
    QTEST(machine.applyOriginOffset(gcode), "expected");
}

void BehaviorTest::facade_originOffsetReachesMachineAfterMoveToOrigin()
{
    CameraRig rig;
    QVERIFY(rig.attach());
    Machine& machine = *rig.machine;
    const auto run
        = [](const QStringList& lines) { return kPrelude + QStringList { QStringLiteral("S0") } + lines; };
    const QStringList offset1020
        = { QStringLiteral("G55"), QStringLiteral("G10L2P1X15.00Y25.00"), QStringLiteral("G0X0Y0") };

    rig.clearRecords();
    machine.setOriginOffset(true, 10.0, 20.0);
    QVERIFY(machine.isOriginOffsetEnabled());
    QCOMPARE(machine.originOffset(), QPointF(10.0, 20.0));
    QTRY_COMPARE_WITH_TIMEOUT(
        rig.emulator.receivedLines(), run({ QStringLiteral("G30") }) + run(offset1020), 3000);

    // A new offset: the move to origin still goes to the one in force until now.
    rig.clearRecords();
    machine.setOriginOffset(true, 1.0, 2.0);
    QCOMPARE(machine.originOffset(), QPointF(1.0, 2.0));
    QTRY_COMPARE_WITH_TIMEOUT(rig.emulator.receivedLines(),
        run(offset1020)
            + run({ QStringLiteral("G55"), QStringLiteral("G10L2P1X6.00Y7.00"), QStringLiteral("G0X0Y0") }),
        3000);

    rig.clearRecords();
    machine.setOriginOffset(false, 1.0, 2.0);
    QVERIFY(!machine.isOriginOffsetEnabled());
    QCOMPARE(machine.originOffset(), QPointF(0.0, 0.0));
    QTRY_COMPARE_WITH_TIMEOUT(rig.emulator.receivedLines(), run({ QStringLiteral("G54") }), 3000);
}

void BehaviorTest::facade_originOffsetWithoutMachineSendsNothingAndStaysOff()
{
    Machine machine(shortWaits()); // no port is listed
    QSignalSpy maintenance(&machine, SIGNAL(sendMaintenanceGCode(QString)));
    QSignalSpy jobs(&machine, SIGNAL(sendGCode(QString)));
    QSignalSpy pauses(&machine, SIGNAL(setPauseMode(bool)));
    QVERIFY(!machine.machineState().isConnected());

    machine.setOriginOffset(true, 10.0, 20.0);
    QVERIFY(!machine.isOriginOffsetEnabled());
    QCOMPARE(machine.originOffset(), QPointF(0.0, 0.0));
    QCOMPARE(machine.applyOriginOffset(QStringLiteral("~\nG30\n")), QStringLiteral("~\nG30\n"));
    QCOMPARE(maintenance.count(), 0);
    QCOMPARE(jobs.count(), 0);
    QCOMPARE(pauses.count(), 0);
}

void BehaviorTest::facade_placedJobSentPlacedOrRefusedWithNothingSent_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<double>("angle");
    QTest::addColumn<QPointF>("target"); // where the design's point (20, 10) lands
    QTest::addColumn<bool>("offset");
    QTest::addColumn<QString>("expected"); // the job's text, or words of the refusal
    const QString line = QStringLiteral("G21 G90\nG0 X10 Y10 (start)\nM3 S100\nG1 X30 Y10 F3000\nM5");
    QTest::newRow("as designed") << line << 0.0 << QPointF(20, 10) << false
                                 << "G21 G90\nG0 X10 Y10\nM3 S100\nG1 X30 Y10 F3000\nM5\n";
    // Turned a quarter about (20, 10) and moved to (150, 90): (10, 10) lands at (150, 80), (30, 10) at (150, 100).
    QTest::newRow("moved and turned") << line << 90.0 << QPointF(150, 90) << false
                                      << "G21 G90\nG0 X150 Y80\nM3 S100\nG1 X150 Y100 F3000\nM5\n";
    QTest::newRow("beyond the travel by 0.1 mm")
        << line << 0.0 << QPointF(290.1, 10) << false << "reaches X 300.1 Y 10 mm, outside the machine's travel";
    QTest::newRow("placed with the origin offset on")
        << line << 0.0 << QPointF(100, 50) << true << "while the origin offset is on";
    QTest::newRow("a program that sets its own offset")
        << QStringLiteral("G92 X0 Y0\nG1 X5 Y5") << 0.0 << QPointF(100, 50) << false << "line 1: G92 (an offset the program sets itself) cannot be placed";
}

// The facade sends its job as placed, and refuses what cannot be placed with nothing sent: the window's
// Start, the console's and the tool's all come through here.
void BehaviorTest::facade_placedJobSentPlacedOrRefusedWithNothingSent()
{
    QFETCH(QString, program);
    QFETCH(double, angle);
    QFETCH(QPointF, target);
    QFETCH(bool, offset);
    QFETCH(QString, expected);
    CameraRig rig;
    QVERIFY(rig.attach());
    Machine& machine = *rig.machine;
    if (offset) {
        machine.setOriginOffset(true, 10.0, 20.0);
        QTRY_VERIFY_WITH_TIMEOUT(machine.machineState().job() == JobState::None, 5000);
    }
    machine.setProgram(program, QStringLiteral("design.gcode"));
    machine.setPlacement(JobPlacement { angle, QPointF(20, 10), target });
    QSignalSpy jobs(&machine, SIGNAL(sendGCode(QString)));
    QSignalSpy maintenance(&machine, SIGNAL(sendMaintenanceGCode(QString)));
    const bool ran = machine.runProgram();
    if (expected.endsWith(QLatin1Char('\n'))) {
        QVERIFY2(ran, qPrintable(machine.programRefusal()));
        QCOMPARE(jobs.count(), 1);
        QCOMPARE(jobs.first().first().toString(), expected);
        return;
    }
    QVERIFY(!ran);
    QVERIFY2(machine.programRefusal().contains(expected), qPrintable(machine.programRefusal()));
    QCOMPARE(jobs.count(), 0);
    QCOMPARE(maintenance.count(), 0);
    // Framing is refused by the same rule, except where only the job's lines are the trouble.
    if (!program.startsWith(QLatin1String("G92")))
        QVERIFY(!machine.frameJob().isEmpty());
    QCOMPARE(maintenance.count(), 0);
}

void BehaviorTest::facade_moveToReachesThePointInMachineCoordinates_data()
{
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");
    QTest::addColumn<QString>("line");
    QTest::newRow("inside the work area") << 123.456 << 78.9 << "G53 G0 X123.456 Y78.9";
    QTest::newRow("the travel's far corner") << 300.0 << 198.0 << "G53 G0 X300 Y198";
    QTest::newRow("rounded to three decimals") << 10.0004 << 5.12345 << "G53 G0 X10 Y5.123";
    QTest::newRow("a tiny negative is zero") << -0.0001 << 1e-7 << "G53 G0 X0 Y0";
}

// A rapid move in machine coordinates, absolute, through the maintenance path: the head ends on the point.
void BehaviorTest::facade_moveToReachesThePointInMachineCoordinates()
{
    QFETCH(double, x);
    QFETCH(double, y);
    QFETCH(QString, line);
    CameraRig rig;
    QVERIFY(rig.attach());
    Machine& machine = *rig.machine;
    rig.clearRecords();
    // From elsewhere than the target, so that reaching it shows the move.
    QCOMPARE(machine.moveTo(20, 20), QString());
    QTRY_VERIFY_WITH_TIMEOUT(machine.machineState().processState() == 0 && !rig.emulator.isMoving()
            && std::abs(rig.emulator.x() - 20) < 0.01 && std::abs(rig.emulator.y() - 20) < 0.01,
        10000);

    QCOMPARE(machine.moveTo(x, y), QString());
    QTRY_VERIFY_WITH_TIMEOUT(rig.emulator.receivedLines().contains(line), 3000);
    const QStringList lines = rig.emulator.receivedLines();
    QCOMPARE(lines.at(lines.indexOf(line) - 1), QStringLiteral("G90"));
    QTRY_VERIFY_WITH_TIMEOUT(machine.machineState().processState() == 0 && !rig.emulator.isMoving()
            && std::abs(rig.emulator.x() - x) < 0.01 && std::abs(rig.emulator.y() - y) < 0.01,
        10000);
}

void BehaviorTest::facade_moveToRefusedSendsNothing_data()
{
    QTest::addColumn<bool>("attached");
    QTest::addColumn<bool>("jobRunning");
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");
    QTest::addColumn<QString>("reason");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("no machine") << false << false << 10.0 << 10.0 << "no machine is attached";
    QTest::newRow("a job running") << true << true << 10.0 << 10.0 << "a job is running";
    QTest::newRow("X not a number") << true << false << nan << 10.0 << "the move's X is not a finite number";
    QTest::newRow("Y infinite") << true << false << 10.0 << -inf << "the move's Y is not a finite number";
    // The head's travel runs from the origin: X 0 to 300 mm, Y 0 to 198 mm.
    QTest::newRow("X beyond the travel")
        << true << false << 300.001 << 0.0 << "the move's X of 300.001 mm is outside the machine's travel (X 0 to 300 mm)";
    QTest::newRow("the offset's limits mirrored") << true << false << -300.0 << -198.0
        << "the move's X of -300 mm is outside the machine's travel (X 0 to 300 mm)";
    QTest::newRow("Y below the origin")
        << true << false << 0.0 << -0.002 << "the move's Y of -0.002 mm is outside the machine's travel (Y 0 to 198 mm)";
}

void BehaviorTest::facade_moveToRefusedSendsNothing()
{
    QFETCH(bool, attached);
    QFETCH(bool, jobRunning);
    QFETCH(double, x);
    QFETCH(double, y);
    QFETCH(QString, reason);
    CameraRig rig;
    std::unique_ptr<Machine> detached;
    Machine* machine = nullptr;
    if (attached) {
        QVERIFY(rig.attach());
        machine = rig.machine.get();
    } else {
        detached = std::make_unique<Machine>(shortWaits()); // no port is listed
        machine = detached.get();
    }
    if (jobRunning) {
        machine->setProgram(pathProgram());
        machine->runProgram();
        QTRY_VERIFY_WITH_TIMEOUT(machine->machineState().processState() == 1, 3000);
    }
    QSignalSpy maintenance(machine, SIGNAL(sendMaintenanceGCode(QString)));
    QSignalSpy jobs(machine, SIGNAL(sendGCode(QString)));
    QSignalSpy pauses(machine, SIGNAL(setPauseMode(bool)));

    const QString refused = machine->moveTo(x, y);
    QVERIFY2(refused.startsWith(reason), qPrintable(refused));
    QCOMPARE(maintenance.count(), 0);
    QCOMPARE(jobs.count(), 0);
    QCOMPARE(pauses.count(), 0);
    if (jobRunning) {
        QTRY_VERIFY_WITH_TIMEOUT(machine->machineState().processState() == 0 && !rig.emulator.isMoving(), 10000);
        QCOMPARE(rig.emulator.receivedLines().filter(QStringLiteral("G53")), QStringList());
    }
}

void BehaviorTest::facade_cablePullDetachesKeepingLastStateThenReattaches()
{
    LogCapture log;
    CameraRig rig;
    QVERIFY(rig.attach());
    Machine& machine = *rig.machine;
    rig::changeFaults(rig.emulator, [&](EmulatorFaults& f) { f.doorOpen = true; });
    QTRY_VERIFY_WITH_TIMEOUT(machine.machineState().doorOpen(), 3000);
    QCOMPARE(machine.machineState().status().version, QStringLiteral("1.1.0"));
    MachineConfig loaded(1);
    loaded.setOffset(3.0, 4.0);
    machine.machineConfigUpdated(loaded);
    QCOMPARE(machine.machineConfig().family, 1);
    machine.setOriginOffset(true, 10.0, 20.0);
    QVERIFY(machine.isOriginOffsetEnabled());

    QSignalSpy connected(&machine, SIGNAL(connected()));
    QSignalSpy disconnected(&machine, SIGNAL(disconnected()));
    rig.emulator.unplug();
    QVERIFY(disconnected.wait(3000));
    QVERIFY(!machine.isConnected());
    QCOMPARE(machine.machineFamily(), MachineFamily::None);
    QCOMPARE(machine.machineConfig().family, 2);
    QCOMPARE(machine.machineConfig().offset(), QPointF(0.0, 0.0));
    QVERIFY(!machine.isOriginOffsetEnabled());
    QCOMPARE(machine.originOffset(), QPointF(0.0, 0.0));
    QCOMPARE(machine.firmwareVersion(), QStringLiteral("1.1.0"));

    // The behavior is discarded in the worker thread; the facade keeps the last state it received.
    QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("~MachineBehavior")), 1, 2000);
    QVERIFY(machine.machineState().doorOpen());
    QCOMPARE(machine.machineState().status().version, QStringLiteral("1.1.0"));
    QCOMPARE(disconnected.count(), 1);

    QVERIFY(rig.emulator.plugIn());
    QVERIFY(connected.wait(3000));
    QCOMPARE(machine.machineFamily(), MachineFamily::Kestrel);
    QTRY_VERIFY_WITH_TIMEOUT(machine.machineState().isConnected(), 3000);
}

// A connection reported without an identification ahead of it: the facade takes the family, name and
// version from the device itself, and forgets them when the device goes.
void BehaviorTest::facade_connectedWithoutIdentificationAsksTheDevice()
{
    // Declared first so that they outlive the facade and the behaviors it made for them.
    Device camera(QSerialPortInfo(), nullptr);
    camera.setMachineName(QStringLiteral("KestrelLaser"));
    camera.setFirmwareVersion(QStringLiteral("1.1.0"));
    Device legacy(QSerialPortInfo(), nullptr);
    legacy.setMachineName(QStringLiteral("TanagerLaserMini"));
    legacy.setFirmwareVersion(QStringLiteral("1.0"));

    Machine machine(shortWaits());
    QSignalSpy connected(&machine, SIGNAL(connected()));
    QMetaObject::invokeMethod(&machine, "onDeviceConnected", Q_ARG(Device*, &camera));
    QCOMPARE(connected.count(), 1);
    QCOMPARE(machine.machineFamily(), MachineFamily::Kestrel);
    QCOMPARE(machine.firmwareVersion(), QStringLiteral("1.1.0"));
    QCOMPARE(machine.firmwareVersionNumber(), QVersionNumber(1, 1, 0));

    QMetaObject::invokeMethod(&machine, "onDeviceDisconnected", Q_ARG(Device*, &camera));
    QCOMPARE(machine.machineFamily(), MachineFamily::None);
    // The next device, again without an identification, is taken for what it says, not for the last one.
    QMetaObject::invokeMethod(&machine, "onDeviceConnected", Q_ARG(Device*, &legacy));
    QCOMPARE(machine.machineFamily(), MachineFamily::Tanager);
    QCOMPARE(machine.firmwareVersion(), QStringLiteral("1.0"));
    QMetaObject::invokeMethod(&machine, "onDeviceDisconnected", Q_ARG(Device*, &legacy));
}

void BehaviorTest::camera_firmwareCheckComparesMajorMinorWith11_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<int>("checkResult");
    QTest::newRow("1.1.0") << "1.1.0" << 0;
    QTest::newRow("1.1.7: patch ignored") << "1.1.7" << 0;
    QTest::newRow("1.1rc: suffix ignored") << "1.1rc" << 0;
    QTest::newRow("1.0.9: older") << "1.0.9" << 2;
    QTest::newRow("1: minor counts as 0") << "1" << 2;
    QTest::newRow("1.2.0: newer") << "1.2.0" << 3;
    QTest::newRow("1.10: numbers, not text") << "1.10" << 3;
    QTest::newRow("2.0: newer") << "2.0" << 3;
    QTest::newRow("empty") << "" << 1;
    QTest::newRow("abc") << "abc" << 1;
    QTest::newRow("v1.1.0: no leading number") << "v1.1.0" << 1;
}

void BehaviorTest::camera_firmwareCheckComparesMajorMinorWith11()
{
    QFETCH(QString, version);
    Device device(QSerialPortInfo(), nullptr);
    device.setFirmwareVersion(version);
    KestrelMachineBehavior behavior(&device);
    QTEST(behavior.checkMachine(), "checkResult");
}

void BehaviorTest::camera_captureYieldsUprightFrameOrNullImage_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<QByteArray>("countText");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<bool>("portStaysOpen");
    QTest::newRow("whole frame") << int(NoFault) << QByteArray() << true << QString() << true;
    QTest::newRow("reply in pieces") << int(SplitReply) << QByteArray() << true << QString() << true;
    QTest::newRow("READY bytes inside the count")
        << int(ReadyInCount) << QByteArray() << true << QString() << true;
    QTest::newRow("NG") << int(Refused) << QByteArray() << false << "Kestrel Camera Capture Error." << true;
    QTest::newRow("count -5") << int(CountText) << QByteArray("-5") << false << "bad byte count" << true;
    QTest::newRow("count 99999999999")
        << int(CountText) << QByteArray("99999999999") << false << "bad byte count" << true;
    QTest::newRow("count abc") << int(CountText) << QByteArray("abc") << false << "bad byte count" << true;
    QTest::newRow("frame cut short") << int(TruncatedFrame) << QByteArray() << false << "frame cut short"
                                     << true;
    QTest::newRow("cable pulled mid-frame")
        << int(CablePull) << QByteArray() << false << "frame cut short" << false;
}

void BehaviorTest::camera_captureYieldsUprightFrameOrNullImage()
{
    QFETCH(int, fault);
    QFETCH(QByteArray, countText);
    QFETCH(bool, valid);
    QFETCH(QString, logged);
    QFETCH(bool, portStaysOpen);

    KestrelEmulator emulator(cameraSettings(QStringLiteral("1.1.0"), false));
    QVERIFY(emulator.start());
    // Rendered ahead, so that the machine answers at once: the short reply limit below is about silence.
    const QByteArray frame = emulator.frameAt(0.0);
    CameraWorker camera(emulator, fault == TruncatedFrame ? 300 : 3000);
    QVERIFY(camera.opened);

    switch (fault) {
    case SplitReply:
        rig::changeFaults(emulator, [&](EmulatorFaults& f) { f.splitPositions = { 1, 3, 4000, 100000 }; });
        break;
    case ReadyInCount: {
        QByteArray count = QByteArray::number(frame.size());
        count.insert(2, '\x12');
        rig::changeFaults(emulator, [&](EmulatorFaults& f) { f.captureCountText = '\x12' + count; });
        break;
    }
    case Refused:
        rig::changeFaults(emulator, [&](EmulatorFaults& f) { f.refusals << KestrelStep::Capture; });
        break;
    case CountText:
        rig::changeFaults(emulator, [&](EmulatorFaults& f) { f.captureCountText = countText; });
        // The frame behind the bad count takes its time on the wire, as on the real link: it is still coming
        // when the count is refused, and must not be taken for the next reply.
        emulator.setPacing(1000000);
        break;
    case TruncatedFrame:
        rig::changeFaults(emulator, [&](EmulatorFaults& f) { f.truncatedFrame = 5000; });
        break;
    case CablePull:
        emulator.cutMidNextFrame();
        break;
    }

    LogCapture log;
    camera.capture();
    QTRY_COMPARE_WITH_TIMEOUT(camera.images.size(), 1, 5000);
    const QImage image = camera.images.first();
    QCOMPARE(emulator.capturesServed(), fault == Refused ? 0 : 1);
    if (valid) {
        QCOMPARE(image.size(), QSize(1600, 1200));
        const QImage sent = QImage::fromData(emulator.lastFrame(), "JPG");
        QVERIFY(image != sent); // the frame comes upside down
        QCOMPARE(image.pixel(0, 0), sent.pixel(sent.width() - 1, sent.height() - 1));
        QCOMPARE(image, upright(emulator.lastFrame()));
        QCOMPARE(log.count(kCaptureError), 0);
    } else {
        QVERIFY(image.isNull());
        QCOMPARE(log.count(logged), 1);
        QCOMPARE(log.count(kCaptureError), 1);
    }
    QCOMPARE(camera.portOpen(), portStaysOpen);
    if (!portStaysOpen)
        return;

    // Command mode is off for exactly the exchange, and nothing of the reply is left in the port: with the
    // fault gone, the next capture gives the whole frame.
    const QByteArray exchange = QByteArray(1, '\x13') + "C01\n" + '\x11';
    QTRY_COMPARE_WITH_TIMEOUT(emulator.receivedBytes(), exchange, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(emulator.commandModeOn(), 5000);
    QCOMPARE(log.count(QStringLiteral("cannot change to command mode")), 0);
    emulator.setFaults(EmulatorFaults());
    emulator.setPacing(0);
    camera.capture();
    QTRY_COMPARE_WITH_TIMEOUT(camera.images.size(), 2, 5000);
    QCOMPARE(camera.images.last(), upright(emulator.lastFrame()));
    QCOMPARE(log.count(kCaptureError), valid ? 0 : 1);
}

void BehaviorTest::camera_captureAcrossStatusTrafficKeepsFrameAndPolling_data()
{
    using Timing = EmulatorFaults::StatusReplyTiming;
    QTest::addColumn<int>("timing");
    QTest::addColumn<int>("ackDelayMs");
    QTest::addColumn<int>("statusLinesBeforeCount");
    QTest::newRow("status reply owed, arrives before the acknowledgement") << int(Timing::BeforeNextAck) << 0 << 0;
    QTest::newRow("status reply owed, arrives after the acknowledgement") << int(Timing::AfterNextAck) << 0 << 0;
    QTest::newRow("acknowledgement 150 ms late") << int(Timing::Immediate) << 150 << 0;
    QTest::newRow("status lines in front of the count") << int(Timing::Immediate) << 0 << 2;
}

// Polling runs while a frame is asked for: whatever status traffic crosses the direct exchange, the frame is
// whole, and what was polling's goes back to polling, so that the next status or grant request follows soon
// after the frame (the bound on an owed reply is set far out, so it cannot be what frees polling here).
void BehaviorTest::camera_captureAcrossStatusTrafficKeepsFrameAndPolling()
{
    QFETCH(int, timing);
    QFETCH(int, ackDelayMs);
    QFETCH(int, statusLinesBeforeCount);
    CameraRig rig(cameraSettings(QStringLiteral("1.1.0"), false));
    rig.behaviorWaits.statusReplyBoundMs = 20000;
    QVERIFY(rig.attach());
    rig.emulator.frameAt(0.0); // rendered ahead, so that the machine answers at once

    rig::changeFaults(rig.emulator, [&](EmulatorFaults& f) {
        f.statusReplyTiming = EmulatorFaults::StatusReplyTiming(timing);
        f.ackDelayMs = ackDelayMs;
        f.statusLinesBeforeCount = statusLinesBeforeCount;
    });
    // A status request goes out after the change: with a held reply, it is owed when the capture begins.
    const int asked = int(rig.emulator.receivedBytes().count('?'));
    QTRY_VERIFY_WITH_TIMEOUT(rig.emulator.receivedBytes().count('?') > asked, 2000);

    LogCapture log;
    QSignalSpy captured(rig.machine.get(), SIGNAL(captured(QImage)));
    rig.machine->requestCapture();
    QVERIFY(captured.wait(5000));
    const QImage image = captured.first().first().value<QImage>();
    QCOMPARE(image.size(), QSize(1600, 1200));
    QCOMPARE(image, upright(rig.emulator.lastFrame()));
    QCOMPARE(log.count(QStringLiteral("bad byte count")), 0);
    QCOMPARE(log.count(kCaptureError), 0);

    // Polling goes on: a status request or a grant request after the switch back on.
    const auto afterExchange = [&] {
        const QByteArray sent = rig.emulator.receivedBytes();
        const QByteArray tail = sent.mid(sent.lastIndexOf('\x11') + 1);
        return tail.contains('?') || tail.contains('\x14');
    };
    QTRY_VERIFY_WITH_TIMEOUT(afterExchange(), 2000);
    QCOMPARE(log.count(QStringLiteral("No reply from the machine")), 0);
}

void BehaviorTest::camera_workOffset_data()
{
    QTest::addColumn<QString>("operation"); // "load" or "set"
    QTest::addColumn<KestrelSteps>("refused");
    QTest::addColumn<KestrelSteps>("silenced");
    QTest::addColumn<QByteArray>("sent"); // what the machine received between the mode switches
    QTest::addColumn<QString>("logged");
    QTest::newRow("load") << "load" << KestrelSteps() << KestrelSteps() << QByteArray("G14\nG15\n")
                          << "@ Load MachineConfig";
    QTest::newRow("load, X not a number") << "load" << KestrelSteps { KestrelStep::OffsetReadX }
                                          << KestrelSteps() << QByteArray("G14\n") << "Load offset x failed.";
    QTest::newRow("load, Y not a number")
        << "load" << KestrelSteps { KestrelStep::OffsetReadY } << KestrelSteps() << QByteArray("G14\nG15\n")
        << "Load offset y failed.";
    QTest::newRow("set") << "set" << KestrelSteps() << KestrelSteps()
                         << QByteArray("P06,1.23\nP07,7.00\nS02\n") << "@ Set Offset Value Success::";
    QTest::newRow("set, X refused") << "set" << KestrelSteps { KestrelStep::OffsetSetX } << KestrelSteps()
                                    << QByteArray("P06,1.23\n") << "Set offset x failed.";
    QTest::newRow("set, Y refused") << "set" << KestrelSteps { KestrelStep::OffsetSetY } << KestrelSteps()
                                    << QByteArray("P06,1.23\nP07,7.00\n") << "Set offset y failed.";
    QTest::newRow("set, commit refused: the Y text")
        << "set" << KestrelSteps { KestrelStep::OffsetCommit } << KestrelSteps()
        << QByteArray("P06,1.23\nP07,7.00\nS02\n") << "Set offset y failed.";
    QTest::newRow("set, every reply an empty line: not a refusal")
        << "set" << KestrelSteps() << KestrelSteps() << QByteArray("P06,1.23\nP07,7.00\nS02\n")
        << "@ Set Offset Value Success::";
    QTest::newRow("set, X unanswered: a failure, not a success")
        << "set" << KestrelSteps() << KestrelSteps { KestrelStep::OffsetSetX } << QByteArray("P06,1.23\n")
        << "Set offset x failed.";
}

// The work offset through the facade: the commands between the two mode switches, the log line of each path,
// the loaded configuration, and command mode on at the end of every path.
void BehaviorTest::camera_workOffset()
{
    QFETCH(QString, operation);
    QFETCH(KestrelSteps, refused);
    QFETCH(KestrelSteps, silenced);
    QFETCH(QByteArray, sent);
    QFETCH(QString, logged);
    CameraRig rig(cameraSettings(QStringLiteral("1.1.0"), false));
    rig.behaviorWaits.replySilenceMs = 300;
    QVERIFY(rig.attach());
    rig.emulator.setOffset(10.5, -2);
    rig::changeFaults(rig.emulator, [&](EmulatorFaults& f) {
        f.refusals = refused;
        f.silences = silenced;
        if (QByteArray(QTest::currentDataTag()).contains("empty line"))
            f.blankReplies = { KestrelStep::OffsetSetX, KestrelStep::OffsetSetY, KestrelStep::OffsetCommit };
    });
    rig.emulator.clearRecords();
    LogCapture log;
    QSignalSpy done(rig.machine.get(), SIGNAL(machineConfigDidUpdated()));
    if (operation == QLatin1String("load")) {
        rig.machine->requestMachineConfig();
    } else {
        QCOMPARE(rig.machine->setWorkOffset(1.234, 7), QString());
    }
    QTRY_COMPARE_WITH_TIMEOUT(log.count(logged), 1, 3000);
    QTRY_VERIFY(rig.emulator.commandModeOn());
    const QByteArray received = rig.emulator.receivedBytes();
    const int off = received.indexOf('\x13');
    QVERIFY(off >= 0);
    QCOMPARE(received.mid(off + 1, received.indexOf('\x11', off) - off - 1), sent);
    const bool loaded = logged == QLatin1String("@ Load MachineConfig");
    // The configuration reaches the facade by a queued call after the exchange has ended.
    if (loaded)
        QTRY_COMPARE(done.count(), 1);
    else
        QCOMPARE(done.count(), 0);
    if (loaded) {
        QCOMPARE(rig.machine->machineConfig().family, 1);
        QCOMPARE(rig.machine->machineConfig().offset(), QPointF(10.5, -2));
    }
    if (operation == QLatin1String("set"))
        QCOMPARE(rig.emulator.offset(), refused.isEmpty() && silenced.isEmpty() ? QPointF(1.23, 7) : QPointF(10.5, -2));
}

// An offset write whose commit reply comes after the reply bound is reported failed, and the late "OK" is
// drained with its exchange (the machine answers the mode switches meanwhile): it reaches neither polling,
// where it would count as an answer to a job's line, nor the read-back that follows, which gets its own
// answers and loads the committed offset.
void BehaviorTest::camera_lateReplyIsDrainedNotTakenForTheNext()
{
    CameraRig rig(cameraSettings(QStringLiteral("1.1.0"), false));
    rig.behaviorWaits.replySilenceMs = 300;
    QVERIFY(rig.attach());
    rig::changeFaults(rig.emulator, [](EmulatorFaults& f) {
        f.lateReplies = { KestrelStep::OffsetCommit };
        f.lateReplyMs = 450;
    });
    LogCapture log;
    QSignalSpy loaded(rig.machine.get(), SIGNAL(machineConfigDidUpdated()));
    QCOMPARE(rig.machine->setWorkOffset(1.25, 7), QString());
    rig.machine->requestMachineConfig();
    QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 1, 10000);
    QCOMPARE(log.count(QStringLiteral("Set offset y failed.")), 1);
    QCOMPARE(log.count(QStringLiteral("Load offset x failed.")), 0);
    QCOMPARE(rig.machine->machineConfig().offset(), QPointF(1.25, 7));
    const QStringList dropped = log.lines().filter(QStringLiteral("Dropped what came after the reply was given up"));
    QCOMPARE(dropped.size(), 1);
    QVERIFY2(dropped.first().contains(QStringLiteral("OK")), qPrintable(dropped.first()));
    QTRY_VERIFY(rig.emulator.commandModeOn());
}

void BehaviorTest::camera_workOffsetOutsideTravelSendsNothing_data()
{
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");
    QTest::addColumn<QString>("reason");
    QTest::newRow("not a number") << qQNaN() << 0.0 << "X is not a finite number";
    QTest::newRow("infinite Y") << 0.0 << qInf() << "Y is not a finite number";
    QTest::newRow("300 digits") << 1e300 << 0.0 << "beyond the machine's travel";
    QTest::newRow("just beyond X's travel") << 300.01 << 0.0 << "beyond the machine's travel";
}

// An offset the machine must never hold reaches neither the wire nor the machine, whether it comes through
// the facade's call (which says why) or straight through its signal (which the behavior refuses).
void BehaviorTest::camera_workOffsetOutsideTravelSendsNothing()
{
    QFETCH(double, x);
    QFETCH(double, y);
    QFETCH(QString, reason);
    CameraRig rig(cameraSettings(QStringLiteral("1.1.0"), false));
    QVERIFY(rig.attach());
    rig.emulator.setOffset(10.5, -2);
    rig.emulator.clearRecords();
    LogCapture log;
    const QString problem = rig.machine->setWorkOffset(x, y);
    QVERIFY2(problem.contains(reason), qPrintable(problem));
    // The behavior's own door, reached past the facade's: the signal the facade would have emitted.
    MachineConfig config(1);
    config.setOffset(x, y);
    emit rig.machine->setMachineConfig(config);
    QTRY_COMPARE(log.count(QStringLiteral("Work offset not sent")), 1);
    // Then a good one, so that nothing sent before it could still be on its way.
    QVERIFY(rig.machine->setWorkOffset(-300, 198).isEmpty());
    QTRY_COMPARE(rig.emulator.offset(), QPointF(-300, 198));
    const QByteArray received = rig.emulator.receivedBytes();
    QCOMPARE(received.count("P06,"), 1);
    QVERIFY2(received.contains("P06,-300.00\nP07,198.00\nS02\n"), received.constData());
}

namespace {
// An STM image of the given size at the start of flash and an ESP image, both random, as files.
struct FirmwarePair {
    QTemporaryDir dir;
    QByteArray stm;
    QByteArray esp;
    QString stmPath;
    QString espPath;
    FirmwarePair(int stmBytes, int espBytes, bool blockOutsideFlash = false)
    {
        stm = srecord::randomBinary(stmBytes, 42);
        esp = srecord::randomBinary(espBytes, 43);
        QByteArray text = srecord::s3Image(stm);
        if (blockOutsideFlash)
            text.prepend(srecord::record('3', 0x20000000u, "outside") + "\r\n");
        stmPath = dir.filePath(QStringLiteral("stm.mot"));
        espPath = dir.filePath(QStringLiteral("esp.bin"));
        QFile s(stmPath);
        s.open(QIODevice::WriteOnly);
        s.write(text);
        QFile e(espPath);
        e.open(QIODevice::WriteOnly);
        e.write(esp);
    }
};
}

// Both downloads through the facade: the flash the machine rebuilds from the blocks is the source binary,
// the ESP image arrives whole and closed, progress reaches the total, and polling goes on afterwards.
void BehaviorTest::camera_firmwareDownloadRebuildsFlash()
{
    FirmwarePair images(200000, 150000, true);
    KestrelEmulator::Settings settings = cameraSettings(QStringLiteral("1.1.0"), false, 2000000); // paced
    // Erasing six sectors takes longer than a direct reply may stay silent: the download's own bound holds.
    settings.eraseMsPerSector = 100;
    CameraRig rig(settings);
    rig.behaviorWaits.replySilenceMs = 300;
    QVERIFY(rig.attach());
    QVector<qint64> progress;
    qint64 total = 0;
    connect(rig.machine.get(), &Machine::firmwareProgress, this, [&](qint64 sent, qint64 all) {
        progress << sent;
        total = all;
    });
    rig.machine->setFirmwareImages(images.stmPath, images.espPath);
    QSignalSpy finished(rig.machine.get(), SIGNAL(firmwareUpdateFinished(bool)));
    rig.machine->requestFirmwareUpdate();
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.first().first().toBool(), true);
    const KestrelEmulator::StmDownload stm = rig.emulator.stmDownload();
    QVERIFY2(stm.errors.isEmpty(), qPrintable(stm.errors.join("; ")));
    QCOMPARE(stm.sectors, QList<int>({ 0, 1, 2, 3, 4, 5 }));
    QCOMPARE(stm.announcedSectors, 6);
    // 200,000 bytes in 782 blocks of 256 or less, and one block outside flash, sent as it is.
    QCOMPARE(stm.announcedBlocks, 783);
    QCOMPARE(stm.blocks.size(), 783);
    QCOMPARE(stm.addresses.first(), qint64(0x20000000));
    QCOMPARE(stm.blocks.first(), QByteArray("outside"));
    QVERIFY(stm.finished);
    QCOMPARE(stm.flash.left(images.stm.size()), images.stm);
    const KestrelEmulator::EspDownload esp = rig.emulator.espDownload();
    QCOMPARE(esp.data, images.esp);
    QVERIFY(esp.closed);
    QCOMPARE(total, qint64(images.stm.size() + 7 + images.esp.size())); // both images, the block outside flash too
    QVERIFY(!progress.isEmpty());
    QVERIFY(progress.first() <= 65536);
    QCOMPARE(progress.last(), total);
    for (int i = 1; i < progress.size(); ++i)
        QVERIFY2(progress[i] >= progress[i - 1] && progress[i] - progress[i - 1] <= 65536,
            qPrintable(QStringLiteral("%1 then %2").arg(progress[i - 1]).arg(progress[i])));
    QTRY_VERIFY_WITH_TIMEOUT(rig.emulator.commandModeOn(), 5000);
    const int asked = int(rig.emulator.receivedBytes().count('?'));
    QTRY_VERIFY_WITH_TIMEOUT(rig.emulator.receivedBytes().count('?') > asked, 2000);
}

void BehaviorTest::camera_firmwareDownloadFailures_data()
{
    QTest::addColumn<QString>("missing"); // the image that is not there: "stm", "esp" or none
    QTest::addColumn<KestrelStep>("step");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<bool>("espTried");
    const QList<KestrelStep> steps { KestrelStep::StmAnnounce, KestrelStep::StmData, KestrelStep::StmFinish,
        KestrelStep::EspAnnounce, KestrelStep::EspData, KestrelStep::EspFinish };
    const QStringList names { "U01", "U01-data", "U02", "U11", "U11-data", "U12" };
    const QStringList texts { "STM Firmware Write Error :: send data failed on send metadata.",
        "STM Firmware Write Error :: send data failed on send data.",
        "STM Firmware Write Error :: write data failed on write data.",
        "ESP Firmware Write Error :: send meta data failed on send meta data.",
        "ESP Firmware Write Error :: send data failed on send data.", "Firmware download failed" };
    for (int i = 0; i < steps.size(); ++i) {
        QTest::addRow("%s refused", qPrintable(names[i]))
            << QString() << steps[i] << false << texts[i] << (i >= 3);
        QTest::addRow("%s unanswered", qPrintable(names[i]))
            << QString() << steps[i] << true << "no reply from the machine" << (i >= 3);
    }
    QTest::newRow("STM image missing")
        << "stm" << KestrelStep() << false << "STM Firmware data is not found" << false;
    QTest::newRow("ESP image missing")
        << "esp" << KestrelStep() << false << "ESP Firmware data is not found" << true;
}

// Every refusal and every silence fails the update with its log line; command mode is switched back on and
// polling goes on; a failed STM download means nothing for the ESP controller.
void BehaviorTest::camera_firmwareDownloadFailures()
{
    QFETCH(QString, missing);
    QFETCH(KestrelStep, step);
    QFETCH(bool, silent);
    QFETCH(QString, logged);
    QFETCH(bool, espTried);
    FirmwarePair images(5000, 3000);
    CameraRig rig(cameraSettings(QStringLiteral("1.1.0"), false));
    rig.behaviorWaits.firmwareReplyMs = 400;
    QVERIFY(rig.attach());
    if (missing.isEmpty())
        rig::changeFaults(
            rig.emulator, [&](EmulatorFaults& f) { (silent ? f.silences : f.refusals) << step; });
    rig.machine->setFirmwareImages(
        missing == QLatin1String("stm") ? images.dir.filePath("none") : images.stmPath,
        missing == QLatin1String("esp") ? images.dir.filePath("none") : images.espPath);
    LogCapture log;
    QSignalSpy finished(rig.machine.get(), SIGNAL(firmwareUpdateFinished(bool)));
    rig.machine->requestFirmwareUpdate();
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.first().first().toBool(), false);
    QCOMPARE(log.count(logged), 1);
    QCOMPARE(rig.emulator.receivedBytes().contains("U11,"), espTried && missing != QLatin1String("esp"));
    if (missing.isEmpty() && step == KestrelStep::StmAnnounce)
        QVERIFY(rig.emulator.stmDownload().sectors.isEmpty() && rig.emulator.stmDownload().blocks.isEmpty());
    if (missing == QLatin1String("stm"))
        QVERIFY(!rig.emulator.receivedBytes().contains("U01"));
    // The switch back is written before the update ends; the machine reads it on its own thread.
    QTRY_VERIFY_WITH_TIMEOUT(rig.emulator.commandModeOn(), 5000);
    const int asked = int(rig.emulator.receivedBytes().count('?'));
    QTRY_VERIFY_WITH_TIMEOUT(rig.emulator.receivedBytes().count('?') > asked, 2000);
}

void BehaviorTest::camera_wrongImagesSendNothing_data()
{
    QTest::addColumn<QString>("stm"); // "good", "esp" (the ESP image), "cut" or "empty"
    QTest::addColumn<QString>("esp"); // "good", "stm" (the STM image), "empty" or "missing"
    QTest::addColumn<QString>("reason");
    QTest::newRow("files swapped") << "esp" << "stm" << "swapped.mot: no data records";
    QTest::newRow("STM image cut short") << "cut" << "good" << "no termination record";
    QTest::newRow("empty ESP image") << "good" << "empty" << "empty.bin: the file is empty";
    QTest::newRow("ESP image missing: the STM controller is not touched") << "good" << "missing" << "cannot be read";
}

// Both images are checked before the first byte: a wrong one of either sends nothing to either controller.
void BehaviorTest::camera_wrongImagesSendNothing()
{
    QFETCH(QString, stm);
    QFETCH(QString, esp);
    QFETCH(QString, reason);
    FirmwarePair images(5000, 3000);
    const auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile file(images.dir.filePath(name));
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        return file.fileName();
    };
    QFile good(images.stmPath);
    QVERIFY(good.open(QIODevice::ReadOnly));
    const QByteArray text = good.readAll();
    const QMap<QString, QString> stmFiles { { "good", images.stmPath }, { "esp", write("swapped.mot", images.esp) },
        { "cut", write("cut.mot", text.left(text.lastIndexOf("S7"))) } };
    const QMap<QString, QString> espFiles { { "good", images.espPath }, { "stm", write("swapped.bin", text) },
        { "empty", write("empty.bin", {}) }, { "missing", images.dir.filePath("none.bin") } };
    CameraRig rig(cameraSettings(QStringLiteral("1.1.0"), false));
    QVERIFY(rig.attach());
    rig.machine->setFirmwareImages(stmFiles.value(stm), espFiles.value(esp));
    rig.emulator.clearRecords();
    LogCapture log;
    QSignalSpy finished(rig.machine.get(), SIGNAL(firmwareUpdateFinished(bool)));
    rig.machine->requestFirmwareUpdate();
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.first().first().toBool(), false);
    QCOMPARE(log.count(reason), 1);
    QCOMPARE(log.count(stm == QLatin1String("good") ? "ESP Firmware data is not found" : "STM Firmware data is not found"), 1);
    const QByteArray received = rig.emulator.receivedBytes();
    QVERIFY2(!received.contains('\x13') && !received.contains("U0") && !received.contains("U1"), received.constData());
    QVERIFY(rig.emulator.stmDownload().blocks.isEmpty());
}

// A link that stops taking bytes mid-image fails the download after the firmware bound, and what was still
// queued for the port is dropped: once the link moves again, the machine sees no more of the image than had
// left before the stall, and command mode is switched back on.
void BehaviorTest::camera_stalledDownloadLeavesNoImageBytesQueued()
{
    KestrelEmulator emulator(cameraSettings(QStringLiteral("1.1.0"), false));
    QVERIFY(emulator.start());
    const QByteArray image = srecord::randomBinary(300000, 9);
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("esp.bin")));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(image) == image.size());
    file.close();
    CameraWorker worker(emulator, 3000, 1000);
    QVERIFY(worker.opened);
    // The machine takes the mode switch, the announcement and 33,000 image bytes: a little into the second
    // of the host's 32 KiB pieces, whose rest waits in the port's queue when the link stalls.
    rig::changeFaults(emulator, [](EmulatorFaults& f) { f.inputHeldAfterBytes = 1 + 12 + 33000; });
    LogCapture log;
    QVERIFY(!worker.espDownload(file.fileName()));
    QCOMPARE(log.count(QStringLiteral("the link took no byte for 1000 ms")), 1);
    QCOMPARE(log.count(QStringLiteral("Firmware download failed; command mode is back on")), 1);
    rig::changeFaults(emulator, [](EmulatorFaults& f) { f.inputHeldAfterBytes = -1; });
    // Whatever the kernel held reaches the machine now, and the switch back to command mode is the last byte
    // written; the rest of the piece must not be among what came before it.
    QTRY_VERIFY_WITH_TIMEOUT(emulator.receivedBytes().endsWith('\x11'), 15000);
    const QByteArray received = emulator.receivedBytes();
    const int at = received.indexOf("U11,300000\n");
    QVERIFY(at >= 0);
    const qint64 imageBytes = received.size() - (at + 11);
    QVERIFY2(imageBytes < 65536, qPrintable(QStringLiteral("%1 image bytes reached the machine").arg(imageBytes)));
    QVERIFY(imageBytes >= 33000);
    QVERIFY(received.endsWith('\x11'));
}

// A frame paced at 1 MB/s (about half a second): progress starts at 0, rises, reports at most ten times a
// second, and ends at the announced count.
void BehaviorTest::camera_frameProgressTenTimesASecondAtMostAndWhole()
{
    CameraRig rig(cameraSettings(QStringLiteral("1.1.0"), false, 1000000));
    QVERIFY(rig.attach());
    const qint64 size = rig.emulator.frameAt(0.0).size();
    QVector<qint64> received;
    qint64 total = -1;
    QElapsedTimer clock;
    connect(rig.machine.get(), &Machine::captureProgress, this, [&](qint64 r, qint64 t) {
        if (received.isEmpty())
            clock.start();
        received << r;
        total = t;
    });
    QSignalSpy captured(rig.machine.get(), SIGNAL(captured(QImage)));
    rig.machine->requestCapture();
    QVERIFY(captured.wait(10000));
    QTRY_VERIFY(!received.isEmpty() && received.last() == total);
    QCOMPARE(total, size);
    QCOMPARE(received.first(), qint64(0));
    QVERIFY(received.size() >= 3);
    for (int i = 1; i < received.size(); ++i)
        QVERIFY(received[i] > received[i - 1]);
    QVERIFY2(received.size() <= clock.elapsed() / 100 + 3, qPrintable(QStringLiteral("%1 reports in %2 ms").arg(received.size()).arg(clock.elapsed())));
}

void BehaviorTest::camera_everyJobEndsWithOneG30Line()
{
    KestrelEmulator emulator(cameraSettings(QStringLiteral("1.1.0"), false));
    QVERIFY(emulator.start());
    Device device(QSerialPortInfo(), nullptr);
    QVERIFY(openOn(device, emulator, 921600));
    device.setFirmwareVersion(QStringLiteral("1.1.0"));
    KestrelMachineBehavior behavior(&device);
    behavior.start();

    behavior.executeGCode(QStringLiteral("G1X1"));
    QTRY_COMPARE_WITH_TIMEOUT(emulator.receivedLines(), QStringList({ "G1X1", "G30" }), 3000);
    behavior.executeGCode(QStringLiteral("G1X2\n\n"));
    QTRY_COMPARE_WITH_TIMEOUT(emulator.receivedLines(), QStringList({ "G1X1", "G30", "G1X2", "G30" }), 3000);
    const QByteArray sent = emulator.receivedBytes();
    QVERIFY(sent.contains("G1X1\nG30\n"));
    QVERIFY(sent.contains("G1X2\nG30\n"));
    QCOMPARE(sent.count("G30"), 2);
}

void BehaviorTest::camera_commandModeOffSuspendsPollingAndPublication()
{
    KestrelEmulator emulator(cameraSettings(QStringLiteral("1.1.0"), false));
    QVERIFY(emulator.start());
    Device device(QSerialPortInfo(), nullptr);
    QVERIFY(openOn(device, emulator, 921600));
    device.setFirmwareVersion(QStringLiteral("1.2.0"));
    CameraBehaviorProbe behavior(&device);
    QSignalSpy published(&behavior, SIGNAL(machineStateUpdate(MachineState)));

    behavior.start();
    QCOMPARE(published.count(), 1); // at once, with the check's result
    QVERIFY(firstPublished(published).isConnected());
    QCOMPARE(firstPublished(published).checkResult(), 3);
    QTRY_VERIFY_WITH_TIMEOUT(emulator.receivedBytes().startsWith('\x11'), 1000);
    QVERIFY(published.wait(1000));

    behavior.setCommandMode(false);
    QTRY_VERIFY_WITH_TIMEOUT(!emulator.commandModeOn(), 1000);
    published.clear();
    QVERIFY(!published.wait(700)); // three publication periods pass without one
    QVERIFY(behavior.stepTimer()->isActive());
    QCOMPARE(behavior.stepTimer()->interval(), 100);

    behavior.setCommandMode(true);
    QVERIFY(published.wait(1000));
    QCOMPARE(behavior.stepTimer()->interval(), 5);
}

void BehaviorTest::legacy_startupCheckNeedsStatusReply_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<int>("checkResult");
    QTest::addColumn<int>("failedAttempts");
    QTest::newRow("answers") << "TanagerLaserMini" << false << 0 << 0;
    QTest::newRow("DS: second attempt finds nothing, first counts") << "TanagerLaserDS" << false << 0 << 1;
    QTest::newRow("silent") << "TanagerLaserMini" << true << 1 << 1;
}

void BehaviorTest::legacy_startupCheckNeedsStatusReply()
{
    QFETCH(QString, name);
    QFETCH(bool, silent);
    TanagerEmulator emulator(rig::legacySettings(name));
    rig::changeFaults(emulator, [&](EmulatorFaults& f) { f.silent = silent; });
    QVERIFY(emulator.start());
    Device device(QSerialPortInfo(), nullptr);
    QVERIFY(openOn(device, emulator, 115200));
    TanagerMachineBehavior behavior(&device);
    BehaviorTimeouts waits; // the machine's real waits are half a second and three seconds
    waits.checkGreetingMs = 100;
    waits.checkReplyMs = 400;
    behavior.setTimeouts(waits);
    QSignalSpy published(&behavior, SIGNAL(machineStateUpdate(MachineState)));

    LogCapture log;
    behavior.start();
    QVERIFY(published.count() >= 1);
    QTEST(firstPublished(published).checkResult(), "checkResult");
    QCOMPARE(log.count(QStringLiteral("TanagerMachineBehavior commuinication check!!")), 1);
    QTEST(log.count(kNoStatusReply), "failedAttempts");
    QTRY_VERIFY_WITH_TIMEOUT(emulator.receivedBytes().startsWith("?\n"), 1000);
}

void BehaviorTest::legacy_statusWaitingBeforeCheckIsDecoded_data()
{
    QTest::addColumn<QByteArray>("waiting");
    QTest::addColumn<bool>("doorOpen");
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");
    QTest::addColumn<QString>("version");
    QTest::newRow("status line") << QByteArray("DX1.00Y2.00V1.0\n") << true << 1.0 << 2.0 << "1.0";
    QTest::newRow("no line end: nothing decoded") << QByteArray("DX1.00Y2.00") << false << 0.0 << 0.0 << "";
}

void BehaviorTest::legacy_statusWaitingBeforeCheckIsDecoded()
{
    QFETCH(QByteArray, waiting);
    TanagerEmulator emulator(rig::legacySettings(QStringLiteral("TanagerLaserMini"), QStringLiteral("1.0"), false));
    QVERIFY(emulator.start());
    Device device(QSerialPortInfo(), nullptr);
    QVERIFY(openOn(device, emulator, 115200));
    emulator.injectToHost(waiting);
    QTRY_COMPARE_WITH_TIMEOUT(emulator.bytesSentToHost(), qint64(waiting.size()), 1000);
    TanagerMachineBehavior behavior(&device);
    QSignalSpy published(&behavior, SIGNAL(machineStateUpdate(MachineState)));

    behavior.start();
    // The status request was answered, and what had been waiting shows in the first published state.
    const MachineState state = firstPublished(published);
    QCOMPARE(state.checkResult(), 0);
    QTEST(state.doorOpen(), "doorOpen");
    QTEST(state.status().x, "x");
    QTEST(state.status().y, "y");
    QTEST(state.status().version, "version");
}

QTEST_MAIN(BehaviorTest)
#include "tst_behavior.moc"
