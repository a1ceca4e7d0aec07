// Tracing that keeps the shape: holes, small shapes, the tolerance, the pixel-centre convention and the SVG.

#include "shapetracing.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <QtTest>
#include <cmath>
#include <opencv2/imgproc.hpp>

using Outlines = std::vector<ShapeTracing::Outline>;

class ShapeTracingTest : public QObject {
    Q_OBJECT
private slots:
    void letter_keepsHolesAndCoversItsShape_data();
    void letter_keepsHolesAndCoversItsShape();
    void busyPicture_keepsSmallShapes();
    void circle_withinToleranceAndHalfAPixel_data();
    void circle_withinToleranceAndHalfAPixel();
    void rectangle_outlineOnThePixelEdges_data();
    void rectangle_outlineOnThePixelEdges();
    void levels_keepDepthsAndParents_data();
    void levels_keepDepthsAndParents();
    void nesting_followsPixelConnectivity_data();
    void nesting_followsPixelConnectivity();
    void oddPictures_giveSensibleOutlines_data();
    void oddPictures_giveSensibleOutlines();
    void wrongKindOfPicture_isRefused();
};

namespace {
// Dark pixels (255) of a grey picture.
cv::Mat darkOf(const QImage& grey)
{
    const cv::Mat view(grey.height(), grey.width(), CV_8UC1, const_cast<uchar*>(grey.constBits()),
        size_t(grey.bytesPerLine()));
    cv::Mat dark;
    cv::threshold(view, dark, 127, 255, cv::THRESH_BINARY_INV);
    return dark;
}

// A picture drawn without antialiasing into grey and split at mid-grey: dark (0) shapes on white.
QImage drawn(QSize size, const std::function<void(QPainter&)>& draw)
{
    QImage image(size, QImage::Format_Grayscale8);
    image.fill(Qt::white);
    QPainter painter(&image);
    draw(painter);
    return image;
}

cv::Mat matOf(const QImage& grey)
{
    return cv::Mat(grey.height(), grey.width(), CV_8UC1, const_cast<uchar*>(grey.constBits()),
        size_t(grey.bytesPerLine()))
        .clone();
}

// The outlines filled back even-odd, as dark pixels: a pixel is dark when its centre is inside.
cv::Mat filledBack(const Outlines& outlines, QSize size)
{
    QPainterPath path;
    path.setFillRule(Qt::OddEvenFill);
    for (const ShapeTracing::Outline& outline : outlines) {
        QPolygonF polygon;
        for (const cv::Point2f& p : outline.points)
            polygon << QPointF(p.x, p.y);
        path.addPolygon(polygon);
        path.closeSubpath();
    }
    return darkOf(drawn(size, [&](QPainter& painter) {
        painter.translate(0.5, 0.5); // pixel (i, j) is centred on (i, j)
        painter.fillPath(path, Qt::black);
    }));
}

// The SVG rendered back by Qt's SVG renderer into a picture of the traced one's size.
cv::Mat renderedBack(const QByteArray& svg, QSize size)
{
    QSvgRenderer renderer(svg);
    if (!renderer.isValid())
        return {};
    return darkOf(drawn(size, [&](QPainter& painter) { renderer.render(&painter); }));
}

double intersectionOverUnion(const cv::Mat& a, const cv::Mat& b)
{
    const int both = cv::countNonZero(a & b), either = cv::countNonZero(a | b);
    return either ? double(both) / either : 1.0;
}

// The smallest box holding every point of an outline.
cv::Rect2f boxOf(const PolygonF& points)
{
    float left = HUGE_VALF, right = -HUGE_VALF, top = HUGE_VALF, bottom = -HUGE_VALF;
    for (const cv::Point2f& p : points) {
        left = std::min(left, p.x);
        right = std::max(right, p.x);
        top = std::min(top, p.y);
        bottom = std::max(bottom, p.y);
    }
    return { left, top, right - left, bottom - top };
}

double distanceToSegment(const cv::Point2f& p, const cv::Point2f& a, const cv::Point2f& b)
{
    const cv::Point2f ab = b - a;
    const double t = std::clamp(double((p - a).dot(ab)) / std::max(1e-12, double(ab.dot(ab))), 0.0, 1.0);
    return cv::norm(p - (a + ab * float(t)));
}
}

