// The serial manager: its decoding and queue rules on their own, and its line streaming, status polling,
// stop, pause and fault handling against the machine emulator through a real Device on a pseudo-terminal.

#include "device.h"
#include "gcodeprogram.h"
#include "rig.h"
#include "kestrelemulator.h"
#include "logcapture.h"
#include "serialmanager.h"
#include "tanageremulator.h"

#include <QElapsedTimer>
#include <QSerialPortInfo>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>

namespace {
const char kRequestReady = 0x14;
const QString kOverflowWarning
    = QStringLiteral("Serial receive buffer overflow: text without a line end dropped");

// The report's flags as their status letters, in the order the grammar tests them.
QString flagLetters(const StatusReport& s)
{
    QString letters;
    const std::pair<bool, char> flags[]
        = { { s.badNumberError, 'N' }, { s.commandLetterError, 'E' }, { s.unsupportedError, 'U' },
              { s.bufferOverflow, 'B' }, { s.transmissionError, 'T' }, { s.powerOff, 'P' },
              { s.limitHit, 'L' }, { s.stopRequest, 'R' }, { s.doorOpen, 'D' }, { s.chillerOff, 'C' } };
    for (const auto& flag : flags) {
        if (flag.first)
            letters += QLatin1Char(flag.second);
    }
    return letters;
}

// What the machine received as G-code: its input without grant requests and status requests.
QByteArray gcodeOf(QByteArray bytes)
{
    bytes.replace(QByteArray(1, kRequestReady), QByteArray());
    bytes.replace(QByteArray("?\n"), QByteArray());
    return bytes;
}

// A job of short moves back and forth along X; each line moves by step at the given feed.
QStringList moveLines(int count, double step, int feed, const QString& comment = QString())
{
    QStringList lines;
    for (int i = 0; i < count; ++i) {
        QString line = QStringLiteral("G1 X%1 Y%2 F%3")
                           .arg((i % 2) * step, 0, 'f', 2)
                           .arg(i * 0.01, 0, 'f', 2)
                           .arg(feed);
        if (!comment.isEmpty())
            line += QStringLiteral(" ; ") + comment;
        lines << line;
    }
    return lines;
}

bool near(double a, double b) { return std::abs(a - b) < 1e-9; }

// Records critical and warning messages while it lives; every other message goes to the previous handler.
class MessageLog {
public:
    MessageLog()
    {
        active = this;
        previous = qInstallMessageHandler(&MessageLog::handle);
    }
    ~MessageLog()
    {
        qInstallMessageHandler(previous);
        active = nullptr;
    }
    MessageLog(const MessageLog&) = delete;
    MessageLog& operator=(const MessageLog&) = delete;

    QStringList criticals;
    QStringList warnings;

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        if (active && type == QtCriticalMsg)
            active->criticals << text;
        else if (active && type == QtWarningMsg)
            active->warnings << text;
        else if (previous)
            previous(type, context, text);
    }

    static inline MessageLog* active = nullptr;
    static inline QtMessageHandler previous = nullptr;
};
}

class SerialManagerTest : public QObject {
    Q_OBJECT
private slots:
    void cleanup();

    // Rules that need no traffic.
    void parseStatusLine_data();
    void parseStatusLine();
    void withoutOpenPort_queuesNothing_data();
    void withoutOpenPort_queuesNothing();
    void queue_rewritesAndQueues_data();
    void queue_rewritesAndQueues();
    void queue_stopReplacesJobAndClearsStatus();
    void pause_onlyWhileTextIsQueuedAndSurvivesReset();
    void requestStatus_queuesQueryOnlyWhenIdle();
    void rates_atQueueTime_data();
    void rates_atQueueTime();
    void program_oneRuleForEveryDoor_data();
    void program_oneRuleForEveryDoor();
    void program_commentsLeftOutRealtimeRefused_data();
    void program_commentsLeftOutRealtimeRefused();

    // Against the emulator.
    void receive_repliesAsTheyArrive_data();
    void receive_repliesAsTheyArrive();
    void receive_splitRepliesDecodeAsWhole();
    void receive_floodWithoutLineEndIsBounded();
    void transmit_grantThenLineThenWaitForReply();
    void transmit_piecesUnderAGrant_data();
    void transmit_piecesUnderAGrant();
    void drop_leavesNoHalfLineInTheMachine();
    void queue_refusesLineTheMachineCannotHold();
    void stall_warnsOnceWhileLinesWaitForAGrant();
    void transmit_stopBypassesGrant_data();
    void transmit_stopBypassesGrant();
    void stream_jobArrivesOnceAndInOrder_data();
    void stream_jobArrivesOnceAndInOrder();
    void status_idlePollingDecodesMachineState();
    void stop_haltsHalfSentJob();
    void pause_holdsTheRestUntilResumed();
    void exception_dropsQueueAndClearsReady();
    void rates_followJobThroughTheMachine();
    void deliver_takesHandedOverBytesAsAPollStepWould();
    void rates_owedStatusRequestLeavesFinishedJobComplete();
    void stop_sentWithoutGrantLeavesPollingGoing();
    void statusWait_boundedWhileIdleUnboundedDuringJob();
    void job_endedWhenTheMachineStopsFailsOrFallsSilent_data();
    void job_endedWhenTheMachineStopsFailsOrFallsSilent();
    void job_pausedOrSlowIsNoFailure();
    void job_watchEndsWithTheLastAnswer();
    void rates_doneOnlyWithTheJobsLastAnswer_data();
    void rates_doneOnlyWithTheJobsLastAnswer();
    void job_flaggedLinesAreNamedAndFailIt_data();
    void job_flaggedLinesAreNamedAndFailIt();

private:
    bool connectCamera(KestrelSettings settings = {});
    bool connectTanager(TanagerSettings settings = {});
    bool openDevice();
    // Drives the manager as a behavior does, until done() holds after a step or timeoutMs pass.
    bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);
    void queue(const QString& text);

    std::unique_ptr<MachineEmulator> machine;
    std::unique_ptr<Device> device;
    std::unique_ptr<SerialManager> manager;
};

void SerialManagerTest::cleanup()
{
    manager.reset();
    device.reset();
    machine.reset();
}

bool SerialManagerTest::openDevice()
{
    if (!machine->start())
        return false;
    device = std::make_unique<Device>(QSerialPortInfo(), nullptr);
    device->setPortName(machine->portLocation());
    device->setBaudRate(921600);
    return device->open(QIODevice::ReadWrite);
}

bool SerialManagerTest::connectCamera(KestrelSettings settings)
{
    settings.bytesPerSecond = 0;
    machine = std::make_unique<KestrelEmulator>(settings);
    if (!openDevice())
        return false;
    manager = std::make_unique<SerialManager>(device.get());
    manager->setBufferCapacity(256);
    manager->setReadSize(256);
    return true;
}

bool SerialManagerTest::connectTanager(TanagerSettings settings)
{
    settings.bytesPerSecond = 0;
    machine = std::make_unique<TanagerEmulator>(settings);
    if (!openDevice())
        return false;
    // The older family announces itself when the port opens; that line is not part of the tests. No test here
    // is about how soon it comes (the emulator notices an opened port within 20 ms, but a loaded computer
    // holds its thread back), so the wait is generous and ends as soon as the line is in.
    QByteArray announcement;
    QElapsedTimer clock;
    clock.start();
    while (!announcement.endsWith('\n') && clock.elapsed() < 30000) {
        device->waitForReadyRead(50);
        announcement += device->readAll();
    }
    if (!announcement.startsWith("# ") || !announcement.endsWith('\n'))
        return false;
    manager = std::make_unique<SerialManager>(device.get());
    manager->setBufferCapacity(64);
    manager->setReadSize(256);
    return true;
}

bool SerialManagerTest::pumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    do {
        manager->poll();
        QCoreApplication::processEvents();
        if (done())
            return true;
    } while (clock.elapsed() < timeoutMs);
    return false;
}

void SerialManagerTest::queue(const QString& text)
{
    QString copy = text;
    manager->queue_gcode_line(copy);
}

// --- Rules that need no traffic -------------------------------------------------------------------------

