#include "kestrelemulator.h"

namespace {
constexpr char kCommandOn = 0x11;
constexpr char kCommandOff = 0x13;
constexpr char kAck = 0x06;
constexpr int kFlashStart = 0x08000000;
constexpr int kFlashEnd = 0x08100000;

// The STM controller's flash sectors: four of 16 KiB, one of 64 KiB, seven of 128 KiB.
int sectorStart(int sector)
{
    if (sector < 4)
        return kFlashStart + sector * 0x4000;
    if (sector == 4)
        return kFlashStart + 0x10000;
    return kFlashStart + 0x20000 * (sector - 4);
}

int sectorEnd(int sector) { return sector == 11 ? kFlashEnd : sectorStart(sector + 1); }

MachineEmulator::Options kestrelOptions(const KestrelEmulator::Settings& s)
{
    MachineEmulator::Options o;
    o.name = QStringLiteral("KestrelLaser");
    o.version = s.version;
    o.bytesPerSecond = s.bytesPerSecond;
    o.limits.grantSize = 256;
    o.limits.inputBufferSize = 1024;
    o.feeds.movesTakeTime = s.movesTakeTime;
    return o;
}
}

KestrelEmulator::KestrelEmulator(const Settings& s)
    : MachineEmulator(kestrelOptions(s))
    , settings(s)
    , scene(std::make_unique<CameraScene>(s.scene))
{
}

KestrelEmulator::~KestrelEmulator() { stop(); }

void KestrelEmulator::onBytes(const QByteArray& bytes)
{
    for (int i = 0; i < bytes.size(); ++i) {
        const char c = bytes.at(i);
        switch (phase) {
        case Phase::StmData:
        case Phase::EspData: {
            const int take = std::min(remaining, int(bytes.size() - i));
            if (phase == Phase::StmData)
                stm.blocks.last().append(bytes.constData() + i, take);
            else
                esp.data.append(bytes.constData() + i, take);
            remaining -= take;
            i += take - 1;
            if (remaining == 0) {
                if (phase == Phase::EspData) {
                    phase = Phase::Lines;
                    finishEspData();
                } else if (stm.blocks.size() < stm.announcedBlocks) {
                    phase = Phase::StmHeader;
                } else {
                    phase = Phase::Lines;
                    finishStmBlocks();
                }
            }
            continue;
        }
        case Phase::StmSectors:
        case Phase::StmHeader:
            if (c != '\n') {
                line.append(c);
                continue;
            }
            if (phase == Phase::StmSectors) {
                bool ok = false;
                const int sector = line.trimmed().toInt(&ok);
                if (!ok || sector < 0 || sector > 11)
                    stm.errors << QStringLiteral("bad sector line '%1'").arg(QString::fromLatin1(line));
                stm.sectors << sector;
                line.clear();
                if (--remaining == 0) {
                    if (stm.announcedBlocks > 0)
                        phase = Phase::StmHeader;
                    else {
                        phase = Phase::Lines;
                        finishStmBlocks();
                    }
                }
            } else {
                const QList<QByteArray> fields = line.trimmed().split(',');
                bool okAddress = false, okLength = false;
                const qint64 address = fields.value(0).toLongLong(&okAddress);
                const int length = fields.value(1).toInt(&okLength);
                line.clear();
                if (fields.size() != 2 || !okAddress || !okLength || address < 0 || address > 0xFFFFFFFFLL || length < 0
                    || length > 256) {
                    stm.errors << QStringLiteral("bad block header");
                    phase = Phase::Lines;
                    finishStmBlocks();
                    continue;
                }
                stm.addresses << address;
                stm.blocks << QByteArray();
                remaining = length;
                if (length == 0) {
                    if (stm.blocks.size() < stm.announcedBlocks)
                        continue;
                    phase = Phase::Lines;
                    finishStmBlocks();
                } else {
                    phase = Phase::StmData;
                }
            }
            continue;
        case Phase::Lines:
            break;
        }

        if (c == kCommandOn || c == kCommandOff) {
            commandMode = (c == kCommandOn);
            line.clear();
            acknowledge();
            continue;
        }
        if (commandMode) {
            streamBytes(QByteArray(1, c));
            continue;
        }
        if (c == '\n') {
            const QString text = QString::fromLatin1(line).trimmed();
            line.clear();
            if (!text.isEmpty() && !commandCutsLine(text))
                directCommand(text);
        } else if (c != '\r' && c != '\0') {
            line.append(c);
        }
    }
}

