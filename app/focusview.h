#pragma once

// The Laplacian edge image of a camera frame, for judging focus: grey reduction, 3 x 3 Laplacian and its
// absolute value, delivered as a 32-bit grey image ready for a pixmap. Keeps its working buffers from one
// frame to the next, so that a steady stream of frames allocates nothing large. The frame's sharpness as a
// number (the Laplacian's variance) comes from the same buffers.

#include <QImage>
#include <QRect>
#include <opencv2/core.hpp>

class FocusView {
public:
    QImage render(const QImage& frame);

    // Sharpness as a number that peaks at best focus: the variance of the Laplacian that render() computed,
    // over the whole last frame or over a region of it (clipped to the frame; 0 when empty).
    double variance() const { return frameVariance; }
    double variance(const QRect& region) const;

private:
    cv::Mat gray;
    cv::Mat laplacian;
    cv::Mat absolute;
    double frameVariance = 0;
    // One image, written again for each frame: the pane lets go of its pixmap of it first (see MainWindow), so
    // the write needs no copy and a stream of frames holds one view, not two.
    QImage view;
};
