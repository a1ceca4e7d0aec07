// Firmware images: S-record files written by an independent writer (srec_cat) read back into blocks that
// rebuild the source binary, the merge and sector rules, and every kind of damaged record refused with its
// line number before anything could be sent.

#include "firmwaredata.h"
#include "logcapture.h"
#include "srecordwriter.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <map>

namespace {
using srecord::record;

QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    // The path lies inside the temporary directory, so every file a row writes disappears with the
    // QTemporaryDir; the tests hand it to load() and look for it at the start of errorText().
    const QString path = dir.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
}

// What the blocks put where, byte by byte.
std::map<quint32, char> rebuilt(const KestrelSTMFirmware& image)
{
    // A later block at an address already written overwrites the earlier byte, so this map equals
    // the expected one only if each source byte lands at its own address and no block adds bytes
    // outside the two pieces.
    std::map<quint32, char> memory;
    const QList<quint32> addresses = image.addresses();
    const QList<QByteArray> blocks = image.blocks();
    // addresses() and blocks() are parallel lists: the block at index i starts at addresses()[i].
    for (int i = 0; i < blocks.size(); ++i) {
        for (int j = 0; j < blocks[i].size(); ++j)
            memory[addresses[i] + quint32(j)] = blocks[i][j];
    }
    return memory;
}
}

// Each slot ending in _data feeds rows to the slot of the same name without the suffix; QtTest
// runs that slot once per row, and QFETCH or QTEST reads the row's columns.
class FirmwareTest : public QObject {
    Q_OBJECT
private slots:
    void srecCat_rebuildsSourceBinary_data();
    void srecCat_rebuildsSourceBinary();
    void damagedRecord_refusedWithLineNumber_data();
    void damagedRecord_refusedWithLineNumber();
    void merge_data();
    void merge();
    void addressesAreUnsigned();
    void sectors_data();
    void sectors();
    void sectorOf_data();
    void sectorOf();
    void stmImage_wholeOrRefused_data();
    void stmImage_wholeOrRefused();
    void espImage_checkedBeforeUse_data();
    void espImage_checkedBeforeUse();
};

void FirmwareTest::srecCat_rebuildsSourceBinary_data()
{
    QTest::addColumn<int>("addressLength");
    QTest::addColumn<int>("recordBytes");
    QTest::addColumn<bool>("crlf");
    QTest::addColumn<bool>("entry");
    QTest::addColumn<quint32>("base");
    QTest::addColumn<bool>("inFlash"); // only an image for the controller's flash loads as a whole
    // Address length 2 gives S1 records, 3 gives S2 and 4 gives S3; srec_cat is asked for the
    // address field width, and the reader must accept all three.
    QTest::newRow("S1, 16-byte records, LF") << 2 << 16 << false << true << 0x0100u << false;
    QTest::newRow("S2, 32-byte records, CRLF") << 3 << 32 << true << true << 0x012340u << false;
    // srec_cat writes no termination record without a start address; its closing count record vouches.
    QTest::newRow("S3 in flash, 16-byte records, no start record") << 4 << 16 << false << false << 0x08000000u << true;
    QTest::newRow("S3 in flash, 32-byte records, CRLF") << 4 << 32 << true << true << 0x08003F00u << true;
    // 0x90000000 has the top bit set, so any signed handling of addresses would misplace these
    // bytes.
    QTest::newRow("S3 above 2 GiB") << 4 << 32 << false << true << 0x90000000u << false;
}

