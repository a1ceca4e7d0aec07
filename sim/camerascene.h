#pragma once

#include <QByteArray>
#include <QString>
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

struct CameraSceneOptions {
    // Sees the board through the fisheye lens of the machine's camera instead of an ideal pinhole.
    bool fisheye = false;
    // Gaussian sigma, in pixels, per millimetre between the head and the focal plane.
    double blurPerMm = 1.2;
    int jpegQuality = 85;
    // A sheet of plain material lying on the board, in machine millimetres: x, y its corner nearest the
    // machine origin, then width and height (see CameraScene::boardFromMachine); empty: none. It must keep
    // clear of the markers (CameraScene::materialProblem).
    cv::Rect2d material;
};

// The picture the emulated machine's camera sends of its work area: fine print to focus by and the six
// rectification markers, seen from above, optionally through the fisheye lens, blurred by defocus; what the
// laser has burnt into the board, and the red dot where the laser points.
//
// The constructor draws the board, works out which board point each camera pixel sees and keeps the sharp
// picture. burn() changes the board and the sharp picture where the burn shows; everything else only reads.
// So const calls may run on several threads at once, but burn() must not run beside any other call: the
// emulator makes all its calls with its lock held.
class CameraScene {
public:
    static constexpr int width = 1600;
    static constexpr int height = 1200;

    // Throws cv::Exception for a material sheet that materialProblem() refuses.
    explicit CameraScene(const CameraSceneOptions& options = CameraSceneOptions());

    // The picture, blue-green-red, width x height, blurred for a head defocusMm away from the focal plane
    // (either side; 0 is sharp). With head (machine millimetres) inside the work area, the red dot of the
    // laser shows there, on the board plane.
    cv::Mat render(double defocusMm, const std::optional<cv::Point2d>& head = std::nullopt) const;
    // render() as the camera sends it: JPEG, turned by 180 degrees, since the camera is mounted upside down.
    QByteArray jpeg(double defocusMm, const std::optional<cv::Point2d>& head = std::nullopt) const;

    // Burns a dark line about 0.4 mm wide into the board along a straight move of the laser, in machine
    // millimetres; only what lies inside the work area, which is all the laser can reach.
    void burn(cv::Point2d fromMachineMm, cv::Point2d toMachineMm);

    // Machine coordinates: origin at the work area's bottom-left corner as the picture shows it (board point
    // (-150, 99)), X to the right, Y up the picture; the work area is X 0..300, Y 0..198.
    static cv::Rect2d workArea();
    static cv::Point2d boardFromMachine(cv::Point2d machineMm);
    static cv::Point2d machineFromBoard(cv::Point2d boardMm);
    // Where a machine point on the board plane shows in render()'s picture; through the fisheye lens when it
    // is on.
    cv::Point2d imagePointOfMachine(cv::Point2d machineMm) const;
    // Why a material sheet (machine millimetres) cannot lie on the board, or empty if it can: it must have a
    // finite position and a size, lie at least partly on the board and keep clear of the markers.
    static QString materialProblem(const cv::Rect2d& material);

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
    void fisheyeMaps(cv::Mat& mapX, cv::Mat& mapY) const;
    void pinholeMaps();
    // The camera pixels that may see a rectangle of the board texture, clipped to the picture.
    cv::Rect imageBoundsOfTexture(const cv::Rect& texture) const;
    void drawHead(cv::Mat& picture, cv::Point2d machineMm) const;

    CameraSceneOptions sceneOptions;
    // The board drawn top-down at a finer scale than the camera sees it.
    cv::Mat board;
    // For each camera pixel, the board texture point it sees, in cv::remap's fixed-point form.
    cv::Mat textureXY;
    cv::Mat textureFraction;
    cv::Mat sharp;
};
