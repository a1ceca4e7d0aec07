#include "machineemulator.h"

#include <QDir>
#include <QRegularExpression>
#include <cmath>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
constexpr char kReady = 0x12;
constexpr char kRequestReady = 0x14;
constexpr int kChunk = 64; // bytes per paced write: small replies go out in one piece
constexpr int kSplitGapMs = 25; // pause between the pieces of a split reply, so they arrive apart
std::atomic<int> instanceCounter { 0 };
}

MachineEmulator::MachineEmulator(const Options& options)
    : opts(options)
{
    feed = opts.defaultFeed;
    QString base = QDir::tempPath() + QStringLiteral("/lensmark-emulator-XXXXXX");
    QByteArray templ = base.toLocal8Bit();
    if (::mkdtemp(templ.data()))
        linkDir = QString::fromLocal8Bit(templ);
    // The serial port locks by the port's file name, so every emulator gets a name of its own.
    linkPath = QStringLiteral("%1/ttyLM%2x%3").arg(linkDir).arg(::getpid()).arg(instanceCounter++);
}

MachineEmulator::~MachineEmulator()
{
    stop();
    if (!linkDir.isEmpty()) {
        ::unlink(linkPath.toLocal8Bit().constData());
        ::rmdir(linkDir.toLocal8Bit().constData());
    }
}

bool MachineEmulator::start()
{
    stop();
    std::lock_guard<std::mutex> lock(mutex);
    if (!pty.open())
        return false;
    const QByteArray link = linkPath.toLocal8Bit();
    const QByteArray fresh = link + ".new";
    ::unlink(fresh.constData());
    if (::symlink(pty.slavePath().c_str(), fresh.constData()) != 0 || ::rename(fresh.constData(), link.constData()) != 0) {
        pty.close();
        return false;
    }
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    hostOpen = false;
    partialLine.clear();
    readyPending = false;
    output.clear();
    unplugRequested = false;
    running = true;
    machineThread = std::thread(&MachineEmulator::machineLoop, this);
    writerThread = std::thread(&MachineEmulator::writerLoop, this);
    return true;
}

void MachineEmulator::stop()
{
    running = false;
    wake();
    outputReady.notify_all();
    if (machineThread.joinable())
        machineThread.join();
    if (writerThread.joinable())
        writerThread.join();
    std::lock_guard<std::mutex> lock(mutex);
    pty.close();
    if (wakeFd >= 0)
        ::close(wakeFd);
    wakeFd = -1;
    output.clear();
    hostOpen = false;
}

bool MachineEmulator::isPluggedIn() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return running && !unplugRequested && pty.isOpen();
}

QString MachineEmulator::portLocation() const { return linkPath; }

QString MachineEmulator::slavePath() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return QString::fromStdString(pty.slavePath());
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
    outputReady.notify_all();
}

// The bytes already on the wire reach the host before the line goes dead, as they would on a real cable.
void MachineEmulator::drainThenUnplug()
{
    // A write to the master reaches the slave's queue a moment later, so first give it that moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int waited = 0; waited < 500 && pty.unreadBySlave() > 0; waited += 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
            if (moving) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(current.end - Clock::now());
                timeoutMs = std::max(0, std::min<int>(timeoutMs, int(left.count()) + 1));
            }
        }
        pollfd fds[2] = { { pty.master(), POLLIN, 0 }, { wakeFd, POLLIN, 0 } };
        ::poll(fds, 2, timeoutMs);
        if (fds[1].revents & POLLIN) {
            uint64_t value;
            [[maybe_unused]] auto n = ::read(wakeFd, &value, sizeof value);
        }
        buffer.clear();
        if (fds[0].revents & POLLIN) {
            char chunk[4096];
            for (;;) {
                const ssize_t n = ::read(pty.master(), chunk, sizeof chunk);
                if (n <= 0)
                    break;
                buffer.append(chunk, int(n));
            }
        }
        if (!buffer.isEmpty()) {
            // The host's bytes take their time on the wire too: they are taken in no faster than the link's
            // byte rate, so what the host can stream is bounded as on a real cable.
            int rate;
            {
                std::lock_guard<std::mutex> lock(mutex);
                rate = opts.bytesPerSecond;
            }
            if (rate > 0) {
                inboundSlot = std::max(inboundSlot, Clock::now())
                    + std::chrono::nanoseconds(qint64(buffer.size()) * 1000000000LL / rate);
                std::this_thread::sleep_until(inboundSlot);
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        const bool inUse = pty.slaveInUse();
        if (inUse != hostOpen) {
            hostOpen = inUse;
            if (hostOpen) {
                onHostOpened();
            } else {
                // A closed port loses what it had not read; nothing more goes to it.
                output.clear();
                pty.flushSlaveInput();
                onHostClosed();
            }
        }
        if (!buffer.isEmpty()) {
            received += buffer;
            trace(Direction::FromHost, buffer);
            onBytes(buffer);
        }
        advanceMotion(Clock::now());
    }
    if (unplugRequested) {
        // A cable pull: the writer stops and the master closes, so the host's port hangs up.
        running = false;
        outputReady.notify_all();
        if (writerThread.joinable())
            writerThread.join();
        std::lock_guard<std::mutex> lock(mutex);
        pty.close();
        output.clear();
        hostOpen = false;
    }
}

