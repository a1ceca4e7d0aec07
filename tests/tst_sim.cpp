// The machine emulator driven from the host side with a plain QSerialPort, as the app will drive it.

#include "gcodemotion.h"
#include "hostport.h"
#include "kestrelemulator.h"
#include "markcentre.h"
#include "rig.h"
#include "simulatedmachine.h"
#include "tanageremulator.h"

#include <QElapsedTimer>
#include <QImage>
#include <QRegularExpression>
#include <QTransform>
#include <QFileInfo>
#include <QtTest>
#include <memory>

namespace {
const QByteArray kOn("\x11");
const QByteArray kOff("\x13");
const QByteArray kReady("\x12");
const QByteArray kRequestReady("\x14");

bool hasLine(const QByteArray& b) { return b.contains('\n'); }

double field(const QByteArray& status, char letter, char until)
{
    const int from = status.indexOf(letter) + 1;
    const int to = status.indexOf(until, from);
    return status.mid(from, to - from).toDouble();
}
}

class SimTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void camera_modeSwitchAcknowledgedAndIdentifies();
    void camera_identificationVersionIsConfigurable();
    void camera_captureSendsCountThenJpegOfTheScene();
    void camera_workOffsetReadWriteCommit();
    void camera_stmDownloadIsCheckedAndRecorded();
    void camera_stmBlockOutsideAnnouncedSectorsIsRefused();
    void camera_espDownloadIsCheckedAndRecorded();
    void streaming_grantsStatusAndOneReplyPerLine();
    void streaming_movesTakeTimeAndStopHalts();
    void streaming_flagsAppearInStatus();
    void legacy_announcesOnOpenAndStreamsUnderGrantsOf64();
    void faults_refuse_data();
    void faults_refuse();
    void faults_silentSendsNothing();
    void faults_splitRepliesArriveInPiecesUnchanged();
    void faults_garbageKeepsLength();
    void faults_badCountTextAndTruncatedFrame();
    void faults_delayedReply();
    void faults_fatalStatusMark();
    void faults_injectedBytesArriveAsSent();
    void pacing_frameArrivesAtTheSetRate();
    void pacing_largeWriteIsTakenInSteadily();
    void cablePull_hostSeesPortGoAndPlugInComesBack_data();
    void cablePull_hostSeesPortGoAndPlugInComesBack();
    void laser_burnsTheMovesMadeWithItOn_data();
    void laser_burnsTheMovesMadeWithItOn();
    void laser_stopMidMoveBurnsThePartDone();
    void laser_misalignedBurnsWhereTheModelSays();
    void motion_arcsBurnAlongTheArc_data();
    void motion_arcsBurnAlongTheArc();
    void motion_inchesAndTheWayAlongAnArc();
    void simulatedMachine_layTheMaterialOnTheCameraMachine();
    void simulatedMachine_misalignsTheLaser();
    void checkerboard_captureShowsPosesInTurn();
    void simulatedMachine_takesTheLensAndCheckerboard();

private:
    std::unique_ptr<KestrelEmulator> startCamera(KestrelEmulator::Settings settings = {});
    QByteArray commandOff(HostPort& host);

    std::unique_ptr<KestrelEmulator> camera;
};

void SimTest::init() { }

void SimTest::cleanup() { camera.reset(); }

std::unique_ptr<KestrelEmulator> SimTest::startCamera(KestrelEmulator::Settings settings)
{
    if (settings.bytesPerSecond == 92160)
        settings.bytesPerSecond = 0; // fast unless a test asks for pacing
    auto machine = std::make_unique<KestrelEmulator>(settings);
    if (!machine->start())
        qFatal("cannot start the emulator");
    return machine;
}

QByteArray SimTest::commandOff(HostPort& host)
{
    host.write(kOff);
    return host.readBytes(1, 1000);
}

void SimTest::camera_modeSwitchAcknowledgedAndIdentifies()
{
    camera = startCamera();
    HostPort host(camera->portLocation());
    QVERIFY(host.open());
    host.write(kOn);
    QCOMPARE(host.readBytes(1), QByteArray("\x06"));
    QVERIFY(camera->commandModeOn());
    host.write("~\n@\n");
    QCOMPARE(host.readLine(), QByteArray("# KestrelLaser 1.1.0\n"));
    QCOMPARE(commandOff(host), QByteArray("\x06"));
    QVERIFY(!camera->commandModeOn());
    QCOMPARE(camera->receivedBytes(), QByteArray("\x11~\n@\n\x13"));
}

void SimTest::camera_identificationVersionIsConfigurable()
{
    KestrelEmulator::Settings settings;
    settings.version = QStringLiteral("1.0.9");
    camera = startCamera(settings);
    HostPort host(camera->portLocation());
    QVERIFY(host.open());
    host.write(kOn + "~\n@\n");
    QCOMPARE(host.readUntil([](const QByteArray& b) { return b.endsWith('\n'); }), QByteArray("\x06# KestrelLaser 1.0.9\n"));
}

void SimTest::camera_captureSendsCountThenJpegOfTheScene()
{
    camera = startCamera();
    HostPort host(camera->portLocation());
    QVERIFY(host.open());
    QCOMPARE(commandOff(host), QByteArray("\x06"));
    host.write("C01\n");
    const QByteArray head = host.readUntil([](const QByteArray& b) { return b.contains(','); });
    const int comma = head.indexOf(',');
    bool ok = false;
    const int count = head.left(comma).toInt(&ok);
    QVERIFY2(ok && count > 100000, head.left(comma).constData());
    const QByteArray data = head.mid(comma + 1) + host.readBytes(count - (head.size() - comma - 1), 10000);
    QCOMPARE(data.size(), count);
    QCOMPARE(data, camera->lastFrame());
    const QImage image = QImage::fromData(data, "JPG");
    QCOMPARE(image.size(), QSize(1600, 1200));
    QCOMPARE(camera->capturesServed(), 1);
    QVERIFY(host.readFor(100).isEmpty()); // nothing beyond the count
}

void SimTest::camera_workOffsetReadWriteCommit()
{
    camera = startCamera();
    camera->setOffset(10.5, -2);
    HostPort host(camera->portLocation());
    QVERIFY(host.open());
    commandOff(host);
    host.write("G14\n");
    QCOMPARE(host.readLine(), QByteArray("10.50\n"));
    host.write("G15\n");
    QCOMPARE(host.readLine(), QByteArray("-2.00\n"));
    host.write("P06,1.23\n");
    QCOMPARE(host.readLine(), QByteArray("OK\n"));
    host.write("P07,7.00\n");
    QCOMPARE(host.readLine(), QByteArray("OK\n"));
    QCOMPARE(camera->offset(), QPointF(10.5, -2)); // not stored before the commit
    host.write("S02\n");
    QCOMPARE(host.readLine(), QByteArray("OK\n"));
    QCOMPARE(camera->offset(), QPointF(1.23, 7.0));
    host.write("P06,abc\n");
    QCOMPARE(host.readLine(), QByteArray("NG\n"));
}

