#pragma once

// Motorola S-records written the plain way, for tests and benchmarks that need image files of a known
// content: one record with its count and checksum, or a whole S3 image of a binary.

#include <QByteArray>
#include <QRandomGenerator>

namespace srecord {

// "S" + type + count, address, data and checksum in upper-case hexadecimal. Types 1/9 carry a 16-bit
// address, 2/8 a 24-bit one, 3/7 a 32-bit one; the count records 5 and 6 carry their count in 16 and 24 bits.
inline QByteArray record(char type, quint32 address, const QByteArray& data)
{
    const int addressBytes = (type == '1' || type == '5' || type == '9') ? 2 : (type == '2' || type == '6' || type == '8') ? 3 : 4;
    QByteArray body;
    body.append(char(addressBytes + data.size() + 1));
    for (int i = addressBytes - 1; i >= 0; --i)
        body.append(char((address >> (8 * i)) & 0xFF));
    body += data;
    unsigned sum = 0;
    for (char c : body)
        sum += static_cast<unsigned char>(c);
    body.append(char(~sum & 0xFF));
    return 'S' + QByteArray(1, type) + body.toHex().toUpper();
}

// The binary as S3 records of recordBytes each from the given address, lines ended by CR LF, then an S7.
inline QByteArray s3Image(const QByteArray& binary, quint32 address = 0x08000000u, int recordBytes = 32)
{
    QByteArray text;
    text.reserve(binary.size() * 2 + binary.size() / recordBytes * 20);
    for (int at = 0; at < binary.size(); at += recordBytes)
        text += record('3', address + quint32(at), binary.mid(at, recordBytes)) + "\r\n";
    return text + record('7', address, QByteArray()) + "\r\n";
}

// A binary to write as an image: size bytes from a seeded generator, the same for the same seed.
inline QByteArray randomBinary(int size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& c : bytes)
        c = char(random.bounded(256));
    return bytes;
}

} // namespace srecord