void MachineEmulator::sendReply(Reply reply)
{
    if (reply.bytes.isEmpty())
        return;
    output.push_back(std::move(reply));
    outputReady.notify_all();
}

void MachineEmulator::writerLoop()
{
    std::mt19937 noise(12345);
    for (;;) {
        Reply reply;
        bool quiet = false;
        int delayMs = 0;
        QVector<int> cuts;
        bool scramble = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            outputReady.wait(lock, [this] { return !running || unplugRequested || !output.empty(); });
            if (!running || unplugRequested)
                return;
            reply = std::move(output.front());
            output.pop_front();
            quiet = silent;
            delayMs = replyDelayMs;
            cuts = splitPositions;
            scramble = garbage;
        }
        if (!reply.raw) {
            if (quiet)
                continue;
            for (int waited = 0; waited < delayMs && running && !unplugRequested; waited += 5)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (scramble) {
                for (char& c : reply.bytes)
                    c = char(noise() & 0xff);
            }
        }
        trace(Direction::ToHost, reply.bytes);
        int from = 0;
        if (!reply.raw) {
            for (int cut : cuts) {
                if (cut <= from || cut >= reply.bytes.size())
                    continue;
                writePaced(reply.bytes.mid(from, cut - from), reply.cutAfter < 0 ? -1 : reply.cutAfter - from);
                from = cut;
                std::this_thread::sleep_for(std::chrono::milliseconds(kSplitGapMs));
            }
        }
        writePaced(reply.bytes.mid(from), reply.cutAfter < 0 ? -1 : reply.cutAfter - from);
    }
}

void MachineEmulator::writePaced(const QByteArray& data, qint64 cutAfter)
{
    static thread_local Clock::time_point nextSlot = Clock::now();
    int rate;
    {
        std::lock_guard<std::mutex> lock(mutex);
        rate = opts.bytesPerSecond;
    }
    const auto now = Clock::now();
    if (nextSlot < now)
        nextSlot = now;
    qint64 offset = 0;
    const qint64 size = data.size();
    while (offset < size) {
        if (!running || unplugRequested)
            return;
        qint64 n = std::min<qint64>(rate > 0 ? kChunk : size, size - offset);
        qint64 limit = cutAfter >= 0 ? cutAfter - offset : n;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (cutAfterTotal >= 0)
                limit = std::min(limit, cutAfterTotal);
        }
        if (limit <= 0) {
            drainThenUnplug();
            return;
        }
        n = std::min(n, limit);
        if (rate > 0)
            std::this_thread::sleep_until(nextSlot);
        pollfd out { pty.master(), POLLOUT, 0 };
        if (::poll(&out, 1, 20) <= 0 || !(out.revents & POLLOUT))
            continue;
        const ssize_t written = ::write(pty.master(), data.constData() + offset, size_t(n));
        if (written < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return;
        }
        offset += written;
        sentTotal += written;
        if (rate > 0)
            nextSlot += std::chrono::nanoseconds(written * 1000000000LL / rate);
        bool cutNow = false;
        std::unique_lock<std::mutex> lock(mutex);
        if (cutAfterTotal >= 0) {
            cutAfterTotal -= written;
            if (cutAfterTotal == 0) {
                cutAfterTotal = -1;
                cutNow = true;
            }
        }
        if (cutNow || (cutAfter >= 0 && offset >= cutAfter)) {
            lock.unlock();
            drainThenUnplug();
            return;
        }
    }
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

