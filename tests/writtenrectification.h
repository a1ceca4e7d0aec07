/*
 * Finds six nested square markers in an RGB picture and uses them to straighten the board into a
 * flat image. It thresholds the picture, walks the contour tree for three-level nests whose areas
 * fit a marker, and keeps at most six candidates. It then orders their centres row by row, solves
 * the board pose, and projects the board rectangle. Finally it warps that rectangle to a
 * scale-sized output. The function reports success through ok and always hands back the candidates
 * it kept.
 */
#pragma once

// The marker rectification as first written, kept as the reference that the faster candidate walk must match
// candidate for candidate and pixel for pixel (tst_correction), and as the yardstick of its benchmark.

#include "rectify.h"

#include <climits>
#include <iostream>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace WrittenRectification {
using Contours = std::vector<std::vector<cv::Point>>;

// rectifyFromMarkers as first written (without the scale check and the report): every contour's area computed
// again for each nest it is asked for, candidates copied as they are found. Also gives the candidates.
inline cv::Mat rectify(const cv::Mat& image, float scale, float height, bool& ok, Contours& candidates)
{
    ok = false;
    cv::Mat gray;
    cv::cvtColor(image, gray, cv::COLOR_RGB2GRAY);
    cv::Mat binary;
    cv::adaptiveThreshold(gray, binary, 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY, 61, 10);
    Contours contours;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(binary, contours, hierarchy, cv::RETR_TREE, cv::CHAIN_APPROX_SIMPLE, cv::Point(0, 0));
    candidates.clear();
    for (size_t i = 0; i < contours.size(); ++i) {
        // Only innermost contours, which have no child, start a nest; the marker's outer ring is
        // found two levels up.
        if (hierarchy[i][2] != -1)
            continue;
        const double a0 = cv::contourArea(contours[i]);
        const int p = hierarchy[i][3];
        if (p == -1)
            continue;
        const double a1 = cv::contourArea(contours[size_t(p)]);
        const int g = hierarchy[size_t(p)][3];
        if (g == -1)
            continue;
        const double a2 = cv::contourArea(contours[size_t(g)]);
        // The grandparent is kept, so a candidate is the outline of the whole marker.
        if (Rectification::areasMatchMarker(a0, a1, a2))
            candidates.push_back(contours[size_t(g)]);
    }
    // With more than six candidates, the three with the leftmost and the three with the rightmost
    // first points are kept. For example, eight sorted candidates lose positions 3 and 4.
    if (candidates.size() > 6) {
        std::stable_sort(candidates.begin(), candidates.end(),
            [](const std::vector<cv::Point>& a, const std::vector<cv::Point>& b) { return a.front().x < b.front().x; });
        candidates.erase(candidates.begin() + 3, candidates.end() - 3);
    }
    std::vector<cv::Point2f> centres;
    for (const auto& candidate : candidates) {
        const cv::Moments m = cv::moments(candidate);
        centres.emplace_back(float(m.m10 / m.m00), float(m.m01 / m.m00));
    }
    // Trimming leaves exactly six, so this fails only when fewer than six were found.
    if (centres.size() != 6) {
        std::cout << "Failed.. Detected marker count:" << centres.size();
        cv::Mat annotated = image;
        cv::drawContours(annotated, candidates, -1, cv::Scalar(0, 0, 255, 0), 3, cv::LINE_8, cv::noArray(), INT_MAX,
            cv::Point(0, 0));
        return annotated;
    }
    int order[6] = { 0, 1, 2, 3, 4, 5 };
    // A bubble sort of indices by centre y; six passes are enough for six items.
    for (int pass = 0; pass < 6; ++pass) {
        for (int j = 5; j > 0; --j) {
            if (centres[size_t(order[j - 1])].y > centres[size_t(order[j])].y)
                std::swap(order[j - 1], order[j]);
        }
    }
    // Each pair of y-sorted centres is a row, put left then right to match the order of
    // boardPoints.
    for (int row = 0; row < 6; row += 2) {
        if (centres[size_t(order[row])].x > centres[size_t(order[row + 1])].x)
            std::swap(order[row], order[row + 1]);
    }
    std::vector<cv::Point2f> imagePoints;
    for (int index : order)
        imagePoints.push_back(centres[size_t(index)]);
    const cv::Mat camera = Rectification::cameraMatrix();
    const cv::Mat distortion = cv::Mat::zeros(4, 1, CV_64F);
    cv::Mat rvec(3, 1, CV_64F), tvec(3, 1, CV_64F);
    cv::solvePnP(Rectification::boardPoints(), imagePoints, camera, distortion, rvec, tvec, false, cv::SOLVEPNP_ITERATIVE);
    // The 300 by 198 board corners sit height below the marker plane and are projected with the
    // solved pose. With scale 2, the output is 600 by 396 pixels.
    const std::vector<cv::Point3f> corners { { -150, -99, -height }, { 150, -99, -height }, { 150, 99, -height },
        { -150, 99, -height } };
    std::vector<cv::Point2f> projected;
    cv::projectPoints(corners, rvec, tvec, camera, distortion, projected, cv::noArray(), 0);
    const std::vector<cv::Point2f> target { { scale * 0, scale * 0 }, { scale * 300, scale * 0 },
        { scale * 300, scale * 198 }, { scale * 0, scale * 198 } };
    cv::Mat output;
    cv::warpPerspective(image, output, cv::getPerspectiveTransform(projected, target),
        cv::Size(int(300 * scale), int(198 * scale)), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0));
    ok = true;
    return output;
}
}
