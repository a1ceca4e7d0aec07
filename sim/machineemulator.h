#pragma once

// A faithful peer of the machine on the far side of a pseudo-terminal. It puts together the port it plugs
// into (EmulatorPort), its paced output (PacedWriter), G-code streaming under grants with moves that take
// time (GrantStreamer), and the fault switches the tests set in one record. The machine families add their
// own commands on top (KestrelEmulator, TanagerEmulator).

#include "emulatorport.h"
#include "grantstreamer.h"
#include "kestrelstep.h"
#include "pacedwriter.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Everything that can be made to go wrong, in one record. Fields a family does not have are ignored.
struct EmulatorFaults : WriterFaults {
    // Flags in every status line.
    bool fatalStatus = false; // the "!" exception mark
    bool doorOpen = false;
    bool chillerOff = false;
    bool limitHit = false;

    // When the reply to "?" leaves (camera machine): at once, or held until the next command-mode switch
    // and sent just before or just after its acknowledgement, so that it is owed when a direct exchange
    // begins.
    enum class StatusReplyTiming { Immediate, BeforeNextAck, AfterNextAck };
    StatusReplyTiming statusReplyTiming = StatusReplyTiming::Immediate;
    int ackDelayMs = 0; // the command-mode acknowledgement leaves this late
    int statusLinesBeforeCount = 0; // status lines sent between a capture request and its count

    // Camera machine: the steps of its direct exchanges answered "NG", not answered at all, or answered with
    // an empty line in place of their reply.
    KestrelSteps refusals;
    KestrelSteps silences;
    KestrelSteps blankReplies;
    // The steps whose replies leave lateReplyMs late (after the host has given them up, when that is longer
    // than its reply bound), while what the machine sends meanwhile goes out in time.
    KestrelSteps lateReplies;
    int lateReplyMs = 0;
    QByteArray captureCountText; // sent in place of the true count; empty: the true count
    int truncatedFrame = -1; // the count stays true, only this many bytes follow; -1: the whole frame
    // The machine stops taking the host's bytes once it has taken this many since the faults were set, so
    // that the host's writes stall; -1: it takes everything.
    qint64 inputHeldAfterBytes = -1;
};

class MachineEmulator {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        QString name; // identification name
        QString version; // identification version
        int bytesPerSecond = 0; // 0: no pacing
        GrantStreamer::Limits limits;
        GcodeMotion::Feeds feeds;
    };

    enum class Direction { ToHost, FromHost };
    using TraceSink = std::function<void(Direction, const QByteArray&)>;
    using Position = HeadPosition;

    virtual ~MachineEmulator();
    MachineEmulator(const MachineEmulator&) = delete;
    MachineEmulator& operator=(const MachineEmulator&) = delete;

    // Plugs the machine in: a new pseudo-terminal, the stable location pointed at it, threads started.
    bool start();
    // Stops the threads, removes the location and closes the pseudo-terminal: the app sees its port go away.
    void stop();
    // A cable pull and its reverse, as seen from the host.
    void unplug() { stop(); }
    bool plugIn() { return start(); }
    bool isPluggedIn() const;

    // The location the app opens: a symlink in a private folder, present while the machine is plugged in.
    QString portLocation() const { return port.location(); }
    QString slavePath() const;
    bool hostHasPortOpen() const;

    void setTraceSink(TraceSink sink);
    void setPacing(int bytesPerSecond);

    void setFaults(const EmulatorFaults& faults);
    EmulatorFaults faults() const;
    // One-off faults.
    void cutAfterBytes(qint64 bytes); // cable pull after this many more bytes to the host
    void cutAtCommand(const QString& command); // cable pull when this command arrives
    void injectToHost(const QByteArray& bytes); // unsolicited bytes, sent as they are

    // What the machine has seen.
    QByteArray receivedBytes() const;
    QStringList receivedLines() const; // G-code lines accepted into the buffer, in order
    int executedLineCount() const;
    // Each time the motion queue ran dry with the laser on, where the head stood (see GcodeMotion).
    std::vector<Position> dryWhileBurning() const;
    int statusRepliesSent() const;
    int readyGrantsSent() const;
    qint64 bytesSentToHost() const { return writer.bytesSent(); }
    bool bufferOverflowed() const;
    Position position() const; // where the head is now, also in the middle of a move
    double x() const { return position().x; }
    double y() const { return position().y; }
    double z() const { return position().z; }
    bool isMoving() const;
    void clearRecords();

protected:
    explicit MachineEmulator(const Options& options);

    // Called on the machine thread with the lock held.
    virtual void onHostOpened() { }
    virtual void onHostClosed() { }
    // Bytes from the host; the default streams G-code.
    virtual void onBytes(const QByteArray& bytes) { streamBytes(bytes); }
    // A complete line in streaming mode that is not G-code for the buffer ("@", for instance). True if handled.
    virtual bool onControlLine(const QString&) { return false; }
    // A stretch the laser burnt: a move done, or the part of one done when the machine halted.
    virtual void onBurn(const BurnSegment&) { }

    // With the lock held.
    void send(const QByteArray& bytes) { writer.push(EmulatorReply { bytes }); }
    void sendReply(EmulatorReply reply) { writer.push(std::move(reply)); }
    void streamBytes(const QByteArray& bytes) { streamer.take(bytes, Clock::now()); }
    QByteArray statusLine() const;
    // Status replies held back by the reply-timing fault go out now.
    void releaseHeldStatus();
    // A reply that leaves ms from now, apart from the replies in order: what the machine answers meanwhile
    // (an acknowledgement, the next command's reply) goes out first, as from a machine busy with a slow step.
    void sendLate(const QByteArray& bytes, int ms) { lateReplies.emplace_back(Clock::now() + std::chrono::milliseconds(ms), bytes); }
    Position head() const { return streamer.motion().position(Clock::now()); }
    // Finishes the moves due by now, so that what the machine shows next has them done.
    void settleMotion() { streamer.advance(Clock::now()); }
    bool commandCutsLine(const QString& line);

    mutable std::mutex mutex;
    Options opts;
    EmulatorFaults faults_;
    qint64 inputTakenSinceFaults = 0; // host bytes read since the faults were last set
    QByteArray received;

private:
    void machineLoop();
    void drainThenUnplug();
    void requestUnplug();
    void wake();
    void trace(Direction direction, const QByteArray& bytes);

    EmulatorPort port;
    PacedWriter writer;
    GrantStreamer streamer;
    std::thread machineThread;
    int wakeFd = -1;
    std::atomic<bool> running { false };
    std::atomic<bool> unplugRequested { false };
    TraceSink traceSink;
    bool hostOpen = false;
    qint64 pendingCut = -1;
    QString cutCommand;
    QVector<QByteArray> heldStatus;
    std::vector<std::pair<Clock::time_point, QByteArray>> lateReplies;
};
