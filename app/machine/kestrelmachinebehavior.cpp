/*
 * Switches the camera machine between status polling and direct exchanges. commandMode records the
 * mode: update() polls every 5 ms while it is 1 and only re-arms a 100 ms timer while it is 0. A
 * DirectExchange calls setCommandMode() at its start and end through the ExchangeLink that
 * exchangeLink() builds, and bytes read during a switch go to polling. The firmware slots load and
 * check the images before building a FirmwareDownload, whose progress is emitted as signals.
 */
#include "kestrelmachinebehavior.h"

#include "cameracapture.h"
#include "device.h"
#include "firmwaredata.h"
#include "firmwaredownload.h"
#include "linkwait.h"
#include "protocol.h"
#include "serialmanager.h"
#include "workoffset.h"

#include "machinelog.h"
#include <QTimer>
#include <QVersionNumber>

namespace {
constexpr int kStepMs = 5;
constexpr int kCommandModeOffStepMs = 100;
}

KestrelMachineBehavior::KestrelMachineBehavior(Device* device)
    : MachineBehavior(device)
{
    commandModeOffChar = Protocol::CommandModeOff;
    commandModeOnChar = Protocol::CommandModeOn;
    // update() does not poll until start() turns command mode on.
    commandMode = 0;
}

void KestrelMachineBehavior::configureSerialManager()
{
    serialManager->setBufferCapacity(kGrantBytes);
    serialManager->setReadSize(256);
}

int KestrelMachineBehavior::checkMachine()
{
    int suffix = 0;
    // An unparsable version gives 1. Otherwise only major.minor is compared with 1.1, so "1.1.7"
    // gives 0, "1.0.3" gives 2 and "2.0" gives 3; the patch level and any suffix are ignored.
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
    // Stopping first means each step arms the timer once, with the interval of the current mode.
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
    // A "!" anywhere makes the job a stop: the job state goes to None and no program is counted,
    // yet the text is still queued.
    const bool stop = gcode.contains(QLatin1Char('!'));
    // The facade keeps its program for the next run; the job with its closing G30 is the queue's own copy.
    // Room for the queue's own line end too, so that the queue takes it without growing it.
    QString job;
    job.reserve(gcode.size() + 6);
    job += gcode;
    gcode = QString();
    job += QStringLiteral("\nG30\n");
    serialManager->queue_gcode_line(std::move(job));
    waitingForFinish = true;
    state.setJob(stop ? JobState::None : JobState::Program);
    if (!stop)
        state.countProgramTaken();
}

void KestrelMachineBehavior::setCommandMode(bool on)
{
    // commandMode follows the request even with the port closed, so update() keeps to it. Bytes
    // received during the switch reach polling even when the switch fails.
    commandMode = on ? 1 : 0;
    if (!device->isOpen())
        return; // the port is gone: there is no machine to switch
    QByteArray others;
    if (!Protocol::switchCommandMode(device, on, timeouts.replyWaitMs, &others) && !LinkWait::interrupted())
        qCDebug(lcMachine) << "cannot change to command mode";
    handOver(others);
}

ExchangeLink KestrelMachineBehavior::exchangeLink()
{
    ExchangeLink link;
    link.device = device;
    link.timeouts = timeouts;
    // The link holds this, so no exchange built from it may outlive the behavior.
    link.setCommandMode = [this](bool on) { setCommandMode(on); };
    link.toPolling = [this](const QByteArray& bytes) { handOver(bytes); };
    return link;
}

void KestrelMachineBehavior::captureRequest()
{
    QImage image;
    {
        DirectExchange exchange(exchangeLink());
        image = CameraCapture::run(exchange, [this](qint64 received, qint64 total) { emit captureProgress(received, total); });
    }
    // The exchange has ended, and command mode is back on, before receivers see the image.
    emit captured(image);
}

void KestrelMachineBehavior::loadMachineConfig()
{
    QPointF offset;
    bool ok = false;
    {
        DirectExchange exchange(exchangeLink());
        ok = WorkOffset::read(exchange, &offset);
    }
    if (!ok)
        return;
    MachineConfig config(1);
    config.setOffset(offset.x(), offset.y());
    qCDebug(lcMachine) << "@ Load MachineConfig";
    emit machineConfigLoaded(config);
}

void KestrelMachineBehavior::setMachineConfig(MachineConfig config)
{
    // The last door before the wire: a value the machine must never be sent is refused here too.
    const QString problem = MachineConfig::offsetProblem(config.x, config.y);
    if (!problem.isEmpty()) {
        qCWarning(lcMachine).noquote() << "Work offset not sent:" << problem;
        return;
    }
    DirectExchange exchange(exchangeLink());
    WorkOffset::write(exchange, config.offset());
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

bool KestrelMachineBehavior::loadImage(FirmwareData& image, const QString& path, const char* notFound)
{
    if (image.load(path))
        return true;
    // notFound is logged on every failure, including a file that was found but is malformed;
    // errorText() tells which.
    qCCritical(lcMachine) << notFound;
    qCCritical(lcMachine).noquote() << image.errorText();
    return false;
}

bool KestrelMachineBehavior::loadStmImage(KestrelSTMFirmware& image)
{
    return loadImage(image, stmImage.isEmpty() ? stmFirmwarePath() : stmImage, "STM Firmware data is not found");
}

bool KestrelMachineBehavior::loadEspImage(KestrelESPFirmware& image)
{
    return loadImage(image, espImage.isEmpty() ? espFirmwarePath() : espImage, "ESP Firmware data is not found");
}

FirmwareDownload KestrelMachineBehavior::download(qint64 total)
{
    return FirmwareDownload(exchangeLink(), total, [this](qint64 sent, qint64 all) { emit firmwareProgress(sent, all); });
}

// Both images are loaded and checked before the first byte goes out: a wrong ESP file found after the STM
// controller was written would leave the machine with half an update.
void KestrelMachineBehavior::firmwareUpdate()
{
    KestrelSTMFirmware stm;
    KestrelESPFirmware esp;
    if (!loadStmImage(stm) || !loadEspImage(esp)) {
        emit firmwareUpdatedFinished(false);
        return;
    }
    // One FirmwareDownload serves both images, so progress runs once from 0 to the sum. The ESP
    // image is not sent if the STM download fails.
    FirmwareDownload both = download(stm.totalBytes() + esp.data().size());
    const bool ok = both.stm(stm) && both.esp(esp);
    emit firmwareUpdatedFinished(ok);
}

bool KestrelMachineBehavior::updateStmFirmware()
{
    KestrelSTMFirmware image;
    if (!loadStmImage(image))
        return false;
    // A single-controller update reports progress against that image alone.
    return download(image.totalBytes()).stm(image);
}

bool KestrelMachineBehavior::updateEspFirmware()
{
    KestrelESPFirmware image;
    if (!loadEspImage(image))
        return false;
    return download(image.data().size()).esp(image);
}
