#include "machineemulator.h"

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
constexpr int kDrainLimitMs = 5000; // how long bytes on the wire wait for the host before a cable pull
// While the host's bytes are on the way, the machine takes what has arrived in pieces of about this fraction
// of a second on the link, within these bounds.
constexpr int kInboundPiecesPerSecond = 25;
constexpr int kMinInboundPiece = 512;
constexpr int kMaxInboundPiece = 4096;
constexpr int kUnpacedInboundPiece = 64 * 1024; // without pacing: as much as one turn of the loop handles
// The host's bytes on their way to the machine, read but not yet delivered by the link: what a serial
// adapter and its driver hold, so that a host that is late to write again does not leave the link idle.
constexpr int kOnTheWay = 32 * 1024;

std::chrono::nanoseconds linkTime(qint64 bytes, int bytesPerSecond)
{
    return std::chrono::nanoseconds(bytes * 1000000000LL / bytesPerSecond);
}
}

MachineEmulator::MachineEmulator(const Options& options)
    : opts(options)
    , writer(mutex)
    , streamer(options.limits, options.feeds)
{
    writer.setRate(opts.bytesPerSecond);
    streamer.setHooks(GrantStreamer::Hooks {
        [this](const QByteArray& bytes) { send(bytes); },
        [this](const QByteArray& bytes) {
            if (faults_.statusReplyTiming == EmulatorFaults::StatusReplyTiming::Immediate)
                send(bytes);
            else
                heldStatus << bytes;
        },
        [this] { return statusLine(); },
        [this](const QString& line) { return commandCutsLine(line) || onControlLine(line); },
    });
    streamer.motion().setBurnSink([this](const BurnSegment& segment) { onBurn(segment); });
}

MachineEmulator::~MachineEmulator() { stop(); }

bool MachineEmulator::start()
{
    stop();
    std::lock_guard<std::mutex> lock(mutex);
    if (!port.plugIn())
        return false;
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    hostOpen = false;
    streamer.resetLink();
    heldStatus.clear();
    unplugRequested = false;
    running = true;
    // The writer runs from here on, so that nothing sent before the machine thread is up is lost.
    writer.start(port.master(),
        PacedWriter::Hooks {
            [this](const QByteArray& bytes) { trace(Direction::ToHost, bytes); },
            [this] { drainThenUnplug(); },
        });
    machineThread = std::thread(&MachineEmulator::machineLoop, this);
    return true;
}

void MachineEmulator::stop()
{
    running = false;
    wake();
    if (machineThread.joinable())
        machineThread.join();
    writer.stop();
    std::lock_guard<std::mutex> lock(mutex);
    port.unplug();
    if (wakeFd >= 0)
        ::close(wakeFd);
    wakeFd = -1;
    hostOpen = false;
}

bool MachineEmulator::isPluggedIn() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return running && !unplugRequested && port.isPluggedIn();
}

QString MachineEmulator::slavePath() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return port.slavePath();
}

bool MachineEmulator::hostHasPortOpen() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return hostOpen;
}

void MachineEmulator::wake()
{
    if (wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
    }
}

void MachineEmulator::requestUnplug()
{
    unplugRequested = true;
    wake();
}

