/*
 * Runs one exchange's reads and writes on the behavior's device. Every wait is done in steps of
 * replyWaitMs through LinkWait, and every loop ends once the port closes or LinkWait reports an
 * interruption. readUntil sets replyGivenUp when a reply goes silent. settleGivenUpReply then
 * drains that late reply before the next send or sendAll, and again in the destructor. Bytes that
 * belong to polling leave through link.toPolling.
 */
#include "directexchange.h"

#include "device.h"
#include "linkwait.h"
#include "replyassembler.h"

#include "machinelog.h"
#include <QElapsedTimer>

DirectExchange::DirectExchange(const ExchangeLink& link)
    : link(link)
{
    link.setCommandMode(false);
}

DirectExchange::~DirectExchange()
{
    // Bytes still queued for a write that failed must not reach the machine after the exchange has ended.
    if (outputAbandoned && link.device->isOpen())
        link.device->clear(QSerialPort::Output);
    // A reply that comes after the exchange gave it up must not reach polling (or the next exchange) as if
    // it answered something there.
    settleGivenUpReply();
    // This comes last, so the output clear and the drain above both run before command mode is
    // back on.
    link.setCommandMode(true);
}

void DirectExchange::settleGivenUpReply()
{
    if (!replyGivenUp)
        return;
    // The flag is cleared before the checks below, so one given-up reply is settled at most once,
    // even on a closed port.
    replyGivenUp = false;
    if (!link.device->isOpen() || LinkWait::interrupted())
        return;
    const int bound = link.timeouts.replySilenceMs;
    // The drain waits for quiet lasting one reply bound, within four bounds in all. With the
    // default 3000 ms, that is 3 s of quiet within at most 12 s.
    drain(bound, 4 * bound);
}

bool DirectExchange::portOpen() const { return link.device->isOpen(); }

bool DirectExchange::closing() { return LinkWait::interrupted(); }

void DirectExchange::send(const QByteArray& bytes)
{
    settleGivenUpReply();
    link.device->write(bytes);
}

bool DirectExchange::sendAll(const QByteArray& bytes, int stallMs, const std::function<void(int)>& beforePiece,
    const std::function<void(int)>& afterPiece)
{
    // A 100000-byte image goes out as 32768, 32768, 32768 and 1696 bytes.
    constexpr int kPiece = 32 * 1024;
    settleGivenUpReply();
    Device* device = link.device;
    for (int at = 0; at < bytes.size(); at += kPiece) {
        const QByteArray piece = bytes.mid(at, kPiece);
        if (beforePiece)
            beforePiece(piece.size());
        // A short write marks the output abandoned, so the destructor clears whatever is still
        // queued.
        if (device->write(piece) != piece.size()) {
            outputAbandoned = true;
            return false;
        }
        // Bytes that stop leaving (a link held back for good) fail the write after stallMs.
        QElapsedTimer stalled;
        stalled.start();
        qint64 left = device->bytesToWrite();
        while (device->isOpen() && left > 0) {
            if (LinkWait::interrupted()) {
                outputAbandoned = true;
                return false;
            }
            // Each round waits at most replyWaitMs, so interruption and the stall bound are
            // checked at that rhythm.
            LinkWait::bytesWritten(device, link.timeouts.replyWaitMs);
            if (device->bytesToWrite() < left) {
                left = device->bytesToWrite();
                // The stall clock restarts whenever the queue shrinks, so only stallMs with no
                // byte leaving fails the write, however long the whole piece takes.
                stalled.restart();
            } else if (stalled.elapsed() >= stallMs) {
                qCCritical(lcMachine) << "Firmware download: the link took no byte for" << stallMs << "ms";
                outputAbandoned = true;
                return false;
            }
        }
        // A port that closed mid-piece fails without marking output abandoned; the destructor
        // clears output only on an open port in any case.
        if (!device->isOpen())
            return false;
        if (afterPiece)
            afterPiece(piece.size());
    }
    return true;
}

