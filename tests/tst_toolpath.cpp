// A program's path and its drawing: arcs in every form (the long way round, full circles, radii of 1e9 mm
// drawn straight or refused in words), and the drawing of a path against every move drawn as it is.

#include "pixelcompare.h"
#include "rasterprogram.h"
#include "toolpath.h"
#include "workareadrawing.h"

#include <QImage>
#include <QPainter>
#include <QtTest>
#include <atomic>
#include <cmath>

class ToolPathTest : public QObject {
    Q_OBJECT
private slots:
    void arcs_data();
    void arcs();
    void drawing_showsWhatEveryMoveShows_data();
    void drawing_showsWhatEveryMoveShows();
    void cancelled_stopsReadingAndDrawing();
};

namespace {
// The picture of the window's view: the 300 x 198 mm work area at scale pixels per millimetre, Y up.
QTransform viewAt(double scale) { return QTransform(scale, 0, 0, -scale, 0, 198 * scale); }

// The reference: every move drawn by itself with the path's pens (travel under burning moves), then the box
// around the burning moves (where it is seen) and its size.
void paintEveryMove(QImage& picture, const ToolPath& path, const QTransform& view)
{
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPen travel(QColor(40, 110, 230), 1.0, Qt::DashLine);
    travel.setCosmetic(true);
    QPen burn(QColor(230, 30, 30), 2.0);
    burn.setCosmetic(true);
    burn.setCapStyle(Qt::RoundCap);
    for (const bool burning : { false, true }) {
        painter.setPen(burning ? burn : travel);
        for (const ToolPathMove& move : path.moves())
            if (move.burns == burning)
                painter.drawLine(view.map(move.from), view.map(move.to));
    }
    const QRectF box = path.burnBounds();
    if (box.isNull())
        return;
    const QRectF seen = view.mapRect(box) & QRectF(picture.rect()).adjusted(-4, -4, 4, 4);
    QPen boxPen(QColor(250, 170, 20), 1.0, Qt::DashDotLine);
    boxPen.setCosmetic(true);
    painter.setPen(boxPen);
    painter.drawRect(seen);
    QFont font = painter.font();
    font.setPixelSize(12);
    painter.setFont(font);
    painter.setPen(QColor(250, 170, 20));
    painter.drawText(seen.bottomLeft() + QPointF(2, 14),
        QStringLiteral("%1 x %2 mm").arg(box.width(), 0, 'f', 1).arg(box.height(), 0, 'f', 1));
}

cv::Mat matOf(const QImage& image)
{
    return cv::Mat(image.height(), image.width(), CV_8UC4, const_cast<uchar*>(image.constBits()),
        size_t(image.bytesPerLine()));
}

QImage transparentPicture(double scale)
{
    QImage image(
        int(std::ceil(300 * scale)), int(std::ceil(198 * scale)), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// Circles and arcs of several radii, a spiral of half-millimetre moves and the travel between them.
QString curves()
{
    QString text = QStringLiteral("G90 G21\nM3 S600\n");
    for (int k = 0; k < 6; ++k) {
        const double r = 2 + 7 * k;
        text += QStringLiteral("G0 X%1 Y60\nG2 X%1 Y60 I%2 J0\n").arg(60 - r).arg(r);
    }
    text += QStringLiteral("G0 X150 Y150\nG3 X200 Y100 R-50\nG2 X250 Y150 R60\nG0 X220 Y60\nG1");
    for (int k = 0; k < 1500; ++k) {
        const double r = 5 + 0.02 * k, a = k * 0.5 / r;
        text += QStringLiteral("\nX%1 Y%2")
                    .arg(220 + r * std::cos(a), 0, 'f', 3)
                    .arg(60 + r * std::sin(a), 0, 'f', 3);
    }
    return text + QLatin1Char('\n');
}

// Lines that cross the picture's edges, burning and travelling, some from far outside it.
QString acrossTheEdges()
{
    return QStringLiteral(
        "G0 X-200 Y-100\nM3 S500\nG1 X500 Y300\nG0 X-300 Y50\nG0 X600 Y61.3\nG1 X150 Y-400\n"
        "G1 X151 Y99\nG0 X-5000 Y99\nG1 X5000 Y120\nM5\nG0 X0 Y0\n");
}

// Dotted lines: burning 0.6 mm, then 1 mm unlit (3 pixels, of which the round ends leave one to show),
// across and down.
QString dotted()
{
    QString text = QStringLiteral("G0 X20 Y30\n");
    for (int k = 0; k < 150; ++k)
        text += QStringLiteral("G1 X%1 S800\nG1 X%2 S0\n").arg(20 + 1.6 * k + 0.6).arg(21.6 + 1.6 * k);
    text += QStringLiteral("G0 X250 Y190\n");
    for (int k = 0; k < 100; ++k)
        text += QStringLiteral("G1 Y%1 S800\nG1 Y%2 S0\n").arg(190 - 1.6 * k - 0.6).arg(188.4 - 1.6 * k);
    return QStringLiteral("M3\n") + text;
}

// Travel back and forth along one line in moves of 0.3 mm, and along another in moves of 5 mm.
QString travelBackAndForth()
{
    QString text = QStringLiteral("G0 X20 Y20\n");
    for (int pass = 0; pass < 4; ++pass)
        for (int k = 1; k <= 500; ++k)
            text += QStringLiteral("G0 X%1 Y%2\n")
                        .arg(pass % 2 ? 170 - 0.3 * k : 20 + 0.3 * k)
                        .arg(20 + pass * 10);
    for (int k = 1; k <= 50; ++k)
        text += QStringLiteral("G0 X%1 Y150\n").arg(20 + 5 * k);
    return text;
}
}

void ToolPathTest::arcs_data()
{
    QTest::addColumn<QString>("program"); // the arc is always on line 3
    QTest::addColumn<int>("arcMoves"); // moves drawn for line 3
    QTest::addColumn<QRectF>("burnBounds");
    QTest::addColumn<QPointF>("end");
    QTest::addColumn<QString>("problem");
    const QString beyond = QStringLiteral("line 3: an arc of radius %1 mm is beyond any machine's travel");
    QTest::newRow("full circle by I J, counter-clockwise")
        << "G0 X10 Y0\nM3 S1\nG3 X10 Y0 I-10 J0" << 126 << QRectF(-10, -10, 20, 20) << QPointF(10, 0) << "";
    QTest::newRow("full circle by I J, clockwise")
        << "G0 X10 Y0\nM3 S1\nG2 X10 Y0 I-10 J0" << 126 << QRectF(-10, -10, 20, 20) << QPointF(10, 0) << "";
    QTest::newRow("R: the short way, clockwise")
        << "G0 X0 Y0\nM3 S1\nG2 X10 Y10 R10" << 32 << QRectF(0, 0, 10, 10) << QPointF(10, 10) << "";
    QTest::newRow("negative R: the long way round, clockwise")
        << "G0 X0 Y0\nM3 S1\nG2 X10 Y10 R-10" << 95 << QRectF(-10, 0, 20, 20) << QPointF(10, 10) << "";
    QTest::newRow("negative R: the long way round, counter-clockwise")
        << "G0 X0 Y0\nM3 S1\nG3 X10 Y10 R-10" << 95 << QRectF(0, -10, 20, 20) << QPointF(10, 10) << "";
    QTest::newRow("R of 1e9 mm between ends 10 mm apart: a straight move")
        << "G0 X5 Y5\nM3 S1\nG2 X15 Y5 R1000000000" << 1 << QRectF(5, 5, 10, 0) << QPointF(15, 5) << "";
    QTest::newRow("R of 1e9 mm between ends a micrometre apart: a straight move, not a full circle")
        << "G0 X5 Y5\nM3 S1\nG3 X5.001 Y5 R1000000000" << 1 << QRectF(5, 5, 0.001, 0) << QPointF(5.001, 5)
        << "";
    QTest::newRow("R of -1e9 mm: the long way round a circle of 1e9 mm, refused")
        << "G0 X5 Y5\nM3 S1\nG2 X15 Y5 R-1000000000" << 0 << QRectF() << QPointF(5, 5) << beyond.arg("1e9");
    QTest::newRow("centre 1e9 mm away by I J, the short way: a straight move")
        << "G0 X5 Y5\nM3 S1\nG3 X15 Y5 I0 J1000000000" << 1 << QRectF(5, 5, 10, 0) << QPointF(15, 5) << "";
    QTest::newRow("centre 1e9 mm away by I J, the long way: refused")
        << "G0 X5 Y5\nM3 S1\nG2 X15 Y5 I0 J1000000000" << 0 << QRectF() << QPointF(5, 5) << beyond.arg("1e9");
    QTest::newRow("full circle of 1e9 mm by I J: refused")
        << "G0 X5 Y5\nM3 S1\nG2 X5 Y5 I1000000000 J0" << 0 << QRectF() << QPointF(5, 5) << beyond.arg("1e9");
    QTest::newRow("full circle 40 m across: drawn") << "G0 X5 Y5\nM3 S1\nG2 X5 Y5 I20000 J0" << 2000
                                                    << QRectF(5, -19995, 40000, 40000) << QPointF(5, 5) << "";
    QTest::newRow("full circle 120 m across: refused")
        << "G0 X5 Y5\nM3 S1\nG2 X5 Y5 I60000 J0" << 0 << QRectF() << QPointF(5, 5) << beyond.arg("60000");
    QTest::newRow("R ending where it started: refused")
        << "G0 X5 Y5\nM3 S1\nG2 X5 Y5 R10" << 0 << QRectF() << QPointF(5, 5)
        << "line 3: an arc by R that ends where it starts (a full circle needs I and J)";
    QTest::newRow("I J at the start itself: refused")
        << "G0 X5 Y5\nM3 S1\nG2 X15 Y5 I0 J0" << 0 << QRectF() << QPointF(5, 5)
        << "line 3: an arc whose centre is its start";
}

// Each arc is drawn where it runs, or refused with the reason and moving nothing; none is dropped.
void ToolPathTest::arcs()
{
    QFETCH(QString, program);
    QFETCH(int, arcMoves);
    QFETCH(QRectF, burnBounds);
    QFETCH(QPointF, end);
    QFETCH(QString, problem);
    const ToolPath path = ToolPath::fromProgram(program);
    QCOMPARE(path.firstProblem(), problem);
    QCOMPARE(path.unreadableLineCount(), problem.isEmpty() ? 0 : 1);
    const int drawn = int(std::count_if(
        path.moves().begin(), path.moves().end(), [](const ToolPathMove& m) { return m.line == 3; }));
    QCOMPARE(drawn, arcMoves);
    QCOMPARE(path.burningMoveCount(), arcMoves);
    const QRectF box = path.burnBounds();
    QCOMPARE(box.isNull(), burnBounds.isNull());
    // Arcs are drawn as chords: the box is theirs, within a hundredth of a millimetre of the arc's own.
    const double tolerance = 1e-6 * std::max(burnBounds.width(), burnBounds.height()) + 0.01;
    for (const double d : { box.left() - burnBounds.left(), box.right() - burnBounds.right(),
             box.top() - burnBounds.top(), box.bottom() - burnBounds.bottom() })
        QVERIFY2(std::abs(d) <= tolerance,
            qPrintable(QStringLiteral("%1 %2 %3 %4")
                           .arg(box.left())
                           .arg(box.top())
                           .arg(box.width())
                           .arg(box.height())));
    QVERIFY(QLineF(path.moves().back().to, end).length() < 1e-9);
    for (size_t i = 1; i < path.moves().size(); ++i)
        QCOMPARE(path.moves()[i].from, path.moves()[i - 1].to);
}

void ToolPathTest::drawing_showsWhatEveryMoveShows_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<double>("scale"); // pixels per millimetre
    QTest::newRow("raster engraving, 40,000 lines") << rasterprogram::make(40000) << 3.0;
    QTest::newRow("raster engraving, drawn small") << rasterprogram::make(40000) << 1.2;
    QTest::newRow("circles, arcs and a spiral of short moves") << curves() << 3.0;
    QTest::newRow("lines across the picture's edges") << acrossTheEdges() << 3.0;
    QTest::newRow("travel back and forth in short and long moves") << travelBackAndForth() << 3.0;
    QTest::newRow("dotted lines") << dotted() << 3.0;
}

// The path drawn as the picture can show it looks as every move drawn by itself, seen as the eye sees
// pixels this small (both pictures smoothed over 3 x 3 pixels: drawn move by move, the smoothed edges of
// short moves are blended again at each joint, which darkens a curve's edge by up to 160 levels in places):
// at most one pixel in 5,000 differs by more than a quarter of the range, and the mean difference is under
// half a level. Merging moves that do not lie on one line, closing gaps that show, or dashing a run of
// travel moves that each show solid all fail it.
void ToolPathTest::drawing_showsWhatEveryMoveShows()
{
    QFETCH(QString, program);
    QFETCH(double, scale);
    const ToolPath path = ToolPath::fromProgram(program);
    QCOMPARE(path.unreadableLineCount(), 0);
    QImage drawn = transparentPicture(scale), reference = transparentPicture(scale);
    {
        QPainter painter(&drawn);
        paintToolPath(painter, path, viewAt(scale));
    }
    paintEveryMove(reference, path, viewAt(scale));
    cv::Mat got, expected;
    cv::GaussianBlur(matOf(drawn), got, cv::Size(3, 3), 0);
    cv::GaussianBlur(matOf(reference), expected, cv::Size(3, 3), 0);
    cv::Mat difference;
    cv::absdiff(got, expected, difference);
    cv::Mat perPixel;
    cv::reduce(difference.reshape(1, int(difference.total())), perPixel, 1, cv::REDUCE_MAX);
    const int far = cv::countNonZero(perPixel > 64);
    const double mean = cv::mean(perPixel)[0];
    const int painted = cv::countNonZero(matOf(reference).reshape(1, int(difference.total())).col(3));
    qInfo("%d moves: %d of %d pixels differ by more than 64, mean %.3f; %s", int(path.moves().size()), far,
        int(difference.total()), mean, qPrintable(comparePixels(got, expected).describe(got, expected)));
    QVERIFY(painted > 1000); // the reference shows something to compare
    QVERIFY2(far <= int(difference.total()) / 5000, qPrintable(QString::number(far)));
    QVERIFY2(mean < 0.5, qPrintable(QString::number(mean)));
}

// A flag set before reading stops it at once; one set before drawing leaves the picture untouched.
void ToolPathTest::cancelled_stopsReadingAndDrawing()
{
    const QString program = rasterprogram::make(20000);
    std::atomic_bool stop(true);
    const ToolPath stopped = ToolPath::fromProgram(program, &stop);
    QVERIFY(stopped.wasCancelled());
    QVERIFY(stopped.moves().size() < 5000);

    std::atomic_bool go(false);
    const ToolPath whole = ToolPath::fromProgram(program, &go);
    QVERIFY(!whole.wasCancelled());
    QVERIFY(whole.moves().size() > 19000);

    QImage picture = transparentPicture(3.0);
    {
        QPainter painter(&picture);
        paintToolPath(painter, whole, viewAt(3.0), &stop);
    }
    QCOMPARE(cv::countNonZero(matOf(picture).reshape(1, int(picture.width() * picture.height())).col(3)), 0);
}

QTEST_MAIN(ToolPathTest)
#include "tst_toolpath.moc"
