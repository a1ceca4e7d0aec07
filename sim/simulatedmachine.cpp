/*
 * Builds the simulated machine from command-line values and checks those values before a machine
 * is made. makeSimulatedMachine turns a family name into a KestrelEmulator, set up with material,
 * lens, drawing, checkerboard and laser, or into a TanagerEmulator. Each *Problem function returns
 * an empty string when its input is acceptable and a message naming the option otherwise.
 * readSimulatedSheet has to run before makeSimulatedMachine, because only the sheetPicture it
 * fills reaches the scene. simulatedLaser serves both the laser check and the machine, so both
 * judge the same model.
 */
#include "simulatedmachine.h"

#include "fisheye.h"
#include "kestrelemulator.h"
#include "tanageremulator.h"

#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QStringList>
#include <opencv2/imgproc.hpp>

namespace {
// A null rectangle (zero width and height) gives a default, empty Rect2d rather than one at its
// position.
cv::Rect2d sheetOf(const QRectF& material)
{
    return material.isNull() ? cv::Rect2d()
                             : cv::Rect2d(material.x(), material.y(), material.width(), material.height());
}
}

std::unique_ptr<MachineEmulator> makeSimulatedMachine(const QString& family, const QRectF& material,
    const SimulatedCamera& camera, double materialThicknessMm, const QVector<double>& laserOffset)
{
    // Both names build the same emulator; "fisheye" only switches the scene to the lens model, so
    // lens values given for "camera" are not used.
    if (family == QLatin1String("camera") || family == QLatin1String("fisheye")) {
        KestrelEmulator::Settings settings;
        settings.scene.fisheye = family == QLatin1String("fisheye");
        settings.scene.material = sheetOf(material);
        settings.scene.materialThicknessMm = materialThicknessMm;
        settings.laser = simulatedLaser(laserOffset);
        // The four numbers fx, fy, cx, cy become a camera matrix, e.g. 600,600,640,480 gives rows
        // (600,0,640), (0,600,480), (0,0,1); any other count keeps the scene's default.
        const QVector<double>& k = camera.lensCamera;
        if (settings.scene.fisheye && k.size() == 4)
            settings.scene.lensCamera = cv::Matx33d(k[0], 0.0, k[2], 0.0, k[1], k[3], 0.0, 0.0, 1.0);
        const QVector<double>& d = camera.lensDistortion;
        if (settings.scene.fisheye && d.size() == 4)
            settings.scene.lensDistortion = cv::Vec4d(d[0], d[1], d[2], d[3]);
        // Position and width are copied only together with a picture, so without one the scene
        // gets no drawing at all.
        if (!camera.sheetPicture.empty()) {
            settings.scene.sheetPicture = camera.sheetPicture;
            settings.scene.sheetTopLeftMm = cv::Point2d(camera.sheetTopLeftMm.x(), camera.sheetTopLeftMm.y());
            settings.scene.sheetWidthMm = camera.sheetWidthMm;
        }
        // QSize is empty when either side is zero or less; the poses are worked out here once from
        // the corner count and square size.
        if (!camera.checkerboard.isEmpty()) {
            const cv::Size inner(camera.checkerboard.width(), camera.checkerboard.height());
            settings.scene.checkerboardInner = inner;
            settings.scene.checkerboardSquareMm = camera.checkerboardSquareMm;
            settings.scene.checkerboardPoses = CameraScene::calibrationPoses(inner, camera.checkerboardSquareMm);
        }
        return std::make_unique<KestrelEmulator>(settings);
    }
    // The legacy family takes no settings: material, camera and laser are not used.
    if (family == QLatin1String("legacy"))
        return std::make_unique<TanagerEmulator>();
    // Callers must check for null before starting anything.
    return nullptr;
}

QString simulatedMaterialProblem(const QRectF& material, double materialThicknessMm)
{
    // With no sheet there is nothing to check.
    if (material.isNull())
        return QString();
    const QString problem = CameraScene::materialProblem(sheetOf(material), materialThicknessMm);
    if (problem.isEmpty())
        return QString();
    QString sheet = QStringLiteral("%1,%2,%3,%4")
                        .arg(material.x())
                        .arg(material.y())
                        .arg(material.width())
                        .arg(material.height());
    // A zero thickness is left out of the echoed value, e.g. 10,20,100,50 with thickness 3 reads
    // "10,20,100,50,3", with thickness 0 just "10,20,100,50".
    if (materialThicknessMm != 0.0)
        sheet += QStringLiteral(",%1").arg(materialThicknessMm);
    return QStringLiteral("The material sheet %1 (--material) cannot lie on the bed: %2").arg(sheet, problem);
}

LaserCorrection simulatedLaser(const QVector<double>& laserOffset)
{
    LaserCorrection laser;
    const cv::Rect2d area = CameraScene::workArea();
    // The turn is about the work area's centre, so rotating moves points near the middle least.
    laser.centre = QPointF(area.x + area.width / 2, area.y + area.height / 2);
    // Fewer than two numbers leave the laser aligned; e.g. {0.5, -1} gives dx 0.5, dy -1, degrees
    // 0. A fourth number is not refused here, only by simulatedLaserProblem.
    if (laserOffset.size() >= 2) {
        laser.dx = laserOffset[0];
        laser.dy = laserOffset[1];
        laser.degrees = laserOffset.size() >= 3 ? laserOffset[2] : 0.0;
    }
    return laser;
}

