#pragma once

#include <QByteArray>
#include <QString>
#include <opencv2/core.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// Where a checkerboard is held in front of the camera: board frame to camera frame, in millimetres, as
// cv::projectPoints takes it. The board's origin is its first inner corner, x along the rows, y along the
// columns, so that inner corner (col, row) lies at (col * square, row * square, 0).
struct CheckerboardPose {
    cv::Vec3d rvec;
    cv::Vec3d tvec;
};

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
    // The sheet's thickness in millimetres, 0 to CameraScene::maxMaterialThicknessMm: the camera sees its top
    // that far above the board, with the parallax a real camera has; 0 lays it flat on the board, as a sheet
    // of paper. Without a sheet it is not used.
    double materialThicknessMm = 0.0;
    // A drawing lying on the bed: 8-bit grey, blue-green-red, or blue-green-red-alpha (its transparent parts
    // show what lies beneath); empty: none. Its top-left corner lies at machine point sheetTopLeftMm, it is
    // sheetWidthMm wide and as high as the picture's aspect makes it, so that it reaches down to machine
    // Y - height. Where it lies on the material sheet it lies on the sheet's top, at its height. It must be
    // one that CameraScene::sheetPictureProblem() accepts.
    cv::Mat sheetPicture;
    cv::Point2d sheetTopLeftMm;
    double sheetWidthMm = 0.0;
    // The fisheye lens: camera matrix and k1..k4 of cv::fisheye's model; by default the camera's constants
    // (CameraScene::fisheyeCameraMatrix() and fisheyeDistortion()).
    cv::Matx33d lensCamera = cv::Matx33d(
        1654.721289720031, 0.0, 737.7344512334241, 0.0, 1658.7670996017462, 571.9040456018412, 0.0, 0.0, 1.0);
    cv::Vec4d lensDistortion
        = cv::Vec4d(-0.11870076696728624, -0.12487172333247953, 0.5929850358407577, -0.9668493753215094);
    // A black and white checkerboard held in front of the camera, drawn sharp over the scene with a white
    // margin of one square all round: its inner corners (columns x rows, as OpenCV counts them), the side
    // of a square in millimetres, and the poses it is held at, one per picture in turn; no poses: none.
    cv::Size checkerboardInner = cv::Size(9, 6);
    double checkerboardSquareMm = 20.0;
    std::vector<CheckerboardPose> checkerboardPoses;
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
    // The thickest sheet the bed takes under the camera.
    static constexpr double maxMaterialThicknessMm = 50.0;
    // The largest drawing laid on the bed, in pixels.
    static constexpr double maxSheetPicturePixels = 100e6;

    // Throws cv::Exception for a material sheet that materialProblem() refuses, a drawing that
    // sheetPictureProblem() refuses or that is not 8-bit grey, BGR or BGRA, and for checkerboard poses with
    // fewer than 2 x 2 inner corners or squares not above 0 mm.
    explicit CameraScene(const CameraSceneOptions& options = CameraSceneOptions());

    // The picture, blue-green-red, width x height, blurred for a head defocusMm away from the focal plane
    // (either side; 0 is sharp). With head (machine millimetres) inside the work area, the red dot of the
    // laser shows there: on the board, or on the top of a raised sheet under the head.
    // With checkerboard poses, picture number `frame` (counted from 0) shows the board at pose frame % n,
    // sharp, in front of everything else.
    cv::Mat render(
        double defocusMm, const std::optional<cv::Point2d>& head = std::nullopt, int frame = 0) const;
    // render() as the camera sends it: JPEG, turned by 180 degrees, since the camera is mounted upside down.
    QByteArray jpeg(
        double defocusMm, const std::optional<cv::Point2d>& head = std::nullopt, int frame = 0) const;

    // Burns a dark line about 0.4 mm wide into the board along a straight move of the laser, in machine
    // millimetres; only what lies inside the work area, which is all the laser can reach. On a raised sheet
    // it shows on the sheet's top.
    void burn(cv::Point2d fromMachineMm, cv::Point2d toMachineMm);

    // Machine coordinates: origin at the work area's bottom-left corner as the picture shows it (board point
    // (-150, 99)), X to the right, Y up the picture; the work area is X 0..300, Y 0..198.
    static cv::Rect2d workArea();
    static cv::Point2d boardFromMachine(cv::Point2d machineMm);
    static cv::Point2d machineFromBoard(cv::Point2d boardMm);
    // Where a machine point heightMm above the board plane (on a raised sheet's top, heightMm its thickness)
    // shows in render()'s picture; through the scene's fisheye lens when it is on.
    cv::Point2d imagePointOfMachine(cv::Point2d machineMm, double heightMm = 0.0) const;
    // Why a material sheet (machine millimetres) of a thickness cannot lie on the board, or empty if it can:
    // it must have a finite position and a size, be 0 to maxMaterialThicknessMm thick, lie at least partly on
    // the board and keep clear of the markers, also where its raised top, seen from the camera, covers the
    // board beyond its edges.
    static QString materialProblem(const cv::Rect2d& material, double thicknessMm = 0.0);
    // Where a drawing of picture's size in pixels lies, in machine millimetres, its top-left corner at
    // topLeftMm and widthMm wide: x, y its bottom-left corner, then width and height (as the material).
    static cv::Rect2d sheetPictureArea(cv::Size picture, cv::Point2d topLeftMm, double widthMm);
    // Why such a drawing cannot lie on the bed, or empty if it can: it must have pixels, no more than
    // maxSheetPicturePixels, a finite corner and a finite width above 0, lie at least partly in the work area
    // and keep clear of the markers as a material sheet does.
    static QString sheetPictureProblem(cv::Size picture, cv::Point2d topLeftMm, double widthMm);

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
    // The same for the scene's own lens (CameraSceneOptions::lensCamera and lensDistortion).
    cv::Matx33d lensUndistortedCameraMatrix() const;

    // The checkerboard's inner corners (row by row, first row first) where render() shows them for a pose
    // of CameraSceneOptions::checkerboardPoses: through the scene's lens, fisheye or pinhole.
    std::vector<cv::Point2f> checkerboardCornersInImage(int pose) const;
    // Poses for calibrating the fisheye lens from a board of inner corners x squareMm: 18 views 250 to
    // 450 mm away, tilted up to 35 degrees about both axes, that together cover the whole frame, corners
    // and edges, with the whole board (margin included) at least 50 px inside the frame through the
    // constants' lens, so that a lens a few percent off sees it whole too. A board too large to fit at
    // its distance is held further away. The views toward the corners of the frame are mostly beyond the
    // pinhole camera's narrower field.
    static std::vector<CheckerboardPose> calibrationPoses(cv::Size inner, double squareMm);
    // Six views all in the picture's top-left corner: a set that leaves most of the frame unseen.
    static std::vector<CheckerboardPose> cornerPoses(cv::Size inner, double squareMm);
    // A pose that puts the board far to the side of the camera, out of view whatever the lens.
    static CheckerboardPose poseOutOfView();

    // Board coordinates in millimetres: x to the right, y downward, z = 0 the marker plane.
    static std::vector<cv::Point3f> markerCentresOnBoard();
    // The six marker centres in render()'s picture, in the order of markerCentresOnBoard(); through the
    // fisheye lens when it is on.
    std::vector<cv::Point2f> markerCentresInImage() const;
    // The six marker centres as a pinhole camera with the scene's pose and the given matrix sees them.
    std::vector<cv::Point2f> markerCentresSeenBy(const cv::Matx33d& camera) const;

    // The sharp board through a pinhole camera with the scene's pose and the given matrix, whatever the
    // lens option, a raised sheet's top at its height: the reference a correctly undistorted fisheye picture
    // should match.
    cv::Mat pinholePicture(const cv::Matx33d& camera) const;
    // The work area's rectangle (x from -150 to 150, y from -99 to 99 millimetres) straight from above at
    // scale pixels per millimetre, board point (-150, -99) at pixel (0, 0): what a correct rectification in
    // the marker plane shows, as long as the sheet lies flat (a raised one shows there where it lies, not
    // moved outward by parallax as the camera sees it).
    cv::Mat workAreaFromAbove(double scale) const;

