#include "camerascene.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

namespace {

// The board is drawn at a little more than the camera's own scale (about 3.6 px per mm at the centre), so
// that the warp into the camera picture only ever shrinks it and keeps the finest strokes.
constexpr double pxPerMm = 4.0;
// The drawn sheet, in board millimetres; larger than the pinhole view so that only the fisheye lens, which
// sees further out, shows the table around it.
const cv::Rect2d sheet(-300.0, -220.0, 600.0, 440.0);

// One step of the marker's nested squares: sides 3a, 5a and 7a.
constexpr double markerStep = 3.0;
constexpr double markerSide = 7 * markerStep;
// Nothing but the marker is drawn this close to its edge, so that no stroke touches its outer square and the
// rectification sees the squares alone.
constexpr double markerClearance = 8.0;

// Blue, green, red.
const cv::Scalar woodColour(165, 200, 225);
const cv::Scalar inkColour(40, 36, 38);
const cv::Scalar pencilColour(110, 118, 124);
const cv::Scalar markerDark(30, 28, 28);
const cv::Scalar markerLight(232, 236, 238);
const cv::Scalar tableColour(52, 58, 66);

// A plausible mounting: about 490 mm above the board, tilted and turned by a degree or two.
const cv::Vec3d poseRvec(0.035, -0.02, 0.015);
const cv::Vec3d poseTvec(3.0, -5.0, 490.0);
constexpr double pinholeFocal = 1755.4398193359375;

// Continuous texture coordinates of a board point; pixel (i, j) of the texture covers the board square
// whose centre is at texture coordinates (i, j).
cv::Point2d toTexture(cv::Point2d mm)
{
    return cv::Point2d((mm.x - sheet.x) * pxPerMm - 0.5, (mm.y - sheet.y) * pxPerMm - 0.5);
}

cv::Matx33d boardFromTexture()
{
    return cv::Matx33d(1.0 / pxPerMm, 0.0, sheet.x + 0.5 / pxPerMm, 0.0, 1.0 / pxPerMm,
        sheet.y + 0.5 / pxPerMm, 0.0, 0.0, 1.0);
}

// Drawing on the board texture in board millimetres. Every stroke first claims its bounding box, which must
// stay clear of the markers: a letter or a line touching a marker would change the nest the rectification
// looks for.
void claim(const cv::Rect2d& area)
{
    const double half = markerSide / 2 + markerClearance;
    for (const cv::Point3f& centre : CameraScene::markerCentresOnBoard())
        CV_Assert((cv::Rect2d(centre.x - half, centre.y - half, 2 * half, 2 * half) & area).area() <= 0.0);
}

cv::Rect2d bounds(const std::vector<cv::Point2d>& points, double margin)
{
    double left = points.front().x, right = left, top = points.front().y, bottom = top;
    for (const cv::Point2d& p : points) {
        left = std::min(left, p.x);
        right = std::max(right, p.x);
        top = std::min(top, p.y);
        bottom = std::max(bottom, p.y);
    }
    return cv::Rect2d(left - margin, top - margin, right - left + 2 * margin, bottom - top + 2 * margin);
}

// Lines and polygons are placed to a sixteenth of a texture pixel.
constexpr int subpixelBits = 4;

cv::Point subpixel(cv::Point2d mm)
{
    const cv::Point2d p = toTexture(mm);
    return cv::Point(cvRound(p.x * (1 << subpixelBits)), cvRound(p.y * (1 << subpixelBits)));
}

void drawLine(cv::Mat& board, cv::Point2d from, cv::Point2d to, double widthMm, const cv::Scalar& colour)
{
    claim(bounds({ from, to }, widthMm / 2));
    cv::line(board, subpixel(from), subpixel(to), colour, std::max(1, cvRound(widthMm * pxPerMm)),
        cv::LINE_AA, subpixelBits);
}

void drawPolygon(cv::Mat& board, const std::vector<cv::Point2d>& corners, const cv::Scalar& colour)
{
    claim(bounds(corners, 0.0));
    std::vector<cv::Point> points;
    for (const cv::Point2d& corner : corners)
        points.push_back(subpixel(corner));
    cv::fillConvexPoly(board, points, colour, cv::LINE_AA, subpixelBits);
}

constexpr int font = cv::FONT_HERSHEY_SIMPLEX;

double fontScale(double capMm)
{
    int baseline = 0;
    static const int capAtUnitScale = cv::getTextSize("H", font, 1.0, 1, &baseline).height;
    return capMm * pxPerMm / capAtUnitScale;
}

// Heavier strokes for the large sizes, so they read as print rather than as outlines.
int strokeFor(double capMm) { return std::max(1, cvRound(capMm * pxPerMm / 12.0)); }

double textWidth(const std::string& words, double capMm)
{
    int baseline = 0;
    return cv::getTextSize(words, font, fontScale(capMm), strokeFor(capMm), &baseline).width / pxPerMm;
}

// Text with its baseline starting at leftBaseline and capitals capMm high.
void drawText(cv::Mat& board, const std::string& words, cv::Point2d leftBaseline, double capMm)
{
    const double scale = fontScale(capMm);
    const int stroke = strokeFor(capMm);
    int baseline = 0;
    const cv::Size size = cv::getTextSize(words, font, scale, stroke, &baseline);
    claim(cv::Rect2d(leftBaseline.x, leftBaseline.y - size.height / pxPerMm, size.width / pxPerMm,
        (size.height + baseline) / pxPerMm));
    const cv::Point2d origin = toTexture(leftBaseline);
    cv::putText(board, words, cv::Point(cvRound(origin.x), cvRound(origin.y)), font, scale, inkColour, stroke,
        cv::LINE_AA);
}

// An endless supply of words for the text blocks, taken in turn from position on, so that neighbouring
// lines differ.
const std::string& word(size_t position)
{
    static const std::vector<std::string> words = [] {
        std::istringstream stream(
            "Lensmark camera focus target. Fine text in several sizes shows how sharp the picture is: with "
            "the "
            "head on the focal plane every letter reads clearly, and each millimetre away from it softens "
            "the "
            "strokes. THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG 0123456789. The work area of 300 x 198 mm "
            "lies between the six markers; the rectification finds them and maps the plane to a flat top "
            "view. Engrave at 1200 mm/min, 35 % power, 2 passes; cut at 300 mm/min. Pack my box with five "
            "dozen liquor jugs - 9876543210. Sphinx of black quartz, judge my vow. Birch plywood 3 mm, kraft "
            "paper 0.2 mm, cork 2 mm, leather 1.5 mm, acrylic 4 mm.");
        std::vector<std::string> list;
        for (std::string w; stream >> w;)
            list.push_back(w);
        return list;
    }();
    return words[position % words.size()];
}

// Lines of text of the given cap heights, in turn, filling the box top to bottom; a word that does not fit
// at the end of a line starts the next one.
void textBlock(cv::Mat& board, size_t& position, const cv::Rect2d& box, const std::vector<double>& caps)
{
    double top = box.y;
    for (size_t i = 0;; ++i) {
        const double cap = caps[i % caps.size()];
        const double baseline = top + cap * 1.35;
        if (baseline + cap * 0.45 > box.y + box.height)
            break;
        std::string line = word(position);
        for (;;) {
            const std::string longer = line + ' ' + word(position + 1);
            if (textWidth(longer, cap) > box.width)
                break;
            line = longer;
            ++position;
        }
        ++position;
        if (textWidth(line, cap) <= box.width)
            drawText(board, line, cv::Point2d(box.x, baseline), cap);
        top = baseline + cap * 0.45;
    }
}

// A millimetre scale along a horizontal or vertical baseline; the ticks point to the side given by
// tickDirection.
void ruler(cv::Mat& board, cv::Point2d start, cv::Point2d along, int lengthMm, cv::Point2d tickDirection)
{
    drawLine(board, start, start + along * lengthMm, 0.25, inkColour);
    for (int mm = 0; mm <= lengthMm; ++mm) {
        const double tick = mm % 10 == 0 ? 4.5 : mm % 5 == 0 ? 3.0 : 1.5;
        const cv::Point2d foot = start + along * mm;
        drawLine(board, foot, foot + tickDirection * tick, 0.2, inkColour);
        if (mm % 10 == 0) {
            const std::string label = std::to_string(mm);
            const double cap = 1.8;
            const double width = textWidth(label, cap);
            const cv::Point2d centre = foot + tickDirection * (tick + 1.0 + cap / 2);
            const cv::Point2d leftBaseline(centre.x - width / 2, centre.y + cap / 2);
            drawText(board, label, leftBaseline, cap);
        }
    }
}

// Alternating wedges around a point; their edges get finer toward the centre, so the radius where they blur
// together tells the focus.
void siemensStar(cv::Mat& board, cv::Point2d centre, double radius, int spokes)
{
    for (int i = 0; i < spokes; ++i) {
        const double a0 = 2 * CV_PI * (2 * i) / (2 * spokes);
        const double a1 = 2 * CV_PI * (2 * i + 1) / (2 * spokes);
        drawPolygon(board,
            { centre, centre + radius * cv::Point2d(std::cos(a0), std::sin(a0)),
                centre + radius * cv::Point2d(std::cos(a1), std::sin(a1)) },
            inkColour);
    }
}

// A grid of fine pencil lines every 2 mm and ink lines every 10 mm. Many cells, so that no cell is close in
// size to the whole grid.
void grid(cv::Mat& board, const cv::Rect2d& box)
{
    for (double x = box.x; x <= box.x + box.width + 1e-9; x += 2.0) {
        const bool major = std::fmod(x - box.x, 10.0) < 1e-6;
        drawLine(board, cv::Point2d(x, box.y), cv::Point2d(x, box.y + box.height), major ? 0.35 : 0.2,
            major ? inkColour : pencilColour);
    }
    for (double y = box.y; y <= box.y + box.height + 1e-9; y += 2.0) {
        const bool major = std::fmod(y - box.y, 10.0) < 1e-6;
        drawLine(board, cv::Point2d(box.x, y), cv::Point2d(box.x + box.width, y), major ? 0.35 : 0.2,
            major ? inkColour : pencilColour);
    }
}

// Groups of five bars of shrinking pitch, upright and lying, each labelled with its pitch.
void barGroups(cv::Mat& board, cv::Point2d topLeft)
{
    const double pitches[] = { 2.0, 1.5, 1.0, 0.75, 0.5, 0.35 };
    double x = topLeft.x;
    for (double pitch : pitches) {
        for (int i = 0; i < 5; ++i) {
            const double left = x + i * pitch;
            drawPolygon(board,
                { { left, topLeft.y }, { left + pitch / 2, topLeft.y }, { left + pitch / 2, topLeft.y + 16 },
                    { left, topLeft.y + 16 } },
                inkColour);
            const double top = topLeft.y + 24 + i * pitch;
            drawPolygon(board,
                { { x, top }, { x + 12, top }, { x + 12, top + pitch / 2 }, { x, top + pitch / 2 } },
                inkColour);
        }
        std::ostringstream label;
        label << pitch;
        drawText(board, label.str(), cv::Point2d(x, topLeft.y + 20.5), 1.6);
        x += 16.0;
    }
}

// Light wood: fine grain along x, slow waves across it and a little noise, all far weaker than any stroke,
// so that the adaptive threshold of the rectification sees plain ground.
cv::Mat woodGround(cv::Size size)
{
    cv::RNG rng(0x1e45);
    cv::Mat warp(9, 12, CV_32F);
    rng.fill(warp, cv::RNG::UNIFORM, -1.0, 1.0);
    cv::resize(warp, warp, size, 0, 0, cv::INTER_CUBIC);
    cv::Mat noise(size, CV_32F);
    rng.fill(noise, cv::RNG::UNIFORM, -2.0, 2.0);

    cv::Mat shade(size, CV_32F);
    for (int y = 0; y < size.height; ++y) {
        const float* w = warp.ptr<float>(y);
        const float* n = noise.ptr<float>(y);
        float* s = shade.ptr<float>(y);
        const double mm = y / pxPerMm;
        for (int x = 0; x < size.width; ++x) {
            const double grain = std::sin(2 * CV_PI * (mm / 1.6 + 3.0 * w[x]));
            const double wave = std::sin(2 * CV_PI * (mm / 11.0 + 0.8 * w[x]));
            s[x] = float(2.5 * grain + 2.5 * wave + n[x]);
        }
    }
    cv::Mat ground(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y) {
        const float* s = shade.ptr<float>(y);
        cv::Vec3b* g = ground.ptr<cv::Vec3b>(y);
        for (int x = 0; x < size.width; ++x)
            for (int c = 0; c < 3; ++c)
                g[x][c] = cv::saturate_cast<uchar>(woodColour[c] + s[x]);
    }
    return ground;
}

// Three concentric squares, sides 7a, 5a and 3a, filled on whole texture pixels so that the centre of each
// lies exactly on the marker centre.
void marker(cv::Mat& board, cv::Point2d centre)
{
    const double sides[] = { 7 * markerStep, 5 * markerStep, 3 * markerStep };
    const cv::Scalar colours[] = { markerDark, markerLight, markerDark };
    for (int i = 0; i < 3; ++i) {
        const cv::Point2d corner
            = toTexture(centre - cv::Point2d(sides[i] / 2, sides[i] / 2)) + cv::Point2d(0.5, 0.5);
        const int side = cvRound(sides[i] * pxPerMm);
        cv::rectangle(
            board, cv::Rect(cvRound(corner.x), cvRound(corner.y), side, side), colours[i], cv::FILLED);
    }
}

cv::Mat drawBoard()
{
    cv::Mat board = woodGround(cv::Size(cvRound(sheet.width * pxPerMm), cvRound(sheet.height * pxPerMm)));
    size_t position = 0;

    // Corner marks of the work area between the markers.
    for (int sx : { -1, 1 })
        for (int sy : { -1, 1 }) {
            const cv::Point2d corner(150.0 * sx, 99.0 * sy);
            drawLine(board, corner, corner - cv::Point2d(8.0 * sx, 0), 0.35, inkColour);
            drawLine(board, corner, corner - cv::Point2d(0, 8.0 * sy), 0.35, inkColour);
        }

    // Inside the work area: grid and focus stars at the top, text across the middle, bars and notes below.
    grid(board, cv::Rect2d(-145, -94, 104, 52));
    siemensStar(board, cv::Point2d(-6, -68), 24, 36);
    siemensStar(board, cv::Point2d(52, -68), 24, 24);
    siemensStar(board, cv::Point2d(100, -80), 12, 18);
    siemensStar(board, cv::Point2d(100, -52), 12, 30);
    siemensStar(board, cv::Point2d(131, -68), 9, 16);
    textBlock(board, position, cv::Rect2d(-145, -36, 290, 74), { 7.0, 5.0, 3.5, 2.5, 2.0, 1.6, 1.3, 1.0 });
    barGroups(board, cv::Point2d(-145, 44));
    textBlock(board, position, cv::Rect2d(-42, 44, 187, 50), { 2.2, 1.4, 1.1, 1.8, 1.2 });

    // Scales above and below the work area, and beside the markers.
    ruler(board, cv::Point2d(-200, -128), cv::Point2d(1, 0), 400, cv::Point2d(0, -1));
    ruler(board, cv::Point2d(-200, 128), cv::Point2d(1, 0), 400, cv::Point2d(0, 1));
    ruler(board, cv::Point2d(-206, -120), cv::Point2d(0, 1), 240, cv::Point2d(-1, 0));
    ruler(board, cv::Point2d(206, -120), cv::Point2d(0, 1), 240, cv::Point2d(1, 0));

    // Small print in the gaps between the markers and all round the edge of the sheet.
    const std::vector<double> smallPrint { 1.5, 1.2, 1.8, 1.0, 1.3 };
    for (double x : { -197.0, 163.0 })
        for (double y : { -79.0, 20.0 })
            textBlock(board, position, cv::Rect2d(x, y, 34, 59), smallPrint);
    textBlock(board, position, cv::Rect2d(-290, -212, 580, 74), { 3.0, 2.0, 1.5, 2.5, 1.2 });
    textBlock(board, position, cv::Rect2d(-290, 142, 580, 70), { 2.5, 1.5, 3.0, 1.2, 2.0 });
    textBlock(board, position, cv::Rect2d(-290, -132, 74, 264), { 2.0, 1.5, 1.2, 2.5 });
    textBlock(board, position, cv::Rect2d(216, -132, 74, 264), { 1.5, 2.5, 1.2, 2.0 });

    for (const cv::Point3f& centre : CameraScene::markerCentresOnBoard())
        marker(board, cv::Point2d(centre.x, centre.y));
    return board;
}

} // namespace

