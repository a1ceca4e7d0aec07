#pragma once

#include <QByteArray>
#include <opencv2/core.hpp>
#include <vector>

struct CameraSceneOptions {
    // Sees the board through the fisheye lens of the machine's camera instead of an ideal pinhole.
    bool fisheye = false;
    // Gaussian sigma, in pixels, per millimetre between the head and the focal plane.
    double blurPerMm = 1.2;
    int jpegQuality = 85;
};

// The picture the emulated machine's camera sends of its work area: fine print to focus by and the six
// rectification markers, seen from above, optionally through the fisheye lens, blurred by defocus.
//
// Everything is computed in the constructor; render() and jpeg() only read, so after construction the scene
// may be used from any thread.
class CameraScene {
public:
    static constexpr int width = 1600;
    static constexpr int height = 1200;

    explicit CameraScene(const CameraSceneOptions& options = CameraSceneOptions());

    // The picture, blue-green-red, width x height, blurred for a head defocusMm away from the focal plane
    // (either side; 0 is sharp).
    cv::Mat render(double defocusMm) const;
    // render(defocusMm) as the camera sends it: JPEG, turned by 180 degrees, since the camera is mounted
    // upside down.
    QByteArray jpeg(double defocusMm) const;

    const CameraSceneOptions& options() const { return sceneOptions; }
    cv::Size imageSize() const { return cv::Size(width, height); }

    // The pose of the board in the camera frame, in millimetres, as cv::projectPoints takes it.
    cv::Vec3d rvec() const;
    cv::Vec3d tvec() const;
    // The pinhole camera of the scene without the fisheye lens.
    cv::Matx33d cameraMatrix() const;

    // The fisheye lens: camera matrix and distortion k1..k4 of cv::fisheye's model.
    static cv::Matx33d fisheyeCameraMatrix();
    static cv::Vec4d fisheyeDistortion();
    // The camera matrix of the fisheye picture undistorted the way the application does it, by
    // cv::fisheye::estimateNewCameraMatrixForUndistortRectify with balance 0 and the same image size.
    static cv::Matx33d undistortedCameraMatrix();

    // Board coordinates in millimetres: x to the right, y downward, z = 0 the marker plane.
    static std::vector<cv::Point3f> markerCentresOnBoard();
    // The six marker centres in render()'s picture, in the order of markerCentresOnBoard(); through the
    // fisheye lens when it is on.
    std::vector<cv::Point2f> markerCentresInImage() const;
    // The six marker centres as a pinhole camera with the scene's pose and the given matrix sees them.
    std::vector<cv::Point2f> markerCentresSeenBy(const cv::Matx33d& camera) const;

    // The sharp board through a pinhole camera with the scene's pose and the given matrix, whatever the
    // lens option: the reference a correctly undistorted fisheye picture should match.
    cv::Mat pinholePicture(const cv::Matx33d& camera) const;
    // The work area's rectangle (x from -150 to 150, y from -99 to 99 millimetres) straight from above at
    // scale pixels per millimetre, board point (-150, -99) at pixel (0, 0): what a correct rectification in
    // the marker plane shows.
    cv::Mat workAreaFromAbove(double scale) const;

private:
    cv::Matx33d imageFromTexture(const cv::Matx33d& camera) const;
    cv::Mat throughFisheye() const;

    CameraSceneOptions sceneOptions;
    // The board drawn top-down at a finer scale than the camera sees it.
    cv::Mat board;
    cv::Mat sharp;
};
