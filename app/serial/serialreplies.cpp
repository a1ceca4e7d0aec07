// The receive side of the serial manager and the watch over a job's answers: what the machine's replies say,
// which answer belongs to which of the job's lines, and when a job has been answered whole or has failed.
// The queue and its transmission are in serialmanager.cpp.

#include "serialmanager.h"

#include "machinedebug.h"
#include "seriallog.h"
#include "statusline.h"

#include <QTime>

namespace {
// Whether the machine answers a line: one with something on it that does not begin with "~".
bool isAnsweredLine(const QString& line)
{
    for (const QChar c : line) {
        if (!c.isSpace())
            return c != QLatin1Char('~');
    }
    return false;
}
}

// A job ends when the machine has answered all its lines. It cannot end that way when the machine has stopped
// it (a stop it reports that the host did not send), failed on it (an exception, which drops the queue) or
// stopped answering; the job is then ended here and the reason kept for the behavior to report. A machine
// that went silent is also told to stop, in case it still carries out what it holds; one that stopped or
// failed by itself has already dropped the job.
void SerialManager::watchJob()
{
    if (!job_watched)
        return;
    if (answersToJob() >= job_lines && queueEmpty()) {
        job_watched = false; // every line answered
        job_answered = true;
        job_lines_in_flight.clear();
        if (job_flagged_count > 0) {
            job_failure = QStringLiteral("The job ran to its end, but the machine flagged %1 of its %2 lines with an "
                                         "error and did not carry them out: %3.")
                              .arg(job_flagged_count)
                              .arg(job_lines)
                              .arg(flaggedLines());
            qCWarning(lcSerial).noquote() << job_failure;
        }
        return;
    }
    if (!machine_ended_job.isEmpty()) {
        endJob(machine_ended_job, false);
        return;
    }
    if (m_status.paused)
        job_silence_clock.restart(); // held by the operator: the machine has nothing to answer
    else if (job_silence_clock.elapsed() >= job_silence_bound_ms)
        endJob(QStringLiteral("the machine has answered nothing for %1 s").arg(job_silence_bound_ms / 1000.0), true);
}

void SerialManager::endJob(const QString& why, bool stop)
{
    const int unanswered = qBound(0, job_lines - answersToJob(), job_lines);
    job_failure = QStringLiteral("The job was ended: %1, with %2 of its %3 lines unanswered%4%5.")
                      .arg(why)
                      .arg(unanswered)
                      .arg(job_lines)
                      .arg(stop ? QStringLiteral("; a stop was sent") : QString())
                      .arg(job_flagged_count > 0 ? QStringLiteral("; the machine had flagged %1 with an error: %2")
                                                       .arg(job_flagged_count)
                                                       .arg(flaggedLines())
                                                 : QString());
    qCWarning(lcSerial).noquote() << job_failure;
    job_watched = false;
    job_lines_in_flight.clear();
    machine_ended_job.clear();
    if (stop) {
        QString text = QStringLiteral("!");
        queue_gcode_line(text);
    } else {
        reset();
    }
}

int SerialManager::answersToJob() const
{
    return int(answers_received - job_answers_start - (status_requests_sent - job_status_start)) - job_answers_before;
}

QString SerialManager::takeJobFailure()
{
    QString failure;
    failure.swap(job_failure);
    return failure;
}

// The watched job's answered lines among those a chunk completes, kept until answered so that an answer
// flagging an error can name its line. pieceStart is where the chunk begins in the count of taken
// characters; tailBefore is the part of a line that went out before it.
void SerialManager::recordSentLines(const QString& sent, qint64 pieceStart, const QString& tailBefore)
{
    if (!job_watched)
        return;
    int from = 0;
    for (int end = sent.indexOf(QLatin1Char('\n')); end >= 0; end = sent.indexOf(QLatin1Char('\n'), from)) {
        const qint64 lineStart = from == 0 ? pieceStart - tailBefore.size() : pieceStart + from;
        const QString line = from == 0 ? tailBefore + sent.mid(0, end) : sent.mid(from, end - from);
        from = end + 1;
        if (lineStart < job_start || !isAnsweredLine(line))
            continue;
        job_lines_in_flight.emplace_back(++job_lines_written, line.trimmed());
    }
}

// An answer that belongs to the watched job answers its oldest line still in flight (the machine carries
// lines out in order); one with an error letter names that line in the job's result.
void SerialManager::takeJobAnswer(const StatusLine& answer)
{
    const int ordinal = answersToJob();
    if (ordinal < 1)
        return; // the prelude's or a status request's
    QString line;
    while (!job_lines_in_flight.empty() && job_lines_in_flight.front().first <= ordinal) {
        if (job_lines_in_flight.front().first == ordinal)
            line = job_lines_in_flight.front().second;
        job_lines_in_flight.pop_front();
    }
    QStringList errors;
    if (answer.badNumberError)
        errors << QStringLiteral("Bad Number Error");
    if (answer.commandLetterError)
        errors << QStringLiteral("Command Letter Error");
    if (answer.unsupportedError)
        errors << QStringLiteral("Unsupported Error");
    if (errors.isEmpty())
        return;
    ++job_flagged_count;
    constexpr int kNamed = 5; // the result names the first few; the count says how many there were
    if (job_flagged.size() < kNamed) {
        job_flagged << (line.isEmpty() ? QStringLiteral("line %1").arg(ordinal)
                                       : QStringLiteral("line %1 \"%2\"").arg(ordinal).arg(line))
                + QStringLiteral(" (%1)").arg(errors.join(QStringLiteral(", ")));
    }
    qCWarning(lcSerial).noquote() << QStringLiteral("The machine flagged the job's %1").arg(job_flagged.last());
}