void FirmwareTest::srecCat_rebuildsSourceBinary()
{
    QFETCH(int, addressLength);
    QFETCH(int, recordBytes);
    QFETCH(bool, crlf);
    QFETCH(bool, entry);
    QFETCH(quint32, base);
    QFETCH(bool, inFlash);
    const QString srecCat = QStandardPaths::findExecutable(QStringLiteral("srec_cat"));
    // Without srec_cat the test fails rather than skips, since the whole point is a writer
    // independent of the reader.
    QVERIFY2(!srecCat.isEmpty(), "srec_cat (Debian package srecord) is needed");
    QTemporaryDir dir;
    // Two pieces with a gap between them, the second not on a record boundary.
    const QByteArray first = srecord::randomBinary(5000, base);
    const QByteArray second = srecord::randomBinary(777, base + 1);
    // With base 0x0100 the first piece ends at 0x1487 and the second starts at 0x15B4; 0x15B4 is 4
    // past a 16-byte boundary, so its first record is short.
    const quint32 secondAt = base + 5000 + 300;
    const QString a = writeFile(dir, QStringLiteral("a.bin"), first);
    const QString b = writeFile(dir, QStringLiteral("b.bin"), second);
    const QString out = dir.filePath(QStringLiteral("image.mot"));
    // Each input file with -binary -offset is placed at its own address; -motorola writes
    // S-records with the address width and bytes per record chosen by the row.
    QStringList args { a, QStringLiteral("-binary"), QStringLiteral("-offset"), QString::number(base), b,
        QStringLiteral("-binary"), QStringLiteral("-offset"), QString::number(secondAt), QStringLiteral("-o"), out,
        QStringLiteral("-motorola"), QStringLiteral("-address-length=%1").arg(addressLength),
        QStringLiteral("-output-block-size=%1").arg(recordBytes) };
    if (crlf)
        args << QStringLiteral("-crlf");
    if (entry)
        args << QStringLiteral("-execution-start-address=%1").arg(base + 0x1C1);
    else
        args << QStringLiteral("-disable=exec-start-address");
    QProcess process;
    process.start(srecCat, args);
    QVERIFY(process.waitForFinished(10000));
    QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());

    KestrelSTMFirmware image;
    // load() succeeds only for the rows whose data lies in the controller's flash; the other rows
    // must fail with the flash reason below.
    QCOMPARE(image.load(out), inFlash);
    if (!inFlash) {
        QVERIFY2(image.errorText().contains(QStringLiteral("no data for the controller's flash")), qPrintable(image.errorText()));
        // The records themselves still read back: the steps of load() one by one.
        QFile file(out);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // These three calls in this order stand in for load(): merging needs parsed records, and
        // collecting sectors needs merged blocks.
        QVERIFY(image.parseSRecords(file.readAll()));
        image.mergeBlocks();
        image.collectSectors();
    }
    // With exec-start-address disabled no start address is written, and entryAddress() reads 0.
    QCOMPARE(image.entryAddress(), entry ? base + 0x1C1 : 0u);
    std::map<quint32, char> expected;
    for (int i = 0; i < first.size(); ++i)
        expected[base + quint32(i)] = first[i];
    for (int i = 0; i < second.size(); ++i)
        expected[secondAt + quint32(i)] = second[i];
    QVERIFY(rebuilt(image) == expected);
    // Whole 256-byte blocks except at the end of each run: 5000 bytes in 20 blocks, 777 in 4.
    QCOMPARE(image.blocks().size(), 20 + 4);
    for (int i = 0; i < image.blocks().size(); ++i) {
        if (i != 19 && i != 23)
            QCOMPARE(image.blocks()[i].size(), 256);
    }
    // The second run's first block starts exactly at secondAt: the 300-byte gap kept the runs
    // apart.
    QCOMPARE(image.addresses()[20], secondAt);
}

void FirmwareTest::damagedRecord_refusedWithLineNumber_data()
{
    QTest::addColumn<QByteArray>("line3");
    QTest::addColumn<QString>("reason");
    // The 16 data bytes, 4 address bytes and 1 checksum byte make a count field of 0x15.
    const QByteArray good = record('3', 0x08000010, QByteArray(16, 'x'));
    QByteArray checksum = good;
    // Changes the last checksum digit to a different one, so the record no longer sums correctly.
    checksum[checksum.size() - 1] = checksum.endsWith('0') ? '1' : '0';
    QByteArray count = good;
    // Index 3 is the count field's low digit: "15" becomes "16", one more byte than the record
    // holds.
    count[3] = count[3] == '5' ? '6' : '5';
    QByteArray nonHex = good;
    // Data starts at index 12, after "S3", two count digits and eight address digits, so index 20
    // falls inside the data.
    nonHex[20] = 'G';
    QTest::newRow("checksum") << checksum << "checksum wrong";
    QTest::newRow("count") << count << "count does not match";
    QTest::newRow("not hexadecimal") << nonHex << "not hexadecimal";
    // The count claims 0x15 bytes, but only three bytes follow it.
    QTest::newRow("short record") << QByteArray("S315080000") << "too short";
    // A record with an odd number of characters cannot be split into whole hex byte pairs.
    QTest::newRow("odd length") << QByteArray(good + "0") << "odd number";
    QTest::newRow("damaged start record") << QByteArray("S70508000000F1") << "checksum wrong";
}