// What a program may be, decided by one function for a file's bytes and for a text: the first fault in file
// order is reported with its line and byte offset, and a text decoded from valid bytes is judged alike.
void SerialManagerTest::program_oneRuleForEveryDoor_data()
{
    using P = GcodeProgram::Problem;
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("problem");
    QTest::addColumn<int>("line");
    QTest::addColumn<qint64>("offset");

    const QByteArray x15(15, 'x');
    // clang-format off
    QTest::newRow("program") << QByteArray("G0X1\r\nG0X2\n\nG0X3") << 64 << int(P::None) << 0 << qint64(-1);
    QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBFG0X1\n") << 64 << int(P::None) << 0 << qint64(-1);
    QTest::newRow("two to four bytes a character") << QByteArray("G0 ; Gr\xC3\xBC\xC3\x9F" "e \xE6\xB8\xAC \xF0\x9D\x84\x9E\n")
        << 64 << int(P::None) << 0 << qint64(-1);
    QTest::newRow("zero byte") << QByteArray("G0X1\nG0\0X2\n", 11) << 64 << int(P::ZeroByte) << 2 << qint64(7);
    QTest::newRow("zero byte before a bad one") << QByteArray("G0\0\xFF\n", 5) << 64 << int(P::ZeroByte) << 1 << qint64(2);
    QTest::newRow("Latin-1 text") << QByteArray("G0X1\nG0 ; Gr\xFC\xDF" "e\n") << 64 << int(P::NotUtf8) << 2 << qint64(12);
    QTest::newRow("lone continuation byte") << QByteArray("G0X1\n\x80\n") << 64 << int(P::NotUtf8) << 2 << qint64(5);
    QTest::newRow("overlong slash") << QByteArray("G0\xC0\xAF\n") << 64 << int(P::NotUtf8) << 1 << qint64(2);
    QTest::newRow("encoded surrogate") << QByteArray("\xED\xA0\x80\n") << 64 << int(P::NotUtf8) << 1 << qint64(0);
    QTest::newRow("beyond U+10FFFF") << QByteArray("G1\n\xF4\x90\x80\x80\n") << 64 << int(P::NotUtf8) << 2 << qint64(3);
    QTest::newRow("character cut at the end") << QByteArray("G0 \xE6\xB8") << 64 << int(P::NotUtf8) << 1 << qint64(3);
    QTest::newRow("empty") << QByteArray() << 64 << int(P::Empty) << 0 << qint64(-1);
    QTest::newRow("white space alone") << QByteArray(" \r\n\t\n\n") << 64 << int(P::Empty) << 0 << qint64(-1);
    QTest::newRow("byte order mark alone") << QByteArray("\xEF\xBB\xBF\n") << 64 << int(P::Empty) << 0 << qint64(-1);
    QTest::newRow("line at the limit") << QByteArray("G0\n" + x15 + "\nG1\n") << 16 << int(P::None) << 0 << qint64(-1);
    QTest::newRow("line one byte over") << QByteArray("G0\n" + x15 + "x\nG1\n") << 16 << int(P::LineTooLong) << 2 << qint64(3);
    QTest::newRow("last line gets its line end") << QByteArray("G0\n" + x15 + "x") << 16 << int(P::LineTooLong) << 2 << qint64(3);
    QTest::newRow("last line at the limit") << QByteArray("G0\n" + x15) << 16 << int(P::None) << 0 << qint64(-1);
    QTest::newRow("carriage return counts") << QByteArray(x15 + "\r\n") << 16 << int(P::LineTooLong) << 1 << qint64(0);
    QTest::newRow("bytes, not characters") << QByteArray("\xE6\xB8\xAC\xE6\xB8\xAC\xE6\xB8\xAC\xE6\xB8\xAC\xE6\xB8\xAC\n")
        << 15 << int(P::LineTooLong) << 1 << qint64(0);
    // clang-format on
}

void SerialManagerTest::program_oneRuleForEveryDoor()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, limit);
    QFETCH(int, problem);
    QFETCH(int, line);
    QFETCH(qint64, offset);
    using P = GcodeProgram::Problem;

    const GcodeProgram file = GcodeProgram::fromBytes(bytes, limit);
    QCOMPARE(int(file.problem()), problem);
    QCOMPARE(file.isValid(), problem == int(P::None));
    if (file.isValid()) {
        QVERIFY(file.reason().isEmpty());
        const QByteArray body = bytes.startsWith("\xEF\xBB\xBF") ? bytes.mid(3) : bytes;
        QCOMPARE(file.text(), QString::fromUtf8(body)); // nothing replaced, nothing lost
        QVERIFY(!file.text().contains(QChar(0xFFFD)));
        return;
    }
    QVERIFY(file.text().isEmpty());
    QCOMPARE(file.line(), line);
    if (offset >= 0 && file.problem() != P::LineTooLong) {
        QCOMPARE(file.offset(), offset);
        QVERIFY2(file.reason().contains(QStringLiteral("byte offset %1 (line %2)").arg(offset).arg(line)),
            qPrintable(file.reason()));
    }
    if (file.problem() == P::LineTooLong) {
        QCOMPARE(file.offset(), offset); // where the line starts
        QVERIFY2(file.reason().contains(QStringLiteral("line %1 is").arg(line)), qPrintable(file.reason()));
        QVERIFY(file.reason().contains(QStringLiteral("at most %1 bytes").arg(limit)));
    }
    // A text that reaches the facade or the queue is held to the same rule.
    if (file.problem() == P::Empty || file.problem() == P::LineTooLong) {
        const GcodeProgram text = GcodeProgram::fromText(QString::fromUtf8(bytes), limit);
        QCOMPARE(int(text.problem()), problem);
        QCOMPARE(text.line(), line);
    }
}

// What goes out of a program: its comments, "%" lines and blank lines left out (the machine takes "!", "~" and
// "?" at once wherever they stand, so one in a comment must never reach it), and a realtime character or a
// control byte outside a comment refused with its line and column. Lines are measured as they go out.
void SerialManagerTest::program_commentsLeftOutRealtimeRefused_data()
{
    using P = GcodeProgram::Problem;
    QTest::addColumn<QString>("program");
    QTest::addColumn<int>("problem");
    QTest::addColumn<int>("line");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("sent"); // what goes out, or a word of the reason
    const QString x30(30, QLatin1Char('x'));
    // clang-format off
    QTest::newRow("no comment: the text itself") << "G0X1\nG0X2" << int(P::None) << 0 << 0 << "G0X1\nG0X2";
    QTest::newRow("semicolon comment with a stop") << "G0X1 ; careful!\nG0X2\n" << int(P::None) << 0 << 0 << "G0X1\nG0X2\n";
    QTest::newRow("comment line with all three") << "; stop! resume~ status?\nG1X5" << int(P::None) << 0 << 0 << "G1X5\n";
    QTest::newRow("parenthesised comment mid-line") << "G1 (move!) X5 (fast?)\n" << int(P::None) << 0 << 0 << "G1  X5\n";
    QTest::newRow("unclosed parenthesis runs to the line end") << "G1 X5 (no end ~\nG0X0" << int(P::None) << 0 << 0 << "G1 X5\nG0X0\n";
    QTest::newRow("semicolon inside parentheses") << "G1 (a;b) X5 ; c\n" << int(P::None) << 0 << 0 << "G1  X5\n";
    QTest::newRow("percent lines and blank lines") << "%\nG0X1\n\n   \n%\n" << int(P::None) << 0 << 0 << "G0X1\n";
    QTest::newRow("carriage returns stay") << "G0X1\r\nG0X2\r\n" << int(P::None) << 0 << 0 << "G0X1\r\nG0X2\r\n";
    QTest::newRow("long comment, short line") << "G0X1 ;" + x30 << int(P::None) << 0 << 0 << "G0X1\n";
    QTest::newRow("stop outside a comment") << "G0X1\nG1X2 ! ; c" << int(P::Realtime) << 2 << 6 << "\"!\" outside a comment at line 2, column 6";
    QTest::newRow("resume") << "~\nG0X1" << int(P::Realtime) << 1 << 1 << "(a resume)";
    QTest::newRow("status request after a comment") << "G1 (x) ?" << int(P::Realtime) << 1 << 8 << "(a status request)";
    QTest::newRow("command-mode byte") << QStringLiteral("G0X1\nG0\x13X2") << int(P::ControlByte) << 2 << 3 << "control character 0x13 at line 2, column 3";
    QTest::newRow("control byte in a comment is left out") << QStringLiteral("G0X1 ; \x11\x13\n") << int(P::None) << 0 << 0 << "G0X1\n";
    QTest::newRow("comments alone") << "; nothing\n(at all)\n%\n" << int(P::Empty) << 0 << 0 << "holds nothing to send: comments alone";
    QTest::newRow("sent line too long") << "G0X1\nG1X" + x30 + " ; c" << int(P::LineTooLong) << 2 << 0 << "line 2 is 34 bytes";
    // clang-format on
}

void SerialManagerTest::program_commentsLeftOutRealtimeRefused()
{
    QFETCH(QString, program);
    QFETCH(int, problem);
    QFETCH(int, line);
    QFETCH(int, column);
    QFETCH(QString, sent);
    using P = GcodeProgram::Problem;
    constexpr int kLimit = 16;
    for (const GcodeProgram& judged :
        { GcodeProgram::fromText(program, kLimit), GcodeProgram::fromBytes(program.toUtf8(), kLimit) }) {
        QCOMPARE(int(judged.problem()), problem);
        if (judged.isValid()) {
            QCOMPARE(judged.text(), program); // the program itself is kept as it was given
            QCOMPARE(judged.sendText(), sent);
            // What goes out is judged alike and goes out unchanged.
            QCOMPARE(GcodeProgram::fromText(judged.sendText(), kLimit).sendText(), sent);
            continue;
        }
        QVERIFY(judged.sendText().isEmpty());
        QVERIFY2(judged.reason().contains(sent), qPrintable(judged.reason()));
        QCOMPARE(judged.line(), line);
        if (column > 0)
            QCOMPARE(judged.column(), column);
    }
    // The link's own check measures lines as they are: the host's stop and resume texts pass it.
    if (problem == int(P::Realtime) || problem == int(P::ControlByte))
        QVERIFY(GcodeProgram::lineLengths(program, kLimit).isValid());
}

