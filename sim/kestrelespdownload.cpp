#include "kestrelespdownload.h"

KestrelEspDownload::KestrelEspDownload(Machine m, int eraseMs)
    : KestrelExchange(std::move(m))
    , eraseMsPer128KiB(eraseMs)
{
}

bool KestrelEspDownload::handle(const QString& command, const QString& text)
{
    if (command == QLatin1String("U11")) {
        esp = Record();
        bool ok = false;
        esp.announcedLength = text.section(',', 1, 1).toInt(&ok);
        const bool valid = ok && esp.announcedLength >= 0 && esp.announcedLength <= kMaxImageBytes;
        reply(KestrelStep::EspAnnounce, "OK\n", valid);
        if (!valid || refused(KestrelStep::EspAnnounce) || silenced(KestrelStep::EspAnnounce))
            return true; // a silenced step is a machine that did not take the command in at all
        if (esp.announcedLength > 0) {
            esp.data.reserve(esp.announcedLength);
            remaining = esp.announcedLength;
        } else {
            finishImage();
        }
    } else if (command == QLatin1String("U12")) {
        esp.finished = esp.dataAccepted && !refused(KestrelStep::EspFinish);
        reply(KestrelStep::EspFinish, "OK\n", esp.dataAccepted);
    } else if (command == QLatin1String("S01")) {
        esp.closed = esp.finished; // no reply
    } else {
        return false;
    }
    return true;
}

// The image is raw bytes: mode-switch bytes and line ends in it are data.
int KestrelEspDownload::take(const char* data, int size)
{
    const int n = std::min(remaining, size);
    esp.data.append(data, n);
    remaining -= n;
    if (remaining == 0 && n > 0)
        finishImage();
    return n;
}

void KestrelEspDownload::finishImage()
{
    esp.dataAccepted = esp.data.size() == esp.announcedLength && !refused(KestrelStep::EspData);
    // The ESP controller erases in 128 KiB steps.
    reply(KestrelStep::EspData, "OK\n", esp.data.size() == esp.announcedLength,
        eraseMsPer128KiB * int((esp.data.size() + 0x1FFFF) / 0x20000));
}
