// A burnt cross found in the darkening between two views, its centre where its fitted strokes cross.

#include "markfinder.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// A pixel that takes part in the fit: its place in the window and its darkening.
struct Weighted {
    float x;
    float y;
    float w;
};

float medianOf(std::vector<float>& values)
{
    const auto middle = values.begin() + values.size() / 2;
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Brightest channel before minus brightest channel after, for each pixel of the window.
cv::Mat1f darkening(const cv::Mat& before, const cv::Mat& after, const cv::Rect& window)
{
    cv::Mat1f dark(window.size());
    const int channels = before.channels();
    for (int r = 0; r < window.height; ++r) {
        const uchar* b = before.ptr<uchar>(window.y + r) + window.x * channels;
        const uchar* a = after.ptr<uchar>(window.y + r) + window.x * channels;
        float* out = dark[r];
        for (int c = 0; c < window.width; ++c, b += channels, a += channels)
            out[c] = float(std::max({ b[0], b[1], b[2] })) - float(std::max({ a[0], a[1], a[2] }));
    }
    return dark;
}

// Weighted least squares of along = a + slope * (across - origin), over the points given as (across, along).
// False when the points do not determine a line.
bool fitLine(const std::vector<Weighted>& points, bool vertical, double origin, double& a, double& slope)
{
    double sw = 0, st = 0, stt = 0, sv = 0, stv = 0;
    for (const Weighted& p : points) {
        const double t = (vertical ? p.y : p.x) - origin;
        const double v = vertical ? p.x : p.y;
        sw += p.w;
        st += p.w * t;
        stt += p.w * t * t;
        sv += p.w * v;
        stv += p.w * t * v;
    }
    if (!(sw > 0))
        return false;
    const double det = sw * stt - st * st;
    if (!(det > 1e-9 * sw * sw)) {
        a = sv / sw;
        slope = 0;
        return true;
    }
    a = (stt * sv - st * stv) / det;
    slope = (sw * stv - st * sv) / det;
    return true;
}

QString mm(double value) { return QString::number(value, 'f', 1); }

} // namespace

MarkFinder::MarkFinder(double pxPerMm, double markMm, double searchMm)
    : scale(pxPerMm)
    , mark(markMm)
    , search(searchMm)
{
}