CameraScene::CameraScene(const CameraSceneOptions& options)
    : sceneOptions(options)
    , board(drawBoard())
{
    sceneOptions.blurPerMm = std::max(0.0, sceneOptions.blurPerMm);
    sceneOptions.jpegQuality = std::clamp(sceneOptions.jpegQuality, 1, 100);
    sharp = sceneOptions.fisheye ? throughFisheye() : pinholePicture(cameraMatrix());
}

cv::Mat CameraScene::render(double defocusMm) const
{
    const double sigma = sceneOptions.blurPerMm * std::abs(defocusMm);
    if (!(sigma > 0.0))
        return sharp.clone();
    cv::Mat blurred;
    cv::GaussianBlur(sharp, blurred, cv::Size(), sigma, sigma, cv::BORDER_REPLICATE);
    return blurred;
}

QByteArray CameraScene::jpeg(double defocusMm) const
{
    cv::Mat turned;
    cv::rotate(render(defocusMm), turned, cv::ROTATE_180);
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

cv::Matx33d CameraScene::fisheyeCameraMatrix()
{
    return cv::Matx33d(
        1654.721289720031, 0.0, 737.7344512334241, 0.0, 1658.7670996017462, 571.9040456018412, 0.0, 0.0, 1.0);
}

cv::Vec4d CameraScene::fisheyeDistortion()
{
    return cv::Vec4d(-0.11870076696728624, -0.12487172333247953, 0.5929850358407577, -0.9668493753215094);
}

cv::Matx33d CameraScene::undistortedCameraMatrix()
{
    cv::Matx33d undistorted;
    cv::fisheye::estimateNewCameraMatrixForUndistortRectify(fisheyeCameraMatrix(), fisheyeDistortion(),
        cv::Size(width, height), cv::noArray(), undistorted, 0.0, cv::Size(width, height), 1.0);
    return undistorted;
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
        fisheyeCameraMatrix(), fisheyeDistortion());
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
    cv::warpPerspective(board, picture, imageFromTexture(camera), cv::Size(width, height), cv::INTER_LINEAR,
        cv::BORDER_CONSTANT, tableColour);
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

// The plane z = 0 maps to the image by the camera matrix times the first two columns of the rotation and the
// translation.
cv::Matx33d CameraScene::imageFromTexture(const cv::Matx33d& camera) const
{
    cv::Matx33d rotation;
    cv::Rodrigues(poseRvec, rotation);
    const cv::Matx33d imageFromBoard = camera
        * cv::Matx33d(rotation(0, 0), rotation(0, 1), poseTvec[0], rotation(1, 0), rotation(1, 1),
            poseTvec[1], rotation(2, 0), rotation(2, 1), poseTvec[2]);
    return imageFromBoard * boardFromTexture();
}

// Each fisheye pixel looks along the ray that cv::fisheye::undistortPoints gives for it, expressed in the
// pixels of the pinhole picture with the undistorted camera matrix; that is the picture the application's
// undistortion recovers. The pinhole picture is sampled straight from the board texture rather than from a
// rendered frame of it: the fisheye sees beyond that frame's edges, and one resampling keeps more detail than
// two. The maps serve once, since the sharp picture is kept.
cv::Mat CameraScene::throughFisheye() const
{
    std::vector<cv::Point2f> distorted;
    distorted.reserve(size_t(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            distorted.emplace_back(float(x), float(y));
    const cv::Matx33d undistortedCamera = undistortedCameraMatrix();
    std::vector<cv::Point2f> undistorted;
    cv::fisheye::undistortPoints(
        distorted, undistorted, fisheyeCameraMatrix(), fisheyeDistortion(), cv::noArray(), undistortedCamera);

    const cv::Matx33d textureFromImage = imageFromTexture(undistortedCamera).inv();
    cv::Mat mapX(height, width, CV_32F), mapY(height, width, CV_32F);
    for (int y = 0; y < height; ++y) {
        float* mx = mapX.ptr<float>(y);
        float* my = mapY.ptr<float>(y);
        for (int x = 0; x < width; ++x) {
            const cv::Point2f& p = undistorted[size_t(y) * width + x];
            const cv::Vec3d t = textureFromImage * cv::Vec3d(p.x, p.y, 1.0);
            // Points the lens model cannot invert come back far outside any frame; they, and rays that miss
            // the board plane, see the table.
            const bool valid = std::abs(p.x) < 1e5 && std::abs(p.y) < 1e5 && t[2] > 0.0;
            mx[x] = valid ? float(t[0] / t[2]) : -1.0f;
            my[x] = valid ? float(t[1] / t[2]) : -1.0f;
        }
    }
    cv::Mat picture;
    cv::remap(board, picture, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, tableColour);
    return picture;
}
