// The serial manager's reading, writing and clocks: what goes out and what an answer means is decided by its
// LineQueue. The receive side and the watch over a job's answers are in serialreplies.cpp.

#include "serialmanager.h"

#include "device.h"
#include "machinedebug.h"
#include "protocol.h"
#include "seriallog.h"

#include <QDateTime>
#include <QtGlobal>
#include <cmath>

namespace {
using Protocol::Ready;
const char kRequestReady[] = { Protocol::RequestReady, 0 };

QString decimal(qint64 value) { return QString::number(value); }
}

SerialManager::SerialManager(Device* device)
    : device(device)
{
    last_status_clock = QTime::currentTime();
    status_request_clock.start();
    reply_wait_clock.start();
}

SerialManager::~SerialManager() = default;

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
    setForceReadMode(false);
    QString refusal;
    switch (lines.queue(gcode, take, device && device->isOpen(), &refusal)) {
    case LineQueue::Taken::Nothing:
    case LineQueue::Taken::Query:
        break;
    case LineQueue::Taken::TooLong:
        qCWarning(lcSerial).noquote() << QStringLiteral("Job not queued: it %1").arg(refusal);
        break;
    case LineQueue::Taken::Stop: {
        // A stop replaces whatever is queued and clears the machine's reported conditions.
        grant_waiting = false;
        StatusReport fresh;
        fresh.version = m_status.version;
        fresh.note = m_status.note;
        m_status = fresh;
        break;
    }
    case LineQueue::Taken::Job:
        m_status.ready = false;
        machine_ended_job.clear();
        job_silence_clock.restart();
        break;
    }
}

void SerialManager::reset()
{
    lines.reset();
    grant_waiting = false;
}

bool SerialManager::setPause(bool pause)
{
    if (lines.isEmpty())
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
    const LineCounters counted = lines.counters();
    MachineDebug::logStatus(QStringLiteral("*tx_buffer_size*"), decimal(lines.pendingChars()));
    MachineDebug::logStatus(QStringLiteral("*nRequested_size*"), decimal(lines.grant()));
    MachineDebug::logStatus(QStringLiteral("1send_new_line"), decimal(counted.sent));
    MachineDebug::logStatus(QStringLiteral("2recieve_new_line"), decimal(counted.received));
    MachineDebug::logStatus(QStringLiteral("3total_new_line"), decimal(counted.total));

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
        lines.renewGrant();
        grant_waiting = false;
        bytes.replace(Ready, QByteArray());
        MachineDebug::logRead(QStringLiteral("\\x12(1)"));
    }

    // Waiting for a reply: a READY alone renews the grant but is no reply. A status request or a stop whose
    // reply never comes (lost on the wire, or answered while no one was reading) must not end polling for
    // good, so that wait is bounded while no job is queued.
    if (force_read_mode && bytes.isEmpty()) {
        if (!reply_wait_bounded || !lines.isEmpty() || reply_wait_clock.elapsed() <= status_reply_bound_ms)
            return false;
        qCDebug(lcSerial).noquote() << QStringLiteral("No reply from the machine within %1 ms; polling goes on")
                                  .arg(status_reply_bound_ms);
    }

    setForceReadMode(false);
    if (!bytes.isEmpty())
        receive(bytes);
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

    if (lines.isEmpty()) {
        if (lines.grant() < 1) {
            if (now - last_ready_request > 2)
                requestReady(QStringLiteral("Send ready char for ?... ["), QStringLiteral("\\x14(2)"));
        } else if (status_request_clock.elapsed() > 1000) {
            const qint64 written = writeText(QStringLiteral("?\n"));
            if (written != -1) {
                MachineDebug::logWrite(QLatin1Char('[') + decimal(written) + QStringLiteral("]?"));
                status_request_clock.restart();
                lines.wroteStatusRequest(written);
                setForceReadMode(true);
                reply_wait_bounded = true;
            }
        }
        if (lines.finishSending()) {
            MachineDebug::logConsole(QStringLiteral("tx_buffer is empty, job done..."));
            m_status.ready = true;
        }
        return;
    }

    if (lines.grant() < 1) {
        const QChar head = lines.first();
        if (head == QLatin1Char('!') || head == QLatin1Char('~')) {
            // Stop and resume act on the machine at once, so they go out without waiting for a grant.
            lines.wroteAlone(writeText(QString(head)));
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
    if (lines.isEmpty() || m_status.paused) {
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
    const int waiting = lines.waitingLines();
    qCWarning(lcSerial).noquote() << QStringLiteral("The machine has granted nothing for %1 s while %2 lines wait")
                                .arg(grant_wait_clock.elapsed() / 1000.0, 0, 'f', 1)
                                .arg(waiting);
}

void SerialManager::writeChunk()
{
    const QString piece = lines.nextPiece();
    if (piece.isEmpty()) {
        last_ready_request = 0; // the next line does not fit the rest of the grant: ask for a fresh one now
        return;
    }
    const qint64 bytes = writeText(piece);
    if (bytes < 0)
        return;
    const LineQueue::Written sent = lines.wrote(piece, bytes);
    MachineDebug::logWrite(QLatin1Char('[') + decimal(sent.text.size()) + QLatin1Char(']') + sent.text);
    if (sent.completesLine) {
        setForceReadMode(sent.awaitsReply);
        reply_wait_bounded = sent.replyBounded;
    }
    if (sent.grantUsedUp)
        last_ready_request = 0;
}

qreal SerialManager::processRate()
{
    double done = 0;
    if (!lines.answeredShare(&done))
        return 0;
    const bool moved = std::abs(m_status.x - last_x) + std::abs(m_status.y - last_y) > 0.01;
    last_x = m_status.x;
    last_y = m_status.y;
    // All lines answered but the head still on its way: not finished yet.
    if (done >= 1.0 && moved)
        return 0.99;
    return qBound(0.0, done, 1.0);
}