void SerialManagerTest::parseStatusLine_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("flags");
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<QStringList>("criticals");

    const QStringList none;
    const QStringList placed { QStringLiteral("DX1Y2V3") };
    const QStringList exception { QStringLiteral("Chatch Exception") };

    // clang-format off
    QTest::newRow("position and version") << none << "X12.50Y3.00V14.04" << "" << 12.5 << 3.0 << "14.04" << true << none;
    QTest::newRow("door open") << none << "DX0.00Y0.00V14.04" << "D" << 0.0 << 0.0 << "14.04" << true << none;
    QTest::newRow("every set/clear flag") << none << "BTPLRDCX1Y2V3" << "BTPLRDC" << 1.0 << 2.0 << "3" << true
        << QStringList { "Buffer Over Flow", "Transmission Error" };
    QTest::newRow("absent flags are cleared") << QStringList { "BTPLRDCX1Y2V3" } << "X4" << "" << 4.0 << 2.0 << "3"
        << true << none;
    QTest::newRow("error letters log in grammar order") << none << "UEN" << "NEU" << 0.0 << 0.0 << "" << true
        << QStringList { "Bad Number Error", "Command Letter Error", "Unsupported Error" };
    QTest::newRow("error flags are sticky") << QStringList { "N", "E", "U" } << "X0Y0V1" << "NEU" << 0.0 << 0.0 << "1"
        << true << none;
    QTest::newRow("stop answer is no exception") << none << "!R" << "R" << 0.0 << 0.0 << "" << true << none;
    QTest::newRow("exception clears the flags it lacks") << QStringList { "DCX1Y2V3" } << "!" << "" << 1.0 << 2.0
        << "3" << false << exception;
    QTest::newRow("exception with flags") << none << "!DX5" << "D" << 5.0 << 0.0 << "" << false << exception;
    QTest::newRow("console line") << placed << "# free text !X9" << "D" << 1.0 << 2.0 << "3" << true << none;
    QTest::newRow("console mark before an exception mark") << none << "#!" << "" << 0.0 << 0.0 << "" << true << none;
    QTest::newRow("console mark third") << placed << "ab#!X9" << "D" << 1.0 << 2.0 << "3" << true << none;
    QTest::newRow("console mark fourth is data") << placed << "abc#X9" << "" << 9.0 << 2.0 << "3" << true << none;
    QTest::newRow("caret line ignored") << placed << "!X9^" << "D" << 1.0 << 2.0 << "3" << true << none;
    QTest::newRow("x without y runs to the end") << none << "X5" << "" << 5.0 << 0.0 << "" << true << none;
    QTest::newRow("x running into the version") << none << "X5V1.0" << "" << 0.0 << 0.0 << "1.0" << true << none;
    QTest::newRow("y alone keeps x") << placed << "Y7" << "" << 1.0 << 7.0 << "3" << true << none;
    QTest::newRow("unreadable y stores zero") << placed << "X4Y-V5" << "" << 4.0 << 0.0 << "5" << true << none;
    QTest::newRow("signs and short forms") << none << "X-1.5Y.25V2" << "" << -1.5 << 0.25 << "2" << true << none;
    QTest::newRow("carriage return stays") << none << "X1Y2V3\r" << "" << 1.0 << 2.0 << "3\r" << true << none;
    QTest::newRow("version ends after a held line end") << none << "X1Y2V3\nrest" << "" << 1.0 << 2.0 << "3\n"
        << true << none;
    // clang-format on
}

void SerialManagerTest::parseStatusLine()
{
    QFETCH(QStringList, before);
    QFETCH(QString, line);
    QFETCH(QString, flags);
    QFETCH(double, x);
    QFETCH(double, y);
    QFETCH(QString, version);
    QFETCH(bool, ready);
    QFETCH(QStringList, criticals);

    SerialManager decoder(nullptr);
    MessageLog log;
    for (const QString& earlier : before)
        decoder.parseStatusLine(earlier);
    log.criticals.clear();

    decoder.parseStatusLine(line);
    const StatusReport report = decoder.status();
    QCOMPARE(flagLetters(report), flags);
    QCOMPARE(report.x, x);
    QCOMPARE(report.y, y);
    QCOMPARE(report.version, version);
    QCOMPARE(report.ready, ready);
    QCOMPARE(report.paused, false);
    QCOMPARE(log.criticals, criticals);
}

void SerialManagerTest::withoutOpenPort_queuesNothing_data()
{
    QTest::addColumn<bool>("withDevice");
    QTest::newRow("no device") << false;
    QTest::newRow("closed device") << true;
}

void SerialManagerTest::withoutOpenPort_queuesNothing()
{
    QFETCH(bool, withDevice);
    std::unique_ptr<Device> closed;
    if (withDevice)
        closed = std::make_unique<Device>(QSerialPortInfo(), nullptr);
    SerialManager idle(closed.get());

    QString text = QStringLiteral(" G0 X1\n\n\nG0 Y1\n");
    idle.queue_gcode_line(text);
    // The line breaks are folded and counted before the port is looked at; trimming comes after.
    QCOMPARE(text, QStringLiteral(" G0 X1\nG0 Y1\n"));
    QCOMPARE(idle.counters().total, 2);
    QVERIFY(idle.isQueueEmpty());
    QCOMPARE(idle.jobSize(), 0);
    QVERIFY(idle.status().ready);
    QCOMPARE(idle.sendingRate(), -1.0);

    if (!withDevice) {
        idle.poll();
        QVERIFY(!idle.status().ready);
    }
}

void SerialManagerTest::queue_rewritesAndQueues_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("rewritten");
    QTest::addColumn<QString>("queued");
    QTest::addColumn<int>("jobSize");
    QTest::addColumn<int>("total");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<bool>("active");
    QTest::addColumn<bool>("take");

    // Every row twice: the caller keeps its (rewritten) text, or lets go of it and the queue takes it whole.
    for (const bool take : { false, true }) {
    const auto newRow = [take](const char* name) -> QTestData& {
        return QTest::newRow(qPrintable(QString::fromLatin1(name) + (take ? QStringLiteral(", taken") : QString())));
    };
    // clang-format off
    newRow("line breaks folded") << "" << "G0 X1\n\n\nG0 Y1" << "G0 X1\nG0 Y1" << "G0 X1\nG0 Y1\n"
        << 12 << 1 << false << true << take;
    newRow("white space trimmed") << "" << "  G1 X5 \t\n" << "G1 X5" << "G1 X5\n" << 6 << 1 << false << true << take;
    newRow("percent text queues nothing") << "" << "%\nG0 X1\n" << "%\nG0 X1" << "" << 0 << 2 << true << false << take;
    newRow("status query keeps ready") << "" << " ?\n" << "?" << "?\n" << 2 << 1 << true << true << take;
    newRow("query among lines is a job") << "" << "?\nG0 X1" << "?\nG0 X1" << "?\nG0 X1\n"
        << 8 << 1 << false << true << take;
    newRow("stop mark after the first line is text") << "" << "G0 X1\n!" << "G0 X1\n!" << "G0 X1\n!\n"
        << 8 << 1 << false << true << take;
    newRow("empty text") << "" << "" << "" << "" << 0 << 0 << true << false << take;
    newRow("white space alone queues nothing") << "" << " \n\n \t" << "" << "" << 0 << 1 << true << false << take;
    newRow("second text appends, counters restart") << "G0 X1\nG0 X2\n" << "G0 Y1" << "G0 Y1"
        << "G0 X1\nG0 X2\nG0 Y1\n" << 18 << 0 << false << true << take;
    newRow("sizes count characters") << "" << "G0 X1 ; Grüße 𝄞" << "G0 X1 ; Grüße 𝄞" << "G0 X1 ; Grüße 𝄞\n"
        << 17 << 0 << false << true << take;
    newRow("long text behind a short rest") << "~" << "G0 X1\nG0 X2\nG0 X3" << "G0 X1\nG0 X2\nG0 X3"
        << "~\nG0 X1\nG0 X2\nG0 X3\n" << 20 << 2 << false << true << take;
    // clang-format on
    }
}

void SerialManagerTest::queue_rewritesAndQueues()
{
    QFETCH(QString, before);
    QFETCH(QString, text);
    QFETCH(QString, rewritten);
    QFETCH(QString, queued);
    QFETCH(int, jobSize);
    QFETCH(int, total);
    QFETCH(bool, ready);
    QFETCH(bool, active);
    QFETCH(bool, take);

    // An open port that is never polled: queuing alone writes nothing.
    QVERIFY(connectTanager());
    if (!before.isEmpty())
        queue(before);
    if (take) {
        manager->queue_gcode_line(std::move(text));
    } else {
        manager->queue_gcode_line(text);
        QCOMPARE(text, rewritten);
    }
    QCOMPARE(manager->txBuffer(), queued);
    QCOMPARE(manager->isQueueEmpty(), queued.isEmpty());
    QCOMPARE(manager->jobSize(), jobSize);
    QCOMPARE(manager->isJobActive(), active);
    QCOMPARE(manager->status().ready, ready);
    QCOMPARE(manager->counters().total, total);
    QCOMPARE(manager->counters().sent, 0);
    QCOMPARE(manager->counters().received, 0);
    QVERIFY(!manager->forceReadMode());
    QCOMPARE(device->bytesToWrite(), 0); // nothing was handed to the port
}

void SerialManagerTest::queue_stopReplacesJobAndClearsStatus()
{
    QVERIFY(connectTanager());
    {
        MessageLog log;
        manager->parseStatusLine(QStringLiteral("NEDLX5Y6V7"));
        QCOMPARE(log.criticals.size(), 2);
    }
    queue(QStringLiteral("G0 X1\nG0 X2"));
    QVERIFY(manager->setPause(true));
    QVERIFY(!manager->status().ready);

    QString stop = QStringLiteral(" !\n");
    manager->queue_gcode_line(stop);
    QCOMPARE(stop, QStringLiteral("!"));
    QCOMPARE(manager->txBuffer(), QStringLiteral("!\n"));
    QCOMPARE(manager->jobSize(), 2);
    QVERIFY(manager->isJobActive());
    const StatusReport report = manager->status();
    QVERIFY(report.ready);
    QVERIFY(!report.paused);
    QCOMPARE(flagLetters(report), QString()); // the sticky errors too
    QCOMPARE(report.x, 0.0);
    QCOMPARE(report.y, 0.0);
    QCOMPARE(report.version, QStringLiteral("7"));
    QCOMPARE(manager->counters().total, 1);
    QCOMPARE(manager->sendingRate(), 0.0);
}