// G-code streaming under buffer grants: "?", "!" and "~" act at once, REQUEST_READY is answered with READY
// once a whole grant fits into the input buffer, and every line takes its place in the buffer until it has
// been carried out and answered with a status line.
void MachineEmulator::streamBytes(const QByteArray& bytes)
{
    for (const char c : bytes) {
        switch (c) {
        case kRequestReady:
            readyPending = true;
            grantIfRoom();
            break;
        case '?':
            ++statusSent;
            send(statusLine());
            break;
        case '!': {
            stopMotion();
            partialLine.clear();
            ++statusSent;
            QByteArray reply = statusLine();
            reply.prepend('R');
            send(reply);
            grantIfRoom();
            break;
        }
        case '~':
        case '\r':
        case '\0':
            break;
        case '\n': {
            const QString line = QString::fromUtf8(partialLine).trimmed();
            const int size = partialLine.size() + 1;
            partialLine.clear();
            if (line.isEmpty() || commandCutsLine(line) || onControlLine(line))
                break;
            if (bufferedBytes() + size > opts.inputBufferSize) {
                overflowed = true;
                break;
            }
            lines << line;
            Move move;
            move.line = line;
            move.bytes = size;
            queue.push_back(move);
            advanceMotion(Clock::now());
            break;
        }
        default:
            partialLine.append(c);
            break;
        }
    }
}

int MachineEmulator::bufferedBytes() const
{
    int total = partialLine.size() + (moving ? current.bytes : 0);
    for (const Move& move : queue)
        total += move.bytes;
    return total;
}

void MachineEmulator::grantIfRoom()
{
    if (readyPending && opts.inputBufferSize - bufferedBytes() >= opts.grantSize) {
        readyPending = false;
        ++readySent;
        send(QByteArray(1, kReady));
    }
}

QByteArray MachineEmulator::statusLine() const
{
    double px, py, pz;
    currentPosition(px, py, pz);
    QByteArray line;
    if (fatalStatus)
        line += '!';
    if (doorOpen)
        line += 'D';
    if (chillerOff)
        line += 'C';
    if (limitHit)
        line += 'L';
    if (overflowed)
        line += 'B';
    line += 'X' + QByteArray::number(px, 'f', 2) + 'Y' + QByteArray::number(py, 'f', 2) + 'V'
        + opts.version.toUtf8() + '\n';
    return line;
}

void MachineEmulator::currentPosition(double& px, double& py, double& pz) const
{
    px = posX;
    py = posY;
    pz = posZ;
    if (!moving)
        return;
    const auto total = current.end - current.start;
    double t = 1.0;
    if (total.count() > 0)
        t = std::clamp(std::chrono::duration<double>(Clock::now() - current.start).count()
                / std::chrono::duration<double>(total).count(),
            0.0, 1.0);
    px = current.fromX + (current.toX - current.fromX) * t;
    py = current.fromY + (current.toY - current.fromY) * t;
    pz = current.fromZ + (current.toZ - current.fromZ) * t;
}

void MachineEmulator::stopMotion()
{
    if (moving)
        currentPosition(posX, posY, posZ);
    moving = false;
    queue.clear();
}

void MachineEmulator::advanceMotion(Clock::time_point now)
{
    for (;;) {
        if (moving) {
            if (now < current.end)
                return;
            posX = current.toX;
            posY = current.toY;
            posZ = current.toZ;
            moving = false;
            ++executed;
            ++statusSent;
            send(statusLine());
            grantIfRoom();
        }
        if (queue.empty())
            return;
        startNextLine(now);
    }
}

