#pragma once

// Outlines that keep the shape: the dark shapes of a picture traced along their pixels' edges, holes kept
// (each outline knows its parent and whether it is a hole), and each outline simplified on its own, to a
// tolerance in pixels that no outline's own size lets grow past what it can bear. Written as SVG paths filled
// even-odd, one path per shape with its holes, in pixels or in millimetres.
//
// Coordinates are those of traceOutlinesAt: pixel (i, j) is centred on (i, j), so a dark pixel covers
// i - 0.5 .. i + 0.5; a filled rectangle of pixels i0..i1 comes back as an outline from i0 - 0.5 to i1 + 0.5.

#include "outlines.h"

#include <QByteArray>
#include <QPointF>
#include <QRectF>
#include <QSize>
#include <functional>
#include <opencv2/core.hpp>
#include <vector>

class ShapeTracing {
public:
    struct Outline {
        PolygonF points; // closed: the last point joins the first
        int parent = -1; // index in the list of the outline it lies in, -1 for none
        int depth = 0; // 0 for an outermost shape, 1 for its holes, 2 for shapes in those holes, ...
        bool isHole() const { return depth % 2 == 1; }
    };

    // What tracing keeps when no tolerance is asked for: 0.05 mm at the picture's scale.
    static constexpr double kDefaultToleranceMm = 0.05;
    // The pixel staircase of a shape's edge lies within half a pixel of the edge it stands for: a tolerance
    // under it keeps the staircase, so no outline is simplified to less.
    static constexpr double kStaircasePx = 0.5;
    // The part of an outline's own thickness (twice its area over its length: a disc's radius, a stroke's
    // width) that its tolerance may reach, so that a small or thin shape keeps its form.
    static constexpr double kThicknessShare = 0.25;

    // tolerancePx: how far an outline may lie from its shape's pixel edges, in pixels (callers pass
    // millimetres times pixels per millimetre). levels: 0 every outline; n > 0 nesting depths 0 to n - 1;
    // negative none.
    explicit ShapeTracing(double tolerancePx = kStaircasePx, int levels = 0);

    // The outlines of the dark shapes of a grey or colour picture, split at Otsu's threshold (the dark side is
    // the shape); a two-level picture is taken as it is. A picture of one grey level is all shape when it is
    // darker than mid-grey and empty otherwise. Parents come before their children.
    std::vector<Outline> trace(const cv::Mat& image) const;

    // The tolerance one outline is simplified with: the asked one, at least kStaircasePx, at most
    // kThicknessShare of the outline's thickness.
    double toleranceFor(const PolygonF& edge) const;
    double tolerancePx() const { return tolerancePx_; }

    // One path per shape (each outline that is not a hole, with its holes as further subpaths), filled
    // even-odd. With mmPerPixel 0 in pixels, otherwise in millimetres; the document covers the picture
    // exactly, from the top-left pixel's corner (-0.5, -0.5) to the bottom-right one's.
    static QByteArray toSvg(const std::vector<Outline>& outlines, QSize imageSize, double mmPerPixel = 0.0);
    // The same paths placed elsewhere: place maps a point of the picture into the document's viewBox, in
    // units (as "mm", or empty for user units), written to the given number of decimals.
    static QByteArray toSvg(const std::vector<Outline>& outlines, const QRectF& viewBox, const QByteArray& units,
        const std::function<QPointF(const cv::Point2f&)>& place, int decimals, const QByteArray& comment = {});
    // How many outlines are shapes and how many holes.
    static int shapeCount(const std::vector<Outline>& outlines);

private:
    double tolerancePx_;
    int levels_;
};