MarkSighting MarkFinder::find(const cv::Mat& before, const cv::Mat& after, QPointF expected) const
{
    MarkSighting sighting;
    const double half = windowHalfMm() * scale;
    const int side = 2 * int(std::ceil(half)) + 1;
    if (!(std::isfinite(expected.x()) && std::isfinite(expected.y()))) {
        sighting.problem = QStringLiteral("where it was sent is not a finite point");
        return sighting;
    }
    const cv::Rect2d wanted(expected.x() - side / 2, expected.y() - side / 2, side, side);
    const cv::Rect2d inside = wanted & cv::Rect2d(0, 0, before.cols, before.rows);
    // The window is whole pixels around the expected position; where it reaches beyond the view, the view's
    // edge is its edge.
    if (!(inside.width >= 1 && inside.height >= 1)
        || !(expected.x() >= -0.5 && expected.y() >= -0.5 && expected.x() <= before.cols - 0.5
            && expected.y() <= before.rows - 0.5)) {
        sighting.problem = QStringLiteral("it lies outside the camera's view");
        return sighting;
    }
    const cv::Rect window(int(std::floor(inside.x)), int(std::floor(inside.y)),
        int(std::floor(inside.x + inside.width)) - int(std::floor(inside.x)),
        int(std::floor(inside.y + inside.height)) - int(std::floor(inside.y)));

    cv::Mat1f dark = darkening(before, after, window);
    // The window's own level (the whole view a little darker after, as a camera's exposure drifts) and its
    // noise, from the median and the median absolute deviation: a mark covers a few percent of the window.
    std::vector<float> values(dark.begin(), dark.end());
    const float level = medianOf(values);
    for (float& v : values)
        v = std::abs(v - level);
    const double sigma = 1.4826 * medianOf(values);
    dark -= level;
    const double threshold = std::max(kMinDarkening, 6.0 * sigma);

    cv::Mat mask = dark > threshold;
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
    const int speck = std::max(4, int(std::ceil(kSpeckMm2 * scale * scale)));
    // How much redder each patch is after than before: the laser's red pointer shows red inside, and dark
    // round its rim where the camera's JPEG keeps the brightness sharp but blurs the colour; a burn is no
    // redder.
    std::vector<double> redder(size_t(count), 0.0);
    const int channels = before.channels();
    for (int r = 0; r < window.height; ++r) {
        const int* label = labels.ptr<int>(r);
        const uchar* b = before.ptr<uchar>(window.y + r) + window.x * channels;
        const uchar* a = after.ptr<uchar>(window.y + r) + window.x * channels;
        for (int c = 0; c < window.width; ++c, b += channels, a += channels)
            if (label[c] > 0)
                redder[size_t(label[c])]
                    += (int(a[2]) - std::max(a[0], a[1])) - (int(b[2]) - std::max(b[0], b[1]));
    }
    std::vector<int> burns;
    for (int k = 1; k < count; ++k) {
        const int area = stats.at<int>(k, cv::CC_STAT_AREA);
        if (area >= speck && redder[size_t(k)] / area <= kPointerRedness)
            burns.push_back(k);
    }
    const QString around = QStringLiteral("within %1 mm of where the head was sent").arg(mm(search));
    if (burns.empty()) {
        double most = 0;
        cv::minMaxLoc(dark, nullptr, &most);
        sighting.problem
            = QStringLiteral("nothing burnt %1 (no patch darkened by %2 levels; the most any pixel "
                             "darkened is %3)")
                  .arg(around)
                  .arg(threshold, 0, 'f', 0)
                  .arg(std::max(0.0, most), 0, 'f', 0);
        // A mark's worth of pixels lighter after than before: the views were given the wrong way round.
        if (cv::countNonZero(dark < -threshold) >= speck)
            sighting.problem
                += QStringLiteral("; a patch there turned lighter: are the views before and after "
                                  "swapped?");
        return sighting;
    }
    if (burns.size() > 1) {
        sighting.problem
            = QStringLiteral("%1 separate burns %2: a mark is one cross").arg(burns.size()).arg(around);
        return sighting;
    }
    const int k = burns.front();
    const cv::Rect box(stats.at<int>(k, cv::CC_STAT_LEFT), stats.at<int>(k, cv::CC_STAT_TOP),
        stats.at<int>(k, cv::CC_STAT_WIDTH), stats.at<int>(k, cv::CC_STAT_HEIGHT));
    if (box.x == 0 || box.y == 0 || box.x + box.width == window.width
        || box.y + box.height == window.height) {
        sighting.problem
            = QStringLiteral("the burn reaches the edge of the window searched (%1 mm around where the "
                             "head was sent): the mark lies further off than that, or something "
                             "larger is burnt there")
                  .arg(mm(search));
        return sighting;
    }
    const double widthMm = box.width / scale, heightMm = box.height / scale;
    const double smallest = 0.5 * mark, largest = 1.5 * mark + 1.0;
    if (widthMm < smallest || heightMm < smallest || widthMm > largest || heightMm > largest) {
        sighting.problem = QStringLiteral("the burn is %1 x %2 mm; a mark is a cross %3 mm across")
                               .arg(widthMm, 0, 'f', 1)
                               .arg(heightMm, 0, 'f', 1)
                               .arg(mm(mark));
        return sighting;
    }
    // Two thin strokes cover about a third of the box around them; a blot fills most of it.
    const double filled = double(stats.at<int>(k, cv::CC_STAT_AREA)) / double(box.area());
    if (filled > 0.6) {
        sighting.problem
            = QStringLiteral("the burn is a blot %1 x %2 mm (%3% of its box filled), not a cross")
                  .arg(widthMm, 0, 'f', 1)
                  .arg(heightMm, 0, 'f', 1)
                  .arg(filled * 100, 0, 'f', 0);
        return sighting;
    }

    // The burn and a rim of two pixels around it, where its blurred edge fades below the threshold; every
    // pixel weighted by its darkening.
    cv::Mat burn = labels == k;
    cv::dilate(burn, burn, cv::Mat(), cv::Point(-1, -1), 2);
    std::vector<Weighted> points;
    double sw = 0, sx = 0, sy = 0;
    for (int r = 0; r < window.height; ++r) {
        const uchar* in = burn.ptr<uchar>(r);
        const float* d = dark[r];
        const int* label = labels.ptr<int>(r);
        for (int c = 0; c < window.width; ++c) {
            // The rim around the burn, but no other patch (a red pointer beside it).
            if (in[c] && d[c] > 0 && (label[c] == 0 || label[c] == k)) {
                points.push_back({ float(c), float(r), d[c] });
                sw += d[c];
                sx += d[c] * c;
                sy += d[c] * r;
            }
        }
    }
    double cx = sx / sw, cy = sy / sw;
    // Each stroke's middle line, fitted to its pixels away from the crossing, where the other stroke lies
    // too: the vertical stroke's pixels are those further above or below the crossing than beside it, and the
    // horizontal stroke's the others. Twice more about the crossing found, as the first guess (the centre of
    // gravity) is off when the strokes are not the same length on both sides.
    const double core = 0.3 * mark * scale;
    std::vector<Weighted> vertical, horizontal;
    for (int round = 0; round < 3; ++round) {
        vertical.clear();
        horizontal.clear();
        double wv = 0, wh = 0;
        for (const Weighted& p : points) {
            const double ax = std::abs(p.x - cx), ay = std::abs(p.y - cy);
            if (ay >= core && ax < ay) {
                vertical.push_back(p);
                wv += p.w;
            } else if (ax >= core && ay < ax) {
                horizontal.push_back(p);
                wh += p.w;
            }
        }
        double x0 = 0, xSlope = 0, y0 = 0, ySlope = 0;
        // Each stroke holds about half the darkening; much less, and the burn is not a cross.
        if (wv < 0.15 * sw || wh < 0.15 * sw || !fitLine(vertical, true, cy, x0, xSlope)
            || !fitLine(horizontal, false, cx, y0, ySlope)) {
            sighting.problem = QStringLiteral("the burn (%1 x %2 mm) is not a cross: it has no two strokes")
                                   .arg(widthMm, 0, 'f', 1)
                                   .arg(heightMm, 0, 'f', 1);
            return sighting;
        }
        // Strokes turned by more than about ten degrees are no mark of this laser's.
        if (std::abs(xSlope) > 0.2 || std::abs(ySlope) > 0.2) {
            sighting.problem = QStringLiteral("the burn's strokes are turned by %1° and %2°: not a mark")
                                   .arg(std::atan(-xSlope) * 180 / kPi, 0, 'f', 0)
                                   .arg(std::atan(ySlope) * 180 / kPi, 0, 'f', 0);
            return sighting;
        }
        // x = x0 + xSlope (y - cy) and y = y0 + ySlope (x - cx) meet at:
        const double dx = (x0 - cx + xSlope * (y0 - cy)) / (1 - xSlope * ySlope);
        const double dy = y0 - cy + ySlope * dx;
        cx += dx;
        cy += dy;
    }
    sighting.found = true;
    sighting.centrePx = QPointF(window.x + cx, window.y + cy);
    return sighting;
}
