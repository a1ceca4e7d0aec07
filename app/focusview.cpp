#include "focusview.h"

#include "mirabel.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

QImage FocusView::render(const QImage& frame)
{
    // The plain form converts the frame to blue-green-red, reduces it to grey, and hands a grey image to the
    // pane, which turns it into 32-bit pixels before scaling. Camera frames arrive in 32-bit form, so the
    // grey reduction reads those pixels directly (alpha is ignored) and the absolute Laplacian is expanded
    // straight into 32-bit pixels: the same result with two full-frame copies fewer.
    if (frame.format() == QImage::Format_RGB32 || frame.format() == QImage::Format_ARGB32
        || frame.format() == QImage::Format_ARGB32_Premultiplied) {
        const cv::Mat bgra(frame.height(), frame.width(), CV_8UC4, const_cast<uchar*>(frame.constBits()),
            static_cast<size_t>(frame.bytesPerLine()));
        cv::cvtColor(bgra, gray, cv::COLOR_RGBA2GRAY, 0);
    } else if (frame.format() == QImage::Format_Indexed8 || frame.format() == QImage::Format_Grayscale8) {
        // One channel: a grey picture (through its colour table when it has one).
        const QImage grey = frame.convertToFormat(QImage::Format_Grayscale8);
        cv::Mat(grey.height(), grey.width(), CV_8UC1, const_cast<uchar*>(grey.constBits()),
            static_cast<size_t>(grey.bytesPerLine()))
            .copyTo(gray);
    } else {
        cv::cvtColor(Mirabel::QImageToCvMat(frame, true), gray, cv::COLOR_RGB2GRAY, 0);
    }
    cv::Laplacian(gray, laplacian, CV_16S, 3, 1.0, 0.0, cv::BORDER_DEFAULT);
    cv::convertScaleAbs(laplacian, absolute, 1.0, 0.0);
    frameVariance = variance(QRect(0, 0, laplacian.cols, laplacian.rows));

    if (view.size() != frame.size())
        view = QImage(frame.size(), QImage::Format_RGB32);
    // bits() detaches only if someone still holds this image; then the write goes to a fresh copy.
    cv::Mat pixels(view.height(), view.width(), CV_8UC4, view.bits(), static_cast<size_t>(view.bytesPerLine()));
    cv::cvtColor(absolute, pixels, cv::COLOR_GRAY2BGRA, 4);
    return view;
}

// Integer sums over the 16-bit Laplacian in one pass, in blocks short enough that 32-bit sums cannot
// overflow (|v| <= 4080 for 8-bit input, so 128 squares stay below 2^31), which the compiler vectorises.
double FocusView::variance(const QRect& region) const
{
    const QRect inside = region.intersected(QRect(0, 0, laplacian.cols, laplacian.rows));
    if (inside.isEmpty())
        return 0;
    qint64 sum = 0;
    qint64 squares = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        const qint16* row = laplacian.ptr<qint16>(y) + inside.left();
        const int width = inside.width();
        for (int start = 0; start < width; start += 128) {
            const int end = std::min(width, start + 128);
            qint32 blockSum = 0;
            qint32 blockSquares = 0;
            for (int x = start; x < end; ++x) {
                const qint32 v = row[x];
                blockSum += v;
                blockSquares += v * v;
            }
            sum += blockSum;
            squares += qint64(quint32(blockSquares));
        }
    }
    const double n = double(inside.width()) * double(inside.height());
    const double mean = double(sum) / n;
    return double(squares) / n - mean * mean;
}
