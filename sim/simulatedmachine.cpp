#include "simulatedmachine.h"

#include "fisheye.h"
#include "kestrelemulator.h"
#include "tanageremulator.h"

namespace {
cv::Rect2d sheetOf(const QRectF& material)
{
    return material.isNull() ? cv::Rect2d()
                             : cv::Rect2d(material.x(), material.y(), material.width(), material.height());
}
}

std::unique_ptr<MachineEmulator> makeSimulatedMachine(
    const QString& family, const QRectF& material, const SimulatedCamera& camera)
{
    if (family == QLatin1String("camera") || family == QLatin1String("fisheye")) {
        KestrelEmulator::Settings settings;
        settings.scene.fisheye = family == QLatin1String("fisheye");
        settings.scene.material = sheetOf(material);
        const QVector<double>& k = camera.lensCamera;
        if (settings.scene.fisheye && k.size() == 4)
            settings.scene.lensCamera = cv::Matx33d(k[0], 0.0, k[2], 0.0, k[1], k[3], 0.0, 0.0, 1.0);
        const QVector<double>& d = camera.lensDistortion;
        if (settings.scene.fisheye && d.size() == 4)
            settings.scene.lensDistortion = cv::Vec4d(d[0], d[1], d[2], d[3]);
        if (!camera.checkerboard.isEmpty()) {
            const cv::Size inner(camera.checkerboard.width(), camera.checkerboard.height());
            settings.scene.checkerboardInner = inner;
            settings.scene.checkerboardSquareMm = camera.checkerboardSquareMm;
            settings.scene.checkerboardPoses = CameraScene::calibrationPoses(inner, camera.checkerboardSquareMm);
        }
        return std::make_unique<KestrelEmulator>(settings);
    }
    if (family == QLatin1String("legacy"))
        return std::make_unique<TanagerEmulator>();
    return nullptr;
}

QString simulatedMaterialProblem(const QRectF& material)
{
    if (material.isNull())
        return QString();
    const QString problem = CameraScene::materialProblem(sheetOf(material));
    if (problem.isEmpty())
        return QString();
    return QStringLiteral("The material sheet %1,%2,%3,%4 (--material) cannot lie on the bed: %5")
        .arg(material.x())
        .arg(material.y())
        .arg(material.width())
        .arg(material.height())
        .arg(problem);
}

QString simulatedLensProblem(const SimulatedCamera& camera)
{
    if (camera.lensCamera.size() != 4 && camera.lensDistortion.size() != 4)
        return QString();
    CameraSceneOptions scene;
    const QVector<double>& k = camera.lensCamera;
    if (k.size() == 4)
        scene.lensCamera = cv::Matx33d(k[0], 0.0, k[2], 0.0, k[1], k[3], 0.0, 0.0, 1.0);
    const QVector<double>& d = camera.lensDistortion;
    if (d.size() == 4)
        scene.lensDistortion = cv::Vec4d(d[0], d[1], d[2], d[3]);
    const QString problem = fisheyeLensProblem(
        scene.lensCamera, scene.lensDistortion, cv::Size(CameraScene::width, CameraScene::height));
    if (problem.isEmpty())
        return QString();
    return QStringLiteral("The simulated lens (--lens-camera, --lens-distortion) is no camera's: %1").arg(problem);
}
