#pragma once

// Where a new mark shows in a picture: the centre of the darkening from the picture before it to the one
// after, near where it is looked for, each pixel weighed by how much darker it turned. For marks small
// enough to lie whole in the window (a burn a millimetre long, seen as a spot).

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>

namespace markcentre {
// Within the square of side 2 * radius + 1 pixels around `around`; grey levels that fell by 20 or less (the
// noise of a JPEG) count for nothing. None when nothing there turned darker by more.
inline std::optional<cv::Point2d> darkeningCentre(
    const cv::Mat& before, const cv::Mat& after, cv::Point2d around, int radius)
{
    const cv::Rect window
        = cv::Rect(cvRound(around.x) - radius, cvRound(around.y) - radius, 2 * radius + 1, 2 * radius + 1)
        & cv::Rect(0, 0, before.cols, before.rows);
    cv::Mat greyBefore, greyAfter, darker;
    cv::cvtColor(before(window), greyBefore, cv::COLOR_BGR2GRAY);
    cv::cvtColor(after(window), greyAfter, cv::COLOR_BGR2GRAY);
    cv::subtract(greyBefore, greyAfter, darker); // saturates at 0 where a pixel turned lighter
    cv::threshold(darker, darker, 20, 0, cv::THRESH_TOZERO);
    const cv::Moments m = cv::moments(darker);
    if (m.m00 <= 0)
        return std::nullopt;
    return cv::Point2d(window.x + m.m10 / m.m00, window.y + m.m01 / m.m00);
}
} // namespace markcentre