void SerialManagerTest::pause_onlyWhileTextIsQueuedAndSurvivesReset()
{
    QVERIFY(connectTanager());
    QVERIFY(!manager->setPause(true));
    QVERIFY(!manager->status().paused);

    queue(QStringLiteral("G0 X1\nG0 X2\n"));
    QVERIFY(manager->setPause(true));
    QVERIFY(manager->status().paused);
    QVERIFY(!manager->setPause(false));
    QVERIFY(!manager->status().paused);

    // reset() drops the queue without the job-done step: ready, pause and the counters stay as they were.
    QVERIFY(manager->setPause(true));
    manager->reset();
    QVERIFY(manager->isQueueEmpty());
    QCOMPARE(manager->jobSize(), 0);
    QVERIFY(!manager->isJobActive());
    QVERIFY(!manager->status().ready);
    QVERIFY(manager->status().paused);
    QCOMPARE(manager->counters().total, 2);
    QCOMPARE(manager->sendingRate(), -1.0);

    // With the queue empty a resume does nothing, so the next job is queued paused.
    QVERIFY(!manager->setPause(false));
    QVERIFY(manager->status().paused);
    queue(QStringLiteral("G0 X3"));
    QVERIFY(manager->status().paused);
    QVERIFY(!manager->setPause(false));
    QVERIFY(!manager->status().paused);
}

void SerialManagerTest::requestStatus_queuesQueryOnlyWhenIdle()
{
    QVERIFY(connectTanager());
    queue(QStringLiteral("G0 X1\nG0 X2\n"));
    const StatusReport busy = manager->requestStatus();
    QVERIFY(!busy.ready);
    QCOMPARE(manager->txBuffer(), QStringLiteral("G0 X1\nG0 X2\n"));
    QCOMPARE(manager->counters().total, 2);

    manager->reset();
    const StatusReport idle = manager->requestStatus();
    QVERIFY(!idle.ready); // a query leaves ready as it was
    QCOMPARE(manager->txBuffer(), QStringLiteral("?\n"));
    QCOMPARE(manager->jobSize(), 2);
    QCOMPARE(manager->counters().total, 0);
    manager->requestStatus();
    QCOMPARE(manager->txBuffer(), QStringLiteral("?\n"));
}

void SerialManagerTest::rates_atQueueTime_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("sending");
    QTest::addColumn<double>("process");

    QTest::newRow("no job") << QString() << -1.0 << 0.0;
    QTest::newRow("job queued") << "G0 X1\nG0 X2\n" << 0.0 << 0.0;
    QTest::newRow("stop: no line end counted") << "!" << 0.0 << 0.0;
    QTest::newRow("nothing queued") << "%\nG0 X1" << -1.0 << 0.0;
}

void SerialManagerTest::rates_atQueueTime()
{
    QFETCH(QString, text);
    QFETCH(double, sending);
    QFETCH(double, process);
    QVERIFY(connectTanager());
    if (!text.isNull())
        queue(text);
    QCOMPARE(manager->sendingRate(), sending);
    QCOMPARE(manager->processRate(), process);
}

// --- Against the emulator -------------------------------------------------------------------------------

void SerialManagerTest::receive_repliesAsTheyArrive_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("rest");
    QTest::addColumn<int>("lineEnds");
    QTest::addColumn<QString>("flags");
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");
    QTest::addColumn<QString>("version");
    QTest::addColumn<int>("grant");

    // clang-format off
    QTest::newRow("ready byte and a line") << QByteArray("\x12X1Y2V3\n") << "" << 1 << "" << 1.0 << 2.0 << "3" << 64;
    QTest::newRow("ready byte inside a line") << QByteArray("X1Y2\x12V3\n") << "" << 1 << "" << 1.0 << 2.0 << "3"
        << 64;
    QTest::newRow("two lines, the second's flags win") << QByteArray("DCX1Y1V1\nLX2Y2V2\n") << "" << 2 << "L"
        << 2.0 << 2.0 << "2" << 0;
    QTest::newRow("zero byte ends the text") << QByteArray("X1Y2V3\n\0X9Y9V9\n", 15) << "" << 1 << "" << 1.0 << 2.0
        << "3" << 0;
    QTest::newRow("text without a line end waits") << QByteArray("DX4Y5") << "DX4Y5" << 0 << "" << 0.0 << 0.0 << ""
        << 0;
    QTest::newRow("carriage return stays") << QByteArray("X1Y2V3\r\n") << "" << 1 << "" << 1.0 << 2.0 << "3\r" << 0;
    QTest::newRow("console line") << QByteArray("# note X7\n") << "" << 1 << "" << 0.0 << 0.0 << "" << 0;
    // clang-format on
}

void SerialManagerTest::receive_repliesAsTheyArrive()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, rest);
    QFETCH(int, lineEnds);
    QFETCH(QString, flags);
    QFETCH(double, x);
    QFETCH(double, y);
    QFETCH(QString, version);
    QFETCH(int, grant);

    // A silent machine sends only what the test injects, so every byte the manager reads is known.
    QVERIFY(connectTanager());
    rig::changeFaults(*machine, [&](EmulatorFaults& f) { f.silent = true; });
    machine->injectToHost(bytes);
    QVERIFY(
        pumpUntil([&] { return manager->counters().received == lineEnds && manager->rxBuffer() == rest; }));

    const StatusReport report = manager->status();
    QCOMPARE(flagLetters(report), flags);
    QCOMPARE(report.x, x);
    QCOMPARE(report.y, y);
    QCOMPARE(report.version, version);
    QCOMPARE(manager->grant(), grant);
}

void SerialManagerTest::receive_splitRepliesDecodeAsWhole()
{
    TanagerSettings settings;
    settings.movesTakeTime = false;
    QVERIFY(connectTanager(settings));
    // With the door open every reply starts with "D": a piece of a reply decoded as a line of its own would
    // clear the flag, and a cut number or version would be stored cut.
    rig::changeFaults(*machine, [&](EmulatorFaults& f) { f.doorOpen = true; });
    const int replyLength = int(QByteArrayLiteral("DX10.00Y3.00V1.0\n").size());

    int splitsSeen = 0;
    for (int cut = 1; cut < replyLength; ++cut) {
        rig::changeFaults(*machine, [&](EmulatorFaults& f) { f.splitPositions = { cut }; });
        const double x = 10 + cut;
        queue(QStringLiteral("G0 X%1 Y3").arg(x));
        bool partial = false;
        const bool decoded = pumpUntil([&] {
            partial = partial || !manager->rxBuffer().isEmpty();
            return manager->counters().received >= 1 && manager->rxBuffer().isEmpty()
                && near(manager->status().x, x);
        });
        QVERIFY2(decoded, qPrintable(QStringLiteral("cut at %1").arg(cut)));
        const StatusReport report = manager->status();
        QVERIFY2(report.doorOpen, qPrintable(QStringLiteral("cut at %1").arg(cut)));
        QCOMPARE(report.y, 3.0);
        QCOMPARE(report.version, QStringLiteral("1.0"));
        QVERIFY(!report.stopRequest && !report.chillerOff);
        splitsSeen += partial ? 1 : 0;
    }
    // The pieces arrive apart, so the manager must have held a part of a reply between steps.
    QVERIFY(splitsSeen > 0);
}

void SerialManagerTest::receive_floodWithoutLineEndIsBounded()
{
    QVERIFY(connectTanager());
    rig::changeFaults(*machine, [&](EmulatorFaults& f) { f.silent = true; }); // no grant and no status replies: the only input is the flood
    manager->setReadSize(8192);
    MessageLog log;
    int largest = 0;
    const auto flood = [&](const QByteArray& tail) {
        machine->injectToHost(QByteArray(70000, 'a') + tail);
        return pumpUntil([&] {
            largest = std::max(largest, int(manager->rxBuffer().size()));
            return manager->rxBuffer().endsWith(QString::fromLatin1(tail));
        });
    };

    QVERIFY(flood("bcd"));
    QCOMPARE(manager->rxBuffer().size(), SerialManager::kReceiveBufferLimit);
    QCOMPARE(manager->rxBuffer(), QString(SerialManager::kReceiveBufferLimit - 3, QLatin1Char('a')) + "bcd");
    QCOMPARE(log.warnings.count(kOverflowWarning), 1);

    QVERIFY(flood("efg")); // the same flood goes on: reported once
    QCOMPARE(log.warnings.count(kOverflowWarning), 1);

    machine->injectToHost("\nX1Y2V3\n");
    QVERIFY(pumpUntil([&] { return manager->rxBuffer().isEmpty() && near(manager->status().x, 1.0); }));
    QCOMPARE(manager->status().version, QStringLiteral("3"));

    QVERIFY(flood("hij")); // a new flood after a complete line is reported again
    QCOMPARE(log.warnings.count(kOverflowWarning), 2);
    QVERIFY(largest <= SerialManager::kReceiveBufferLimit);
}

