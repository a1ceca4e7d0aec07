#include "machineemulator.h"

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
constexpr int kDrainLimitMs = 5000; // how long bytes on the wire wait for the host before a cable pull
// The host's bytes are taken in pieces of about this fraction of a second on the link, within these bounds.
constexpr int kInboundPiecesPerSecond = 25;
constexpr int kMinInboundPiece = 512;
constexpr int kMaxInboundPiece = 4096;
constexpr int kUnpacedInboundPiece = 64 * 1024; // without pacing: as much as one turn of the loop handles
// A turn of the loop that comes late (a busy computer wakes the thread late) does not slow the link down:
// while the host keeps writing, the link kept delivering into the machine's receive buffer meanwhile, for up
// to this long.
constexpr auto kInboundCatchUp = std::chrono::milliseconds(100);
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
    QByteArray buffer;
    Clock::time_point inboundSlot = Clock::now();
    while (running && !unplugRequested) {
        int timeoutMs = 20; // also how often the host's port state is looked at
        {
            std::lock_guard<std::mutex> lock(mutex);
            const int next = streamer.motion().millisecondsToNextEvent(Clock::now());
            if (next >= 0)
                timeoutMs = std::min(timeoutMs, next);
        }
        pollfd fds[2] = { { port.master(), POLLIN, 0 }, { wakeFd, POLLIN, 0 } };
        ::poll(fds, 2, timeoutMs);
        if (fds[1].revents & POLLIN) {
            uint64_t value;
            [[maybe_unused]] auto n = ::read(wakeFd, &value, sizeof value);
        }
        buffer.clear();
        if (fds[0].revents & POLLIN) {
            // The host's bytes take their time on the wire too: they are taken in small pieces, each once the
            // link would have delivered it at its byte rate, so what the host can stream is bounded as on a
            // real cable and a long write leaves the host steadily rather than in bursts with long stops.
            int rate;
            {
                std::lock_guard<std::mutex> lock(mutex);
                rate = writer.byteRate();
            }
            const int piece = rate > 0
                ? std::clamp(rate / kInboundPiecesPerSecond, kMinInboundPiece, kMaxInboundPiece)
                : kUnpacedInboundPiece;
            buffer.resize(piece);
            int got = 0;
            while (got < piece) {
                const ssize_t n = ::read(port.master(), buffer.data() + got, size_t(piece - got));
                if (n <= 0)
                    break;
                got += int(n);
            }
            buffer.resize(got);
            if (rate > 0 && got > 0) {
                // A piece that follows the last one closely continues the stream; after a pause the link
                // starts afresh.
                const Clock::time_point now = Clock::now();
                inboundSlot = (now - inboundSlot <= kInboundCatchUp ? inboundSlot : now)
                    + std::chrono::nanoseconds(qint64(got) * 1000000000LL / rate);
                std::this_thread::sleep_until(inboundSlot);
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
