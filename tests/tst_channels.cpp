// The image routines on fixtures whose answers are known from how they were drawn: two colours whose grey
// values depend on which channel carries which weight, outlines with features near the tracing's limits, and
// rectifications compared pixel for pixel with the work area sampled from the picture by a plain bilinear
// reference through the pose the markers were drawn for.

#include "outlines.h"
#include "pixelcompare.h"
#include "rectify.h"

#include <QtTest>
#include <algorithm>
#include <cmath>
#include <iostream>
#include <opencv2/imgproc.hpp>
#include <sstream>

using Outlines = std::vector<Polygon>;
Q_DECLARE_METATYPE(cv::Mat)
Q_DECLARE_METATYPE(Outlines)

class ChannelsTest : public QObject {
    Q_OBJECT
private slots:
    void routine_givesTheKnownAnswer_data();
    void routine_givesTheKnownAnswer();
};

namespace {
enum Routine { Binarize, Trace, Rectify };

// Two colours as channels 0, 1, 2 (and an opaque alpha). The routines weigh channel 0 as red (0.299) and
// channel 2 as blue (0.114), which makes `light` grey 154 and `dark` grey 64. Weighted the other way round
// (channel 0 as blue) they are 107 and 111: the dark one turns a shade lighter, too close to the light one
// for the rectification's local threshold (constant 10) to see any edge at all.
const cv::Scalar light(255, 132, 0, 255);
const cv::Scalar dark(0, 60, 255, 255);

// A square of the given side with a step of `step` pixels down in the middle of its top edge, as the corner
// points of its pixels: the left half of the top edge lies on y, the right half on y + step.
Polygon steppedSquare(int x, int y, int side, int step)
{
    const int middle = x + side / 2, right = x + side - 1, bottom = y + side - 1;
    return { { x, y }, { middle, y }, { middle, y + step }, { right, y + step }, { right, bottom },
        { x, bottom } };
}

// Six marker nests (sides 27, 45, 63: areas 9 : 25 : 49) centred on whole pixels where the pose camera sees
// the board's markers from straight above, 31/9 camera pixels to the board unit: 620 and 341 pixels from
// the centre. Sides are odd so that each centre is exactly the drawn one.
constexpr double pixelsPerUnit = 31.0 / 9.0;
std::vector<cv::Point> boardNests()
{
    std::vector<cv::Point> centres;
    for (const cv::Point3f& p : Rectification::boardPoints())
        centres.emplace_back(
            cvRound(800 + pixelsPerUnit * double(p.x)), cvRound(600 + pixelsPerUnit * double(p.y)));
    return centres;
}

void drawNest(cv::Mat& picture, cv::Point centre, const cv::Scalar& ink, const cv::Scalar& ground)
{
    for (int half : { 31, 22, 13 }) {
        const cv::Rect square(centre.x - half, centre.y - half, 2 * half + 1, 2 * half + 1);
        cv::rectangle(picture, square, half == 22 ? ground : ink, cv::FILLED);
    }
}

// Smooth coloured waves over the work area's rectangle (and a margin), steep enough (up to about 25 levels a
// pixel) that sampling the nearest pixel instead of interpolating shows, with no edges for the markers'
// threshold to find nests in.
void drawWaves(cv::Mat& picture)
{
    const cv::Rect area(270, 245, 1060, 710);
    for (int y = area.y; y < area.br().y; ++y) {
        for (int x = area.x; x < area.br().x; ++x) {
            const double wave = std::sin(x / 4.0) * std::cos(y / 7.0);
            const double other = std::cos(x / 6.0 + y / 5.0);
            for (int c = 0; c < 3; ++c) {
                const double value = 128 + (c == 1 ? 60 * other : (c == 0 ? 100 : -100) * wave);
                picture.ptr<uchar>(y)[x * picture.channels() + c] = cv::saturate_cast<uchar>(value);
            }
        }
    }
}

// The rectified work area at scale 1 in the marker plane, by a naive reference: output pixel (u, v) shows
// board point (u - 150, v - 99), which the camera above the nests sees 31/9 times as far from the picture's
// centre (800, 600); each channel is interpolated there bilinearly from the four pixels around it.
cv::Mat workAreaSampled(const cv::Mat& picture)
{
    cv::Mat expected(198, 300, picture.type());
    const int channels = picture.channels();
    for (int v = 0; v < expected.rows; ++v) {
        for (int u = 0; u < expected.cols; ++u) {
            const double x = 800 + pixelsPerUnit * (u - 150), y = 600 + pixelsPerUnit * (v - 99);
            const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
            const double fx = x - x0, fy = y - y0;
            for (int c = 0; c < channels; ++c) {
                const auto at
                    = [&](int xi, int yi) { return double(picture.ptr<uchar>(yi)[xi * channels + c]); };
                const double top = at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx;
                const double bottom = at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx;
                expected.ptr<uchar>(v)[u * channels + c]
                    = cv::saturate_cast<uchar>(top * (1 - fy) + bottom * fy);
            }
        }
    }
    return expected;
}

// Shortest distance from a point to a closed polygon's outline.
double distanceToOutline(const Polygon& polygon, cv::Point point)
{
    std::vector<cv::Point2f> contour(polygon.begin(), polygon.end());
    return std::abs(cv::pointPolygonTest(contour, cv::Point2f(point), true));
}

QString describe(const Polygon& polygon)
{
    QStringList points;
    for (const cv::Point& p : polygon)
        points << QStringLiteral("(%1, %2)").arg(p.x).arg(p.y);
    return points.join(QLatin1Char(' '));
}

// Whether a traced polygon is the expected outline, point for point: every traced vertex lies on the
// expected outline and every expected corner has a traced vertex, each within the tolerance in pixels.
bool sameOutline(const Polygon& traced, const Polygon& expected, double tolerance)
{
    for (const cv::Point& p : traced) {
        if (distanceToOutline(expected, p) > tolerance)
            return false;
    }
    for (const cv::Point& corner : expected) {
        const auto nearest = std::min_element(traced.begin(), traced.end(),
            [&](cv::Point a, cv::Point b) { return cv::norm(a - corner) < cv::norm(b - corner); });
        if (nearest == traced.end() || cv::norm(*nearest - corner) > tolerance)
            return false;
    }
    return true;
}

// Captures what a call writes to standard output (a failed rectification reports there).
struct CoutCapture {
    std::ostringstream text;
    std::streambuf* previous = std::cout.rdbuf(text.rdbuf());
    ~CoutCapture() { std::cout.rdbuf(previous); }
};
}

