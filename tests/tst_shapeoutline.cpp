// A shape on the bed outlined from the corrected view: drawn shapes of known size (smooth edges, as a camera
// shows them) come back offset by the margin to a few hundredths of a millimetre, holes shrink as the outline
// grows, sharp corners stay sharp and rounded ones round, and every point that outlines nothing is refused in
// words.

#include "shapeoutline.h"

#include <QtTest>
#include <cmath>
#include <opencv2/imgproc.hpp>

class ShapeOutlineTest : public QObject {
    Q_OBJECT
private slots:
    void outline_offsetByTheMargin_data();
    void outline_offsetByTheMargin();
    void outline_refusedInWords_data();
    void outline_refusedInWords();
    void box_outlinesTheShapesWhollyInside_data();
    void box_outlinesTheShapesWhollyInside();
};

namespace {
constexpr double kScale = ShapeOutline::kViewScale;
const QPointF kCentre(150, 99);

const WorkAreaCorrection& correction()
{
    static const WorkAreaCorrection made(WorkAreaSettings(), LensModel::none(), kScale);
    return made;
}

// The signed distance (mm, negative inside) from a machine point to the named shape about the work area's
// centre: a disc of radius 20 mm, a ring (20 and 8 mm), a 30 mm square, the same square with corners rounded
// to 3 mm, a disc over the view's edge.
double signedDistance(const QString& shape, QPointF p)
{
    if (shape == QLatin1String("edge"))
        return std::hypot(p.x() - 5, p.y() - 99) - 20;
    if (shape == QLatin1String("pair")) // discs of 6 mm 8 mm apart, and a speck of 0.3 mm above them
        return std::min({ std::hypot(p.x() - 140, p.y() - 99) - 6, std::hypot(p.x() - 160, p.y() - 99) - 6,
            std::hypot(p.x() - 150, p.y() - 114) - 0.3 });
    const QPointF d = p - kCentre;
    const double r = std::hypot(d.x(), d.y());
    if (shape == QLatin1String("disc"))
        return r - 20;
    if (shape == QLatin1String("ring"))
        return std::max(r - 20, 8 - r);
    const double c = shape == QLatin1String("rounded") ? 3.0 : 0.0;
    const double qx = std::abs(d.x()) - (15 - c), qy = std::abs(d.y()) - (15 - c);
    return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - c;
}

// A light view with the shape dark, each pixel as dark as the share of it the shape covers (so the edge lies
// where a camera's does, at half the contrast), softened as a camera softens it.
cv::Mat drawn(const QString& shape)
{
    cv::Mat grey(correction().viewSize(), CV_8UC1);
    for (int r = 0; r < grey.rows; ++r) {
        for (int c = 0; c < grey.cols; ++c) {
            const double inside = std::clamp(0.5 - signedDistance(shape, correction().machineFromView(QPointF(c, r))) * kScale, 0.0, 1.0);
            grey.at<uchar>(r, c) = cv::saturate_cast<uchar>(210 - 170 * inside);
        }
    }
    cv::GaussianBlur(grey, grey, cv::Size(), 0.8);
    cv::Mat view;
    cv::cvtColor(grey, view, cv::COLOR_GRAY2BGR);
    return view;
}

// The distance from a point to the true outline offset by margin (outward positive).
double offTrue(const QString& shape, QPointF p, double margin, bool hole)
{
    const QPointF d = p - kCentre;
    const double r = std::hypot(d.x(), d.y());
    if (shape == QLatin1String("disc") || shape == QLatin1String("ring"))
        return hole ? std::abs(r - (8 - margin)) : std::abs(r - (20 + margin));
    // A rectangle of half-side h with corners rounded to c, offset by margin: its distance function.
    const double h = 15 + margin, c = (shape == QLatin1String("rounded") ? 3.0 : 0.0) + margin;
    const double qx = std::abs(d.x()) - (h - c), qy = std::abs(d.y()) - (h - c);
    const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
    return std::abs(outside + std::min(std::max(qx, qy), 0.0) - c);
}
}

void ShapeOutlineTest::outline_offsetByTheMargin_data()
{
    QTest::addColumn<QString>("shape");
    QTest::addColumn<double>("margin");
    QTest::addColumn<int>("outlines");
    QTest::newRow("disc, 1 mm out") << "disc" << 1.0 << 1;
    QTest::newRow("ring, 1 mm out: its hole shrinks") << "ring" << 1.0 << 2;
    QTest::newRow("ring, 3 mm in: its hole grows") << "ring" << -3.0 << 2;
    QTest::newRow("square, on its edge: corners stay sharp") << "square" << 0.0 << 1;
    QTest::newRow("square, 1 mm out: corners rounded by the margin") << "square" << 1.0 << 1;
    QTest::newRow("corners rounded to 3 mm stay round") << "rounded" << 0.0 << 1;
}

void ShapeOutlineTest::outline_offsetByTheMargin()
{
    QFETCH(QString, shape);
    QFETCH(double, margin);
    QFETCH(int, outlines);
    const ShapeOutlineResult result = ShapeOutline::at(drawn(shape), correction(), kCentre + QPointF(0, 12), margin);
    QVERIFY2(result.problem.isEmpty(), qPrintable(result.problem));
    QCOMPARE(result.outlines.size(), outlines);
    double worst = 0;
    for (int i = 0; i < result.outlines.size(); ++i) {
        const QVector<QPointF>& outline = result.outlines[i];
        QCOMPARE(outline.first(), outline.last());
        for (int k = 1; k < outline.size(); ++k) {
            for (double t = 0; t < 1; t += 0.1)
                worst = std::max(worst, offTrue(shape, outline[k - 1] + (outline[k] - outline[k - 1]) * t, margin, i > 0));
        }
    }
    qInfo("%s: at most %.3f mm off the true outline", qPrintable(shape), worst);
    // Half a pixel of the view (the boundary is traced through pixel centres), and the thinning.
    QVERIFY(worst <= 0.5 / kScale + ShapeOutline::kThinningMm);
}

