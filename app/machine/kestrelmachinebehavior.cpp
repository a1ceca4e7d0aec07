#include "kestrelmachinebehavior.h"

#include "device.h"
#include "serialmanager.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QTimer>
#include <QTransform>
#include <QVersionNumber>

namespace {
constexpr char kAck = 0x06;
constexpr char kReady = 0x12;
constexpr int kWaitMs = 100;
constexpr int kStepMs = 5;
constexpr int kDrainQuietMs = 200;
constexpr int kDrainLimitMs = 20000;
}

KestrelMachineBehavior::KestrelMachineBehavior(Device* device)
    : MachineBehavior(device)
{
    commandModeOffChar = 0x13;
    commandModeOnChar = 0x11;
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
        updateTimer->start(kWaitMs);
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
    const char byte = on ? commandModeOnChar : commandModeOffChar;
    device->QIODevice::write(&byte, 1);
    device->waitForBytesWritten(kWaitMs);
    device->waitForReadyRead(kWaitMs);
    if (!device->QIODevice::readAll().contains(kAck))
        qDebug() << "cannot change to command mode";
}

bool KestrelMachineBehavior::waitForData(int ms)
{
    // Bytes already buffered need no wait.
    return device->bytesAvailable() > 0 || device->waitForReadyRead(ms);
}

QString KestrelMachineBehavior::readReplyUntil(char delimiter)
{
    QByteArray reply;
    QElapsedTimer quiet;
    quiet.start();
    while (device->isOpen()) {
        waitForData(kWaitMs);
        const QByteArray byte = device->read(1);
        if (byte.isEmpty()) {
            // The machine is there but says nothing: give the reply up rather than hold the worker thread.
            if (quiet.elapsed() >= replyTimeoutMs) {
                qDebug() << "Kestrel reply timed out after" << replyTimeoutMs << "ms without a byte";
                return QString();
            }
            continue;
        }
        quiet.restart();
        if (byte.at(0) == delimiter)
            break;
        reply += byte;
    }
    return QString::fromUtf8(reply).remove(QChar(kReady));
}

QString KestrelMachineBehavior::readReplyLine() { return readReplyUntil('\n'); }

QString KestrelMachineBehavior::readReplyField() { return readReplyUntil(','); }

void KestrelMachineBehavior::drain()
{
    QElapsedTimer total;
    total.start();
    QElapsedTimer quiet;
    quiet.start();
    while (device->isOpen() && quiet.elapsed() < kDrainQuietMs && total.elapsed() < kDrainLimitMs) {
        waitForData(kWaitMs);
        if (!device->readAll().isEmpty())
            quiet.restart();
    }
}

void KestrelMachineBehavior::captureRequest()
{
    setCommandMode(false);
    device->write("C01\n");
    const QString field = readReplyField();
    if (field == QLatin1String("NG"))
        qDebug() << "Kestrel Camera Capture Error.";

    bool numeric = false;
    const qint64 count = field.toLongLong(&numeric, 10);
    if (field != QLatin1String("NG") && (!numeric || count < 0 || count > kMaxFrameBytes)) {
        // A count that cannot be a frame: whatever the machine sends after it is not decoded.
        qDebug() << "Kestrel Camera Capture Error: bad byte count" << field;
        drain();
        emit captured(QImage());
        setCommandMode(true);
        return;
    }

    QByteArray buffer;
    qint64 total = 0;
    QElapsedTimer quiet;
    quiet.start();
    do {
        if (!device->isOpen())
            break;
        waitForData(kWaitMs);
        const QByteArray chunk = device->readAll();
        if (!chunk.isEmpty()) {
            buffer += chunk;
            total += chunk.size();
            quiet.restart();
        } else if (quiet.elapsed() >= replyTimeoutMs) {
            break;
        }
    } while (total < count);

    QImage image;
    if (total < count) {
        // A JPEG cut short still decodes, as a picture grey below the cut: only a whole frame is shown.
        qDebug() << "Kestrel Camera Capture Error: frame cut short," << total << "of" << count << "bytes";
    } else {
        image = QImage::fromData(buffer, "JPG").transformed(QTransform().rotate(180), Qt::FastTransformation);
    }
    emit captured(image);
    setCommandMode(true);
}
