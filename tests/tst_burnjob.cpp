// A job burnt by the emulated camera machine on a sheet of material, found where its program put it: in the
// work-area window's corrected view, under the program's path drawn over that view, and in the outlines that
// lensmark-tool scan writes as SVG; with the plain camera and through the fisheye lens. A double click on the
// view sends the head to that point, and the next frame shows the head's dot there.

#include "burnprofile.h"
#include "camerascene.h"
#include "machine.h"
#include "mirabel.h"
#include "portcatalog.h"
#include "rig.h"
#include "svgoutlines.h"
#include "workareasettings.h"
#include "workareaview.h"
#include "workareawindow.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>
#include <memory>
#include <opencv2/imgproc.hpp>

class BurnJobTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void jobFoundWhereItWasBurnt_data();
    void jobFoundWhereItWasBurnt();
};

namespace {
// How close everything must come to where the program put it.
constexpr double kToleranceMm = 0.5;

// A 40 mm square and a cross of two 40 mm strokes, placed off the work area's middle so that a view upside
// down or mirrored would show them elsewhere; a full circle of one G2 (I and J), and a one-inch square
// written in inches (G20).
const QRectF kSquare(70, 40, 40, 40);
const QPointF kCrossCentre(200, 120);
constexpr double kArm = 20;
const QPointF kCircleCentre(230, 60);
constexpr double kCircleRadius = 12;
const QRectF kInchSquare(50.8, 114.3, 25.4, 25.4);
const cv::Rect2d kMaterial(40, 20, 220, 140);

QString jobProgram()
{
    return QStringLiteral("G90 G21\n"
                          "G0 X70 Y40\nM3 S600\nG1 X110 Y40 F3000\nG1 X110 Y80\nG1 X70 Y80\nG1 X70 Y40\nM5\n"
                          "G0 X180 Y120\nM3 S600\nG1 X220 Y120\nM5\n"
                          "G0 X200 Y100\nM3 S600\nG1 X200 Y140\nM5\n"
                          "G0 X218 Y60\nM3 S600\nG2 X218 Y60 I12 J0 F3000\nM5\n"
                          "G20\nG0 X2 Y4.5\nM3 S600\nG1 X3 F120\nG1 Y5.5\nG1 X2\nG1 Y4.5\nM5\nG21\n"
                          "G0 X0 Y0\n");
}

struct Stroke {
    QPointF from, to;
    bool crossed; // the middle is where the other stroke crosses
};

std::vector<Stroke> strokes()
{
    const QPointF a = kSquare.topLeft(), b = kSquare.topRight(), c = kSquare.bottomRight(), d = kSquare.bottomLeft();
    const QPointF e = kInchSquare.topLeft(), f = kInchSquare.topRight(), g = kInchSquare.bottomRight(),
                  h = kInchSquare.bottomLeft();
    return { { a, b, false }, { b, c, false }, { c, d, false }, { d, a, false },
        { kCrossCentre - QPointF(kArm, 0), kCrossCentre + QPointF(kArm, 0), true },
        { kCrossCentre - QPointF(0, kArm), kCrossCentre + QPointF(0, kArm), true }, { e, f, false },
        { f, g, false }, { g, h, false }, { h, e, false } };
}

// Across each stroke, at points along it away from its ends and crossing, the centre of the burn's darkness
// against where the program put the stroke: the largest distance in millimetres, or infinity when a profile
// finds no burn.
double worstStrokeOffset(const cv::Mat& grey, const WorkAreaCorrection& correction)
{
    double worst = 0;
    for (const Stroke& stroke : strokes()) {
        const QPointF along = stroke.to - stroke.from;
        const double length = std::hypot(along.x(), along.y());
        const QPointF normal(-along.y() / length, along.x() / length);
        for (double t = 0.15; t <= 0.85; t += 0.05) {
            if (stroke.crossed && std::abs(t - 0.5) < 0.12)
                continue;
            const std::optional<double> offset
                = burnprofile::offsetAcross(grey, correction, stroke.from + along * t, normal);
            if (!offset)
                return HUGE_VAL;
            worst = std::max(worst, std::abs(*offset));
        }
    }
    // Across the circle, all round it.
    for (int degrees = 0; degrees < 360; degrees += 15) {
        const QPointF outward(std::cos(degrees * M_PI / 180.0), std::sin(degrees * M_PI / 180.0));
        const std::optional<double> offset
            = burnprofile::offsetAcross(grey, correction, kCircleCentre + outward * kCircleRadius, outward);
        if (!offset)
            return HUGE_VAL;
        worst = std::max(worst, std::abs(*offset));
    }
    return worst;
}

// The burnt pixels of the view on the sheet: far darker than the material around them.
cv::Mat burnMask(const cv::Mat& grey, const WorkAreaCorrection& correction)
{
    const QPointF topLeft = correction.viewFromMachine(QPointF(kMaterial.x, kMaterial.y + kMaterial.height));
    const QPointF bottomRight = correction.viewFromMachine(QPointF(kMaterial.x + kMaterial.width, kMaterial.y));
    cv::Mat mask(grey.size(), CV_8U, cv::Scalar(0));
    const cv::Rect sheet(cv::Point(int(topLeft.x()) + 3, int(topLeft.y()) + 3),
        cv::Point(int(bottomRight.x()) - 3, int(bottomRight.y()) - 3));
    // The material's own grey: the median of the sheet, which the burns, a few per cent of it, leave alone.
    cv::Mat values = grey(sheet).clone().reshape(1, 1);
    std::nth_element(values.begin<uchar>(), values.begin<uchar>() + values.total() / 2, values.end<uchar>());
    const int material = values.at<uchar>(0, int(values.total() / 2));
    mask(sheet) = grey(sheet) < material - 60;
    return mask;
}

// Whether an outline's box lies within the tolerance of the given box on every side: the outline of the
// burnt strokes along the box's sides, which run the burn's half-width outside the lines burnt.
bool outlineAround(const QVector<QPolygonF>& polygons, const QRectF& lines)
{
    const QRectF box = lines.adjusted(-0.2, -0.2, 0.2, 0.2);
    for (const QPolygonF& polygon : polygons) {
        const QRectF b = polygon.boundingRect();
        if (std::abs(b.left() - box.left()) <= kToleranceMm && std::abs(b.right() - box.right()) <= kToleranceMm
            && std::abs(b.top() - box.top()) <= kToleranceMm && std::abs(b.bottom() - box.bottom()) <= kToleranceMm)
            return true;
    }
    return false;
}
}

