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
    const HeadPosition head = machine.head();
    const int poses = int(scene->options().checkerboardPoses.size());
    const Shown shows { defocusMm, head.x, head.y, burnt.size(), poses > 0 ? captures % poses : 0 };
    if (!(shows == cachedShows) || cachedJpeg.isEmpty()) {
        cachedJpeg = scene->jpeg(defocusMm, cv::Point2d(head.x, head.y), shows.pose);
        cachedShows = shows;
    }
    return cachedJpeg;
}

void KestrelCapture::burn(const BurnSegment& segment)
{
    burnt.push_back(segment);
    scene->burn(cv::Point2d(segment.from.x(), segment.from.y()), cv::Point2d(segment.to.x(), segment.to.y()));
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
    // The moves due by now are done and burnt before the picture is taken.
    machine.settleMotion();
    frame = jpegAt(machine.head().z - focalZ);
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