void FirmwareTest::damagedRecord_refusedWithLineNumber()
{
    QFETCH(QByteArray, line3);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QByteArray text = "S00600004844521B\r\n" + record('3', 0x08000000, QByteArray(16, 'a')) + "\r\n" + line3 + "\r\n"
        + record('7', 0x08000000, {}) + "\r\n";
    KestrelSTMFirmware image;
    const QString path = writeFile(dir, QStringLiteral("bad.mot"), text);
    QVERIFY(!image.load(path));
    QVERIFY2(image.errorText().startsWith(path + QStringLiteral(": line 3: ")), qPrintable(image.errorText()));
    QVERIFY2(image.errorText().contains(reason), qPrintable(image.errorText()));
    // The file exists, so the failure must be put down to its content, not to its absence.
    QVERIFY(!image.isMissing());
    QVERIFY(image.blocks().isEmpty());
    QVERIFY(image.sectors().isEmpty());
}

void FirmwareTest::merge_data()
{
    QTest::addColumn<QByteArrayList>("records");
    QTest::addColumn<QList<quint32>>("addresses");
    QTest::addColumn<QList<int>>("lengths");
    const QByteArray d16(16, 'd');
    // Three contiguous 16-byte records at 0x00, 0x10 and 0x20 make one 48-byte block.
    QByteArrayList three { record('1', 0x0000, d16), record('1', 0x0010, d16), record('1', 0x0020, d16) };
    QTest::newRow("three S1 records join") << three << QList<quint32> { 0 } << QList<int> { 48 };
    QByteArrayList seventeen;
    // Seventeen 16-byte records are 272 bytes: a 256-byte block at 0x08000000 and 16 bytes at
    // 0x08000100.
    for (int i = 0; i < 17; ++i)
        seventeen << record('3', 0x08000000 + 16 * i, d16);
    QTest::newRow("seventeen S3 records: 256 and 16")
        << seventeen << QList<quint32> { 0x08000000, 0x08000100 } << QList<int> { 256, 16 };
    QByteArrayList uneven;
    // 255 bytes in records of 51, then a contiguous 16-byte record.
    for (int i = 0; i < 5; ++i)
        uneven << record('3', 0x1000 + 51 * i, QByteArray(51, 'u'));
    // The five 51-byte records cover 0x1000 to 0x10FE; this record continues at 0x10FF, so the run
    // of 271 bytes splits into 256 at 0x1000 and 15 at 0x1100.
    uneven << record('3', 0x1000 + 255, d16);
    QTest::newRow("255 then 16: 256 and 15 one higher")
        << uneven << QList<quint32> { 0x1000, 0x1000 + 256 } << QList<int> { 256, 15 };
    // Byte 0x10 is missing between the two records, so they stay two blocks.
    QTest::newRow("gap keeps two blocks") << QByteArrayList { record('1', 0x0000, d16), record('1', 0x0011, d16) }
                                          << QList<quint32> { 0, 0x11 } << QList<int> { 16, 16 };
}

void FirmwareTest::merge()
{
    QFETCH(QByteArrayList, records);
    KestrelSTMFirmware image;
    // parseSRecords() is called directly, without load(), so these rows need no termination
    // record.
    QVERIFY(image.parseSRecords(records.join('\n')));
    image.mergeBlocks();
    QTEST(image.addresses(), "addresses");
    QList<int> lengths;
    for (const QByteArray& block : image.blocks())
        lengths << block.size();
    QTEST(lengths, "lengths");
}

void FirmwareTest::addressesAreUnsigned()
{
    KestrelSTMFirmware image;
    QVERIFY(image.parseSRecords(record('3', 0x90000010, "ab") + "\n" + record('7', 0x80000001, {}) + "\n"));
    QCOMPARE(image.addresses(), QList<quint32> { 0x90000010u });
    QCOMPARE(image.entryAddress(), 0x80000001u);
    // The download announces addresses in decimal.
    QCOMPARE(QByteArray::number(image.addresses().first()), QByteArray("2415919120"));
}

