/*
 * Runs the two firmware downloads, each on a DirectExchange opened in its own scope so that the
 * exchange has ended before failed() logs. exchange() sends bytes and then reads one reply,
 * sendImage() counts image bytes in sent and calls report() at 64 KiB steps, and reply() turns a
 * reply line into pass or fail. sent and reported carry over from stm() to esp() on one object, so
 * a combined update reports one running count against the shared total.
 */
#include "firmwaredownload.h"

#include "device.h"
#include "firmwaredata.h"
#include "linkwait.h"

#include "machinelog.h"

namespace {
constexpr qint64 kProgressStep = 64 * 1024;
}

FirmwareDownload::FirmwareDownload(const ExchangeLink& link, qint64 total, std::function<void(qint64, qint64)> progress)
    : link(link)
    , progress(std::move(progress))
    , total(total)
{
}

void FirmwareDownload::report()
{
    reported = sent;
    if (progress)
        progress(sent, total);
}

bool FirmwareDownload::sendImage(DirectExchange& exchange, const QByteArray& bytes)
{
    return exchange.sendAll(
        bytes, link.timeouts.firmwareReplyMs,
        [this](int piece) {
            // Runs before each piece: if this piece would carry the count more than 64 KiB past
            // the last report, the count so far is reported first. Example: reported 0, sent 60
            // KiB, piece 8 KiB gives 68 KiB, so 60 KiB is reported. The sent > reported test stops
            // a second report of the same count.
            if (sent > reported && sent + piece - reported > kProgressStep)
                report(); // this piece would carry the count past 64 KiB since the last report
        },
        [this](int piece) {
            // Runs after each piece has left: the piece is counted, and a report follows once 64
            // KiB or more have gone since the last one, as after a single 100 KiB piece.
            sent += piece;
            if (sent - reported >= kProgressStep)
                report();
        });
}

// Only "NG" refuses; an empty line accepts. Silence past the firmware reply bound fails.
bool FirmwareDownload::reply(DirectExchange& exchange, const char* failure)
{
    DirectExchange::Reply how = DirectExchange::Reply::Complete;
    const QString line = exchange.readLine(link.timeouts.firmwareReplyMs, &how);
    // A reply that is complete but empty passes; any reply state other than Complete fails, silent
    // or not.
    if (how == DirectExchange::Reply::Complete && line != QLatin1String("NG"))
        return true;
    if (failure)
        qCCritical(lcMachine) << failure;
    if (how == DirectExchange::Reply::Silent)
        qCCritical(lcMachine) << "Firmware download: no reply from the machine within" << link.timeouts.firmwareReplyMs << "ms";
    return false;
}

bool FirmwareDownload::exchange(DirectExchange& exchange, const QByteArray& bytes, const char* failure)
{
    return exchange.sendAll(bytes, link.timeouts.firmwareReplyMs) && reply(exchange, failure);
}

// The exchange's end has switched command mode back on, so polling resumes.
bool FirmwareDownload::failed()
{
    qCWarning(lcMachine) << "Firmware download failed; command mode is back on";
    return false;
}

bool FirmwareDownload::stm(const KestrelSTMFirmware& image)
{
    const QList<int> sectors = image.sectors();
    const QList<quint32> addresses = image.addresses();
    const QList<QByteArray> blocks = image.blocks();
    {
        DirectExchange ex(link);
        // Three sectors and forty blocks announce "U01,3,40,V110". The sector lines and block
        // headers get no reply of their own: one reply covers all of them, and then "U02" asks for
        // the write.
        const QByteArray announce
            = "U01," + QByteArray::number(sectors.size()) + ',' + QByteArray::number(blocks.size()) + ",V110\n";
        bool ok = exchange(ex, announce, "STM Firmware Write Error :: send data failed on send metadata.");
        // ok carries the first failure through both loops, so nothing more is sent after it.
        for (int i = 0; ok && i < sectors.size(); ++i)
            ok = ex.sendAll(QByteArray::number(sectors.at(i)) + '\n', link.timeouts.firmwareReplyMs);
        for (int i = 0; ok && i < blocks.size(); ++i) {
            const QByteArray header
                = QByteArray::number(addresses.at(i)) + ',' + QByteArray::number(blocks.at(i).size()) + '\n';
            ok = ex.sendAll(header, link.timeouts.firmwareReplyMs) && sendImage(ex, blocks.at(i));
        }
        ok = ok && reply(ex, "STM Firmware Write Error :: send data failed on send data.")
            && exchange(ex, "U02\n", "STM Firmware Write Error :: write data failed on write data.");
        if (ok)
            return true;
    }
    return failed();
}

bool FirmwareDownload::esp(const KestrelESPFirmware& image)
{
    const QByteArray data = image.data();
    {
        DirectExchange ex(link);
        const bool ok = exchange(ex, "U11," + QByteArray::number(data.size()) + '\n',
                            "ESP Firmware Write Error :: send meta data failed on send meta data.")
            && sendImage(ex, data) && reply(ex, "ESP Firmware Write Error :: send data failed on send data.")
            && exchange(ex, "U12\n", nullptr);
        if (ok) {
            // The closing command is not answered.
            ex.send("S01\n");
            // No answer will show that "S01" left, so the wait for the write stands in for one.
            LinkWait::bytesWritten(link.device, link.timeouts.replyWaitMs);
            // Reports the final count even when fewer than 64 KiB went out after the last report.
            report();
            return true;
        }
    }
    return failed();
}
