#pragma once

// Streams G-code text to the machine under its buffer-grant flow control, asks for the machine's status while
// idle, and decodes the replies into a StatusReport; a machine behavior owns one and drives it with poll().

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

    struct LineCounters {
        int total = 0; // newlines in the current job's text
        int sent = 0; // newlines written for it
        int received = 0; // newlines received since it was queued
    };

    explicit SerialManager(Device* device);
    ~SerialManager() override;

    void setBufferCapacity(int n);
    // Bytes the machine's input buffer holds; with the grant it sets the longest line that can be queued. Until
    // it is set, the buffer is taken to hold four grants, as both families' machines do.
    void setInputBufferSize(int n) { input_buffer_size = n; }
    // The longest line, in bytes with its line end, that the machine always takes whole: it grants only while
    // a whole grant fits beside what it holds, so the last piece of a line must find a grant's room left,
    // however the line falls across grants.
    static int longestLine(int grant, int inputBuffer) { return inputBuffer - grant + 1; }
    int lineLimit() const
    {
        return longestLine(buffer_capacity, input_buffer_size > 0 ? input_buffer_size : 4 * buffer_capacity);
    }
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
    // Why the last job was ended before all its lines were answered (the machine stopped it, or stopped
    // answering), once: the reason is handed out and forgotten. Empty when no job failed since the last call.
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

    Device* device;
    int buffer_capacity = 64;
    int input_buffer_size = 0;
    int read_size = 256;
    QString rx_buffer;
    QString tx_buffer;
    // Queued text starts at this index of tx_buffer: what has gone out is passed over, not cut off, and the
    // buffer is compacted only once the sent part outweighs the rest, so that taking text off the head costs
    // the same for a job of any length.
    int tx_head = 0;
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
    bool job_watched = false;
    int job_lines = 0; // lines of the watched text that the machine answers
    int status_requests_in_job = 0; // status requests sent since it was queued; their replies are not its
    int job_answers_before = 0; // answers still owed to the text queued before it when it was queued
    QElapsedTimer job_silence_clock;
    int job_silence_bound_ms = 120000;
    QString job_failure;
    QString machine_ended_job; // set from a status line, acted on by watchJob()
};
