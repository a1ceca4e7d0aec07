// The serial manager's queue and its transmission under the machine's grants, and the progress rates. The
// receive side and the watch over a job's answers are in serialreplies.cpp.

#include "serialmanager.h"

#include "device.h"
#include "linelength.h"
#include "machinedebug.h"
#include "protocol.h"
#include "seriallog.h"

#include <QDateTime>
#include <QtGlobal>
#include <cmath>
#include <utility>

namespace {
using Protocol::Ready;
const char kRequestReady[] = { Protocol::RequestReady, 0 };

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

QString decimal(qint64 value) { return QString::number(value); }

// Lines of a text the machine answers: every line with something on it, but one that begins with "~" (the
// resume goes out alone and its line end completes an empty line, which is not answered).
int answeredLines(const QString& text)
{
    int answered = 0;
    bool lineStart = true;
    bool counted = false;
    for (const QChar c : text) {
        if (c == QLatin1Char('\n')) {
            lineStart = true;
            counted = false;
            continue;
        }
        if (counted || c.isSpace())
            continue;
        if (!(lineStart && c == QLatin1Char('~')))
            ++answered;
        counted = true; // the first character decides
        lineStart = false;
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

SerialManager::SerialManager(Device* device)
    : device(device)
{
    last_status_clock = QTime::currentTime();
    status_request_clock.start();
    reply_wait_clock.start();
}

SerialManager::~SerialManager() = default;

void SerialManager::setBufferCapacity(int n) { buffer_capacity = n; }

int SerialManager::setReadSize(int n)
{
    read_size = n;
    return n;
}

void SerialManager::setForceReadMode(bool on)
{
    force_read_mode = on;
    if (on)
        reply_wait_clock.restart();
    MachineDebug::logStatus(
        QStringLiteral("*force read mode*"), on ? QStringLiteral("ON") : QStringLiteral("OFF"));
    if (on) {
        MachineDebug::logStatus(QStringLiteral("*force read count*"), decimal(force_read_count));
        ++force_read_count;
    }
}

void SerialManager::queue_gcode_line(QString& gcode) { queueText(gcode, false); }

void SerialManager::queue_gcode_line(QString&& gcode) { queueText(gcode, true); }

void SerialManager::queueText(QString& gcode, bool take)
{
    MachineDebug::logConsole(QStringLiteral("@SerialManager::queue_gcode_line()"));
    foldNewlines(gcode);
    setForceReadMode(false);

    // Answers still owed to what went out before this text: the rest of a watched text (a job's prelude)
    // and a status request whose reply is on its way. They arrive first and are not this text's.
    const int owedBefore = (job_watched ? qMax(0, job_lines + job_answers_before - answersToJob()) : 0)
        + (status_reply_owed ? 1 : 0);
    job_lines = 0;
    job_answered = false;
    // The counters follow the most recent text, also one that ends up queuing nothing.
    total_new_line = gcode.count(QLatin1Char('\n'));
    send_new_line = 0;
    recieve_new_line = 0;
    status_reply_owed = false;

    if (gcode.isEmpty())
        return;
    if (!device || !device->isOpen())
        return;
    gcode = std::move(gcode).trimmed(); // in place when the text is not shared: a large job is not copied
    // A text of white space alone would go out as a bare line end, which the machine never answers; the
    // link would then wait for a reply for ever.
    if (gcode.isEmpty())
        return;
    if (gcode.startsWith(QLatin1Char('%')))
        return;

    if (gcode.startsWith(QLatin1Char('!'))) {
        // A stop replaces whatever is queued and clears the machine's reported conditions.
        clearQueue();
        StatusReport fresh;
        fresh.version = m_status.version;
        fresh.note = m_status.note;
        m_status = fresh;
        tx_buffer = QStringLiteral("!\n");
        job_size = 2;
        job_active = true;
        job_watched = false; // stopped on purpose: what is left unanswered is no failure
        job_lines_in_flight.clear();
        return;
    }

    // A line the machine cannot hold whole would leave the job waiting for a grant that never comes, with the
    // line half sent: the whole text is refused, so that no part of a job goes out that cannot be finished.
    const LineLength::LongLine longLine = LineLength::firstLongerThan(gcode, lineLimit());
    if (longLine.line > 0) {
        qCWarning(lcSerial).noquote()
            << QStringLiteral("Job not queued: it %1").arg(LineLength::reason(longLine.line, longLine.bytes, lineLimit()));
        return;
    }

    if (gcode != QLatin1String("?")) {
        m_status.ready = false;
        // Every line of the text is to be answered: the job is watched until it is.
        job_answers_before = owedBefore;
        job_answers_start = answers_received;
        job_status_start = status_requests_sent;
        job_watched = true;
        job_lines = answeredLines(gcode);
        job_start = tx_taken + (tx_buffer.size() - tx_head);
        job_lines_in_flight.clear();
        job_lines_written = 0;
        job_flagged.clear();
        job_flagged_count = 0;
        machine_ended_job.clear();
        job_silence_clock.restart();
    }
    job_active = true;
    job_size += gcode.size() + 1;
    if (queueEmpty()) {
        clearQueue();
        if (take) {
            // The caller's text becomes the queue: a large job is held once, not copied beside itself.
            tx_buffer = std::move(gcode);
            gcode = QString();
            tx_buffer += QLatin1Char('\n');
        } else {
            tx_buffer = gcode + QLatin1Char('\n');
        }
    } else if (take && gcode.size() > tx_buffer.size() - tx_head) {
        // A large text behind a short one (a job behind its prelude): the short rest goes in front of the
        // text, so that the queue does not grow a copy of the job beside the job.
        gcode.prepend(tx_buffer.midRef(tx_head));
        tx_buffer = std::move(gcode);
        gcode = QString();
        tx_head = 0;
        tx_buffer += QLatin1Char('\n');
    } else {
        tx_buffer += gcode;
        tx_buffer += QLatin1Char('\n');
    }
}

void SerialManager::reset()
{
    clearQueue();
    job_size = 0;
    job_active = false;
    job_watched = false;
    job_lines_in_flight.clear();
}

void SerialManager::clearQueue()
{
    tx_taken += tx_buffer.size() - tx_head; // dropped text counts as taken: positions stay in one count
    tx_buffer.clear();
    tx_head = 0;
    grant_waiting = false;
}

void SerialManager::consume(int chars)
{
    tx_taken += chars;
    tx_head += chars;
    if (tx_head >= tx_buffer.size()) {
        clearQueue();
    } else if (tx_head > 4096 && tx_head > tx_buffer.size() / 2) {
        // Moves fewer characters than have gone out since the last compaction: constant time per character.
        tx_buffer.remove(0, tx_head);
        tx_head = 0;
    }
}

bool SerialManager::isQueueEmpty() const { return queueEmpty(); }

bool SerialManager::setPause(bool pause)
{
    if (queueEmpty())
        return false;
    m_status.paused = pause;
    return pause;
}

void SerialManager::poll()
{
    if (!device) {
        m_status.ready = false;
        return;
    }

    MachineDebug::logUpdate();
    MachineDebug::logStatus(QStringLiteral("*tx_buffer_size*"), decimal(tx_buffer.size() - tx_head));
    MachineDebug::logStatus(QStringLiteral("*nRequested_size*"), decimal(nRequested));
    MachineDebug::logStatus(QStringLiteral("1send_new_line"), decimal(send_new_line));
    MachineDebug::logStatus(QStringLiteral("2recieve_new_line"), decimal(recieve_new_line));
    MachineDebug::logStatus(QStringLiteral("3total_new_line"), decimal(total_new_line));

    device->waitForReadyRead(10);
    const bool mayTransmit = takeIncoming(device->read(read_size));
    watchGrants();
    watchJob();
    if (!mayTransmit || m_status.paused)
        return;

    transmit();
}

void SerialManager::deliver(const QByteArray& bytes)
{
    if (!bytes.isEmpty())
        takeIncoming(bytes);
}

// What a poll step does with the bytes it read, before it may send: false while a reply is still awaited.
bool SerialManager::takeIncoming(QByteArray bytes)
{
    if (!bytes.isEmpty()) {
        reply_wait_clock.restart();
        job_silence_clock.restart();
    }
    // A command-mode acknowledgement that came after its switch had stopped waiting is no reply to anything.
    bytes.replace(Protocol::Ack, QByteArray());

    if (bytes.contains(Ready)) {
        // A READY renews the grant to its full size; what was left of the previous one is gone.
        nRequested = buffer_capacity;
        grant_waiting = false;
        bytes.replace(Ready, QByteArray());
        MachineDebug::logRead(QStringLiteral("\\x12(1)"));
    }

    // Waiting for a reply: a READY alone renews the grant but is no reply. A status request or a stop whose
    // reply never comes (lost on the wire, or answered while no one was reading) must not end polling for
    // good, so that wait is bounded while no job is queued.
    if (force_read_mode && bytes.isEmpty()) {
        if (!reply_wait_bounded || !queueEmpty() || reply_wait_clock.elapsed() <= status_reply_bound_ms)
            return false;
        qCDebug(lcSerial).noquote() << QStringLiteral("No reply from the machine within %1 ms; polling goes on")
                                  .arg(status_reply_bound_ms);
    }

    setForceReadMode(false);
    if (!bytes.isEmpty()) {
        status_reply_owed = false;
        receive(bytes);
    }
    return true;
}

qint64 SerialManager::writeText(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    const qint64 written = device->write(bytes.constData());
    device->waitForBytesWritten(100);
    return written;
}

void SerialManager::requestReady(const QString& logPrefix, const QString& logSuffix)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 written = writeText(QString::fromLatin1(kRequestReady));
    if (written == 1) {
        last_ready_request = int(now);
        MachineDebug::logWrite(logPrefix + decimal(written) + QLatin1Char(']') + logSuffix);
    }
}

void SerialManager::transmit()
{
    // REQUEST_READY is timed in whole seconds: "more than 1.0" means two seconds apart, "more than 2.0"
    // three.
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    if (queueEmpty()) {
        if (nRequested < 1) {
            if (now - last_ready_request > 2)
                requestReady(QStringLiteral("Send ready char for ?... ["), QStringLiteral("\\x14(2)"));
        } else if (status_request_clock.elapsed() > 1000) {
            const qint64 written = writeText(QStringLiteral("?\n"));
            if (written != -1) {
                MachineDebug::logWrite(QLatin1Char('[') + decimal(written) + QStringLiteral("]?"));
                status_request_clock.restart();
                nRequested -= int(written);
                setForceReadMode(true);
                reply_wait_bounded = true;
                status_reply_owed = true;
                total_new_line += 1;
                ++status_requests_sent;
                send_new_line += 1;
            }
        }
        if (job_active) {
            MachineDebug::logConsole(QStringLiteral("tx_buffer is empty, job done..."));
            job_size = 0;
            job_active = false;
            m_status.ready = true;
        }
        return;
    }

    if (nRequested < 1) {
        const QChar head = tx_buffer.at(tx_head);
        if (head == QLatin1Char('!') || head == QLatin1Char('~')) {
            // Stop and resume act on the machine at once, so they go out without waiting for a grant.
            const qint64 written = writeText(QString(head));
            consume(int(qMax<qint64>(0, written)));
            sent_tail.clear();
            force_read_count = 0;
            return;
        }
        if (now - last_ready_request > 1)
            requestReady(QStringLiteral("2.0sec... ["), QStringLiteral("\\x14(1)"));
        return;
    }

    writeChunk();
}

// Lines wait and no grant has come for a while. A machine whose input buffer is full of slow moves grants
// nothing until a move ends; one that never grants again (a line it cannot hold, a firmware that lost the
// request, a machine gone silent) would leave the job waiting without a word, so after a bound one warning says
// so. The job is not ended: the operator decides.
void SerialManager::watchGrants()
{
    if (queueEmpty() || m_status.paused) {
        grant_waiting = false; // nothing waits, or the operator holds it
        return;
    }
    if (!grant_waiting) {
        grant_waiting = true;
        grant_stall_reported = false;
        grant_wait_clock.restart();
        return;
    }
    if (grant_stall_reported || grant_wait_clock.elapsed() < grant_stall_bound_ms)
        return;
    grant_stall_reported = true;
    const int waiting = tx_buffer.midRef(tx_head).count(QLatin1Char('\n'));
    qCWarning(lcSerial).noquote() << QStringLiteral("The machine has granted nothing for %1 s while %2 lines wait")
                                .arg(grant_wait_clock.elapsed() / 1000.0, 0, 'f', 1)
                                .arg(waiting);
}

// How many characters of the queue's head go out under a grant of room bytes: the whole characters whose
// UTF-8 form fits into it, so no character is split and no unsent character is taken off the queue; and,
// with whole-line pieces, only up to the last line end that fits, so no line is split either.
int SerialManager::pieceFitting(int room) const
{
    const int pending = tx_buffer.size() - tx_head;
    int chars = 0;
    int bytes = 0;
    int wholeLines = 0;
    while (chars < pending) {
        int units = 1;
        const int width = utf8Width(tx_buffer, tx_head + chars, &units);
        if (bytes + width > room)
            break;
        bytes += width;
        chars += units;
        if (tx_buffer.at(tx_head + chars - 1) == QLatin1Char('\n'))
            wholeLines = chars;
    }
    // A line longer than a whole grant cannot be queued (lineLimit()); were one there, it would go out in
    // pieces rather than hold the queue for ever.
    if (whole_line_pieces && (wholeLines > 0 || room < buffer_capacity))
        return wholeLines;
    return chars;
}

void SerialManager::writeChunk()
{
    const int chars = pieceFitting(nRequested);
    if (chars == 0) {
        // The rest of the grant is too small for the next line: ask for a fresh one right away.
        nRequested = 0;
        last_ready_request = 0;
        return;
    }

    const qint64 written = writeText(tx_buffer.mid(tx_head, chars));
    if (written < 0)
        return;

    // Only characters whose bytes all went out leave the queue.
    int consumed = 0;
    qint64 consumedBytes = 0;
    while (consumed < chars) {
        int units = 1;
        const int width = utf8Width(tx_buffer, tx_head + consumed, &units);
        if (consumedBytes + width > written)
            break;
        consumedBytes += width;
        consumed += units;
    }
    const QString sent = tx_buffer.mid(tx_head, consumed);
    MachineDebug::logWrite(QLatin1Char('[') + decimal(sent.size()) + QLatin1Char(']') + sent);
    recordSentLines(sent, tx_taken, sent_tail);

    // Once a chunk completes a line, the next one waits for the machine's reply; a line that begins with "~"
    // expects none, and neither does the bare line end that follows a stop sent alone (the machine answered
    // the "!" itself when it came).
    sent_tail += sent;
    const int lastNewline = sent_tail.lastIndexOf(QLatin1Char('\n'));
    if (lastNewline >= 0) {
        const QStringRef completed = sent_tail.leftRef(lastNewline);
        setForceReadMode(!completed.isEmpty() && !completed.startsWith(QLatin1Char('~')));
        reply_wait_bounded = completed.startsWith(QLatin1Char('!'));
        sent_tail = sent_tail.mid(lastNewline + 1);
    }

    send_new_line += sent.count(QLatin1Char('\n'));
    consume(consumed);
    nRequested -= int(written);
    // A rest of the grant that cannot take the next line is given up now, so that the next grant is asked
    // for as soon as the reply is in, as when a grant is used to its last byte.
    if (nRequested > 0 && !queueEmpty() && pieceFitting(nRequested) == 0)
        nRequested = 0;
    if (nRequested < 1)
        last_ready_request = 0;
}

qreal SerialManager::sendingRate()
{
    if (job_size == 0)
        return -1;
    if (total_new_line == 0)
        return send_new_line == 0 ? 0.0 : 1.0;
    return qBound(0.0, qreal(send_new_line) / qreal(total_new_line), 1.0);
}

qreal SerialManager::processRate()
{
    if (total_new_line == 0)
        return 0;
    qreal done = 0;
    if (job_lines > 0) {
        // A job: the share of its own lines answered. The answers still owed to what went before it (its
        // prelude) and the replies to status requests are not its, so its last answer is its last line's.
        done = job_answered ? 1.0 : qreal(answersToJob()) / qreal(job_lines);
    } else {
        // A status request whose reply is still on its way is not part of the text: counting it would leave
        // an idle machine's progress short of complete whenever the request went out just before this call.
        const int expected = total_new_line - (status_reply_owed ? 1 : 0);
        if (expected <= 0)
            return 0;
        done = qreal(recieve_new_line) / qreal(expected);
    }
    const bool moved = std::abs(m_status.x - last_x) + std::abs(m_status.y - last_y) > 0.01;
    last_x = m_status.x;
    last_y = m_status.y;
    // All lines answered but the head still on its way: not finished yet.
    if (done >= 1.0 && moved)
        return 0.99;
    return qBound(0.0, done, 1.0);
}

