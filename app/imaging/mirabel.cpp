/*
 * Converts between QImage and cv::Mat, reordering channels to OpenCV's blue-first order. Formats
 * with a direct layout are wrapped over Qt's pixels and cloned on request. RGB32 and RGB888 always
 * produce new matrices, and any other format is converted to RGB888 first. In the other direction,
 * the pixels are always copied into an image of their own.
 */
#include "mirabel.h"

#include "imaginglog.h"

#include <opencv2/imgproc.hpp>

namespace Mirabel {

namespace {
    const char* const kCloneWarning
        = "Mirabel::QImageToCvMat() - Conversion requires cloning so we don't modify the original QImage data";

    // The matrix borrows the image's pixels without copying them. Its step is bytesPerLine,
    // because Qt may pad each row.
    cv::Mat wrap(const QImage& image, int type)
    {
        // constBits() keeps a shared image from detaching.
        return cv::Mat(image.height(), image.width(), type, const_cast<uchar*>(image.constBits()),
            static_cast<size_t>(image.bytesPerLine()));
    }
}

cv::Mat QImageToCvMat(const QImage& image, bool clone)
{
    if (image.isNull())
        return cv::Mat();

    switch (image.format()) {
    case QImage::Format_Indexed8: {
        cv::Mat mat = wrap(image, CV_8UC1);
        return clone ? mat.clone() : mat;
    }
    // cvtColor always writes a new matrix, so clone false changes nothing here except that a
    // warning is logged.
    case QImage::Format_RGB32: {
        if (!clone)
            qCWarning(lcImaging) << kCloneWarning;
        cv::Mat bgr;
        cv::cvtColor(wrap(image, CV_8UC4), bgr, cv::COLOR_BGRA2BGR, 0);
        return bgr;
    }
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied: {
        cv::Mat mat = wrap(image, CV_8UC4);
        return clone ? mat.clone() : mat;
    }
    case QImage::Format_RGB888: {
        if (!clone)
            qCWarning(lcImaging) << kCloneWarning;
        // Swapping red and blue gives blue-first order. The clone is needed because swapped goes
        // out of scope when this case returns.
        const QImage swapped = image.rgbSwapped();
        return wrap(swapped, CV_8UC3).clone();
    }
    default:
        // Recursing once lands in the RGB888 case.
        return QImageToCvMat(image.convertToFormat(QImage::Format_RGB888), true);
    }
}

QImage cvMatToQImage(const cv::Mat& mat)
{
    const auto step = static_cast<int>(mat.step);
    switch (mat.type()) {
    case CV_8UC4:
        // The QImage only borrows mat.data, so copy() gives the result pixels of its own.
        return QImage(mat.data, mat.cols, mat.rows, step, QImage::Format_ARGB32).copy();
    case CV_8UC3:
        return QImage(mat.data, mat.cols, mat.rows, step, QImage::Format_RGB888).rgbSwapped().copy();
    case CV_8UC1:
        return QImage(mat.data, mat.cols, mat.rows, step, QImage::Format_Grayscale8).copy();
    default:
        qCWarning(lcImaging) << "Mirabel::cvMatToQImage() - cv::Mat image type not handled in switch:" << mat.type();
        return QImage();
    }
}

}
