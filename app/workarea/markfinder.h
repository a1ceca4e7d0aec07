#pragma once

// One burnt cross looked for in the corrected view: in a square window around where the head was sent, in
// what darkened between the view before the burn and the view after it, so that the print on the bed and the
// grain of the material (the same in both) do not count. Its centre is where its two strokes cross, each
// stroke's middle line fitted to sub-pixel precision, so that a stroke that starts late or stops short does
// not move it.
//
// Darkening is measured in each pixel's brightest channel (the V of HSV): a burn darkens every channel, while
// the laser's red pointer lights the red one; what the pointer darkens at its rim (the camera's JPEG keeps
// brightness sharp but blurs colour) turned redder, which no burn does, and is left out too.

#include <QPointF>
#include <QString>
#include <opencv2/core.hpp>

// What was found in one window.
struct MarkSighting {
    bool found = false;
    QPointF centrePx; // view pixels, pixel centres at whole numbers (as WorkAreaCorrection maps them)
    QString problem; // why nothing is reported, in words; empty when found
};

class MarkFinder {
public:
    // A pixel darker after the burn than before by less than this (of 255) is not burnt, whatever the noise.
    static constexpr double kMinDarkening = 16.0;
    // A burn of less than this area (mm²) is a speck of noise and is left out.
    static constexpr double kSpeckMm2 = 0.2;
    // A patch that turned redder than this on average (red minus the larger of green and blue, of 255) is the
    // laser's red pointer, not a burn.
    static constexpr double kPointerRedness = 40.0;

    // Marks are crosses of two strokes markMm long, looked for up to searchMm from where the head was sent,
    // in a view of pxPerMm pixels a millimetre.
    MarkFinder(double pxPerMm, double markMm, double searchMm);

    // Half the side of the square window searched around a mark: the search distance, half a mark and one
    // millimetre to spare, so that a mark at the search distance lies wholly inside.
    double windowHalfMm() const { return search + mark / 2 + 1.0; }

    // The cross nearest to expectedPx (view pixels) in two views of the same size and type (8-bit, 3 or 4
    // channels, blue-green-red first; the caller checks them). Not found, with the reason, when nothing is
    // burnt in the window, when there are several burns, when the burn reaches the window's edge, or when it
    // is not a cross of about the mark's size.
    MarkSighting find(const cv::Mat& before, const cv::Mat& after, QPointF expectedPx) const;

private:
    double scale;
    double mark;
    double search;
};
