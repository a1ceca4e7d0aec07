#pragma once

// The camera machine's two firmware downloads, each on a direct exchange of its own: the STM controller's
// image as announced sectors and flash blocks ("U01", sector lines, blocks, "U02"), the ESP controller's as
// one raw image ("U11", the image, "U12", "S01"). Every written byte leaves before the next step; a reply or
// a link that stays silent past the firmware bound fails the download, and the exchange's end puts command
// mode back on without letting queued image bytes follow.

#include "directexchange.h"

#include <functional>

class KestrelESPFirmware;
class KestrelSTMFirmware;

class FirmwareDownload {
public:
    // progress sees image bytes sent of total, reported before a piece would carry the count more than
    // 64 KiB past the last report, and after one that does.
    FirmwareDownload(const ExchangeLink& link, qint64 total, std::function<void(qint64, qint64)> progress);

    bool stm(const KestrelSTMFirmware& image);
    bool esp(const KestrelESPFirmware& image);

private:
    bool exchange(DirectExchange& exchange, const QByteArray& bytes, const char* failure);
    bool sendImage(DirectExchange& exchange, const QByteArray& bytes);
    bool reply(DirectExchange& exchange, const char* failure);
    bool failed();
    void report();

    ExchangeLink link;
    std::function<void(qint64, qint64)> progress;
    qint64 total = 0;
    qint64 sent = 0;
    qint64 reported = 0;
};
