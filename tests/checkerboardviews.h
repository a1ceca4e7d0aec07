#pragma once

// Synthetic camera pictures of a flat checkerboard whose true answer is known: every camera pixel's ray (through
// the fisheye model, or an ideal pinhole camera) meets the board's plane at a chosen pose, and the pixel takes the
// board's grey there, smoothed across square edges by the pixel's footprint so that corners land where the
// model puts them to a fraction of a pixel. Used by the lens calibration's tests and benchmark.

#include <algorithm>
#include <cmath>
#include <functional>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <vector>

struct CheckerboardPose {
    cv::Vec3d rvec;
    cv::Vec3d tvec;
};

class CheckerboardViews {
public:
    // A camera seen through the fisheye model with camera matrix k and coefficients k1..k4.
    static CheckerboardViews fisheye(const cv::Matx33d& k, const cv::Vec4d& d, cv::Size size, cv::Size innerCorners,
        double squareMm)
    {
        CheckerboardViews views(size, innerCorners, squareMm);
        std::vector<cv::Point2f> pixels;
        pixels.reserve(size_t(size.area()));
        for (int y = 0; y < size.height; ++y) {
            for (int x = 0; x < size.width; ++x)
                pixels.emplace_back(float(x), float(y));
        }
        std::vector<cv::Point2f> normalised;
        cv::fisheye::undistortPoints(pixels, normalised, k, d);
        views.rays = cv::Mat(size, CV_32FC2, normalised.data()).clone();
        views.projectThrough = [k, d](const std::vector<cv::Point3d>& points, const CheckerboardPose& pose) {
            std::vector<cv::Point2d> image;
            cv::fisheye::projectPoints(points, image, pose.rvec, pose.tvec, k, d);
            return image;
        };
        return views;
    }

    // An ideal pinhole camera with camera matrix p.
    static CheckerboardViews pinhole(const cv::Matx33d& p, cv::Size size, cv::Size innerCorners, double squareMm)
    {
        CheckerboardViews views(size, innerCorners, squareMm);
        views.rays = cv::Mat(size, CV_32FC2);
        for (int y = 0; y < size.height; ++y) {
            for (int x = 0; x < size.width; ++x)
                views.rays.at<cv::Vec2f>(y, x)
                    = cv::Vec2f(float((x - p(0, 2)) / p(0, 0)), float((y - p(1, 2)) / p(1, 1)));
        }
        views.projectThrough = [p](const std::vector<cv::Point3d>& points, const CheckerboardPose& pose) {
            std::vector<cv::Point2d> image;
            cv::projectPoints(points, pose.rvec, pose.tvec, p, cv::noArray(), image);
            return image;
        };
        return views;
    }

    // The board's inner corners in the picture, in OpenCV's order (row by row from the board's origin).
    std::vector<cv::Point2f> corners(const CheckerboardPose& pose) const
    {
        std::vector<cv::Point3d> points;
        for (int r = 0; r < inner.height; ++r) {
            for (int c = 0; c < inner.width; ++c)
                points.emplace_back(c * square, r * square, 0.0);
        }
        const std::vector<cv::Point2d> image = projectThrough(points, pose);
        return std::vector<cv::Point2f>(image.begin(), image.end());
    }

    // The picture (8-bit grey): black and white squares, a white margin of one square, a dark grey room.
    cv::Mat render(const CheckerboardPose& pose) const
    {
        cv::Matx33d rotation;
        cv::Rodrigues(pose.rvec, rotation);
        const cv::Matx33d h(rotation(0, 0), rotation(0, 1), pose.tvec[0], rotation(1, 0), rotation(1, 1),
            pose.tvec[1], rotation(2, 0), rotation(2, 1), pose.tvec[2]);
        const cv::Matx33d toBoard = h.inv();
        // Board coordinates in squares for every pixel; NaN where the ray misses the plane's front.
        cv::Mat board(rays.size(), CV_32FC2);
        for (int y = 0; y < rays.rows; ++y) {
            for (int x = 0; x < rays.cols; ++x) {
                const cv::Vec2f ray = rays.at<cv::Vec2f>(y, x);
                const cv::Vec3d b = toBoard * cv::Vec3d(ray[0], ray[1], 1.0);
                board.at<cv::Vec2f>(y, x) = b[2] > 1e-12 && std::isfinite(ray[0])
                    ? cv::Vec2f(float(b[0] / b[2] / square), float(b[1] / b[2] / square))
                    : cv::Vec2f(NAN, NAN);
            }
        }
        cv::Mat picture(rays.size(), CV_8UC1);
        for (int y = 0; y < rays.rows; ++y) {
            for (int x = 0; x < rays.cols; ++x) {
                const cv::Vec2f b = board.at<cv::Vec2f>(y, x);
                const cv::Vec2f right = board.at<cv::Vec2f>(y, std::min(x + 1, rays.cols - 1));
                const cv::Vec2f down = board.at<cv::Vec2f>(std::min(y + 1, rays.rows - 1), x);
                picture.at<uchar>(y, x) = grey(b, right, down);
            }
        }
        return picture;
    }

