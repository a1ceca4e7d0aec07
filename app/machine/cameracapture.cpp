#include "cameracapture.h"

#include "directexchange.h"
#include "replyassembler.h"

#include "machinelog.h"
#include <QTransform>

namespace {
// After a count that cannot be a frame, what the machine still sends is read and dropped until it has been
// quiet this long (at most kDrainLimitMs in all), so that it is not taken for the next reply.
constexpr int kDrainQuietMs = 200;
constexpr int kDrainLimitMs = 20000;
}

QImage CameraCapture::run(DirectExchange& exchange, const std::function<void(qint64, qint64)>& progress)
{
    exchange.send("C01\n");
    const QString field = exchange.readField(exchange.timeouts().replySilenceMs);
    const CaptureCount count = parseCaptureCount(field);
    if (count.kind == CaptureCount::Refused)
        qCDebug(lcMachine) << "Kestrel Camera Capture Error.";
    if (count.kind == CaptureCount::Bad) {
        // A count that cannot be a frame: whatever the machine sends after it is not decoded.
        qCDebug(lcMachine) << "Kestrel Camera Capture Error: bad byte count" << field;
        exchange.drain(kDrainQuietMs, kDrainLimitMs);
        return QImage();
    }

    if (progress)
        progress(0, count.bytes);
    const QByteArray frame
        = exchange.readBytes(count.bytes, [&](qint64 received) { if (progress) progress(received, count.bytes); });
    if (frame.size() < count.bytes) {
        // Closing the program while a frame is on its way is no error of the machine's.
        if (!exchange.closing())
            qCDebug(lcMachine) << "Kestrel Camera Capture Error: frame cut short," << frame.size() << "of" << count.bytes << "bytes";
        return QImage();
    }
    if (progress)
        progress(count.bytes, count.bytes);
    return QImage::fromData(frame, "JPG").transformed(QTransform().rotate(180), Qt::FastTransformation);
}