void FirmwareTest::sectors_data()
{
    QTest::addColumn<QByteArrayList>("records");
    QTest::addColumn<QList<int>>("sectors");
    // The first two records are contiguous and form one 256-byte block from 0x08003F80, crossing
    // into sector 1 at 0x08004000; the third record lies in sector 1 too, which is listed only
    // once.
    QTest::newRow("block across sectors 0 and 1, then one inside 1")
        << QByteArrayList { record('3', 0x08004000 - 128, QByteArray(128, 'a')), record('3', 0x08004000, QByteArray(128, 'b')),
               record('3', 0x08005000, QByteArray(16, 'c')) }
        << QList<int> { 0, 1 };
    QTest::newRow("outside flash: no sector")
        << QByteArrayList { record('3', 0x20000000, QByteArray(16, 'a')) } << QList<int> {};
    // Flash written without being erased is corrupt: every sector a block writes into is announced.
    QTest::newRow("one byte at the start of flash: sector 0")
        << QByteArrayList { record('3', 0x08000000, QByteArray(1, 'a')) } << QList<int> { 0 };
    // The block ends at 0x08000007, so only its upper 8 bytes fall in flash, and that is enough to
    // list sector 0.
    QTest::newRow("block running into sector 0 from below")
        << QByteArrayList { record('3', 0x07FFFFF8, QByteArray(16, 'a')) } << QList<int> { 0 };
    // The block's first 8 bytes are the last of sector 11; the other 8 lie beyond flash and add no
    // sector.
    QTest::newRow("block running out of the last sector")
        << QByteArrayList { record('3', 0x080FFFF8, QByteArray(16, 'a')) } << QList<int> { 11 };
    // The lists are compared in order: sector 11 comes first because its block does.
    QTest::newRow("sectors in order of first appearance")
        << QByteArrayList { record('3', 0x080E0000, QByteArray(16, 'a')), record('3', 0x08000000, QByteArray(16, 'a')) }
        << QList<int> { 11, 0 };
}

void FirmwareTest::sectors()
{
    QFETCH(QByteArrayList, records);
    KestrelSTMFirmware image;
    QVERIFY(image.parseSRecords(records.join("\r\n")));
    image.mergeBlocks();
    image.collectSectors();
    QTEST(image.sectors(), "sectors");
}

void FirmwareTest::sectorOf_data()
{
    QTest::addColumn<quint32>("address");
    QTest::addColumn<int>("sector");
    // sectorOf() clamps: an address below flash maps to 0 and one above to 11, as the last row
    // shows.
    QTest::newRow("below flash") << 0x07FFFFFFu << 0;
    QTest::newRow("start") << 0x08000000u << 0;
    QTest::newRow("last byte of 3") << 0x0800FFFFu << 3;
    QTest::newRow("64 KiB sector") << 0x08010000u << 4;
    QTest::newRow("first 128 KiB sector") << 0x08020000u << 5;
    QTest::newRow("last byte") << 0x080FFFFFu << 11;
    QTest::newRow("above flash") << 0xF0000000u << 11;
}

void FirmwareTest::sectorOf()
{
    QFETCH(quint32, address);
    QTEST(KestrelSTMFirmware::sectorOf(address), "sector");
    // Twelve entries in the table mean sector numbers run from 0 to 11.
    QCOMPARE(flashSectorTable.size(), 12);
}

namespace {
// One S3 record of the given number of 'd' bytes, ended with CRLF so records can be joined by
// concatenation.
QByteArray s3(quint32 address, int bytes) { return record('3', address, QByteArray(bytes, 'd')) + "\r\n"; }
}

// A file that is not a whole image of the controller's flash does not load, with the file and the reason.
void FirmwareTest::stmImage_wholeOrRefused_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("refusal"); // empty: loads
    const QByteArray end = record('7', 0x08000000, {}) + "\r\n";
    // Three contiguous 16-byte records are 48 bytes from 0x08000000, all in sector 0; the checks
    // on a loaded image rely on these numbers.
    const QByteArray body = s3(0x08000000, 16) + s3(0x08000010, 16) + s3(0x08000020, 16);
    QTest::newRow("whole") << QByteArray(body + end) << QString();
    // A UTF-8 byte-order mark in front of the first record is no part of it: the vector table is kept.
    QTest::newRow("byte-order mark, no header") << QByteArray("\xEF\xBB\xBF" + body + end) << QString();
    QTest::newRow("cut at a line: no termination record")
        << QByteArray(body) << "no termination record (S7, S8 or S9); the file may be cut short";
    QTest::newRow("count record that does not match")
        << QByteArray(body + record('5', 2, {}) + "\r\n" + end) << "the record count (S5/S6) says 2 data records, the file holds 3";
    QTest::newRow("count record that matches, then the end")
        << QByteArray(body + record('5', 3, {}) + "\r\n" + end) << QString();
    QTest::newRow("cut after the count record's data: count not last")
        << QByteArray(body + record('5', 2, {}) + "\r\n" + s3(0x08000030, 16)) << "the record count (S5/S6) says 2";
    QTest::newRow("empty") << QByteArray() << "the file is empty";
    // Random bytes hold no line starting with an S record, so nothing is parsed as data.
    QTest::newRow("raw binary (an ESP image)") << srecord::randomBinary(4096, 5) << "no data records";
    QTest::newRow("only outside the flash")
        << QByteArray(s3(0x20000000, 16) + end) << "no data for the controller's flash";
}