void SimTest::camera_stmDownloadIsCheckedAndRecorded()
{
    camera = startCamera();
    HostPort host(camera->portLocation());
    QVERIFY(host.open());
    commandOff(host);
    QByteArray a(256, 'a'), b(256, '\x13'), c(16, '\x11'); // data bytes that look like mode switches
    host.write("U01,2,3,V110\n");
    QCOMPARE(host.readLine(), QByteArray("OK\n"));
    host.write("0\n1\n");
    host.write("134217728,256\n" + a);
    host.write("134234000,256\n" + b); // crosses from sector 0 into sector 1
    host.write("134234256,16\n" + c);
    QCOMPARE(host.readLine(), QByteArray("OK\n"));
    host.write("U02\n");
    QCOMPARE(host.readLine(), QByteArray("OK\n"));
    const auto stm = camera->stmDownload();
    QVERIFY2(stm.errors.isEmpty(), qPrintable(stm.errors.join("; ")));
    QCOMPARE(stm.sectors, QList<int>({ 0, 1 }));
    QCOMPARE(stm.addresses, QList<qint64>({ 134217728, 134234000, 134234256 }));
    QCOMPARE(stm.blocks, QList<QByteArray>({ a, b, c }));
    QCOMPARE(stm.announcedVersion, QStringLiteral("V110"));
    QVERIFY(stm.finished);
    QVERIFY(!camera->commandModeOn()); // the data bytes did not switch the mode
}

void SimTest::camera_stmBlockOutsideAnnouncedSectorsIsRefused()
{
    camera = startCamera();
    HostPort host(camera->portLocation());
    QVERIFY(host.open());
    commandOff(host);
    host.write("U01,1,1,V110\n");
    QCOMPARE(host.readLine(), QByteArray("OK\n"));
    host.write("0\n134234112,8\n12345678"); // sector 1, announced only 0
    QCOMPARE(host.readLine(), QByteArray("NG\n"));
    host.write("U02\n");
    QCOMPARE(host.readLine(), QByteArray("NG\n"));
    QVERIFY(!camera->stmDownload().finished);
    QCOMPARE(camera->stmDownload().errors.size(), 1);
}

void SimTest::camera_espDownloadIsCheckedAndRecorded()
{
    camera = startCamera();
    HostPort host(camera->portLocation());
    QVERIFY(host.open());
    commandOff(host);
    QByteArray image;
    for (int i = 0; i < 5000; ++i)
        image.append(char(i * 7));
    host.write("U11,5000\n");
    QCOMPARE(host.readLine(), QByteArray("OK\n"));
    host.write(image);
    QCOMPARE(host.readLine(), QByteArray("OK\n"));
    host.write("U12\n");
    QCOMPARE(host.readLine(), QByteArray("OK\n"));
    host.write(QByteArray("S01\n"));
    QTRY_VERIFY(camera->espDownload().closed);
    QCOMPARE(camera->espDownload().data, image);

    host.write("U11,0\n"); // an empty image: both replies at once
    QCOMPARE(host.readUntil([](const QByteArray& b) { return b.count('\n') >= 2; }), QByteArray("OK\nOK\n"));
}

void SimTest::streaming_grantsStatusAndOneReplyPerLine()
{
    KestrelEmulator::Settings settings;
    settings.movesTakeTime = false;
    camera = startCamera(settings);
    HostPort host(camera->portLocation());
    QVERIFY(host.open());
    host.write(kOn);
    host.readBytes(1);
    host.write(kRequestReady);
    QCOMPARE(host.readBytes(1), kReady);
    host.write("G0X10Y20\nG1X11F600\nM96X1Y2\n");
    const QByteArray replies = host.readUntil([](const QByteArray& b) { return b.count('\n') >= 3; });
    const QList<QByteArray> lines = replies.trimmed().split('\n');
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.last(), QByteArray("X11.00Y20.00V1.1.0"));
    QCOMPARE(camera->receivedLines(), QStringList({ "G0X10Y20", "G1X11F600", "M96X1Y2" }));
    host.write("?\n");
    QCOMPARE(host.readLine(), QByteArray("X11.00Y20.00V1.1.0\n"));
    QCOMPARE(camera->readyGrantsSent(), 1);
}

void SimTest::streaming_movesTakeTimeAndStopHalts()
{
    camera = startCamera();
    HostPort host(camera->portLocation());
    QVERIFY(host.open());
    host.write(kOn + kRequestReady);
    host.readBytes(2);
    host.write("G1X100F3000\n"); // 100 mm at 50 mm/s: two seconds
    QTest::qWait(300);
    host.write("?\n");
    const double x1 = field(host.readLine(), 'X', 'Y');
    QTest::qWait(300);
    host.write("?\n");
    const double x2 = field(host.readLine(), 'X', 'Y');
    QVERIFY2(x1 > 5 && x2 > x1 + 5 && x2 < 100, qPrintable(QStringLiteral("%1 then %2").arg(x1).arg(x2)));
    host.write("!");
    const QByteArray stopped = host.readLine();
    QVERIFY2(stopped.startsWith('R'), stopped.constData());
    QVERIFY(!camera->isMoving());
    QVERIFY(host.readFor(300).isEmpty()); // the halted move is never reported as done
    QVERIFY(camera->x() < 100);
}

void SimTest::streaming_flagsAppearInStatus()
{
    camera = startCamera();
    rig::changeFaults(*camera, [](EmulatorFaults& f) { f.doorOpen = f.chillerOff = f.limitHit = true; });
    HostPort host(camera->portLocation());
    QVERIFY(host.open());
    host.write(kOn + "?\n");
    QCOMPARE(host.readUntil(hasLine), QByteArray("\x06" "DCLX0.00Y0.00V1.1.0\n"));
}

