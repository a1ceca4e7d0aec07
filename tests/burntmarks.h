#pragma once

// Burn-and-check inputs whose true answers are known: crosses burnt into a synthetic bed (pale material with
// a grain and print of lines and text over it) where a known laser error puts them, seen as the camera sees
// the bed (5 px/mm, a little blur, sensor noise, a real JPEG round trip) and sampled into views as the
// work-area correction makes them; and marks seen at known places for the report's arithmetic.

#include "accuracycheck.h"
#include "lasercorrection.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QLineF>
#include <QPointF>
#include <QRectF>
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace burntmarks {

inline constexpr double kRawScale = 5.0; // the camera's pixels per millimetre of the bed
inline const cv::Vec3b kBurnColour(30, 34, 42);
inline const cv::Vec3b kPointerColour(20, 20, 230);
inline const QRectF kArea(100, 60, 60, 50); // 4 x 4 marks 18.3 mm apart across, 15 mm down

// What the synthetic check burns, and what else happens to the bed between the two pictures.
struct Burn {
    LaserCorrection laser; // the head at a target burns at laser.burntAt(target)
    double lateStartMm = 0; // each horizontal stroke starts this much late (its left end is missing)
    std::vector<int> missing; // marks not burnt at all
    std::vector<int> oneStroke; // marks burnt with their horizontal stroke only
    int strayMark = -1; // this mark burnt strayMm to the right of where it belongs
    double strayMm = 0;
    std::vector<QPointF> blots; // discs 1.6 mm across burnt besides the marks, machine mm
    std::vector<QPointF> pointers; // the laser's red pointer showing in the after picture, machine mm
    double exposure = 1.0; // the after picture's brightness against the before picture's
};

// The bed at the camera's resolution: pale material with a grain, and print of lines and text over it.
inline cv::Mat bed(unsigned seed)
{
    cv::RNG rng(seed);
    cv::Mat grain(40, 60, CV_32FC3);
    rng.fill(grain, cv::RNG::NORMAL, 0, 10);
    cv::resize(grain, grain, cv::Size(1500, 990), 0, 0, cv::INTER_CUBIC);
    cv::Mat picture;
    cv::add(grain, cv::Scalar(190, 215, 230), picture, cv::noArray(), CV_8UC3);
    for (int i = 0; i < 500; ++i) {
        const cv::Point from(rng.uniform(0, 1500), rng.uniform(0, 990));
        const cv::Point to = from + cv::Point(rng.uniform(-100, 100), rng.uniform(-100, 100));
        const int grey = rng.uniform(110, 170);
        cv::line(picture, from, to, cv::Scalar(grey, grey, grey + 10), 1, cv::LINE_AA);
    }
    for (int i = 0; i < 120; ++i)
        cv::putText(picture, "LENSMARK 0123", cv::Point(rng.uniform(0, 1400), rng.uniform(10, 990)),
            cv::FONT_HERSHEY_SIMPLEX, rng.uniform(0.3, 0.9), cv::Scalar(120, 120, 130), 1, cv::LINE_AA);
    return picture;
}

// Blends colour into the raw picture over the part of a shape (machine mm) that covers each pixel, 8 x 8
// samples a pixel. Raw pixel (i, j) shows machine point (i / 5, 198 - j / 5).
template <typename Inside>
inline void cover(cv::Mat& raw, QRectF bounds, const Inside& inside, cv::Vec3b colour)
{
    const int i0 = std::max(0, int(std::floor(bounds.left() * kRawScale)) - 1);
    const int i1 = std::min(raw.cols - 1, int(std::ceil(bounds.right() * kRawScale)) + 1);
    const int j0 = std::max(0, int(std::floor((198 - bounds.bottom()) * kRawScale)) - 1);
    const int j1 = std::min(raw.rows - 1, int(std::ceil((198 - bounds.top()) * kRawScale)) + 1);
    for (int j = j0; j <= j1; ++j) {
        for (int i = i0; i <= i1; ++i) {
            int hits = 0;
            for (int b = 0; b < 8; ++b)
                for (int a = 0; a < 8; ++a)
                    hits += inside(QPointF(
                        (i - 0.5 + (a + 0.5) / 8) / kRawScale, 198 - (j - 0.5 + (b + 0.5) / 8) / kRawScale));
            const double share = hits / 64.0;
            cv::Vec3b& p = raw.at<cv::Vec3b>(j, i);
            for (int k = 0; k < 3; ++k)
                p[k] = cv::saturate_cast<uchar>(p[k] * (1 - share) + colour[k] * share);
        }
    }
}

// A straight burn 0.4 mm wide with round ends, as a laser leaves it.
inline void stroke(cv::Mat& raw, QPointF from, QPointF to)
{
    const QPointF along = to - from;
    const double length2 = QPointF::dotProduct(along, along);
    const auto inside = [&](QPointF p) {
        const double t = std::clamp(QPointF::dotProduct(p - from, along) / length2, 0.0, 1.0);
        const QPointF d = p - (from + t * along);
        return QPointF::dotProduct(d, d) <= 0.2 * 0.2;
    };
    cover(raw, QRectF(from, to).normalized().adjusted(-0.3, -0.3, 0.3, 0.3), inside, kBurnColour);
}

inline void disc(cv::Mat& raw, QPointF centre, double radius, cv::Vec3b colour)
{
    const auto inside = [&](QPointF p) { return QLineF(p, centre).length() <= radius; };
    cover(raw, QRectF(centre - QPointF(radius, radius), centre + QPointF(radius, radius)), inside, colour);
}

// The camera's picture as the correction shows it: blurred a little, with sensor noise, through JPEG at the
// camera's quality, and sampled at scale px/mm as the view does (view pixel (c, r) is raw pixel (c, r) * 5 /
// scale).
inline cv::Mat viewOf(const cv::Mat& raw, double scale, unsigned seed)
{
    cv::Mat seen;
    cv::GaussianBlur(raw, seen, cv::Size(), 0.6);
    cv::Mat noise(seen.size(), CV_16SC3);
    cv::RNG(seed).fill(noise, cv::RNG::NORMAL, 0, 2.0);
    cv::add(seen, noise, seen, cv::noArray(), CV_8UC3);
    const QImage image(seen.data, seen.cols, seen.rows, int(seen.step), QImage::Format_BGR888);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpg");
    writer.setQuality(85);
    if (!writer.write(image))
        return cv::Mat();
    const QImage decoded = QImage::fromData(jpeg, "JPG").convertToFormat(QImage::Format_BGR888);
    const cv::Mat back(decoded.height(), decoded.width(), CV_8UC3, const_cast<uchar*>(decoded.bits()),
        size_t(decoded.bytesPerLine()));
    cv::Mat view;
    cv::warpAffine(back, view, cv::Matx23d(kRawScale / scale, 0, 0, 0, kRawScale / scale, 0),
        cv::Size(int(300 * scale), int(198 * scale)), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
        cv::BORDER_REPLICATE);
    return view;
}

struct Views {
    cv::Mat before;
    cv::Mat after;
    std::vector<QPointF> burnt; // where each mark's strokes cross, machine mm
};

inline Views burnt(const std::vector<QPointF>& targets, const Burn& burn, double scale, unsigned seed = 7)
{
    const cv::Mat raw = bed(seed);
    cv::Mat after = raw.clone();
    Views views;
    const double arm = AccuracyCheck::kMarkMm / 2;
    for (int i = 0; i < int(targets.size()); ++i) {
        const QPointF shiftedBy = i == burn.strayMark ? QPointF(burn.strayMm, 0) : QPointF();
        const auto at = [&](QPointF offset) { return burn.laser.burntAt(targets[i] + offset) + shiftedBy; };
        views.burnt.push_back(at(QPointF()));
        if (std::count(burn.missing.begin(), burn.missing.end(), i))
            continue;
        stroke(after, at(QPointF(-arm + burn.lateStartMm, 0)), at(QPointF(arm, 0)));
        if (!std::count(burn.oneStroke.begin(), burn.oneStroke.end(), i))
            stroke(after, at(QPointF(0, -arm)), at(QPointF(0, arm)));
    }
    for (const QPointF& blot : burn.blots)
        disc(after, blot, 0.8, kBurnColour);
    for (const QPointF& pointer : burn.pointers)
        disc(after, pointer, 0.75, kPointerColour);
    after.convertTo(after, CV_8UC3, burn.exposure);
    views.before = viewOf(raw, scale, seed + 1);
    views.after = viewOf(after, scale, seed + 2);
    return views;
}

inline std::vector<QPointF> gridIn(const QRectF& area, int columns = 4, int rows = 4)
{
    return AccuracyCheck::markPositions(area, WorkAreaSettings(), columns, rows);
}

inline LaserCorrection similarity(double dx, double dy, double degrees, double scale, QPointF centre)
{
    LaserCorrection c;
    c.dx = dx;
    c.dy = dy;
    c.degrees = degrees;
    c.scale = scale;
    c.centre = centre;
    return c;
}

inline double distance(QPointF a, QPointF b) { return QLineF(a, b).length(); }

// Mark results for targets seen where truth burns them, with seeded noise of sigma mm on each coordinate.
inline std::vector<MarkResult> sightings(
    const std::vector<QPointF>& targets, const LaserCorrection& truth, double sigma)
{
    cv::RNG rng(11);
    std::vector<MarkResult> marks;
    for (const QPointF& t : targets) {
        MarkResult m;
        m.target = t;
        m.found = true;
        m.seen = truth.burntAt(t) + QPointF(rng.gaussian(sigma), rng.gaussian(sigma));
        m.error = m.seen - t;
        marks.push_back(m);
    }
    return marks;
}

} // namespace burntmarks
