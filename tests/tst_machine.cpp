// Machine types and laser heads, the records that travel between the threads, and how the camera machine's
// direct replies are told apart from the polling traffic around them.

#include "machineconfig.h"
#include "machinestate.h"
#include "machinetypes.h"
#include "replyassembler.h"

#include <QtTest>

// A QObject whose two signals are wired to its own slots with queued connections in
// records_crossQueuedConnectionWhole; each slot keeps the copy it received, so the test can read
// back exactly what arrived after the trip through the event queue.
class RecordCarrier : public QObject {
    Q_OBJECT
signals:
    // Records travel by value. A queued connection can carry them only once their types are
    // registered with the meta-type system, which is why registerMachineRecordTypes runs before
    // the connections are made.
    void stateOut(MachineState);
    void configOut(MachineConfig);
public slots:
    // Each delivery replaces the stored record and bumps the shared counter; a state and a config
    // together bring it to 2.
    void stateIn(MachineState s) { state = s; ++received; }
    void configIn(MachineConfig c) { config = c; ++received; }

public:
    MachineState state;
    MachineConfig config;
    // Polled by QTRY_COMPARE until both queued deliveries have run; it starts at 0, so a lost or
    // duplicated delivery shows as a wrong count.
    int received = 0;
};

class MachineTest : public QObject {
    Q_OBJECT
private slots:
    void machineTypeFromName_data();
    void machineTypeFromName();
    void machineTypeNames();
    void laserHeads_roundTripAndLabels();
    void laserHeadsOf_data();
    void laserHeadsOf();
    void machineState_defaultsAndReset();
    void machineState_setStatusCopiesFlags();
    void machineConfig_defaults();
    void records_crossQueuedConnectionWhole();
    void replyAssembler_keepsPollingTrafficApart_data();
    void replyAssembler_keepsPollingTrafficApart();
    void captureCount_data();
    void captureCount();
};

// The rows show that only a type's exact id or exact display name selects it. Spacing and capitals
// match only in the display-name form, so "kestrellaser" falls back to TanagerLaserMini, like any
// unknown name.
void MachineTest::machineTypeFromName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("type");
    QTest::newRow("KestrelLaser") << "KestrelLaser" << int(KestrelLaser);
    QTest::newRow("Kestrel Laser") << "Kestrel Laser" << int(KestrelLaser);
    QTest::newRow("other case") << "kestrellaser" << int(TanagerLaserMini);
    QTest::newRow("TanagerLaserCo2") << "TanagerLaserCo2" << int(TanagerLaserCo2);
    QTest::newRow("TANAGER Laser CO2") << "TANAGER Laser CO2" << int(TanagerLaserCo2);
    QTest::newRow("TanagerLaserDS") << "TanagerLaserDS" << int(TanagerLaserDS);
    QTest::newRow("TANAGER Laser DS") << "TANAGER Laser DS" << int(TanagerLaserDS);
    QTest::newRow("TANAGER Laser Mini") << "TANAGER Laser Mini" << int(TanagerLaserMini);
    // Ids that look like types, such as TanagerLaserNewCo2 or the existing TanagerLaserCo2DS
    // constant, are not mapped to a type of their own and also fall back to TanagerLaserMini.
    QTest::newRow("TanagerLaserNewCo2") << "TanagerLaserNewCo2" << int(TanagerLaserMini);
    QTest::newRow("TanagerLaserCo2DS") << "TanagerLaserCo2DS" << int(TanagerLaserMini);
    QTest::newRow("PlainGrbl") << "PlainGrbl" << int(TanagerLaserMini);
    QTest::newRow("unknown") << "Something" << int(TanagerLaserMini);
}

void MachineTest::machineTypeFromName()
{
    QFETCH(QString, name);
    // QTEST compares against the row's "type" column directly, without a QFETCH.
    QTEST(int(::machineTypeFromName(name)), "type");
}

void MachineTest::machineTypeNames()
{
    // Walks the enum as a contiguous integer range from TanagerLaserMini to KestrelLaser. Each
    // type must come back from both its id and its display name.
    for (int type = TanagerLaserMini; type <= KestrelLaser; ++type) {
        const auto t = MachineType(type);
        QCOMPARE(int(::machineTypeFromName(machineTypeId(t))), type);
        QCOMPARE(int(::machineTypeFromName(machineTypeDisplayName(t))), type);
    }
    QCOMPARE(machineTypeDisplayName(TanagerLaserCo2), QStringLiteral("TANAGER Laser CO2"));
    QCOMPARE(machineTypeId(KestrelLaser), MachineTypeId::KestrelLaser);
    QCOMPARE(MachineTypeId::TanagerLaserCo2DS, QStringLiteral("TanagerLaserCo2DS"));
}