void ChannelsTest::routine_givesTheKnownAnswer_data()
{
    QTest::addColumn<int>("routine");
    QTest::addColumn<cv::Mat>("input");
    QTest::addColumn<cv::Mat>("expectedImage"); // Binarize and Rectify
    QTest::addColumn<Outlines>("expectedOutlines"); // Trace, at all levels
    QTest::addColumn<double>("tolerance"); // grey levels for images, pixels for outlines

    // Binarization, pixel for pixel: the light colour is the lighter grey, so it alone becomes 255. The four-
    // channel form has an alpha of noise, which must weigh nothing.
    {
        cv::Mat picture(90, 120, CV_8UC3, light);
        cv::Mat expected(picture.size(), CV_8UC1, cv::Scalar(255));
        const auto shape = [&](auto draw) {
            draw(picture, dark);
            draw(expected, cv::Scalar(0));
        };
        shape([](cv::Mat& m, const cv::Scalar& s) {
            cv::rectangle(m, cv::Rect(10, 10, 40, 25), s, cv::FILLED);
        });
        shape([](cv::Mat& m, const cv::Scalar& s) { cv::circle(m, cv::Point(85, 50), 22, s, cv::FILLED); });
        shape(
            [](cv::Mat& m, const cv::Scalar& s) { cv::line(m, cv::Point(5, 80), cv::Point(115, 70), s, 3); });
        QTest::newRow("binarize: three channels")
            << int(Binarize) << picture << expected << Outlines() << 0.0;
        cv::Mat withAlpha, alpha(picture.size(), CV_8UC1);
        cv::randu(alpha, cv::Scalar(0), cv::Scalar(256));
        // Channels 0 to 2 copied in order, then the alpha replaced by noise.
        cv::cvtColor(picture, withAlpha, cv::COLOR_BGR2BGRA);
        cv::mixChannels(std::vector<cv::Mat> { alpha }, std::vector<cv::Mat> { withAlpha }, { 0, 3 });
        QTest::newRow("binarize: four channels, alpha ignored")
            << int(Binarize) << withAlpha << expected << Outlines() << 0.0;
    }

    // Tracing, point for point: 24 dark squares, each with a step of 6 pixels in its top edge, on the light
    // ground. Traced at twice the size, their summed outline (about 18900 pixels there) sets the
    // simplification tolerance near 1.9 pixels; the step's corners lie 6 of those pixels off the line between
    // the edge's ends, so they stay, where ten times the tolerance would simplify them away.
    {
        cv::Mat picture(768, 1024, CV_8UC3, light);
        Outlines squares;
        for (int row = 0; row < 4; ++row) {
            for (int column = 0; column < 6; ++column) {
                squares.push_back(steppedSquare(40 + 160 * column, 40 + 180 * row, 100, 6));
                cv::fillPoly(picture, std::vector<Polygon> { squares.back() }, dark);
            }
        }
        QTest::newRow("trace: coloured squares with a step")
            << int(Trace) << picture << cv::Mat() << squares << 2.0;
    }
    // Two dark pixels touching at a corner, traced at 32 times the size. Cubic interpolation between them
    // gives 0.705 * 40 + 0.295 * 255 = 103 at the point where they touch (the light ring around them pulls it
    // down): darker than the threshold, so they are one shape. Linear interpolation would give their plain
    // mean there, 148, and two shapes. The dark left half keeps the threshold near the middle grey.
    {
        cv::Mat picture(48, 64, CV_8UC1, cv::Scalar(255));
        picture.colRange(0, 32).setTo(0);
        picture.at<uchar>(23, 47) = 40;
        picture.at<uchar>(24, 48) = 40;
        const Outlines expected { { { 0, 0 }, { 32, 0 }, { 32, 48 }, { 0, 48 } },
            { { 47, 23 }, { 48, 24 } } };
        QTest::newRow("trace: diagonal pair joined by cubic interpolation")
            << int(Trace) << picture << cv::Mat() << expected << 1.5;
    }

    // Rectification, pixel for pixel, against the reference sampling of the same picture. The markers are
    // drawn in the two colours: only the routine's channel weights give them edges.
    {
        cv::Mat picture(1200, 1600, CV_8UC3, light);
        drawWaves(picture);
        for (const cv::Point& centre : boardNests())
            drawNest(picture, centre, dark, light);
        QTest::newRow("rectify: coloured markers")
            << int(Rectify) << picture << workAreaSampled(picture) << Outlines() << 2.0;
    }
    // Twenty nests on a grey four-channel picture: the board's six, one above the left column and one below
    // the right column, in line with them (their candidates start at the same x), and twelve between the
    // columns. More than sixteen, so that a sort which is not stable reorders the ties. Candidates come in
    // the order cv::findContours lists the nests, bottom to top, and the stable sort keeps that order among
    // equal x: the nest above the left column comes after the board's three and is dropped, as is the one
    // below the right column, which comes before the board's three there.
    {
        const cv::Scalar ground = cv::Scalar::all(230), ink = cv::Scalar::all(30);
        cv::Mat picture(1200, 1600, CV_8UC4, ground);
        drawWaves(picture);
        std::vector<cv::Point> nests = boardNests();
        nests.emplace_back(180, 100);
        nests.emplace_back(1420, 1100);
        for (int i = 0; i < 6; ++i) {
            nests.emplace_back(330 + 190 * i, 100);
            nests.emplace_back(330 + 190 * i, 1100);
        }
        for (const cv::Point& centre : nests)
            drawNest(picture, centre, ink, ground);
        QTest::newRow("rectify: twenty candidates with ties")
            << int(Rectify) << picture << workAreaSampled(picture) << Outlines() << 2.0;
    }
}