void SimTest::legacy_announcesOnOpenAndStreamsUnderGrantsOf64()
{
    TanagerEmulator::Settings settings;
    settings.name = QStringLiteral("TanagerLaserCo2DS");
    settings.version = QStringLiteral("2.10");
    settings.bytesPerSecond = 0;
    settings.movesTakeTime = false;
    TanagerEmulator machine(settings);
    QVERIFY(machine.start());
    HostPort host(machine.portLocation(), 115200);
    QVERIFY(host.open());
    QCOMPARE(host.readLine(), QByteArray("# TanagerLaserCo2DS 2.10\n"));
    host.write("?\n");
    QCOMPARE(host.readLine(), QByteArray("X0.00Y0.00V2.10\n"));

    // A grant of 64, then a job longer than the buffer: the second READY comes only once room is made.
    host.write(kRequestReady);
    QCOMPARE(host.readBytes(1), kReady);
    QByteArray job;
    for (int i = 0; i < 6; ++i)
        job += "G1X" + QByteArray::number(i) + "Y1F1000\n"; // 6 lines of 12 bytes: 72 > 64
    host.write(job.left(64));
    host.write(kRequestReady);
    const QByteArray replies = host.readUntil([](const QByteArray& b) { return b.contains('\x12'); });
    QVERIFY(replies.contains('\x12'));
    host.write(job.mid(64));
    host.readUntil([&](const QByteArray&) { return machine.executedLineCount() == 6; });
    QCOMPARE(machine.receivedLines().size(), 6);
    QVERIFY(!machine.bufferOverflowed());

    // Reopening announces again.
    host.close();
    QTRY_VERIFY(!machine.hostHasPortOpen());
    QVERIFY(host.open());
    QCOMPARE(host.readLine(), QByteArray("# TanagerLaserCo2DS 2.10\n"));
}

void SimTest::faults_refuse_data()
{
    QTest::addColumn<KestrelSteps>("refused");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");
    using Step = KestrelStep;
    QTest::newRow("capture") << KestrelSteps { Step::Capture } << QByteArray("C01\n") << QByteArray("NG,");
    QTest::newRow("offset x") << KestrelSteps { Step::OffsetReadX } << QByteArray("G14\n")
                              << QByteArray("NG\n");
    QTest::newRow("set y") << KestrelSteps { Step::OffsetSetY } << QByteArray("P07,1.00\n")
                           << QByteArray("NG\n");
    QTest::newRow("commit") << KestrelSteps { Step::OffsetCommit } << QByteArray("S02\n")
                            << QByteArray("NG\n");
    QTest::newRow("stm announce") << KestrelSteps { Step::StmAnnounce } << QByteArray("U01,0,0,V110\n")
                                  << QByteArray("NG\n");
    QTest::newRow("esp announce") << KestrelSteps { Step::EspAnnounce } << QByteArray("U11,4\n")
                                  << QByteArray("NG\n");
    QTest::newRow("esp image") << KestrelSteps { Step::EspData } << QByteArray("U11,4\nabcd")
                               << QByteArray("OK\nNG\n");
    QTest::newRow("esp image longer than the controller's largest")
        << KestrelSteps() << QByteArray("U11,16777217\n") << QByteArray("NG\n");
    QTest::newRow("unknown command") << KestrelSteps() << QByteArray("Z99\n") << QByteArray("NG\n");
}

void SimTest::faults_refuse()
{
    QFETCH(KestrelSteps, refused);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    camera = startCamera();
    rig::changeFaults(*camera, [&](EmulatorFaults& f) { f.refusals = refused; });
    HostPort host(camera->portLocation());
    QVERIFY(host.open());
    commandOff(host);
    host.write(request);
    QCOMPARE(host.readUntil([&](const QByteArray& b) { return b.size() >= reply.size(); }), reply);
    QVERIFY(host.readFor(100).isEmpty());
}

void SimTest::faults_silentSendsNothing()
{
    camera = startCamera();
    rig::changeFaults(*camera, [&](EmulatorFaults& f) { f.silent = true; });
    HostPort host(camera->portLocation());
    QVERIFY(host.open());
    host.write(kOn + "~\n@\n?\n");
    QVERIFY(host.readFor(300).isEmpty());
    QCOMPARE(camera->receivedBytes(), kOn + "~\n@\n?\n");
}

void SimTest::faults_splitRepliesArriveInPiecesUnchanged()
{
    camera = startCamera();
    // Pauses far longer than a loaded computer's scheduling delays, so the pieces cannot merge on the way.
    rig::changeFaults(*camera, [&](EmulatorFaults& f) {
        f.splitPositions = { 1, 2, 9 };
        f.splitGapMs = 300;
    });
    HostPort host(camera->portLocation());
    QVERIFY(host.open());
    host.write(kOn);
    host.readBytes(1);
    host.arrivals.clear();
    host.write("@\n");
    QCOMPARE(host.readLine(), QByteArray("# KestrelLaser 1.1.0\n"));
    QCOMPARE(host.arrivals, (QVector<int> { 1, 1, 7, 12 }));
}

void SimTest::faults_garbageKeepsLength()
{
    camera = startCamera();
    HostPort host(camera->portLocation());
    QVERIFY(host.open());
    host.write(kOn);
    host.readBytes(1);
    rig::changeFaults(*camera, [&](EmulatorFaults& f) { f.garbageReplies = true; });
    host.write("@\n");
    const QByteArray noise = host.readBytes(21);
    QCOMPARE(noise.size(), 21);
    QVERIFY(noise != "# KestrelLaser 1.1.0\n");
}

void SimTest::faults_badCountTextAndTruncatedFrame()
{
    camera = startCamera();
    HostPort host(camera->portLocation());
    QVERIFY(host.open());
    commandOff(host);
    rig::changeFaults(*camera, [&](EmulatorFaults& f) { f.captureCountText = "-5"; });
    host.write("C01\n");
    const QByteArray negative = host.readUntil([](const QByteArray& b) { return b.size() > 100000; }, 5000);
    QVERIFY(negative.startsWith("-5,"));
    host.readFor(200);

    rig::changeFaults(*camera, [](EmulatorFaults& f) {
        f.captureCountText.clear();
        f.truncatedFrame = 1000;
    });
    host.write("C01\n");
    const QByteArray truncated = host.readFor(500);
    const int comma = truncated.indexOf(',');
    QCOMPARE(truncated.left(comma).toInt(), camera->lastFrame().size());
    QCOMPARE(truncated.size() - comma - 1, 1000);
}

void SimTest::faults_delayedReply()
{
    camera = startCamera();
    rig::changeFaults(*camera, [&](EmulatorFaults& f) { f.replyDelayMs = 400; });
    HostPort host(camera->portLocation());
    QVERIFY(host.open());
    QElapsedTimer clock;
    clock.start();
    host.write(kOn);
    QCOMPARE(host.readBytes(1, 2000), QByteArray("\x06"));
    QVERIFY2(clock.elapsed() >= 380, qPrintable(QString::number(clock.elapsed())));
}

void SimTest::faults_fatalStatusMark()
{
    camera = startCamera();
    rig::changeFaults(*camera, [&](EmulatorFaults& f) { f.fatalStatus = true; });
    HostPort host(camera->portLocation());
    QVERIFY(host.open());
    host.write(kOn + "?\n");
    QCOMPARE(host.readUntil(hasLine), QByteArray("\x06!X0.00Y0.00V1.1.0\n"));
}

