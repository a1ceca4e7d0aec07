#include "shapetracing.h"

#include "hugepageallocator.h"

#include <QtGlobal>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <queue>
#include <stdexcept>
#include <utility>

namespace {
// The dark pixels of a picture as 255 on 0, with a margin of one light pixel all round (so that following
// an edge never leaves the map), split as traceOutlinesAt splits them: grey by the same weights, then Otsu's
// threshold with the dark side as the shape. A picture of more than two levels (a camera's view) is first
// smoothed over 3 x 3 pixels, about what traceOutlinesAt's blur spans on a view of a few hundred pixels, so
// that the camera's noise does not become specks; a two-level picture is taken pixel for pixel.
cv::Mat darkPixels(const cv::Mat& image)
{
    if (image.depth() != CV_8U)
        throw std::invalid_argument("tracing takes pictures of 8 bits a channel");
    if (image.channels() != 1 && image.channels() != 3 && image.channels() != 4)
        throw std::invalid_argument("tracing takes grey, colour or colour-with-alpha pictures");
    cv::Mat gray = image;
    if (image.channels() > 1)
        cv::cvtColor(image, gray, cv::COLOR_RGB2GRAY);
    cv::Mat padded;
    padded.allocator = HugePageAllocator::instance();
    padded.create(gray.rows + 2, gray.cols + 2, CV_8UC1);
    padded.row(0).setTo(0);
    padded.row(padded.rows - 1).setTo(0);
    padded.col(0).setTo(0);
    padded.col(padded.cols - 1).setTo(0);
    cv::Mat dark = padded(cv::Rect(1, 1, gray.cols, gray.rows)); // written in place: no second picture
    double low = 0, high = 0;
    cv::minMaxLoc(gray, &low, &high);
    if (low == high) {
        // Otsu has nothing to split: the one level is shape or ground by itself.
        dark.setTo(cv::Scalar(low < 128 ? 255 : 0));
        return padded;
    }
    bool twoLevels = true; // one pass, no masks: every megabyte touched costs a fresh process its page faults
    const uchar lowLevel = uchar(low), highLevel = uchar(high);
    for (int y = 0; twoLevels && y < gray.rows; ++y) {
        const uchar* row = gray.ptr<uchar>(y);
        for (int x = 0; x < gray.cols; ++x) {
            if (row[x] != lowLevel && row[x] != highLevel) {
                twoLevels = false;
                break;
            }
        }
    }
    if (twoLevels) {
        // Otsu's split of two levels falls between them: the darker one is the shape.
        cv::compare(gray, low, dark, cv::CMP_EQ);
        return padded;
    }
    {
        cv::Mat smooth;
        cv::GaussianBlur(gray, smooth, cv::Size(3, 3), 0, 0, cv::BORDER_REPLICATE);
        gray = smooth;
    }
    cv::threshold(gray, dark, 127, 255, cv::THRESH_BINARY_INV | cv::THRESH_OTSU);
    return padded;
}

// One border of the dark pixels: its outline as kept (see followEdges), whether it bounds a hole, the
// border it lies in (an index into the list, -1 for none) and how deep it lies.
struct Border {
    PolygonF points;
    int parent = -1;
    int depth = 0;
    bool hole = false;
};
// What a border keeps of the midpoints of its pixel edges (given in order, at the border's depth).
using KeepOutline = std::function<PolygonF(const PolygonF& midpoints, int depth)>;

// The borders of the dark pixels, followed edge by edge on the padded map of darkPixels: the union of the
// closed pixel squares, so that dark pixels touching at a corner are one shape and light pixels touching
// only at a corner are two holes. Each border keeps the dark pixels on its left (in picture coordinates, y
// down): an outer border runs down the left edge of its shape's first pixel (first in reading order) and
// around, a hole up the left edge of its own first pixel. Every point is an edge's midpoint, so that a
// 45-degree staircase is a straight line and every point lies within half a pixel of the shape's edge.
//
// A dark pixel (255, and after that always 0xF0 or more) keeps in its four low bits which of its edges
// (left, bottom, right, top) no border has taken yet. A new border starts where a row crosses an edge not yet taken: light to dark an outer border,
// dark to light a hole; the border it lies in follows from the last edge crossed before it in that row
// (an outer border's hole, or a hole's shape; the same kind: that one's parent).
//
// Each border keeps what keep makes of its midpoints, taken one border at a time so that the midpoints of
// all borders are never held at once.
//
// The list comes in the order of the contour tree of a raster scan, which is also the order the outlines
// have always been written in: a border before the borders inside it, and borders of one parent in reverse
// order of their first pixels.
std::vector<Border> followEdges(cv::Mat& map, const KeepOutline& keep)
{
    enum Side { Left, Bottom, Right, Top };
    static constexpr int forwardX[4] = { 0, 1, 0, -1 }, forwardY[4] = { 1, 0, -1, 0 };
    static constexpr int outX[4] = { -1, 0, 1, 0 }, outY[4] = { 0, 1, 0, -1 };
    static constexpr float midX[4] = { -1.5f, -1.0f, -0.5f, -1.0f }, midY[4] = { -1.0f, -0.5f, -1.0f, -1.5f };
    const int w = map.cols - 2, h = map.rows - 2;
    const size_t step = map.step[0];
    uchar* const origin = map.data;

    std::vector<Border> found;
    // The vertical edges of the borders found so far, row by row: (the column right of the edge, border).
    std::vector<std::vector<std::pair<int, int>>> crossings(size_t(h) + 2);
    // Those of the row being scanned that borders started in it have taken, nearest first.
    std::priority_queue<std::pair<int, int>, std::vector<std::pair<int, int>>, std::greater<>> sameRow;
    int scanRow = 0;
    PolygonF midpoints; // one border's at a time, its room kept from border to border

    const auto follow = [&](int x, int y, int side, int id) {
        const int startX = x, startY = y, startSide = side;
        midpoints.clear();
        do {
            uchar* pixel = origin + size_t(y) * step + size_t(x);
            *pixel = uchar(*pixel & ~(1 << side));
            midpoints.emplace_back(float(x) + midX[side], float(y) + midY[side]);
            if (side == Left || side == Right) {
                const std::pair<int, int> crossing(side == Left ? x : x + 1, id);
                if (y == scanRow)
                    sameRow.push(crossing);
                else
                    crossings[size_t(y)].push_back(crossing);
            }
            const int aheadX = x + forwardX[side], aheadY = y + forwardY[side];
            if (origin[size_t(aheadY + outY[side]) * step + size_t(aheadX + outX[side])]) {
                x = aheadX + outX[side]; // a dark pixel ahead on the right: turn right, onto it
                y = aheadY + outY[side];
                side = (side + 3) & 3;
            } else if (origin[size_t(aheadY) * step + size_t(aheadX)]) {
                x = aheadX; // straight on, along the next pixel
                y = aheadY;
            } else {
                side = (side + 1) & 3; // around this pixel's corner, to the left
            }
        } while (x != startX || y != startY || side != startSide);
    };

    for (int y = 1; y <= h; ++y) {
        scanRow = y;
        std::vector<std::pair<int, int>>& known = crossings[size_t(y)];
        std::sort(known.begin(), known.end());
        size_t next = 0;
        int last = -1; // the border of the last edge crossed in this row, -1 for the picture's margin
        const uchar* row = origin + size_t(y) * step;
        const auto crossed = [&](int x) {
            if (next < known.size() && known[next].first == x)
                return known[next++].second;
            while (!sameRow.empty() && sameRow.top().first < x)
                sameRow.pop();
            if (!sameRow.empty() && sameRow.top().first == x) {
                const int id = sameRow.top().second;
                sameRow.pop();
                return id;
            }
            throw std::logic_error("tracing lost a border edge");
        };
        for (int x = 1; x <= w + 1; ++x) {
            // Eight pixels of one kind (all light, or all dark whatever edges they have given) hold no
            // crossing: most of a row is passed a word at a time.
            constexpr std::uint64_t kDarkBits = 0xF0F0F0F0F0F0F0F0ULL;
            if (x + 6 <= w + 1) {
                std::uint64_t word;
                std::memcpy(&word, row + x - 1, sizeof word);
                if (word == 0 || (word & kDarkBits) == kDarkBits) {
                    x += 6;
                    continue;
                }
            }
            const bool dark = row[x] != 0;
            if (dark == (row[x - 1] != 0))
                continue;
            const int side = dark ? Left : Right;
            const int pixel = dark ? x : x - 1;
            if (!(row[pixel] & (1 << side))) {
                last = crossed(x);
                continue;
            }
            Border border;
            border.hole = !dark;
            if (last >= 0)
                border.parent = found[size_t(last)].hole != border.hole ? last : found[size_t(last)].parent;
            border.depth = border.parent < 0 ? 0 : found[size_t(border.parent)].depth + 1;
            const int id = int(found.size());
            follow(pixel, y, side, id);
            border.points = keep(midpoints, border.depth);
            found.push_back(std::move(border));
            last = id;
        }
        std::vector<std::pair<int, int>>().swap(known);
        while (!sameRow.empty())
            sameRow.pop();
    }

    // The contour tree's order: depth first, each border's children last found first.
    std::vector<std::vector<int>> children(found.size() + 1);
    for (int i = 0; i < int(found.size()); ++i)
        children[size_t(found[size_t(i)].parent + 1)].push_back(i);
    std::vector<Border> ordered;
    ordered.reserve(found.size());
    std::vector<int> newIndex(found.size(), -1);
    std::vector<int> pending(children[0].begin(), children[0].end()); // a stack: the last found comes first
    while (!pending.empty()) {
        const int i = pending.back();
        pending.pop_back();
        Border& border = found[size_t(i)];
        newIndex[size_t(i)] = int(ordered.size());
        if (border.parent >= 0)
            border.parent = newIndex[size_t(border.parent)];
        ordered.push_back(std::move(border));
        const std::vector<int>& inside = children[size_t(i) + 1];
        pending.insert(pending.end(), inside.begin(), inside.end());
    }
    return ordered;
}

// Where the midpoints turn a true corner: a turn (a diagonal half step) between straight runs of at least
// kCornerRun pixels on both sides, as a rectangle's or a letter's corner, not a staircase's step, whose rise
// is one pixel. Gives, for each k after which such a corner lies, the corner's point (on the pixels' edges).
constexpr int kCornerRun = 3;
std::vector<std::pair<size_t, cv::Point2f>> corners(const PolygonF& m)
{
    std::vector<std::pair<size_t, cv::Point2f>> found;
    const size_t n = m.size();
    if (n < 2 * kCornerRun)
        return found;
    const auto step = [&](size_t k) { return m[(k + 1) % n] - m[k % n]; };
    const auto axis = [](const cv::Point2f& d) { return (d.x == 0.0f) != (d.y == 0.0f); };
    for (size_t k = 0; k < n; ++k) {
        const cv::Point2f turn = step(k);
        if (axis(turn))
            continue;
        const cv::Point2f in = step(k + n - 1), out = step(k + 1);
        bool straight = axis(in) && axis(out) && in.dot(out) == 0.0f;
        for (int r = 2; straight && r < kCornerRun; ++r)
            straight = step(k + n - size_t(r)) == in && step(k + size_t(r)) == out;
        if (straight)
            found.emplace_back(k, m[k] + in * 0.5f);
    }
    return found;
}

// The midpoints simplified to tolerance: between true corners, each run on its own with its ends kept (so a
// straight side stays straight and its corners square); without corners, the closed outline as a whole.
PolygonF simplified(const PolygonF& m, double tolerance)
{
    const auto found = corners(m);
    PolygonF out;
    if (found.empty()) {
        cv::approxPolyDP(m, out, tolerance, true);
        return out;
    }
    const size_t n = m.size();
    PolygonF run, piece;
    for (size_t c = 0; c < found.size(); ++c) {
        const auto& [k, corner] = found[c];
        const size_t end = found[(c + 1) % found.size()].first;
        run.assign(1, corner);
        for (size_t i = (k + 1) % n;; i = (i + 1) % n) {
            run.push_back(m[i]);
            if (i == end)
                break;
        }
        run.push_back(found[(c + 1) % found.size()].second);
        cv::approxPolyDP(run, piece, tolerance, false);
        out.insert(out.end(), piece.begin(), piece.end() - 1); // the next corner starts the next run
    }
    return out;
}
}