void SerialManagerTest::transmit_grantThenLineThenWaitForReply()
{
    QVERIFY(connectTanager());
    // 30 mm at the default feed of 1500 mm/min: the reply comes 1.2 s after the line, later than the
    // one-second status request would be due if the manager did not wait for it.
    queue(QStringLiteral("G1 X30"));

    manager->poll();
    QTRY_COMPARE(machine->receivedBytes(), QByteArray(1, kRequestReady));
    QCOMPARE(manager->txBuffer(), QStringLiteral("G1 X30\n"));
    QCOMPARE(manager->grant(), 0);

    // The step that brings the READY also writes the line.
    QVERIFY(pumpUntil([&] { return manager->grant() > 0 || manager->isQueueEmpty(); }));
    QVERIFY(manager->isQueueEmpty());
    QCOMPARE(manager->grant(), 64 - 7);
    QVERIFY(manager->forceReadMode());
    QCOMPARE(manager->counters().sent, 1);
    QVERIFY(manager->isJobActive());

    QVERIFY(pumpUntil([&] { return manager->counters().received == 1; }));
    QCOMPARE(gcodeOf(machine->receivedBytes()), QByteArray("G1 X30\n"));
    QCOMPARE(machine->receivedBytes().count(kRequestReady), 1);
    QCOMPARE(manager->status().x, 30.0);

    // The reply ended the job, and with a grant left and the queue empty the status request went out in the
    // same step.
    QVERIFY(!manager->isJobActive());
    QCOMPARE(manager->jobSize(), 0);
    QVERIFY(manager->status().ready);
    QCOMPARE(manager->sendingRate(), -1.0);
    QTRY_COMPARE(machine->receivedBytes(), QByteArray("\x14G1 X30\n?\n"));
    QCOMPARE(manager->grant(), 64 - 7 - 2);
    QCOMPARE(manager->counters().total, 1);
    QCOMPARE(manager->counters().sent, 2);
    QVERIFY(manager->forceReadMode());

    // Queuing, even text that queues nothing, ends the wait for a reply and restarts the counters.
    queue(QStringLiteral("%"));
    QVERIFY(!manager->forceReadMode());
    QCOMPARE(manager->counters().sent, 0);
    QCOMPARE(manager->counters().total, 0);

    // reset() leaves the grant.
    queue(QStringLiteral("G1 X0"));
    manager->reset();
    QCOMPARE(manager->grant(), 64 - 7 - 2);
    QVERIFY(!manager->status().ready);
}

// A grant of 64 behind a short line: whole-line pieces send the short line alone and the long one whole
// under the next grant; pieces filled to the grant's last byte (the measured alternative) cut the long line,
// whose first part then waits in the machine for whatever byte comes next.
void SerialManagerTest::transmit_piecesUnderAGrant_data()
{
    QTest::addColumn<bool>("wholeLines");
    QTest::addColumn<int>("firstPiece"); // characters of the queue in the first piece
    QTest::newRow("whole lines") << true << 6;
    QTest::newRow("filled to the grant") << false << 64;
}

void SerialManagerTest::transmit_piecesUnderAGrant()
{
    QFETCH(bool, wholeLines);
    QFETCH(int, firstPiece);
    TanagerSettings settings;
    settings.movesTakeTime = false;
    QVERIFY(connectTanager(settings));
    manager->setWholeLinePieces(wholeLines);
    const QString line = QStringLiteral("G1 X1 ;") + QString(55, QLatin1Char('x')); // 62 and its line end
    const QString job = QStringLiteral("G0 X2\n") + line + QStringLiteral("\nG0 X3\n");
    queue(job);

    QVERIFY(pumpUntil([&] { return manager->txBuffer().size() < job.size(); }));
    QCOMPARE(manager->txBuffer(), job.mid(firstPiece));
    QCOMPARE(manager->forceReadMode(), true); // the short line went out: its reply is waited for

    // The rest goes out under later grants, each asked for as soon as the one before cannot take what is next.
    QVERIFY(pumpUntil([&] { return manager->isQueueEmpty(); }));
    QTRY_COMPARE(machine->receivedLines(), (QStringList { QStringLiteral("G0 X2"), line, QStringLiteral("G0 X3") }));
    QCOMPARE(gcodeOf(machine->receivedBytes()), job.toUtf8());
    QVERIFY(!machine->bufferOverflowed());
}

// The job's lines are cut at exceptions and stops, never inside a line: when the queue is dropped mid-job
// (here on an exception), every line the machine has received is one of the job's, whole, and the status
// requests that follow complete no half line into a command of their own.
void SerialManagerTest::drop_leavesNoHalfLineInTheMachine()
{
    QVERIFY(connectCamera());
    // Lines of 23 bytes: grants of 256 do not hold a whole number of them.
    QStringList lines;
    for (int i = 0; i < 120; ++i)
        lines << QStringLiteral("G1X%1Y%2F3000").arg(10.0 + i % 2 * 5, 0, 'f', 2).arg(i * 0.5, 8, 'f', 2, QLatin1Char('0'));
    QCOMPARE(lines.first().size() + 1, 23);
    queue(lines.join(QLatin1Char('\n')));
    QVERIFY(pumpUntil([&] { return manager->counters().received >= 3; }, 15000));
    QTest::ignoreMessage(QtCriticalMsg, "Chatch Exception");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^The job was ended: ")));
    rig::changeFaults(*machine, [](EmulatorFaults& f) { f.fatalStatus = true; });
    QVERIFY(pumpUntil([&] { return manager->isQueueEmpty(); }, 15000));
    rig::changeFaults(*machine, [](EmulatorFaults& f) { f.fatalStatus = false; });
    // Idle status requests go out after the drop.
    const int requests = int(machine->receivedBytes().count("?\n"));
    QVERIFY(pumpUntil([&] { return machine->receivedBytes().count("?\n") >= requests + 2; }, 5000));

    const QStringList received = machine->receivedLines();
    QVERIFY(received.size() < lines.size());
    QCOMPARE(received, lines.mid(0, received.size()));
    QVERIFY(gcodeOf(machine->receivedBytes()).endsWith('\n'));
}

// The longest line the older family takes is one grant (64 bytes with its line end): it streams whole behind a
// short line; one byte more is refused as a whole job, with a warning naming the line, and nothing of it goes
// out.
void SerialManagerTest::queue_refusesLineTheMachineCannotHold()
{
    TanagerSettings settings;
    settings.movesTakeTime = false;
    QVERIFY(connectTanager(settings));
    QCOMPARE(manager->lineLimit(), 64);
    const QString longest = QStringLiteral("G1 X1 ;") + QString(56, QLatin1Char('x')); // 63 and its line end

    MessageLog log;
    queue(QStringLiteral("G0 X2\n") + longest + QLatin1String("x\nG0 X3"));
    QVERIFY(manager->isQueueEmpty());
    QVERIFY(!manager->isJobActive());
    QCOMPARE(log.warnings.size(), 1);
    QVERIFY2(log.warnings.first().contains(QStringLiteral("line 2 is 65 bytes")), qPrintable(log.warnings.first()));
    QVERIFY(pumpUntil([&] { return manager->grant() > 0; }));
    QVERIFY(gcodeOf(machine->receivedBytes()).isEmpty());

    queue(QStringLiteral("G0 X2\n") + longest + QLatin1String("\nG0 X3"));
    QVERIFY(pumpUntil([&] { return !manager->isJobActive() && machine->executedLineCount() == 3; }));
    QCOMPARE(machine->receivedLines(), (QStringList { QStringLiteral("G0 X2"), longest, QStringLiteral("G0 X3") }));
    QVERIFY(!machine->bufferOverflowed());
    QCOMPARE(log.warnings.size(), 1);
}

// A machine that grants nothing (its buffer full of slow moves, or gone quiet): one warning says so after
// the bound, the job stays queued, and polling goes on.
void SerialManagerTest::stall_warnsOnceWhileLinesWaitForAGrant()
{
    TanagerSettings settings;
    settings.movesTakeTime = false;
    QVERIFY(connectTanager(settings));
    manager->setGrantStallBound(300);
    rig::changeFaults(*machine, [](EmulatorFaults& f) { f.silent = true; });
    MessageLog log;
    queue(QStringLiteral("G0 X2\nG0 X3"));

    const auto stalls = [&] { return log.warnings.filter(QStringLiteral("granted nothing")); };
    QVERIFY(pumpUntil([&] { return !stalls().isEmpty(); }, 30000));
    QVERIFY2(stalls().first().contains(QRegularExpression(QStringLiteral(
                 "^The machine has granted nothing for \\d+\\.\\d s while 2 lines wait$"))),
        qPrintable(stalls().first()));
    pumpUntil([] { return false; }, 1000);
    QCOMPARE(stalls().size(), 1);
    QVERIFY(manager->isJobActive());
    QVERIFY(!manager->isQueueEmpty());
    QVERIFY(machine->receivedLines().isEmpty());
    QVERIFY(machine->receivedBytes().contains(kRequestReady));
}

