// The line queue's decisions: taking a text, cutting it into pieces under a grant, counting what went out and
// what came back, and matching the watched job's answers to its lines.

#include "linequeue.h"

#include "linelength.h"

#include <QtGlobal>
#include <utility>

namespace {
// UTF-8 bytes of the character that starts at index i; units receives how many code units it spans.
int utf8Width(const QString& text, int i, int* units)
{
    const QChar c = text.at(i);
    *units = 1;
    if (c.unicode() < 0x80)
        return 1;
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
        *units = 2;
    return text.midRef(i, *units).toUtf8().size();
}

// Whether the machine answers a line: one with something on it that does not begin with "~" (the resume goes
// out alone and its line end completes an empty line, which is not answered).
bool isAnsweredLine(const QStringRef& line)
{
    for (const QChar c : line) {
        if (!c.isSpace())
            return c != QLatin1Char('~');
    }
    return false;
}

int answeredLines(const QString& text)
{
    int answered = 0;
    int from = 0;
    while (from <= text.size()) {
        int end = text.indexOf(QLatin1Char('\n'), from);
        if (end < 0)
            end = text.size();
        if (isAnsweredLine(text.midRef(from, end - from)))
            ++answered;
        from = end + 1;
    }
    return answered;
}

// Every run of line ends becomes one, in place: a large job is neither copied nor, without a run, touched.
void foldNewlines(QString& text)
{
    if (!text.contains(QLatin1String("\n\n")))
        return;
    QChar* const chars = text.data();
    const int size = text.size();
    int kept = 0;
    for (int i = 0; i < size; ++i) {
        if (chars[i] == QLatin1Char('\n') && kept > 0 && chars[kept - 1] == QLatin1Char('\n'))
            continue;
        chars[kept++] = chars[i];
    }
    text.truncate(kept);
}
}

LineQueue::Taken LineQueue::queue(QString& gcode, bool take, bool linkOpen, QString* refusal)
{
    foldNewlines(gcode);
    // Answers still owed to what went out before this text: the rest of a watched text (a job's prelude) and
    // a status request whose reply is on its way. They arrive first and are not this text's.
    const int owedBefore
        = (jobWatched ? qMax(0, jobLineCount + jobAnswersBefore - answersToJob()) : 0) + (replyOwed ? 1 : 0);
    jobLineCount = 0;
    jobAnswered = false;
    // The counters follow the most recent text, also one that ends up queuing nothing.
    totalNewlines = gcode.count(QLatin1Char('\n'));
    sentNewlines = 0;
    receivedNewlines = 0;
    replyOwed = false;

    if (gcode.isEmpty() || !linkOpen)
        return Taken::Nothing;
    gcode = std::move(gcode).trimmed(); // in place when the text is not shared: a large job is not copied
    // A text of white space alone would go out as a bare line end, which the machine never answers; the link
    // would then wait for a reply for ever.
    if (gcode.isEmpty() || gcode.startsWith(QLatin1Char('%')))
        return Taken::Nothing;

    if (gcode.startsWith(QLatin1Char('!'))) {
        clearQueue();
        buffer = QStringLiteral("!\n");
        jobChars = 2;
        jobActive = true;
        unwatch();
        return Taken::Stop;
    }

    // A line the machine cannot hold whole would leave the job waiting for a grant that never comes, with the
    // line half sent: the whole text is refused, so that no part of a job goes out that cannot be finished.
    const LineLength::LongLine longLine = LineLength::firstLongerThan(gcode, lineLimit());
    if (longLine.line > 0) {
        if (refusal)
            *refusal = LineLength::reason(longLine.line, longLine.bytes, lineLimit());
        return Taken::TooLong;
    }

    const bool query = gcode == QLatin1String("?");
    if (!query) {
        // Every line of the text is to be answered: the job is watched until it is.
        jobAnswersBefore = owedBefore;
        jobAnswersStart = answersReceived;
        jobStatusStart = statusRequestsSent;
        jobWatched = true;
        jobLineCount = answeredLines(gcode);
        jobStart = taken + (buffer.size() - head);
        linesInFlight.clear();
        jobLinesWritten = 0;
        flagged.clear();
        flaggedCount = 0;
    }
    jobActive = true;
    jobChars += gcode.size() + 1;
    if (isEmpty()) {
        clearQueue();
        if (take) {
            // The caller's text becomes the queue: a large job is held once, not copied beside itself.
            buffer = std::move(gcode);
            gcode = QString();
            buffer += QLatin1Char('\n');
        } else {
            buffer = gcode + QLatin1Char('\n');
        }
    } else if (take && gcode.size() > buffer.size() - head) {
        // A large text behind a short one (a job behind its prelude): the short rest goes in front of the
        // text, so that the queue does not grow a copy of the job beside the job.
        gcode.prepend(buffer.midRef(head));
        buffer = std::move(gcode);
        gcode = QString();
        head = 0;
        buffer += QLatin1Char('\n');
    } else {
        buffer += gcode;
        buffer += QLatin1Char('\n');
    }
    return query ? Taken::Query : Taken::Job;
}

