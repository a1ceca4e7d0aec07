/*
 * Plays the STM side of a firmware download. handle() reads the "U01" announcement and switches
 * take() into phases that read sector lines, then per block a header and its bytes, straight from
 * the host's bytes. sectorLine() and blockHeader() move the phase on as the counts run out. Every
 * path that ends the blocks, a bad header included, sets Commands and calls finishBlocks(), which
 * checks the record, builds the flash image and sends the StmData reply; "U02" then succeeds only
 * if that check passed.
 */
#include "kestrelstmdownload.h"

namespace {
// The flash spans kFlashEnd - kFlashStart = 0x100000 bytes, the size of Record::flash.
constexpr int kFlashStart = 0x08000000;
constexpr int kFlashEnd = 0x08100000;
constexpr int kMaxBlock = 256;

// The STM controller's flash sectors: four of 16 KiB, one of 64 KiB, seven of 128 KiB.
int sectorStart(int sector)
{
    // Worked: sector 2 starts at 0x08008000, sector 4 at 0x08010000, sector 6 at 0x08000000 +
    // 0x20000 * 2 = 0x08040000, since sector 5 begins the 128 KiB run at 0x08020000.
    if (sector < 4)
        return kFlashStart + sector * 0x4000;
    if (sector == 4)
        return kFlashStart + 0x10000;
    return kFlashStart + 0x20000 * (sector - 4);
}

// Each sector ends where the next begins and sector 11 at the flash's end; the caller keeps sector
// within 0 to 11.
int sectorEnd(int sector) { return sector == 11 ? kFlashEnd : sectorStart(sector + 1); }
}

KestrelStmDownload::KestrelStmDownload(Machine m, int eraseMs)
    : KestrelExchange(std::move(m))
    , eraseMsPerSector(eraseMs)
{
}

bool KestrelStmDownload::handle(const QString& command, const QString& text)
{
    if (command == QLatin1String("U01")) {
        stm = Record();
        bool okSectors = false, okBlocks = false;
        stm.announcedSectors = text.section(',', 1, 1).toInt(&okSectors);
        stm.announcedBlocks = text.section(',', 2, 2).toInt(&okBlocks);
        stm.announcedVersion = text.section(',', 3, 3);
        const bool valid = okSectors && okBlocks && stm.announcedSectors >= 0 && stm.announcedSectors <= 12
            && stm.announcedBlocks >= 0;
        // The reply goes before the phase changes; an invalid, refused or silenced announcement
        // leaves the phase at Commands, so the bytes after it stay the machine's.
        reply(KestrelStep::StmAnnounce, "OK\n", valid);
        if (!valid || refused(KestrelStep::StmAnnounce) || silenced(KestrelStep::StmAnnounce))
            return true; // a silenced step is a machine that did not take the command in at all
        if (stm.announcedSectors > 0) {
            phase = Phase::SectorLines;
            remaining = stm.announcedSectors;
        } else if (stm.announcedBlocks > 0) {
            phase = Phase::BlockHeader;
        } else {
            finishBlocks();
        }
    } else if (command == QLatin1String("U02")) {
        // U02 writes only what finishBlocks() accepted; otherwise, or when the step is refused,
        // the reply is NG.
        stm.finished = stm.dataAccepted && !refused(KestrelStep::StmFinish);
        reply(KestrelStep::StmFinish, "OK\n", stm.dataAccepted);
    } else {
        return false;
    }
    return true;
}

// Sector lines and block headers are taken as they come, mode-switch bytes included: the controller is
// reading its download, not commands.
int KestrelStmDownload::take(const char* data, int size)
{
    int used = 0;
    // Runs until the bytes are used up or the download is back at Commands; the unused rest goes
    // back to the machine.
    while (used < size && phase != Phase::Commands) {
        if (phase == Phase::BlockData) {
            // Block bytes are copied in bulk, as many as the block still needs, so a block split
            // across calls goes on where it stopped.
            const int n = std::min(remaining, size - used);
            stm.blocks.last().append(data + used, n);
            remaining -= n;
            used += n;
            if (remaining > 0)
                continue;
            if (stm.blocks.size() < stm.announcedBlocks) {
                phase = Phase::BlockHeader;
            } else {
                phase = Phase::Commands;
                finishBlocks();
            }
            continue;
        }
        const char c = data[used++];
        // Header and sector text collects byte by byte up to the line end; a carriage return stays
        // in line and is trimmed later.
        if (c != '\n') {
            line.append(c);
            continue;
        }
        if (phase == Phase::SectorLines)
            sectorLine();
        else
            blockHeader();
    }
    return used;
}

