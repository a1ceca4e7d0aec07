#pragma once

// The Laplacian edge image of a camera frame, for judging focus: grey reduction, 3 x 3 Laplacian and its
// absolute value, delivered as a 32-bit grey image ready for a pixmap. Keeps its working buffers from one
// frame to the next, so that a steady stream of frames allocates nothing large.

#include <QImage>
#include <opencv2/core.hpp>

class FocusView {
public:
    QImage render(const QImage& frame);

private:
    cv::Mat gray;
    cv::Mat laplacian;
    cv::Mat absolute;
    // Two images in turn: the pane still holds the previous one while the next is written.
    QImage views[2];
    int nextView = 0;
};