void LineQueue::reset()
{
    clearQueue();
    jobChars = 0;
    jobActive = false;
    unwatch();
}

void LineQueue::dropQueued()
{
    clearQueue();
    jobChars = 0;
    jobActive = false;
}

void LineQueue::clearQueue()
{
    taken += buffer.size() - head; // dropped text counts as taken: positions stay in one count
    buffer.clear();
    head = 0;
}

void LineQueue::unwatch()
{
    jobWatched = false;
    linesInFlight.clear();
}

void LineQueue::consume(int chars)
{
    taken += chars;
    head += chars;
    if (head >= buffer.size()) {
        clearQueue();
    } else if (head > 4096 && head > buffer.size() / 2) {
        // Moves fewer characters than have gone out since the last compaction: constant time per character.
        buffer.remove(0, head);
        head = 0;
    }
}

int LineQueue::waitingLines() const { return buffer.midRef(head).count(QLatin1Char('\n')); }

int LineQueue::pieceFitting(int room) const
{
    const int pending = buffer.size() - head;
    int chars = 0;
    int bytes = 0;
    int wholeLines = 0;
    while (chars < pending) {
        int units = 1;
        const int width = utf8Width(buffer, head + chars, &units);
        if (bytes + width > room)
            break;
        bytes += width;
        chars += units;
        if (buffer.at(head + chars - 1) == QLatin1Char('\n'))
            wholeLines = chars;
    }
    // A line longer than a whole grant cannot be queued (lineLimit()); were one there, it would go out in
    // pieces rather than hold the queue for ever.
    if (wholeLinePieces && (wholeLines > 0 || room < capacity))
        return wholeLines;
    return chars;
}

QString LineQueue::nextPiece()
{
    const int chars = pieceFitting(granted);
    if (chars == 0) {
        granted = 0; // the rest of the grant is too small for the next line: a fresh one is asked for
        return QString();
    }
    return buffer.mid(head, chars);
}

LineQueue::Written LineQueue::wrote(const QString& piece, qint64 bytes)
{
    Written written;
    if (bytes < 0)
        return written;
    // Only characters whose bytes all went out leave the queue.
    int consumed = 0;
    qint64 consumedBytes = 0;
    const int chars = qMin(piece.size(), buffer.size() - head);
    while (consumed < chars) {
        int units = 1;
        const int width = utf8Width(buffer, head + consumed, &units);
        if (consumedBytes + width > bytes)
            break;
        consumedBytes += width;
        consumed += units;
    }
    written.text = buffer.mid(head, consumed);
    recordSentLines(written.text, taken, sentTail);

    // Once a piece completes a line, the next one waits for the machine's reply; a line that begins with "~"
    // expects none, and neither does the bare line end that follows a stop sent alone (the machine answered
    // the "!" itself when it came).
    sentTail += written.text;
    const int lastNewline = sentTail.lastIndexOf(QLatin1Char('\n'));
    if (lastNewline >= 0) {
        const QStringRef completed = sentTail.leftRef(lastNewline);
        written.completesLine = true;
        written.awaitsReply = !completed.isEmpty() && !completed.startsWith(QLatin1Char('~'));
        written.replyBounded = completed.startsWith(QLatin1Char('!'));
        sentTail = sentTail.mid(lastNewline + 1);
    }

    sentNewlines += written.text.count(QLatin1Char('\n'));
    consume(consumed);
    granted -= int(bytes);
    // A rest of the grant that cannot take the next line is given up now, so that the next grant is asked for
    // as soon as the reply is in, as when a grant is used to its last byte.
    if (granted > 0 && !isEmpty() && pieceFitting(granted) == 0)
        granted = 0;
    written.grantUsedUp = granted < 1;
    return written;
}

void LineQueue::wroteAlone(qint64 bytes)
{
    consume(int(qMax<qint64>(0, bytes)));
    sentTail.clear();
}

void LineQueue::wroteStatusRequest(qint64 bytes)
{
    granted -= int(bytes);
    replyOwed = true;
    totalNewlines += 1;
    sentNewlines += 1;
    ++statusRequestsSent;
}

void LineQueue::received(const QString& text)
{
    replyOwed = false;
    receivedNewlines += text.count(QLatin1Char('\n'));
}

bool LineQueue::finishSending()
{
    if (!jobActive || !isEmpty())
        return false;
    jobChars = 0;
    jobActive = false;
    return true;
}

int LineQueue::answersToJob() const
{
    return int(answersReceived - jobAnswersStart - (statusRequestsSent - jobStatusStart)) - jobAnswersBefore;
}

