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
// Pale birch plywood for the material sheet: plain, so that burns on it stand out.
const cv::Scalar materialColour(196, 222, 236);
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

// Continuous texture coordinates of a board point; pixel (i, j) of the texture covers the board square
// whose centre is at texture coordinates (i, j).
cv::Point2d toTexture(cv::Point2d mm)
{
    return cv::Point2d((mm.x - sheet.x) * pxPerMm - 0.5, (mm.y - sheet.y) * pxPerMm - 0.5);
}

cv::Rect2d textureBounds(const cv::Rect2d& mm)
{
    const cv::Point2d a = toTexture(mm.tl());
    const cv::Point2d b = toTexture(mm.br());
    return cv::Rect2d(a, b);
}

cv::Matx33d boardFromTexture()
{
    return cv::Matx33d(1.0 / pxPerMm, 0.0, sheet.x + 0.5 / pxPerMm, 0.0, 1.0 / pxPerMm,
        sheet.y + 0.5 / pxPerMm, 0.0, 0.0, 1.0);
}

// The square around a marker that nothing else may touch, in board millimetres.
cv::Rect2d keepClear(const cv::Point3f& centre)
{
    const double half = markerSide / 2 + markerClearance;
    return cv::Rect2d(centre.x - half, centre.y - half, 2 * half, 2 * half);
}

// Drawing on the board texture in board millimetres. Every stroke first claims its bounding box, which must
// stay clear of the markers: a letter or a line touching a marker would change the nest the rectification
// looks for.
void claim(const cv::Rect2d& area)
{
    for (const cv::Point3f& centre : CameraScene::markerCentresOnBoard())
        CV_Assert((keepClear(centre) & area).area() <= 0.0);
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

cv::Point shifted(cv::Point2d texture)
{
    return cv::Point(cvRound(texture.x * (1 << subpixelBits)), cvRound(texture.y * (1 << subpixelBits)));
}

cv::Point subpixel(cv::Point2d mm) { return shifted(toTexture(mm)); }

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

// A straight stroke with round ends, as one convex outline.
std::vector<cv::Point2d> capsule(cv::Point2d from, cv::Point2d to, double radius)
{
    const double length = cv::norm(to - from);
    const cv::Point2d along = length > 1e-9 ? (to - from) / length : cv::Point2d(1.0, 0.0);
    const cv::Point2d across(-along.y, along.x);
    constexpr int steps = 8;
    std::vector<cv::Point2d> outline;
    for (int end = 0; end < 2; ++end) {
        const cv::Point2d centre = end == 0 ? to : from;
        for (int i = 0; i <= steps; ++i) {
            const double angle = CV_PI * (double(i) / steps - 0.5) + end * CV_PI;
            outline.push_back(centre + radius * (std::cos(angle) * along + std::sin(angle) * across));
        }
    }
    return outline;
}

// The part of a segment inside a rectangle (Liang and Barsky's clipping); false if none is.
bool clipSegment(cv::Point2d& from, cv::Point2d& to, const cv::Rect2d& box)
{
    const cv::Point2d d = to - from;
    double enter = 0.0, leave = 1.0;
    const double p[4] = { -d.x, d.x, -d.y, d.y };
    const double q[4]
        = { from.x - box.x, box.x + box.width - from.x, from.y - box.y, box.y + box.height - from.y };
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0.0) {
            if (q[i] < 0.0)
                return false;
            continue;
        }
        const double t = q[i] / p[i];
        if (p[i] < 0.0)
            enter = std::max(enter, t);
        else
            leave = std::min(leave, t);
    }
    if (enter > leave)
        return false;
    const cv::Point2d start = from;
    from = start + enter * d;
    to = start + leave * d;
    return true;
}

