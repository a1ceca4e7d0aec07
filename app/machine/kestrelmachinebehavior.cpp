#include "kestrelmachinebehavior.h"

#include "device.h"
#include "firmwaredata.h"
#include "linkwait.h"
#include "protocol.h"
#include "replyassembler.h"
#include "serialmanager.h"

#include <QDebug>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QTimer>
#include <QTransform>
#include <QVersionNumber>

namespace {
constexpr int kStepMs = 5;
constexpr int kCommandModeOffStepMs = 100;
constexpr int kDrainQuietMs = 200;
constexpr int kDrainLimitMs = 20000;
}

KestrelMachineBehavior::KestrelMachineBehavior(Device* device)
    : MachineBehavior(device)
{
    commandModeOffChar = Protocol::CommandModeOff;
    commandModeOnChar = Protocol::CommandModeOn;
    commandMode = 0;
}

void KestrelMachineBehavior::configureSerialManager()
{
    serialManager->setBufferCapacity(kGrantBytes);
    serialManager->setInputBufferSize(kInputBufferBytes);
    serialManager->setReadSize(256);
}

int KestrelMachineBehavior::checkMachine()
{
    int suffix = 0;
    const QVersionNumber version = QVersionNumber::fromString(device->firmwareVersion(), &suffix);
    if (version.isNull())
        return 1;
    const QVersionNumber majorMinor(version.majorVersion(), version.minorVersion());
    const int order = QVersionNumber::compare(majorMinor, QVersionNumber(1, 1));
    return order == 0 ? 0 : (order < 0 ? 2 : 3);
}

void KestrelMachineBehavior::start()
{
    MachineBehavior::start();
    setCommandMode(true);
}

void KestrelMachineBehavior::update()
{
    updateTimer->stop();
    if (commandMode == 0) {
        // Command mode is off for a direct exchange: no polling, progress or publication until it is back.
        updateTimer->start(kCommandModeOffStepMs);
        return;
    }
    pollStep();
    updateTimer->start(kStepMs);
}

void KestrelMachineBehavior::executeGCode(QString gcode)
{
    serialManager->setPause(false);
    QString job = gcode + QStringLiteral("\nG30\n");
    serialManager->queue_gcode_line(job);
    waitingForFinish = true;
    state.setProcessState(gcode.contains(QLatin1Char('!')) ? 0 : 1);
}

void KestrelMachineBehavior::setCommandMode(bool on)
{
    commandMode = on ? 1 : 0;
    if (!device->isOpen())
        return; // the port is gone: there is no machine to switch
    QByteArray others;
    if (!Protocol::switchCommandMode(device, on, timeouts.replyWaitMs, &others) && !LinkWait::interrupted())
        qDebug() << "cannot change to command mode";
    handOver(others);
}

bool KestrelMachineBehavior::waitForData(int ms)
{
    // Bytes already buffered need no wait.
    return device->bytesAvailable() > 0 || LinkWait::readyRead(device, ms);
}

QString KestrelMachineBehavior::readReplyUntil(char delimiter, int silenceMs, bool* silent)
{
    ReplyAssembler reply(delimiter);
    QElapsedTimer quiet;
    quiet.start();
    bool complete = false;
    while (!complete && device->isOpen() && !LinkWait::interrupted()) {
        waitForData(timeouts.replyWaitMs);
        const QByteArray byte = device->read(1);
        if (byte.isEmpty()) {
            // The machine is there but says nothing: give the reply up rather than hold the worker thread.
            if (quiet.elapsed() >= silenceMs) {
                qDebug() << "Kestrel reply timed out after" << silenceMs << "ms without a byte";
                if (silent)
                    *silent = true;
                return QString();
            }
            continue;
        }
        quiet.restart();
        complete = reply.feed(byte.at(0));
        handOver(reply.takeOthers());
    }
    if (!complete && silent)
        *silent = true; // the port went or the program is closing: no reply came
    return reply.text();
}

QString KestrelMachineBehavior::readReplyLine() { return readReplyUntil('\n', timeouts.replySilenceMs); }

QString KestrelMachineBehavior::readReplyField() { return readReplyUntil(',', timeouts.replySilenceMs); }

// Reads until the count is reached (at least one pass, also for a count of 0), the port closes, or the
// machine goes silent; what came beyond the count is the machine's next traffic and goes to polling.
QByteArray KestrelMachineBehavior::readFrame(qint64 count)
{
    QByteArray buffer;
    QElapsedTimer quiet;
    quiet.start();
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    emit captureProgress(0, count);
    do {
        if (!device->isOpen() || LinkWait::interrupted())
            break;
        waitForData(timeouts.replyWaitMs);
        const QByteArray chunk = device->readAll();
        if (!chunk.isEmpty()) {
            buffer += chunk;
            quiet.restart();
            if (sinceProgress.elapsed() >= 100 && buffer.size() < count) {
                sinceProgress.restart();
                emit captureProgress(buffer.size(), count);
            }
        } else if (quiet.elapsed() >= timeouts.replySilenceMs) {
            break;
        }
    } while (buffer.size() < count);
    if (buffer.size() > count) {
        handOver(buffer.mid(int(count)));
        buffer.truncate(int(count));
    }
    if (buffer.size() == count)
        emit captureProgress(count, count);
    return buffer;
}

