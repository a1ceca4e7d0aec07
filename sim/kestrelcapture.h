#pragma once

// The camera machine's capture exchange: "C01" answered with the decimal byte count, a comma and the JPEG
// of the synthetic work-area scene, blurred by the head's distance from the focal plane, with what the laser
// has burnt and the laser's red dot where the head is. Records when each request came and when each frame's
// last byte left. The scene is drawn on a thread of its own from the moment the exchange is made, so that the
// machine starts at once and the scene is ready by the time the host, having found and identified it, asks for
// a picture. With a checkerboard in the scene, capture i shows the board at its pose i, in turn: the first
// picture is made when the exchange is, and each next one on a thread of its own while the last is on its way,
// as a camera has its picture ready, so that a loaded computer does not hold the count back beyond the host's
// silence bound while a new pose is drawn.
// A misaligned laser burns away from the head's moves: the picture shows the burns where it put them, while
// the record of burns keeps the head's moves.

#include "camerascene.h"
#include "kestrelexchange.h"
#include "lasercorrection.h"

#include <future>
#include <mutex>
#include <memory>
#include <vector>

class KestrelCapture : public KestrelExchange {
public:
    // Throws cv::Exception for a material sheet that CameraScene::materialProblem() refuses and for a laser
    // that LaserCorrection::problem() says no laser can be.
    KestrelCapture(Machine machine, const CameraSceneOptions& scene, double focalZ,
        const LaserCorrection& laser = LaserCorrection());
    ~KestrelCapture() override;

    bool handle(const QString& command, const QString& line) override;

    // Cable pull halfway through the next frame.
    void cutMidNextFrame() { cutMidFrame = true; }
    int capturesServed() const { return captures; }
    const std::vector<Clock::time_point>& requestTimes() const { return requests; }
    const std::vector<Clock::time_point>& replyEndTimes() const { return replyEnds; }
    QByteArray lastFrame() const { return frame; }
    // The camera's JPEG at a given defocus, with the head where it is now, as the next capture shows it;
    // the last one is kept, since the head mostly stands still.
    QByteArray jpegAt(double defocusMm) const;
    // Burns a stretch of the laser's move into the board the camera sees, where the laser burns it.
    void burn(const BurnSegment& segment);
    // The head's moves that burnt, in machine millimetres, as the program made them.
    const std::vector<BurnSegment>& burns() const { return burnt; }

private:
    // The scene, waited for the first time.
    CameraScene& picture() const;

    CameraSceneOptions sceneOptions;
    mutable std::future<std::unique_ptr<CameraScene>> drawing;
    mutable std::unique_ptr<CameraScene> scene;
    mutable std::once_flag sceneDrawn;
    double focalZ;
    LaserCorrection laser;
    bool cutMidFrame = false;
    int captures = 0;
    std::vector<Clock::time_point> requests;
    std::vector<Clock::time_point> replyEnds;
    QByteArray frame;
    std::vector<BurnSegment> burnt;
    // What the kept JPEG shows: everything that changes the picture.
    struct Shown {
        double defocus = 0, x = 0, y = 0;
        size_t burns = 0;
        // The checkerboard's pose; 0 without one.
        int pose = 0;
        bool operator==(const Shown& o) const
        {
            return defocus == o.defocus && x == o.x && y == o.y && burns == o.burns && pose == o.pose;
        }
    };
    mutable Shown cachedShows;
    mutable QByteArray cachedJpeg;
    // What the next capture will show, while it is made ahead (checkerboard poses only).
    Shown shownNow(double defocusMm) const;
    void makeAhead();
    Shown aheadShows;
    mutable std::future<QByteArray> ahead; // after the scene: waited for before the scene goes
};
