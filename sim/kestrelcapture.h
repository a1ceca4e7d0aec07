#pragma once

// The camera machine's capture exchange: "C01" answered with the decimal byte count, a comma and the JPEG
// of the synthetic work-area scene, blurred by the head's distance from the focal plane. Records when each
// request came and when each frame's last byte left.

#include "camerascene.h"
#include "kestrelexchange.h"

#include <memory>
#include <vector>

class KestrelCapture : public KestrelExchange {
public:
    KestrelCapture(Machine machine, const CameraSceneOptions& scene, double focalZ);
    ~KestrelCapture() override;

    bool handle(const QString& command, const QString& line) override;

    // Cable pull halfway through the next frame.
    void cutMidNextFrame() { cutMidFrame = true; }
    int capturesServed() const { return captures; }
    const std::vector<Clock::time_point>& requestTimes() const { return requests; }
    const std::vector<Clock::time_point>& replyEndTimes() const { return replyEnds; }
    QByteArray lastFrame() const { return frame; }
    // The camera's JPEG at a given defocus; the last one is kept, since the head mostly stands still.
    QByteArray jpegAt(double defocusMm) const;

private:
    std::unique_ptr<CameraScene> scene;
    double focalZ;
    bool cutMidFrame = false;
    int captures = 0;
    std::vector<Clock::time_point> requests;
    std::vector<Clock::time_point> replyEnds;
    QByteArray frame;
    mutable double cachedDefocus = -1e9;
    mutable QByteArray cachedJpeg;
};
