#pragma once

// Firmware files turned into what the camera machine's download sends. The ESP controller's image is raw
// bytes; the STM controller's image is a Motorola S-record file, verified record by record (hexadecimal
// only, count and checksum right) before anything of it can be sent, joined into flash blocks of at most 256
// bytes, with the flash sectors the blocks touch. A file that fails verification does not load: a corrupt
// block written to flash leaves a controller that no longer starts. A file that is empty, cut short, of the
// other controller's kind or too large for the controller does not load either: errorText() says which file
// and why, and isMissing() tells a file that is not there from one that is wrong.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

class FirmwareData {
public:
    virtual bool load(const QString& path) = 0;

    // Why the last load() failed, naming the file ("stm.mot: no termination record; ..."); empty after a
    // load that succeeded.
    QString errorText() const { return error_; }
    // Whether the last load() failed because the file could not be opened (not there, not readable).
    bool isMissing() const { return missing_; }

protected:
    // Never destroyed through this class.
    ~FirmwareData() = default;
    bool fail(const QString& path, const QString& why, bool missing = false);
    void clearError();

private:
    QString error_;
    bool missing_ = false;
};

class KestrelESPFirmware : public FirmwareData {
public:
    // The largest image the ESP controller takes: its whole flash, 16 MiB, the most an ESP32 module carries.
    static constexpr qint64 kMaxImageBytes = 16 * 1024 * 1024;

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
    // false when a record fails verification; parseError() then names the line and the fault.
    // checkComplete() is false when the records cannot be a whole image: no data in the flash, no
    // termination record (the file may be cut short), or a record count (S5/S6) that does not match.
    bool parseSRecords(const QByteArray& bytes);
    bool checkComplete();
    void mergeBlocks();
    void collectSectors();
    QString parseError() const { return parseError_; }

private:
    QList<quint32> addresses_;
    QList<QByteArray> blocks_;
    quint32 entryAddress_ = 0;
    QList<int> sectors_;
    QString parseError_;
    bool terminated_ = false;
    bool countSeen_ = false;
    bool countLast_ = false; // the count record came after every data record
    quint32 countValue_ = 0;
    qint64 dataRecords_ = 0;
};