void ShapeTracingTest::letter_keepsHolesAndCoversItsShape_data()
{
    QTest::addColumn<QString>("letter");
    QTest::addColumn<int>("holes");
    QTest::addColumn<int>("pixelSize");
    QTest::newRow("O, large") << "O" << 1 << 300;
    QTest::newRow("B, large") << "B" << 2 << 300;
    QTest::newRow("8, large") << "8" << 2 << 300;
    QTest::newRow("A, small") << "A" << 1 << 40;
    QTest::newRow("e, small") << "e" << 1 << 24;
}

// A letter comes back with its holes, as holes of the letter, and filled back (from the outlines, and from
// the SVG through Qt's renderer, in pixels and in millimetres) it covers what it was drawn as.
void ShapeTracingTest::letter_keepsHolesAndCoversItsShape()
{
    QFETCH(QString, letter);
    QFETCH(int, holes);
    QFETCH(int, pixelSize);
    const QSize size(pixelSize * 3 / 2, pixelSize * 3 / 2);
    const QImage picture = drawn(size, [&](QPainter& painter) {
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setBold(true);
        font.setPixelSize(pixelSize);
        font.setStyleStrategy(QFont::NoAntialias);
        painter.setFont(font);
        painter.drawText(QRect(QPoint(0, 0), size), Qt::AlignCenter, letter);
    });
    const cv::Mat dark = darkOf(picture);
    const ShapeTracing tracing(0.1);
    const Outlines outlines = tracing.trace(matOf(picture));
    QCOMPARE(ShapeTracing::shapeCount(outlines), 1);
    QCOMPARE(int(outlines.size()) - 1, holes);
    for (const ShapeTracing::Outline& outline : outlines) {
        QCOMPARE(outline.isHole(), outline.parent >= 0);
        if (outline.isHole())
            QCOMPARE(outline.parent, 0);
    }
    const double fromOutlines = intersectionOverUnion(filledBack(outlines, size), dark);
    QVERIFY2(fromOutlines > 0.95, qPrintable(QString::number(fromOutlines)));
    for (double mmPerPixel : { 0.0, 0.25 }) {
        const cv::Mat rendered = renderedBack(ShapeTracing::toSvg(outlines, size, mmPerPixel), size);
        QVERIFY(!rendered.empty());
        const double fromSvg = intersectionOverUnion(rendered, dark);
        QVERIFY2(fromSvg > 0.95, qPrintable(QStringLiteral("%1 at %2 mm a pixel").arg(fromSvg).arg(mmPerPixel)));
    }
}

// Among thousands of shapes (the old routine's busy picture), a dot 6 pixels across is still a round polygon
// of its own size, not a point or a stroke.
void ShapeTracingTest::busyPicture_keepsSmallShapes()
{
    cv::Mat picture(1536, 2048, CV_8UC1, cv::Scalar(255));
    cv::RNG rng(3);
    for (int i = 0; i < 1500; ++i) {
        const cv::Point c(rng.uniform(0, 2048), rng.uniform(0, 1100));
        cv::circle(picture, c, rng.uniform(3, 40), cv::Scalar(0), rng.uniform(0, 2) ? cv::FILLED : 2);
    }
    cv::putText(picture, "Lensmark 0123456789", cv::Point(100, 1200), cv::FONT_HERSHEY_SIMPLEX, 3, cv::Scalar(0), 5);
    // Dots of 6 pixels across (pixel centres within 3 of the dot's centre), in a free band.
    std::vector<cv::Point2f> dots;
    for (int x = 20; x < 2000; x += 40) {
        const cv::Point2f centre(float(x) + 0.5f, 1400.5f);
        for (int j = -3; j <= 3; ++j)
            for (int i = -3; i <= 3; ++i)
                if (cv::norm(cv::Point2f(float(x + i), float(1400 + j)) - centre) <= 3.0)
                    picture.at<uchar>(1400 + j, x + i) = 0;
        dots.push_back(centre);
    }
    const Outlines outlines = ShapeTracing(0.1).trace(picture);
    QVERIFY(outlines.size() > 1000);
    int found = 0;
    for (const ShapeTracing::Outline& outline : outlines) {
        const cv::Rect2f box = boxOf(outline.points);
        if (box.y < 1390)
            continue;
        ++found;
        QVERIFY2(outline.points.size() >= 6, qPrintable(QString::number(outline.points.size())));
        QVERIFY(std::abs(box.width - 6) <= 0.5 && std::abs(box.height - 6) <= 0.5);
        const double area = cv::contourArea(outline.points);
        QVERIFY2(std::abs(area - 32) <= 4, qPrintable(QString::number(area))); // 32 dark pixels
    }
    QCOMPARE(found, int(dots.size()));
}

