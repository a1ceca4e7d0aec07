#include "rectify.h"

#include "imaginglog.h"
#include "mirabel.h"

#include <climits>
#include <cmath>
#include <iostream>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace {
constexpr float kFocal = 1755.4398f;
}

cv::Mat Rectification::cameraMatrix()
{
    return (cv::Mat_<double>(3, 3) << double(kFocal), 0, 800, 0, double(kFocal), 600, 0, 0, 1);
}

std::vector<cv::Point3f> Rectification::boardPoints()
{
    return { { -180, -99, 0 }, { 180, -99, 0 }, { -180, 0, 0 }, { 180, 0, 0 }, { -180, 99, 0 }, { 180, 99, 0 } };
}

// In single precision, with strict comparisons: values on the band's edges pass.
bool Rectification::areasMatchMarker(double inner, double middle, double outer)
{
    const float e1 = float(inner) * 2.7777777777777777f;
    if (0.5f * e1 > float(middle) || float(middle) > 1.5f * e1)
        return false;
    const float e2 = float(middle) * 1.96f;
    return !(0.5f * e2 > float(outer) || float(outer) > 1.5f * e2);
}

std::vector<std::vector<cv::Point>> Rectification::findMarkerCandidates(const cv::Mat& image)
{
    cv::Mat gray;
    cv::cvtColor(image, gray, cv::COLOR_RGB2GRAY);
    cv::Mat binary;
    cv::adaptiveThreshold(gray, binary, 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY, 61, 10);
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(binary, contours, hierarchy, cv::RETR_TREE, cv::CHAIN_APPROX_SIMPLE, cv::Point(0, 0));

    // A parent is shared by all its children and a grandparent by all its grandchildren: each contour's area
    // is computed once, when first asked for (a negative value means "not yet").
    std::vector<double> areas(contours.size(), -1.0);
    const auto area = [&](int index) {
        double& a = areas[size_t(index)];
        if (a < 0)
            a = cv::contourArea(contours[size_t(index)]);
        return a;
    };
    std::vector<int> found;
    for (size_t i = 0; i < contours.size(); ++i) {
        if (hierarchy[i][2] != -1)
            continue; // only the innermost contour of a nest starts a search
        const int p = hierarchy[i][3];
        if (p == -1)
            continue;
        const int g = hierarchy[size_t(p)][3];
        if (g == -1)
            continue;
        if (areasMatchMarker(area(int(i)), area(p), area(g)))
            found.push_back(g);
    }

    if (found.size() > 6) {
        std::stable_sort(found.begin(), found.end(),
            [&](int a, int b) { return contours[size_t(a)].front().x < contours[size_t(b)].front().x; });
        found.erase(found.begin() + 3, found.end() - 3);
    }
    std::vector<std::vector<cv::Point>> candidates;
    candidates.reserve(found.size());
    for (int index : found)
        candidates.push_back(contours[size_t(index)]);
    return candidates;
}

cv::Mat rectifyFromMarkers(const cv::Mat& image, float scale, float height, bool& ok, RectificationReport* report)
{
    ok = false;
    if (!std::isfinite(scale) || scale <= 0 || double(std::trunc(300.0f * scale)) * double(std::trunc(198.0f * scale)) > Rectification::kMaxOutputPixels) {
        qCWarning(lcImaging) << "Rectification refused: the scale" << scale
                               << "is not a positive number or gives an output beyond 100 megapixels";
        return image;
    }

    const std::vector<std::vector<cv::Point>> candidates = Rectification::findMarkerCandidates(image);

    std::vector<cv::Point2f> centres;
    for (const auto& candidate : candidates) {
        const cv::Moments m = cv::moments(candidate);
        centres.emplace_back(float(m.m10 / m.m00), float(m.m01 / m.m00));
    }
    if (report)
        *report = RectificationReport { int(centres.size()), 0, 0, {}, {} };

    if (centres.size() != 6) {
        std::cout << "Failed.. Detected marker count:" << centres.size();
        cv::Mat annotated = image; // shares the caller's pixels, as the failure result does
        cv::drawContours(annotated, candidates, -1, cv::Scalar(0, 0, 255, 0), 3, cv::LINE_8, cv::noArray(), INT_MAX,
            cv::Point(0, 0));
        return annotated;
    }

    // Top to bottom by y (a stable bubble sort), then left before right within each row.
    int order[6] = { 0, 1, 2, 3, 4, 5 };
    for (int pass = 0; pass < 6; ++pass) {
        for (int j = 5; j > 0; --j) {
            if (centres[size_t(order[j - 1])].y > centres[size_t(order[j])].y)
                std::swap(order[j - 1], order[j]);
        }
    }
    for (int row = 0; row < 6; row += 2) {
        if (centres[size_t(order[row])].x > centres[size_t(order[row + 1])].x)
            std::swap(order[row], order[row + 1]);
    }
    std::vector<cv::Point2f> imagePoints;
    for (int index : order)
        imagePoints.push_back(centres[size_t(index)]);

    const std::vector<cv::Point3f> board = Rectification::boardPoints();
    const cv::Mat camera = Rectification::cameraMatrix();
    const cv::Mat distortion = cv::Mat::zeros(4, 1, CV_64F);
    cv::Mat rvec(3, 1, CV_64F), tvec(3, 1, CV_64F);
    cv::solvePnP(board, imagePoints, camera, distortion, rvec, tvec, false, cv::SOLVEPNP_ITERATIVE);

    const std::vector<cv::Point3f> corners { { -150, -99, -height }, { 150, -99, -height }, { 150, 99, -height },
        { -150, 99, -height } };
    std::vector<cv::Point2f> projected;
    cv::projectPoints(corners, rvec, tvec, camera, distortion, projected, cv::noArray(), 0);
    const std::vector<cv::Point2f> target { { scale * 0, scale * 0 }, { scale * 300, scale * 0 },
        { scale * 300, scale * 198 }, { scale * 0, scale * 198 } };
    const cv::Mat H = cv::getPerspectiveTransform(projected, target);
    cv::Mat output;
    cv::warpPerspective(image, output, H, cv::Size(int(300 * scale), int(198 * scale)), cv::INTER_LINEAR,
        cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0));

    if (report) {
        std::vector<cv::Point2f> back;
        cv::projectPoints(board, rvec, tvec, camera, distortion, back);
        double sum = 0;
        for (size_t i = 0; i < back.size(); ++i) {
            const double e = cv::norm(back[i] - imagePoints[i]);
            sum += e * e;
            report->worstErrorPx = std::max(report->worstErrorPx, e);
        }
        report->rmsErrorPx = std::sqrt(sum / double(back.size()));
        report->rvec = cv::Vec3d(rvec.at<double>(0), rvec.at<double>(1), rvec.at<double>(2));
        report->tvec = cv::Vec3d(tvec.at<double>(0), tvec.at<double>(1), tvec.at<double>(2));
    }
    ok = true;
    return output;
}

QImage rectifyImage(const QImage& image, double scale, double height, bool& ok, RectificationReport* report)
{
    const cv::Mat copy = Mirabel::QImageToCvMat(image, true);
    return Mirabel::cvMatToQImage(rectifyFromMarkers(copy, float(scale), float(height), ok, report));
}
