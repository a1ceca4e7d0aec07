#pragma once

// The decisions of the line queue, without a port or a clock: how a text is taken into the queue, how much of
// it goes out under the machine's grant, which answers belong to the watched job and which of its lines they
// answer, the newline counters and the progress share. The serial manager owns one, does the reading, writing,
// timing and logging, and asks it what to do; tests drive it from tables.

#include "statusline.h"

#include <QString>
#include <QStringList>
#include <deque>
#include <utility>

class LineQueue {
public:
    struct Counters {
        int total = 0; // newlines in the current text
        int sent = 0; // newlines written for it
        int received = 0; // newlines received since it was queued
    };

    // What queue() made of a text.
    enum class Taken {
        Nothing, // empty, white space, a "%" line, or the link is closed: nothing queued
        TooLong, // refused: a line cannot go out whole under one grant (refusal says which)
        Stop, // a stop, which replaced whatever was queued
        Query, // a status request
        Job, // lines the machine answers, watched until they are
    };

    // What went out of a piece that was written, and what the link waits for after it.
    struct Written {
        QString text; // the characters whose bytes all went out: they have left the queue
        bool completesLine = false; // a line end went out
        bool awaitsReply = false; // the completed line is answered: wait for the reply before sending more
        bool replyBounded = false; // that reply is a stop's, whose wait is bounded
        bool grantUsedUp = false; // nothing is left of the grant (or the rest was given up): ask for a new one
    };

    void setCapacity(int bytes) { capacity = bytes; }
    int grantSize() const { return capacity; }
    // The longest line, in bytes with its line end, that goes out under a grant of this size: a line goes out
    // only when it fits the grant whole, so the machine never holds a part of a line that a later byte (a
    // status request, the next job) could complete into a different command.
    static int longestLine(int grant) { return grant; }
    int lineLimit() const { return longestLine(capacity); }
    void setWholeLinePieces(bool whole) { wholeLinePieces = whole; }

    // Takes a text as one unit: runs of newlines folded, white space trimmed (the caller's string is rewritten,
    // and with take it becomes the queue without a copy). linkOpen false queues nothing, but the counters still
    // follow the text.
    Taken queue(QString& text, bool take, bool linkOpen, QString* refusal = nullptr);
    // Drops the queue and stops watching, as after a stop took effect or an exception.
    void reset();
    // Drops the queue without ending the watch, as when the machine reports an exception: the watch then
    // ends the job with the machine's reason.
    void dropQueued();

    bool isEmpty() const { return head >= buffer.size(); }
    QString pending() const { return buffer.mid(head); }
    int pendingChars() const { return buffer.size() - head; }
    QChar first() const { return isEmpty() ? QChar() : buffer.at(head); }
    int waitingLines() const;

    // The grant: a READY renews it to its full size; what was left of the previous one is gone.
    int grant() const { return granted; }
    void renewGrant() { granted = capacity; }
    // How many characters of the queue's head go out under a grant of room bytes: whole characters whose
    // UTF-8 form fits, and, with whole-line pieces, only up to the last line end that fits.
    int pieceFitting(int room) const;
    // The piece the grant takes now; empty when the next line does not fit the rest of it, in which case the
    // rest is given up so that a fresh grant is asked for.
    QString nextPiece();
    // A piece was written and bytes of it went out (negative: nothing did).
    Written wrote(const QString& piece, qint64 bytes);
    // A stop or resume character at the head went out on its own, without a grant.
    void wroteAlone(qint64 bytes);
    // A status request of this many bytes went out from the grant; its reply is owed until bytes come.
    void wroteStatusRequest(qint64 bytes);

    // Bytes came from the machine: an owed status reply is on its way; newlines count as received.
    void received(const QString& text);
    // An answer line of the status grammar; returns, for an answer that flags one of the job's lines with an
    // error, the job's line it names ("line 2 "G1X2Q5" (Command Letter Error)"), else empty.
    QString answered(const StatusLine& answer);

    // The text queued has all gone out: returns true once, when a text was under way.
    bool finishSending();
    // A watched job's every line answered and nothing left to send: it stops being watched (true), and
    // failure receives the result when the machine flagged some of its lines.
    bool takeAnsweredJob(QString* failure);
    // Ends the watched job before its end: the failure text, naming why, what was left unanswered and the
    // lines flagged so far.
    QString endJob(const QString& why, bool stopSent);
    // The job was stopped on purpose: what is left unanswered is no failure.
    void unwatch();

    bool isJobWatched() const { return jobWatched; }
    bool isJobActive() const { return jobActive; }
    int jobSize() const { return jobChars; }
    int jobLines() const { return jobLineCount; }
    bool statusReplyOwed() const { return replyOwed; }
    // Answers received that belong to the watched job.
    int answersToJob() const;
    Counters counters() const { return { totalNewlines, sentNewlines, receivedNewlines }; }

    // The share of the queued text sent, or -1 when no text is under way.
    double sendingShare() const;
    // The share of the text answered: for a job, its own lines answered (1 once all were); for another text
    // (a status request, a stop), newlines received over those expected. False when there is nothing to
    // measure (no text, or only a status request whose reply is still owed).
    bool answeredShare(double* share) const;

private:
    void clearQueue();
    void consume(int chars);
    void recordSentLines(const QString& sent, qint64 pieceStart, const QString& tailBefore);
    QString flaggedLines() const;

    int capacity = 64;
    bool wholeLinePieces = true;
    QString buffer;
    // Queued text starts at this index of buffer: what has gone out is passed over, not cut off, and the
    // buffer is compacted only once the sent part outweighs the rest, so that taking text off the head costs
    // the same for a job of any length.
    int head = 0;
    // Characters taken off the queue since it was made, and where the watched job's text begins in that
    // count: which written lines are the job's.
    qint64 taken = 0;
    qint64 jobStart = 0;
    int granted = 0;
    int jobChars = 0;
    bool jobActive = false;
    int totalNewlines = 0;
    int sentNewlines = 0;
    int receivedNewlines = 0;
    // The part of a line written so far, from its start.
    QString sentTail;
    // A status request has gone out and no reply byte has come since.
    bool replyOwed = false;
    // The watched job. Answers are counted as lines of the status grammar (console and ignored lines are
    // none), from the moment the job was queued; status requests sent since then are answered among them.
    bool jobWatched = false;
    int jobLineCount = 0; // lines of the most recent text that the machine answers; 0 when it was no job
    bool jobAnswered = false; // every one of them has been answered (later status replies change nothing)
    qint64 answersReceived = 0;
    qint64 statusRequestsSent = 0;
    qint64 jobAnswersStart = 0;
    qint64 jobStatusStart = 0;
    int jobAnswersBefore = 0; // answers still owed to what was sent before the job when it was queued
    // The job's answered lines written and not yet answered, with their place among the job's answered lines
    // (the machine holds a few at a time), and the lines it flagged with an error.
    std::deque<std::pair<int, QString>> linesInFlight;
    int jobLinesWritten = 0;
    QStringList flagged;
    int flaggedCount = 0;
};