QString simulatedLaserProblem(const QVector<double>& laserOffset)
{
    if (laserOffset.isEmpty())
        return QString();
    QStringList given;
    // QString::number echoes each value in its shortest form, e.g. 1.50 shows as 1.5.
    for (double number : laserOffset)
        given << QString::number(number);
    // The count is checked first because simulatedLaser would ignore a single number or drop a
    // fourth without a word.
    if (laserOffset.size() < 2 || laserOffset.size() > 3)
        return QStringLiteral("The laser offset %1 (--laser-offset) is not DX,DY[,DEGREES]")
            .arg(given.join(QLatin1Char(',')));
    const QString problem = simulatedLaser(laserOffset).problem();
    if (problem.isEmpty())
        return QString();
    return QStringLiteral("The laser offset %1 (--laser-offset) is not a laser's: %2")
        .arg(given.join(QLatin1Char(',')), problem);
}

QString simulatedLensProblem(const SimulatedCamera& camera)
{
    // Only an option with exactly four numbers counts as given; if one is given, the other keeps
    // the default that CameraSceneOptions holds and is judged with it, at the scene's frame size.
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

QString readSheetPicture(const QString& file, cv::Mat& picture)
{
    // Cleared first so that every failure leaves the caller an empty matrix.
    picture = cv::Mat();
    const QFileInfo info(file);
    if (file.isEmpty())
        return QStringLiteral("no file is named");
    if (!info.exists())
        return QStringLiteral("there is no such file");
    if (info.isDir())
        return QStringLiteral("it is a folder");
    // Multiplied in double so that large widths and heights cannot overflow int; an invalid size
    // (a header that gives none) passes here and is checked again after decoding.
    const auto tooLarge = [](const QSize& size) {
        return size.isValid() && double(size.width()) * size.height() > CameraScene::maxSheetPicturePixels;
    };
    const auto tooLargeText = [](const QSize& size) {
        return QStringLiteral("it has %1 x %2 pixels, more than the %3 million the emulator takes")
            .arg(size.width())
            .arg(size.height())
            .arg(CameraScene::maxSheetPicturePixels / 1e6);
    };
    QImageReader reader(file);
    // The header says how large the picture is: one too large is refused before any memory is taken for it.
    if (tooLarge(reader.size()))
        return tooLargeText(reader.size());
    QImage image = reader.read();
    if (image.isNull())
        return QStringLiteral("it is not a picture that can be read (%1)").arg(reader.errorString());
    if (tooLarge(image.size()))
        return tooLargeText(image.size());
    // Converted into the form the scene takes, then handed over as a copy of OpenCV's own.
    const bool alpha = image.hasAlphaChannel();
    const bool grey = !alpha && image.isGrayscale();
    image = image.convertToFormat(
        alpha ? QImage::Format_RGBA8888 : grey ? QImage::Format_Grayscale8 : QImage::Format_BGR888);
    // A conversion that cannot allocate yields a null image.
    if (image.isNull())
        return QStringLiteral("there is not enough memory for its pixels");
    // Wraps the image's own bytes and row stride without copying, so it is valid only while image
    // lives; the clone or cvtColor below gives picture memory of its own.
    const cv::Mat pixels(image.height(), image.width(), alpha ? CV_8UC4 : grey ? CV_8UC1 : CV_8UC3, image.bits(),
        size_t(image.bytesPerLine()));
    try {
        // Only RGBA needs reordering into OpenCV's BGRA; the others already have their final
        // layout.
        if (alpha)
            cv::cvtColor(pixels, picture, cv::COLOR_RGBA2BGRA);
        else
            picture = pixels.clone();
    } catch (const cv::Exception&) {
        picture = cv::Mat();
        return QStringLiteral("there is not enough memory for its pixels");
    }
    return QString();
}

QString readSimulatedSheet(SimulatedCamera& camera)
{
    // Cleared first so that a failed or absent drawing never leaves an earlier picture behind.
    camera.sheetPicture = cv::Mat();
    if (camera.sheetFile.isEmpty())
        return QString();
    // Echoes the option as FILE,X,Y,W, e.g. "plan.png,10,20,150".
    const QString given = QStringLiteral("%1,%2,%3,%4")
                              .arg(camera.sheetFile)
                              .arg(camera.sheetTopLeftMm.x())
                              .arg(camera.sheetTopLeftMm.y())
                              .arg(camera.sheetWidthMm);
    cv::Mat picture;
    if (const QString problem = readSheetPicture(camera.sheetFile, picture); !problem.isEmpty())
        return QStringLiteral("The drawing %1 (--sheet) cannot be read: %2").arg(given, problem);
    const QString problem = CameraScene::sheetPictureProblem(picture.size(),
        cv::Point2d(camera.sheetTopLeftMm.x(), camera.sheetTopLeftMm.y()), camera.sheetWidthMm);
    if (!problem.isEmpty())
        return QStringLiteral("The drawing %1 (--sheet) cannot lie on the bed: %2").arg(given, problem);
    // Stored only after both the read and the placement check pass.
    camera.sheetPicture = picture;
    return QString();
}
