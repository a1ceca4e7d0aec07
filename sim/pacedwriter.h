#pragma once

// The machine's output: replies leave in order on their own thread, no faster than the link's byte rate,
// with the output faults applied (silence, delay, replies cut into pieces, noise, a cable pull after a given
// number of bytes). It shares the emulator's lock: push(), clear() and the setters are called with it held.

#include <QByteArray>
#include <QVector>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

struct WriterFaults {
    bool silent = false; // nothing is sent
    int replyDelayMs = 0; // every reply waits this long before its first byte
    QVector<int> splitPositions; // every reply cut at these offsets, the pieces apart
    int splitGapMs = 25; // the pause between those pieces, long enough that they arrive apart
    bool garbageReplies = false; // replies replaced by noise of the same length
};

struct EmulatorReply {
    using Clock = std::chrono::steady_clock;
    EmulatorReply() = default;
    explicit EmulatorReply(QByteArray b)
        : bytes(std::move(b))
    {
    }
    QByteArray bytes;
    qint64 cutAfter = -1; // cable pull after this many bytes of the reply
    bool raw = false; // sent as is: no split, noise, silence or reply delay
    int delayMs = 0; // a wait of its own before the first byte
    std::function<void(Clock::time_point)> sent; // called with the lock held once the last byte is out
};

class PacedWriter {
public:
    using Clock = std::chrono::steady_clock;

    struct Hooks {
        std::function<void(const QByteArray&)> trace; // what goes out, as it goes (lock not held)
        std::function<void()> cableCut; // a cut fault fired (writer thread, lock not held)
    };

    explicit PacedWriter(std::mutex& lock);
    ~PacedWriter();
    PacedWriter(const PacedWriter&) = delete;
    PacedWriter& operator=(const PacedWriter&) = delete;

    // Starts writing to the pseudo-terminal's master side (with the lock held, while stopped); stop() waits
    // for the thread to end (without the lock) and drops what was not sent.
    void start(int masterFd, Hooks hooks);
    void stop();

    // With the lock held.
    void push(EmulatorReply reply);
    void clear() { queue.clear(); }
    void setRate(int bytesPerSecond) { rate = bytesPerSecond; }
    int byteRate() const { return rate; }
    void setFaults(const WriterFaults& faults) { this->faults = faults; }
    void cutAfterBytes(qint64 bytes) { cutAfterTotal = bytes; }

    qint64 bytesSent() const { return sentTotal; }

private:
    void loop();
    // False when writing ended early (stop or a cable cut).
    bool writePaced(const QByteArray& data, qint64 cutAfter);
    bool active() const { return running && !halted; }

    std::mutex& mutex;
    std::condition_variable wakeUp;
    std::thread thread;
    std::atomic<bool> running { false };
    std::atomic<bool> halted { false };
    int fd = -1;
    Hooks hooks;
    std::deque<EmulatorReply> queue;
    int rate = 0;
    WriterFaults faults;
    qint64 cutAfterTotal = -1;
    Clock::time_point nextSlot;
    std::atomic<qint64> sentTotal { 0 };
};