void MachineTest::laserHeads_roundTripAndLabels()
{
    // Heads 0 to 5 each come back unchanged from their id string.
    for (int head = 0; head <= 5; ++head)
        QCOMPARE(int(laserHeadFromId(laserHeadId(LaserHead(head)))), head);
    QCOMPARE(laserHeadId(TanagerCo2Tds), QStringLiteral("TANAGER_CO2L_TDS"));
    QCOMPARE(laserHeadLabel(KestrelDl16W), QStringLiteral("1.6W"));
    // A label is not unique to one head: "1.6W" belongs to KestrelDl16W, yet parsing it yields
    // TanagerDl16W.
    QCOMPARE(int(laserHeadFromId(laserHeadLabel(KestrelDl16W))), int(TanagerDl16W)); // labels name the older heads
    // The short form "TDS" is accepted beside the full id "TANAGER_CO2L_TDS"; an unknown string
    // parses to head 0.
    QCOMPARE(int(laserHeadFromId(QStringLiteral("TDS"))), int(TanagerCo2Tds));
    QCOMPARE(int(laserHeadFromId(QStringLiteral("nothing"))), 0);
}

// Heads are compared as plain integers. A type value outside the known ones (7) has no heads, so
// laserHeadsOf returns an empty list rather than failing.
void MachineTest::laserHeadsOf_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QList<int>>("heads");
    QTest::newRow("Mini") << int(TanagerLaserMini) << QList<int> { 0, 1 };
    QTest::newRow("Co2") << int(TanagerLaserCo2) << QList<int> { 2 };
    QTest::newRow("DS") << int(TanagerLaserDS) << QList<int> { 3 };
    QTest::newRow("Kestrel") << int(KestrelLaser) << QList<int> { 4, 5 };
    QTest::newRow("outside") << 7 << QList<int> {};
}

void MachineTest::laserHeadsOf()
{
    QFETCH(int, type);
    QList<int> heads;
    for (LaserHead head : ::laserHeadsOf(MachineType(type)))
        heads << int(head);
    QTEST(heads, "heads");
}

// A fresh state is disconnected, with process state 0, check result 0 and a ready status.
void MachineTest::machineState_defaultsAndReset()
{
    MachineState state;
    QVERIFY(!state.isConnected());
    QCOMPARE(state.processState(), 0);
    QCOMPARE(state.checkResult(), 0);
    QVERIFY(state.status().ready);

    StatusReport report;
    report.doorOpen = report.chillerOff = report.limitHit = true;
    report.x = 4.5;
    state.setStatus(report);
    // A connection state of 0 counts as connected, as isConnected() later confirms in
    // records_crossQueuedConnectionWhole.
    state.setConnectionState(0);
    state.setJob(JobState::Program);
    state.setCheckResult(2);
    // resetConnection disconnects, sets the process state to 1 and clears the check result and the
    // door, chiller and limit flags. status() keeps the last report, so status().doorOpen can
    // still be true while doorOpen() is false.
    state.resetConnection();
    QVERIFY(!state.isConnected());
    QCOMPARE(state.processState(), 1);
    QCOMPARE(state.checkResult(), 0);
    QVERIFY(!state.doorOpen() && !state.chillerOff() && !state.limitHit());
    QCOMPARE(state.status().x, 4.5); // the last report stays
    QVERIFY(state.status().doorOpen);
}

// setStatus copies chillerOff and note into the state's own accessors. isChillerOk reads as the
// opposite of chillerOff, and the Maintenance job shows as process state 3.
void MachineTest::machineState_setStatusCopiesFlags()
{
    MachineState state;
    state.setJob(JobState::Maintenance);
    StatusReport report;
    report.chillerOff = true;
    report.note = QStringLiteral("n");
    state.setStatus(report);
    QVERIFY(state.chillerOff());
    QVERIFY(!state.isChillerOk());
    QVERIFY(!state.doorOpen());
    QCOMPARE(state.note(), QStringLiteral("n"));
    QCOMPARE(state.processState(), 3);
}

