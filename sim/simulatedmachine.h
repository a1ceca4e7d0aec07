#pragma once

// The built-in machine that the app and lensmark-tool run on with --simulate, by the family's name:
// "camera", "fisheye" (the camera machine seen through its real lens) or "legacy" (the older family), with
// a sheet of material on the camera machine's bed (flat or of a thickness), a drawing on the bed, a laser out of line, a fisheye
// lens other than the camera's constants and a checkerboard held in front of the camera if asked.

#include "lasercorrection.h"
#include "machineemulator.h"

#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QVector>
#include <memory>
#include <opencv2/core.hpp>

// The simulated camera's lens and the checkerboard it is shown, as the options give them.
struct SimulatedCamera {
    // The fisheye lens: fx, fy, cx, cy in pixels and k1..k4; empty: the camera's constants.
    QVector<double> lensCamera;
    QVector<double> lensDistortion;
    // A checkerboard of inner corners (columns x rows) and squares of checkerboardSquareMm, shown at
    // CameraScene::calibrationPoses() one capture after another; empty: none.
    QSize checkerboard;
    double checkerboardSquareMm = 0.0;
    // A drawing on the camera machine's bed (--sheet FILE,X,Y,W): the picture file, its top-left corner in
    // machine millimetres and its width; no file: none. readSimulatedSheet() reads the file into
    // sheetPicture, which is what the machine is given.
    QString sheetFile;
    QPointF sheetTopLeftMm;
    double sheetWidthMm = 0.0;
    cv::Mat sheetPicture;
};

// The simulated camera that the command line's machine options (MachineOptions) ask for.
template <typename Options> SimulatedCamera simulatedCameraOf(const Options& options)
{
    SimulatedCamera camera;
    camera.lensCamera = options.lensCamera();
    camera.lensDistortion = options.lensDistortion();
    camera.checkerboard = options.checkerboard();
    camera.checkerboardSquareMm = options.checkerboardSquare();
    camera.sheetFile = options.sheetFile();
    camera.sheetTopLeftMm = options.sheetTopLeft();
    camera.sheetWidthMm = options.sheetWidth();
    return camera;
}

// A new emulator of the named family, not yet started; null for a name that is none of the three. A
// camera machine gets the material sheet (machine millimetres; null: none) materialThicknessMm thick, which
// must be one that simulatedMaterialProblem() accepts, the camera's lens (the fisheye machine only),
// checkerboard and drawing on the bed (the sheetPicture that readSimulatedSheet() read), and a laser misaligned by laserOffset (see simulatedLaser(); empty: aligned), which
// simulatedLaserProblem() must accept.
std::unique_ptr<MachineEmulator> makeSimulatedMachine(const QString& family,
    const QRectF& material = QRectF(), const SimulatedCamera& camera = SimulatedCamera(),
    double materialThicknessMm = 0.0, const QVector<double>& laserOffset = QVector<double>());

// The camera machine's laser as --laser-offset DX,DY[,DEGREES] gives it (two or three numbers; empty:
// aligned): the head at machine point p burns at c + R(DEGREES)(p - c) + (DX, DY), R turning
// counter-clockwise (from +X toward +Y) and c the work area's centre, machine (150, 99); LaserCorrection's
// model, which the application's correction undoes.
LaserCorrection simulatedLaser(const QVector<double>& laserOffset);

// Why the simulated camera's fisheye lens (--lens-camera, --lens-distortion, each over the camera's constants)
// cannot be a camera's, as a message naming the options; empty if it can, or if none is given.
QString simulatedLensProblem(const SimulatedCamera& camera);

// Why the camera machine's bed cannot take the material sheet of that thickness, as a message naming it and
// the option; empty if it can, or if there is none.
QString simulatedMaterialProblem(const QRectF& material, double materialThicknessMm = 0.0);

// Reads the drawing's file (camera.sheetFile) into camera.sheetPicture; why the file cannot be read, or the
// drawing cannot lie on the bed where it is put, as a message naming the option, the value and the reason;
// empty if it can, or if no drawing is given.
QString readSimulatedSheet(SimulatedCamera& camera);

// A picture file read by path, in the form a drawing on the bed takes (8-bit grey, BGR, or BGRA where it has
// transparent parts); why it cannot be, empty if it is read. A picture beyond
// CameraScene::maxSheetPicturePixels is refused from its header, before it is decoded.
QString readSheetPicture(const QString& file, cv::Mat& picture);

// Why the camera machine's laser cannot be misaligned by the --laser-offset given (beyond what a laser can be
// off: a shift over 20 mm, a turn over 5 degrees), as a message naming it and the option; empty if it can, or
// if none is given.
QString simulatedLaserProblem(const QVector<double>& laserOffset);
