#include "firmwaredata.h"

#include "machinelog.h"
#include <QFile>
#include <QFileInfo>

namespace {
constexpr quint32 kFlashStart = 0x08000000;
constexpr quint32 kFlashEnd = 0x08100000;

QList<QMap<QString, int>> buildSectorTable()
{
    const int starts[12] = { 0x08000000, 0x08004000, 0x08008000, 0x0800C000, 0x08010000, 0x08020000, 0x08040000,
        0x08060000, 0x08080000, 0x080A0000, 0x080C0000, 0x080E0000 };
    const int sizes[12] = { 0x4000, 0x4000, 0x4000, 0x4000, 0x10000, 0x20000, 0x20000, 0x20000, 0x20000, 0x20000,
        0x20000, 0x20000 };
    QList<QMap<QString, int>> table;
    for (int i = 0; i < 12; ++i)
        table << QMap<QString, int> { { QStringLiteral("start"), starts[i] }, { QStringLiteral("size"), sizes[i] } };
    return table;
}

// Value of a hexadecimal digit, or -1.
struct HexTable {
    signed char value[256];
    constexpr HexTable()
        : value {}
    {
        for (int i = 0; i < 256; ++i)
            value[i] = -1;
        for (int i = 0; i < 10; ++i)
            value['0' + i] = static_cast<signed char>(i);
        for (int i = 0; i < 6; ++i) {
            value['a' + i] = static_cast<signed char>(10 + i);
            value['A' + i] = static_cast<signed char>(10 + i);
        }
    }
};
constexpr HexTable kHex;

// One data record's or start record's shape: how many address bytes follow the count.
int addressBytes(char type)
{
    switch (type) {
    case '1':
    case '5':
    case '9':
        return 2;
    case '2':
    case '6':
    case '8':
        return 3;
    case '3':
    case '7':
        return 4;
    default:
        return 0; // not verified, not used
    }
}

// A UTF-8 byte-order mark: text editors put one in front of a file saved as UTF-8; it is no part of the text.
const char kBom[] = "\xEF\xBB\xBF";

// Whether bytes begin like an S-record file: "S", a record type digit, then hexadecimal to the line's end.
bool looksLikeSRecords(const QByteArray& bytes)
{
    const int from = bytes.startsWith(kBom) ? 3 : 0;
    if (bytes.size() < from + 4 || bytes.at(from) != 'S' || bytes.at(from + 1) < '0' || bytes.at(from + 1) > '9')
        return false;
    int i = from + 2;
    for (; i < bytes.size() && bytes.at(i) != '\r' && bytes.at(i) != '\n'; ++i) {
        if (kHex.value[static_cast<unsigned char>(bytes.at(i))] < 0)
            return false;
    }
    return i - from >= 4;
}
}

const QList<QMap<QString, int>> flashSectorTable = buildSectorTable();

bool FirmwareData::fail(const QString& path, const QString& why, bool missing)
{
    error_ = QStringLiteral("%1: %2").arg(path, why);
    missing_ = missing;
    return false;
}

void FirmwareData::clearError()
{
    error_.clear();
    missing_ = false;
}

// The whole file, checked before a byte of it can reach the controller: not empty, not larger than the
// controller takes, read whole, and not an S-record file (the STM controller's image given in its place).
bool KestrelESPFirmware::load(const QString& path)
{
    data_.clear();
    clearError();
    QFile file(path);
    if (QFileInfo(path).isDir())
        return fail(path, QStringLiteral("is a folder, not an image file"), true);
    if (!file.open(QIODevice::ReadOnly))
        return fail(path, QStringLiteral("cannot be read: %1").arg(file.errorString()), true);
    const qint64 size = file.size();
    if (size == 0)
        return fail(path, QStringLiteral("the file is empty; an ESP image holds the controller's program"));
    if (size > kMaxImageBytes)
        return fail(path,
            QStringLiteral("%1 bytes, more than the %2 bytes (16 MiB) the ESP controller's flash holds")
                .arg(size)
                .arg(kMaxImageBytes));
    QByteArray bytes = file.readAll();
    if (bytes.size() != size)
        return fail(path, QStringLiteral("read %1 of its %2 bytes: %3").arg(bytes.size()).arg(size).arg(file.errorString()));
    if (looksLikeSRecords(bytes))
        return fail(path, QStringLiteral("holds S-record text, the STM controller's kind of image, not a raw ESP image"));
    data_ = bytes;
    return true;
}