// The bytes already on the wire reach the host before the line goes dead, as they would on a real cable.
void MachineEmulator::drainThenUnplug()
{
    // A write to the master reaches the host's queue a moment later, later still on a loaded computer, so an
    // empty queue means "read" only once it has stayed empty for a while. A host busy elsewhere may take a
    // while to read; a stop does not wait for it.
    constexpr int kQuietMs = 100;
    int quiet = 0;
    for (int waited = 0; waited < kDrainLimitMs && quiet < kQuietMs && running; waited += 2) {
        int unread;
        {
            std::lock_guard<std::mutex> lock(mutex);
            unread = port.unreadByHost();
        }
        quiet = unread > 0 ? 0 : quiet + 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    requestUnplug();
}

void MachineEmulator::machineLoop()
{
    // The host's bytes take their time on the wire too. What the host writes is read ahead in small pieces
    // into what is on the way (as much as a serial adapter and its driver hold), and handed on as the link
    // delivers it at its byte rate, so what the host can stream is bounded as on a real cable, and a long
    // write leaves the host steadily, without bursts and long stops.
    QByteArray onTheWay;
    Clock::time_point deliveredUntil = Clock::now(); // when the link has delivered the bytes handed on so far
    QByteArray buffer;
    while (running && !unplugRequested) {
        int timeoutMs = 20; // also how often the host's port state is looked at
        int rate;
        {
            std::lock_guard<std::mutex> lock(mutex);
            rate = writer.byteRate();
            const int next = streamer.motion().millisecondsToNextEvent(Clock::now());
            if (next >= 0)
                timeoutMs = std::min(timeoutMs, next);
        }
        const int piece = rate > 0
            ? std::clamp(rate / kInboundPiecesPerSecond, kMinInboundPiece, kMaxInboundPiece)
            : kUnpacedInboundPiece;
        if (rate > 0 && !onTheWay.isEmpty()) {
            // Awake when the next piece has arrived.
            const auto due = deliveredUntil + linkTime(std::min(piece, int(onTheWay.size())), rate);
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
            timeoutMs = std::clamp(int(wait), 0, timeoutMs);
        }
        qint64 allowed = kOnTheWay;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (faults_.inputHeldAfterBytes >= 0)
                allowed = std::max<qint64>(0, faults_.inputHeldAfterBytes - inputTakenSinceFaults);
        }
        const bool room = onTheWay.size() < kOnTheWay && allowed > 0;
        pollfd fds[2] = { { room ? port.master() : -1, POLLIN, 0 }, { wakeFd, POLLIN, 0 } };
        ::poll(fds, 2, timeoutMs);
        if (fds[1].revents & POLLIN) {
            uint64_t value;
            [[maybe_unused]] auto n = ::read(wakeFd, &value, sizeof value);
        }
        if (fds[0].revents & POLLIN) {
            const bool idle = onTheWay.isEmpty();
            const int want = int(std::min<qint64>(allowed, rate > 0 ? kOnTheWay - int(onTheWay.size()) : piece));
            const int had = int(onTheWay.size());
            onTheWay.resize(had + want);
            int got = 0;
            while (got < want) {
                const ssize_t n = ::read(port.master(), onTheWay.data() + had + got, size_t(want - got));
                if (n <= 0)
                    break;
                got += int(n);
            }
            onTheWay.resize(had + got);
            {
                std::lock_guard<std::mutex> lock(mutex);
                inputTakenSinceFaults += got;
            }
            if (idle && got > 0)
                deliveredUntil = std::max(deliveredUntil, Clock::now()); // the link was idle until now
        }
        buffer.clear();
        if (rate <= 0) {
            buffer.swap(onTheWay);
        } else if (!onTheWay.isEmpty()) {
            const qint64 elapsedNs
                = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - deliveredUntil).count();
            const int arrived = int(
                std::min<qint64>(onTheWay.size(), std::max<qint64>(0, elapsedNs) * rate / 1000000000LL));
            if (arrived > 0) {
                buffer = onTheWay.left(arrived);
                onTheWay.remove(0, arrived);
                deliveredUntil += linkTime(arrived, rate);
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        const bool inUse = port.hostHasOpen();
        if (inUse != hostOpen) {
            hostOpen = inUse;
            if (hostOpen) {
                onHostOpened();
            } else {
                // A closed port loses what it had not read; nothing more goes to it.
                writer.clear();
                heldStatus.clear();
                lateReplies.clear();
                port.dropUnreadByHost();
                onHostClosed();
            }
        }
        if (!buffer.isEmpty()) {
            received += buffer;
            trace(Direction::FromHost, buffer);
            onBytes(buffer);
        }
        streamer.advance(Clock::now());
        const auto now = Clock::now();
        for (auto late = lateReplies.begin(); late != lateReplies.end();) {
            if (late->first > now) {
                ++late;
                continue;
            }
            send(late->second);
            late = lateReplies.erase(late);
        }
    }
    if (unplugRequested) {
        // A cable pull: the location goes, the writer stops and the master closes, so the host's port hangs up.
        running = false;
        writer.stop();
        std::lock_guard<std::mutex> lock(mutex);
        port.unplug();
        hostOpen = false;
    }
}

void MachineEmulator::releaseHeldStatus()
{
    for (const QByteArray& reply : heldStatus)
        send(reply);
    heldStatus.clear();
}

void MachineEmulator::trace(Direction direction, const QByteArray& bytes)
{
    if (traceSink)
        traceSink(direction, bytes);
}

bool MachineEmulator::commandCutsLine(const QString& line)
{
    if (!cutCommand.isEmpty() && line.startsWith(cutCommand)) {
        cutCommand.clear();
        requestUnplug();
        return true;
    }
    return false;
}

QByteArray MachineEmulator::statusLine() const
{
    const HeadPosition head = streamer.motion().position(Clock::now());
    QByteArray line;
    if (faults_.fatalStatus)
        line += '!';
    if (faults_.doorOpen)
        line += 'D';
    if (faults_.chillerOff)
        line += 'C';
    if (faults_.limitHit)
        line += 'L';
    if (streamer.overflowed)
        line += 'B';
    line += 'X' + QByteArray::number(head.x, 'f', 2) + 'Y' + QByteArray::number(head.y, 'f', 2) + 'V'
        + opts.version.toUtf8() + '\n';
    return line;
}

void MachineEmulator::setTraceSink(TraceSink sink)
{
    std::lock_guard<std::mutex> lock(mutex);
    traceSink = std::move(sink);
}

void MachineEmulator::setPacing(int bytesPerSecond)
{
    std::lock_guard<std::mutex> lock(mutex);
    opts.bytesPerSecond = bytesPerSecond;
    writer.setRate(bytesPerSecond);
}

void MachineEmulator::setFaults(const EmulatorFaults& faults)
{
    std::lock_guard<std::mutex> lock(mutex);
    faults_ = faults;
    inputTakenSinceFaults = 0;
    writer.setFaults(faults);
    if (faults.statusReplyTiming == EmulatorFaults::StatusReplyTiming::Immediate)
        releaseHeldStatus();
}

EmulatorFaults MachineEmulator::faults() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return faults_;
}

