#pragma once

// Streams G-code text to the machine under its buffer-grant flow control, asks for the machine's status while
// idle, and decodes the replies into a StatusReport; a machine behavior owns one and drives it with poll().
// What to send and what an answer means is decided by its LineQueue; this class reads, writes, keeps the
// clocks and logs.

#include "linequeue.h"
#include "statusline.h"
#include "statusreport.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTime>

class Device;

class SerialManager : public QObject {
public:
    // Received text without a line end is kept up to this many characters; older text is dropped beyond it.
    static constexpr int kReceiveBufferLimit = 64 * 1024;

    using LineCounters = LineQueue::Counters;

    explicit SerialManager(Device* device);
    ~SerialManager() override;

    void setBufferCapacity(int n) { lines.setCapacity(n); }
    static int longestLine(int grant) { return LineQueue::longestLine(grant); }
    int lineLimit() const { return lines.lineLimit(); }
    // How queued text is cut into the pieces a grant takes: whole lines (the default), or filled to the
    // grant's last byte across line ends. Filling moves a few more bytes per grant but, when the queue is
    // dropped mid-job, leaves a half line in the machine; it is kept only to measure what whole lines cost.
    void setWholeLinePieces(bool whole) { lines.setWholeLinePieces(whole); }
    int setReadSize(int n);

    // Queues a text as one unit. The caller's string is rewritten: runs of newlines folded, white space
    // trimmed.
    void queue_gcode_line(QString& gcode);
    // The same for a text the caller lets go of: it becomes the queue without a copy, which counts for a
    // program of many megabytes.
    void queue_gcode_line(QString&& gcode);
    void reset();
    bool isQueueEmpty() const { return lines.isEmpty(); }
    bool setPause(bool pause);

    // One step of receiving and sending; the behavior calls it every few milliseconds while the port is open.
    void poll();
    // Bytes from the machine that a direct exchange read from the port but that belong to polling (status
    // lines, READY grants): taken exactly as a poll step takes what it reads, without sending anything.
    void deliver(const QByteArray& bytes);
    // How long an owed status or stop reply is waited for without a byte before polling goes on.
    void setStatusReplyBound(int ms) { status_reply_bound_ms = ms; }
    // How long queued lines may go without a grant before one warning says that the machine grants nothing.
    void setGrantStallBound(int ms) { grant_stall_bound_ms = ms; }
    // How long a job's unanswered lines may go without a byte from the machine before the job is ended.
    void setJobSilenceBound(int ms) { job_silence_bound_ms = ms; }
    // Why the last job failed, once: the reason is handed out and forgotten. A job fails when it is ended
    // before all its lines were answered (the machine stopped it, failed on it, or stopped answering), or
    // when the machine flagged any of its lines with an error (the result names them). Empty when no job
    // failed since the last call.
    QString takeJobFailure();
    // True while lines of the last queued text are unanswered and the job is watched.
    bool isJobWatched() const { return lines.isJobWatched(); }

    qreal sendingRate() { return lines.sendingShare(); }
    qreal processRate();

    StatusReport status() const;
    StatusReport requestStatus();
    QTime lastStatusTime() const;
    void parseStatusLine(const QString& line);

    // Read-only views of the link's state, for diagnostics and tests.
    QString txBuffer() const { return lines.pending(); }
    QString rxBuffer() const { return rx_buffer; }
    int grant() const { return lines.grant(); }
    int jobSize() const { return lines.jobSize(); }
    bool isJobActive() const { return lines.isJobActive(); }
    bool forceReadMode() const { return force_read_mode; }
    LineCounters counters() const { return lines.counters(); }

private:
    void setForceReadMode(bool on);
    bool takeIncoming(QByteArray bytes);
    void receive(const QByteArray& bytes);
    void transmit();
    void writeChunk();
    void requestReady(const QString& logPrefix, const QString& logSuffix);
    qint64 writeText(const QString& text);
    void queueText(QString& gcode, bool take);
    void watchGrants();
    void watchJob();
    void endJob(const QString& why, bool stop);

    Device* device;
    LineQueue lines;
    int read_size = 256;
    QString rx_buffer;
    StatusReport m_status;
    int last_ready_request = 0;
    QTime last_status_clock;
    QElapsedTimer status_request_clock;
    bool force_read_mode = false;
    int force_read_count = 0;
    double last_x = 0.0;
    double last_y = 0.0;
    // Set once a receive-buffer overflow has been reported; cleared when a complete line arrives.
    bool rx_overflow_reported = false;
    // What the reply wait is for: a status request or a stop (bounded) or a job's line (not bounded), and
    // how long it has gone without a byte.
    bool reply_wait_bounded = false;
    QElapsedTimer reply_wait_clock;
    int status_reply_bound_ms = 3000;
    // Lines wait for the next grant: since when, and whether the stall has been reported.
    bool grant_waiting = false;
    bool grant_stall_reported = false;
    QElapsedTimer grant_wait_clock;
    int grant_stall_bound_ms = 10000;
    // A job's lines are outstanding: since when the machine has sent nothing, and why the job was ended.
    QElapsedTimer job_silence_clock;
    int job_silence_bound_ms = 120000;
    QString job_failure;
    QString machine_ended_job; // set from a status line, acted on by watchJob()
};