void FirmwareTest::stmImage_wholeOrRefused()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    const QString path = writeFile(dir, QStringLiteral("stm.mot"), text);
    KestrelSTMFirmware image;
    // load() must succeed exactly for the rows whose refusal is empty.
    QCOMPARE(image.load(path), refusal.isEmpty());
    if (refusal.isEmpty()) {
        QVERIFY(image.errorText().isEmpty());
        QCOMPARE(image.addresses().first(), 0x08000000u);
        QCOMPARE(image.totalBytes(), qint64(48));
        QCOMPARE(image.sectors(), QList<int> { 0 });
    } else {
        QVERIFY2(image.errorText().startsWith(path + QStringLiteral(": ")) && image.errorText().contains(refusal),
            qPrintable(image.errorText()));
        QVERIFY(image.blocks().isEmpty() && image.sectors().isEmpty());
    }
}

void FirmwareTest::espImage_checkedBeforeUse_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("size"); // the file's size when it is larger than the bytes (a sparse file)
    QTest::addColumn<QString>("refusal");
    QTest::newRow("raw image") << srecord::randomBinary(70000, 7) << qint64(0) << QString();
    QTest::newRow("empty") << QByteArray() << qint64(0) << "the file is empty";
    QTest::newRow("S-record text (the STM image)") << srecord::s3Image(srecord::randomBinary(100, 1)) << qint64(0)
                                                   << "S-record text";
    QTest::newRow("S-record text with a byte-order mark")
        << QByteArray("\xEF\xBB\xBF" + srecord::s3Image(srecord::randomBinary(100, 1))) << qint64(0) << "S-record text";
    // One 0xE9 byte, then the file is extended to exactly kMaxImageBytes; the next row, one byte
    // larger, is refused.
    QTest::newRow("the controller's whole flash") << QByteArray("\xE9") << qint64(KestrelESPFirmware::kMaxImageBytes)
                                                  << QString();
    QTest::newRow("larger than the controller's flash")
        << QByteArray("\xE9") << qint64(KestrelESPFirmware::kMaxImageBytes + 1) << "more than the 16777216 bytes";
}

void FirmwareTest::espImage_checkedBeforeUse()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, size);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    const QString path = writeFile(dir, QStringLiteral("esp.bin"), bytes);
    if (size > 0) {
        QFile file(path);
        // QFile::resize() fills the extension with zero bytes, so the data keeps the written bytes
        // at its start.
        QVERIFY(file.resize(size));
    }
    KestrelESPFirmware image;
    QCOMPARE(image.load(path), refusal.isEmpty());
    if (refusal.isEmpty()) {
        // A resized file loads at its full size, not just the bytes written.
        QCOMPARE(image.data().size(), size > 0 ? int(size) : bytes.size());
        QVERIFY(image.data().startsWith(bytes));
    } else {
        QVERIFY2(image.errorText().startsWith(path + QStringLiteral(": ")) && image.errorText().contains(refusal),
            qPrintable(image.errorText()));
        QVERIFY(image.data().isEmpty());
        QVERIFY(!image.isMissing());
    }
    KestrelESPFirmware missing;
    // A path with no file behind it fails with isMissing() set, which the refusals above keep
    // clear.
    QVERIFY(!missing.load(dir.filePath(QStringLiteral("none.bin"))));
    QVERIFY(missing.isMissing() && missing.data().isEmpty());
}

// Nothing here needs a window, so the test runs without a display.
QTEST_GUILESS_MAIN(FirmwareTest)
#include "tst_firmware.moc"
