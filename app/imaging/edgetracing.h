#pragma once

// The heart of tracing, free of Qt and of OpenCV's libraries (only OpenCV's point type, which is all header):
// the borders of a map of dark pixels followed along the pixels' edges, holes kept, each simplified to its own
// tolerance, and the outlines written as SVG paths. ShapeTracing wraps it for pictures of any kind; the tool
// traces a bitmap file with it in a process that loads no library beyond the C++ runtime, so that tracing a
// bitmap from a script costs about what the tracing costs.
//
// Coordinates: pixel (i, j) is centred on (i, j), so a dark pixel covers i - 0.5 .. i + 0.5.

#include <opencv2/core/types.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// An outline to a fraction of a pixel: x and y where a pixel's centre is at its column and row.
using PolygonF = std::vector<cv::Point2f>;

namespace EdgeTracing {

// What tracing keeps when no tolerance is asked for: 0.05 mm at the picture's scale.
constexpr double kDefaultToleranceMm = 0.05;
// The scale a tolerance in millimetres is read at when a picture gives none: the rectified work area's.
constexpr double kDefaultPixelsPerMm = 2.0;
// The pixel staircase of a shape's edge lies within half a pixel of the edge it stands for: a tolerance under
// it keeps the staircase, so no outline is simplified to less.
constexpr double kStaircasePx = 0.5;
// The part of an outline's own thickness (twice its area over its length: a disc's radius, a stroke's width)
// that its tolerance may reach, so that a small or thin shape keeps its form.
constexpr double kThicknessShare = 0.25;

struct Outline {
    PolygonF points; // closed: the last point joins the first
    int parent = -1; // index in the list of the outline it lies in, -1 for none
    int depth = 0; // 0 for an outermost shape, 1 for its holes, 2 for shapes in those holes, ...
    bool isHole() const { return depth % 2 == 1; }
};

// A picture's dark pixels as non-zero bytes (the dark value 255), with a margin of one zero pixel all round:
// data points at the margin's top-left byte, width and height are the picture's own, step the bytes from row
// to row. Tracing writes into it.
struct DarkMap {
    unsigned char* data = nullptr;
    int width = 0;
    int height = 0;
    size_t step = 0;
};

// A large map's memory: whole pages the kernel may back with 2 MB ones. A fresh process pays for every 4 KB
// page it first touches (a fault, a zeroed page): a 2048 x 1536 map costs 768 of them against two. Throws
// std::bad_alloc when there is no memory.
class LargeBlock {
public:
    explicit LargeBlock(size_t bytes);
    ~LargeBlock();
    LargeBlock(const LargeBlock&) = delete;
    LargeBlock& operator=(const LargeBlock&) = delete;
    unsigned char* data() const { return data_; }
    // The same for a block whose mapping is kept elsewhere (an OpenCV matrix's): map, and unmap what map gave.
    static unsigned char* map(size_t bytes, void** mapping);
    static void unmap(void* mapping, size_t bytes);

private:
    void* mapping_ = nullptr;
    unsigned char* data_ = nullptr;
    size_t bytes_ = 0;
};

// A tolerance asked for, as tracing takes it: a number that is not finite gives kStaircasePx, a negative one 0.
double usableTolerance(double tolerancePx);

// The tolerance one outline is simplified with: the asked one, at least kStaircasePx, at most kThicknessShare
// of the outline's thickness.
double toleranceFor(const PolygonF& edge, double tolerancePx);

// The outlines of the map's dark pixels, each simplified to toleranceFor(it, usableTolerance(tolerancePx)). levels: 0 every
// outline; n > 0 nesting depths 0 to n - 1; negative none. Parents come before their children.
std::vector<Outline> trace(const DarkMap& map, double tolerancePx, int levels);

// How many outlines are shapes and how many holes.
int shapeCount(const std::vector<Outline>& outlines);

// One path per shape (each outline that is not a hole, with its holes as further subpaths), filled even-odd.
// place maps a point of the picture into the document's viewBox (left, top, width, height), in units ("mm",
// or empty for user units), written to the given number of decimals.
struct ViewBox {
    double left = 0, top = 0, width = 0, height = 0;
};
std::string svg(const std::vector<Outline>& outlines, const ViewBox& box, const std::string& units,
    const std::function<std::pair<double, double>(const cv::Point2f&)>& place, int decimals,
    const std::string& comment = {});
// With mmPerPixel 0 in pixels, otherwise in millimetres; the document covers the picture exactly, from the
// top-left pixel's corner (-0.5, -0.5) to the bottom-right one's.
std::string svg(const std::vector<Outline>& outlines, int width, int height, double mmPerPixel = 0.0);

}