// The watched job's answered lines among those a piece completes, kept until answered so that an answer
// flagging an error can name its line. pieceStart is where the piece begins in the count of taken
// characters; tailBefore is the part of a line that went out before it.
void LineQueue::recordSentLines(const QString& sent, qint64 pieceStart, const QString& tailBefore)
{
    if (!jobWatched)
        return;
    int from = 0;
    for (int end = sent.indexOf(QLatin1Char('\n')); end >= 0; end = sent.indexOf(QLatin1Char('\n'), from)) {
        const qint64 lineStart = from == 0 ? pieceStart - tailBefore.size() : pieceStart + from;
        const QString line = from == 0 ? tailBefore + sent.mid(0, end) : sent.mid(from, end - from);
        from = end + 1;
        if (lineStart < jobStart || !isAnsweredLine(QStringRef(&line)))
            continue;
        linesInFlight.emplace_back(++jobLinesWritten, line.trimmed());
    }
}

// An answer that belongs to the watched job answers its oldest line still in flight (the machine carries
// lines out in order); one with an error letter names that line in the job's result.
QString LineQueue::answered(const StatusLine& answer)
{
    ++answersReceived;
    if (!jobWatched)
        return QString();
    const int ordinal = answersToJob();
    if (ordinal < 1)
        return QString(); // the prelude's or a status request's
    QString line;
    while (!linesInFlight.empty() && linesInFlight.front().first <= ordinal) {
        if (linesInFlight.front().first == ordinal)
            line = linesInFlight.front().second;
        linesInFlight.pop_front();
    }
    QStringList errors;
    if (answer.badNumberError)
        errors << QStringLiteral("Bad Number Error");
    if (answer.commandLetterError)
        errors << QStringLiteral("Command Letter Error");
    if (answer.unsupportedError)
        errors << QStringLiteral("Unsupported Error");
    if (errors.isEmpty())
        return QString();
    ++flaggedCount;
    const QString named = (line.isEmpty() ? QStringLiteral("line %1").arg(ordinal)
                                          : QStringLiteral("line %1 \"%2\"").arg(ordinal).arg(line))
        + QStringLiteral(" (%1)").arg(errors.join(QStringLiteral(", ")));
    constexpr int kNamed = 5; // the result names the first few; the count says how many there were
    if (flagged.size() < kNamed)
        flagged << named;
    return named;
}

QString LineQueue::flaggedLines() const
{
    QString text = flagged.join(QStringLiteral(", "));
    if (flaggedCount > flagged.size())
        text += QStringLiteral(" and %1 more").arg(flaggedCount - flagged.size());
    return text;
}

bool LineQueue::takeAnsweredJob(QString* failure)
{
    if (!jobWatched || answersToJob() < jobLineCount || !isEmpty())
        return false;
    unwatch();
    jobAnswered = true;
    if (flaggedCount > 0 && failure) {
        *failure = QStringLiteral("The job ran to its end, but the machine flagged %1 of its %2 lines with an error "
                                  "and did not carry them out: %3.")
                       .arg(flaggedCount)
                       .arg(jobLineCount)
                       .arg(flaggedLines());
    }
    return true;
}

QString LineQueue::endJob(const QString& why, bool stopSent)
{
    const int unanswered = qBound(0, jobLineCount - answersToJob(), jobLineCount);
    const QString failure = QStringLiteral("The job was ended: %1, with %2 of its %3 lines unanswered%4%5.")
                                .arg(why)
                                .arg(unanswered)
                                .arg(jobLineCount)
                                .arg(stopSent ? QStringLiteral("; a stop was sent") : QString())
                                .arg(flaggedCount > 0 ? QStringLiteral("; the machine had flagged %1 with an error: %2")
                                                            .arg(flaggedCount)
                                                            .arg(flaggedLines())
                                                      : QString());
    unwatch();
    return failure;
}

double LineQueue::sendingShare() const
{
    if (jobChars == 0)
        return -1;
    if (totalNewlines == 0)
        return sentNewlines == 0 ? 0.0 : 1.0;
    return qBound(0.0, double(sentNewlines) / double(totalNewlines), 1.0);
}

bool LineQueue::answeredShare(double* share) const
{
    if (totalNewlines == 0)
        return false;
    if (jobLineCount > 0) {
        // A job: the share of its own lines answered. The answers still owed to what went before it (its
        // prelude) and the replies to status requests are not its, so its last answer is its last line's.
        *share = jobAnswered ? 1.0 : double(answersToJob()) / double(jobLineCount);
        return true;
    }
    // A status request whose reply is still on its way is not part of the text: counting it would leave an idle
    // machine's progress short of complete whenever the request went out just before this call.
    const int expected = totalNewlines - (replyOwed ? 1 : 0);
    if (expected <= 0)
        return false;
    *share = double(receivedNewlines) / double(expected);
    return true;
}