void ShapeOutlineTest::outline_refusedInWords_data()
{
    QTest::addColumn<QString>("shape");
    QTest::addColumn<QPointF>("point");
    QTest::addColumn<double>("margin");
    QTest::addColumn<QString>("reason");
    QTest::newRow("plain material") << "disc" << QPointF(60, 40) << 1.0
                                    << "there is no shape at X 60.00, Y 40.00: the point lies on light material";
    QTest::newRow("in the ring's hole") << "ring" << kCentre << 1.0 << "the point lies on light material";
    QTest::newRow("off the picture") << "disc" << QPointF(-5, 40) << 1.0 << "X -5.00, Y 40.00 is off the picture";
    QTest::newRow("far off the picture") << "disc" << QPointF(1e300, -1e300) << 1.0 << "is off the picture";
    QTest::newRow("a shape over the picture's edge") << "edge" << QPointF(5, 99) << 1.0
                                                    << "the shape at X 5.00, Y 99.00 runs off the picture";
    QTest::newRow("a margin inward wider than the ring") << "ring" << kCentre + QPointF(0, 12) << -7.0
                                                        << "narrower than twice the margin of -7.00 mm";
    QTest::newRow("an outline beyond the travel") << "disc" << kCentre + QPointF(0, 12) << 20.0 << ""; // fits
    QTest::newRow("a margin not a number") << "disc" << kCentre << std::nan("") << "a margin of nan mm is not within";
    QTest::newRow("a margin beyond 20 mm") << "disc" << kCentre << 20.5 << "a margin of 20.5 mm is not within -20 to 20 mm";
}

void ShapeOutlineTest::outline_refusedInWords()
{
    QFETCH(QString, shape);
    QFETCH(QPointF, point);
    QFETCH(double, margin);
    QFETCH(QString, reason);
    const ShapeOutlineResult result = ShapeOutline::at(drawn(shape), correction(), point, margin);
    QVERIFY2(result.problem.contains(reason), qPrintable(result.problem));
    QCOMPARE(result.outlines.isEmpty(), !reason.isEmpty());
    // A view that is not the corrected picture is refused too.
    QVERIFY(!ShapeOutline::at(cv::Mat(10, 10, CV_8UC3), correction(), kCentre, 0).problem.isEmpty());
}

// A box takes every shape wholly inside it, but no speck: outlined apart, or merged where the margin makes
// them meet; a box across a shape, or around nothing, is refused.
void ShapeOutlineTest::box_outlinesTheShapesWhollyInside_data()
{
    QTest::addColumn<QRectF>("box"); // machine mm
    QTest::addColumn<double>("margin");
    QTest::addColumn<int>("outlines");
    QTest::addColumn<QString>("reason");
    const QRectF both(QPointF(125, 85), QPointF(175, 125)); // the speck too
    QTest::newRow("both discs, apart") << both << 1.0 << 2 << "";
    QTest::newRow("both discs, merged by a margin wider than half the gap") << both << 4.5 << 1 << "";
    QTest::newRow("one disc") << QRectF(QPointF(125, 85), QPointF(149, 113)) << 1.0 << 1 << "";
    QTest::newRow("across a disc") << QRectF(QPointF(150, 95), QPointF(175, 125)) << 1.0 << 0
                                   << "no shape lies wholly inside the box X 150.00 to 175.00, Y 95.00 to 125.00 mm";
    QTest::newRow("only the speck") << QRectF(QPointF(145, 110), QPointF(155, 120)) << 1.0 << 0
                                    << "no shape lies wholly inside";
    QTest::newRow("off the picture") << QRectF(QPointF(-50, -40), QPointF(-10, -5)) << 1.0 << 0
                                     << "is off the picture of the work area";
    QTest::newRow("far off the picture") << QRectF(QPointF(1e300, -1e300), QPointF(2e300, 1e300)) << 1.0 << 0
                                         << "is off the picture of the work area";
    QTest::newRow("a margin beyond 20 mm") << both << 21.0 << 0 << "a margin of 21 mm is not within -20 to 20 mm";
}

void ShapeOutlineTest::box_outlinesTheShapesWhollyInside()
{
    QFETCH(QRectF, box);
    QFETCH(double, margin);
    QFETCH(int, outlines);
    QFETCH(QString, reason);
    static const cv::Mat view = drawn(QStringLiteral("pair"));
    const ShapeOutlineResult result = ShapeOutline::within(view, correction(), box, margin);
    QCOMPARE(result.outlines.size(), outlines);
    if (outlines == 0) {
        QVERIFY2(result.problem.contains(reason), qPrintable(result.problem));
        return;
    }
    QVERIFY2(result.problem.isEmpty(), qPrintable(result.problem));
    // Each point lies on a disc's outline offset by the margin, or (merged) on the union of both.
    double worst = 0;
    for (const QVector<QPointF>& outline : result.outlines) {
        QCOMPARE(outline.first(), outline.last());
        for (const QPointF& p : outline) {
            const double d = std::min(std::hypot(p.x() - 140, p.y() - 99), std::hypot(p.x() - 160, p.y() - 99));
            worst = std::max(worst, std::abs(d - (6 + margin)));
        }
    }
    QVERIFY2(worst <= 0.5 / kScale + ShapeOutline::kThinningMm, qPrintable(QString::number(worst)));
}

QTEST_GUILESS_MAIN(ShapeOutlineTest)
#include "tst_shapeoutline.moc"