bool DirectExchange::waitForData(int ms)
{
    // Bytes already buffered need no wait.
    return link.device->bytesAvailable() > 0 || LinkWait::readyRead(link.device, ms);
}

QString DirectExchange::readUntil(char delimiter, int silenceMs, Reply* how)
{
    Device* device = link.device;
    ReplyAssembler reply(delimiter);
    QElapsedTimer quiet;
    quiet.start();
    while (device->isOpen() && !LinkWait::interrupted()) {
        waitForData(link.timeouts.replyWaitMs);
        // Reading one byte at a time leaves whatever follows the delimiter in the device, where
        // the next read finds it.
        const QByteArray byte = device->read(1);
        if (byte.isEmpty()) {
            // The machine is there but says nothing: give the reply up rather than hold the worker thread.
            if (quiet.elapsed() >= silenceMs) {
                qCDebug(lcMachine) << "Kestrel reply timed out after" << silenceMs << "ms without a byte";
                replyGivenUp = true;
                if (how)
                    *how = Reply::Silent;
                return QString();
            }
            continue;
        }
        quiet.restart();
        const bool complete = reply.feed(byte.at(0));
        // Bytes the assembler sets apart from the reply are passed on after every byte, not held
        // until the reply ends.
        link.toPolling(reply.takeOthers());
        if (complete) {
            if (how)
                *how = Reply::Complete;
            return reply.text();
        }
    }
    // Gone does not mark the reply as given up, and it returns whatever part had been assembled.
    if (how)
        *how = Reply::Gone;
    return reply.text();
}

QString DirectExchange::readLine(int silenceMs, Reply* how) { return readUntil('\n', silenceMs, how); }

QString DirectExchange::readField(int silenceMs, Reply* how) { return readUntil(',', silenceMs, how); }

QByteArray DirectExchange::readBytes(qint64 count, const std::function<void(qint64)>& progress)
{
    Device* device = link.device;
    QByteArray buffer;
    QElapsedTimer quiet;
    quiet.start();
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    do {
        if (!device->isOpen() || LinkWait::interrupted())
            break;
        waitForData(link.timeouts.replyWaitMs);
        const QByteArray chunk = device->readAll();
        if (!chunk.isEmpty()) {
            buffer += chunk;
            quiet.restart();
            // Progress is reported only while bytes are still missing; the final call is left to
            // the caller.
            if (progress && sinceProgress.elapsed() >= 100 && buffer.size() < count) {
                sinceProgress.restart();
                progress(buffer.size());
            }
        } else if (quiet.elapsed() >= link.timeouts.replySilenceMs) {
            break;
        }
    } while (buffer.size() < count);
    // readAll can read past the count. Asked for 1000 bytes with 1200 read, the last 200 go to
    // polling and 1000 are returned.
    if (buffer.size() > count) {
        link.toPolling(buffer.mid(int(count)));
        buffer.truncate(int(count));
    }
    return buffer;
}

void DirectExchange::drain(int quietMs, int limitMs)
{
    Device* device = link.device;
    QElapsedTimer total;
    total.start();
    QElapsedTimer quiet;
    quiet.start();
    QByteArray dropped;
    // The drain ends at the first of these: the port closes, an interruption, quietMs without a
    // byte, or limitMs in all.
    while (device->isOpen() && !LinkWait::interrupted() && quiet.elapsed() < quietMs && total.elapsed() < limitMs) {
        waitForData(link.timeouts.replyWaitMs);
        const QByteArray bytes = device->readAll();
        if (!bytes.isEmpty()) {
            quiet.restart();
            // Only the first 64 dropped bytes are kept, for the log line.
            if (dropped.size() < 64)
                dropped += bytes.left(64 - dropped.size());
        }
    }
    if (!dropped.isEmpty())
        qCDebug(lcMachine) << "Dropped what came after the reply was given up:" << dropped;
}