void ShapeTracingTest::circle_withinToleranceAndHalfAPixel_data()
{
    QTest::addColumn<double>("radius");
    QTest::addColumn<double>("tolerance");
    QTest::newRow("r 6, under half a pixel") << 6.0 << 0.1;
    QTest::newRow("r 40, under half a pixel") << 40.0 << 0.1;
    QTest::newRow("r 40, 1.5 px") << 40.0 << 1.5;
    QTest::newRow("r 300, 0.5 px") << 300.0 << 0.5;
    QTest::newRow("r 300, 3 px") << 300.0 << 3.0;
}

// Every point of a traced circle's outline lies within the tolerance used (never under half a pixel) and
// half a pixel more of the true circle, and it encloses the circle's area to that band.
void ShapeTracingTest::circle_withinToleranceAndHalfAPixel()
{
    QFETCH(double, radius);
    QFETCH(double, tolerance);
    const int side = int(2 * radius) + 20;
    const cv::Point2d centre(side / 2.0 + 0.3, side / 2.0 - 0.2);
    cv::Mat picture(side, side, CV_8UC1, cv::Scalar(255));
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            if (std::hypot(x - centre.x, y - centre.y) <= radius)
                picture.at<uchar>(y, x) = 0;
    const ShapeTracing tracing(tolerance);
    const Outlines outlines = tracing.trace(picture);
    QCOMPARE(int(outlines.size()), 1);
    const PolygonF& points = outlines[0].points;
    const double bound = std::max(tolerance, ShapeTracing::kStaircasePx) + 0.5;
    double worst = 0;
    for (size_t k = 0; k < points.size(); ++k) {
        const cv::Point2f a = points[k], b = points[(k + 1) % points.size()];
        for (int s = 0; s <= 10; ++s) {
            const cv::Point2f p = a + (b - a) * (s / 10.0f);
            worst = std::max(worst, std::abs(std::hypot(p.x - centre.x, p.y - centre.y) - radius));
        }
    }
    QVERIFY2(worst <= bound, qPrintable(QStringLiteral("%1 px off, %2 points").arg(worst).arg(points.size())));
    // And the other way round: no stretch of the circle is cut off by a long chord.
    for (int s = 0; s < 720; ++s) {
        const cv::Point2f p(float(centre.x + radius * std::cos(s * M_PI / 360)),
            float(centre.y + radius * std::sin(s * M_PI / 360)));
        double nearest = HUGE_VAL;
        for (size_t k = 0; k < points.size(); ++k)
            nearest = std::min(nearest, distanceToSegment(p, points[k], points[(k + 1) % points.size()]));
        QVERIFY2(nearest <= bound, qPrintable(QStringLiteral("%1 px from the outline at %2 degrees").arg(nearest).arg(s / 2.0)));
    }
}

void ShapeTracingTest::rectangle_outlineOnThePixelEdges_data()
{
    QTest::addColumn<QRect>("pixels"); // dark pixels i0..i1, j0..j1 of a 40 x 30 picture
    QTest::newRow("inside") << QRect(QPoint(5, 7), QPoint(24, 19));
    QTest::newRow("one pixel") << QRect(QPoint(10, 10), QPoint(10, 10));
    QTest::newRow("a row of pixels") << QRect(QPoint(3, 12), QPoint(33, 12));
    QTest::newRow("against the top-left corner") << QRect(QPoint(0, 0), QPoint(8, 5));
    QTest::newRow("against the bottom-right corner") << QRect(QPoint(30, 20), QPoint(39, 29));
}

