#pragma once

// A faithful peer of the machine on the far side of a pseudo-terminal: buffer grants, status replies and
// G-code moves that take time, paced output at the link's byte rate, fault switches for the tests, and a
// stable port location that survives unplugging and plugging in again. The machine families add their own
// commands on top (KestrelEmulator, TanagerEmulator).

#include "pseudoterminal.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class MachineEmulator {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        QString name; // identification name
        QString version; // identification version
        int bytesPerSecond = 0; // 0: no pacing
        int grantSize = 64; // characters granted with each READY
        int inputBufferSize = 256; // what the machine can hold; READY only when a whole grant fits
        bool movesTakeTime = true;
        double rapidFeed = 6000.0; // mm/min, G0
        double defaultFeed = 1500.0; // mm/min, G1 without F
    };

    enum class Direction { ToHost, FromHost };
    using TraceSink = std::function<void(Direction, const QByteArray&)>;

    virtual ~MachineEmulator();
    MachineEmulator(const MachineEmulator&) = delete;
    MachineEmulator& operator=(const MachineEmulator&) = delete;

    // Plugs the machine in: a new pseudo-terminal, the stable location pointed at it, threads started.
    bool start();
    // Stops the threads and closes the pseudo-terminal: the app sees its port go away.
    void stop();
    // A cable pull and its reverse, as seen from the host.
    void unplug() { stop(); }
    bool plugIn() { return start(); }
    bool isPluggedIn() const;

    // The location the app opens: a symlink in a private folder that follows the current pseudo-terminal.
    QString portLocation() const;
    QString slavePath() const;
    bool hostHasPortOpen() const;

    void setTraceSink(TraceSink sink);
    void setPacing(int bytesPerSecond);

    // Fault switches.
    void setSilent(bool silent);
    void setReplyDelay(int ms);
    void setSplitPositions(const QVector<int>& positions); // every reply cut at these offsets
    void setGarbageReplies(bool garbage); // replies replaced by noise of the same length
    void cutAfterBytes(qint64 bytes); // cable pull after this many more bytes to the host
    void cutAtCommand(const QString& command); // cable pull when this command arrives
    void injectToHost(const QByteArray& bytes); // unsolicited bytes, sent as they are
    void setFatalStatus(bool on); // status lines carry the "!" exception mark
    void setDoorOpen(bool on);
    void setChillerOff(bool on);
    void setLimitHit(bool on);

    // What the machine has seen.
    QByteArray receivedBytes() const;
    QStringList receivedLines() const; // G-code lines accepted into the buffer, in order
    int executedLineCount() const;
    int statusRepliesSent() const;
    int readyGrantsSent() const;
    qint64 bytesSentToHost() const;
    bool bufferOverflowed() const;
    struct Position {
        double x = 0, y = 0, z = 0;
    };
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

    struct Reply {
        QByteArray bytes;
        qint64 cutAfter = -1; // cable pull after this many bytes of the reply
        bool raw = false; // sent as is: no split, garbage, silence or delay
    };
    void send(const QByteArray& bytes) { sendReply(Reply { bytes, -1, false }); }
    void sendReply(Reply reply);
    void streamBytes(const QByteArray& bytes);
    QByteArray statusLine() const;
    void requestUnplug();
    double headZ() const; // with the lock held
    bool commandCutsLine(const QString& line);

    mutable std::mutex mutex;
    Options opts;
    QByteArray received;

private:
    struct Move {
        QString line;
        int bytes = 0;
        double fromX = 0, fromY = 0, fromZ = 0, toX = 0, toY = 0, toZ = 0;
        Clock::time_point start, end;
    };

    void machineLoop();
    void drainThenUnplug();
    void writerLoop();
    void writePaced(const QByteArray& data, qint64 cutAfter);
    void advanceMotion(Clock::time_point now);
    void startNextLine(Clock::time_point now);
    void grantIfRoom();
    int bufferedBytes() const;
    void stopMotion();
    void currentPosition(double& px, double& py, double& pz) const;
    void wake();
    void trace(Direction direction, const QByteArray& bytes);

    PseudoTerminal pty;
    QString linkDir;
    QString linkPath;
    std::thread machineThread;
    std::thread writerThread;
    int wakeFd = -1;
    std::atomic<bool> running { false };
    std::atomic<bool> unplugRequested { false };
    std::condition_variable outputReady;
    std::deque<Reply> output;
    TraceSink traceSink;
    bool hostOpen = false;

    // Faults.
    bool silent = false;
    int replyDelayMs = 0;
    QVector<int> splitPositions;
    bool garbage = false;
    qint64 cutAfterTotal = -1;
    QString cutCommand;
    bool fatalStatus = false;
    bool doorOpen = false, chillerOff = false, limitHit = false;

    // Streaming state.
    QByteArray partialLine;
    std::deque<Move> queue;
    bool moving = false;
    Move current;
    bool readyPending = false;
    bool stopReported = false;
    bool relative = false;
    bool rapid = true;
    double feed = 0;
    double posX = 0, posY = 0, posZ = 0;
    bool overflowed = false;
    QStringList lines;
    int executed = 0;
    int statusSent = 0;
    int readySent = 0;
    std::atomic<qint64> sentTotal { 0 };
};