void SimTest::faults_injectedBytesArriveAsSent()
{
    camera = startCamera();
    rig::changeFaults(*camera, [&](EmulatorFaults& f) { f.garbageReplies = true; }); // injected bytes are not replies: sent as they are
    HostPort host(camera->portLocation());
    QVERIFY(host.open());
    const QByteArray bytes("\x12X1Y2V3\n\x00\xff", 10);
    camera->injectToHost(bytes);
    QCOMPARE(host.readBytes(bytes.size()), bytes);
}

void SimTest::pacing_frameArrivesAtTheSetRate()
{
    KestrelEmulator::Settings settings;
    settings.bytesPerSecond = 92160;
    auto machine = std::make_unique<KestrelEmulator>(settings);
    QVERIFY(machine->start());
    HostPort host(machine->portLocation());
    QVERIFY(host.open());
    host.write(kOff);
    host.readBytes(1);
    const int expected = machine->frameAt(0).size();
    QVERIFY2(expected >= 200 * 1024, qPrintable(QString::number(expected)));
    host.write("C01\n");
    QByteArray got = host.readUntil([](const QByteArray& b) { return !b.isEmpty(); }, 5000);
    QElapsedTimer clock;
    clock.start();
    const qint64 first = got.size();
    got += host.readBytes(expected + 7 - int(got.size()), 20000);
    const double seconds = clock.nsecsElapsed() / 1e9;
    const double rate = (got.size() - first) / seconds;
    qInfo("paced frame: %d bytes at %.0f bytes/s (set 92160)", int(got.size()), rate);
    // Never faster than the link; slower only by what a loaded computer takes from the emulator's thread
    // (a pacing that did not work at all would be several times faster or slower).
    QVERIFY2(rate < 92160 * 1.03 && rate > 92160 * 0.5, qPrintable(QString::number(rate)));
}

// A large image from the host is taken in as the link delivers it, piece by piece: the host's queue drops in
// small steps and never stands still for long (a host gives up a firmware write when the link takes no byte
// for its bound), and the image arrives whole.
void SimTest::pacing_largeWriteIsTakenInSteadily()
{
    constexpr int kRate = 1024 * 1024; // bytes per second: a fast link, so that several MiB take seconds
    constexpr int kImageBytes = 4 * 1024 * 1024;
    constexpr qint64 kLongestStandstillMs = 1000;
    constexpr qint64 kLargestStep = 256 * 1024;
    constexpr int kKernelBuffers = 256 * 1024; // more than a pseudo-terminal holds between the two sides
    KestrelEmulator::Settings settings;
    settings.bytesPerSecond = kRate;
    auto machine = std::make_unique<KestrelEmulator>(settings);
    QVERIFY(machine->start());
    HostPort host(machine->portLocation());
    QVERIFY(host.open());
    commandOff(host);
    host.write("U11," + QByteArray::number(kImageBytes) + "\n");
    QCOMPARE(host.readLine(), QByteArray("OK\n"));
    QByteArray image(kImageBytes, Qt::Uninitialized);
    for (int i = 0; i < image.size(); ++i)
        image[i] = char((i * 131) >> 3);

    QSerialPort& port = host.serial();
    QCOMPARE(port.write(image), qint64(kImageBytes));
    QElapsedTimer clock, sinceStep;
    clock.start();
    sinceStep.start();
    qint64 left = port.bytesToWrite();
    qint64 longestStandstill = 0, largestStep = 0;
    int steps = 0;
    while (left > 0 && clock.elapsed() < 60000) {
        port.waitForBytesWritten(3000);
        const qint64 now = port.bytesToWrite();
        if (now == left)
            continue;
        longestStandstill = std::max(longestStandstill, sinceStep.restart());
        largestStep = std::max(largestStep, left - now);
        left = now;
        ++steps;
    }
    const double seconds = clock.nsecsElapsed() / 1e9;
    QCOMPARE(left, qint64(0));
    // The last bytes wait in the kernel's buffers; the reply follows them, with no long stop either.
    QCOMPARE(host.readLine(10000), QByteArray("OK\n"));
    const qint64 replyAfterMs = sinceStep.elapsed();
    qInfo("%d MiB taken in %d steps over %.1f s (link floor %.1f s): largest step %lld bytes, longest "
          "standstill "
          "%lld ms, reply %lld ms after the last step",
        kImageBytes >> 20, steps, seconds, double(kImageBytes) / kRate, largestStep, longestStandstill,
        replyAfterMs);
    QVERIFY2(longestStandstill <= kLongestStandstillMs, qPrintable(QString::number(longestStandstill)));
    QVERIFY2(replyAfterMs <= kLongestStandstillMs, qPrintable(QString::number(replyAfterMs)));
    QVERIFY2(largestStep <= kLargestStep, qPrintable(QString::number(largestStep)));
    // Taken no faster than the link delivers, less what the kernel holds on the way.
    QVERIFY2(seconds >= 0.9 * (kImageBytes - kKernelBuffers) / kRate, qPrintable(QString::number(seconds)));
    const KestrelEmulator::EspDownload esp = machine->espDownload();
    QVERIFY(esp.dataAccepted);
    QVERIFY(esp.data == image);
}

void SimTest::cablePull_hostSeesPortGoAndPlugInComesBack_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("unplugged") << "unplug";
    QTest::newRow("after N bytes") << "bytes";
    QTest::newRow("mid-frame") << "frame";
    QTest::newRow("at a command") << "command";
}

void SimTest::cablePull_hostSeesPortGoAndPlugInComesBack()
{
    QFETCH(QString, how);
    camera = startCamera();
    HostPort host(camera->portLocation());
    QVERIFY(host.open());
    commandOff(host);
    QByteArray got;
    const qint64 sentBefore = camera->bytesSentToHost();
    if (how == "unplug") {
        camera->unplug();
    } else if (how == "bytes") {
        camera->cutAfterBytes(10);
        host.write("C01\n");
    } else if (how == "frame") {
        camera->cutMidNextFrame();
        host.write("C01\n");
    } else {
        camera->cutAtCommand(QStringLiteral("G14"));
        host.write("G14\n");
    }
    got = host.readFor(1500);
    QTRY_VERIFY(!camera->isPluggedIn());
    // The location goes with the cable: the system hands the pseudo-terminal's name to the next one that is
    // opened (in any process), and a location still pointing there would lead a host to that machine.
    QTRY_VERIFY(!QFileInfo(camera->portLocation()).isSymLink());
    // The far end is gone: reads fail instead of waiting for data.
    host.serial().waitForReadyRead(100);
    host.serial().readAll();
    QVERIFY2(host.serial().error() != QSerialPort::NoError && host.serial().error() != QSerialPort::TimeoutError,
        qPrintable(QString::number(host.serial().error())));
    if (how == "bytes") {
        // The line goes dead after exactly ten bytes. The host sees no more than that; the pseudo-terminal
        // may drop the last of them at the hang-up when the computer is busy, as a real cable pull can.
        QCOMPARE(camera->bytesSentToHost() - sentBefore, qint64(10));
        QVERIFY2(got.size() <= 10 && got.size() >= 8, got.toHex().constData());
        QVERIFY(camera->lastFrame().isEmpty() || got == (QByteArray::number(camera->lastFrame().size()) + ',' + camera->lastFrame()).left(got.size()));
    }
    if (how == "frame") {
        const int comma = got.indexOf(',');
        QCOMPARE(got.size() - comma - 1, got.left(comma).toInt() / 2);
    }
    if (how == "command")
        QVERIFY(got.isEmpty());

    host.close();
    QVERIFY(camera->plugIn());
    HostPort again(camera->portLocation());
    QVERIFY(again.open());
    again.write(kOn + "@\n");
    QCOMPARE(again.readUntil(hasLine), QByteArray("\x06# KestrelLaser 1.1.0\n"));
}