void KestrelStmDownload::sectorLine()
{
    bool ok = false;
    // The line is recorded even when it fails the check, its error already making the reply NG, so
    // the sector count stays the count of lines received.
    const int sector = line.trimmed().toInt(&ok);
    if (!ok || sector < 0 || sector > 11)
        stm.errors << QStringLiteral("bad sector line '%1'").arg(QString::fromLatin1(line));
    stm.sectors << sector;
    line.clear();
    if (--remaining > 0)
        return;
    if (stm.announcedBlocks > 0) {
        phase = Phase::BlockHeader;
    } else {
        phase = Phase::Commands;
        finishBlocks();
    }
}

void KestrelStmDownload::blockHeader()
{
    const QList<QByteArray> fields = line.trimmed().split(',');
    bool okAddress = false, okLength = false;
    const qint64 address = fields.value(0).toLongLong(&okAddress);
    const int length = fields.value(1).toInt(&okLength);
    line.clear();
    // A bad header ends the download at once: its error makes finishBlocks() answer NG and the
    // rest of the host's bytes are the machine's again.
    if (fields.size() != 2 || !okAddress || !okLength || address < 0 || address > 0xFFFFFFFFLL || length < 0
        || length > kMaxBlock) {
        stm.errors << QStringLiteral("bad block header");
        phase = Phase::Commands;
        finishBlocks();
        return;
    }
    stm.addresses << address;
    stm.blocks << QByteArray();
    remaining = length;
    if (length > 0) {
        phase = Phase::BlockData;
    } else if (stm.blocks.size() >= stm.announcedBlocks) {
        phase = Phase::Commands;
        finishBlocks();
    }
}

void KestrelStmDownload::finishBlocks()
{
    if (stm.sectors.size() != stm.announcedSectors)
        stm.errors << QStringLiteral("%1 sector lines for %2 announced")
                          .arg(stm.sectors.size())
                          .arg(stm.announcedSectors);
    if (stm.blocks.size() != stm.announcedBlocks)
        stm.errors
            << QStringLiteral("%1 blocks for %2 announced").arg(stm.blocks.size()).arg(stm.announcedBlocks);
    // Each block wholly inside flash must be covered by announced sectors; a block wholly or
    // partly outside flash is not checked against them.
    for (int i = 0; i < stm.blocks.size(); ++i) {
        const qint64 start = stm.addresses.value(i);
        const qint64 end = start + stm.blocks.at(i).size();
        if (start < kFlashStart || end > kFlashEnd)
            continue; // outside flash: sent, but touches no sector
        bool covered = true;
        // Each announced sector holding the address moves it to that sector's end, until the
        // block's end is passed or no sector holds it. Worked: a 256-byte block at 0x0800FF80 ends
        // at 0x08010080; sector 3 carries it to 0x08010000, and only an announced sector 4 covers
        // the rest.
        for (qint64 a = start; a < end && covered;) {
            covered = false;
            for (int sector : stm.sectors) {
                if (sector >= 0 && sector <= 11 && a >= sectorStart(sector) && a < sectorEnd(sector)) {
                    a = sectorEnd(sector);
                    covered = true;
                    break;
                }
            }
        }
        if (!covered)
            stm.errors
                << QStringLiteral("block %1 at %2 lies outside the announced sectors").arg(i).arg(start);
    }
    // Accepted needs no errors and the step not refused. The reply below waits eraseMsPerSector
    // per sector line received: 30 ms and 3 lines give 90 ms.
    stm.dataAccepted = stm.errors.isEmpty() && !refused(KestrelStep::StmData);
    if (stm.dataAccepted) {
        // The flash as the controller would hold it: erased, then every block inside it written.
        stm.flash = QByteArray(kFlashEnd - kFlashStart, char(0xFF));
        for (int i = 0; i < stm.blocks.size(); ++i) {
            const qint64 start = stm.addresses.value(i);
            if (start >= kFlashStart && start + stm.blocks.at(i).size() <= kFlashEnd)
                stm.flash.replace(int(start - kFlashStart), stm.blocks.at(i).size(), stm.blocks.at(i));
        }
    }
    // Erasing takes its time before the machine answers.
    reply(KestrelStep::StmData, "OK\n", stm.errors.isEmpty(), eraseMsPerSector * int(stm.sectors.size()));
}