void BurnJobTest::initTestCase() { PortCatalog::setSystemPortsListed(false); }

void BurnJobTest::jobFoundWhereItWasBurnt_data()
{
    QTest::addColumn<bool>("fisheye");
    QTest::addColumn<QString>("lens");
    QTest::addColumn<double>("thickness");
    QTest::addColumn<double>("tolerance");
    QTest::newRow("plain camera") << false << "none" << 0.0 << kToleranceMm;
    QTest::newRow("through the fisheye lens") << true << "constants" << 0.0 << kToleranceMm;
    // The sheet's top 6 mm nearer the camera, its height set: burns land under the drawn path all the same.
    QTest::newRow("fisheye lens, a 6 mm sheet with its height set") << true << "constants" << 6.0 << 0.3;
}

void BurnJobTest::jobFoundWhereItWasBurnt()
{
    QFETCH(bool, fisheye);
    QFETCH(QString, lens);
    QFETCH(double, thickness);
    QFETCH(double, tolerance);
    QTemporaryDir configHome;
    QVERIFY(configHome.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome.path()));
    WorkAreaSettings stored;
    stored.materialMm = thickness;
    QVERIFY(stored.saveStored());

    KestrelEmulator::Settings settings = rig::cameraSettings(QStringLiteral("1.1.0"), false);
    settings.scene.fisheye = fisheye;
    settings.scene.material = kMaterial;
    settings.scene.materialThicknessMm = thickness;
    KestrelEmulator emulator(settings);
    QVERIFY(emulator.start());
    PortCatalog::addExtraPort(emulator.portLocation(), rig::kUsbSerialPort);
    auto machine = std::make_unique<Machine>();
    QVERIFY(QTest::qWaitFor([&] { return machine->isConnected() && machine->machineState().isConnected(); }, 30000));
    auto window = std::make_unique<WorkAreaWindow>();
    QCOMPARE(window->setSessionLens(lens), QString());
    window->setMachine(machine.get());
    window->resize(1100, 800);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    // The job, burnt.
    QSignalSpy finished(machine.get(), SIGNAL(sendGCodeDidFinished()));
    machine->setProgram(jobProgram());
    QVERIFY(machine->runProgram());
    QVERIFY(finished.wait(60000));
    // The straight strokes, and the circle as chords.
    QTRY_VERIFY_WITH_TIMEOUT(emulator.burntSegments().size() > 10 + 50, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(machine->machineState().processState() == 0, 30000);

    // A frame, corrected, with the program over it.
    window->setProgram(jobProgram(), QStringLiteral("the job"));
    {
        QSignalSpy shown(window.get(), &WorkAreaWindow::frameShown);
        machine->requestCapture();
        QVERIFY(shown.wait(30000));
    }
    QTRY_VERIFY_WITH_TIMEOUT(window->correction().hasFit() && !window->isMeasuring(), 30000);
    if (window->view()->picture().isNull() || !window->view()->message().isEmpty()) {
        QSignalSpy shown(window.get(), &WorkAreaWindow::frameShown);
        machine->requestCapture(); // the first frame was shown before its fit came
        QVERIFY(shown.wait(30000));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!window->isDrawingProgram(), 60000);
    const WorkAreaCorrection& correction = window->correction();
    cv::Mat grey;
    cv::cvtColor(Mirabel::QImageToCvMat(window->view()->picture(), true), grey, cv::COLOR_BGR2GRAY);

    // The burnt strokes in the view, each where the program put it.
    const double offset = worstStrokeOffset(grey, correction);
    qInfo("burnt strokes in the view: at most %.3f mm from where the program put them", offset);
    QVERIFY(offset <= tolerance);

    // The program's path over the view lies on the burnt marks: every pixel of the path drawn over the sheet
    // (red, or green where the window has seen the job burn it) is within the tolerance of a burnt pixel.
    const cv::Mat burnt = burnMask(grey, correction);
    const int burntPixels = cv::countNonZero(burnt);
    QVERIFY2(burntPixels > 400, qPrintable(QString::number(burntPixels)));
    cv::Mat distance;
    cv::distanceTransform(burnt == 0, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE);
    QTRY_VERIFY(!window->view()->grab().isNull());
    const QImage drawn = window->view()->grab().toImage();
    const QRectF sheet(QPointF(kMaterial.x, kMaterial.y), QSizeF(kMaterial.width, kMaterial.height));
    int red = 0;
    double farthest = 0;
    const double devicePixels = drawn.devicePixelRatio();
    for (int y = 0; y < drawn.height(); ++y) {
        for (int x = 0; x < drawn.width(); ++x) {
            const QRgb pixel = drawn.pixel(x, y);
            // The path in red, or in green where the window has seen it burnt.
            const bool path = qRed(pixel) > 180 && qGreen(pixel) < 90 && qBlue(pixel) < 90;
            const bool burnt = qGreen(pixel) > 180 && qRed(pixel) < 120 && qBlue(pixel) < 150;
            if (!path && !burnt)
                continue;
            const QPointF machinePoint = window->view()->machineAt(QPointF(x + 0.5, y + 0.5) / devicePixels);
            if (!sheet.adjusted(3, 3, -3, -3).contains(machinePoint))
                continue;
            const QPointF at = correction.viewFromMachine(machinePoint);
            const int c = std::clamp(int(std::lround(at.x())), 0, distance.cols - 1);
            const int r = std::clamp(int(std::lround(at.y())), 0, distance.rows - 1);
            farthest = std::max(farthest, double(distance.at<float>(r, c)) / correction.scale());
            ++red;
        }
    }
    qInfo("the program's path drawn over the view: %d pixels, the farthest %.3f mm from a burnt one", red, farthest);
    QVERIFY(red > 500);
    // Counted in whole pixels of the window's picture (a third of a millimetre): the strokes' offsets above
    // are the fine measure.
    QVERIFY(farthest <= kToleranceMm);

    // A double click on the sheet sends the head there, and the next frame shows its dot there.
    const QPointF target(150, 60);
    QTest::mouseDClick(window->view(), Qt::LeftButton, Qt::NoModifier, window->view()->widgetAt(target).toPoint());
    QTRY_VERIFY_WITH_TIMEOUT(
        std::hypot(emulator.x() - target.x(), emulator.y() - target.y()) <= kToleranceMm && !emulator.isMoving(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(machine->machineState().processState() == 0, 30000);
    {
        QSignalSpy shown(window.get(), &WorkAreaWindow::frameShown);
        machine->requestCapture();
        QVERIFY(shown.wait(30000));
    }
    const cv::Mat view = Mirabel::QImageToCvMat(window->view()->picture(), true);
    double sumX = 0, sumY = 0;
    int dot = 0;
    for (int r = 0; r < view.rows; ++r) {
        for (int c = 0; c < view.cols; ++c) {
            const cv::Vec3b& p = view.at<cv::Vec3b>(r, c);
            if (p[2] > 150 && p[1] < 80 && p[0] < 80) {
                sumX += c;
                sumY += r;
                ++dot;
            }
        }
    }
    QVERIFY(dot > 0);
    const QPointF seen = correction.machineFromView(QPointF(sumX / dot, sumY / dot));
    qInfo("the head's dot in the view at %.2f, %.2f (sent to %.2f, %.2f)", seen.x(), seen.y(), target.x(), target.y());
    QVERIFY(std::hypot(seen.x() - target.x(), seen.y() - target.y()) <= kToleranceMm);

    // The same job in the outlines of lensmark-tool scan, in machine millimetres: the square's and the
    // cross's outlines each lie within the tolerance of where the program put them.
    window.reset();
    machine.reset(); // the port is free for the tool
    QProcess tool;
    const QString svgPath = configHome.filePath(QStringLiteral("area.svg"));
    tool.start(QStringLiteral(LENSMARK_TOOL),
        { QStringLiteral("--port"), emulator.portLocation() + QLatin1Char('=') + rig::kUsbSerialPort,
            QStringLiteral("--wait"), QStringLiteral("30"), QStringLiteral("scan"), svgPath, QStringLiteral("--scale"),
            QStringLiteral("4"), QStringLiteral("--lens"), lens, QStringLiteral("--height"), QString::number(thickness) });
    QVERIFY(tool.waitForFinished(180000));
    QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
    QFile file(svgPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QVector<QPolygonF> outlines = svgOutlines(file.readAll());
    QVERIFY(!outlines.isEmpty());
    QVERIFY(outlineAround(outlines, kSquare));
    QVERIFY(outlineAround(outlines, QRectF(kCrossCentre - QPointF(kArm, kArm), QSizeF(2 * kArm, 2 * kArm))));
    // A plausible wrong answer, the square upside down in the area, is not there.
    QVERIFY(!outlineAround(outlines, QRectF(kSquare.left(), 198 - kSquare.bottom(), kSquare.width(), kSquare.height())));
    PortCatalog::clearExtraPorts();
}

QTEST_MAIN(BurnJobTest)
#include "tst_burnjob.moc"