void ChannelsTest::routine_givesTheKnownAnswer()
{
    QFETCH(int, routine);
    QFETCH(cv::Mat, input);
    QFETCH(cv::Mat, expectedImage);
    QFETCH(Outlines, expectedOutlines);
    QFETCH(double, tolerance);
    const cv::Mat before = input.clone();

    if (routine == Trace) {
        const Outlines traced = traceOutlines(input, 0);
        QStringList tracedText;
        for (const Polygon& p : traced)
            tracedText << describe(p);
        QVERIFY2(traced.size() == expectedOutlines.size(),
            qPrintable(QStringLiteral("%1 outlines traced: %2")
                           .arg(traced.size())
                           .arg(tracedText.join(QStringLiteral("; ")))));
        std::vector<bool> used(traced.size(), false);
        for (const Polygon& expected : expectedOutlines) {
            size_t match = 0;
            while (match < traced.size() && (used[match] || !sameOutline(traced[match], expected, tolerance)))
                ++match;
            QVERIFY2(match < traced.size(),
                qPrintable(QStringLiteral("no outline traced for %1; traced: %2")
                               .arg(describe(expected), tracedText.join(QStringLiteral("; ")))));
            used[match] = true;
        }
    } else {
        cv::Mat result;
        if (routine == Binarize) {
            result = binarizeOtsu(input);
        } else {
            bool ok = false;
            RectificationReport report;
            CoutCapture out;
            result = rectifyFromMarkers(input, 1.0f, 0.0f, ok, &report);
            QVERIFY2(ok, qPrintable(QString::fromStdString(out.text.str())));
            QCOMPARE(report.markersFound, 6);
            // The nests are centred exactly where the pose camera sees the board's markers.
            QVERIFY2(
                report.rmsErrorPx < 0.05, qPrintable(QStringLiteral("rms %1 px").arg(report.rmsErrorPx)));
        }
        const PixelDifference difference = comparePixels(result, expectedImage);
        QVERIFY2(difference.worst <= tolerance, qPrintable(difference.describe(result, expectedImage)));
    }
    QCOMPARE(comparePixels(input, before).worst, 0.0); // the caller's picture is left as it was
}

QTEST_GUILESS_MAIN(ChannelsTest)
#include "tst_channels.moc"