void KestrelMachineBehavior::drain()
{
    QElapsedTimer total;
    total.start();
    QElapsedTimer quiet;
    quiet.start();
    while (device->isOpen() && !LinkWait::interrupted() && quiet.elapsed() < kDrainQuietMs
        && total.elapsed() < kDrainLimitMs) {
        waitForData(timeouts.replyWaitMs);
        if (!device->readAll().isEmpty())
            quiet.restart();
    }
}

void KestrelMachineBehavior::captureRequest()
{
    setCommandMode(false);
    device->write("C01\n");
    const QString field = readReplyField();
    const CaptureCount count = parseCaptureCount(field);
    if (count.kind == CaptureCount::Refused)
        qDebug() << "Kestrel Camera Capture Error.";

    if (count.kind == CaptureCount::Bad) {
        // A count that cannot be a frame: whatever the machine sends after it is not decoded.
        qDebug() << "Kestrel Camera Capture Error: bad byte count" << field;
        drain();
        emit captured(QImage());
        setCommandMode(true);
        return;
    }

    const QByteArray frame = readFrame(count.bytes);
    QImage image;
    if (frame.size() < count.bytes) {
        // A JPEG cut short still decodes, as a picture grey below the cut: only a whole frame is shown.
        qDebug() << "Kestrel Camera Capture Error: frame cut short," << frame.size() << "of" << count.bytes
                 << "bytes";
    } else {
        image = QImage::fromData(frame, "JPG").transformed(QTransform().rotate(180), Qt::FastTransformation);
    }
    emit captured(image);
    setCommandMode(true);
}

// The work offset: G14 and G15 read it; P06, P07 and S02 write and commit it. A reply that is not a number
// fails the read; only "NG" refuses a write, and a machine that stays silent past the reply bound fails it too.
void KestrelMachineBehavior::loadMachineConfig()
{
    setCommandMode(false);
    bool ok = false;
    device->write("G14\n");
    const double x = readReplyLine().trimmed().toDouble(&ok);
    if (!ok) {
        setCommandMode(true);
        qWarning() << "Load offset x failed.";
        return;
    }
    device->write("G15\n");
    const double y = readReplyLine().trimmed().toDouble(&ok);
    if (!ok) {
        setCommandMode(true);
        qWarning() << "Load offset y failed.";
        return;
    }
    setCommandMode(true);
    MachineConfig config(1);
    config.setOffset(x, y);
    qDebug() << "@ Load MachineConfig";
    emit machineConfigLoaded(config);
}

bool KestrelMachineBehavior::writeOffsetValue(const QByteArray& command, const char* failure)
{
    device->write(command.constData());
    bool silent = false;
    const QString reply = readReplyUntil('\n', timeouts.replySilenceMs, &silent);
    if (reply == QLatin1String("NG") || silent) {
        setCommandMode(true);
        qWarning() << failure;
        return false;
    }
    return true;
}

void KestrelMachineBehavior::setMachineConfig(MachineConfig config)
{
    setCommandMode(false);
    const QPointF offset = config.offset();
    const QByteArray setX = "P06," + QString::number(offset.x(), 'f', 2).toLatin1() + "\n";
    const QByteArray setY = "P07," + QString::number(offset.y(), 'f', 2).toLatin1() + "\n";
    if (!writeOffsetValue(setX, "Set offset x failed.") || !writeOffsetValue(setY, "Set offset y failed.")
        || !writeOffsetValue("S02\n", "Set offset y failed."))
        return;
    qDebug() << "@ Set Offset Value Success::" << offset;
    setCommandMode(true);
}

QString KestrelMachineBehavior::stmFirmwarePath()
{
    return QStringLiteral(":/firmware/resource/firmware/kestrellaser/KestrelSTM_v") + QStringLiteral("1.1.0")
        + QStringLiteral(".mot");
}

QString KestrelMachineBehavior::espFirmwarePath()
{
    return QStringLiteral(":/firmware/resource/firmware/kestrellaser/KestrelESP_v") + QStringLiteral("1.1.0")
        + QStringLiteral(".bin");
}

void KestrelMachineBehavior::setFirmwareImages(QString stmPath, QString espPath)
{
    stmImage = stmPath;
    espImage = espPath;
}

void KestrelMachineBehavior::firmwareUpdate()
{
    const QString stm = stmImage.isEmpty() ? stmFirmwarePath() : stmImage;
    const QString esp = espImage.isEmpty() ? espFirmwarePath() : espImage;
    KestrelSTMFirmware stmSize;
    progressTotal = (stmSize.load(stm) ? stmSize.totalBytes() : 0) + std::max<qint64>(0, QFileInfo(esp).size());
    progressSent = 0;
    progressReported = 0;
    const bool ok = updateStmFirmware() && updateEspFirmware();
    emit firmwareUpdatedFinished(ok);
}