bool KestrelSTMFirmware::load(const QString& path)
{
    clearError();
    addresses_.clear();
    blocks_.clear();
    entryAddress_ = 0;
    sectors_.clear();
    QFile file(path);
    if (QFileInfo(path).isDir())
        return fail(path, QStringLiteral("is a folder, not an image file"), true);
    if (!file.open(QIODevice::ReadOnly))
        return fail(path, QStringLiteral("cannot be read: %1").arg(file.errorString()), true);
    // An S-record image of the whole flash is about 2.8 MiB of text; far larger files are not images.
    constexpr qint64 kMaxTextBytes = 64 * 1024 * 1024;
    if (file.size() > kMaxTextBytes)
        return fail(path, QStringLiteral("%1 bytes, far more than an S-record image of the 1 MiB flash").arg(file.size()));
    const QByteArray bytes = file.readAll();
    if (bytes.size() != file.size())
        return fail(path, QStringLiteral("read %1 of its %2 bytes: %3").arg(bytes.size()).arg(file.size()).arg(file.errorString()));
    if (bytes.isEmpty())
        return fail(path, QStringLiteral("the file is empty"));
    if (!parseSRecords(bytes) || !checkComplete()) {
        const QString why = parseError_;
        addresses_.clear();
        blocks_.clear();
        entryAddress_ = 0;
        return fail(path, why);
    }
    mergeBlocks();
    collectSectors();
    return true;
}

bool KestrelSTMFirmware::checkComplete()
{
    bool inFlash = false;
    for (int i = 0; i < blocks_.size() && !inFlash; ++i) {
        const quint64 start = addresses_.at(i);
        const quint64 end = start + quint64(blocks_.at(i).size());
        inFlash = start < kFlashEnd && end > kFlashStart;
    }
    if (!inFlash) {
        parseError_ = dataRecords_ == 0
            ? QStringLiteral("no data records (S1, S2 or S3); this is not an STM image")
            : QStringLiteral("no data for the controller's flash (0x08000000 to 0x08100000); this is not an STM image");
        return false;
    }
    const bool countMatches = !countSeen_ || countValue_ == quint64(dataRecords_);
    if (!countMatches) {
        parseError_ = QStringLiteral("the record count (S5/S6) says %1 data records, the file holds %2; the file may be "
                                     "cut short or joined from two")
                          .arg(countValue_)
                          .arg(dataRecords_);
        return false;
    }
    // A count record after the last data record proves the file whole, as srec_cat writes images that have
    // no start address; otherwise the termination record does.
    if (!terminated_ && !(countSeen_ && countLast_)) {
        parseError_ = QStringLiteral("no termination record (S7, S8 or S9); the file may be cut short");
        return false;
    }
    return true;
}

qint64 KestrelSTMFirmware::totalBytes() const
{
    qint64 total = 0;
    for (const QByteArray& block : blocks_)
        total += block.size();
    return total;
}

