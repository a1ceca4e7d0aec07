// Where a checkerboard is held in front of the camera for calibrating: views that together cover the whole
// frame, views crowded into one corner, and a pose out of view.

#include "camerascene.h"
#include "scenedetail.h"

#include <opencv2/calib3d.hpp>

#include <cmath>
#include <vector>

cv::Matx33d scenedetail::rotationOf(const cv::Vec3d& rvec)
{
    cv::Matx33d rotation;
    cv::Rodrigues(rvec, rotation);
    return rotation;
}

using scenedetail::rotationOf;

namespace {

// The board's outline with its margin, in its own frame: inner corners (0, 0) to ((cols-1), (rows-1))
// squares, the squares one more all round and the white margin one more again.
std::vector<cv::Point3d> boardOutline(cv::Size inner, double square, int perEdge)
{
    const double left = -2.0 * square, top = -2.0 * square;
    const double right = (inner.width + 1) * square, bottom = (inner.height + 1) * square;
    std::vector<cv::Point3d> outline;
    for (int i = 0; i <= perEdge; ++i) {
        const double f = double(i) / perEdge;
        outline.emplace_back(left + f * (right - left), top, 0.0);
        outline.emplace_back(left + f * (right - left), bottom, 0.0);
        outline.emplace_back(left, top + f * (bottom - top), 0.0);
        outline.emplace_back(right, top + f * (bottom - top), 0.0);
    }
    return outline;
}

// Whether the whole board, margin included, lies at least `inset` pixels inside the frame through the
// constants' fisheye lens.
bool boardFits(const CheckerboardPose& pose, cv::Size inner, double square, double inset)
{
    const std::vector<cv::Point3d> outline = boardOutline(inner, square, 24);
    for (const cv::Point3d& p : outline) {
        const cv::Vec3d c = rotationOf(pose.rvec) * cv::Vec3d(p.x, p.y, p.z) + pose.tvec;
        if (!(c[2] > 1.0))
            return false;
    }
    std::vector<cv::Point2d> seen;
    cv::fisheye::projectPoints(outline, seen, cv::Mat(pose.rvec), cv::Mat(pose.tvec),
        CameraScene::fisheyeCameraMatrix(), CameraScene::fisheyeDistortion());
    for (const cv::Point2d& p : seen)
        if (!(p.x >= inset && p.y >= inset && p.x <= CameraScene::width - 1 - inset
                && p.y <= CameraScene::height - 1 - inset))
            return false;
    return true;
}

// The board tilted by tiltX and tiltY degrees about the camera's axes (and turned by roll about its own
// normal), its centre on the ray through the frame point centre + reach * (toward - centre) at `distance`
// mm, with reach as large as keeps the board inside the frame of the constants' fisheye lens.
CheckerboardPose heldToward(cv::Size inner, double square, cv::Point2d toward, double distance, double tiltX,
    double tiltY, double roll)
{
    const double degree = CV_PI / 180.0;
    cv::Matx33d rx, ry, rz;
    cv::Rodrigues(cv::Vec3d(tiltX * degree, 0, 0), rx);
    cv::Rodrigues(cv::Vec3d(0, tiltY * degree, 0), ry);
    cv::Rodrigues(cv::Vec3d(0, 0, roll * degree), rz);
    const cv::Matx33d rotation = rx * ry * rz;
    cv::Vec3d rvec;
    cv::Rodrigues(rotation, rvec);
    const cv::Vec3d middle((inner.width - 1) * square / 2.0, (inner.height - 1) * square / 2.0, 0.0);
    const cv::Point2d centre(CameraScene::width / 2.0, CameraScene::height / 2.0);
    const auto at = [&](double reach, double z) {
        const std::vector<cv::Point2d> target { centre + reach * (toward - centre) };
        std::vector<cv::Point2d> ray;
        cv::fisheye::undistortPoints(
            target, ray, CameraScene::fisheyeCameraMatrix(), CameraScene::fisheyeDistortion());
        return CheckerboardPose { rvec, z * cv::Vec3d(ray[0].x, ray[0].y, 1.0) - rotation * middle };
    };
    constexpr double inset = 50.0;
    // A board too large for this distance is held further away until it fits in the middle.
    while (!boardFits(at(0.0, distance), inner, square, inset) && distance < 1e5)
        distance *= 1.1;
    double low = 0.0, high = 1.0;
    if (boardFits(at(1.0, distance), inner, square, inset))
        return at(1.0, distance);
    for (int i = 0; i < 30; ++i) {
        const double mid = (low + high) / 2.0;
        (boardFits(at(mid, distance), inner, square, inset) ? low : high) = mid;
    }
    return at(low, distance);
}

} // namespace

std::vector<CheckerboardPose> CameraScene::calibrationPoses(cv::Size inner, double squareMm)
{
    // Each spot of a 3 x 3 grid over the frame twice, near and far, tilted in turn about both axes, with
    // the board turned a little about its normal.
    const double w = width - 1.0, h = height - 1.0;
    struct View {
        double x, y, distance, tiltX, tiltY, roll;
    };
    const View views[] = {
        { 0, 0, 420, 25, -30, 5 },
        { 0.5, 0, 300, 35, 0, -4 },
        { 1, 0, 400, 20, 30, 3 },
        { 0, 0.5, 320, 0, -35, -6 },
        { 0.5, 0.5, 250, 0, 0, 0 },
        { 1, 0.5, 280, 5, 35, 4 },
        { 0, 1, 440, -25, -25, -3 },
        { 0.5, 1, 330, -35, 5, 6 },
        { 1, 1, 380, -20, 30, -5 },
        { 0, 0, 450, -20, 20, -2 },
        { 0.5, 0, 270, -10, -25, 7 },
        { 1, 0, 430, 30, -20, -7 },
        { 0, 0.5, 290, 30, 15, 2 },
        { 0.5, 0.5, 450, -30, -30, 10 },
        { 1, 0.5, 300, -30, -10, -10 },
        { 0, 1, 410, 15, 30, 4 },
        { 0.5, 1, 260, -25, -20, -4 },
        { 1, 1, 450, 25, -30, 8 },
    };
    std::vector<CheckerboardPose> poses;
    for (const View& v : views)
        poses.push_back(
            heldToward(inner, squareMm, cv::Point2d(v.x * w, v.y * h), v.distance, v.tiltX, v.tiltY, v.roll));
    return poses;
}

std::vector<CheckerboardPose> CameraScene::cornerPoses(cv::Size inner, double squareMm)
{
    std::vector<CheckerboardPose> poses;
    const double tilts[][2] = { { 25, -30 }, { -20, 20 }, { 30, 10 }, { 0, -35 }, { -30, -15 }, { 15, 25 } };
    for (int i = 0; i < 6; ++i)
        poses.push_back(heldToward(
            inner, squareMm, cv::Point2d(0, 0), 400 + 10 * i, tilts[i][0], tilts[i][1], 6.0 * (i - 3)));
    return poses;
}

CheckerboardPose CameraScene::poseOutOfView()
{
    // About 80 degrees off the camera's axis: beyond the fisheye's field as well as the pinhole's.
    return CheckerboardPose { cv::Vec3d(0, 0, 0), cv::Vec3d(2500.0, 0.0, 400.0) };
}
