#include "edgetracing.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <queue>
#include <stdexcept>
#include <sys/mman.h>

namespace {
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

// The borders of the dark pixels, followed edge by edge on the padded map: the union of the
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
std::vector<Border> followEdges(const EdgeTracing::DarkMap& map, const KeepOutline& keep)
{
    enum Side { Left, Bottom, Right, Top };
    static constexpr int forwardX[4] = { 0, 1, 0, -1 }, forwardY[4] = { 1, 0, -1, 0 };
    static constexpr int outX[4] = { -1, 0, 1, 0 }, outY[4] = { 0, 1, 0, -1 };
    static constexpr float midX[4] = { -1.5f, -1.0f, -0.5f, -1.0f }, midY[4] = { -1.0f, -0.5f, -1.0f, -1.5f };
    const int w = map.width, h = map.height;
    const size_t step = map.step;
    unsigned char* const origin = map.data;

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
            unsigned char* pixel = origin + size_t(y) * step + size_t(x);
            *pixel = static_cast<unsigned char>(*pixel & ~(1 << side));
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
        const unsigned char* row = origin + size_t(y) * step;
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

// Douglas and Peucker's reduction of an open polyline: its ends kept, and between two kept points the one
// farthest from the line through them kept while it lies more than tolerance from it.
PolygonF reduced(const PolygonF& points, double tolerance)
{
    const size_t n = points.size();
    if (n < 3)
        return points;
    std::vector<char> kept(n, 0);
    kept[0] = kept[n - 1] = 1;
    std::vector<std::pair<size_t, size_t>> pending { { 0, n - 1 } };
    while (!pending.empty()) {
        const auto [a, b] = pending.back();
        pending.pop_back();
        if (b < a + 2)
            continue;
        const double ax = points[a].x, ay = points[a].y;
        const double dx = double(points[b].x) - ax, dy = double(points[b].y) - ay;
        const double length = std::sqrt(dx * dx + dy * dy); // pixel coordinates: no overflow to guard against
        double farthest = -1.0;
        size_t at = a;
        for (size_t i = a + 1; i < b; ++i) {
            const double px = double(points[i].x) - ax, py = double(points[i].y) - ay;
            const double d = length > 0 ? std::abs(dx * py - dy * px) / length : std::sqrt(px * px + py * py);
            if (d > farthest) {
                farthest = d;
                at = i;
            }
        }
        if (farthest > tolerance) {
            kept[at] = 1;
            pending.emplace_back(a, at);
            pending.emplace_back(at, b);
        }
    }
    PolygonF out;
    for (size_t i = 0; i < n; ++i) {
        if (kept[i])
            out.push_back(points[i]);
    }
    return out;
}

// The same for a closed outline: split at its first point and the point farthest from it, each half reduced.
PolygonF reducedClosed(const PolygonF& m, double tolerance)
{
    const size_t n = m.size();
    if (n < 4)
        return m;
    size_t far = 0;
    double farthest = -1.0;
    for (size_t i = 1; i < n; ++i) {
        const double dx = double(m[i].x) - m[0].x, dy = double(m[i].y) - m[0].y;
        const double d = dx * dx + dy * dy; // squared: only compared
        if (d > farthest) {
            farthest = d;
            far = i;
        }
    }
    const PolygonF there = reduced(PolygonF(m.begin(), m.begin() + std::ptrdiff_t(far) + 1), tolerance);
    PolygonF back(m.begin() + std::ptrdiff_t(far), m.end());
    back.push_back(m[0]);
    const PolygonF again = reduced(back, tolerance);
    PolygonF out(there.begin(), there.end() - 1);
    out.insert(out.end(), again.begin(), again.end() - 1);
    return out;
}

// The midpoints simplified to tolerance: between true corners, each run on its own with its ends kept (so a
// straight side stays straight and its corners square); without corners, the closed outline as a whole.
PolygonF simplified(const PolygonF& m, double tolerance)
{
    const auto found = corners(m);
    PolygonF out;
    if (found.empty()) {
        return reducedClosed(m, tolerance);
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
        piece = reduced(run, tolerance);
        out.insert(out.end(), piece.begin(), piece.end() - 1); // the next corner starts the next run
    }
    return out;
}
}

namespace EdgeTracing {

namespace {
constexpr size_t kHugePage = size_t(2) << 20;

// The mapping a block of the given bytes lives in: whole large pages, plus one for the alignment.
size_t mappingBytes(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage + kHugePage; }
}

unsigned char* LargeBlock::map(size_t bytes, void** mapping)
{
    void* region = mmap(nullptr, mappingBytes(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED)
        throw std::bad_alloc();
    const uintptr_t start = (reinterpret_cast<uintptr_t>(region) + kHugePage - 1) & ~(kHugePage - 1);
    // Only advice: where the kernel has no large page to give, the small ones serve as before.
    madvise(reinterpret_cast<void*>(start), (bytes + kHugePage - 1) / kHugePage * kHugePage, MADV_HUGEPAGE);
    *mapping = region;
    return reinterpret_cast<unsigned char*>(start);
}

void LargeBlock::unmap(void* mapping, size_t bytes)
{
    if (mapping)
        munmap(mapping, mappingBytes(bytes));
}

LargeBlock::LargeBlock(size_t bytes)
    : bytes_(bytes)
{
    data_ = map(bytes, &mapping_);
}

LargeBlock::~LargeBlock() { unmap(mapping_, bytes_); }

double usableTolerance(double tolerancePx)
{
    return std::isfinite(tolerancePx) ? std::max(0.0, tolerancePx) : kStaircasePx;
}

double toleranceFor(const PolygonF& edge, double tolerancePx)
{
    double length = 0, area = 0;
    for (size_t i = 0, n = edge.size(); i < n; ++i) {
        const cv::Point2f& a = edge[i];
        const cv::Point2f& b = edge[(i + 1) % n];
        const double dx = double(b.x) - a.x, dy = double(b.y) - a.y;
        length += std::sqrt(dx * dx + dy * dy);
        area += double(a.x) * b.y - double(b.x) * a.y;
    }
    const double thickness = length > 0 ? std::abs(area) / length : 0.0; // twice the area (area is doubled)
    return std::min(std::max(tolerancePx, kStaircasePx), kThicknessShare * thickness);
}

std::vector<Outline> trace(const DarkMap& map, double tolerancePx, int levels)
{
    std::vector<Outline> outlines;
    if (!map.data || map.width <= 0 || map.height <= 0 || levels < 0)
        return outlines;
    tolerancePx = usableTolerance(tolerancePx);
    std::vector<Border> borders = followEdges(map, [&](const PolygonF& midpoints, int depth) {
        if ((levels > 0 && depth >= levels) || midpoints.size() < 3)
            return PolygonF(); // too deep; or fewer than four edges, which cannot happen: kept safe
        PolygonF points = simplified(midpoints, toleranceFor(midpoints, tolerancePx));
        return points.size() < 3 ? midpoints : points;
    });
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

int shapeCount(const std::vector<Outline>& outlines)
{
    return int(std::count_if(outlines.begin(), outlines.end(), [](const Outline& o) { return !o.isHole(); }));
}

namespace {
// A whole number of 10^-decimals units as text, without trailing zeros; written in place, no text made on
// the way (an SVG of a detailed picture has hundreds of thousands of numbers).
void appendFixed(std::string& out, long long units, int decimals, long long scale)
{
    char text[48];
    char* end = text;
    if (units < 0) {
        *end++ = '-';
        units = -units;
    }
    end = std::to_chars(end, text + sizeof text, units / scale).ptr;
    long long fraction = units % scale;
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
    out.append(text, size_t(end - text));
}
}

std::string svg(const std::vector<Outline>& outlines, const ViewBox& box, const std::string& units,
    const std::function<std::pair<double, double>(const cv::Point2f&)>& place, int decimals,
    const std::string& comment)
{
    decimals = std::clamp(decimals, 0, 6);
    long long scale = 1;
    for (int k = 0; k < decimals; ++k)
        scale *= 10;
    const auto number = [&](std::string& out, double v) {
        appendFixed(out, std::llround(v * double(scale)), decimals, scale);
    };
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
                      "version=\"1.1\" width=\"";
    number(svg, box.width);
    svg += units + "\" height=\"";
    number(svg, box.height);
    svg += units + "\" viewBox=\"";
    number(svg, box.left);
    svg += ' ';
    number(svg, box.top);
    svg += ' ';
    number(svg, box.width);
    svg += ' ';
    number(svg, box.height);
    svg += "\">\n";
    if (!comment.empty())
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
    const auto subpath = [&](const PolygonF& points) {
        long long lastX = 0, lastY = 0;
        for (size_t k = 0; k < points.size(); ++k) {
            const auto [px, py] = place(points[k]);
            const long long x = std::llround(px * double(scale)), y = std::llround(py * double(scale));
            if (k == 0) {
                svg += 'M';
                appendFixed(svg, x, decimals, scale);
                svg += ' ';
                appendFixed(svg, y, decimals, scale);
                svg += 'l';
            } else {
                if (k > 1)
                    svg += ' ';
                appendFixed(svg, x - lastX, decimals, scale);
                svg += ' ';
                appendFixed(svg, y - lastY, decimals, scale);
            }
            lastX = x;
            lastY = y;
        }
        svg += 'z';
    };
    // Room for all of it at once, rather than copy after copy as it grows: a step takes some ten bytes.
    size_t points = 0;
    for (const Outline& outline : outlines)
        points += outline.points.size();
    svg.reserve(svg.size() + 12 * points + 64 * outlines.size() + 32);
    for (size_t i = 0; i < outlines.size(); ++i) {
        if (outlines[i].isHole() || outlines[i].points.size() < 3)
            continue;
        svg += "<path d=\"";
        subpath(outlines[i].points);
        for (int hole : holes[i]) {
            if (outlines[size_t(hole)].points.size() >= 3)
                subpath(outlines[size_t(hole)].points);
        }
        svg += "\"/>\n";
    }
    svg += "</g>\n</svg>\n";
    return svg;
}

std::string svg(const std::vector<Outline>& outlines, int width, int height, double mmPerPixel)
{
    const bool mm = mmPerPixel > 0 && std::isfinite(mmPerPixel);
    const double unit = mm ? mmPerPixel : 1.0;
    const ViewBox box { -0.5 * unit, -0.5 * unit, width * unit, height * unit };
    // Pixel coordinates are whole or half pixels; millimetres to a micrometre.
    return svg(outlines, box, mm ? "mm" : "",
        [unit](const cv::Point2f& p) { return std::make_pair(double(p.x) * unit, double(p.y) * unit); },
        mm ? 3 : 1);
}

}