void MachineEmulator::startNextLine(Clock::time_point now)
{
    current = queue.front();
    queue.pop_front();
    current.fromX = current.toX = posX;
    current.fromY = current.toY = posY;
    current.fromZ = current.toZ = posZ;

    static const QRegularExpression word(QStringLiteral("([A-Z])\\s*([-+]?[0-9]*\\.?[0-9]+)"));
    bool motion = false;
    bool home = false;
    auto it = word.globalMatch(current.line.toUpper());
    double target[3] = { posX, posY, posZ };
    bool given[3] = { false, false, false };
    while (it.hasNext()) {
        const auto m = it.next();
        const QChar letter = m.captured(1).at(0);
        const double value = m.captured(2).toDouble();
        if (letter == 'G') {
            const int g = int(value);
            if (g == 0) {
                rapid = true;
                motion = true;
            } else if (g >= 1 && g <= 3) {
                rapid = false;
                motion = true;
            } else if (g == 28 || g == 30) {
                home = true;
            } else if (g == 90) {
                relative = false;
            } else if (g == 91) {
                relative = true;
            }
        } else if (letter == 'F' && value > 0) {
            feed = value;
        } else if (letter == 'X' || letter == 'Y' || letter == 'Z') {
            const int axis = letter.unicode() - 'X';
            target[axis] = relative ? target[axis] + value : value;
            given[axis] = true;
        }
    }
    // M96, G10 and the like carry X and Y words that are not moves.
    if (home) {
        target[0] = 0;
        target[1] = 0;
        motion = true;
    } else if (!motion && current.line.startsWith('X', Qt::CaseInsensitive)) {
        motion = true; // modal motion: a bare coordinate line moves in the last mode
    }
    double duration = 0;
    if (motion && (given[0] || given[1] || given[2] || home)) {
        current.toX = target[0];
        current.toY = target[1];
        current.toZ = target[2];
        const double distance = std::sqrt(std::pow(current.toX - posX, 2) + std::pow(current.toY - posY, 2)
            + std::pow(current.toZ - posZ, 2));
        const double mmPerMin = (rapid || home) ? opts.rapidFeed : feed;
        if (opts.movesTakeTime && mmPerMin > 0)
            duration = distance / mmPerMin * 60.0;
    }
    current.start = now;
    current.end = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
    moving = true;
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
}

void MachineEmulator::setSilent(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    silent = on;
}

void MachineEmulator::setReplyDelay(int ms)
{
    std::lock_guard<std::mutex> lock(mutex);
    replyDelayMs = ms;
}

void MachineEmulator::setSplitPositions(const QVector<int>& positions)
{
    std::lock_guard<std::mutex> lock(mutex);
    splitPositions = positions;
    std::sort(splitPositions.begin(), splitPositions.end());
}

void MachineEmulator::setGarbageReplies(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    garbage = on;
}

void MachineEmulator::cutAfterBytes(qint64 bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    cutAfterTotal = bytes;
}

void MachineEmulator::cutAtCommand(const QString& command)
{
    std::lock_guard<std::mutex> lock(mutex);
    cutCommand = command;
}

void MachineEmulator::injectToHost(const QByteArray& bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    sendReply(Reply { bytes, -1, true });
}

void MachineEmulator::setFatalStatus(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    fatalStatus = on;
}

void MachineEmulator::setDoorOpen(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    doorOpen = on;
}

void MachineEmulator::setChillerOff(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    chillerOff = on;
}

void MachineEmulator::setLimitHit(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    limitHit = on;
}

QByteArray MachineEmulator::receivedBytes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

QStringList MachineEmulator::receivedLines() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
}

int MachineEmulator::executedLineCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return executed;
}

int MachineEmulator::statusRepliesSent() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return statusSent;
}

int MachineEmulator::readyGrantsSent() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return readySent;
}

qint64 MachineEmulator::bytesSentToHost() const { return sentTotal; }

bool MachineEmulator::bufferOverflowed() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return overflowed;
}

MachineEmulator::Position MachineEmulator::position() const
{
    std::lock_guard<std::mutex> lock(mutex);
    Position p;
    currentPosition(p.x, p.y, p.z);
    return p;
}

double MachineEmulator::headZ() const
{
    double px, py, pz;
    currentPosition(px, py, pz);
    return pz;
}

bool MachineEmulator::isMoving() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return moving || !queue.empty();
}

void MachineEmulator::clearRecords()
{
    std::lock_guard<std::mutex> lock(mutex);
    received.clear();
    lines.clear();
    executed = 0;
    statusSent = 0;
    readySent = 0;
    overflowed = false;
}
