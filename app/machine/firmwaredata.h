#pragma once

// Firmware files turned into what the camera machine's download sends. The ESP controller's image is raw
// bytes; the STM controller's image is a Motorola S-record file, verified record by record (hexadecimal
// only, count and checksum right) before anything of it can be sent, joined into flash blocks of at most 256
// bytes, with the flash sectors the blocks touch. A file that fails verification does not load: a corrupt
// block written to flash leaves a controller that no longer starts.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

class FirmwareData {
public:
    virtual bool load(const QString& path) = 0;

protected:
    // Never destroyed through this class.
    ~FirmwareData() = default;
};

class KestrelESPFirmware : public FirmwareData {
public:
    bool load(const QString& path) override;
    QByteArray data() const { return data_; }

private:
    QByteArray data_;
};

// The STM controller's flash: twelve sectors from 0x08000000 to 0x08100000, each a map with "start" and
// "size".
extern const QList<QMap<QString, int>> flashSectorTable;

class KestrelSTMFirmware : public FirmwareData {
public:
    // Flash block size: the most the machine takes in one block.
    static constexpr int kBlockSize = 256;

    bool load(const QString& path) override;

    QList<quint32> addresses() const { return addresses_; }
    QList<QByteArray> blocks() const { return blocks_; }
    quint32 entryAddress() const { return entryAddress_; }
    QList<int> sectors() const { return sectors_; }
    // Sum of the blocks' lengths.
    qint64 totalBytes() const;

    // The sector holding an address: 0 below flash, 11 above it.
    static int sectorOf(quint32 address);

    // The steps of load(), reachable on their own. parseSRecords() replaces the records read so far and is
    // false, with a critical log line naming the line and the fault, when a record fails verification.
    bool parseSRecords(const QByteArray& bytes);
    void mergeBlocks();
    void collectSectors();

private:
    QList<quint32> addresses_;
    QList<QByteArray> blocks_;
    quint32 entryAddress_ = 0;
    QList<int> sectors_;
};