QString SerialManager::flaggedLines() const
{
    QString text = job_flagged.join(QStringLiteral(", "));
    if (job_flagged_count > job_flagged.size())
        text += QStringLiteral(" and %1 more").arg(job_flagged_count - job_flagged.size());
    return text;
}

void SerialManager::receive(const QByteArray& bytes)
{
    const int zero = bytes.indexOf('\0');
    const QString text = QString::fromUtf8(zero < 0 ? bytes : bytes.left(zero));
    recieve_new_line += text.count(QLatin1Char('\n'));
    MachineDebug::logRead(QLatin1Char('[') + QString::number(text.size()) + QLatin1Char(']') + text);
    rx_buffer += text;

    int end;
    while ((end = rx_buffer.indexOf(QLatin1Char('\n'))) >= 0) {
        const QString line = rx_buffer.left(end);
        rx_buffer.remove(0, end + 1);
        rx_overflow_reported = false;
        parseStatusLine(line);
    }

    // A device that streams text without line ends must not grow memory for ever: keep the newest text and
    // report a flood once, until a complete line shows the link is sane again.
    if (rx_buffer.size() > kReceiveBufferLimit) {
        rx_buffer.remove(0, rx_buffer.size() - kReceiveBufferLimit);
        if (!rx_overflow_reported) {
            rx_overflow_reported = true;
            qCWarning(lcSerial, "Serial receive buffer overflow: text without a line end dropped");
        }
    }
}

StatusReport SerialManager::status() const { return m_status; }

StatusReport SerialManager::requestStatus()
{
    if (queueEmpty()) {
        QString query = QStringLiteral("?");
        queue_gcode_line(query);
    }
    return m_status;
}

QTime SerialManager::lastStatusTime() const { return last_status_clock; }

void SerialManager::parseStatusLine(const QString& line)
{
    last_status_clock = QTime::currentTime();

    const StatusLine decoded = decodeStatusLine(line);
    if (decoded.kind == StatusLine::Console) {
        MachineDebug::logConsole(line);
        return;
    }
    if (decoded.kind == StatusLine::Ignored)
        return;
    ++answers_received;
    if (job_watched)
        takeJobAnswer(decoded);

    // What the machine says of a watched job: it stopped it, or it failed on it; watchJob() ends it.
    if (job_watched && decoded.stopRequest)
        machine_ended_job = QStringLiteral("the machine stopped it (it reports a stop that was not sent from here)");
    if (job_watched && decoded.exception)
        machine_ended_job = QStringLiteral("the machine reports an exception");
    if (decoded.exception) {
        clearQueue();
        job_size = 0;
        job_active = false;
        m_status.ready = false;
        qCCritical(lcSerial, "Chatch Exception");
    }

    // Rejections stay reported until a stop clears them.
    if (decoded.badNumberError) {
        m_status.badNumberError = true;
        qCCritical(lcSerial, "Bad Number Error");
    }
    if (decoded.commandLetterError) {
        m_status.commandLetterError = true;
        qCCritical(lcSerial, "Command Letter Error");
    }
    if (decoded.unsupportedError) {
        m_status.unsupportedError = true;
        qCCritical(lcSerial, "Unsupported Error");
    }

    m_status.bufferOverflow = decoded.bufferOverflow;
    MachineDebug::logStatus(QStringLiteral("buffer_overflow"),
        m_status.bufferOverflow ? QStringLiteral("error") : QStringLiteral("safe"));
    if (m_status.bufferOverflow)
        qCCritical(lcSerial, "Buffer Over Flow");

    m_status.transmissionError = decoded.transmissionError;
    MachineDebug::logStatus(QStringLiteral("transmission"),
        m_status.transmissionError ? QStringLiteral("error") : QStringLiteral("safe"));
    if (m_status.transmissionError)
        qCCritical(lcSerial, "Transmission Error");

    m_status.powerOff = decoded.powerOff;
    MachineDebug::logStatus(
        QStringLiteral("power_check"), m_status.powerOff ? QStringLiteral("off") : QStringLiteral("on"));
    m_status.limitHit = decoded.limitHit;
    MachineDebug::logStatus(
        QStringLiteral("limit_hit_check"), m_status.limitHit ? QStringLiteral("hit") : QStringLiteral("-"));
    m_status.stopRequest = decoded.stopRequest;
    MachineDebug::logStatus(
        QStringLiteral("stop_request"), m_status.stopRequest ? QStringLiteral("stop") : QStringLiteral("-"));
    m_status.doorOpen = decoded.doorOpen;
    MachineDebug::logStatus(QStringLiteral("door_state_check"),
        m_status.doorOpen ? QStringLiteral("open") : QStringLiteral("close"));
    m_status.chillerOff = decoded.chillerOff;
    MachineDebug::logStatus(QStringLiteral("chiller_state_check"),
        m_status.chillerOff ? QStringLiteral("off") : QStringLiteral("on"));

    if (decoded.hasX)
        m_status.x = decoded.x;
    if (decoded.hasY)
        m_status.y = decoded.y;
    if (decoded.hasVersion)
        m_status.version = decoded.version;
}
