#pragma once

// The lens a camera's frames are seen through: none (an ideal pinhole camera), or the OpenCV fisheye model
// with a camera matrix and coefficients k1..k4 for one frame size. Points and pictures move between the raw
// frame and the undistorted picture, whose camera matrix is the one the undistortion chooses (balance 0, the
// same size). Immutable once made, so it may be shared between threads.

#include <QString>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

class LensModel {
public:
    enum class Kind { None, Fisheye };

    // An ideal lens: the undistorted picture is the frame itself.
    static LensModel none();
    // The camera's fixed calibration; undistort() gives exactly what undistortFisheye() gives.
    static LensModel constants();
    // The values must be ones fisheyeLensProblem() accepts: files and fits are checked where they are read.
    static LensModel fisheye(const cv::Matx33d& cameraMatrix, const cv::Vec4d& distortion, cv::Size frameSize);

    // The lens a setting names: "none", "constants", or else the path of a calibration file (LensCalibration),
    // read and checked. False, with the reason in problem (naming the file), when it names no usable lens.
    static bool fromSetting(const QString& setting, QString* problem = nullptr, LensModel* lens = nullptr);

    Kind kind() const { return lensKind; }
    // The frame size the lens was calibrated for; empty for no lens, which takes frames of any size.
    cv::Size frameSize() const { return size; }
    // Why a frame of this size and type cannot be seen through the lens, or empty.
    QString frameProblem(const cv::Mat& frame) const;

    // Points of the undistorted picture in the raw frame, and back; no lens leaves them as they are.
    std::vector<cv::Point2f> rawFromUndistorted(const std::vector<cv::Point2f>& points) const;
    std::vector<cv::Point2f> undistortedFromRaw(const std::vector<cv::Point2f>& points) const;
    // The frame undistorted (8-bit, any channel count, the frame size); no lens returns the frame itself.
    cv::Mat undistort(const cv::Mat& frame) const;
    // The pinhole camera of the undistorted picture, for a frame of the given size: the one the undistortion
    // chooses. No lens has no calibration to say it, so it is taken to be the machine camera's without its
    // wide-angle lens: the constants' focal length, scaled to the frame's width, about the frame's centre.
    // Only a camera's distance from what it sees depends on it (the focal length over the picture's scale).
    cv::Matx33d undistortedCameraMatrix(cv::Size frame) const;

private:
    struct Maps;

    Kind lensKind = Kind::None;
    cv::Size size;
    cv::Matx33d camera = cv::Matx33d::eye();
    cv::Vec4d coefficients;
    cv::Matx33d undistortedCamera = cv::Matx33d::eye();
    bool isConstants = false;
    std::shared_ptr<Maps> maps; // built on first undistort(), shared by copies
};
