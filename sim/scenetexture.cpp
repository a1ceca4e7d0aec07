// The board the emulated camera looks at, drawn top-down as a texture: wood, fine print, focus stars, bar
// groups, rulers and the six rectification markers, and the material sheet over them.

#include "camerascene.h"
#include "scenedetail.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

namespace scenedetail {
namespace {

// One step of the marker's nested squares: sides 3a, 5a and 7a.
constexpr double markerStep = 3.0;
constexpr double markerSide = 7 * markerStep;

// Blue, green, red.
const cv::Scalar woodColour(165, 200, 225);
const cv::Scalar inkColour(40, 36, 38);
const cv::Scalar pencilColour(110, 118, 124);
const cv::Scalar markerDark(30, 28, 28);
const cv::Scalar markerLight(232, 236, 238);
// Pale birch plywood for the material sheet: plain, so that burns on it stand out.
const cv::Scalar materialColour(196, 222, 236);

} // namespace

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

cv::Rect2d keepClear(const cv::Point3f& centre)
{
    const double half = markerSide / 2 + markerClearance;
    return cv::Rect2d(centre.x - half, centre.y - half, 2 * half, 2 * half);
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

cv::Point shifted(cv::Point2d texture)
{
    return cv::Point(cvRound(texture.x * (1 << subpixelBits)), cvRound(texture.y * (1 << subpixelBits)));
}

namespace {

// Drawing on the board texture in board millimetres. Every stroke first claims its bounding box, which must
// stay clear of the markers: a letter or a line touching a marker would change the nest the rectification
// looks for.
void claim(const cv::Rect2d& area)
{
    for (const cv::Point3f& centre : CameraScene::markerCentresOnBoard())
        CV_Assert((keepClear(centre) & area).area() <= 0.0);
}

cv::Point subpixel(cv::Point2d mm) { return shifted(toTexture(mm)); }

void drawLine(cv::Mat& board, cv::Point2d from, cv::Point2d to, double widthMm, const cv::Scalar& colour)
{
    claim(bounds({ from, to }, widthMm / 2));
    cv::line(board, subpixel(from), subpixel(to), colour, std::max(1, cvRound(widthMm * pxPerMm)),
        cv::LINE_AA, subpixelBits);
}

} // namespace

void drawPolygon(cv::Mat& board, const std::vector<cv::Point2d>& corners, const cv::Scalar& colour)
{
    claim(bounds(corners, 0.0));
    std::vector<cv::Point> points;
    for (const cv::Point2d& corner : corners)
        points.push_back(subpixel(corner));
    cv::fillConvexPoly(board, points, colour, cv::LINE_AA, subpixelBits);
}

namespace {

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

} // namespace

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

} // namespace scenedetail