cv::Mat drawBoard(const cv::Rect2d& material)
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

    // The material lies over the print; only the part on the board shows.
    if (!material.empty()) {
        const cv::Rect2d onBoard
            = cv::Rect2d(CameraScene::boardFromMachine(material.tl() + cv::Point2d(0, material.height)),
                  material.size())
            & sheet;
        drawPolygon(board,
            { onBoard.tl(), cv::Point2d(onBoard.x + onBoard.width, onBoard.y), onBoard.br(),
                cv::Point2d(onBoard.x, onBoard.y + onBoard.height) },
            materialColour);
    }

    for (const cv::Point3f& centre : CameraScene::markerCentresOnBoard())
        marker(board, cv::Point2d(centre.x, centre.y));
    return board;
}

} // namespace

CameraScene::CameraScene(const CameraSceneOptions& options)
    : sceneOptions(options)
{
    const QString problem = options.material.empty() ? QString() : materialProblem(options.material);
    if (!problem.isEmpty())
        CV_Error(cv::Error::StsBadArg, problem.toStdString());
    if (!options.checkerboardPoses.empty()
        && !(options.checkerboardInner.width >= 2 && options.checkerboardInner.height >= 2
            && std::isfinite(options.checkerboardSquareMm) && options.checkerboardSquareMm > 0.0))
        CV_Error(cv::Error::StsBadArg, "a checkerboard needs at least 2 x 2 inner corners and squares above 0 mm");
    board = drawBoard(options.material);
    sceneOptions.blurPerMm = std::max(0.0, sceneOptions.blurPerMm);
    sceneOptions.jpegQuality = std::clamp(sceneOptions.jpegQuality, 1, 100);
    if (sceneOptions.fisheye) {
        cv::Mat mapX, mapY;
        fisheyeMaps(mapX, mapY);
        // The fixed-point form is what cv::remap works in anyway: half the memory, and no conversion on each
        // use.
        cv::convertMaps(mapX, mapY, textureXY, textureFraction, CV_16SC2);
    } else {
        pinholeMaps();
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
// piece are sampled again; the lens, pinhole or fisheye, bends it as it bends the print.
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

cv::Point2d CameraScene::imagePointOfMachine(cv::Point2d machineMm) const
{
    const cv::Point2d onBoard = boardFromMachine(machineMm);
    const std::vector<cv::Point3d> points { cv::Point3d(onBoard.x, onBoard.y, 0.0) };
    std::vector<cv::Point2d> seen;
    if (sceneOptions.fisheye)
        cv::fisheye::projectPoints(
            points, seen, cv::Mat(poseRvec), cv::Mat(poseTvec), sceneOptions.lensCamera, sceneOptions.lensDistortion);
    else
        cv::projectPoints(points, poseRvec, poseTvec, cameraMatrix(), cv::noArray(), seen);
    return seen.front();
}

QString CameraScene::materialProblem(const cv::Rect2d& material)
{
    const auto text = [](double mm) { return QString::number(mm, 'g', 6); };
    if (!std::isfinite(material.x) || !std::isfinite(material.y) || !std::isfinite(material.width)
        || !std::isfinite(material.height))
        return QStringLiteral("its position and size must be finite numbers");
    if (!(material.width > 0.0 && material.height > 0.0))
        return QStringLiteral("its width and height must be above 0 mm");
    const cv::Rect2d onBoard(
        boardFromMachine(material.tl() + cv::Point2d(0, material.height)), material.size());
    if ((onBoard & sheet).area() <= 0.0) {
        const cv::Point2d low = machineFromBoard(cv::Point2d(sheet.x, sheet.y + sheet.height));
        const cv::Point2d high = machineFromBoard(cv::Point2d(sheet.x + sheet.width, sheet.y));
        return QStringLiteral("it lies off the board, which spans X %1 to %2 and Y %3 to %4 mm")
            .arg(text(low.x), text(high.x), text(low.y), text(high.y));
    }
    for (const cv::Point3f& centre : markerCentresOnBoard()) {
        if ((keepClear(centre) & onBoard).area() > 0.0) {
            const cv::Point2d marker = machineFromBoard(cv::Point2d(centre.x, centre.y));
            return QStringLiteral("it would cover the marker at X %1, Y %2 mm or come within %3 mm of it")
                .arg(text(marker.x), text(marker.y), text(markerClearance));
        }
    }
    return QString();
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

// The camera pixels whose samples may fall in a rectangle of texture pixels: the bounds of its outline as the
// camera sees it (a rectangle's picture through the lens is bounded by the picture of its edges), a pixel
// more for bilinear sampling and one for rounding.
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
    std::vector<cv::Point2d> seen;
    if (sceneOptions.fisheye) {
        std::vector<cv::Point3d> onBoard;
        const cv::Matx33d toBoard = boardFromTexture();
        for (const cv::Point2d& p : outline) {
            const cv::Vec3d b = toBoard * cv::Vec3d(p.x, p.y, 1.0);
            onBoard.emplace_back(b[0], b[1], 0.0);
        }
        cv::fisheye::projectPoints(
            onBoard, seen, cv::Mat(poseRvec), cv::Mat(poseTvec), sceneOptions.lensCamera, sceneOptions.lensDistortion);
    } else {
        cv::perspectiveTransform(outline, seen, imageFromTexture(cameraMatrix()));
    }
    const cv::Rect2d box = bounds(seen, 0.0);
    const int left = cvFloor(box.x), top = cvFloor(box.y);
    const cv::Rect around(left - 2, top - 2, cvCeil(box.x + box.width) - left + 5, cvCeil(box.y + box.height) - top + 5);
    return around & cv::Rect(0, 0, width, height);
}

// The samples cv::warpPerspective takes with the same homography, to the same fraction of a texture pixel, so
// that the pinhole picture is the one a warp of the whole board gives.
void CameraScene::pinholeMaps()
{
    cv::Mat inverse;
    cv::invert(cv::Mat(imageFromTexture(cameraMatrix())), inverse);
    const double* m = inverse.ptr<double>();
    constexpr int steps = cv::INTER_TAB_SIZE;
    textureXY.create(height, width, CV_16SC2);
    textureFraction.create(height, width, CV_16UC1);
    for (int y = 0; y < height; ++y) {
        cv::Vec2s* xy = textureXY.ptr<cv::Vec2s>(y);
        ushort* fraction = textureFraction.ptr<ushort>(y);
        const double x0 = m[1] * y + m[2], y0 = m[4] * y + m[5], w0 = m[7] * y + m[8];
        for (int x = 0; x < width; ++x) {
            double w = w0 + m[6] * x;
            w = w != 0.0 ? steps / w : 0.0;
            const int tx = cv::saturate_cast<int>((x0 + m[0] * x) * w);
            const int ty = cv::saturate_cast<int>((y0 + m[3] * x) * w);
            xy[x] = cv::Vec2s(cv::saturate_cast<short>(tx >> cv::INTER_BITS),
                cv::saturate_cast<short>(ty >> cv::INTER_BITS));
            fraction[x] = ushort((ty & (steps - 1)) * steps + (tx & (steps - 1)));
        }
    }
}

// Each fisheye pixel looks along the ray that cv::fisheye::undistortPoints gives for it, expressed in the
// pixels of the pinhole picture with the undistorted camera matrix; that is the picture the application's
// undistortion recovers. The pinhole picture is sampled straight from the board texture rather than from a
// rendered frame of it: the fisheye sees beyond that frame's edges, and one resampling keeps more detail than
// two.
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
    mapX.create(height, width, CV_32F);
    mapY.create(height, width, CV_32F);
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
}

namespace {

// The integral from 0 to u of a square wave of period 2 * square that is +1 on [0, square): a triangle
// wave.
double squareWaveIntegral(double u, double square)
{
    const double period = 2.0 * square;
    const double p = u - std::floor(u / period) * period;
    return p < square ? p : period - p;
}

// The mean, over [u - half, u + half], of the indicator of [low, high], and of that indicator times the
// square wave: the box filter that a pixel's footprint on the board applies, one axis at a time.
void filtered(double u, double half, double low, double high, double square, double& inside, double& wave)
{
    const double a = std::clamp(u - half, low, high), b = std::clamp(u + half, low, high);
    if (half < 1e-9) {
        const bool in = u >= low && u <= high;
        inside = in ? 1.0 : 0.0;
        wave = in ? (squareWaveIntegral(u + 1e-9, square) > squareWaveIntegral(u, square) ? 1.0 : -1.0) : 0.0;
        return;
    }
    inside = (b - a) / (2.0 * half);
    wave = (squareWaveIntegral(b, square) - squareWaveIntegral(a, square)) / (2.0 * half);
}

cv::Matx33d rotationOf(const cv::Vec3d& rvec)
{
    cv::Matx33d rotation;
    cv::Rodrigues(rvec, rotation);
    return rotation;
}

// The board's outline with its margin, in its own frame: inner corners (0, 0) to ((cols-1), (rows-1))
// squares, the squares one more all round and the white margin one more again.
std::vector<cv::Point3d> boardOutline(cv::Size inner, double square, int perEdge)
{
    const double left = -2.0 * square, top = -2.0 * square;
    const double right = (inner.width + 1) * square, bottom = (inner.height + 1) * square;
    std::vector<cv::Point3d> outline;
    for (int i = 0; i <= perEdge; ++i) {
        const double f = double(i) / perEdge;
        outline.emplace_back(left + f * (right - left), top, 0.0);
        outline.emplace_back(left + f * (right - left), bottom, 0.0);
        outline.emplace_back(left, top + f * (bottom - top), 0.0);
        outline.emplace_back(right, top + f * (bottom - top), 0.0);
    }
    return outline;
}

// Whether the whole board, margin included, lies at least `inset` pixels inside the frame through the
// constants' fisheye lens.
bool boardFits(const CheckerboardPose& pose, cv::Size inner, double square, double inset)
{
    const std::vector<cv::Point3d> outline = boardOutline(inner, square, 24);
    for (const cv::Point3d& p : outline) {
        const cv::Vec3d c = rotationOf(pose.rvec) * cv::Vec3d(p.x, p.y, p.z) + pose.tvec;
        if (!(c[2] > 1.0))
            return false;
    }
    std::vector<cv::Point2d> seen;
    cv::fisheye::projectPoints(outline, seen, cv::Mat(pose.rvec), cv::Mat(pose.tvec),
        CameraScene::fisheyeCameraMatrix(), CameraScene::fisheyeDistortion());
    for (const cv::Point2d& p : seen)
        if (!(p.x >= inset && p.y >= inset && p.x <= CameraScene::width - 1 - inset
                && p.y <= CameraScene::height - 1 - inset))
            return false;
    return true;
}

// The board tilted by tiltX and tiltY degrees about the camera's axes (and turned by roll about its own
// normal), its centre on the ray through the frame point centre + reach * (toward - centre) at `distance`
// mm, with reach as large as keeps the board inside the frame of the constants' fisheye lens.
CheckerboardPose heldToward(cv::Size inner, double square, cv::Point2d toward, double distance, double tiltX,
    double tiltY, double roll)
{
    const double degree = CV_PI / 180.0;
    cv::Matx33d rx, ry, rz;
    cv::Rodrigues(cv::Vec3d(tiltX * degree, 0, 0), rx);
    cv::Rodrigues(cv::Vec3d(0, tiltY * degree, 0), ry);
    cv::Rodrigues(cv::Vec3d(0, 0, roll * degree), rz);
    const cv::Matx33d rotation = rx * ry * rz;
    cv::Vec3d rvec;
    cv::Rodrigues(rotation, rvec);
    const cv::Vec3d middle((inner.width - 1) * square / 2.0, (inner.height - 1) * square / 2.0, 0.0);
    const cv::Point2d centre(CameraScene::width / 2.0, CameraScene::height / 2.0);
    const auto at = [&](double reach, double z) {
        const std::vector<cv::Point2d> target { centre + reach * (toward - centre) };
        std::vector<cv::Point2d> ray;
        cv::fisheye::undistortPoints(
            target, ray, CameraScene::fisheyeCameraMatrix(), CameraScene::fisheyeDistortion());
        return CheckerboardPose { rvec, z * cv::Vec3d(ray[0].x, ray[0].y, 1.0) - rotation * middle };
    };
    constexpr double inset = 50.0;
    // A board too large for this distance is held further away until it fits in the middle.
    while (!boardFits(at(0.0, distance), inner, square, inset) && distance < 1e5)
        distance *= 1.1;
    double low = 0.0, high = 1.0;
    if (boardFits(at(1.0, distance), inner, square, inset))
        return at(1.0, distance);
    for (int i = 0; i < 30; ++i) {
        const double mid = (low + high) / 2.0;
        (boardFits(at(mid, distance), inner, square, inset) ? low : high) = mid;
    }
    return at(low, distance);
}

} // namespace

std::vector<CheckerboardPose> CameraScene::calibrationPoses(cv::Size inner, double squareMm)
{
    // Each spot of a 3 x 3 grid over the frame twice, near and far, tilted in turn about both axes, with
    // the board turned a little about its normal.
    const double w = width - 1.0, h = height - 1.0;
    struct View {
        double x, y, distance, tiltX, tiltY, roll;
    };
    const View views[] = {
        { 0, 0, 420, 25, -30, 5 },
        { 0.5, 0, 300, 35, 0, -4 },
        { 1, 0, 400, 20, 30, 3 },
        { 0, 0.5, 320, 0, -35, -6 },
        { 0.5, 0.5, 250, 0, 0, 0 },
        { 1, 0.5, 280, 5, 35, 4 },
        { 0, 1, 440, -25, -25, -3 },
        { 0.5, 1, 330, -35, 5, 6 },
        { 1, 1, 380, -20, 30, -5 },
        { 0, 0, 450, -20, 20, -2 },
        { 0.5, 0, 270, -10, -25, 7 },
        { 1, 0, 430, 30, -20, -7 },
        { 0, 0.5, 290, 30, 15, 2 },
        { 0.5, 0.5, 450, -30, -30, 10 },
        { 1, 0.5, 300, -30, -10, -10 },
        { 0, 1, 410, 15, 30, 4 },
        { 0.5, 1, 260, -25, -20, -4 },
        { 1, 1, 450, 25, -30, 8 },
    };
    std::vector<CheckerboardPose> poses;
    for (const View& v : views)
        poses.push_back(
            heldToward(inner, squareMm, cv::Point2d(v.x * w, v.y * h), v.distance, v.tiltX, v.tiltY, v.roll));
    return poses;
}

std::vector<CheckerboardPose> CameraScene::cornerPoses(cv::Size inner, double squareMm)
{
    std::vector<CheckerboardPose> poses;
    const double tilts[][2] = { { 25, -30 }, { -20, 20 }, { 30, 10 }, { 0, -35 }, { -30, -15 }, { 15, 25 } };
    for (int i = 0; i < 6; ++i)
        poses.push_back(heldToward(
            inner, squareMm, cv::Point2d(0, 0), 400 + 10 * i, tilts[i][0], tilts[i][1], 6.0 * (i - 3)));
    return poses;
}

CheckerboardPose CameraScene::poseOutOfView()
{
    // About 80 degrees off the camera's axis: beyond the fisheye's field as well as the pinhole's.
    return CheckerboardPose { cv::Vec3d(0, 0, 0), cv::Vec3d(2500.0, 0.0, 400.0) };
}

std::vector<cv::Point2f> CameraScene::checkerboardCornersInImage(int pose) const
{
    const CheckerboardPose& held = sceneOptions.checkerboardPoses.at(size_t(pose));
    const double square = sceneOptions.checkerboardSquareMm;
    std::vector<cv::Point3d> corners;
    for (int row = 0; row < sceneOptions.checkerboardInner.height; ++row)
        for (int col = 0; col < sceneOptions.checkerboardInner.width; ++col)
            corners.emplace_back(col * square, row * square, 0.0);
    std::vector<cv::Point2d> seen;
    if (sceneOptions.fisheye)
        cv::fisheye::projectPoints(corners, seen, cv::Mat(held.rvec), cv::Mat(held.tvec), sceneOptions.lensCamera,
            sceneOptions.lensDistortion);
    else
        cv::projectPoints(corners, held.rvec, held.tvec, cameraMatrix(), cv::noArray(), seen);
    return std::vector<cv::Point2f>(seen.begin(), seen.end());
}

void CameraScene::drawCheckerboard(cv::Mat& picture, int pose) const
{
    std::shared_ptr<const HeldBoard> held;
    {
        const std::lock_guard<std::mutex> lock(*cacheLock);
        if (heldBoards.size() != sceneOptions.checkerboardPoses.size())
            heldBoards.assign(sceneOptions.checkerboardPoses.size(), nullptr);
        held = heldBoards[size_t(pose)];
        if (!held) {
            held = std::make_shared<const HeldBoard>(heldBoard(sceneOptions.checkerboardPoses[size_t(pose)]));
            heldBoards[size_t(pose)] = held;
        }
    }
    if (held->area.empty())
        return;
    cv::Mat out = picture(held->area);
    for (int y = 0; y < out.rows; ++y) {
        cv::Vec3b* o = out.ptr<cv::Vec3b>(y);
        const uchar* g = held->grey.ptr<uchar>(y);
        const uchar* a = held->coverage.ptr<uchar>(y);
        for (int x = 0; x < out.cols; ++x) {
            if (a[x] == 0)
                continue;
            for (int c = 0; c < 3; ++c)
                o[x][c] = uchar((g[x] * a[x] + o[x][c] * (255 - a[x]) + 127) / 255);
        }
    }
}

// Each camera pixel's ray meets the board's plane; the pixel's footprint there, from its neighbours' rays,
// box-filters the squares and the board's edge, so that edges are smooth and every corner lies exactly where
// the lens puts it.
CameraScene::HeldBoard CameraScene::heldBoard(const CheckerboardPose& pose) const
{
    if (rays.empty()) {
        std::vector<cv::Point2d> pixels;
        pixels.reserve(size_t(width) * height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                pixels.emplace_back(x, y);
        std::vector<cv::Point2d> directions;
        if (sceneOptions.fisheye)
            cv::fisheye::undistortPoints(pixels, directions, sceneOptions.lensCamera, sceneOptions.lensDistortion,
                cv::noArray(), cv::noArray(),
                cv::TermCriteria(cv::TermCriteria::MAX_ITER + cv::TermCriteria::EPS, 40, 1e-12));
        else
            cv::undistortPoints(pixels, directions, cameraMatrix(), cv::noArray());
        rays = cv::Mat(height, width, CV_64FC2);
        rayValid = cv::Mat(height, width, CV_8U);
        for (int y = 0; y < height; ++y) {
            cv::Vec2d* r = rays.ptr<cv::Vec2d>(y);
            uchar* v = rayValid.ptr<uchar>(y);
            for (int x = 0; x < width; ++x) {
                const cv::Point2d& d = directions[size_t(y) * width + x];
                v[x] = std::isfinite(d.x) && std::isfinite(d.y) && std::abs(d.x) < 1e3 && std::abs(d.y) < 1e3;
                r[x] = v[x] ? cv::Vec2d(d.x, d.y) : cv::Vec2d(0, 0);
            }
        }
    }

    // The board point each pixel sees: ray s * (x, y, 1) meets the plane n . p = n . t.
    const cv::Matx33d rotation = rotationOf(pose.rvec);
    const cv::Vec3d normal(rotation(0, 2), rotation(1, 2), rotation(2, 2));
    const cv::Vec3d ex(rotation(0, 0), rotation(1, 0), rotation(2, 0));
    const cv::Vec3d ey(rotation(0, 1), rotation(1, 1), rotation(2, 1));
    const double offset = normal.dot(pose.tvec);
    cv::Mat board(height, width, CV_64FC2);
    cv::Mat hits(height, width, CV_8U);
    for (int y = 0; y < height; ++y) {
        const cv::Vec2d* r = rays.ptr<cv::Vec2d>(y);
        const uchar* v = rayValid.ptr<uchar>(y);
        cv::Vec2d* b = board.ptr<cv::Vec2d>(y);
        uchar* hit = hits.ptr<uchar>(y);
        for (int x = 0; x < width; ++x) {
            const cv::Vec3d d(r[x][0], r[x][1], 1.0);
            const double along = normal.dot(d);
            const double s = along != 0.0 ? offset / along : -1.0;
            hit[x] = v[x] && s > 0.0;
            const cv::Vec3d p = s * d - pose.tvec;
            b[x] = hit[x] ? cv::Vec2d(ex.dot(p), ey.dot(p)) : cv::Vec2d(0, 0);
        }
    }

    const double square = sceneOptions.checkerboardSquareMm;
    const cv::Size inner = sceneOptions.checkerboardInner;
    const double squaresLow = -square, squaresHighX = inner.width * square, squaresHighY = inner.height * square;
    const double marginLow = -2 * square, marginHighX = (inner.width + 1) * square,
                 marginHighY = (inner.height + 1) * square;
    cv::Mat grey(height, width, CV_8U, cv::Scalar(0));
    cv::Mat coverage(height, width, CV_8U, cv::Scalar(0));
    for (int y = 0; y < height; ++y) {
        const int up = std::max(0, y - 1), down = std::min(height - 1, y + 1);
        const cv::Vec2d* b = board.ptr<cv::Vec2d>(y);
        const cv::Vec2d* bUp = board.ptr<cv::Vec2d>(up);
        const cv::Vec2d* bDown = board.ptr<cv::Vec2d>(down);
        const uchar* hit = hits.ptr<uchar>(y);
        const uchar* hitUp = hits.ptr<uchar>(up);
        const uchar* hitDown = hits.ptr<uchar>(down);
        uchar* g = grey.ptr<uchar>(y);
        uchar* a = coverage.ptr<uchar>(y);
        for (int x = 0; x < width; ++x) {
            const int left = std::max(0, x - 1), right = std::min(width - 1, x + 1);
            if (!(hit[x] && hit[left] && hit[right] && hitUp[x] && hitDown[x]))
                continue;
            const double u = b[x][0], v = b[x][1];
            const cv::Vec2d dx = (b[right] - b[left]) / double(right - left);
            const cv::Vec2d dy = (bDown[x] - bUp[x]) / double(down - up);
            const double halfU = (std::abs(dx[0]) + std::abs(dy[0])) / 2.0;
            const double halfV = (std::abs(dx[1]) + std::abs(dy[1])) / 2.0;
            // Most pixels see the plane well away from the board.
            if (u + halfU < marginLow || u - halfU > marginHighX || v + halfV < marginLow
                || v - halfV > marginHighY)
                continue;
            double inMarginU, inMarginV, inSquaresU, inSquaresV, waveU, waveV, unused;
            filtered(u, halfU, marginLow, marginHighX, square, inMarginU, unused);
            filtered(v, halfV, marginLow, marginHighY, square, inMarginV, unused);
            filtered(u, halfU, squaresLow, squaresHighX, square, inSquaresU, waveU);
            filtered(v, halfV, squaresLow, squaresHighY, square, inSquaresV, waveV);
            // Black where the square waves agree: the square left of and above the first inner corner is
            // black.
            const double alpha = inMarginU * inMarginV;
            const double black = 0.5 * (inSquaresU * inSquaresV + waveU * waveV);
            if (alpha <= 0.0)
                continue;
            a[x] = cv::saturate_cast<uchar>(255.0 * alpha);
            g[x] = cv::saturate_cast<uchar>(255.0 * (1.0 - std::clamp(black / alpha, 0.0, 1.0)));
        }
    }
    HeldBoard held;
    held.area = cv::boundingRect(coverage);
    held.grey = grey(held.area).clone();
    held.coverage = coverage(held.area).clone();
    return held;
}
