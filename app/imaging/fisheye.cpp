/*
 * Undistorts camera frames with one fixed fisheye calibration, and judges whether a proposed lens
 * could be a real camera's. The calibration's matrix, coefficients and frame size feed buildMaps,
 * whose remap tables maps() builds on its first call and shares afterwards. undistortFisheye only
 * reads those tables, and undistortImage goes through Mirabel's conversions on the way in and out.
 * fisheyeLensProblem stands apart and returns the first failed check as text. Its checks run in
 * order: finiteness, matrix form and focal range come before the corner computation, which divides
 * by the focal lengths.
 */
#include "fisheye.h"

#include "mirabel.h"

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace {
struct UndistortMaps {
    cv::Mat mapX;
    cv::Mat mapY;
};

UndistortMaps buildMaps()
{
    const cv::Mat K = FisheyeCalibration::cameraMatrix();
    const cv::Mat D = FisheyeCalibration::distortion();
    const cv::Size size = FisheyeCalibration::frameSize();
    cv::Mat P;
    // Balance 0 and fov scale 1 choose the new camera matrix P. The empty new size makes OpenCV
    // keep the frame's own size.
    cv::fisheye::estimateNewCameraMatrixForUndistortRectify(K, D, size, cv::noArray(), P, 0.0, cv::Size(), 1.0);
    UndistortMaps maps;
    // With no rectification, the maps give each output pixel of the 1600 x 1200 frame its source
    // position, as two float tables that cv::remap reads.
    cv::fisheye::initUndistortRectifyMap(K, D, cv::noArray(), P, size, CV_32FC1, maps.mapX, maps.mapY);
    return maps;
}

const UndistortMaps& maps()
{
    static const UndistortMaps shared = buildMaps(); // built once; C++ makes the first use thread-safe
    return shared;
}
}

cv::Mat FisheyeCalibration::cameraMatrix()
{
    // The values are laid out row by row in the form fisheyeLensProblem demands, with zero skew
    // and a last row of 0 0 1.
    return (cv::Mat_<double>(3, 3) << 1654.721289720031, 0, 737.7344512334241, 0, 1658.7670996017462,
        571.9040456018412, 0, 0, 1);
}

cv::Mat FisheyeCalibration::distortion()
{
    return (cv::Mat_<double>(4, 1) << -0.11870076696728624, -0.12487172333247953, 0.5929850358407577,
        -0.9668493753215094);
}

QString fisheyeLensProblem(const cv::Matx33d& k, const cv::Vec4d& d, cv::Size frame)
{
    const auto number = [](double value) { return QString::number(value, 'g', 6); };
    // Each check returns on the first failure, so a matrix that is both non-finite and misshaped
    // reports only the first problem.
    for (int i = 0; i < 9; ++i) {
        if (!std::isfinite(k.val[i]))
            return QStringLiteral("the camera matrix holds a value that is not a finite number");
    }
    for (int i = 0; i < 4; ++i) {
        if (!std::isfinite(d[i]))
            return QStringLiteral("k%1 is not a finite number").arg(i + 1);
    }
    if (frame.width <= 0 || frame.height <= 0)
        return QStringLiteral("the frame size %1 x %2 is not a frame's").arg(frame.width).arg(frame.height);
    if (k(1, 0) != 0.0 || k(2, 0) != 0.0 || k(2, 1) != 0.0 || k(2, 2) != 1.0)
        return QStringLiteral("the camera matrix is not of the form [fx s cx; 0 fy cy; 0 0 1]");
    const double w = frame.width;
    for (const double f : { k(0, 0), k(1, 1) }) {
        // For a 1600 px wide frame, fx and fy must lie between 400 and 6400 px.
        if (f < 0.25 * w || f > 4.0 * w)
            return QStringLiteral("the focal length %1 px is too %2: it must be %3 to %4 px for a frame %5 px wide")
                .arg(number(f), f < 0.25 * w ? QStringLiteral("small") : QStringLiteral("large"))
                .arg(0.25 * w, 0, 'f', 0)
                .arg(4.0 * w, 0, 'f', 0)
                .arg(frame.width);
    }
    // For a 1600 x 1200 frame, the centre must lie within x 400 to 1200 and y 300 to 900.
    if (k(0, 2) < 0.25 * w || k(0, 2) > 0.75 * w || k(1, 2) < 0.25 * frame.height || k(1, 2) > 0.75 * frame.height)
        return QStringLiteral("the centre %1, %2 px is outside the middle half of the %3 x %4 frame")
            .arg(number(k(0, 2)), number(k(1, 2)))
            .arg(frame.width)
            .arg(frame.height);
    for (int i = 0; i < 4; ++i) {
        if (std::abs(d[i]) > kMaxFisheyeCoefficient)
            return QStringLiteral("k%1 is %2, too large: a real lens's coefficients are within +-%3")
                .arg(i + 1)
                .arg(number(d[i]))
                .arg(kMaxFisheyeCoefficient);
    }
    // The distorted angle of the frame's farthest corner, in the normalised plane.
    double farthest = 0.0;
    // In the fisheye model a distorted point's normalised radius equals theta_d, so the largest
    // corner radius is the angle theta_d must reach.
    for (const double x : { 0.0, w }) {
        for (const double y : { 0.0, double(frame.height) })
            farthest = std::max(farthest, std::hypot((x - k(0, 2)) / k(0, 0), (y - k(1, 2)) / k(1, 1)));
    }
    // theta_d must grow until it reaches the farthest corner: its slope in theta stays above 0.
    constexpr int kSteps = 4096;
    const double pi = std::acos(-1.0);
    // This walks theta from 0 to 90 degrees in 4096 steps and stops once theta_d covers the
    // farthest corner. With all k zero, theta_d equals theta and the slope stays 1, so the lens
    // passes.
    for (int step = 0; step <= kSteps; ++step) {
        const double t = step * (pi / 2) / kSteps;
        const double t2 = t * t;
        const double thetaD = t * (1 + t2 * (d[0] + t2 * (d[1] + t2 * (d[2] + t2 * d[3]))));
        if (thetaD >= farthest)
            break;
        // This is the derivative of theta_d: 1 + 3 k1 t^2 + 5 k2 t^4 + 7 k3 t^6 + 9 k4 t^8, in
        // nested form.
        const double slope = 1 + t2 * (3 * d[0] + t2 * (5 * d[1] + t2 * (7 * d[2] + t2 * 9 * d[3])));
        // Written as a negation, the test also catches a slope that is NaN.
        if (!(slope > 0))
            return QStringLiteral("the coefficients k1..k4 %1 %2 %3 %4 fold the picture over: rays beyond %5 "
                                  "degrees off the axis land nearer the centre, inside the frame")
                .arg(number(d[0]), number(d[1]), number(d[2]), number(d[3]))
                .arg(t * 180 / pi, 0, 'f', 1);
    }
    return QString();
}

cv::Mat undistortFisheye(const cv::Mat& input)
{
    // The first call here pays for building the tables.
    const UndistortMaps& m = maps();
    cv::Mat output;
    // The output takes the maps' size whatever the input's size; sources outside the input get the
    // constant border of zeros.
    cv::remap(input, output, m.mapX, m.mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0));
    return output;
}

QImage undistortImage(const QImage& input)
{
    return Mirabel::cvMatToQImage(undistortFisheye(Mirabel::QImageToCvMat(input, true)));
}