// Every byte written goes out before the next step. Image bytes count towards the progress, reported at
// least every 64 KiB: they are handed to the port in pieces of 32 KiB, each taken in before the next, so the
// machine sees one unbroken stream while the count stays close to what has left.
bool KestrelMachineBehavior::writeAll(const QByteArray& bytes, bool imageBytes)
{
    constexpr int kPiece = 32 * 1024;
    const int step = imageBytes ? kPiece : std::max(1, int(bytes.size()));
    for (int at = 0; at < bytes.size() || at == 0; at += step) {
        const QByteArray piece = bytes.mid(at, step);
        if (imageBytes && progressSent > progressReported && progressSent + piece.size() - progressReported > 65536)
            reportProgress(); // this piece would carry the count past 64 KiB since the last report
        if (!piece.isEmpty())
            static_cast<QSerialPort*>(device)->write(piece);
        // Bytes that stop leaving (a link held back for good) fail the write after the firmware reply bound.
        QElapsedTimer stalled;
        stalled.start();
        qint64 left = device->bytesToWrite();
        while (device->isOpen() && left > 0) {
            if (LinkWait::interrupted())
                return false;
            LinkWait::bytesWritten(device, timeouts.replyWaitMs);
            if (device->bytesToWrite() < left) {
                left = device->bytesToWrite();
                stalled.restart();
            } else if (stalled.elapsed() >= timeouts.firmwareReplyMs) {
                qCritical() << "Firmware download: the link took no byte for" << timeouts.firmwareReplyMs << "ms";
                return false;
            }
        }
        if (!device->isOpen())
            return false;
        if (imageBytes) {
            progressSent += piece.size();
            if (progressSent - progressReported >= 65536)
                reportProgress();
        }
        if (bytes.isEmpty())
            break;
    }
    return true;
}

void KestrelMachineBehavior::reportProgress()
{
    progressReported = progressSent;
    emit firmwareProgress(progressSent, progressTotal);
}

bool KestrelMachineBehavior::firmwareExchange(const QByteArray& bytes, bool imageBytes, const char* failure)
{
    return writeAll(bytes, imageBytes) && firmwareReply(failure);
}

// Only "NG" refuses; an empty line accepts. Silence past the firmware reply bound fails.
bool KestrelMachineBehavior::firmwareReply(const char* failure)
{
    bool silent = false;
    const QString reply = readReplyUntil('\n', timeouts.firmwareReplyMs, &silent);
    if (!silent && reply != QLatin1String("NG"))
        return true;
    if (failure)
        qCritical() << failure;
    if (silent)
        qCritical() << "Firmware download: no reply from the machine within" << timeouts.firmwareReplyMs << "ms";
    return false;
}

// A download that fails leaves the machine in command mode off; switching it back on lets polling resume.
bool KestrelMachineBehavior::failedDownload()
{
    setCommandMode(true);
    qWarning() << "Firmware download failed; command mode is back on";
    return false;
}

bool KestrelMachineBehavior::updateStmFirmware()
{
    KestrelSTMFirmware image;
    if (!image.load(stmImage.isEmpty() ? stmFirmwarePath() : stmImage)) {
        qCritical() << "STM Firmware data is not found";
        return false;
    }
    const QList<int> sectors = image.sectors();
    const QList<quint32> addresses = image.addresses();
    const QList<QByteArray> blocks = image.blocks();
    setCommandMode(false);
    const QByteArray announce
        = "U01," + QByteArray::number(sectors.size()) + ',' + QByteArray::number(blocks.size()) + ",V110\n";
    if (!firmwareExchange(announce, false, "STM Firmware Write Error :: send data failed on send metadata."))
        return failedDownload();
    for (int sector : sectors) {
        if (!writeAll(QByteArray::number(sector) + '\n', false))
            return failedDownload();
    }
    for (int i = 0; i < blocks.size(); ++i) {
        const QByteArray header = QByteArray::number(addresses.at(i)) + ',' + QByteArray::number(blocks.at(i).size()) + '\n';
        if (!writeAll(header, false) || !writeAll(blocks.at(i), true))
            return failedDownload();
    }
    if (!firmwareReply("STM Firmware Write Error :: send data failed on send data.")
        || !firmwareExchange("U02\n", false, "STM Firmware Write Error :: write data failed on write data."))
        return failedDownload();
    setCommandMode(true);
    return true;
}

bool KestrelMachineBehavior::updateEspFirmware()
{
    KestrelESPFirmware image;
    if (!image.load(espImage.isEmpty() ? espFirmwarePath() : espImage)) {
        qCritical() << "ESP Firmware data is not found";
        return false;
    }
    const QByteArray data = image.data();
    setCommandMode(false);
    if (!firmwareExchange("U11," + QByteArray::number(data.size()) + '\n', false,
            "ESP Firmware Write Error :: send meta data failed on send meta data.")
        || !firmwareExchange(data, true, "ESP Firmware Write Error :: send data failed on send data.")
        || !firmwareExchange("U12\n", false, nullptr))
        return failedDownload();
    static_cast<QSerialPort*>(device)->write("S01\n");
    LinkWait::bytesWritten(device, timeouts.replyWaitMs);
    setCommandMode(true);
    reportProgress();
    return true;
}