namespace {
QList<QLineF> burnt(const KestrelEmulator& machine)
{
    QList<QLineF> lines;
    for (const BurnSegment& segment : machine.burntSegments())
        lines << QLineF(segment.from, segment.to);
    return lines;
}

// The frame of a camera that has burnt these lines, with the head at the given point.
QByteArray frameOf(const QList<QLineF>& burns, QPointF head)
{
    CameraScene scene;
    for (const QLineF& line : burns)
        scene.burn(cv::Point2d(line.x1(), line.y1()), cv::Point2d(line.x2(), line.y2()));
    return scene.jpeg(0.0, cv::Point2d(head.x(), head.y()));
}
}

void SimTest::laser_burnsTheMovesMadeWithItOn_data()
{
    QTest::addColumn<QStringList>("program");
    QTest::addColumn<QList<QLineF>>("burns");
    QTest::newRow("a square, then moves with the laser off")
        << QStringList { "G0 X20 Y20", "M3 S500", "G1 X60 F3000", "G1 Y60", "G1 X20", "G1 Y20", "M5",
               "G0 X100 Y100", "G1 X150 Y100" }
        << QList<QLineF> { { 20, 20, 60, 20 }, { 60, 20, 60, 60 }, { 60, 60, 20, 60 }, { 20, 60, 20, 20 } };
    QTest::newRow("M4, S on the move's line, modal, S0 stops it")
        << QStringList { "G0 X10 Y10", "M4", "G1 X30 S300", "G1 Y30", "G1 X10 S0", "G1 Y10", "G1 X40 S200" }
        << QList<QLineF> { { 10, 10, 30, 10 }, { 30, 10, 30, 30 }, { 10, 10, 40, 10 } };
    QTest::newRow("rapid moves never burn") << QStringList { "M3 S500", "G0 X50 Y50", "G1 X60", "G0 X0 Y0" }
                                            << QList<QLineF> { { 50, 50, 60, 50 } };
    QTest::newRow("M5 on the move's line acts first, comments say nothing") << QStringList { "M3 S500 (fire)",
        "G1 X10 ; M5", "G1 X20 M5", "G1 X30 (M3)" } << QList<QLineF> { { 0, 0, 10, 0 } };
    QTest::newRow("relative and bare coordinates, M2 ends the program")
        << QStringList { "G0 X5 Y5", "G91", "M3 S100", "G1 X10 Y5", "Y10", "M2", "G1 X10" }
        << QList<QLineF> { { 5, 5, 15, 10 }, { 15, 10, 15, 20 } };
}

// Only feed moves with the laser switched on and a power above 0 burn, each its whole stretch once done; the
// camera's next frame shows exactly those burns and the head where the program left it.
void SimTest::laser_burnsTheMovesMadeWithItOn()
{
    QFETCH(QStringList, program);
    QFETCH(QList<QLineF>, burns);
    camera = startCamera(rig::cameraSettings(QStringLiteral("1.1.0"), false));
    HostPort host(camera->portLocation());
    QVERIFY(host.open());
    host.write(kOn + kRequestReady);
    QCOMPARE(host.readBytes(2), QByteArray("") + kReady);
    camera->frameAt(0.0); // the picture before the program is kept; the frame after it must not be that one
    host.write(program.join('\n').toLatin1() + '\n');
    // A status line as each line is done.
    const int lines = int(program.size());
    QCOMPARE(host.readUntil([&](const QByteArray& b) { return b.count('\n') >= lines; }, 10000).count('\n'),
        lines);
    QCOMPARE(burnt(*camera), burns);

    const MachineEmulator::Position head = camera->position();
    QCOMPARE(commandOff(host), QByteArray("\x06"));
    host.write("C01\n");
    const QByteArray count = host.readUntil([](const QByteArray& b) { return b.contains(','); });
    const int size = count.left(count.indexOf(',')).toInt();
    const QByteArray frame = count.mid(count.indexOf(',') + 1)
        + host.readBytes(size - (count.size() - count.indexOf(',') - 1), 10000);
    QCOMPARE(frame.size(), size);
    QVERIFY(frame == frameOf(burns, QPointF(head.x, head.y)));
    QVERIFY(frame != frameOf({}, QPointF(head.x, head.y)));
}

// A stop in the middle of a burning move burns the stretch done, up to where the head halted, and leaves the
// laser off.
void SimTest::laser_stopMidMoveBurnsThePartDone()
{
    camera = startCamera();
    HostPort host(camera->portLocation());
    QVERIFY(host.open());
    host.write(kOn + kRequestReady);
    QCOMPARE(host.readBytes(2), QByteArray("\x06") + kReady);
    host.write("G0 Y50\nM3 S500\nG1 X100 F3000\n"); // 100 mm at 50 mm/s: two seconds
    QTRY_VERIFY_WITH_TIMEOUT(camera->y() == 50 && camera->x() > 10, 10000);
    QVERIFY(camera->burntSegments().empty());
    host.write("!");
    const QByteArray replies = host.readUntil([](const QByteArray& b) {
        const int r = b.indexOf('R');
        return r >= 0 && b.indexOf('\n', r) > r;
    });
    const QByteArray stopped = replies.mid(replies.indexOf('R'));
    const double x = field(stopped, 'X', 'Y');
    QVERIFY2(x > 10 && x < 100, stopped.constData());
    const QList<QLineF> burns = burnt(*camera);
    QCOMPARE(burns.size(), 1);
    QCOMPARE(burns.first().p1(), QPointF(0, 50));
    QCOMPARE(burns.first().p2().y(), 50.0);
    QVERIFY2(std::abs(burns.first().p2().x() - x) < 0.006,
        qPrintable(QString("burnt to %1, halted at %2").arg(burns.first().p2().x()).arg(x)));

    host.write("G1 X0\n"); // the laser stays off after the stop
    QTRY_VERIFY_WITH_TIMEOUT(!camera->isMoving() && camera->x() == 0, 10000);
    QCOMPARE(burnt(*camera), burns);
}

