#include "kestrelcapture.h"

KestrelCapture::KestrelCapture(Machine m, const CameraSceneOptions& sceneOptions, double focal)
    : KestrelExchange(std::move(m))
    , scene(std::make_unique<CameraScene>(sceneOptions))
    , focalZ(focal)
{
}

KestrelCapture::~KestrelCapture() = default;

QByteArray KestrelCapture::jpegAt(double defocusMm) const
{
    if (defocusMm != cachedDefocus || cachedJpeg.isEmpty()) {
        cachedJpeg = scene->jpeg(defocusMm);
        cachedDefocus = defocusMm;
    }
    return cachedJpeg;
}

bool KestrelCapture::handle(const QString& command, const QString&)
{
    if (command != QLatin1String("C01"))
        return false;
    requests.push_back(Clock::now());
    for (int i = 0; i < faults().statusLinesBeforeCount; ++i)
        send(machine.statusLine());
    if (refused(KestrelStep::Capture)) {
        send("NG,");
        return true;
    }
    frame = jpegAt(machine.headZ() - focalZ);
    ++captures;
    const QByteArray count
        = faults().captureCountText.isEmpty() ? QByteArray::number(frame.size()) : faults().captureCountText;
    EmulatorReply reply;
    reply.bytes = count + ',' + (faults().truncatedFrame >= 0 ? frame.left(faults().truncatedFrame) : frame);
    if (cutMidFrame) {
        cutMidFrame = false;
        reply.cutAfter = count.size() + 1 + frame.size() / 2;
    }
    reply.sent = [this](Clock::time_point at) { replyEnds.push_back(at); };
    machine.send(reply);
    return true;
}