private:
    // The plane heightMm above the board (z = -heightMm) to the image of a pinhole camera with the scene's
    // pose, from the texture's pixels.
    cv::Matx33d imageFromTexture(const cv::Matx33d& camera, double heightMm = 0.0) const;
    void fisheyeMaps(cv::Mat& mapX, cv::Mat& mapY) const;
    // For each pixel of a pinhole camera with the scene's pose, the texture point it sees, in cv::remap's
    // fixed-point form.
    void pinholeSamples(const cv::Matx33d& camera, cv::Mat& xy, cv::Mat& fraction) const;
    // The camera pixels that may see a rectangle of the board texture, clipped to the picture.
    cv::Rect imageBoundsOfTexture(const cv::Rect& texture) const;
    void drawHead(cv::Mat& picture, cv::Point2d machineMm) const;
    // Draws the checkerboard at a pose over the picture, from the kept picture of it.
    void drawCheckerboard(cv::Mat& picture, int pose) const;
    // The checkerboard at a pose: where it shows, its grey and its coverage, 0 to 255, in that rectangle.
    struct HeldBoard {
        cv::Rect area;
        cv::Mat grey;
        cv::Mat coverage;
    };
    HeldBoard heldBoard(const CheckerboardPose& pose) const;

    CameraSceneOptions sceneOptions;
    // The board drawn top-down at a finer scale than the camera sees it.
    cv::Mat board;
    // A raised sheet's top in texture coordinates, at its thickness above the board; empty when the sheet
    // lies flat or there is none.
    cv::Rect2d raisedTop;
    // For each camera pixel, the board texture point it sees, in cv::remap's fixed-point form.
    cv::Mat textureXY;
    cv::Mat textureFraction;
    cv::Mat sharp;
    // Per camera pixel, the direction it looks along as (x / z, y / z) in the camera frame, and whether it
    // has one; made when a checkerboard is first drawn.
    mutable cv::Mat rays;
    mutable cv::Mat rayValid;
    // The checkerboard's picture for each pose, made when first needed; the lock guards both caches.
    mutable std::vector<std::shared_ptr<const HeldBoard>> heldBoards;
    mutable std::unique_ptr<std::mutex> cacheLock = std::make_unique<std::mutex>();
};