// A default config has family 2 and a zero offset; the constructor argument sets the family.
void MachineTest::machineConfig_defaults()
{
    const MachineConfig config;
    QCOMPARE(config.family, 2);
    QCOMPARE(config.offset(), QPointF(0, 0));
    MachineConfig loaded(1);
    loaded.setOffset(10.5, -2);
    QCOMPARE(loaded.family, 1);
    QCOMPARE(loaded.offset(), QPointF(10.5, -2));
}

// Every field is set away from its default before sending, so each comparison on arrival proves
// that field crossed the thread boundary inside the copied record.
void MachineTest::records_crossQueuedConnectionWhole()
{
    registerMachineRecordTypes();
    QCOMPARE(QMetaType::type("MachineState"), qMetaTypeId<MachineState>());
    QCOMPARE(QMetaType::type("MachineConfig"), qMetaTypeId<MachineConfig>());

    RecordCarrier carrier;
    QVERIFY(QObject::connect(&carrier, SIGNAL(stateOut(MachineState)), &carrier, SLOT(stateIn(MachineState)),
        Qt::QueuedConnection));
    QVERIFY(QObject::connect(&carrier, SIGNAL(configOut(MachineConfig)), &carrier, SLOT(configIn(MachineConfig)),
        Qt::QueuedConnection));

    StatusReport report;
    report.ready = false;
    report.badNumberError = true;
    report.doorOpen = true;
    report.x = 1.25;
    report.y = -3.5;
    report.version = QStringLiteral("14.04");
    report.note = QStringLiteral("note text");
    MachineState state;
    state.setStatus(report);
    state.setConnectionState(0);
    state.setJob(JobState::Maintenance);
    state.setCheckResult(2);
    MachineConfig config(1);
    config.setOffset(7.5, 8.25);

    // The signals are emitted from another thread, so the queued connections post the calls to the
    // carrier's thread. join() only ensures both emits happened; the slots run when QTRY_COMPARE
    // spins the event loop.
    std::thread([&] {
        emit carrier.stateOut(state);
        emit carrier.configOut(config);
    }).join();
    QTRY_COMPARE(carrier.received, 2);
    const MachineState& got = carrier.state;
    QVERIFY(got.isConnected());
    QCOMPARE(got.processState(), 3);
    QCOMPARE(got.checkResult(), 2);
    QVERIFY(got.doorOpen());
    QCOMPARE(got.note(), QStringLiteral("note text"));
    QVERIFY(!got.status().ready);
    QVERIFY(got.status().badNumberError);
    QCOMPARE(got.status().x, 1.25);
    QCOMPARE(got.status().y, -3.5);
    QCOMPARE(got.status().version, QStringLiteral("14.04"));
    QCOMPARE(got.status().note, QStringLiteral("note text"));
    QCOMPARE(carrier.config.family, 1);
    QCOMPARE(carrier.config.offset(), QPointF(7.5, 8.25));
}