// A filled rectangle of pixels i0..i1 comes back on its pixels' outer edges, i0 - 0.5 .. i1 + 0.5 (the pixel
// centres are the coordinates, as traceOutlinesAt's), whether or not it touches the picture's border.
void ShapeTracingTest::rectangle_outlineOnThePixelEdges()
{
    QFETCH(QRect, pixels);
    cv::Mat picture(30, 40, CV_8UC1, cv::Scalar(255));
    picture(cv::Rect(pixels.x(), pixels.y(), pixels.width(), pixels.height())).setTo(0);
    const Outlines outlines = ShapeTracing(0.1).trace(picture);
    QCOMPARE(int(outlines.size()), 1);
    const cv::Rect2f box = boxOf(outlines[0].points);
    QCOMPARE(box, cv::Rect2f(pixels.left() - 0.5f, pixels.top() - 0.5f, float(pixels.width()), float(pixels.height())));
    // Square corners where both sides run three pixels or more; otherwise cut by half a pixel's edge each.
    const double area = cv::contourArea(outlines[0].points);
    const double full = double(pixels.width()) * pixels.height();
    const bool square = pixels.width() >= 3 && pixels.height() >= 3;
    QVERIFY2(square ? area == full : (area < full && area >= full - 4 * 0.125), qPrintable(QString::number(area)));
}

void ShapeTracingTest::levels_keepDepthsAndParents_data()
{
    QTest::addColumn<int>("levels");
    QTest::addColumn<QVector<int>>("depths");
    QTest::newRow("0: every outline") << 0 << QVector<int> { 0, 1, 2 };
    QTest::newRow("1: the outer shape") << 1 << QVector<int> { 0 };
    QTest::newRow("2: and its hole") << 2 << QVector<int> { 0, 1 };
    QTest::newRow("-1: none") << -1 << QVector<int> {};
}

// A square with a hole holding an island: depths, hole flags and parents follow the nesting.
void ShapeTracingTest::levels_keepDepthsAndParents()
{
    QFETCH(int, levels);
    QFETCH(QVector<int>, depths);
    cv::Mat picture(100, 100, CV_8UC3, cv::Scalar(230, 230, 230));
    cv::rectangle(picture, cv::Rect(10, 10, 80, 80), cv::Scalar(20, 30, 40), cv::FILLED);
    cv::rectangle(picture, cv::Rect(30, 30, 40, 40), cv::Scalar(230, 230, 230), cv::FILLED);
    cv::rectangle(picture, cv::Rect(45, 45, 10, 10), cv::Scalar(20, 30, 40), cv::FILLED);
    const Outlines outlines = ShapeTracing(0.5, levels).trace(picture);
    QCOMPARE(int(outlines.size()), depths.size());
    for (int i = 0; i < depths.size(); ++i) {
        QCOMPARE(outlines[size_t(i)].depth, depths[i]);
        QCOMPARE(outlines[size_t(i)].isHole(), depths[i] == 1);
        QCOMPARE(outlines[size_t(i)].parent, i - 1);
        const float sides[] = { 80, 40, 10 };
        QCOMPARE(boxOf(outlines[size_t(i)].points).width, sides[i]);
    }
    if (levels == 0) { // the SVG: the square and its hole in one path, the island in another
        const QByteArray svg = ShapeTracing::toSvg(outlines, QSize(100, 100));
        QCOMPARE(svg.count("<path "), 2);
        QCOMPARE(svg.count('M'), 3);
        QVERIFY(svg.contains("fill-rule=\"evenodd\""));
    }
}

void ShapeTracingTest::nesting_followsPixelConnectivity_data()
{
    QTest::addColumn<QStringList>("rows"); // '#' dark
    QTest::addColumn<QVector<int>>("perDepth"); // how many outlines at depth 0, 1, ...
    QTest::newRow("dark pixels touching at a corner: one shape") << QStringList { "#..", ".#.", "..#" }
                                                                 << QVector<int> { 1 };
    QTest::newRow("light pixels touching at a corner: two holes")
        << QStringList { "###.", "#.##", "##.#", ".###" } << QVector<int> { 1, 2 };
    QTest::newRow("two rings side by side, an island in the first")
        << QStringList { "#####.#####", "#...#.#...#", "#.#.#.#...#", "#...#.#...#", "#####.#####" }
        << QVector<int> { 2, 2, 1 };
    QTest::newRow("islands beside each other in one hole")
        << QStringList { "#########", "#.......#", "#.#.#.#.#", "#.......#", "#########" }
        << QVector<int> { 1, 1, 3 };
    QTest::newRow("rings in rings, five deep")
        << QStringList { "#########", "#.......#", "#.#####.#", "#.#...#.#", "#.#.#.#.#", "#.#...#.#",
               "#.#####.#", "#.......#", "#########" }
        << QVector<int> { 1, 1, 1, 1, 1 };
    QTest::newRow("a shape below a ring, against the picture's edges")
        << QStringList { "###..", "#.#..", "###..", ".....", "....#" } << QVector<int> { 2, 1 };
}