    // Poses that put the board over every part of the frame, some tilted, at a distance where it takes about a
    // third of the frame's width: count of them, the first twelve one per cell of a 4 x 3 grid.
    std::vector<CheckerboardPose> poses(const cv::Matx33d& k, int count) const
    {
        const double width = (inner.width + 1) * square;
        const double distance = k(0, 0) * width / (frameSize.width / 3.0);
        const cv::Point3d centre((inner.width - 1) * square / 2.0, (inner.height - 1) * square / 2.0, 0.0);
        std::vector<CheckerboardPose> list;
        for (int i = 0; i < count; ++i) {
            cv::Point2d at;
            if (i < 12) {
                const double xs[] = { 0.21, 0.41, 0.59, 0.79 };
                const double ys[] = { 0.22, 0.5, 0.78 };
                at = cv::Point2d(xs[i % 4] * frameSize.width, ys[i / 4] * frameSize.height);
            } else {
                at = cv::Point2d((0.4 + 0.1 * (i % 3)) * frameSize.width, (0.4 + 0.1 * ((i / 3) % 3)) * frameSize.height);
            }
            const double tilt = 0.35 * ((i % 2) ? 1.0 : -1.0);
            const cv::Vec3d rvec = (i % 4 < 2) ? cv::Vec3d(tilt, 0.1, 0.05 * (i % 3)) : cv::Vec3d(0.1, tilt, -0.05 * (i % 3));
            cv::Matx33d rotation;
            cv::Rodrigues(rvec, rotation);
            const cv::Vec3d position((at.x - k(0, 2)) / k(0, 0) * distance, (at.y - k(1, 2)) / k(1, 1) * distance, distance);
            const cv::Vec3d tvec = position - rotation * cv::Vec3d(centre.x, centre.y, centre.z);
            list.push_back({ rvec, tvec });
        }
        return list;
    }

    static constexpr uchar kBlack = 40;
    static constexpr uchar kWhite = 215;
    static constexpr uchar kRoom = 90;

private:
    CheckerboardViews(cv::Size size, cv::Size innerCorners, double squareMm)
        : frameSize(size)
        , inner(innerCorners)
        , square(squareMm)
    {
    }

    // The grey at board point b (in squares), given the board points of the pixels to the right and below.
    uchar grey(cv::Vec2f b, cv::Vec2f right, cv::Vec2f down) const
    {
        if (!std::isfinite(b[0]))
            return kRoom;
        const double u = b[0];
        const double v = b[1];
        const double margin = 1.0;
        if (u < -1.0 - margin || v < -1.0 - margin || u > inner.width + margin || v > inner.height + margin)
            return kRoom;
        if (u < -1.0 || v < -1.0 || u > inner.width || v > inner.height)
            return kWhite;
        const auto footprint = [](float a, float c, float e) {
            const double f = std::abs(double(c) - a) + std::abs(double(e) - a);
            return std::isfinite(f) && f > 1e-6 ? f : 1e-6;
        };
        // The share of the pixel on an even stripe along one axis.
        const auto even = [](double t, double f) {
            const double cell = std::floor(t);
            const double within = t - cell;
            const double inside = std::clamp(0.5 + std::min(within, 1.0 - within) / f, 0.0, 1.0);
            return (long long)(cell) % 2 == 0 ? inside : 1.0 - inside;
        };
        const double su = even(u, footprint(b[0], right[0], down[0]));
        const double sv = even(v, footprint(b[1], right[1], down[1]));
        const double white = su * sv + (1.0 - su) * (1.0 - sv);
        return uchar(std::lround(kBlack + (kWhite - kBlack) * white));
    }

    cv::Size frameSize;
    cv::Size inner;
    double square;
    cv::Mat rays; // normalised pinhole coordinates of every pixel's ray
    std::function<std::vector<cv::Point2d>(const std::vector<cv::Point3d>&, const CheckerboardPose&)> projectThrough;
};