bool KestrelEmulator::onControlLine(const QString& text)
{
    if (text == QLatin1String("@")) {
        send("# KestrelLaser " + settings.version.toUtf8() + "\n");
        return true;
    }
    return false;
}

// Status replies held back by the timing fault leave around the acknowledgement, as a slow status reply
// would cross a command-mode switch on the real link.
void KestrelEmulator::acknowledge()
{
    using Timing = EmulatorFaults::StatusReplyTiming;
    if (faults_.statusReplyTiming == Timing::BeforeNextAck)
        releaseHeldStatus();
    EmulatorReply ack { QByteArray(1, kAck) };
    ack.delayMs = faults_.ackDelayMs;
    sendReply(ack);
    if (faults_.statusReplyTiming == Timing::AfterNextAck)
        releaseHeldStatus();
}

void KestrelEmulator::replyLine(const QString& step, const QByteArray& ok, bool accepted, int delayMs)
{
    if (faults_.silences.contains(step))
        return;
    const bool yes = accepted && !refused(step);
    EmulatorReply reply(yes ? (faults_.blankReplies.contains(step) ? QByteArray("\n") : ok) : QByteArray("NG\n"));
    reply.delayMs = delayMs;
    sendReply(reply);
}

void KestrelEmulator::directCommand(const QString& text)
{
    const QString command = text.section(',', 0, 0);
    if (command == QLatin1String("@")) {
        onControlLine(command);
    } else if (command == QLatin1String("C01")) {
        capture();
    } else if (command == QLatin1String("G14")) {
        replyLine(command, QByteArray::number(offsetX, 'f', 2) + "\n");
    } else if (command == QLatin1String("G15")) {
        replyLine(command, QByteArray::number(offsetY, 'f', 2) + "\n");
    } else if (command == QLatin1String("P06") || command == QLatin1String("P07")) {
        bool ok = false;
        const double value = text.section(',', 1).toDouble(&ok);
        if (ok && !refused(command))
            (command == QLatin1String("P06") ? pendingX : pendingY) = value;
        replyLine(command, "OK\n", ok);
    } else if (command == QLatin1String("S02")) {
        if (!refused(command)) {
            offsetX = pendingX;
            offsetY = pendingY;
        }
        replyLine(command, "OK\n");
    } else if (command == QLatin1String("U01")) {
        stm = StmDownload();
        bool okSectors = false, okBlocks = false;
        stm.announcedSectors = text.section(',', 1, 1).toInt(&okSectors);
        stm.announcedBlocks = text.section(',', 2, 2).toInt(&okBlocks);
        stm.announcedVersion = text.section(',', 3, 3);
        const bool valid = okSectors && okBlocks && stm.announcedSectors >= 0 && stm.announcedSectors <= 12
            && stm.announcedBlocks >= 0;
        replyLine(command, "OK\n", valid);
        if (!valid || refused(command) || faults_.silences.contains(command))
            return; // a silenced step is a machine that did not take the command in at all
        if (stm.announcedSectors > 0) {
            phase = Phase::StmSectors;
            remaining = stm.announcedSectors;
        } else if (stm.announcedBlocks > 0) {
            phase = Phase::StmHeader;
        } else {
            finishStmBlocks();
        }
    } else if (command == QLatin1String("U02")) {
        stm.finished = stm.dataAccepted && !refused(command);
        replyLine(command, "OK\n", stm.dataAccepted);
    } else if (command == QLatin1String("U11")) {
        esp = EspDownload();
        bool ok = false;
        esp.announcedLength = text.section(',', 1, 1).toInt(&ok);
        const bool valid = ok && esp.announcedLength >= 0;
        replyLine(command, "OK\n", valid);
        if (!valid || refused(command) || faults_.silences.contains(command))
            return;
        if (esp.announcedLength > 0) {
            phase = Phase::EspData;
            remaining = esp.announcedLength;
        } else {
            finishEspData();
        }
    } else if (command == QLatin1String("U12")) {
        esp.finished = esp.dataAccepted && !refused(command);
        replyLine(command, "OK\n", esp.dataAccepted);
    } else if (command == QLatin1String("S01")) {
        esp.closed = esp.finished; // no reply
    } else {
        send("NG\n");
    }
}