// Dark pixels that touch at a corner are one shape, light ones that do are separate holes; every outline's
// parent lies one level up, comes before it and is of the other kind, and every point is an edge's midpoint.
void ShapeTracingTest::nesting_followsPixelConnectivity()
{
    QFETCH(QStringList, rows);
    QFETCH(QVector<int>, perDepth);
    cv::Mat picture(rows.size(), rows.first().size(), CV_8UC1, cv::Scalar(255));
    for (int y = 0; y < rows.size(); ++y) {
        for (int x = 0; x < rows[y].size(); ++x)
            picture.at<uchar>(y, x) = rows[y][x] == QLatin1Char('#') ? 0 : 255;
    }
    const Outlines outlines = ShapeTracing().trace(picture);
    QVector<int> counted;
    for (size_t i = 0; i < outlines.size(); ++i) {
        const ShapeTracing::Outline& outline = outlines[i];
        if (outline.depth >= counted.size())
            counted.resize(outline.depth + 1);
        ++counted[outline.depth];
        if (outline.depth == 0) {
            QCOMPARE(outline.parent, -1);
        } else {
            QVERIFY(outline.parent >= 0 && size_t(outline.parent) < i);
            QCOMPARE(outlines[size_t(outline.parent)].depth, outline.depth - 1);
        }
        for (const cv::Point2f& p : outline.points) {
            // Midpoints of pixel edges: one coordinate whole, the other half-way, or a corner kept by the
            // simplification (both half-way).
            const bool halfX = std::abs(p.x - std::floor(p.x) - 0.5f) < 1e-6f;
            const bool halfY = std::abs(p.y - std::floor(p.y) - 0.5f) < 1e-6f;
            QVERIFY2(halfX || halfY, qPrintable(QStringLiteral("(%1, %2)").arg(p.x).arg(p.y)));
        }
    }
    QCOMPARE(counted, perDepth);
}

void ShapeTracingTest::oddPictures_giveSensibleOutlines_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("level"); // the picture's one grey level, or -1 for a dark square on white
    QTest::addColumn<int>("outlines");
    QTest::newRow("empty") << 0 << 0 << 0 << 0;
    QTest::newRow("all black: one shape, the whole picture") << 20 << 10 << 0 << 1;
    QTest::newRow("all white") << 20 << 10 << 255 << 0;
    QTest::newRow("all mid-grey, lighter than half") << 20 << 10 << 140 << 0;
    QTest::newRow("1x1 black") << 1 << 1 << 0 << 1;
    QTest::newRow("1x1 white") << 1 << 1 << 255 << 0;
    QTest::newRow("8192 x 1024, a square") << 8192 << 1024 << -1 << 1;
}

void ShapeTracingTest::oddPictures_giveSensibleOutlines()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, level);
    cv::Mat picture(height, width, CV_8UC1, cv::Scalar(level < 0 ? 255 : level));
    if (level < 0)
        picture(cv::Rect(width - 300, 100, 200, 200)).setTo(0);
    const Outlines outlines = ShapeTracing().trace(picture);
    QTEST(int(outlines.size()), "outlines");
    if (outlines.empty())
        return;
    const cv::Rect2f box = boxOf(outlines[0].points);
    const cv::Rect2f expected = level < 0 ? cv::Rect2f(width - 300.5f, 99.5f, 200, 200)
                                          : cv::Rect2f(-0.5f, -0.5f, float(width), float(height));
    QCOMPARE(box, expected);
    QVERIFY(outlines[0].points.size() >= 4);
}

// A picture of 16 bits a channel or of two channels is refused with the reason, not traced as if it were
// another kind.
void ShapeTracingTest::wrongKindOfPicture_isRefused()
{
    QVERIFY_EXCEPTION_THROWN(ShapeTracing().trace(cv::Mat(10, 10, CV_16UC1, cv::Scalar(0))), std::invalid_argument);
    QVERIFY_EXCEPTION_THROWN(ShapeTracing().trace(cv::Mat(10, 10, CV_8UC2, cv::Scalar(0))), std::invalid_argument);
}

QTEST_MAIN(ShapeTracingTest)
#include "tst_shapetracing.moc"
