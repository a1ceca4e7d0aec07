#pragma once

// Removes the camera's wide-angle lens distortion with the fixed calibration of that camera (the OpenCV
// fisheye model, for 1600 x 1200 frames). The remapping tables depend only on the calibration, so they are
// built once, on first use (thread-safe), and shared by every call; the result is the same as building them
// per call.

#include <QImage>
#include <opencv2/core.hpp>

// The calibration: frame size, camera matrix K and the fisheye coefficients k1..k4.
struct FisheyeCalibration {
    static cv::Size frameSize() { return cv::Size(1600, 1200); }
    static cv::Mat cameraMatrix();
    static cv::Mat distortion();
};

// A camera frame (8-bit, 1, 3 or 4 channels) undistorted into a new 1600 x 1200 matrix of the same type;
// pixels whose source lies outside the input are 0 in every channel. OpenCV's exceptions pass through.
cv::Mat undistortFisheye(const cv::Mat& input);
// The same on a QImage, through the image conversions; the caller's image is not changed.
QImage undistortImage(const QImage& input);
