#pragma once

// A shape that lies on the bed, outlined where it is: the dark region of the corrected view under a machine
// point (or every shape inside a box drawn on the bed), its outer boundary and its holes in machine millimetres (so the material's height and the laser
// correction of the view are in force), offset outward (or inward) by a margin with Clipper, ready to become a
// job that cuts around it.
//
// The view is binarized at Otsu's threshold of its grey; the shape is the connected dark region under the
// point. Its boundary is traced through the centres of its edge pixels and moved out by half a pixel to the
// edge itself, then offset by the margin with round joins, and thinned to 0.01 mm. The boundary is kept whole
// until then (not simplified as ShapeTracing simplifies a drawing's outlines): the blunted corners are found
// from the straight runs of its pixels.

#include "workareacorrection.h"

#include <QByteArray>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QVector>
#include <opencv2/core.hpp>

struct ShapeOutlineResult {
    // Why there is no outline, in words; empty when there is.
    QString problem;
    // Closed outlines in machine millimetres (each ends where it starts): the shape's outer boundary offset by
    // the margin, then what is left of its holes.
    QVector<QVector<QPointF>> outlines;
    QRectF bounds; // around every outline
    double areaMm2 = 0; // of the shape itself, its holes taken out
};

class ShapeOutline {
public:
    // Pixels per millimetre of the view the shape is looked for in: finer than the window's, so that half a
    // pixel is a sixteenth of a millimetre.
    static constexpr double kViewScale = 8.0;
    static constexpr double kMaxMarginMm = 20.0;
    // The outline's points may stray this far from the offset boundary, to keep programs small.
    static constexpr double kThinningMm = 0.01;

    // Why a margin cannot be used (not a number, beyond kMaxMarginMm either way), or empty.
    static QString marginProblem(double marginMm);

    // The dark shape under machinePoint in view (8-bit, 3 or 4 channels, correction.apply()'s size), offset by
    // marginMm (positive outward, negative inward). Refused, with the reason: a point off the view, on light
    // material (no shape there), on a shape that runs off the picture (it touches the view's edge or what the
    // camera does not see), a margin that leaves nothing, or an outline beyond the machine's travel.
    static ShapeOutlineResult at(
        const cv::Mat& view, const WorkAreaCorrection& correction, QPointF machinePoint, double marginMm);

    // Shapes smaller than this are left out of a box: the camera's specks, not something to cut around.
    static constexpr double kMinBoxShapeMm2 = 1.0;

    // Every dark shape that lies wholly inside machineBox (and clear of the picture's edge), at least
    // kMinBoxShapeMm2 large, outlined together with marginMm: outlines that the margin makes meet are merged.
    // Refused, with the reason: a box off the view, no shape wholly inside it, a margin that leaves nothing,
    // or an outline beyond the machine's travel.
    static ShapeOutlineResult within(
        const cv::Mat& view, const WorkAreaCorrection& correction, QRectF machineBox, double marginMm);

    // The outlines as SVG in millimetres (user unit = mm, machine Y up as drawn from the bottom-left of the
    // travel), paths with even-odd fill.
    static QByteArray svg(const ShapeOutlineResult& result);

private:
    // Called by at and within once the margin and the view are known good.
    static ShapeOutlineResult outline(
        const cv::Mat& view, const WorkAreaCorrection& correction, QPointF machinePoint, double marginMm);
    static ShapeOutlineResult inside(
        const cv::Mat& view, const WorkAreaCorrection& correction, QRectF machineBox, double marginMm);
    // The boundaries of region's dark pixels (255 on 0, the view's size) offset by the margin; what names
    // them in a refusal ("the shape at X 10.00, Y 20.00").
    static ShapeOutlineResult outlineOf(
        const cv::Mat& region, const WorkAreaCorrection& correction, double marginMm, const QString& what);
};
