// The checkerboard held in front of the camera as the camera sees it: where its inner corners show, and its
// picture over the scene, each pixel box-filtered over its footprint on the board.

#include "camerascene.h"
#include "scenedetail.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

using scenedetail::rotationOf;

namespace {

// The integral from 0 to u of a square wave of period 2 * square that is +1 on [0, square): a triangle
// wave.
double squareWaveIntegral(double u, double square)
{
    const double period = 2.0 * square;
    const double p = u - std::floor(u / period) * period;
    return p < square ? p : period - p;
}

// The mean, over [u - half, u + half], of the indicator of [low, high], and of that indicator times the
// square wave: the box filter that a pixel's footprint on the board applies, one axis at a time.
void filtered(double u, double half, double low, double high, double square, double& inside, double& wave)
{
    const double a = std::clamp(u - half, low, high), b = std::clamp(u + half, low, high);
    if (half < 1e-9) {
        const bool in = u >= low && u <= high;
        inside = in ? 1.0 : 0.0;
        wave = in ? (squareWaveIntegral(u + 1e-9, square) > squareWaveIntegral(u, square) ? 1.0 : -1.0) : 0.0;
        return;
    }
    inside = (b - a) / (2.0 * half);
    wave = (squareWaveIntegral(b, square) - squareWaveIntegral(a, square)) / (2.0 * half);
}

} // namespace

std::vector<cv::Point2f> CameraScene::checkerboardCornersInImage(int pose) const
{
    const CheckerboardPose& held = sceneOptions.checkerboardPoses.at(size_t(pose));
    const double square = sceneOptions.checkerboardSquareMm;
    std::vector<cv::Point3d> corners;
    for (int row = 0; row < sceneOptions.checkerboardInner.height; ++row)
        for (int col = 0; col < sceneOptions.checkerboardInner.width; ++col)
            corners.emplace_back(col * square, row * square, 0.0);
    std::vector<cv::Point2d> seen;
    if (sceneOptions.fisheye)
        cv::fisheye::projectPoints(corners, seen, cv::Mat(held.rvec), cv::Mat(held.tvec), sceneOptions.lensCamera,
            sceneOptions.lensDistortion);
    else
        cv::projectPoints(corners, held.rvec, held.tvec, cameraMatrix(), cv::noArray(), seen);
    return std::vector<cv::Point2f>(seen.begin(), seen.end());
}

void CameraScene::drawCheckerboard(cv::Mat& picture, int pose) const
{
    std::shared_ptr<const HeldBoard> held;
    {
        const std::lock_guard<std::mutex> lock(*cacheLock);
        if (heldBoards.size() != sceneOptions.checkerboardPoses.size())
            heldBoards.assign(sceneOptions.checkerboardPoses.size(), nullptr);
        held = heldBoards[size_t(pose)];
        if (!held) {
            held = std::make_shared<const HeldBoard>(heldBoard(sceneOptions.checkerboardPoses[size_t(pose)]));
            heldBoards[size_t(pose)] = held;
        }
    }
    if (held->area.empty())
        return;
    cv::Mat out = picture(held->area);
    for (int y = 0; y < out.rows; ++y) {
        cv::Vec3b* o = out.ptr<cv::Vec3b>(y);
        const uchar* g = held->grey.ptr<uchar>(y);
        const uchar* a = held->coverage.ptr<uchar>(y);
        for (int x = 0; x < out.cols; ++x) {
            if (a[x] == 0)
                continue;
            for (int c = 0; c < 3; ++c)
                o[x][c] = uchar((g[x] * a[x] + o[x][c] * (255 - a[x]) + 127) / 255);
        }
    }
}