ShapeTracing::ShapeTracing(double tolerancePx, int levels)
    : tolerancePx_(std::isfinite(tolerancePx) ? std::max(0.0, tolerancePx) : kStaircasePx)
    , levels_(levels)
{
}

double ShapeTracing::toleranceFor(const PolygonF& edge) const
{
    const double length = cv::arcLength(edge, true);
    const double thickness = length > 0 ? 2.0 * std::abs(cv::contourArea(edge)) / length : 0.0;
    return std::min(std::max(tolerancePx_, kStaircasePx), kThicknessShare * thickness);
}

std::vector<ShapeTracing::Outline> ShapeTracing::trace(const cv::Mat& image) const
{
    std::vector<Outline> outlines;
    if (image.empty() || levels_ < 0)
        return outlines;
    std::vector<Border> borders;
    {
        cv::Mat map = darkPixels(image);
        borders = followEdges(map, [this](const PolygonF& midpoints, int depth) {
            if ((levels_ > 0 && depth >= levels_) || midpoints.size() < 3)
                return PolygonF(); // too deep; or fewer than four edges, which cannot happen: kept safe
            PolygonF points = simplified(midpoints, toleranceFor(midpoints));
            return points.size() < 3 ? midpoints : points;
        });
    }
    std::vector<int> index(borders.size(), -1);
    outlines.reserve(borders.size());
    for (size_t i = 0; i < borders.size(); ++i) {
        Border& border = borders[i];
        if (border.points.empty())
            continue;
        Outline outline;
        outline.points = std::move(border.points);
        outline.parent = border.parent < 0 ? -1 : index[size_t(border.parent)];
        outline.depth = border.depth;
        index[i] = int(outlines.size());
        outlines.push_back(std::move(outline));
    }
    return outlines;
}

