/*
 * Makes a MachineEmulator that presents as a Kestrel laser, with its own exchanges for capture,
 * offset and two firmware downloads. The command-on byte sends every later byte, one at a time, to
 * the G-code streamer. The command-off byte makes the emulator gather Latin-1 lines and hand each
 * one to the first exchange that claims it. An exchange that expects raw bytes gets the bytes
 * after its command until it stops taking. The public accessors lock the mutex and return what the
 * exchange holds.
 */
#include "kestrelemulator.h"

namespace {
constexpr char kCommandOn = 0x11;
constexpr char kCommandOff = 0x13;
constexpr char kAck = 0x06;

MachineEmulator::Options kestrelOptions(const KestrelEmulator::Settings& s)
{
    MachineEmulator::Options o;
    o.name = QStringLiteral("KestrelLaser");
    o.version = s.version;
    o.bytesPerSecond = s.bytesPerSecond;
    // These replace GrantLimits' defaults of 64 and 256.
    o.limits.grantSize = 256;
    o.limits.inputBufferSize = 1024;
    o.feeds.movesTakeTime = s.movesTakeTime;
    return o;
}
}

// The capture exchange can throw cv::Exception for a sheet or a laser it refuses. With a
// checkerboard it draws its first picture here, before any host connects.
KestrelEmulator::KestrelEmulator(const Settings& s)
    : MachineEmulator(kestrelOptions(s))
    , settings(s)
    , captureExchange(exchangeMachine(), s.scene, s.focalZ, s.laser)
    , offsetExchange(exchangeMachine())
    , stmExchange(exchangeMachine(), s.eraseMsPerSector)
    , espExchange(exchangeMachine(), s.eraseMsPerSector)
{
}

KestrelEmulator::~KestrelEmulator() { stop(); }

// Every callback captures this, so the exchanges reach the emulator's reply path, faults, status
// line, head and motion only through this bundle.
KestrelExchange::Machine KestrelEmulator::exchangeMachine()
{
    return KestrelExchange::Machine {
        [this](EmulatorReply reply) { sendReply(std::move(reply)); },
        [this]() -> const EmulatorFaults& { return faults_; },
        [this] { return statusLine(); },
        [this] { return head(); },
        [this] { settleMotion(); },
        [this](const QByteArray& bytes, int ms) { sendLate(bytes, ms); },
    };
}

void KestrelEmulator::onBytes(const QByteArray& bytes)
{
    // The index moves by what a taking exchange used, or by one byte otherwise.
    for (int i = 0; i < bytes.size();) {
        if (taking) {
            const int used = taking->take(bytes.constData() + i, int(bytes.size()) - i);
            i += used;
            // If the exchange used nothing, it stops getting bytes so the loop cannot spin. The
            // rest is then read as ordinary input.
            if (used == 0 || !taking->taking())
                taking = nullptr;
            continue;
        }
        const char c = bytes.at(i++);
        // A mode switch drops any half-gathered line, and it is acknowledged in either direction.
        if (c == kCommandOn || c == kCommandOff) {
            commandMode = (c == kCommandOn);
            line.clear();
            acknowledge();
            continue;
        }
        if (commandMode) {
            // Each byte is streamed on its own, so the streamer sees the same byte order as the
            // link.
            streamBytes(QByteArray(1, c));
            continue;
        }
        if (c == '\n') {
            const QString text = QString::fromLatin1(line).trimmed();
            line.clear();
            // Empty lines are skipped, and so are lines that commandCutsLine reports as handled.
            if (!text.isEmpty() && !commandCutsLine(text))
                commandLine(text);
        } else if (c != '\r' && c != '\0') {
            line.append(c);
        }
    }
}

bool KestrelEmulator::onControlLine(const QString& text)
{
    if (text == QLatin1String("@")) {
        send("# KestrelLaser " + settings.version.toUtf8() + "\n");
        return true;
    }
    return false;
}

// Status replies held back by the timing fault leave around the acknowledgement, as a slow status reply
// would cross a command-mode switch on the real link.
void KestrelEmulator::acknowledge()
{
    using Timing = EmulatorFaults::StatusReplyTiming;
    // The timing fault picks whether held status replies leave before or after the ACK. Otherwise
    // they stay held.
    if (faults_.statusReplyTiming == Timing::BeforeNextAck)
        releaseHeldStatus();
    EmulatorReply ack { QByteArray(1, kAck) };
    ack.delayMs = faults_.ackDelayMs;
    sendReply(ack);
    if (faults_.statusReplyTiming == Timing::AfterNextAck)
        releaseHeldStatus();
}

void KestrelEmulator::commandLine(const QString& text)
{
    // The command is the text before the first comma, so "C01,x" selects "C01". The exchange still
    // gets the whole line.
    const QString command = text.section(',', 0, 0);
    if (command == QLatin1String("@")) {
        onControlLine(command);
        return;
    }
    // Exchanges are tried in list order, and the first one that handles the command ends the
    // search.
    for (KestrelExchange* exchange : exchanges) {
        if (exchange->handle(command, text)) {
            if (exchange->taking())
                taking = exchange;
            return;
        }
    }
    // A command no exchange claims is answered with "NG".
    send("NG\n");
}

void KestrelEmulator::cutMidNextFrame()
{
    std::lock_guard<std::mutex> lock(mutex);
    captureExchange.cutMidNextFrame();
}

bool KestrelEmulator::commandModeOn() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return commandMode;
}

int KestrelEmulator::capturesServed() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return captureExchange.capturesServed();
}

std::vector<MachineEmulator::Clock::time_point> KestrelEmulator::captureRequestTimes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    // The times are copied out while the lock is held, so the caller's vector does not change
    // under it.
    return captureExchange.requestTimes();
}

std::vector<MachineEmulator::Clock::time_point> KestrelEmulator::captureReplyEndTimes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return captureExchange.replyEndTimes();
}

QByteArray KestrelEmulator::lastFrame() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return captureExchange.lastFrame();
}

QPointF KestrelEmulator::offset() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return offsetExchange.offset();
}

void KestrelEmulator::setOffset(double x, double y)
{
    std::lock_guard<std::mutex> lock(mutex);
    offsetExchange.setOffset(x, y);
}

KestrelEmulator::StmDownload KestrelEmulator::stmDownload() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return stmExchange.record();
}

KestrelEmulator::EspDownload KestrelEmulator::espDownload() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return espExchange.record();
}

QByteArray KestrelEmulator::frameAt(double defocusMm) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return captureExchange.jpegAt(defocusMm);
}

std::vector<BurnSegment> KestrelEmulator::burntSegments() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return captureExchange.burns();
}

// Each burnt stretch goes to the capture exchange. It keeps the head's stretch and burns the scene
// where the configured laser puts it.
void KestrelEmulator::onBurn(const BurnSegment& segment) { captureExchange.burn(segment); }