void SerialManagerTest::transmit_stopBypassesGrant_data()
{
    QTest::addColumn<bool>("granted");
    QTest::addColumn<QByteArray>("firstStep");
    QTest::addColumn<QByteArray>("all");
    QTest::addColumn<int>("replyDelayMs");

    // Without a grant "!" goes out alone and its line end waits for one.
    QTest::newRow("no grant") << false << QByteArray("!") << QByteArray("!\x14\n") << 0;
    QTest::newRow("grant left") << true << QByteArray("\x14!\n") << QByteArray("\x14!\n") << 0;
    // A machine as slow as a loaded computer makes the emulator: the grant request is repeated after its two
    // seconds, or an idle status request goes out before the stop; neither changes what the stop does.
    QTest::newRow("no grant, slow machine") << false << QByteArray("!") << QByteArray("!\x14\n") << 2500;
    QTest::newRow("grant left, slow machine") << true << QByteArray("\x14!\n") << QByteArray("\x14!\n") << 1500;
}

void SerialManagerTest::transmit_stopBypassesGrant()
{
    QFETCH(bool, granted);
    QFETCH(QByteArray, firstStep);
    QFETCH(QByteArray, all);
    QFETCH(int, replyDelayMs);

    TanagerSettings settings;
    settings.movesTakeTime = false;
    QVERIFY(connectTanager(settings));
    rig::changeFaults(*machine, [&](EmulatorFaults& f) { f.replyDelayMs = replyDelayMs; });
    // An idle manager asks for a grant at once; a grant slow to come (a loaded computer) lets an idle status
    // request go out in the step that takes it. Once what the host wrote has reached the machine, what the stop
    // step writes is compared from there.
    if (granted) {
        QVERIFY(pumpUntil([&] { return manager->grant() > 0; }, 30000));
        const QByteArray written = manager->counters().sent > 0 ? QByteArray("?\n") : QByteArray(1, kRequestReady);
        QTRY_VERIFY_WITH_TIMEOUT(machine->receivedBytes().endsWith(written), 30000);
    }
    const int before = int(machine->receivedBytes().size());

    queue(QStringLiteral("!"));
    QCOMPARE(manager->txBuffer(), QStringLiteral("!\n"));
    manager->poll();
    QTRY_COMPARE(machine->receivedBytes().mid(before), firstStep.mid(granted ? 1 : 0));
    QCOMPARE(manager->txBuffer(), granted ? QString() : QStringLiteral("\n"));

    // The rest, however long the machine takes to grant: a request repeated after its two seconds is no fault.
    QVERIFY(pumpUntil([&] { return manager->isQueueEmpty() && manager->status().stopRequest; }, 30000));
    QTRY_COMPARE(gcodeOf(machine->receivedBytes().mid(before)), QByteArray("!\n"));
    const QByteArray after = machine->receivedBytes().mid(before);
    QVERIFY2(after.startsWith(all.mid(granted ? 1 : 0, 2)), after.toHex().constData());
}

void SerialManagerTest::stream_jobArrivesOnceAndInOrder_data()
{
    QTest::addColumn<bool>("camera");
    QTest::addColumn<QString>("comment");
    QTest::addColumn<int>("count");

    QTest::newRow("older family, grants of 64") << false << QString() << 60;
    QTest::newRow("camera machine, grants of 256") << true << QString() << 60;
    // Characters of two, three and four UTF-8 bytes fall across grant boundaries.
    QTest::newRow("older family, text outside ASCII") << false << QStringLiteral("Grüße 測定 𝄞") << 60;
    QTest::newRow("camera machine, text outside ASCII") << true << QStringLiteral("Grüße 測定 𝄞") << 60;
    // Long enough that the queue drops its sent text several times on the way, with characters of every width
    // falling on those cuts.
    QTest::newRow("camera machine, job the queue compacts") << true << QStringLiteral("Grüße 測定 𝄞") << 600;
}

void SerialManagerTest::stream_jobArrivesOnceAndInOrder()
{
    QFETCH(bool, camera);
    QFETCH(QString, comment);
    QFETCH(int, count);

    // Moves of 0.5 mm at 100 mm/s: the machine's buffer fills and empties while the job streams.
    if (camera)
        QVERIFY(connectCamera());
    else
        QVERIFY(connectTanager());
    const int grantSize = camera ? 256 : 64;
    const QStringList lines = moveLines(count, 0.5, 6000, comment);
    const QString job = lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
    QVERIFY(job.toUtf8().size() > 4 * grantSize);

    // Bytes the machine received after each READY it sent, grant requests left out. The machine's own
    // threads report the traffic, so the record is shared and outlives the test's locals.
    struct GrantUse {
        std::mutex mutex;
        QVector<int> bytes { 0 };
    };
    const auto use = std::make_shared<GrantUse>();
    machine->setTraceSink([use](MachineEmulator::Direction direction, const QByteArray& bytes) {
        std::lock_guard<std::mutex> lock(use->mutex);
        if (direction == MachineEmulator::Direction::ToHost) {
            for (int i = 0; i < bytes.count('\x12'); ++i)
                use->bytes << 0;
        } else {
            use->bytes.last() += bytes.size() - bytes.count(kRequestReady);
        }
    });
    queue(job);

    QVERIFY(pumpUntil(
        [&] { return !manager->isJobActive() && machine->executedLineCount() == lines.size(); }, 60000));
    QCOMPARE(machine->receivedLines(), lines);
    QCOMPARE(gcodeOf(machine->receivedBytes()), job.toUtf8());
    QVERIFY(!machine->bufferOverflowed());
    QVERIFY(machine->readyGrantsSent() >= job.toUtf8().size() / grantSize);
    {
        std::lock_guard<std::mutex> lock(use->mutex);
        QCOMPARE(use->bytes.first(), 0); // nothing but the request before the first grant
        const int most = *std::max_element(use->bytes.begin(), use->bytes.end());
        QVERIFY2(most <= grantSize, qPrintable(QStringLiteral("%1 bytes on one grant").arg(most)));
    }
    QVERIFY(manager->status().ready);
    QCOMPARE(manager->sendingRate(), -1.0);
}

void SerialManagerTest::status_idlePollingDecodesMachineState()
{
    TanagerSettings settings;
    settings.name = QStringLiteral("TanagerLaserCo2DS");
    settings.version = QStringLiteral("2.10");
    settings.movesTakeTime = false;
    QVERIFY(connectTanager(settings));
    rig::changeFaults(*machine, [](EmulatorFaults& f) { f.doorOpen = f.chillerOff = true; });

    queue(QStringLiteral("G0 X12.5 Y3"));
    QVERIFY(pumpUntil([&] { return !manager->isJobActive() && manager->counters().received >= 1; }));
    StatusReport report = manager->status();
    QCOMPARE(report.x, 12.5);
    QCOMPARE(report.y, 3.0);
    QCOMPARE(report.version, QStringLiteral("2.10"));
    QCOMPARE(flagLetters(report), QStringLiteral("DC"));

    // Idle with a grant left, the manager asks for the status on its own and follows the machine's changes.
    rig::changeFaults(*machine, [](EmulatorFaults& f) {
        f.doorOpen = false;
        f.limitHit = true;
    });
    const int requestsBefore = int(machine->receivedBytes().count("?\n"));
    QVERIFY(pumpUntil([&] { return manager->status().limitHit; }, 4000));
    report = manager->status();
    QCOMPARE(flagLetters(report), QStringLiteral("LC"));
    QCOMPARE(report.x, 12.5);
    QVERIFY(machine->receivedBytes().count("?\n") > requestsBefore);
    QVERIFY(manager->status().ready);
}

void SerialManagerTest::stop_haltsHalfSentJob()
{
    QVERIFY(connectTanager());
    // 1 mm at 10 mm/s per line, and more text than the machine's buffer holds: most of the job is still
    // queued here while the head moves.
    const QStringList lines = moveLines(60, 1.0, 600, QStringLiteral("hold this line in the queue"));
    const QString job = lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
    queue(job);
    QVERIFY(pumpUntil([&] { return machine->executedLineCount() >= 2; }));
    QVERIFY(!manager->isQueueEmpty());

    queue(QStringLiteral("!"));
    QCOMPARE(manager->txBuffer(), QStringLiteral("!\n"));
    QCOMPARE(manager->jobSize(), 2);
    QVERIFY(manager->status().ready);
    QVERIFY(!manager->status().paused);

    QVERIFY(pumpUntil([&] { return manager->status().stopRequest; }));
    QVERIFY(!machine->isMoving());
    const QByteArray received = machine->receivedBytes();
    const int stopAt = received.indexOf('!');
    QVERIFY(stopAt > 0);
    // Before the stop a prefix of the job, after it nothing but the stop's own line end and link control.
    QVERIFY(job.toUtf8().startsWith(gcodeOf(received.left(stopAt))));
    QCOMPARE(gcodeOf(received.mid(stopAt + 1)).replace('\n', QByteArray()), QByteArray());
    const QStringList arrived = machine->receivedLines();
    QVERIFY(arrived.size() < lines.size());
    QCOMPARE(arrived, lines.mid(0, arrived.size()));
    QVERIFY(machine->executedLineCount() < lines.size());
}

