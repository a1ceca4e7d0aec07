// The emulated camera's picture of the work area: the board seen through the lens, pinhole or fisheye, at its
// mounting pose, a raised sheet's top at its height (and a drawing on it with it), blurred for defocus, with
// the laser's dot and what it has burnt; and the camera's geometry (machine and board coordinates, the lens,
// where the markers show).

#include "camerascene.h"
#include "scenedetail.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

using namespace scenedetail;

namespace {

// A laser's kerf with a little char around it.
const cv::Scalar burnColour(30, 34, 42);
constexpr double burnWidthMm = 0.4;
// The laser's pointer, as the camera sees it on the board.
const cv::Scalar headColour(20, 20, 230);
constexpr double headDiameterMm = 1.5;

// Machine coordinates on the board: origin at the work area's bottom-left corner, Y up the picture.
const cv::Point2d machineOrigin(-150.0, 99.0);
const cv::Rect2d machineWorkArea(0.0, 0.0, 300.0, 198.0);

// A plausible mounting: about 490 mm above the board, tilted and turned by a degree or two.
const cv::Vec3d poseRvec(0.035, -0.02, 0.015);
const cv::Vec3d poseTvec(3.0, -5.0, 490.0);
constexpr double pinholeFocal = 1755.4398193359375;

// The camera's centre in board coordinates (z negative: above the board).
cv::Point3d cameraCentre()
{
    const cv::Vec3d centre = -(rotationOf(poseRvec).t() * poseTvec);
    return cv::Point3d(centre[0], centre[1], centre[2]);
}

// A material sheet in machine millimetres as a rectangle of the board, in board millimetres.
cv::Rect2d boardRectOf(const cv::Rect2d& material)
{
    return cv::Rect2d(
        CameraScene::boardFromMachine(material.tl() + cv::Point2d(0, material.height)), material.size());
}

QString numberText(double mm) { return QString::number(mm, 'g', 6); }

// Why something lying on the board (board millimetres) may not lie there for the markers' sake, or empty:
// the rectification must see each marker's squares alone, so nothing comes within the clearance of one.
QString markerProblem(const cv::Rect2d& onBoard)
{
    for (const cv::Point3f& centre : CameraScene::markerCentresOnBoard()) {
        if ((keepClear(centre) & onBoard).area() > 0.0) {
            const cv::Point2d marker = CameraScene::machineFromBoard(cv::Point2d(centre.x, centre.y));
            return QStringLiteral("it would cover the marker at X %1, Y %2 mm or come within %3 mm of it")
                .arg(numberText(marker.x), numberText(marker.y), numberText(markerClearance));
        }
    }
    return QString();
}

} // namespace

CameraScene::CameraScene(const CameraSceneOptions& options)
    : sceneOptions(options)
{
    const QString problem = options.material.empty()
        ? QString()
        : materialProblem(options.material, options.materialThicknessMm);
    if (!problem.isEmpty())
        CV_Error(cv::Error::StsBadArg, problem.toStdString());
    if (!options.checkerboardPoses.empty()
        && !(options.checkerboardInner.width >= 2 && options.checkerboardInner.height >= 2
            && std::isfinite(options.checkerboardSquareMm) && options.checkerboardSquareMm > 0.0))
        CV_Error(cv::Error::StsBadArg, "a checkerboard needs at least 2 x 2 inner corners and squares above 0 mm");
    if (!options.sheetPicture.empty()) {
        const cv::Mat& picture = options.sheetPicture;
        if (picture.depth() != CV_8U || (picture.channels() != 1 && picture.channels() != 3 && picture.channels() != 4))
            CV_Error(cv::Error::StsBadArg, "a drawing on the bed must be 8-bit grey, BGR or BGRA");
        const QString drawingProblem = sheetPictureProblem(picture.size(), options.sheetTopLeftMm, options.sheetWidthMm);
        if (!drawingProblem.isEmpty())
            CV_Error(cv::Error::StsBadArg, drawingProblem.toStdString());
    }
    board = drawBoard(options.material);
    // Drawn after the material, so that where both lie the drawing lies on the sheet and, in the texture the
    // raised top is sampled from, rises with it.
    if (!options.sheetPicture.empty())
        drawPicture(board, options.sheetPicture, boardFromMachine(options.sheetTopLeftMm), options.sheetWidthMm);
    // A sheet with a thickness shows its top at that height; one without lies flat in the board's texture.
    if (!options.material.empty() && options.materialThicknessMm > 0.0)
        raisedTop = textureBounds(boardRectOf(options.material) & sheet);
    sceneOptions.blurPerMm = std::max(0.0, sceneOptions.blurPerMm);
    sceneOptions.jpegQuality = std::clamp(sceneOptions.jpegQuality, 1, 100);
    if (sceneOptions.fisheye) {
        cv::Mat mapX, mapY;
        fisheyeMaps(mapX, mapY);
        // The fixed-point form is what cv::remap works in anyway: half the memory, and no conversion on each
        // use.
        cv::convertMaps(mapX, mapY, textureXY, textureFraction, CV_16SC2);
    } else {
        pinholeSamples(cameraMatrix(), textureXY, textureFraction);
    }
    cv::remap(board, sharp, textureXY, textureFraction, cv::INTER_LINEAR, cv::BORDER_CONSTANT, tableColour);
}

