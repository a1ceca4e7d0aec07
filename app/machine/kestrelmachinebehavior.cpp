#include "kestrelmachinebehavior.h"

#include "device.h"
#include "linkwait.h"
#include "protocol.h"
#include "replyassembler.h"
#include "serialmanager.h"

#include <QDebug>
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
    serialManager->setBufferCapacity(256);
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

QString KestrelMachineBehavior::readReplyUntil(char delimiter)
{
    ReplyAssembler reply(delimiter);
    QElapsedTimer quiet;
    quiet.start();
    while (device->isOpen() && !LinkWait::interrupted()) {
        waitForData(timeouts.replyWaitMs);
        const QByteArray byte = device->read(1);
        if (byte.isEmpty()) {
            // The machine is there but says nothing: give the reply up rather than hold the worker thread.
            if (quiet.elapsed() >= timeouts.replySilenceMs) {
                qDebug() << "Kestrel reply timed out after" << timeouts.replySilenceMs << "ms without a byte";
                return QString();
            }
            continue;
        }
        quiet.restart();
        const bool complete = reply.feed(byte.at(0));
        handOver(reply.takeOthers());
        if (complete)
            break;
    }
    return reply.text();
}

QString KestrelMachineBehavior::readReplyLine() { return readReplyUntil('\n'); }

QString KestrelMachineBehavior::readReplyField() { return readReplyUntil(','); }

// Reads until the count is reached (at least one pass, also for a count of 0), the port closes, or the
// machine goes silent; what came beyond the count is the machine's next traffic and goes to polling.
QByteArray KestrelMachineBehavior::readFrame(qint64 count)
{
    QByteArray buffer;
    QElapsedTimer quiet;
    quiet.start();
    do {
        if (!device->isOpen() || LinkWait::interrupted())
            break;
        waitForData(timeouts.replyWaitMs);
        const QByteArray chunk = device->readAll();
        if (!chunk.isEmpty()) {
            buffer += chunk;
            quiet.restart();
        } else if (quiet.elapsed() >= timeouts.replySilenceMs) {
            break;
        }
    } while (buffer.size() < count);
    if (buffer.size() > count) {
        handOver(buffer.mid(int(count)));
        buffer.truncate(int(count));
    }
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
