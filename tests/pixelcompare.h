#pragma once

// Compares two images of the same size and type channel by channel and says where they differ most, so that
// a failing image test names the worst pixel instead of a mean.

#include <QString>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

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

// A picture in grey: blue-green-red (or with alpha) converted, grey as it is.
inline cv::Mat greyPicture(const cv::Mat& picture)
{
    if (picture.channels() == 1)
        return picture;
    cv::Mat grey;
    cv::cvtColor(picture, grey, picture.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    return grey;
}

// Where an undistorted picture has content: not black, and four pixels away from its black border.
inline cv::Mat undistortedContent(const cv::Mat& undistorted)
{
    cv::Mat valid = greyPicture(undistorted) > 0;
    cv::erode(valid, valid, cv::Mat(), cv::Point(-1, -1), 4);
    return valid;
}

// The undistortion's measure: the mean grey-level difference (of 255) between two pictures of one size where
// the mask is set.
inline double meanGreyErrorWhere(const cv::Mat& picture, const cv::Mat& reference, const cv::Mat& where)
{
    cv::Mat difference;
    cv::absdiff(greyPicture(picture), greyPicture(reference), difference);
    return cv::mean(difference, where)[0];
}
