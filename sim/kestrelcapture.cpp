#include "kestrelcapture.h"

KestrelCapture::KestrelCapture(
    Machine m, const CameraSceneOptions& options, double focal, const LaserCorrection& misaligned)
    : KestrelExchange(std::move(m))
    , sceneOptions(options)
    , focalZ(focal)
    , laser(misaligned)
{
    // A sheet that cannot lie on the bed is refused now, as the scene would refuse it, not at the first picture.
    const QString problem = options.material.empty()
        ? QString()
        : CameraScene::materialProblem(options.material, options.materialThicknessMm);
    if (!problem.isEmpty())
        CV_Error(cv::Error::StsBadArg, problem.toStdString());
    const QString laserProblem = laser.problem();
    if (!laserProblem.isEmpty())
        CV_Error(cv::Error::StsBadArg, "the laser cannot be misaligned so: " + laserProblem.toStdString());
    drawing = std::async(std::launch::async, [options] { return std::make_unique<CameraScene>(options); });
    // The first picture of a checkerboard takes seconds (every pixel's ray through the lens is worked out
    // once): it is made here, before the machine's port exists, rather than while the host waits for a count.
    if (!sceneOptions.checkerboardPoses.empty()) {
        cachedShows = shownNow(machine.head().z - focalZ);
        cachedJpeg = picture().jpeg(cachedShows.defocus, cv::Point2d(cachedShows.x, cachedShows.y), cachedShows.pose);
    }
}

CameraScene& KestrelCapture::picture() const
{
    std::call_once(sceneDrawn, [this] { scene = drawing.get(); });
    return *scene;
}

KestrelCapture::~KestrelCapture()
{
    if (drawing.valid())
        drawing.wait();
    if (ahead.valid())
        ahead.wait();
}

KestrelCapture::Shown KestrelCapture::shownNow(double defocusMm) const
{
    const HeadPosition head = machine.head();
    const int poses = int(sceneOptions.checkerboardPoses.size());
    return Shown { defocusMm, head.x, head.y, burnt.size(), poses > 0 ? captures % poses : 0 };
}

void KestrelCapture::makeAhead()
{
    if (sceneOptions.checkerboardPoses.empty())
        return;
    aheadShows = shownNow(machine.head().z - focalZ);
    const CameraScene* source = &picture();
    const Shown shows = aheadShows;
    ahead = std::async(std::launch::async,
        [source, shows] { return source->jpeg(shows.defocus, cv::Point2d(shows.x, shows.y), shows.pose); });
}

QByteArray KestrelCapture::jpegAt(double defocusMm) const
{
    const Shown shows = shownNow(defocusMm);
    if (ahead.valid()) {
        // Made ahead for this picture, or for one that the head's moves have since made stale.
        QByteArray made = ahead.get();
        if (shows == aheadShows) {
            cachedJpeg = std::move(made);
            cachedShows = shows;
        }
    }
    if (!(shows == cachedShows) || cachedJpeg.isEmpty()) {
        cachedJpeg = picture().jpeg(defocusMm, cv::Point2d(shows.x, shows.y), shows.pose);
        cachedShows = shows;
    }
    return cachedJpeg;
}

// The laser's misalignment turns and shifts the whole move alike, so a straight stretch burns as a straight
// stretch between the points its ends burn at. The scene keeps what it burns inside the work area, as it
// does for an aligned laser. The red dot stays where the head is (render() draws it at the head's position):
// it is the pointer's, aimed on its own, not the beam's, so on a misaligned machine the burn lands beside the
// dot, and a check that burns marks and finds them in the picture is what tells the two apart.
void KestrelCapture::burn(const BurnSegment& segment)
{
    if (ahead.valid())
        ahead.wait(); // the scene changes: nothing may be reading it
    burnt.push_back(segment);
    const QPointF from = laser.burntAt(segment.from), to = laser.burntAt(segment.to);
    picture().burn(cv::Point2d(from.x(), from.y()), cv::Point2d(to.x(), to.y()));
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
    makeAhead();
    return true;
}
