#pragma once

// Outlines that keep the shape: the dark shapes of a picture traced along their pixels' edges, holes kept
// (each outline knows its parent and whether it is a hole), and each outline simplified on its own, to a
// tolerance in pixels that no outline's own size lets grow past what it can bear. Written as SVG paths filled
// even-odd, one path per shape with its holes, in pixels or in millimetres. Pictures of any kind are split
// into dark and light here; the following and simplifying is EdgeTracing's.
//
// Coordinates are those of traceOutlinesAt: pixel (i, j) is centred on (i, j), so a dark pixel covers
// i - 0.5 .. i + 0.5; a filled rectangle of pixels i0..i1 comes back as an outline from i0 - 0.5 to i1 + 0.5.

#include "edgetracing.h"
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
    using Outline = EdgeTracing::Outline;

    static constexpr double kDefaultToleranceMm = EdgeTracing::kDefaultToleranceMm;
    static constexpr double kStaircasePx = EdgeTracing::kStaircasePx;
    static constexpr double kThicknessShare = EdgeTracing::kThicknessShare;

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