namespace {
// The camera's picture from a frame as it is sent: decoded and turned back half round.
cv::Mat pictureOf(const QByteArray& jpeg)
{
    const QImage image = QImage::fromData(jpeg, "JPG")
                             .convertToFormat(QImage::Format_BGR888)
                             .transformed(QTransform().rotate(180));
    return cv::Mat(image.height(), image.width(), CV_8UC3, const_cast<uchar*>(image.constBits()),
        size_t(image.bytesPerLine()))
        .clone();
}

QString shown(cv::Point2d p) { return QStringLiteral("(%1, %2)").arg(p.x, 0, 'f', 2).arg(p.y, 0, 'f', 2); }
}

// A laser out of line by 0.8, -0.6 mm and 0.3 degrees burns a move where the model says, c + R(p - c) + d
// about the work area's centre c, worked out here on its own: the picture shows the burn there, some 6 px
// from where the head was, which is what the record of burns keeps. The red dot stays with the head.
void SimTest::laser_misalignedBurnsWhereTheModelSays()
{
    KestrelEmulator::Settings settings = rig::cameraSettings(QStringLiteral("1.1.0"), false);
    settings.laser = simulatedLaser({ 0.8, -0.6, 0.3 });
    camera = startCamera(settings);
    HostPort host(camera->portLocation());
    QVERIFY(host.open());
    host.write(kOn + kRequestReady);
    QCOMPARE(host.readBytes(2), QByteArray("\x06") + kReady);
    const cv::Mat before = pictureOf(camera->frameAt(0.0));
    // A millimetre's burn around (30, 28), seen as a spot, then the head to the middle.
    const QStringList program { "G0 X29.5 Y28", "M3 S500", "G1 X30.5 F3000", "M5", "G0 X150 Y99" };
    host.write(program.join('\n').toLatin1() + '\n');
    const int lines = int(program.size());
    QCOMPARE(host.readUntil([&](const QByteArray& b) { return b.count('\n') >= lines; }, 10000).count('\n'),
        lines);
    QCOMPARE(burnt(*camera), QList<QLineF> { QLineF(29.5, 28, 30.5, 28) });
    const cv::Mat after = pictureOf(camera->frameAt(0.0));

    const auto misaligned = [](cv::Point2d head) {
        const cv::Point2d centre(150, 99), shift(0.8, -0.6);
        const double a = 0.3 * CV_PI / 180, c = std::cos(a), s = std::sin(a);
        const cv::Point2d v = head - centre;
        return centre + cv::Point2d(c * v.x - s * v.y, s * v.x + c * v.y) + shift;
    };
    const CameraScene scene(settings.scene);
    const cv::Point2d expected = scene.imagePointOfMachine(misaligned(cv::Point2d(30, 28)));
    const cv::Point2d underHead = scene.imagePointOfMachine(cv::Point2d(30, 28));
    const std::optional<cv::Point2d> seen = markcentre::darkeningCentre(before, after, expected, 15);
    QVERIFY(seen);
    qDebug("burn %.3f px from the model's point, %.2f px from the head's", cv::norm(*seen - expected),
        cv::norm(*seen - underHead));
    QVERIFY2(cv::norm(*seen - expected) < 0.7,
        qPrintable(QStringLiteral("burn at %1, the model says %2").arg(shown(*seen), shown(expected))));
    QVERIFY2(cv::norm(*seen - underHead) > 4.0,
        qPrintable(QStringLiteral("burn at %1, the head was at %2").arg(shown(*seen), shown(underHead))));

    // The dot: the reddest spot around the head's point, where the head is rather than where it would burn.
    const cv::Point2d head = scene.imagePointOfMachine(cv::Point2d(150, 99));
    const cv::Rect window(cvRound(head.x) - 20, cvRound(head.y) - 20, 41, 41);
    std::vector<cv::Mat> channels;
    cv::split(after(window), channels);
    cv::Mat others, redness;
    cv::max(channels[0], channels[1], others);
    cv::subtract(channels[2], others, redness);
    cv::threshold(redness, redness, 60, 0, cv::THRESH_TOZERO);
    const cv::Moments m = cv::moments(redness);
    QVERIFY(m.m00 > 0);
    const cv::Point2d dot(window.x + m.m10 / m.m00, window.y + m.m01 / m.m00);
    const cv::Point2d burnHere = scene.imagePointOfMachine(misaligned(cv::Point2d(150, 99)));
    QVERIFY2(cv::norm(dot - head) < 1.0 && cv::norm(dot - burnHere) > 2.5,
        qPrintable(QStringLiteral("dot at %1, head at %2, its burn would be at %3")
                       .arg(shown(dot), shown(head), shown(burnHere))));
}

// The built-in machine of --simulate lays the sheet on its bed and sees it through its lens; a sheet it
// cannot take is refused with a message that names it and says why.
void SimTest::simulatedMachine_layTheMaterialOnTheCameraMachine()
{
    const std::unique_ptr<MachineEmulator> machine
        = makeSimulatedMachine(QStringLiteral("fisheye"), QRectF(20, 30, 160, 110));
    auto* fisheye = dynamic_cast<KestrelEmulator*>(machine.get());
    QVERIFY(fisheye);
    CameraSceneOptions options;
    options.fisheye = true;
    options.material = cv::Rect2d(20, 30, 160, 110);
    QVERIFY(fisheye->frameAt(0.0) == CameraScene(options).jpeg(0.0, cv::Point2d(0, 0)));

    QVERIFY(simulatedMaterialProblem(QRectF()).isEmpty());
    QVERIFY(simulatedMaterialProblem(QRectF(20, 30, 160, 110)).isEmpty());
    const QString problem = simulatedMaterialProblem(QRectF(-40, 90, 50, 20));
    QVERIFY2(problem.contains(QStringLiteral("-40,90,50,20 (--material)"))
            && problem.contains(QStringLiteral("marker")),
        qPrintable(problem));

    // A thick sheet: its top seen at its height.
    const std::unique_ptr<MachineEmulator> thick
        = makeSimulatedMachine(QStringLiteral("camera"), QRectF(20, 30, 160, 110), SimulatedCamera(), 6.0);
    auto* raised = dynamic_cast<KestrelEmulator*>(thick.get());
    QVERIFY(raised);
    options.fisheye = false;
    options.materialThicknessMm = 6.0;
    QVERIFY(raised->frameAt(0.0) == CameraScene(options).jpeg(0.0, cv::Point2d(0, 0)));
    options.materialThicknessMm = 0.0;
    QVERIFY(raised->frameAt(0.0) != CameraScene(options).jpeg(0.0, cv::Point2d(0, 0)));
    QVERIFY(simulatedMaterialProblem(QRectF(20, 30, 160, 110), 50.0).isEmpty());
    for (double thickness : { 60.0, -2.0 }) {
        const QString tooThick = simulatedMaterialProblem(QRectF(20, 30, 160, 110), thickness);
        QVERIFY2(tooThick.contains(QStringLiteral("20,30,160,110,%1 (--material)").arg(thickness))
                && tooThick.contains(QStringLiteral("thickness must be from 0 to 50 mm")),
            qPrintable(tooThick));
    }
}