cv::Mat CameraScene::render(double defocusMm, const std::optional<cv::Point2d>& head, int frame) const
{
    const double sigma = sceneOptions.blurPerMm * std::abs(defocusMm);
    cv::Mat picture = sharp.clone();
    if (head)
        drawHead(picture, *head);
    if (sigma > 0.0)
        cv::GaussianBlur(picture, picture, cv::Size(), sigma, sigma, cv::BORDER_REPLICATE);
    const int poses = int(sceneOptions.checkerboardPoses.size());
    if (poses > 0)
        drawCheckerboard(picture, ((frame % poses) + poses) % poses);
    return picture;
}

// The dot is drawn on a copy of the board texture around it, and only the camera pixels that may see that
// piece are sampled again; the lens, pinhole or fisheye, bends it as it bends the print. The pointer shines
// straight down, so over a raised sheet the dot lies on its top at the head's point, which is where the
// pixels that see the top sample the texture.
void CameraScene::drawHead(cv::Mat& picture, cv::Point2d machineMm) const
{
    const cv::Rect2d reach = machineWorkArea;
    if (!(machineMm.x >= reach.x && machineMm.x <= reach.x + reach.width && machineMm.y >= reach.y
            && machineMm.y <= reach.y + reach.height))
        return;
    const cv::Point2d centre = toTexture(boardFromMachine(machineMm));
    const double radius = headDiameterMm / 2 * pxPerMm;
    const cv::Rect dot(cvFloor(centre.x - radius) - 1, cvFloor(centre.y - radius) - 1, cvCeil(2 * radius) + 3,
        cvCeil(2 * radius) + 3);
    // Wide enough that every camera pixel near the dot samples inside the piece.
    constexpr int margin = 6;
    const cv::Rect piece
        = cv::Rect(dot.x - margin, dot.y - margin, dot.width + 2 * margin, dot.height + 2 * margin)
        & cv::Rect(0, 0, board.cols, board.rows);
    const cv::Rect seen = imageBoundsOfTexture(dot);
    if (piece.empty() || seen.empty())
        return;
    cv::Mat patch = board(piece).clone();
    cv::circle(patch, shifted(centre - cv::Point2d(piece.tl())), cvRound(radius * (1 << subpixelBits)),
        headColour, cv::FILLED, cv::LINE_AA, subpixelBits);
    const cv::Mat xy = textureXY(seen) - cv::Scalar(piece.x, piece.y);
    cv::Mat out = picture(seen);
    cv::remap(patch, out, xy, textureFraction(seen), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
}

void CameraScene::burn(cv::Point2d fromMachineMm, cv::Point2d toMachineMm)
{
    if (!clipSegment(fromMachineMm, toMachineMm, machineWorkArea))
        return;
    const cv::Point2d from = boardFromMachine(fromMachineMm), to = boardFromMachine(toMachineMm);
    drawPolygon(board, capsule(from, to, burnWidthMm / 2), burnColour);
    // Only the camera pixels that may see the burn are sampled again, piece by piece, so that a slanting burn
    // does not sample its whole bounding box again; the sharp picture stays what sampling the whole board
    // would give.
    constexpr double pieceMm = 8.0;
    const int pieces = std::max(1, cvCeil(cv::norm(to - from) / pieceMm));
    for (int i = 0; i < pieces; ++i) {
        const cv::Point2d start = from + (to - from) * (double(i) / pieces);
        const cv::Point2d end = from + (to - from) * (double(i + 1) / pieces);
        const cv::Rect2d texture = textureBounds(bounds({ start, end }, burnWidthMm / 2));
        const cv::Rect touched = cv::Rect(cvFloor(texture.x) - 2, cvFloor(texture.y) - 2,
                                     cvCeil(texture.width) + 5, cvCeil(texture.height) + 5)
            & cv::Rect(0, 0, board.cols, board.rows);
        const cv::Rect seen = imageBoundsOfTexture(touched);
        if (seen.empty())
            continue;
        cv::Mat out = sharp(seen);
        cv::remap(board, out, textureXY(seen), textureFraction(seen), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
            tableColour);
    }
}

QByteArray CameraScene::jpeg(double defocusMm, const std::optional<cv::Point2d>& head, int frame) const
{
    cv::Mat turned;
    cv::rotate(render(defocusMm, head, frame), turned, cv::ROTATE_180);
    // Encoded by Qt's image writer: OpenCV's image codecs would pull a hundred libraries into the app,
    // which links the emulator for --simulate.
    const QImage image(turned.data, turned.cols, turned.rows, int(turned.step), QImage::Format_BGR888);
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpg");
    writer.setQuality(sceneOptions.jpegQuality);
    writer.write(image);
    return encoded;
}

cv::Vec3d CameraScene::rvec() const { return poseRvec; }

cv::Vec3d CameraScene::tvec() const { return poseTvec; }

cv::Matx33d CameraScene::cameraMatrix() const
{
    return cv::Matx33d(pinholeFocal, 0.0, 800.0, 0.0, pinholeFocal, 600.0, 0.0, 0.0, 1.0);
}

cv::Matx33d CameraScene::fisheyeCameraMatrix() { return CameraSceneOptions().lensCamera; }

cv::Vec4d CameraScene::fisheyeDistortion() { return CameraSceneOptions().lensDistortion; }

cv::Matx33d CameraScene::undistortedCameraMatrix()
{
    cv::Matx33d undistorted;
    cv::fisheye::estimateNewCameraMatrixForUndistortRectify(fisheyeCameraMatrix(), fisheyeDistortion(),
        cv::Size(width, height), cv::noArray(), undistorted, 0.0, cv::Size(width, height), 1.0);
    return undistorted;
}

cv::Matx33d CameraScene::lensUndistortedCameraMatrix() const
{
    cv::Matx33d undistorted;
    cv::fisheye::estimateNewCameraMatrixForUndistortRectify(sceneOptions.lensCamera,
        sceneOptions.lensDistortion, cv::Size(width, height), cv::noArray(), undistorted, 0.0,
        cv::Size(width, height), 1.0);
    return undistorted;
}

cv::Rect2d CameraScene::workArea() { return machineWorkArea; }

cv::Point2d CameraScene::boardFromMachine(cv::Point2d machineMm)
{
    return cv::Point2d(machineOrigin.x + machineMm.x, machineOrigin.y - machineMm.y);
}

cv::Point2d CameraScene::machineFromBoard(cv::Point2d boardMm)
{
    return cv::Point2d(boardMm.x - machineOrigin.x, machineOrigin.y - boardMm.y);
}

cv::Point2d CameraScene::imagePointOfMachine(cv::Point2d machineMm, double heightMm) const
{
    const cv::Point2d onBoard = boardFromMachine(machineMm);
    const std::vector<cv::Point3d> points { cv::Point3d(onBoard.x, onBoard.y, -heightMm) };
    std::vector<cv::Point2d> seen;
    if (sceneOptions.fisheye)
        cv::fisheye::projectPoints(
            points, seen, cv::Mat(poseRvec), cv::Mat(poseTvec), sceneOptions.lensCamera, sceneOptions.lensDistortion);
    else
        cv::projectPoints(points, poseRvec, poseTvec, cameraMatrix(), cv::noArray(), seen);
    return seen.front();
}

QString CameraScene::materialProblem(const cv::Rect2d& material, double thicknessMm)
{
    const auto text = [](double mm) { return QString::number(mm, 'g', 6); };
    if (!std::isfinite(material.x) || !std::isfinite(material.y) || !std::isfinite(material.width)
        || !std::isfinite(material.height))
        return QStringLiteral("its position and size must be finite numbers");
    if (!(material.width > 0.0 && material.height > 0.0))
        return QStringLiteral("its width and height must be above 0 mm");
    if (!(thicknessMm >= 0.0 && thicknessMm <= maxMaterialThicknessMm))
        return QStringLiteral("its thickness must be from 0 to %1 mm, not %2 mm")
            .arg(text(maxMaterialThicknessMm), text(thicknessMm));
    const cv::Rect2d onBoard = boardRectOf(material);
    if ((onBoard & sheet).area() <= 0.0) {
        const cv::Point2d low = machineFromBoard(cv::Point2d(sheet.x, sheet.y + sheet.height));
        const cv::Point2d high = machineFromBoard(cv::Point2d(sheet.x + sheet.width, sheet.y));
        return QStringLiteral("it lies off the board, which spans X %1 to %2 and Y %3 to %4 mm")
            .arg(text(low.x), text(high.x), text(low.y), text(high.y));
    }
    // A raised top, seen from the camera, covers the board beyond the sheet's edges as well, outward from the
    // point under the camera: as far as its shadow on the board plane, cast from the camera's centre,
    // reaches. That shadow is the top scaled about the point under the camera; the sheet and its shadow
    // together lie within the rectangle around both, which is what must keep clear (a little more than is
    // covered, near the sheet's corners).
    cv::Rect2d covered = onBoard;
    if (thicknessMm > 0.0) {
        const cv::Point3d camera = cameraCentre();
        const double spread = camera.z / (camera.z + thicknessMm);
        const cv::Point2d under(camera.x, camera.y);
        covered
            |= cv::Rect2d(under + (onBoard.tl() - under) * spread, under + (onBoard.br() - under) * spread);
    }
    if (const QString problem = markerProblem(onBoard); !problem.isEmpty())
        return problem;
    for (const cv::Point3f& centre : markerCentresOnBoard()) {
        const cv::Point2d marker = machineFromBoard(cv::Point2d(centre.x, centre.y));
        if ((keepClear(centre) & covered).area() > 0.0)
            return QStringLiteral(
                "%1 mm thick, its top would hide the marker at X %2, Y %3 mm from the camera "
                "or come within %4 mm of it in the picture")
                .arg(text(thicknessMm), text(marker.x), text(marker.y), text(markerClearance));
    }
    return QString();
}

cv::Rect2d CameraScene::sheetPictureArea(cv::Size picture, cv::Point2d topLeftMm, double widthMm)
{
    const double heightMm = picture.width > 0 ? widthMm * picture.height / picture.width : 0.0;
    return cv::Rect2d(topLeftMm.x, topLeftMm.y - heightMm, widthMm, heightMm);
}

QString CameraScene::sheetPictureProblem(cv::Size picture, cv::Point2d topLeftMm, double widthMm)
{
    if (picture.width <= 0 || picture.height <= 0)
        return QStringLiteral("it has no pixels");
    if (double(picture.width) * picture.height > maxSheetPicturePixels)
        return QStringLiteral("it has %1 x %2 pixels, more than the %3 million the emulator takes")
            .arg(picture.width)
            .arg(picture.height)
            .arg(numberText(maxSheetPicturePixels / 1e6));
    if (!std::isfinite(widthMm) || !(widthMm > 0.0))
        return QStringLiteral("its width must be a finite number of millimetres above 0, not %1").arg(numberText(widthMm));
    if (!std::isfinite(topLeftMm.x) || !std::isfinite(topLeftMm.y))
        return QStringLiteral("its corner X, Y must be finite numbers, not %1, %2")
            .arg(numberText(topLeftMm.x), numberText(topLeftMm.y));
    const cv::Rect2d area = sheetPictureArea(picture, topLeftMm, widthMm);
    if (!std::isfinite(area.y) || !std::isfinite(area.height))
        return QStringLiteral("%1 mm wide, it would be too tall to lie anywhere").arg(numberText(widthMm));
    if ((area & machineWorkArea).area() <= 0.0)
        return QStringLiteral("it would lie at X %1 to %2 and Y %3 to %4 mm, wholly outside the work area (X %5 "
                              "to %6, Y %7 to %8 mm)")
            .arg(numberText(area.x), numberText(area.x + area.width), numberText(area.y),
                numberText(area.y + area.height), numberText(machineWorkArea.x),
                numberText(machineWorkArea.x + machineWorkArea.width), numberText(machineWorkArea.y),
                numberText(machineWorkArea.y + machineWorkArea.height));
    return markerProblem(cv::Rect2d(boardFromMachine(topLeftMm), area.size()));
}

std::vector<cv::Point3f> CameraScene::markerCentresOnBoard()
{
    return { { -180, -99, 0 }, { 180, -99, 0 }, { -180, 0, 0 }, { 180, 0, 0 }, { -180, 99, 0 },
        { 180, 99, 0 } };
}

std::vector<cv::Point2f> CameraScene::markerCentresInImage() const
{
    if (!sceneOptions.fisheye)
        return markerCentresSeenBy(cameraMatrix());
    std::vector<cv::Point2f> centres;
    cv::fisheye::projectPoints(markerCentresOnBoard(), centres, cv::Mat(poseRvec), cv::Mat(poseTvec),
        sceneOptions.lensCamera, sceneOptions.lensDistortion);
    return centres;
}

std::vector<cv::Point2f> CameraScene::markerCentresSeenBy(const cv::Matx33d& camera) const
{
    std::vector<cv::Point2f> centres;
    cv::projectPoints(markerCentresOnBoard(), poseRvec, poseTvec, camera, cv::noArray(), centres);
    return centres;
}

cv::Mat CameraScene::pinholePicture(const cv::Matx33d& camera) const
{
    cv::Mat picture;
    if (raisedTop.empty()) {
        cv::warpPerspective(board, picture, imageFromTexture(camera), cv::Size(width, height),
            cv::INTER_LINEAR, cv::BORDER_CONSTANT, tableColour);
        return picture;
    }
    // Two planes: no single warp shows both.
    cv::Mat xy, fraction;
    pinholeSamples(camera, xy, fraction);
    cv::remap(board, picture, xy, fraction, cv::INTER_LINEAR, cv::BORDER_CONSTANT, tableColour);
    return picture;
}

cv::Mat CameraScene::workAreaFromAbove(double scale) const
{
    const cv::Matx33d outputFromBoard(scale, 0.0, 150.0 * scale, 0.0, scale, 99.0 * scale, 0.0, 0.0, 1.0);
    cv::Mat picture;
    cv::warpPerspective(board, picture, outputFromBoard * boardFromTexture(),
        cv::Size(int(300 * scale), int(198 * scale)), cv::INTER_LINEAR, cv::BORDER_CONSTANT, tableColour);
    return picture;
}

// The plane z = -h maps to the image by the camera matrix times the first two columns of the rotation and the
// translation moved by -h times the third column: R (x, y, -h) + t = x r1 + y r2 + (t - h r3).
cv::Matx33d CameraScene::imageFromTexture(const cv::Matx33d& camera, double heightMm) const
{
    cv::Matx33d rotation;
    cv::Rodrigues(poseRvec, rotation);
    const cv::Vec3d shift = poseTvec - heightMm * cv::Vec3d(rotation(0, 2), rotation(1, 2), rotation(2, 2));
    const cv::Matx33d imageFromBoard = camera
        * cv::Matx33d(rotation(0, 0), rotation(0, 1), shift[0], rotation(1, 0), rotation(1, 1), shift[1],
            rotation(2, 0), rotation(2, 1), shift[2]);
    return imageFromBoard * boardFromTexture();
}

// The camera pixels whose samples may fall in a rectangle of texture pixels: the bounds of its outline as the
// camera sees it (a rectangle's picture through the lens is bounded by the picture of its edges), a pixel
// more for bilinear sampling and one for rounding; where it meets a raised sheet's top, its outline at the
// top's height too, since the pixels that see the top there lie elsewhere, moved outward by parallax.
cv::Rect CameraScene::imageBoundsOfTexture(const cv::Rect& texture) const
{
    if (texture.empty())
        return cv::Rect();
    std::vector<cv::Point2d> outline;
    const cv::Point2d corner(texture.x - 1.0, texture.y - 1.0);
    const double w = texture.width + 1.0, h = texture.height + 1.0;
    // Every 4 texture pixels (a millimetre), so that the lens bows no edge far between two points.
    const int alongX = std::max(1, cvCeil(w / 4.0)), alongY = std::max(1, cvCeil(h / 4.0));
    for (int i = 0; i <= alongX; ++i) {
        outline.emplace_back(corner.x + w * i / alongX, corner.y);
        outline.emplace_back(corner.x + w * i / alongX, corner.y + h);
    }
    for (int i = 1; i < alongY; ++i) {
        outline.emplace_back(corner.x, corner.y + h * i / alongY);
        outline.emplace_back(corner.x + w, corner.y + h * i / alongY);
    }
    const auto outlineSeen = [&](double heightMm) {
        std::vector<cv::Point2d> seen;
        if (sceneOptions.fisheye) {
            std::vector<cv::Point3d> onBoard;
            const cv::Matx33d toBoard = boardFromTexture();
            for (const cv::Point2d& p : outline) {
                const cv::Vec3d b = toBoard * cv::Vec3d(p.x, p.y, 1.0);
                onBoard.emplace_back(b[0], b[1], -heightMm);
            }
            cv::fisheye::projectPoints(onBoard, seen, cv::Mat(poseRvec), cv::Mat(poseTvec),
                sceneOptions.lensCamera, sceneOptions.lensDistortion);
        } else {
            cv::perspectiveTransform(outline, seen, imageFromTexture(cameraMatrix(), heightMm));
        }
        return seen;
    };
    std::vector<cv::Point2d> seen = outlineSeen(0.0);
    if ((cv::Rect2d(corner.x, corner.y, w, h) & raisedTop).area() > 0.0) {
        const std::vector<cv::Point2d> top = outlineSeen(sceneOptions.materialThicknessMm);
        seen.insert(seen.end(), top.begin(), top.end());
    }
    const cv::Rect2d box = bounds(seen, 0.0);
    const int left = cvFloor(box.x), top = cvFloor(box.y);
    const cv::Rect around(left - 2, top - 2, cvCeil(box.x + box.width) - left + 5, cvCeil(box.y + box.height) - top + 5);
    return around & cv::Rect(0, 0, width, height);
}

// The samples cv::warpPerspective takes with the same homography, to the same fraction of a texture pixel, so
// that without a raised sheet the pinhole picture is the one a warp of the whole board gives. A pixel whose
// ray meets the plane of a raised sheet's top within the top sees the top: it takes its sample by that
// plane's homography instead, the same way. (A ray that misses the top but passes under its height meets the
// sheet's side or the board beside it; it takes the board plane's sample, which for the side lies under the
// sheet and so shows the sheet's colour.)
void CameraScene::pinholeSamples(const cv::Matx33d& camera, cv::Mat& xy, cv::Mat& fraction) const
{
    cv::Mat inverse;
    cv::invert(cv::Mat(imageFromTexture(camera)), inverse);
    const double* m = inverse.ptr<double>();
    const bool raised = !raisedTop.empty();
    cv::Mat topInverse = cv::Mat::zeros(3, 3, CV_64F);
    if (raised)
        cv::invert(cv::Mat(imageFromTexture(camera, sceneOptions.materialThicknessMm)), topInverse);
    const double* r = topInverse.ptr<double>();
    const double left = raisedTop.x, right = raisedTop.x + raisedTop.width;
    const double top = raisedTop.y, bottom = raisedTop.y + raisedTop.height;
    constexpr int steps = cv::INTER_TAB_SIZE;
    xy.create(height, width, CV_16SC2);
    fraction.create(height, width, CV_16UC1);
    for (int y = 0; y < height; ++y) {
        cv::Vec2s* at = xy.ptr<cv::Vec2s>(y);
        ushort* part = fraction.ptr<ushort>(y);
        const double x0 = m[1] * y + m[2], y0 = m[4] * y + m[5], w0 = m[7] * y + m[8];
        const double rx0 = r[1] * y + r[2], ry0 = r[4] * y + r[5], rw0 = r[7] * y + r[8];
        for (int x = 0; x < width; ++x) {
            double u = x0 + m[0] * x, v = y0 + m[3] * x, w = w0 + m[6] * x;
            if (raised) {
                const double ru = rx0 + r[0] * x, rv = ry0 + r[3] * x, rw = rw0 + r[6] * x;
                if (rw > 0.0 && ru >= left * rw && ru < right * rw && rv >= top * rw && rv < bottom * rw) {
                    u = ru;
                    v = rv;
                    w = rw;
                }
            }
            w = w != 0.0 ? steps / w : 0.0;
            const int tx = cv::saturate_cast<int>(u * w);
            const int ty = cv::saturate_cast<int>(v * w);
            at[x] = cv::Vec2s(cv::saturate_cast<short>(tx >> cv::INTER_BITS),
                cv::saturate_cast<short>(ty >> cv::INTER_BITS));
            part[x] = ushort((ty & (steps - 1)) * steps + (tx & (steps - 1)));
        }
    }
}

// Each fisheye pixel looks along the ray that cv::fisheye::undistortPoints gives for it, expressed in the
// pixels of the pinhole picture with the undistorted camera matrix; that is the picture the application's
// undistortion recovers. The pinhole picture is sampled straight from the board texture rather than from a
// rendered frame of it: the fisheye sees beyond that frame's edges, and one resampling keeps more detail than
// two. A ray that meets a raised sheet's top sees the top, as in pinholeSamples().
void CameraScene::fisheyeMaps(cv::Mat& mapX, cv::Mat& mapY) const
{
    std::vector<cv::Point2f> distorted;
    distorted.reserve(size_t(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            distorted.emplace_back(float(x), float(y));
    const cv::Matx33d undistortedCamera = lensUndistortedCameraMatrix();
    std::vector<cv::Point2f> undistorted;
    cv::fisheye::undistortPoints(
        distorted, undistorted, sceneOptions.lensCamera, sceneOptions.lensDistortion, cv::noArray(), undistortedCamera);

    const cv::Matx33d textureFromImage = imageFromTexture(undistortedCamera).inv();
    const bool raised = !raisedTop.empty();
    const cv::Matx33d topFromImage = raised
        ? imageFromTexture(undistortedCamera, sceneOptions.materialThicknessMm).inv()
        : cv::Matx33d();
    mapX.create(height, width, CV_32F);
    mapY.create(height, width, CV_32F);
    for (int y = 0; y < height; ++y) {
        float* mx = mapX.ptr<float>(y);
        float* my = mapY.ptr<float>(y);
        for (int x = 0; x < width; ++x) {
            const cv::Point2f& p = undistorted[size_t(y) * width + x];
            cv::Vec3d t = textureFromImage * cv::Vec3d(p.x, p.y, 1.0);
            if (raised) {
                const cv::Vec3d r = topFromImage * cv::Vec3d(p.x, p.y, 1.0);
                if (r[2] > 0.0 && raisedTop.contains(cv::Point2d(r[0] / r[2], r[1] / r[2])))
                    t = r;
            }
            // Points the lens model cannot invert come back far outside any frame; they, and rays that miss
            // the board plane, see the table.
            const bool valid = std::abs(p.x) < 1e5 && std::abs(p.y) < 1e5 && t[2] > 0.0;
            mx[x] = valid ? float(t[0] / t[2]) : -1.0f;
            my[x] = valid ? float(t[1] / t[2]) : -1.0f;
        }
    }
}
