#pragma once

// Removes the camera's wide-angle lens distortion with the fixed calibration of that camera (the OpenCV
// fisheye model, for 1600 x 1200 frames). The remapping tables depend only on the calibration, so they are
// built once, on first use (thread-safe), and shared by every call; the result is the same as building them
// per call.

#include <QImage>
#include <QString>
#include <opencv2/core.hpp>

// The calibration: frame size, camera matrix K and the fisheye coefficients k1..k4.
struct FisheyeCalibration {
    static cv::Size frameSize() { return cv::Size(1600, 1200); }
    static cv::Mat cameraMatrix();
    static cv::Mat distortion();
};

// Why a fisheye lens (camera matrix, k1..k4, for frames of this size) cannot be a real camera's, or empty; the
// reason names the value. A real lens has finite values; focal lengths between a quarter and four times the
// frame's width (from about 150 degrees across down to a narrow tele lens); its centre in the middle half of
// the frame; coefficients within +-kMaxFisheyeCoefficient (calibrated lenses stay within +-2); and a distortion
// that keeps the order of the rays: the distorted angle theta_d(theta) = theta (1 + k1 theta^2 + ... + k4 theta^8)
// grows with the angle theta off the axis over every angle up to the frame's farthest corner (or 90 degrees),
// so that every pixel of the frame is one ray and the undistortion is one picture, not a picture folded over.
constexpr double kMaxFisheyeCoefficient = 10.0;
QString fisheyeLensProblem(const cv::Matx33d& cameraMatrix, const cv::Vec4d& distortion, cv::Size frameSize);

// A camera frame (8-bit, 1, 3 or 4 channels) undistorted into a new 1600 x 1200 matrix of the same type;
// pixels whose source lies outside the input are 0 in every channel. OpenCV's exceptions pass through.
cv::Mat undistortFisheye(const cv::Mat& input);
// The same on a QImage, through the image conversions; the caller's image is not changed.
QImage undistortImage(const QImage& input);
