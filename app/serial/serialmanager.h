#pragma once

// Streams G-code text to the machine under its buffer-grant flow control, asks for the machine's status while
// idle, and decodes the replies into a StatusReport; a machine behavior owns one and drives it with poll().

#include "statusline.h"
#include "statusreport.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTime>
#include <deque>
#include <utility>

class Device;

class SerialManager : public QObject {
public:
    // Received text without a line end is kept up to this many characters; older text is dropped beyond it.
    static constexpr int kReceiveBufferLimit = 64 * 1024;

    struct LineCounters {
        int total = 0; // newlines in the current job's text
        int sent = 0; // newlines written for it
        int received = 0; // newlines received since it was queued
    };

    explicit SerialManager(Device* device);
    ~SerialManager() override;

    void setBufferCapacity(int n);
    // The longest line, in bytes with its line end, that goes out under a grant of this size: a line goes out
    // only when it fits the grant whole, so the machine never holds a part of a line that a later byte (a
    // status request, the next job) could complete into a different command.
    static int longestLine(int grant) { return grant; }
    int lineLimit() const { return longestLine(buffer_capacity); }
    // How queued text is cut into the pieces a grant takes: whole lines (the default), or filled to the
    // grant's last byte across line ends. Filling moves a few more bytes per grant but, when the queue is
    // dropped mid-job, leaves a half line in the machine; it is kept only to measure what whole lines cost.
    void setWholeLinePieces(bool whole) { whole_line_pieces = whole; }
    int setReadSize(int n);

    // Queues a text as one unit. The caller's string is rewritten: runs of newlines folded, white space
    // trimmed.
    void queue_gcode_line(QString& gcode);
    // The same for a text the caller lets go of: it becomes the queue without a copy, which counts for a
    // program of many megabytes.
    void queue_gcode_line(QString&& gcode);
    void reset();
    bool isQueueEmpty() const;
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
    bool isJobWatched() const { return job_watched; }

    qreal sendingRate();
    qreal processRate();

    StatusReport status() const;
    StatusReport requestStatus();
    QTime lastStatusTime() const;
    void parseStatusLine(const QString& line);

    // Read-only views of the link's state, for diagnostics and tests.
    QString txBuffer() const { return tx_buffer.mid(tx_head); }
    QString rxBuffer() const { return rx_buffer; }
    int grant() const { return nRequested; }
    int jobSize() const { return job_size; }
    bool isJobActive() const { return job_active; }
    bool forceReadMode() const { return force_read_mode; }
    LineCounters counters() const { return { total_new_line, send_new_line, recieve_new_line }; }

private:
    void setForceReadMode(bool on);
    bool takeIncoming(QByteArray bytes);
    void receive(const QByteArray& bytes);
    void transmit();
    void writeChunk();
    int pieceFitting(int room) const;
    void requestReady(const QString& logPrefix, const QString& logSuffix);
    qint64 writeText(const QString& text);
    bool queueEmpty() const { return tx_head >= tx_buffer.size(); }
    void queueText(QString& gcode, bool take);
    void clearQueue();
    void consume(int chars);
    void watchGrants();
    void watchJob();
    void endJob(const QString& why, bool stop);
    // Answers received that belong to the watched text.
    int answersToJob() const;
    // The lines a chunk completes that the watched job's answers will refer to, and what an answer says of
    // its line.
    void recordSentLines(const QString& sent, qint64 pieceStart, const QString& tailBefore);
    void takeJobAnswer(const StatusLine& answer);
    QString flaggedLines() const;

    Device* device;
    int buffer_capacity = 64;
    bool whole_line_pieces = true;
    int read_size = 256;
    QString rx_buffer;
    QString tx_buffer;
    // Queued text starts at this index of tx_buffer: what has gone out is passed over, not cut off, and the
    // buffer is compacted only once the sent part outweighs the rest, so that taking text off the head costs
    // the same for a job of any length.
    int tx_head = 0;
    // Characters taken off the queue since the manager was made, and where the watched job's text begins in
    // that count: which written lines are the job's.
    qint64 tx_taken = 0;
    qint64 job_start = 0;
    int nRequested = 0;
    int job_size = 0;
    bool job_active = false;
    StatusReport m_status;
    int last_ready_request = 0;
    int total_new_line = 0;
    int send_new_line = 0;
    int recieve_new_line = 0;
    QTime last_status_clock;
    QElapsedTimer status_request_clock;
    QString sent_tail;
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
    // A status request has gone out and no reply byte has come since; the progress rate leaves it out.
    bool status_reply_owed = false;
    // Lines wait for the next grant: since when, and whether the stall has been reported.
    bool grant_waiting = false;
    bool grant_stall_reported = false;
    QElapsedTimer grant_wait_clock;
    int grant_stall_bound_ms = 10000;
    // A job's lines are outstanding: since when the machine has sent nothing, and why the job was ended.
    // Answers are counted as lines of the status grammar (console and ignored lines are none), from the
    // moment the job was queued; status requests sent since then are answered among them.
    bool job_watched = false;
    int job_lines = 0; // lines of the most recent text that the machine answers; 0 when it was no job
    bool job_answered = false; // every one of them has been answered (later status replies change nothing)
    qint64 answers_received = 0; // answer lines since the manager was made
    qint64 status_requests_sent = 0; // status requests since the manager was made
    qint64 job_answers_start = 0; // answers_received when the job was queued
    qint64 job_status_start = 0; // status_requests_sent when the job was queued
    int job_answers_before = 0; // answers still owed to what was sent before the job when it was queued
    // The job's answered lines written and not yet answered, with their place among the job's answered
    // lines (the machine holds a few at a time), and the lines it flagged with an error.
    std::deque<std::pair<int, QString>> job_lines_in_flight;
    int job_lines_written = 0;
    QStringList job_flagged;
    int job_flagged_count = 0;
    QElapsedTimer job_silence_clock;
    int job_silence_bound_ms = 120000;
    QString job_failure;
    QString machine_ended_job; // set from a status line, acted on by watchJob()
};