// The built-in machine of --simulate takes the laser's offset about the work area's centre; an offset beyond
// what a laser can be off is refused with a message that names it and says why.
void SimTest::simulatedMachine_misalignsTheLaser()
{
    const LaserCorrection laser = simulatedLaser({ 0.8, -0.6, 0.3 });
    QCOMPARE(laser.centre, QPointF(150, 99));
    QCOMPARE(laser.dx, 0.8);
    QCOMPARE(laser.dy, -0.6);
    QCOMPARE(laser.degrees, 0.3);
    QCOMPARE(laser.scale, 1.0);
    QCOMPARE(simulatedLaser({ 1, 2 }).degrees, 0.0);
    QVERIFY(simulatedLaser({}).isIdentity());

    const std::unique_ptr<MachineEmulator> machine = makeSimulatedMachine(
        QStringLiteral("camera"), QRectF(), SimulatedCamera(), 0.0, QVector<double> { 0.8, -0.6, 0.3 });
    auto* misaligned = dynamic_cast<KestrelEmulator*>(machine.get());
    QVERIFY(misaligned);
    // Nothing burnt yet: the picture is the aligned machine's.
    QVERIFY(misaligned->frameAt(0.0) == CameraScene().jpeg(0.0, cv::Point2d(0, 0)));

    QVERIFY(simulatedLaserProblem({}).isEmpty());
    QVERIFY(simulatedLaserProblem({ 12, -16, 5 }).isEmpty());
    const QString far = simulatedLaserProblem({ 12, -16.5 });
    QVERIFY2(
        far.contains(QStringLiteral("12,-16.5 (--laser-offset)")) && far.contains(QStringLiteral("20 mm")),
        qPrintable(far));
    const QString turned = simulatedLaserProblem({ 0, 0, -5.5 });
    QVERIFY2(turned.contains(QStringLiteral("(--laser-offset)")) && turned.contains(QStringLiteral("5°")),
        qPrintable(turned));
}

// Capture i shows the checkerboard at pose i of the list, round and round, over the port.
void SimTest::checkerboard_captureShowsPosesInTurn()
{
    KestrelEmulator::Settings settings;
    settings.scene.fisheye = true;
    settings.scene.checkerboardInner = cv::Size(9, 6);
    settings.scene.checkerboardSquareMm = 20.0;
    const std::vector<CheckerboardPose> calibration = CameraScene::calibrationPoses(cv::Size(9, 6), 20.0);
    settings.scene.checkerboardPoses = { calibration[0], calibration[4], calibration[8] };
    camera = startCamera(settings);
    const CameraScene scene(settings.scene);
    std::vector<cv::Mat> expected;
    for (int pose = 0; pose < 3; ++pose)
        expected.push_back(scene.render(0.0, cv::Point2d(0, 0), pose));

    HostPort host(camera->portLocation());
    QVERIFY(host.open());
    QCOMPARE(commandOff(host), QByteArray("\x06"));
    for (int capture = 0; capture < 4; ++capture) {
        host.write("C01\n");
        const QByteArray head = host.readUntil([](const QByteArray& b) { return b.contains(','); }, 20000);
        const int comma = head.indexOf(',');
        const int count = head.left(comma).toInt();
        QVERIFY2(count > 0, head.constData());
        const QByteArray data = head.mid(comma + 1) + host.readBytes(count - (head.size() - comma - 1), 20000);
        QCOMPARE(data.size(), count);
        // The camera sends the picture turned half round; turned back it is the scene's.
        const QImage image = QImage::fromData(data, "JPG").convertToFormat(QImage::Format_BGR888).transformed(
            QTransform().rotate(180));
        const cv::Mat picture(image.height(), image.width(), CV_8UC3, const_cast<uchar*>(image.constBits()),
            size_t(image.bytesPerLine()));
        double differences[3];
        for (int pose = 0; pose < 3; ++pose)
            differences[pose] = cv::norm(picture, expected[size_t(pose)], cv::NORM_L1) / picture.total() / 3;
        const int shown = capture % 3;
        // JPEG at the camera's quality keeps fine print to within a few levels; another pose differs by tens.
        QVERIFY2(differences[shown] < 6.0 && differences[(shown + 1) % 3] > 4 * differences[shown]
                && differences[(shown + 2) % 3] > 4 * differences[shown],
            qPrintable(QStringLiteral("capture %1: %2, %3, %4")
                           .arg(capture)
                           .arg(differences[0])
                           .arg(differences[1])
                           .arg(differences[2])));
    }
    QCOMPARE(camera->capturesServed(), 4);
}

// The fisheye machine of --simulate takes the lens and the checkerboard given; the plain camera keeps its
// pinhole whatever lens is given.
void SimTest::simulatedMachine_takesTheLensAndCheckerboard()
{
    SimulatedCamera given;
    given.lensCamera = { 1737.5, 1741.7, 757.7, 556.9 };
    given.lensDistortion = { -0.02, 0.05, -0.08, 0.02 };
    given.checkerboard = QSize(9, 6);
    given.checkerboardSquareMm = 20.0;
    const std::unique_ptr<MachineEmulator> machine = makeSimulatedMachine(QStringLiteral("fisheye"), QRectF(), given);
    auto* fisheye = dynamic_cast<KestrelEmulator*>(machine.get());
    QVERIFY(fisheye);
    CameraSceneOptions options;
    options.fisheye = true;
    options.lensCamera = cv::Matx33d(1737.5, 0, 757.7, 0, 1741.7, 556.9, 0, 0, 1);
    options.lensDistortion = cv::Vec4d(-0.02, 0.05, -0.08, 0.02);
    options.checkerboardInner = cv::Size(9, 6);
    options.checkerboardSquareMm = 20.0;
    options.checkerboardPoses = CameraScene::calibrationPoses(cv::Size(9, 6), 20.0);
    QVERIFY(fisheye->frameAt(0.0) == CameraScene(options).jpeg(0.0, cv::Point2d(0, 0), 0));

    const std::unique_ptr<MachineEmulator> plain = makeSimulatedMachine(QStringLiteral("camera"), QRectF(), given);
    auto* camera = dynamic_cast<KestrelEmulator*>(plain.get());
    QVERIFY(camera);
    options.fisheye = false;
    QVERIFY(camera->frameAt(0.0) == CameraScene(options).jpeg(0.0, cv::Point2d(0, 0), 0));
}