// Each camera pixel's ray meets the board's plane; the pixel's footprint there, from its neighbours' rays,
// box-filters the squares and the board's edge, so that edges are smooth and every corner lies exactly where
// the lens puts it.
CameraScene::HeldBoard CameraScene::heldBoard(const CheckerboardPose& pose) const
{
    if (rays.empty()) {
        std::vector<cv::Point2d> pixels;
        pixels.reserve(size_t(width) * height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                pixels.emplace_back(x, y);
        std::vector<cv::Point2d> directions;
        if (sceneOptions.fisheye)
            cv::fisheye::undistortPoints(pixels, directions, sceneOptions.lensCamera, sceneOptions.lensDistortion,
                cv::noArray(), cv::noArray(),
                cv::TermCriteria(cv::TermCriteria::MAX_ITER + cv::TermCriteria::EPS, 40, 1e-12));
        else
            cv::undistortPoints(pixels, directions, cameraMatrix(), cv::noArray());
        rays = cv::Mat(height, width, CV_64FC2);
        rayValid = cv::Mat(height, width, CV_8U);
        for (int y = 0; y < height; ++y) {
            cv::Vec2d* r = rays.ptr<cv::Vec2d>(y);
            uchar* v = rayValid.ptr<uchar>(y);
            for (int x = 0; x < width; ++x) {
                const cv::Point2d& d = directions[size_t(y) * width + x];
                v[x] = std::isfinite(d.x) && std::isfinite(d.y) && std::abs(d.x) < 1e3 && std::abs(d.y) < 1e3;
                r[x] = v[x] ? cv::Vec2d(d.x, d.y) : cv::Vec2d(0, 0);
            }
        }
    }

    // The board point each pixel sees: ray s * (x, y, 1) meets the plane n . p = n . t.
    const cv::Matx33d rotation = rotationOf(pose.rvec);
    const cv::Vec3d normal(rotation(0, 2), rotation(1, 2), rotation(2, 2));
    const cv::Vec3d ex(rotation(0, 0), rotation(1, 0), rotation(2, 0));
    const cv::Vec3d ey(rotation(0, 1), rotation(1, 1), rotation(2, 1));
    const double offset = normal.dot(pose.tvec);
    cv::Mat board(height, width, CV_64FC2);
    cv::Mat hits(height, width, CV_8U);
    for (int y = 0; y < height; ++y) {
        const cv::Vec2d* r = rays.ptr<cv::Vec2d>(y);
        const uchar* v = rayValid.ptr<uchar>(y);
        cv::Vec2d* b = board.ptr<cv::Vec2d>(y);
        uchar* hit = hits.ptr<uchar>(y);
        for (int x = 0; x < width; ++x) {
            const cv::Vec3d d(r[x][0], r[x][1], 1.0);
            const double along = normal.dot(d);
            const double s = along != 0.0 ? offset / along : -1.0;
            hit[x] = v[x] && s > 0.0;
            const cv::Vec3d p = s * d - pose.tvec;
            b[x] = hit[x] ? cv::Vec2d(ex.dot(p), ey.dot(p)) : cv::Vec2d(0, 0);
        }
    }

    const double square = sceneOptions.checkerboardSquareMm;
    const cv::Size inner = sceneOptions.checkerboardInner;
    const double squaresLow = -square, squaresHighX = inner.width * square, squaresHighY = inner.height * square;
    const double marginLow = -2 * square, marginHighX = (inner.width + 1) * square,
                 marginHighY = (inner.height + 1) * square;
    cv::Mat grey(height, width, CV_8U, cv::Scalar(0));
    cv::Mat coverage(height, width, CV_8U, cv::Scalar(0));
    for (int y = 0; y < height; ++y) {
        const int up = std::max(0, y - 1), down = std::min(height - 1, y + 1);
        const cv::Vec2d* b = board.ptr<cv::Vec2d>(y);
        const cv::Vec2d* bUp = board.ptr<cv::Vec2d>(up);
        const cv::Vec2d* bDown = board.ptr<cv::Vec2d>(down);
        const uchar* hit = hits.ptr<uchar>(y);
        const uchar* hitUp = hits.ptr<uchar>(up);
        const uchar* hitDown = hits.ptr<uchar>(down);
        uchar* g = grey.ptr<uchar>(y);
        uchar* a = coverage.ptr<uchar>(y);
        for (int x = 0; x < width; ++x) {
            const int left = std::max(0, x - 1), right = std::min(width - 1, x + 1);
            if (!(hit[x] && hit[left] && hit[right] && hitUp[x] && hitDown[x]))
                continue;
            const double u = b[x][0], v = b[x][1];
            const cv::Vec2d dx = (b[right] - b[left]) / double(right - left);
            const cv::Vec2d dy = (bDown[x] - bUp[x]) / double(down - up);
            const double halfU = (std::abs(dx[0]) + std::abs(dy[0])) / 2.0;
            const double halfV = (std::abs(dx[1]) + std::abs(dy[1])) / 2.0;
            // Most pixels see the plane well away from the board.
            if (u + halfU < marginLow || u - halfU > marginHighX || v + halfV < marginLow
                || v - halfV > marginHighY)
                continue;
            double inMarginU, inMarginV, inSquaresU, inSquaresV, waveU, waveV, unused;
            filtered(u, halfU, marginLow, marginHighX, square, inMarginU, unused);
            filtered(v, halfV, marginLow, marginHighY, square, inMarginV, unused);
            filtered(u, halfU, squaresLow, squaresHighX, square, inSquaresU, waveU);
            filtered(v, halfV, squaresLow, squaresHighY, square, inSquaresV, waveV);
            // Black where the square waves agree: the square left of and above the first inner corner is
            // black.
            const double alpha = inMarginU * inMarginV;
            const double black = 0.5 * (inSquaresU * inSquaresV + waveU * waveV);
            if (alpha <= 0.0)
                continue;
            a[x] = cv::saturate_cast<uchar>(255.0 * alpha);
            g[x] = cv::saturate_cast<uchar>(255.0 * (1.0 - std::clamp(black / alpha, 0.0, 1.0)));
        }
    }
    HeldBoard held;
    held.area = cv::boundingRect(coverage);
    held.grey = grey(held.area).clone();
    held.coverage = coverage(held.area).clone();
    return held;
}