// The delimiter ends the awaited reply: ',' for a count, '\n' for a reply line. The rows show that
// status lines, grant bytes and "#" console lines go to others in arrival order, while late
// acknowledgements and blank lines are dropped.
void MachineTest::replyAssembler_keepsPollingTrafficApart_data()
{
    QTest::addColumn<char>("delimiter");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QByteArray>("others");
    QTest::addColumn<int>("taken"); // bytes taken before the reply was complete

    const QByteArray status("X1.00Y2.00V1.1.0\n");
    QTest::newRow("count alone") << ',' << QByteArray("535709,\xff\xd8") << true << "535709" << QByteArray() << 7;
    QTest::newRow("owed status line in front of the count")
        << ',' << status + "32227," << true << "32227" << status << status.size() + 6;
    // 17 status bytes, 1 grant byte, an 18-byte second status line and "1000," make 41.
    QTest::newRow("two status lines and a grant in front of the count")
        << ',' << status + "\x12" + "DX0.50Y0.00V1.1.0\n" + "1000," << true << "1000"
        << status + "\x12" + "DX0.50Y0.00V1.1.0\n" << status.size() + 1 + 18 + 5;
    // The grant byte inside the digits is passed to others, and the digits on either side join
    // into one count.
    QTest::newRow("grant inside the count") << ',' << QByteArray("12\x12" "34,") << true << "1234"
                                            << QByteArray("\x12") << 6;
    QTest::newRow("late acknowledgement in front of the count")
        << ',' << QByteArray("\x06" "99,") << true << "99" << QByteArray() << 4;
    QTest::newRow("refusal with a line end") << ',' << QByteArray("NG\n") << true << "NG" << QByteArray() << 3;
    QTest::newRow("blank line in front of the count") << ',' << QByteArray("\r\n7,") << true << "7"
                                                       << QByteArray() << 4;
    QTest::newRow("console line in front of the count")
        << ',' << QByteArray("# hello\n5,") << true << "5" << QByteArray("# hello\n") << 10;
    // Every byte is fed without a delimiter, so the reply is incomplete and text() holds the
    // partial digits.
    QTest::newRow("count not finished") << ',' << status + "123" << false << "123" << status << status.size() + 3;
    QTest::newRow("reply line after a status line")
        << '\n' << status + "12.50\n" << true << "12.50" << status << status.size() + 6;
    QTest::newRow("refusal after a late acknowledgement and a grant")
        << '\n' << QByteArray("\x06\x12NG\n") << true << "NG" << QByteArray("\x12") << 5;
    QTest::newRow("empty reply line") << '\n' << QByteArray("\n") << true << "" << QByteArray() << 1;
    // With '\n' as the delimiter, a carriage return before it stays in the reply text.
    QTest::newRow("carriage return stays") << '\n' << QByteArray("OK\r\n") << true << "OK\r" << QByteArray() << 4;
    // A leading '-' is taken as part of the reply, not as polling traffic.
    QTest::newRow("negative number is a reply") << '\n' << QByteArray("-3.00\n") << true << "-3.00" << QByteArray()
                                                << 6;
}

void MachineTest::replyAssembler_keepsPollingTrafficApart()
{
    QFETCH(char, delimiter);
    QFETCH(QByteArray, bytes);
    QFETCH(int, taken);

    ReplyAssembler assembler(delimiter);
    QByteArray others;
    int fed = 0;
    // Bytes go in one at a time, and others is drained after each so it keeps its order. The loop
    // stops on the byte that completes the reply, and fed counts that byte too.
    for (const char byte : bytes) {
        ++fed;
        const bool done = assembler.feed(byte);
        others += assembler.takeOthers();
        if (done)
            break;
    }
    QCOMPARE(fed, taken);
    QTEST(assembler.isComplete(), "complete");
    QTEST(assembler.text(), "reply");
    QTEST(others, "others");
}

// Only digits from 0 up to kMaxFrameBytes give a Frame with that byte count, and only an exact
// "NG" gives Refused. Too large, negative, lower case, status text or empty input give Bad, with 0
// bytes.
void MachineTest::captureCount_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("kind");
    QTest::addColumn<qint64>("bytes");
    QTest::newRow("frame") << "535709" << int(CaptureCount::Frame) << qint64(535709);
    QTest::newRow("zero") << "0" << int(CaptureCount::Frame) << qint64(0);
    QTest::newRow("largest") << QString::number(kMaxFrameBytes) << int(CaptureCount::Frame) << kMaxFrameBytes;
    QTest::newRow("too large") << QString::number(kMaxFrameBytes + 1) << int(CaptureCount::Bad) << qint64(0);
    QTest::newRow("negative") << "-5" << int(CaptureCount::Bad) << qint64(0);
    QTest::newRow("refused") << "NG" << int(CaptureCount::Refused) << qint64(0);
    QTest::newRow("refused, other case") << "ng" << int(CaptureCount::Bad) << qint64(0);
    QTest::newRow("status text") << "X0.00Y0.00V1.1.0\n32227" << int(CaptureCount::Bad) << qint64(0);
    QTest::newRow("empty") << "" << int(CaptureCount::Bad) << qint64(0);
}

void MachineTest::captureCount()
{
    QFETCH(QString, field);
    const CaptureCount count = parseCaptureCount(field);
    QTEST(int(count.kind), "kind");
    QTEST(count.bytes, "bytes");
}

// QTEST_GUILESS_MAIN builds a QCoreApplication, which provides the event loop the queued
// deliveries need.
QTEST_GUILESS_MAIN(MachineTest)
#include "tst_machine.moc"
