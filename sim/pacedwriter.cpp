/*
 * Writes the machine's replies to the pseudo-terminal master on a thread of its own, at a set byte
 * rate and with the writer faults applied. Callers push replies while holding the mutex the owner
 * shares. The thread takes them one at a time, in order, and uses a copy of the faults taken at
 * that moment for silence, delay, garbling and splitting. It writes in 64-byte slots spaced by the
 * rate, and when a per-reply or overall byte budget runs out it stops the reply and calls the
 * cable-cut hook.
 */
#include "pacedwriter.h"

#include <cerrno>
#include <poll.h>
#include <random>
#include <unistd.h>

namespace {
constexpr int kChunk = 64; // bytes per paced write: small replies go out in one piece
}

PacedWriter::PacedWriter(std::mutex& lock)
    : mutex(lock)
{
}

PacedWriter::~PacedWriter() { stop(); }

void PacedWriter::start(int masterFd, Hooks h)
{
    // Called with the lock held and the writer stopped; what was pushed before is kept.
    fd = masterFd;
    hooks = std::move(h);
    halted = false;
    running = true;
    // Starting the slot clock now keeps a stale slot from a previous run from pacing the first
    // write.
    nextSlot = Clock::now();
    thread = std::thread(&PacedWriter::loop, this);
}

// Takes the lock itself, so it must not be called with the mutex held; replies still queued are
// dropped.
void PacedWriter::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        running = false;
        queue.clear();
    }
    wakeUp.notify_all();
    if (thread.joinable())
        thread.join();
}

void PacedWriter::push(EmulatorReply reply)
{
    if (reply.bytes.isEmpty())
        return;
    queue.push_back(std::move(reply));
    wakeUp.notify_all();
}

void PacedWriter::loop()
{
    // The fixed seed makes garbled replies the same bytes on every run.
    std::mt19937 noise(12345);
    while (active()) {
        EmulatorReply reply;
        WriterFaults now;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wakeUp.wait(lock, [this] { return !active() || !queue.empty(); });
            if (!active())
                return;
            reply = std::move(queue.front());
            queue.pop_front();
            // One copy of the faults serves the whole reply, even if they are changed while it is
            // being written.
            now = faults;
        }
        if (!reply.raw && now.silent)
            continue;
        const int delayMs = reply.delayMs + (reply.raw ? 0 : now.replyDelayMs);
        // Sleeping in 5 ms steps lets a stop end a long delay within about 5 ms.
        for (int waited = 0; waited < delayMs && active(); waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!reply.raw && now.garbageReplies) {
            for (char& c : reply.bytes)
                c = char(noise() & 0xff);
        }
        // The trace gets the bytes as they will be written, garbled or not, and the whole reply
        // even when a cut ends it early.
        if (hooks.trace)
            hooks.trace(reply.bytes);
        int from = 0;
        bool whole = true;
        if (!reply.raw) {
            for (int cut : now.splitPositions) {
                if (cut <= from || cut >= reply.bytes.size())
                    continue;
                // The reply's cut offset is made relative to each piece: with cutAfter 10 and a
                // split at 4, the first piece may send 10 bytes and the second 6.
                whole = writePaced(reply.bytes.mid(from, cut - from), reply.cutAfter < 0 ? -1 : reply.cutAfter - from);
                from = cut;
                if (!whole)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(now.splitGapMs));
            }
        }
        if (whole)
            whole = writePaced(reply.bytes.mid(from), reply.cutAfter < 0 ? -1 : reply.cutAfter - from);
        // Only fully written replies report being sent, and the report runs with the lock held.
        if (whole && reply.sent) {
            std::lock_guard<std::mutex> lock(mutex);
            reply.sent(Clock::now());
        }
    }
}

bool PacedWriter::writePaced(const QByteArray& data, qint64 cutAfter)
{
    int bytesPerSecond;
    {
        std::lock_guard<std::mutex> lock(mutex);
        bytesPerSecond = rate;
    }
    const auto now = Clock::now();
    if (nextSlot < now)
        nextSlot = now;
    qint64 offset = 0;
    const qint64 size = data.size();
    while (offset < size) {
        if (!active())
            return false;
        qint64 n = std::min<qint64>(bytesPerSecond > 0 ? kChunk : size, size - offset);
        qint64 limit = cutAfter >= 0 ? cutAfter - offset : n;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (cutAfterTotal >= 0)
                limit = std::min(limit, cutAfterTotal);
        }
        // The budget ran out before this byte. The hook runs on this thread without the lock; the
        // owner's drainThenUnplug takes the lock itself and may wait seconds.
        if (limit <= 0) {
            halted = true;
            if (hooks.cableCut)
                hooks.cableCut();
            return false;
        }
        n = std::min(n, limit);
        if (bytesPerSecond > 0) {
            // A link sends no faster than its rate: after a stall of this thread (a loaded computer), the time
            // lost stays lost instead of going out as a burst above the rate. Lags of a few milliseconds,
            // a sleep's usual overshoot, are still made up, so that the long-run rate stays the set one.
            const auto now = Clock::now();
            if (now - nextSlot > std::chrono::milliseconds(5))
                nextSlot = now;
            std::this_thread::sleep_until(nextSlot);
        }
        pollfd out { fd, POLLOUT, 0 };
        // If the port is not writable within 20 ms, this retries; the loop checks active() again,
        // so a stop still ends it.
        if (::poll(&out, 1, 20) <= 0 || !(out.revents & POLLOUT))
            continue;
        const ssize_t written = ::write(fd, data.constData() + offset, size_t(n));
        if (written < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return false;
        }
        offset += written;
        sentTotal += written;
        if (bytesPerSecond > 0)
            nextSlot += std::chrono::nanoseconds(written * 1000000000LL / bytesPerSecond);
        bool cutNow = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (cutAfterTotal >= 0) {
                cutAfterTotal -= written;
                // The overall budget spans replies. Because n never exceeds it, it reaches exactly
                // zero on the write that uses it up.
                if (cutAfterTotal == 0) {
                    cutAfterTotal = -1;
                    cutNow = true;
                }
            }
        }
        if (cutNow || (cutAfter >= 0 && offset >= cutAfter)) {
            halted = true;
            if (hooks.cableCut)
                hooks.cableCut();
            return false;
        }
    }
    return true;
}
