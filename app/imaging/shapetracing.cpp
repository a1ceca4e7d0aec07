#include "shapetracing.h"

#include <QtGlobal>
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

namespace {
// The dark pixels of a picture as 255 on 0, split as traceOutlinesAt splits them: grey by the same weights,
// then Otsu's threshold with the dark side as the shape. A picture of more than two levels (a camera's view)
// is first smoothed over 3 x 3 pixels, about what traceOutlinesAt's blur spans on a view of a few hundred
// pixels, so that the camera's noise does not become specks; a two-level picture is taken pixel for pixel.
cv::Mat darkPixels(const cv::Mat& image)
{
    if (image.depth() != CV_8U)
        throw std::invalid_argument("tracing takes pictures of 8 bits a channel");
    if (image.channels() != 1 && image.channels() != 3 && image.channels() != 4)
        throw std::invalid_argument("tracing takes grey, colour or colour-with-alpha pictures");
    cv::Mat gray = image;
    if (image.channels() > 1)
        cv::cvtColor(image, gray, cv::COLOR_RGB2GRAY);
    double low = 0, high = 0;
    cv::minMaxLoc(gray, &low, &high);
    if (low == high) {
        // Otsu has nothing to split: the one level is shape or ground by itself.
        return cv::Mat(gray.size(), CV_8UC1, cv::Scalar(low < 128 ? 255 : 0));
    }
    bool twoLevels = true; // one pass, no masks: every megabyte touched costs a fresh process its page faults
    for (int y = 0; twoLevels && y < gray.rows; ++y) {
        const uchar* row = gray.ptr<uchar>(y);
        for (int x = 0; x < gray.cols; ++x) {
            if (row[x] != low && row[x] != high) {
                twoLevels = false;
                break;
            }
        }
    }
    cv::Mat dark;
    if (twoLevels) {
        // Otsu's split of two levels falls between them: the darker one is the shape.
        cv::compare(gray, low, dark, cv::CMP_EQ);
        return dark;
    }
    {
        cv::Mat smooth;
        cv::GaussianBlur(gray, smooth, cv::Size(3, 3), 0, 0, cv::BORDER_REPLICATE);
        gray = smooth;
    }
    cv::threshold(gray, dark, 127, 255, cv::THRESH_BINARY_INV | cv::THRESH_OTSU);
    return dark;
}

// The dark pixels as closed squares on a grid of half pixels with a margin of one cell: pixel (i, j) fills
// cells 2i + 1 .. 2i + 3 across and 2j + 1 .. 2j + 3 down, so that a cell of odd column lies on a pixel
// edge, one of even column on a pixel centre. Neighbouring squares share their edge cells, squares that touch
// at a corner share that cell: the grid's shapes are the union of the closed pixel squares, and the cells
// on their border lie on the pixels' edges and corners, not their centres.
cv::Mat closedSquares(const cv::Mat& dark)
{
    const int w = dark.cols, h = dark.rows;
    cv::Mat cells(2 * h + 3, 2 * w + 3, CV_8UC1, cv::Scalar(0));
    std::vector<uchar> row(size_t(cells.cols));
    for (int j = 0; j < h; ++j) {
        const uchar* in = dark.ptr<uchar>(j);
        std::fill(row.begin(), row.end(), uchar(0));
        bool any = false;
        for (int i = 0; i < w; ++i) {
            if (in[i]) {
                row[size_t(2 * i + 1)] = row[size_t(2 * i + 2)] = row[size_t(2 * i + 3)] = 255;
                any = true;
            }
        }
        if (!any)
            continue;
        for (int k = 2 * j + 1; k <= 2 * j + 3; ++k) {
            uchar* out = cells.ptr<uchar>(k);
            for (int u = 0; u < cells.cols; ++u)
                out[u] |= row[size_t(u)];
        }
    }
    return cells;
}

// The outline through the midpoints of a border's pixel edges, in picture coordinates. The border's cells
// alternate between pixel corners (odd column and row) and edge midpoints (one odd, one even): keeping only
// the midpoints cuts each staircase step in half, so that a 45-degree staircase becomes a straight line, and
// every point lies within half a pixel of the edge the dark pixels stand for.
PolygonF edgeMidpoints(const std::vector<cv::Point>& border)
{
    PolygonF points;
    points.reserve(border.size() / 2 + 1);
    for (const cv::Point& cell : border) {
        if ((cell.x + cell.y) % 2 == 1)
            points.emplace_back(float(cell.x) * 0.5f - 1.0f, float(cell.y) * 0.5f - 1.0f);
    }
    return points;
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
    cv::Mat cells = closedSquares(darkPixels(image));
    std::vector<std::vector<cv::Point>> borders;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(cells, borders, hierarchy, cv::RETR_TREE, cv::CHAIN_APPROX_NONE);
    cells.release();

    // Depths from the parents; a border's parent is found before it in the scan, so one pass does.
    const int count = int(borders.size());
    std::vector<int> depth(size_t(count), 0), index(size_t(count), -1);
    for (int i = 0; i < count; ++i) {
        const int parent = hierarchy[size_t(i)][3];
        depth[size_t(i)] = parent < 0 ? 0 : depth[size_t(parent)] + 1;
    }
    for (int i = 0; i < count; ++i) {
        if (levels_ > 0 && depth[size_t(i)] >= levels_)
            continue;
        PolygonF edge = edgeMidpoints(borders[size_t(i)]);
        std::vector<cv::Point>().swap(borders[size_t(i)]);
        if (edge.size() < 3)
            continue; // cannot happen for a border of closed squares (at least four edges); kept safe
        Outline outline;
        outline.points = simplified(edge, toleranceFor(edge));
        if (outline.points.size() < 3)
            outline.points = std::move(edge);
        const int parent = hierarchy[size_t(i)][3];
        outline.parent = parent < 0 ? -1 : index[size_t(parent)];
        outline.depth = depth[size_t(i)];
        index[size_t(i)] = int(outlines.size());
        outlines.push_back(std::move(outline));
    }
    return outlines;
}

int ShapeTracing::shapeCount(const std::vector<Outline>& outlines)
{
    return int(std::count_if(outlines.begin(), outlines.end(), [](const Outline& o) { return !o.isHole(); }));
}

namespace {
// A whole number of 10^-decimals units as text, without trailing zeros.
void appendFixed(QByteArray& out, qint64 units, int decimals, qint64 scale)
{
    if (units < 0) {
        out += '-';
        units = -units;
    }
    out += QByteArray::number(units / scale);
    qint64 fraction = units % scale;
    if (fraction == 0)
        return;
    int digits = decimals;
    while (fraction % 10 == 0) {
        fraction /= 10;
        --digits;
    }
    const QByteArray text = QByteArray::number(fraction);
    out += '.' + QByteArray(digits - text.size(), '0') + text;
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
    for (size_t i = 0; i < outlines.size(); ++i) {
        if (outlines[i].isHole() || outlines[i].points.size() < 3)
            continue;
        QByteArray d;
        subpath(d, outlines[i].points);
        for (int hole : holes[i]) {
            if (outlines[size_t(hole)].points.size() >= 3)
                subpath(d, outlines[size_t(hole)].points);
        }
        svg += "<path d=\"" + d + "\"/>\n";
    }
    return svg + "</g>\n</svg>\n";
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