// The reply after the last block: every block must lie in flash, inside the announced sectors, within 256
// bytes, and the counts must match the announcement.
void KestrelEmulator::finishStmBlocks()
{
    if (stm.sectors.size() != stm.announcedSectors)
        stm.errors << QStringLiteral("%1 sector lines for %2 announced").arg(stm.sectors.size()).arg(stm.announcedSectors);
    if (stm.blocks.size() != stm.announcedBlocks)
        stm.errors << QStringLiteral("%1 blocks for %2 announced").arg(stm.blocks.size()).arg(stm.announcedBlocks);
    for (int i = 0; i < stm.blocks.size(); ++i) {
        const qint64 start = stm.addresses.value(i);
        const qint64 end = start + stm.blocks.at(i).size();
        if (start < kFlashStart || end > kFlashEnd)
            continue; // outside flash: sent, but touches no sector
        bool covered = true;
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
            stm.errors << QStringLiteral("block %1 at %2 lies outside the announced sectors").arg(i).arg(start);
    }
    stm.dataAccepted = stm.errors.isEmpty() && !refused(QStringLiteral("U01-data"));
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
    replyLine(QStringLiteral("U01-data"), "OK\n", stm.errors.isEmpty(), settings.eraseMsPerSector * stm.sectors.size());
}

void KestrelEmulator::finishEspData()
{
    esp.dataAccepted = esp.data.size() == esp.announcedLength && !refused(QStringLiteral("U11-data"));
    // The ESP controller erases in 128 KiB steps.
    replyLine(QStringLiteral("U11-data"), "OK\n", esp.data.size() == esp.announcedLength,
        settings.eraseMsPerSector * int((esp.data.size() + 0x1FFFF) / 0x20000));
}

QByteArray KestrelEmulator::jpegAt(double defocusMm) const
{
    if (defocusMm != cachedDefocus || cachedJpeg.isEmpty()) {
        cachedJpeg = scene->jpeg(defocusMm);
        cachedDefocus = defocusMm;
    }
    return cachedJpeg;
}

void KestrelEmulator::capture()
{
    captureTimes.push_back(Clock::now());
    for (int i = 0; i < faults_.statusLinesBeforeCount; ++i)
        send(statusLine());
    if (refused(QStringLiteral("C01"))) {
        send("NG,");
        return;
    }
    frame = jpegAt(headZ() - settings.focalZ);
    ++captures;
    const QByteArray count = faults_.captureCountText.isEmpty() ? QByteArray::number(frame.size()) : faults_.captureCountText;
    EmulatorReply reply;
    reply.bytes = count + ',' + (faults_.truncatedFrame >= 0 ? frame.left(faults_.truncatedFrame) : frame);
    if (cutMidFrame) {
        cutMidFrame = false;
        reply.cutAfter = count.size() + 1 + frame.size() / 2;
    }
    reply.sent = [this](Clock::time_point at) { captureEnds.push_back(at); };
    sendReply(reply);
}

void KestrelEmulator::cutMidNextFrame()
{
    std::lock_guard<std::mutex> lock(mutex);
    cutMidFrame = true;
}

bool KestrelEmulator::commandModeOn() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return commandMode;
}

int KestrelEmulator::capturesServed() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return captures;
}

std::vector<MachineEmulator::Clock::time_point> KestrelEmulator::captureRequestTimes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return captureTimes;
}

std::vector<MachineEmulator::Clock::time_point> KestrelEmulator::captureReplyEndTimes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return captureEnds;
}

QByteArray KestrelEmulator::lastFrame() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return frame;
}

QPointF KestrelEmulator::offset() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return QPointF(offsetX, offsetY);
}

void KestrelEmulator::setOffset(double x, double y)
{
    std::lock_guard<std::mutex> lock(mutex);
    offsetX = pendingX = x;
    offsetY = pendingY = y;
}

KestrelEmulator::StmDownload KestrelEmulator::stmDownload() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return stm;
}

KestrelEmulator::EspDownload KestrelEmulator::espDownload() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return esp;
}

QByteArray KestrelEmulator::frameAt(double defocusMm) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return jpegAt(defocusMm);
}
