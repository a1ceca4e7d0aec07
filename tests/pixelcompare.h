#pragma once

// Compares two images of the same size and type channel by channel and says where they differ most, so that
// a failing image test names the worst pixel instead of a mean.

#include <QString>
#include <limits>
#include <opencv2/core.hpp>

struct PixelDifference {
    double worst = 0; // the largest absolute difference of any channel
    cv::Point where { -1, -1 }; // the first pixel (in raster order) with that difference
    QString describe(const cv::Mat& got, const cv::Mat& expected) const
    {
        if (got.size() != expected.size() || got.type() != expected.type())
            return QStringLiteral("got %1x%2 type %3, expected %4x%5 type %6")
                .arg(got.cols)
                .arg(got.rows)
                .arg(got.type())
                .arg(expected.cols)
                .arg(expected.rows)
                .arg(expected.type());
        return QStringLiteral("worst difference %1 at (%2, %3)").arg(worst).arg(where.x).arg(where.y);
    }
};

// Images that cannot be compared (size or type differ) give an infinite difference.
inline PixelDifference comparePixels(const cv::Mat& got, const cv::Mat& expected)
{
    PixelDifference result;
    if (got.size() != expected.size() || got.type() != expected.type()) {
        result.worst = std::numeric_limits<double>::infinity();
        return result;
    }
    cv::Mat difference;
    cv::absdiff(got, expected, difference);
    cv::Mat perPixel = difference.reshape(1, difference.rows * difference.cols);
    cv::reduce(perPixel, perPixel, 1, cv::REDUCE_MAX);
    cv::minMaxLoc(perPixel.reshape(1, difference.rows), nullptr, &result.worst, nullptr, &result.where);
    return result;
}