int ShapeTracing::shapeCount(const std::vector<Outline>& outlines)
{
    return int(std::count_if(outlines.begin(), outlines.end(), [](const Outline& o) { return !o.isHole(); }));
}

namespace {
// A whole number of 10^-decimals units as text, without trailing zeros; written in place, no text made on
// the way (an SVG of a detailed picture has hundreds of thousands of numbers).
void appendFixed(QByteArray& out, qint64 units, int decimals, qint64 scale)
{
    char text[48];
    char* end = text;
    if (units < 0) {
        *end++ = '-';
        units = -units;
    }
    end = std::to_chars(end, text + sizeof text, units / scale).ptr;
    qint64 fraction = units % scale;
    if (fraction != 0) {
        int digits = decimals;
        while (fraction % 10 == 0) {
            fraction /= 10;
            --digits;
        }
        *end++ = '.';
        char* const digitsEnd = end + digits;
        for (char* d = digitsEnd; d > end;) {
            *--d = char('0' + fraction % 10);
            fraction /= 10;
        }
        end = digitsEnd;
    }
    out.append(text, int(end - text));
}
}

QByteArray ShapeTracing::toSvg(const std::vector<Outline>& outlines, const QRectF& viewBox, const QByteArray& units,
    const std::function<QPointF(const cv::Point2f&)>& place, int decimals, const QByteArray& comment)
{
    decimals = std::clamp(decimals, 0, 6);
    qint64 scale = 1;
    for (int k = 0; k < decimals; ++k)
        scale *= 10;
    const auto number = [&](double v) {
        QByteArray text;
        appendFixed(text, qint64(std::llround(v * double(scale))), decimals, scale);
        return text;
    };
    QByteArray svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
                     "version=\"1.1\" width=\"" + number(viewBox.width()) + units + "\" height=\""
        + number(viewBox.height()) + units + "\" viewBox=\"" + number(viewBox.left()) + ' ' + number(viewBox.top())
        + ' ' + number(viewBox.width()) + ' ' + number(viewBox.height()) + "\">\n";
    if (!comment.isEmpty())
        svg += "<!-- " + comment + " -->\n";
    // Filled shapes: each shape's holes are subpaths of its path, so that the even-odd rule leaves them open.
    svg += "<g fill=\"black\" fill-rule=\"evenodd\" stroke=\"none\">\n";
    std::vector<std::vector<int>> holes(outlines.size());
    for (size_t i = 0; i < outlines.size(); ++i) {
        const int parent = outlines[i].parent;
        if (outlines[i].isHole() && parent >= 0 && size_t(parent) < outlines.size())
            holes[size_t(parent)].push_back(int(i));
    }
    // Each point rounded once to the written units, and the steps between rounded points written relative,
    // so that no error adds up along an outline.
    const auto subpath = [&](QByteArray& d, const PolygonF& points) {
        qint64 lastX = 0, lastY = 0;
        for (size_t k = 0; k < points.size(); ++k) {
            const QPointF p = place(points[k]);
            const qint64 x = std::llround(p.x() * double(scale)), y = std::llround(p.y() * double(scale));
            if (k == 0) {
                d += 'M';
                appendFixed(d, x, decimals, scale);
                d += ' ';
                appendFixed(d, y, decimals, scale);
                d += 'l';
            } else {
                if (k > 1)
                    d += ' ';
                appendFixed(d, x - lastX, decimals, scale);
                d += ' ';
                appendFixed(d, y - lastY, decimals, scale);
            }
            lastX = x;
            lastY = y;
        }
        d += 'z';
    };
    // Room for all of it at once, rather than copy after copy as it grows: a step takes some ten bytes.
    size_t points = 0;
    for (const Outline& outline : outlines)
        points += outline.points.size();
    svg.reserve(int(std::min<size_t>(size_t(svg.size()) + 12 * points + 64 * outlines.size() + 32, 1 << 30)));
    QByteArray d;
    for (size_t i = 0; i < outlines.size(); ++i) {
        if (outlines[i].isHole() || outlines[i].points.size() < 3)
            continue;
        d.clear();
        subpath(d, outlines[i].points);
        for (int hole : holes[i]) {
            if (outlines[size_t(hole)].points.size() >= 3)
                subpath(d, outlines[size_t(hole)].points);
        }
        svg += "<path d=\"";
        svg += d;
        svg += "\"/>\n";
    }
    svg += "</g>\n</svg>\n";
    return svg;
}

QByteArray ShapeTracing::toSvg(const std::vector<Outline>& outlines, QSize imageSize, double mmPerPixel)
{
    const bool mm = mmPerPixel > 0 && std::isfinite(mmPerPixel);
    const double unit = mm ? mmPerPixel : 1.0;
    const QRectF box(-0.5 * unit, -0.5 * unit, imageSize.width() * unit, imageSize.height() * unit);
    // Pixel coordinates are whole or half pixels; millimetres to a micrometre.
    return toSvg(outlines, box, mm ? QByteArray("mm") : QByteArray(),
        [unit](const cv::Point2f& p) { return QPointF(p.x * unit, p.y * unit); }, mm ? 3 : 1);
}
