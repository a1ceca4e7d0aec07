#pragma once

// The camera machine's STM firmware download: "U01,sectors,blocks,version", one line per flash sector to
// erase, then per block a header "address,length" and the block's bytes, one reply after the last block,
// and "U02" to write. Every field is checked and everything received is recorded, with the flash as the
// controller would hold it once the blocks are accepted.

#include "kestrelexchange.h"

#include <QList>
#include <QStringList>

class KestrelStmDownload : public KestrelExchange {
public:
    struct Record {
        int announcedSectors = -1;
        int announcedBlocks = -1;
        QString announcedVersion;
        QList<int> sectors;
        QList<qint64> addresses;
        QList<QByteArray> blocks;
        bool dataAccepted = false;
        bool finished = false;
        QStringList errors;
        QByteArray flash; // 1 MiB from 0x08000000 once the blocks are accepted: erased bytes are 0xFF
    };

    // eraseMsPerSector: how long erasing one announced sector holds back the reply after the blocks.
    KestrelStmDownload(Machine machine, int eraseMsPerSector);

    bool handle(const QString& command, const QString& line) override;
    bool taking() const override { return phase != Phase::Commands; }
    int take(const char* data, int size) override;

    const Record& record() const { return stm; }

private:
    enum class Phase {
        Commands, // between downloads, or waiting for "U02"
        SectorLines, // the announced sector lines
        BlockHeader, // the next block's "address,length"
        BlockData, // the bytes of the current block
    };

    void sectorLine();
    void blockHeader();
    // The reply after the last block: every block must lie in flash, inside the announced sectors, within
    // 256 bytes, and the counts must match the announcement.
    void finishBlocks();

    int eraseMsPerSector;
    Phase phase = Phase::Commands;
    QByteArray line;
    int remaining = 0; // sector lines or block bytes still expected in the current phase
    Record stm;
};
