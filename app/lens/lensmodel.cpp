/*
 * Builds LensModel values and moves points and pictures between the raw frame and the undistorted
 * picture. A fisheye lens computes its undistorted camera matrix once, when it is made, and every
 * point conversion and the pixel maps go through that matrix. The maps are built lazily on the
 * first undistort() and held behind a shared pointer, so copies of a lens share one build.
 */
#include "lensmodel.h"

#include "fisheye.h"
#include "lenscalibration.h"

#include <mutex>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

// The remap tables for one fisheye lens; built guards them so that concurrent undistort() calls
// build them exactly once.
struct LensModel::Maps {
    std::once_flag built;
    cv::Mat mapX;
    cv::Mat mapY;
};

LensModel LensModel::none() { return LensModel(); }

cv::Matx33d LensModel::undistortedCameraMatrix(cv::Size frame) const
{
    // A fisheye lens already holds the matrix its undistortion chose; only no lens derives one
    // below.
    if (lensKind == Kind::Fisheye)
        return undistortedCamera;
    const cv::Matx33d constant(FisheyeCalibration::cameraMatrix());
    // The mean of the constants' two focal lengths, scaled by width: a frame half the constants'
    // width gets half their focal length.
    const double focal = (constant(0, 0) + constant(1, 1)) / 2 * frame.width / FisheyeCalibration::frameSize().width;
    return cv::Matx33d(focal, 0, frame.width / 2.0, 0, focal, frame.height / 2.0, 0, 0, 1);
}

LensModel LensModel::constants()
{
    LensModel lens = fisheye(cv::Matx33d(FisheyeCalibration::cameraMatrix()),
        cv::Vec4d(FisheyeCalibration::distortion()), FisheyeCalibration::frameSize());
    // Makes undistort() take undistortFisheye() instead of this lens's own maps.
    lens.isConstants = true;
    return lens;
}

LensModel LensModel::fisheye(const cv::Matx33d& cameraMatrix, const cv::Vec4d& distortion, cv::Size frameSize)
{
    LensModel lens;
    lens.lensKind = Kind::Fisheye;
    lens.size = frameSize;
    lens.camera = cameraMatrix;
    lens.coefficients = distortion;
    // As the undistortion of the camera's frames has always chosen it.
    cv::fisheye::estimateNewCameraMatrixForUndistortRectify(
        cameraMatrix, distortion, frameSize, cv::noArray(), lens.undistortedCamera, 0.0, cv::Size(), 1.0);
    // A fresh Maps for each made lens; copies of it share this one.
    lens.maps = std::make_shared<Maps>();
    return lens;
}

bool LensModel::fromSetting(const QString& setting, QString* problem, LensModel* lens)
{
    if (setting == QLatin1String("none") || setting == QLatin1String("constants")) {
        if (lens)
            *lens = setting == QLatin1String("none") ? none() : constants();
        return true;
    }
    // Anything else is a calibration file.
    LensCalibrationResult calibration;
    QString why;
    // An empty setting gets its own message, since read() would only name an empty path.
    if (setting.isEmpty() || !LensCalibration::read(setting, &calibration, &why)) {
        if (problem)
            *problem = setting.isEmpty()
                ? QStringLiteral("the lens is empty (none, constants or a calibration file)")
                : why + QStringLiteral(" (the lens is none, constants or a calibration file)");
        return false;
    }
    if (lens) {
        // estimateNewCameraMatrixForUndistortRectify can throw for coefficients it cannot invert;
        // without a lens to fill, the fit is not tried and only the file is checked.
        try {
            *lens = fisheye(calibration.cameraMatrix, calibration.distortion, calibration.frameSize);
        } catch (const cv::Exception&) {
            if (problem)
                *problem = QStringLiteral("Cannot use the calibration file %1: its lens's undistortion cannot be "
                                          "computed")
                               .arg(setting);
            return false;
        }
    }
    return true;
}

QString LensModel::frameProblem(const cv::Mat& frame) const
{
    if (frame.empty())
        return QStringLiteral("the frame is empty");
    if (frame.depth() != CV_8U)
        return QStringLiteral("the frame is not 8-bit");
    // Only a fisheye lens is bound to a size; the maps and matrices hold for that frame size
    // alone.
    if (lensKind == Kind::Fisheye && frame.size() != size)
        return QStringLiteral("the frame is %1 x %2 pixels; the lens is calibrated for %3 x %4")
            .arg(frame.cols)
            .arg(frame.rows)
            .arg(size.width)
            .arg(size.height);
    return QString();
}

std::vector<cv::Point2f> LensModel::rawFromUndistorted(const std::vector<cv::Point2f>& points) const
{
    if (lensKind == Kind::None || points.empty())
        return points;
    // Undistorted pixels to the normalised pinhole plane, then through the lens model.
    std::vector<cv::Point2f> normalised;
    // The inverse of the undistorted camera takes pixels to the normalised plane that
    // distortPoints expects.
    cv::perspectiveTransform(points, normalised, cv::Matx33f(undistortedCamera.inv()));
    std::vector<cv::Point2f> raw;
    cv::fisheye::distortPoints(normalised, raw, camera, coefficients);
    return raw;
}

std::vector<cv::Point2f> LensModel::undistortedFromRaw(const std::vector<cv::Point2f>& points) const
{
    if (lensKind == Kind::None || points.empty())
        return points;
    std::vector<cv::Point2f> undistorted;
    // Passing the undistorted camera as P returns pixels of the undistorted picture, not
    // normalised points.
    cv::fisheye::undistortPoints(points, undistorted, camera, coefficients, cv::noArray(), undistortedCamera);
    return undistorted;
}

cv::Mat LensModel::undistort(const cv::Mat& frame) const
{
    if (lensKind == Kind::None)
        return frame;
    if (isConstants)
        return undistortFisheye(frame);
    Maps& shared = *maps;
    // The maps cover size, so a frame of another size would be remapped wrongly; frameProblem()
    // tells of that first.
    std::call_once(shared.built, [&] {
        cv::fisheye::initUndistortRectifyMap(
            camera, coefficients, cv::noArray(), undistortedCamera, size, CV_32FC1, shared.mapX, shared.mapY);
    });
    cv::Mat output;
    // Pixels mapped from outside the raw frame come out black.
    cv::remap(frame, output, shared.mapX, shared.mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return output;
}
