#include "firmwaredata.h"

#include "machinelog.h"

#include <QFile>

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
    case '9':
        return 2;
    case '2':
    case '8':
        return 3;
    case '3':
    case '7':
        return 4;
    default:
        return 0; // not verified, not used
    }
}

bool logBadRecord(int line, const char* what)
{
    // Nothing of a damaged image is kept: not a block can be sent from it.
    qCCritical(lcMachine).noquote() << QStringLiteral("STM firmware image: line %1: %2; the image is not used").arg(line).arg(QLatin1String(what));
    return false;
}
}

const QList<QMap<QString, int>> flashSectorTable = buildSectorTable();

bool KestrelESPFirmware::load(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    data_ = file.readAll();
    return true;
}

bool KestrelSTMFirmware::load(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    if (!parseSRecords(file.readAll()))
        return false;
    mergeBlocks();
    collectSectors();
    return true;
}

qint64 KestrelSTMFirmware::totalBytes() const
{
    qint64 total = 0;
    for (const QByteArray& block : blocks_)
        total += block.size();
    return total;
}

// Records end at "\r", "\n" or both; empty lines are skipped. The text ends at the first zero byte. Every
// S1, S2, S3, S7, S8 and S9 record is verified: hexadecimal throughout, an even length, a count that matches
// the bytes that follow it, and a checksum that makes the sum of the counted bytes 0xFF. Other record types
// (the S0 header, S5 and S6 counts) and other lines are passed over.
bool KestrelSTMFirmware::parseSRecords(const QByteArray& bytes)
{
    addresses_.clear();
    blocks_.clear();
    entryAddress_ = 0;
    sectors_.clear();

    const auto fail = [this](int line, const char* what) {
        addresses_.clear();
        blocks_.clear();
        entryAddress_ = 0;
        return logBadRecord(line, what);
    };
    const int zero = bytes.indexOf('\0');
    const char* text = bytes.constData();
    const int size = zero < 0 ? bytes.size() : zero;
    int lineNumber = 1;
    int pos = 0;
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
        } else {
            addresses_ << address;
            blocks_ << data;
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

void KestrelSTMFirmware::collectSectors()
{
    QList<int> sectors;
    for (int i = 0; i < blocks_.size(); ++i) {
        const quint64 start = addresses_.at(i);
        const quint64 end = start + quint64(blocks_.at(i).size());
        if ((start > kFlashStart && start < kFlashEnd) || (end >= kFlashStart + 2 && end <= kFlashEnd)) {
            const int first = sectorOf(quint32(start));
            const int last = sectorOf(quint32(std::min<quint64>(end - 1, 0xFFFFFFFFu)));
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