void SerialManagerTest::pause_holdsTheRestUntilResumed()
{
    QVERIFY(connectTanager());
    const QStringList lines = moveLines(60, 0.5, 6000);
    const QString job = lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
    queue(job);
    QVERIFY(pumpUntil([&] { return manager->counters().sent >= 10; }));
    QVERIFY(manager->setPause(true));
    QVERIFY(manager->status().paused);
    const QString held = manager->txBuffer();
    QVERIFY(!held.isEmpty());

    // The machine works off what it has and answers every line; the paused manager reads the answers but
    // neither asks for a grant nor writes.
    QVERIFY(pumpUntil([&] {
        const int executed = machine->executedLineCount();
        return !machine->isMoving() && executed == machine->receivedLines().size()
            && manager->counters().received == executed;
    }));
    QCOMPARE(manager->txBuffer(), held);
    const QByteArray sentBeforePause = job.left(job.size() - held.size()).toUtf8();
    QTRY_COMPARE(gcodeOf(machine->receivedBytes()), sentBeforePause);
    QVERIFY(machine->receivedLines().size() < lines.size());

    QVERIFY(!manager->setPause(false));
    QVERIFY(!manager->status().paused);
    QVERIFY(
        pumpUntil([&] { return !manager->isJobActive() && machine->executedLineCount() == lines.size(); }));
    QCOMPARE(machine->receivedLines(), lines);
    QCOMPARE(gcodeOf(machine->receivedBytes()), job.toUtf8());
}

void SerialManagerTest::exception_dropsQueueAndClearsReady()
{
    QVERIFY(connectTanager());
    const QStringList lines = moveLines(60, 1.0, 600);
    const QString job = lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
    queue(job);
    QVERIFY(pumpUntil([&] { return manager->counters().received >= 2; }));
    QVERIFY(!manager->isQueueEmpty());

    // A pause still set when the queue is thrown away stays set.
    QVERIFY(manager->setPause(true));
    rig::changeFaults(*machine, [&](EmulatorFaults& f) { f.fatalStatus = true; });
    QTest::ignoreMessage(QtCriticalMsg, "Chatch Exception");
    QVERIFY(pumpUntil([&] { return manager->isQueueEmpty(); }));
    QVERIFY(!manager->status().ready);
    QVERIFY(!manager->isJobActive());
    QCOMPARE(manager->jobSize(), 0);
    QCOMPARE(manager->sendingRate(), -1.0);
    QVERIFY(manager->status().paused);
    QVERIFY(!manager->setPause(false));
    QVERIFY(manager->status().paused);

    // The job ended without the job-done step: the next reply leaves ready cleared.
    const int answered = manager->counters().received;
    QTest::ignoreMessage(QtCriticalMsg, "Chatch Exception");
    QVERIFY(pumpUntil([&] { return manager->counters().received > answered; }));
    QVERIFY(!manager->status().ready);
    const QByteArray sent = gcodeOf(machine->receivedBytes());
    QVERIFY(sent.size() < job.toUtf8().size());
    QVERIFY(job.toUtf8().startsWith(sent));
}

void SerialManagerTest::rates_followJobThroughTheMachine()
{
    QVERIFY(connectCamera());
    QCOMPARE(manager->sendingRate(), -1.0);
    QCOMPARE(manager->processRate(), 0.0);

    // As the camera machine's jobs are queued: the program, then a move home.
    const QStringList lines = moveLines(40, 1.0, 6000) << QStringLiteral("G30");
    queue(lines.mid(0, 40).join(QLatin1Char('\n')) + QStringLiteral("\nG30\n"));
    QCOMPARE(manager->counters().total, lines.size());

    QStringList faults;
    bool sawSendingBetween = false;
    bool sawProcessBetween = false;
    const bool finished = pumpUntil(
        [&] {
            const qreal sending = manager->sendingRate();
            if (manager->jobSize() > 0) {
                if (sending < 0 || sending > 1)
                    faults << QStringLiteral("sending rate %1 during the job").arg(sending);
                sawSendingBetween = sawSendingBetween || (sending > 0 && sending < 1);
            } else if (sending != -1.0) {
                faults << QStringLiteral("sending rate %1 without a job").arg(sending);
            }
            const qreal process = manager->processRate();
            if (process < 0 || process > 1)
                faults << QStringLiteral("process rate %1").arg(process);
            sawProcessBetween = sawProcessBetween || (process > 0 && process < 1);
            if (process >= 1.0 && (machine->executedLineCount() < lines.size() || machine->isMoving()))
                faults
                    << QStringLiteral("process rate 1 with %1 lines done").arg(machine->executedLineCount());
            return process >= 1.0;
        },
        10000);
    QVERIFY(finished);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
    QVERIFY(sawSendingBetween);
    QVERIFY(sawProcessBetween);
    QCOMPARE(manager->sendingRate(), -1.0);
    QCOMPARE(manager->status().x, 0.0); // home

    // All lines answered but the reported head moved since the previous call: not finished yet.
    manager->parseStatusLine(QStringLiteral("X30.00Y0.00V1.1.0"));
    QCOMPARE(manager->processRate(), 0.99);
    QCOMPARE(manager->processRate(), 1.0);
}

// A direct exchange reads what polling was owed; once handed over it counts exactly as if polled.
void SerialManagerTest::deliver_takesHandedOverBytesAsAPollStepWould()
{
    QVERIFY(connectCamera());
    QVERIFY(pumpUntil([&] { return manager->grant() == 256; }));
    // The first idle status request switches the reply wait on; its reply is then read by someone else.
    QVERIFY(pumpUntil([&] { return manager->forceReadMode(); }, 3000));
    const SerialManager::LineCounters before = manager->counters();

    manager->deliver(QByteArray("\x06"));
    QVERIFY(manager->forceReadMode()); // a late acknowledgement is no reply
    QCOMPARE(manager->counters().received, before.received);

    manager->deliver(QByteArray("DX1.50Y2.00V1.1.0\n\x12"));
    QVERIFY(!manager->forceReadMode());
    QCOMPARE(manager->counters().received, before.received + 1);
    QCOMPARE(manager->grant(), 256);
    const StatusReport report = manager->status();
    QVERIFY(report.doorOpen);
    QCOMPARE(report.x, 1.5);
    QCOMPARE(report.y, 2.0);

    // Polling goes on: the next status request follows within its second.
    const int requests = int(machine->receivedBytes().count("?\n"));
    QVERIFY(pumpUntil([&] { return machine->receivedBytes().count("?\n") > requests; }, 3000));
}

// An idle machine's status request goes out once a second, as does the progress check; a request whose
// reply is still on its way when progress is looked at must not hold a finished job below complete.
void SerialManagerTest::rates_owedStatusRequestLeavesFinishedJobComplete()
{
    QVERIFY(connectCamera());
    queue(QStringLiteral("G90\nG21\nM5\n")); // three lines, three line breaks, as a camera job ends
    QVERIFY(pumpUntil([&] { return !manager->isJobWatched(); }));
    QCOMPARE(manager->processRate(), 1.0);

    for (int request = 0; request < 2; ++request) {
        // Stop right after the step that sent the request, before its reply can be read.
        QVERIFY(pumpUntil([&] { return manager->forceReadMode(); }, 3000));
        QCOMPARE(manager->processRate(), 1.0);
        QVERIFY(pumpUntil([&] { return !manager->forceReadMode(); }, 3000));
        QCOMPARE(manager->processRate(), 1.0);
    }
    // The requests still count as the machine's lines, as they always have.
    QCOMPARE(manager->counters().total, 3 + int(machine->receivedBytes().count("?\n")));
}

// "!" goes out alone without a grant and is answered at once; its line end follows under the next grant and
// expects no reply of its own, so idle polling goes on (with the bounded wait far away).
void SerialManagerTest::stop_sentWithoutGrantLeavesPollingGoing()
{
    TanagerSettings settings;
    settings.movesTakeTime = false;
    QVERIFY(connectTanager(settings));
    manager->setStatusReplyBound(600000);

    queue(QStringLiteral("!"));
    QVERIFY(pumpUntil([&] { return manager->isQueueEmpty() && manager->status().stopRequest; }));
    QTRY_COMPARE(machine->receivedBytes(), QByteArray("!\x14\n"));
    QVERIFY(!manager->forceReadMode());
    QVERIFY(pumpUntil([&] { return machine->receivedBytes().contains("?\n"); }, 3000));
}

// A status request whose reply was lost is given up after the bound, once, and polling goes on; a job's
// line is waited for as long as its move takes.
void SerialManagerTest::statusWait_boundedWhileIdleUnboundedDuringJob()
{
    QVERIFY(connectCamera());
    manager->setStatusReplyBound(300);
    LogCapture log;
    const QString givenUp = QStringLiteral("No reply from the machine within 300 ms; polling goes on");

    QVERIFY(pumpUntil([&] { return manager->forceReadMode(); }, 3000));
    // The reply is lost: read off the port behind the manager's back.
    QByteArray lost;
    QVERIFY(QTest::qWaitFor(
        [&] {
            device->waitForReadyRead(20);
            lost += device->readAll();
            return lost.endsWith('\n');
        },
        2000));
    const int requests = int(machine->receivedBytes().count("?\n"));
    QVERIFY(pumpUntil([&] { return !manager->forceReadMode(); }, 2000));
    QCOMPARE(log.count(givenUp), 1);
    QVERIFY(pumpUntil([&] { return machine->receivedBytes().count("?\n") > requests; }, 3000));

    // A 10 mm move at 60 mm/min answers after 10 s: its reply is owed for longer than the bound.
    QVERIFY(pumpUntil([&] { return !manager->forceReadMode(); }, 3000));
    queue(QStringLiteral("G1 X10 F60"));
    QVERIFY(pumpUntil([&] { return manager->isQueueEmpty() && manager->forceReadMode(); }, 3000));
    log.clear();
    QVERIFY(!pumpUntil([&] { return !manager->forceReadMode(); }, 1200));
    QCOMPARE(log.count(givenUp), 0);
}