// Records end at "\r", "\n" or both; empty lines are skipped. The text ends at the first zero byte; a
// UTF-8 byte-order mark in front of it is no part of it. Every S1, S2, S3, S5, S6, S7, S8 and S9 record is
// verified: hexadecimal throughout, an even length, a count that matches the bytes that follow it, and a
// checksum that makes the sum of the counted bytes 0xFF. The S0 header and other lines are passed over.
bool KestrelSTMFirmware::parseSRecords(const QByteArray& bytes)
{
    addresses_.clear();
    blocks_.clear();
    entryAddress_ = 0;
    sectors_.clear();
    parseError_.clear();
    terminated_ = false;
    countSeen_ = false;
    countLast_ = false;
    countValue_ = 0;
    dataRecords_ = 0;

    const auto fail = [this](int line, const char* what) {
        addresses_.clear();
        blocks_.clear();
        entryAddress_ = 0;
        parseError_ = QStringLiteral("line %1: %2").arg(line).arg(QLatin1String(what));
        return false;
    };
    const int zero = bytes.indexOf('\0');
    const char* text = bytes.constData();
    const int size = zero < 0 ? bytes.size() : zero;
    int lineNumber = 1;
    int pos = bytes.startsWith(kBom) && size >= 3 ? 3 : 0;
    while (pos < size) {
        int end = pos;
        while (end < size && text[end] != '\r' && text[end] != '\n')
            ++end;
        const int line = lineNumber;
        // The line break: "\r\n" counts as one, like "\n" or "\r" alone.
        int next = end;
        if (next < size) {
            next += (text[next] == '\r' && next + 1 < size && text[next + 1] == '\n') ? 2 : 1;
            ++lineNumber;
        }
        const char* record = text + pos;
        const int length = end - pos;
        pos = next;
        if (length < 2 || record[0] != 'S')
            continue;
        const int addrBytes = addressBytes(record[1]);
        if (addrBytes == 0)
            continue;

        // The count, the address, the data and the checksum, all as hexadecimal pairs.
        if (length < 4 + 2 * (addrBytes + 1))
            return fail(line, "record too short");
        if (length % 2 != 0)
            return fail(line, "odd number of hexadecimal digits");
        const int pairs = (length - 2) / 2;
        unsigned sum = 0;
        int count;
        quint32 address = 0;
        const int dataStart = 1 + addrBytes; // pair index of the first data byte
        const int dataBytes = pairs - dataStart - 1;
        QByteArray data(dataBytes, Qt::Uninitialized);
        char* out = data.data();
        for (int i = 0; i < pairs; ++i) {
            const int hi = kHex.value[static_cast<unsigned char>(record[2 + 2 * i])];
            const int lo = kHex.value[static_cast<unsigned char>(record[3 + 2 * i])];
            if ((hi | lo) < 0)
                return fail(line, "not hexadecimal");
            const unsigned byte = unsigned(hi << 4 | lo);
            if (i == 0) {
                count = int(byte);
                if (count != pairs - 1)
                    return fail(line, "count does not match the record's length");
            }
            else if (i < dataStart)
                address = address << 8 | byte;
            else if (i < pairs - 1)
                *out++ = char(byte);
            if (i < pairs - 1)
                sum += byte;
            else if (((sum & 0xFF) ^ 0xFF) != byte)
                return fail(line, "checksum wrong");
        }

        if (record[1] >= '7') {
            entryAddress_ = address;
            terminated_ = true;
        } else if (record[1] >= '5') {
            countSeen_ = true;
            countLast_ = true;
            countValue_ = address;
        } else {
            addresses_ << address;
            blocks_ << data;
            ++dataRecords_;
            countLast_ = false;
        }
    }
    return true;
}

// Neighbours joined into blocks of at most 256 bytes, in one pass: a contiguous run of records becomes
// 256-byte blocks and a shorter last one; a gap in the addresses starts a new block.
void KestrelSTMFirmware::mergeBlocks()
{
    QList<quint32> addresses;
    QList<QByteArray> blocks;
    addresses.reserve(addresses_.size());
    blocks.reserve(blocks_.size());
    for (int i = 0; i < blocks_.size(); ++i) {
        quint32 address = addresses_.at(i);
        QByteArray block = blocks_.at(i);
        if (!blocks.isEmpty() && quint64(addresses.last()) + quint64(blocks.last().size()) == quint64(address)) {
            QByteArray& last = blocks.last();
            if (last.size() + block.size() <= kBlockSize) {
                last += block;
                continue;
            }
            const int moved = kBlockSize - last.size();
            last.append(block.constData(), moved);
            block.remove(0, moved);
            address += quint32(moved);
        }
        addresses << address;
        blocks << block;
    }
    addresses_ = addresses;
    blocks_ = blocks;
}

// Every sector a block writes into is announced for erasing, also where the block only touches the flash
// at its first byte or runs into it from below: flash that is written without being erased is corrupt.
void KestrelSTMFirmware::collectSectors()
{
    QList<int> sectors;
    for (int i = 0; i < blocks_.size(); ++i) {
        const quint64 start = addresses_.at(i);
        const quint64 end = start + quint64(blocks_.at(i).size());
        if (start < kFlashEnd && end > kFlashStart) {
            const int first = sectorOf(quint32(std::max<quint64>(start, kFlashStart)));
            const int last = sectorOf(quint32(std::min<quint64>(end, kFlashEnd) - 1));
            for (int sector = first; sector <= last; ++sector) {
                if (!sectors.contains(sector))
                    sectors << sector;
            }
        }
    }
    sectors_ = sectors;
}

int KestrelSTMFirmware::sectorOf(quint32 address)
{
    if (address < kFlashStart)
        return 0;
    if (address > kFlashEnd - 1)
        return flashSectorTable.size() - 1;
    for (int i = 0; i < flashSectorTable.size(); ++i) {
        const quint32 start = quint32(flashSectorTable.at(i).value(QStringLiteral("start")));
        const quint32 size = quint32(flashSectorTable.at(i).value(QStringLiteral("size")));
        if (start <= address && address < start + size)
            return i;
    }
    qCCritical(lcMachine) << "Sector num error";
    return 0;
}
