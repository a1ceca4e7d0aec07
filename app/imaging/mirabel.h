#pragma once

// The one conversion between Qt images and OpenCV matrices. Three-channel matrices hold blue, green, red;
// four-channel ones blue, green, red, alpha.

#include <QImage>
#include <opencv2/core.hpp>

namespace Mirabel {

// With clone false the matrix may share the image's pixels (Indexed8, ARGB32, ARGB32_Premultiplied only):
// the caller keeps the image alive and unchanged while the matrix is used. A null image gives an empty matrix.
cv::Mat QImageToCvMat(const QImage& image, bool clone);

// An image owning a copy of the pixels, or a null image for a matrix type that has no image form.
QImage cvMatToQImage(const cv::Mat& mat);

}