// A job that can no longer be answered whole ends with its reason instead of waiting for ever: the machine
// halted by a "!" that reached it inside a line (as one in a program's comment once did), an exception, or a
// machine gone silent (which is also told to stop). What was still queued never goes out.
void SerialManagerTest::job_endedWhenTheMachineStopsFailsOrFallsSilent_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("stopSent");
    QTest::newRow("a stop inside a line") << "stop" << "the machine stopped it" << false;
    QTest::newRow("exception") << "exception" << "the machine reports an exception" << false;
    QTest::newRow("silence") << "silent" << "the machine has answered nothing for 1.5 s" << true;
}

void SerialManagerTest::job_endedWhenTheMachineStopsFailsOrFallsSilent()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);
    QFETCH(bool, stopSent);
    QVERIFY(connectCamera());
    manager->setJobSilenceBound(1500);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^The job was ended: ")));
    if (fault == QLatin1String("exception"))
        QTest::ignoreMessage(QtCriticalMsg, "Chatch Exception");
    // Slow moves: the machine holds a few lines at a time, so most of the job is still queued when it ends.
    QStringList lines = moveLines(40, 5.0, 3000);
    if (fault == QLatin1String("stop"))
        lines[2] += QStringLiteral(" !");
    queue(lines.join(QLatin1Char('\n')));
    QVERIFY(pumpUntil([&] { return manager->counters().received >= 1; }, 15000));
    if (fault == QLatin1String("exception"))
        rig::changeFaults(*machine, [](EmulatorFaults& f) { f.fatalStatus = true; });
    if (fault == QLatin1String("silent"))
        rig::changeFaults(*machine, [](EmulatorFaults& f) { f.silent = true; });

    QString failure;
    QVERIFY(pumpUntil([&] { return !(failure += manager->takeJobFailure()).isEmpty(); }, 15000));
    QVERIFY2(failure.startsWith(QStringLiteral("The job was ended: ") + reason), qPrintable(failure));
    QVERIFY2(failure.contains(QRegularExpression(QStringLiteral("with \\d+ of its 40 lines unanswered"))), qPrintable(failure));
    QCOMPARE(failure.contains(QStringLiteral("a stop was sent")), stopSent);
    QVERIFY(!manager->isJobWatched());
    QVERIFY(manager->takeJobFailure().isEmpty()); // said once

    // Nothing of the job goes out after its end; a silent machine is told to stop.
    const int linesThen = machine->receivedLines().size();
    pumpUntil([] { return false; }, 1000);
    QVERIFY2(machine->receivedLines().size() <= linesThen + 1, qPrintable(machine->receivedLines().join(' ')));
    QVERIFY(machine->receivedLines().size() < 40);
    if (stopSent)
        QVERIFY(gcodeOf(machine->receivedBytes()).endsWith("!\n") || gcodeOf(machine->receivedBytes()).endsWith("!"));
}

// The bound is on silence, not on time: a paused job and one whose moves are answered slowly but steadily
// are not ended.
void SerialManagerTest::job_pausedOrSlowIsNoFailure()
{
    QVERIFY(connectCamera());
    manager->setJobSilenceBound(800);
    // More than the machine holds, each move a tenth of a second: the job takes seconds, but the machine
    // answers within the bound.
    queue(moveLines(80, 5.0, 3000).join(QLatin1Char('\n')));
    QVERIFY(pumpUntil([&] { return manager->counters().received >= 2; }, 15000));
    QVERIFY(manager->setPause(true));
    pumpUntil([] { return false; }, 2500); // paused for three bounds
    QCOMPARE(manager->takeJobFailure(), QString());
    manager->setPause(false);
    QVERIFY(pumpUntil([&] { return !manager->isJobWatched(); }, 30000));
    QCOMPARE(manager->takeJobFailure(), QString());
    QCOMPARE(machine->receivedLines().size(), 80);
}

// The watch ends with the last answer the text is owed: a resume line is not answered, and status requests
// sent meanwhile are not the text's. A stop the machine reports afterwards ends no job.
void SerialManagerTest::job_watchEndsWithTheLastAnswer()
{
    QVERIFY(connectCamera());
    queue(QStringLiteral("~\nS0\n~\nG0X5"));
    QVERIFY(manager->isJobWatched());
    QVERIFY(pumpUntil([&] { return !manager->isJobWatched(); }, 10000));
    QVERIFY(machine->receivedLines().contains(QStringLiteral("G0X5")));
    QCOMPARE(manager->takeJobFailure(), QString());

    // A job queued behind its prelude, before the prelude is answered: the prelude's answers are not the
    // job's, so the watch lasts until the job's own last move has been answered.
    QVERIFY(pumpUntil([&] { return !manager->forceReadMode(); }, 3000));
    queue(QStringLiteral("~\nS0\n~\nM96X0Y0"));
    queue(QStringLiteral("G1X20F600\nG1X0F600"));
    bool movingAtTheEnd = true;
    QVERIFY(pumpUntil(
        [&] {
            movingAtTheEnd = machine->isMoving();
            return !manager->isJobWatched();
        },
        15000));
    QVERIFY(!movingAtTheEnd);
    QVERIFY(std::abs(machine->x()) < 0.01);
    QCOMPARE(manager->takeJobFailure(), QString());
    // Idle polling goes on; a stop reported now is no failure of anything.
    QVERIFY(pumpUntil([&] { return machine->receivedBytes().count("?\n") >= 2; }, 5000));
    manager->parseStatusLine(QStringLiteral("RX5.00Y0.00V1.1.0"));
    pumpUntil([] { return false; }, 300);
    QCOMPARE(manager->takeJobFailure(), QString());
}

// Done is the machine's answer to the job's own last line: not sooner because the answers owed to its prelude,
// replies to status requests or console lines from the machine arrive while it runs. The last moves take a
// second each, so an answer counted too early shows as done while the head still moves.
void SerialManagerTest::rates_doneOnlyWithTheJobsLastAnswer_data()
{
    QTest::addColumn<bool>("prelude");
    QTest::addColumn<QByteArray>("console"); // sent by the machine between answers
    QTest::newRow("job alone") << false << QByteArray();
    QTest::newRow("queued behind its prelude") << true << QByteArray();
    QTest::newRow("console lines between the answers") << false << QByteArray("# tick\n# tock\n");
}

void SerialManagerTest::rates_doneOnlyWithTheJobsLastAnswer()
{
    QFETCH(bool, prelude);
    QFETCH(QByteArray, console);
    QVERIFY(connectCamera());
    QVERIFY(pumpUntil([&] { return manager->grant() > 0; }));
    if (prelude)
        queue(QStringLiteral("~\nS0\n~\nM96X0Y0"));
    queue(QStringLiteral("G1X20F1200\nG1X0F1200\nG30"));

    QStringList faults;
    bool injected = console.isEmpty();
    const bool done = pumpUntil(
        [&] {
            if (!injected && machine->executedLineCount() >= 1) {
                machine->injectToHost(console);
                injected = true;
            }
            const qreal rate = manager->processRate();
            const int expected = prelude ? 5 : 3;
            if (rate >= 1.0 && (machine->executedLineCount() < expected || machine->isMoving()))
                faults << QStringLiteral("done with %1 of %2 lines carried out").arg(machine->executedLineCount()).arg(expected);
            return rate >= 1.0;
        },
        15000);
    QVERIFY(done);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
    QVERIFY(injected);
    QCOMPARE(manager->takeJobFailure(), QString());
}

// An answer with an error letter flags the line it answers: the job runs on (the machine passed the line
// over), and its result is a failure that names each flagged line by its place and text, once.
void SerialManagerTest::job_flaggedLinesAreNamedAndFailIt_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<QString>("named");
    QTest::newRow("a letter the machine has no command for")
        << "G0X1\nG0X2\nG1X3Q5\nG0X4" << "1 of its 4 lines with an error and did not carry them out: line 3 \"G1X3Q5\" (Command Letter Error)";
    QTest::newRow("a number it cannot read")
        << "G0X1\nG0X2.5.5" << "1 of its 2 lines with an error and did not carry them out: line 2 \"G0X2.5.5\" (Bad Number Error)";
    QTest::newRow("a code it does not support, behind a resume")
        << "~\nG0X1\nG999\nG0X2\nM123" << "2 of its 4 lines with an error and did not carry them out: "
                                          "line 2 \"G999\" (Unsupported Error), line 4 \"M123\" (Unsupported Error)";
}

void SerialManagerTest::job_flaggedLinesAreNamedAndFailIt()
{
    QFETCH(QString, job);
    QFETCH(QString, named);
    QVERIFY(connectCamera());
    MessageLog log;
    queue(QStringLiteral("~\nS0\n~\nM96X0Y0")); // a prelude's answers come first and are not the job's
    queue(job);
    QString failure;
    QVERIFY(pumpUntil([&] { return !(failure += manager->takeJobFailure()).isEmpty(); }, 15000));
    QVERIFY2(failure == QStringLiteral("The job ran to its end, but the machine flagged ") + named + QLatin1Char('.'),
        qPrintable(failure));
    QVERIFY(!manager->isJobWatched());
    // The whole job went out and was answered: the lines after a flagged one were carried out.
    QCOMPARE(machine->executedLineCount(), 2 + job.count(QLatin1Char('\n')) + 1 - (job.startsWith('~') ? 1 : 0));
    QVERIFY(log.criticals.size() >= 1);
    pumpUntil([] { return false; }, 300);
    QCOMPARE(manager->takeJobFailure(), QString());
}

QTEST_GUILESS_MAIN(SerialManagerTest)
#include "tst_serialmanager.moc"