void MachineEmulator::cutAfterBytes(qint64 bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    writer.cutAfterBytes(bytes);
}

void MachineEmulator::cutAtCommand(const QString& command)
{
    std::lock_guard<std::mutex> lock(mutex);
    cutCommand = command;
}

void MachineEmulator::injectToHost(const QByteArray& bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    EmulatorReply reply;
    reply.bytes = bytes;
    reply.raw = true;
    sendReply(reply);
}

QByteArray MachineEmulator::receivedBytes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

QStringList MachineEmulator::receivedLines() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return streamer.lines;
}

int MachineEmulator::executedLineCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return streamer.executed;
}

std::vector<MachineEmulator::Position> MachineEmulator::dryWhileBurning() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return streamer.motion().dryWhileBurning();
}

int MachineEmulator::statusRepliesSent() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return streamer.statusSent;
}

int MachineEmulator::readyGrantsSent() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return streamer.readySent;
}

bool MachineEmulator::bufferOverflowed() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return streamer.overflowed;
}

MachineEmulator::Position MachineEmulator::position() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return streamer.motion().position(Clock::now());
}

bool MachineEmulator::isMoving() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return streamer.motion().busy();
}

void MachineEmulator::clearRecords()
{
    std::lock_guard<std::mutex> lock(mutex);
    received.clear();
    streamer.lines.clear();
    streamer.executed = 0;
    streamer.statusSent = 0;
    streamer.readySent = 0;
    streamer.overflowed = false;
}
