#pragma once

// The camera machine's ESP firmware download: "U11,length", the raw image in one piece, one reply after its
// last byte, "U12" to write it and "S01" (never answered) to close. The image is recorded as received.

#include "kestrelexchange.h"

class KestrelEspDownload : public KestrelExchange {
public:
    struct Record {
        int announcedLength = -1;
        QByteArray data;
        bool dataAccepted = false;
        bool finished = false;
        bool closed = false;
    };

    // The ESP controller's largest image: a longer announcement is refused.
    static constexpr int kMaxImageBytes = 16 * 1024 * 1024;

    // eraseMsPer128KiB: how long erasing each 128 KiB of the image holds back the reply after it.
    KestrelEspDownload(Machine machine, int eraseMsPer128KiB);

    bool handle(const QString& command, const QString& line) override;
    bool taking() const override { return remaining > 0; }
    int take(const char* data, int size) override;

    const Record& record() const { return esp; }

private:
    void finishImage();

    int eraseMsPer128KiB;
    int remaining = 0; // image bytes still expected
    Record esp;
};
