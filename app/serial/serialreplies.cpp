// The receive side of the serial manager and the watch over a job: what the machine's replies say, and when a
// job has failed or gone silent. Which answer belongs to which of the job's lines is the line queue's to say.
// The transmission is in serialmanager.cpp.

#include "serialmanager.h"

#include "machinedebug.h"
#include "seriallog.h"
#include "statusline.h"

#include <QTime>

// A job ends when the machine has answered all its lines. It cannot end that way when the machine has stopped
// it (a stop it reports that the host did not send), failed on it (an exception, which drops the queue) or
// stopped answering; the job is then ended here and the reason kept for the behavior to report. A machine
// that went silent is also told to stop, in case it still carries out what it holds; one that stopped or
// failed by itself has already dropped the job.
void SerialManager::watchJob()
{
    if (!lines.isJobWatched())
        return;
    QString flagged;
    if (lines.takeAnsweredJob(&flagged)) {
        if (!flagged.isEmpty()) {
            job_failure = flagged;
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
    job_failure = lines.endJob(why, stop);
    qCWarning(lcSerial).noquote() << job_failure;
    machine_ended_job.clear();
    if (stop) {
        QString text = QStringLiteral("!");
        queue_gcode_line(text);
    } else {
        reset();
    }
}

QString SerialManager::takeJobFailure()
{
    QString failure;
    failure.swap(job_failure);
    return failure;
}

void SerialManager::receive(const QByteArray& bytes)
{
    const int zero = bytes.indexOf('\0');
    const QString text = QString::fromUtf8(zero < 0 ? bytes : bytes.left(zero));
    lines.received(text);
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
    if (lines.isEmpty()) {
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
    const QString flaggedLine = lines.answered(decoded);
    if (!flaggedLine.isEmpty())
        qCWarning(lcSerial).noquote() << QStringLiteral("The machine flagged the job's %1").arg(flaggedLine);

    // What the machine says of a watched job: it stopped it, or it failed on it; watchJob() ends it.
    if (lines.isJobWatched() && decoded.stopRequest)
        machine_ended_job = QStringLiteral("the machine stopped it (it reports a stop that was not sent from here)");
    if (lines.isJobWatched() && decoded.exception)
        machine_ended_job = QStringLiteral("the machine reports an exception");
    if (decoded.exception) {
        lines.dropQueued();
        grant_waiting = false;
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
