#pragma once

// The built-in machine that the app and lensmark-tool run on with --simulate, by the family's name:
// "camera", "fisheye" (the camera machine seen through its real lens) or "legacy" (the older family), with
// a sheet of material on the camera machine's bed, a fisheye lens other than the camera's constants and a
// checkerboard held in front of the camera if asked.

#include "machineemulator.h"

#include <QRectF>
#include <QSize>
#include <QString>
#include <QVector>
#include <memory>

// The simulated camera's lens and the checkerboard it is shown, as the options give them.
struct SimulatedCamera {
    // The fisheye lens: fx, fy, cx, cy in pixels and k1..k4; empty: the camera's constants.
    QVector<double> lensCamera;
    QVector<double> lensDistortion;
    // A checkerboard of inner corners (columns x rows) and squares of checkerboardSquareMm, shown at
    // CameraScene::calibrationPoses() one capture after another; empty: none.
    QSize checkerboard;
    double checkerboardSquareMm = 0.0;
};

// The simulated camera that the command line's machine options (MachineOptions) ask for.
template <typename Options> SimulatedCamera simulatedCameraOf(const Options& options)
{
    SimulatedCamera camera;
    camera.lensCamera = options.lensCamera();
    camera.lensDistortion = options.lensDistortion();
    camera.checkerboard = options.checkerboard();
    camera.checkerboardSquareMm = options.checkerboardSquare();
    return camera;
}

// A new emulator of the named family, not yet started; null for a name that is none of the three. A
// camera machine gets the material sheet (machine millimetres; null: none), which must be one that
// simulatedMaterialProblem() accepts, and the camera's lens (the fisheye machine only) and checkerboard.
std::unique_ptr<MachineEmulator> makeSimulatedMachine(const QString& family, const QRectF& material = QRectF(),
    const SimulatedCamera& camera = SimulatedCamera());

// Why the simulated camera's fisheye lens (--lens-camera, --lens-distortion, each over the camera's constants)
// cannot be a camera's, as a message naming the options; empty if it can, or if none is given.
QString simulatedLensProblem(const SimulatedCamera& camera);

// Why the camera machine's bed cannot take the material sheet, as a message naming it; empty if it can, or
// if there is none.
QString simulatedMaterialProblem(const QRectF& material);