namespace {
// A program carried out to its end by the motion alone, its burns kept.
std::vector<BurnSegment> carriedOut(GcodeMotion& motion, const QStringList& program)
{
    std::vector<BurnSegment> burns;
    motion.setBurnSink([&](const BurnSegment& segment) { burns.push_back(segment); });
    for (const QString& line : program)
        motion.queue(line, line.size() + 1);
    // Each advance ends what is due and starts the next line: an hour apart, every move is done.
    GcodeMotion::Clock::time_point now = GcodeMotion::Clock::now();
    for (int step = 0; step <= program.size() && motion.busy(); ++step, now += std::chrono::hours(1))
        motion.advance(now, [](char) {});
    return burns;
}
}

void SimTest::motion_arcsBurnAlongTheArc_data()
{
    QTest::addColumn<QStringList>("program");
    QTest::addColumn<QPointF>("centre");
    QTest::addColumn<double>("radius");
    QTest::addColumn<double>("from"); // degrees, where the burn starts about the centre
    QTest::addColumn<double>("turn"); // degrees, counter-clockwise positive
    QTest::newRow("a full circle by I and J, clockwise")
        << QStringList { "G0 X50 Y40", "M3 S500", "G2 X50 Y40 I10 J0 F3000" } << QPointF(60, 40) << 10.0 << 180.0
        << -360.0;
    QTest::newRow("a quarter by R, counter-clockwise")
        << QStringList { "G0 X10 Y0", "M3 S500", "G3 X0 Y10 R10 F3000" } << QPointF(0, 0) << 10.0 << 0.0 << 90.0;
    QTest::newRow("a negative R: the long way round")
        << QStringList { "G0 X10 Y0", "M3 S500", "G3 X0 Y10 R-10 F3000" } << QPointF(10, 10) << 10.0 << -90.0
        << 270.0;
    QTest::newRow("a half clockwise by R, relative")
        << QStringList { "G0 X20 Y20", "M4 S300", "G91", "G2 X10 Y0 R5 F3000" } << QPointF(25, 20) << 5.0 << 180.0
        << -180.0;
    QTest::newRow("in inches") << QStringList { "G20", "G0 X1 Y1", "M3 S500", "G3 X1 Y1 I1 J0 F100" }
                               << QPointF(50.8, 25.4) << 25.4 << 180.0 << 360.0;
}

// An arc burns along the arc: every chord's ends on it, its middle within 0.005 mm of it, the chords
// turning about the centre by the arc's whole angle, in its direction, from where it starts.
void SimTest::motion_arcsBurnAlongTheArc()
{
    QFETCH(QStringList, program);
    QFETCH(QPointF, centre);
    QFETCH(double, radius);
    QFETCH(double, from);
    QFETCH(double, turn);
    GcodeMotion motion;
    const std::vector<BurnSegment> burns = carriedOut(motion, program);
    QVERIFY(burns.size() > 10);
    const auto angleOf = [&](QPointF p) { return std::atan2(p.y() - centre.y(), p.x() - centre.x()) * 180.0 / M_PI; };
    const QPointF start = centre + radius * QPointF(std::cos(from * M_PI / 180.0), std::sin(from * M_PI / 180.0));
    QVERIFY2(QLineF(burns.front().from, start).length() < 1e-9,
        qPrintable(QStringLiteral("%1, %2").arg(burns.front().from.x()).arg(burns.front().from.y())));
    double turned = 0;
    for (size_t k = 0; k < burns.size(); ++k) {
        const BurnSegment& chord = burns[k];
        for (const QPointF end : { chord.from, chord.to })
            QVERIFY(std::abs(QLineF(end, centre).length() - radius) < 1e-6);
        QVERIFY(radius - QLineF((chord.from + chord.to) / 2, centre).length() <= 0.005 + 1e-9);
        if (k > 0)
            QCOMPARE(chord.from, burns[k - 1].to);
        double step = angleOf(chord.to) - angleOf(chord.from);
        step -= 360.0 * std::round(step / 360.0);
        turned += step;
    }
    QVERIFY2(std::abs(turned - turn) < 1e-6, qPrintable(QString::number(turned)));
    const HeadPosition head = motion.position(GcodeMotion::Clock::now());
    QVERIFY(QLineF(QPointF(head.x, head.y), burns.back().to).length() < 1e-9);
}

// G20 takes lengths in inches until G21; halfway through its time a quarter arc has the head halfway round it.
void SimTest::motion_inchesAndTheWayAlongAnArc()
{
    GcodeMotion inches;
    const std::vector<BurnSegment> square
        = carriedOut(inches, { "G20", "G0 X1 Y1", "M3 S500", "G1 X2 F10", "G1 Y2", "G21", "G1 X25.4" });
    QCOMPARE(int(square.size()), 3);
    QCOMPARE(square[0].from, QPointF(25.4, 25.4));
    QCOMPARE(square[0].to, QPointF(50.8, 25.4));
    QCOMPARE(square[1].to, QPointF(50.8, 50.8));
    QCOMPARE(square[2].to, QPointF(25.4, 50.8));

    GcodeMotion motion; // moves take time: a quarter of radius 10 at 600 mm/min
    motion.queue(QStringLiteral("G0 X10 Y0"), 10);
    motion.queue(QStringLiteral("G3 X0 Y10 I-10 J0 F600"), 23);
    const GcodeMotion::Clock::time_point start = GcodeMotion::Clock::now();
    motion.advance(start, [](char) {});
    const GcodeMotion::Clock::time_point arcStart = start + std::chrono::seconds(10);
    motion.advance(arcStart, [](char) {}); // the rapid move is done, the arc starts
    const double quarter = M_PI / 2 * 10 / 600 * 60; // seconds
    const HeadPosition halfway = motion.position(
        arcStart + std::chrono::duration_cast<GcodeMotion::Clock::duration>(std::chrono::duration<double>(quarter / 2)));
    QVERIFY2(std::abs(halfway.x - 10 * std::cos(M_PI / 4)) < 1e-6 && std::abs(halfway.y - 10 * std::sin(M_PI / 4)) < 1e-6,
        qPrintable(QStringLiteral("%1, %2").arg(halfway.x).arg(halfway.y)));
}

QTEST_GUILESS_MAIN(SimTest)
#include "tst_sim.moc"
