// The work area in machine millimetres against the emulator scene's own truth: the one-table correction of a
// camera frame (plain and fisheye camera, every placement of the machine's axes), its refusals and how it keeps
// the last good fit, the placement setting and its store, and a program's path.

#include "camerascene.h"
#include "fisheye.h"
#include "lensmodel.h"
#include "oddlens.h"
#include "pixelcompare.h"
#include "toolpath.h"
#include "workareacorrection.h"
#include "workareasettings.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

class WorkAreaTest : public QObject {
    Q_OBJECT
private slots:
    void correction_viewMatchesTheScene_data();
    void correction_viewMatchesTheScene();
    void correction_surfaceAndLaser_data();
    void correction_surfaceAndLaser();
    void correction_placement_data();
    void correction_placement();
    void correction_failuresKeepTheLastGood();
    void correction_refusesScale_data();
    void correction_refusesScale();

    void settings_mapping_data();
    void settings_mapping();
    void settings_store();

    void toolPath_data();
    void toolPath();

};

namespace {
// Where the scene's camera shows a board point (millimetres), through its lens when it has one.
cv::Point2f seenByScene(const CameraScene& scene, cv::Point2d board, double heightMm = 0)
{
    const std::vector<cv::Point3d> points { cv::Point3d(board.x, board.y, -heightMm) };
    std::vector<cv::Point2d> image;
    if (scene.options().fisheye)
        cv::fisheye::projectPoints(points, image, scene.rvec(), scene.tvec(), CameraScene::fisheyeCameraMatrix(),
            CameraScene::fisheyeDistortion());
    else
        cv::projectPoints(points, scene.rvec(), scene.tvec(), scene.cameraMatrix(), cv::noArray(), image);
    return cv::Point2f(image.front());
}

// Board millimetres (the work area's centre at 0, 0, y down the picture) of a machine point.
cv::Point2d boardOf(const WorkAreaSettings& settings, QPointF machine)
{
    const QPointF picture = settings.pictureFromMachine(machine);
    return cv::Point2d(picture.x() - 150.0, picture.y() - 99.0);
}

// The raw frame pixel the table samples for a view pixel.
cv::Point2f tableAt(const WorkAreaCorrection& correction, int c, int r)
{
    cv::Mat one;
    cv::convertMaps(correction.tableCoordinates()(cv::Rect(c, r, 1, 1)),
        correction.tableWeights()(cv::Rect(c, r, 1, 1)), one, cv::noArray(), CV_32FC2);
    return one.at<cv::Point2f>(0, 0);
}

// The largest distance, in camera pixels, between where the table samples and where the scene shows the
// board point the view pixel stands for, over a 10 mm grid of the work area: the point the laser burns for
// the head there (truth: the laser's own misalignment), on the surface heightMm above the board.
double worstTableError(const WorkAreaCorrection& correction, const CameraScene& scene, double heightMm = 0,
    const LaserCorrection& truth = LaserCorrection())
{
    double worst = 0;
    const QRectF area = correction.machineRect();
    for (double x = area.left() + 5; x < area.right(); x += 10) {
        for (double y = area.top() + 4; y < area.bottom(); y += 10) {
            const QPointF view = correction.viewFromMachine(QPointF(x, y));
            const int c = int(std::lround(view.x())), r = int(std::lround(view.y()));
            const cv::Point2f sampled = tableAt(correction, c, r);
            const QPointF burnt = truth.burntAt(correction.machineFromView(QPointF(c, r)));
            const cv::Point2f seen = seenByScene(scene, boardOf(correction.settings(), burnt), heightMm);
            worst = std::max(worst, double(cv::norm(sampled - seen)));
        }
    }
    return worst;
}

double meanGreyError(const cv::Mat& a, const cv::Mat& b) { return meanGreyErrorWhere(a, b, cv::Mat()); }

// The camera sees about 3.6 pixels per millimetre of the board.
constexpr double kHalfMillimetrePx = 1.8;
}

void WorkAreaTest::correction_viewMatchesTheScene_data()
{
    QTest::addColumn<bool>("fisheye");
    QTest::addColumn<double>("defocus");
    QTest::addColumn<double>("scale");
    QTest::newRow("plain camera, no lens") << false << 0.0 << 2.0;
    QTest::newRow("plain camera, 3 mm out of focus, scale 5") << false << 3.0 << 5.0;
    QTest::newRow("fisheye camera, the fixed calibration") << true << 0.0 << 2.0;
}

// The table puts every view pixel where the scene's camera shows that machine point, the view is the work area
// from above, and the one table gives what undistorting and then warping give in two steps.
void WorkAreaTest::correction_viewMatchesTheScene()
{
    QFETCH(bool, fisheye);
    QFETCH(double, defocus);
    QFETCH(double, scale);
    CameraSceneOptions options;
    options.fisheye = fisheye;
    const CameraScene scene(options);
    const cv::Mat frame = scene.render(defocus);
    WorkAreaSettings settings;
    settings.lens = fisheye ? QStringLiteral("constants") : QStringLiteral("none");
    LensModel lens;
    QVERIFY(LensModel::fromSetting(settings.lens, nullptr, &lens));
    WorkAreaCorrection correction(settings, lens, scale);

    const WorkAreaFit fit = correction.measure(frame);
    QVERIFY2(fit.ok, qPrintable(fit.problem));
    QCOMPARE(fit.markersFound, 6);
    QVERIFY(fit.rmsErrorPx < 1.0);
    QVERIFY(correction.adopt(fit));
    QCOMPARE(correction.tableCoordinates().size(), correction.viewSize());
    QCOMPARE(correction.viewSize(), cv::Size(int(300 * scale), int(198 * scale)));

    const double worst = worstTableError(correction, scene);
    qInfo("fit rms %.3f px; worst table error %.3f camera px", fit.rmsErrorPx, worst);
    QVERIFY(worst < kHalfMillimetrePx / 2);

    const cv::Mat view = correction.apply(frame);
    QCOMPARE(view.size(), correction.viewSize());
    QCOMPARE(view.type(), frame.type());
    if (defocus == 0.0)
        QVERIFY(meanGreyError(view, scene.workAreaFromAbove(scale)) < 6.0);

    cv::Mat undistorted = lens.undistort(frame), twoSteps;
    const cv::Matx33d viewFromBoard(scale, 0, 150 * scale, 0, scale, 99 * scale, 0, 0, 1);
    cv::warpPerspective(undistorted, twoSteps, viewFromBoard * fit.undistortedFromBoard.inv(), view.size());
    // Against the work area from above, the one table is at least as close as the two steps, which
    // interpolate twice.
    const cv::Mat truth = scene.workAreaFromAbove(scale);
    const double composed = meanGreyError(view, truth), twice = meanGreyError(twoSteps, truth);
    qInfo("mean grey error against the truth: one table %.2f, two steps %.2f", composed, twice);
    QVERIFY(composed <= twice + 0.025);
}

void WorkAreaTest::correction_surfaceAndLaser_data()
{
    QTest::addColumn<bool>("fisheye");
    QTest::addColumn<double>("material");
    QTest::addColumn<double>("dx");
    QTest::addColumn<double>("degrees");
    QTest::addColumn<double>("bound"); // camera px
    // 0.1 mm through the camera's own lens. Without a lens the camera's distance rests on an assumed focal
    // length (6 % short of the scene's): 0.22 mm at the corners under a 6 mm sheet.
    QTest::newRow("fisheye, 6 mm sheet") << true << 6.0 << 0.0 << 0.0 << 0.36;
    QTest::newRow("fisheye, 50 mm block, laser off 0.8 mm and 0.3 degrees") << true << 50.0 << 0.8 << 0.3 << 0.36;
    QTest::newRow("plain camera, 6 mm sheet") << false << 6.0 << 0.0 << 0.0 << 0.9;
    QTest::newRow("plain camera, laser off 0.8 mm and turned -0.3 degrees") << false << 0.0 << 0.8 << -0.3 << 0.36;
}

// The view shows the material's surface where the camera sees it, and each head point where the laser burns
// for it; the markers give the camera's place over the board.
void WorkAreaTest::correction_surfaceAndLaser()
{
    QFETCH(bool, fisheye);
    QFETCH(double, material);
    QFETCH(double, dx);
    QFETCH(double, degrees);
    QFETCH(double, bound);
    CameraSceneOptions options;
    options.fisheye = fisheye;
    const CameraScene scene(options);
    WorkAreaSettings settings;
    settings.lens = fisheye ? QStringLiteral("constants") : QStringLiteral("none");
    settings.materialMm = material;
    settings.laser.dx = dx;
    settings.laser.dy = -0.6 * dx / 0.8;
    settings.laser.degrees = degrees;
    settings.laser.centre = QPointF(150, 99);
    LensModel lens;
    QVERIFY(LensModel::fromSetting(settings.lens, nullptr, &lens));
    WorkAreaCorrection correction(settings, lens, 2.0);
    const WorkAreaFit fit = correction.measure(scene.render(0));
    QVERIFY2(fit.ok, qPrintable(fit.problem));
    cv::Matx33d rotation;
    cv::Rodrigues(scene.rvec(), rotation);
    const cv::Vec3d camera = -(rotation.t() * scene.tvec());
    qInfo("camera over the board: (%.1f, %.1f) at %.1f mm; the markers say (%.1f, %.1f) at %.1f mm", camera[0],
        camera[1], -camera[2], fit.camera[0], fit.camera[1], fit.camera[2]);
    QVERIFY(std::abs(fit.camera[2] + camera[2]) < (fisheye ? 0.01 : 0.1) * -camera[2]);
    QVERIFY(correction.adopt(fit));
    const double worst = worstTableError(correction, scene, material, settings.laser);
    qInfo("worst table error %.3f camera px", worst);
    QVERIFY(worst < bound);

    // The same frame taken as the bed's plane and a true laser puts the corners millimetres off.
    WorkAreaSettings naive = settings;
    naive.materialMm = 0;
    naive.laser = LaserCorrection();
    WorkAreaCorrection trusting(naive, lens, 2.0);
    QVERIFY(trusting.adopt(trusting.measure(scene.render(0))));
    QVERIFY(worstTableError(trusting, scene, material, settings.laser) > 3.0);
}

void WorkAreaTest::correction_placement_data()
{
    QTest::addColumn<double>("cornerX");
    QTest::addColumn<double>("cornerY");
    QTest::addColumn<bool>("xRight");
    QTest::addColumn<bool>("yUp");
    QTest::newRow("origin bottom left (the default)") << 0.0 << 198.0 << true << true;
    QTest::newRow("origin top left, Y down") << 0.0 << 0.0 << true << false;
    QTest::newRow("origin bottom right, X left") << 300.0 << 198.0 << false << true;
    QTest::newRow("negative coordinates, both turned") << -20.5 << -310.0 << false << false;
}

// Whichever way the machine's axes run, the view shows machine X to the right and Y up, and each view pixel
// shows the board point of its machine coordinates.
void WorkAreaTest::correction_placement()
{
    QFETCH(double, cornerX);
    QFETCH(double, cornerY);
    QFETCH(bool, xRight);
    QFETCH(bool, yUp);
    WorkAreaSettings settings;
    settings.cornerX = cornerX;
    settings.cornerY = cornerY;
    settings.xRight = xRight;
    settings.yUp = yUp;
    settings.lens = QStringLiteral("none");
    const CameraScene scene;
    WorkAreaCorrection correction(settings, LensModel::none(), 2.0);
    QVERIFY(correction.adopt(correction.measure(scene.render(0.0))));
    QVERIFY(worstTableError(correction, scene) < kHalfMillimetrePx / 2);

    // View pixel (c, r) shows picture pixel (600 - c, r) when X runs left, (c, 396 - r) when Y runs down.
    const cv::Mat above = scene.workAreaFromAbove(2.0);
    cv::Mat expected;
    cv::warpAffine(above, expected, cv::Matx23d(xRight ? 1 : -1, 0, xRight ? 0 : 600, 0, yUp ? 1 : -1, yUp ? 0 : 396),
        above.size(), cv::INTER_NEAREST | cv::WARP_INVERSE_MAP);
    const double error = meanGreyError(correction.apply(scene.render(0.0)), expected);
    QVERIFY2(error < 6.0, qPrintable(QString::number(error)));
    // The view's corners are the work area's: top left is the smallest X and the largest Y.
    const QRectF area = correction.machineRect();
    QCOMPARE(correction.machineFromView(QPointF(0, 0)), QPointF(area.left(), area.bottom()));
    QCOMPARE(correction.viewFromMachine(QPointF(area.right(), area.top())), QPointF(600, 396));
    QCOMPARE(correction.viewFromMachineTransform().map(QPointF(area.right(), area.top())), QPointF(600, 396));
}

// Frames a fit cannot be had from are refused in words; the table in use stays, and a frame whose markers
// moved shows as error against it.
void WorkAreaTest::correction_failuresKeepTheLastGood()
{
    const CameraScene scene;
    const cv::Mat frame = scene.render(0.0);
    WorkAreaCorrection correction(WorkAreaSettings(), LensModel::none(), 2.0);
    const WorkAreaFit good = correction.measure(frame);
    QVERIFY(correction.adopt(good));
    const cv::Mat before = correction.apply(frame);
    // Against its own frame the fit is off by its own error only.
    QVERIFY(std::abs(correction.errorAgainst(correction.measure(frame)) - good.rmsErrorPx) < 1e-6);

    // A marker moved by 12 pixels: found, but off the plane the other five make.
    cv::Mat moved = frame.clone();
    const cv::Point2f centre = scene.markerCentresInImage()[3];
    const cv::Rect patch(int(centre.x) - 45, int(centre.y) - 45, 90, 90);
    frame(patch).copyTo(moved(patch + cv::Point(12, 0)));
    frame(cv::Rect(patch.x, patch.y - 100, 12, 90)).copyTo(moved(cv::Rect(patch.x, patch.y, 12, 90)));

    cv::Mat grey(frame.size(), frame.type(), cv::Scalar::all(128));
    cv::Mat shifted;
    cv::warpAffine(frame, shifted, cv::Matx23d(1, 0, 6, 0, 1, 0), frame.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);

    struct Case {
        const char* name;
        cv::Mat frame;
        const char* words;
    };
    const Case cases[] = {
        { "no markers", grey, "Markers not found: 0 of the six seen" },
        { "a marker moved", moved, "Poor fit" },
        { "one channel", cv::Mat(frame.size(), CV_8UC1, cv::Scalar(100)), "1 channels" },
        { "empty", cv::Mat(), "the frame is empty" },
    };
    for (const Case& c : cases) {
        const WorkAreaFit fit = correction.measure(c.frame);
        QVERIFY2(!fit.ok && fit.problem.contains(QLatin1String(c.words)), qPrintable(c.name + (": " + fit.problem)));
        QVERIFY(!correction.adopt(fit));
        QCOMPARE(cv::norm(correction.apply(frame), before, cv::NORM_INF), 0.0);
    }
    QVERIFY(correction.errorAgainst(correction.measure(grey)) > 1e9);

    const WorkAreaFit drifted = correction.measure(shifted);
    QVERIFY(drifted.ok);
    const double drift = correction.errorAgainst(drifted);
    QVERIFY2(std::abs(drift - 6.0) < 0.5, qPrintable(QString::number(drift)));
    QVERIFY(drift > WorkAreaCorrection::kDriftPx);

    // The fisheye lens takes only frames of its own size.
    WorkAreaCorrection fisheye(WorkAreaSettings(), LensModel::constants(), 2.0);
    cv::Mat small;
    cv::resize(frame, small, cv::Size(800, 600));
    QVERIFY(fisheye.measure(small).problem.contains(QLatin1String("800 x 600 pixels")));
    // A frame of another size than the fit's gets no view.
    QVERIFY(correction.apply(small).empty());
}

void WorkAreaTest::correction_refusesScale_data()
{
    QTest::addColumn<double>("scale");
    QTest::addColumn<QString>("words");
    QTest::newRow("zero") << 0.0 << "not a positive number";
    QTest::newRow("negative") << -2.0 << "not a positive number";
    QTest::newRow("not a number") << std::nan("") << "the scale nan is not a finite number";
    QTest::newRow("infinite") << HUGE_VAL << "the scale inf is not a finite number";
    QTest::newRow("1e300") << 1e300 << "the scale 1e+300 is too large: it gives a view beyond 100 megapixels";
    QTest::newRow("under a row") << 1.0 / 200 << "less than one row";
    QTest::newRow("beyond 100 megapixels") << 50.0 << "beyond 100 megapixels";
    QTest::newRow("one row") << 1.0 / 198 << "";
    QTest::newRow("the default") << 2.0 << "";
}

void WorkAreaTest::correction_refusesScale()
{
    QFETCH(double, scale);
    QFETCH(QString, words);
    const QString problem = WorkAreaCorrection::scaleProblem(scale);
    QVERIFY2(words.isEmpty() ? problem.isEmpty() : problem.contains(words), qPrintable(problem));
    WorkAreaCorrection correction(WorkAreaSettings(), LensModel::none(), scale);
    const WorkAreaFit fit = correction.measure(CameraScene().render(0.0));
    QCOMPARE(fit.ok, words.isEmpty());
    QCOMPARE(correction.adopt(fit), words.isEmpty());
}

void WorkAreaTest::settings_mapping_data()
{
    QTest::addColumn<double>("cornerX");
    QTest::addColumn<double>("cornerY");
    QTest::addColumn<bool>("xRight");
    QTest::addColumn<bool>("yUp");
    QTest::addColumn<QRectF>("area");
    QTest::addColumn<QPointF>("farCorner"); // machine coordinates of the picture's bottom-right corner
    QTest::newRow("default") << 0.0 << 198.0 << true << true << QRectF(0, 0, 300, 198) << QPointF(300, 0);
    QTest::newRow("Y down") << 10.0 << 20.0 << true << false << QRectF(10, 20, 300, 198) << QPointF(310, 218);
    QTest::newRow("X left") << 300.0 << 198.0 << false << true << QRectF(0, 0, 300, 198) << QPointF(0, 0);
    QTest::newRow("both turned") << -5.0 << -7.0 << false << false << QRectF(-305, -7, 300, 198) << QPointF(-305, 191);
}

void WorkAreaTest::settings_mapping()
{
    QFETCH(double, cornerX);
    QFETCH(double, cornerY);
    QFETCH(bool, xRight);
    QFETCH(bool, yUp);
    QFETCH(QRectF, area);
    QFETCH(QPointF, farCorner);
    WorkAreaSettings settings;
    settings.cornerX = cornerX;
    settings.cornerY = cornerY;
    settings.xRight = xRight;
    settings.yUp = yUp;
    QCOMPARE(settings.machineRect(), area);
    QCOMPARE(settings.machineFromPicture(QPointF(0, 0)), QPointF(cornerX, cornerY));
    QCOMPARE(settings.machineFromPicture(QPointF(300, 198)), farCorner);
    const QPointF inside(123.25, 45.5);
    QCOMPARE(settings.pictureFromMachine(settings.machineFromPicture(inside)), inside);
    QVERIFY(settings.problem().isEmpty());
}

// The record goes through the store unchanged; stored values that cannot be read keep their defaults and are
// named; records that cannot be used say why.
void WorkAreaTest::settings_store()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("store.conf"));
    WorkAreaSettings written;
    written.cornerX = -12.5;
    written.cornerY = 310.25;
    written.xRight = false;
    written.yUp = false;
    written.lens = QStringLiteral("none");
    written.materialMm = 6.35;
    written.laser.dx = 0.8123456789012345;
    written.laser.dy = -0.6;
    written.laser.degrees = 0.3;
    written.laser.scale = 1.0004;
    written.laser.centre = QPointF(150, 99);
    {
        QSettings store(path, QSettings::IniFormat);
        written.save(store);
    }
    QString problem = QStringLiteral("unset");
    {
        QSettings store(path, QSettings::IniFormat);
        QCOMPARE(WorkAreaSettings::load(store, &problem), written);
    }
    QVERIFY(problem.isEmpty());

    {
        QSettings store(path, QSettings::IniFormat);
        store.setValue(QStringLiteral("workArea/cornerX"), QStringLiteral("abc"));
        store.setValue(QStringLiteral("workArea/cornerY"), QStringLiteral("1e9"));
        store.setValue(QStringLiteral("workArea/xAxis"), QStringLiteral("sideways"));
        store.setValue(QStringLiteral("workArea/lens"), QStringLiteral("fisheye.yaml"));
        store.setValue(QStringLiteral("workArea/materialHeight"), QStringLiteral("-3"));
        store.setValue(QStringLiteral("workArea/laserCorrection"), QStringLiteral("0.8,-0.6,30,1,150,99"));
    }
    QSettings store(path, QSettings::IniFormat);
    const WorkAreaSettings read = WorkAreaSettings::load(store, &problem);
    const WorkAreaSettings defaults;
    QCOMPARE(read.cornerX, defaults.cornerX);
    QCOMPARE(read.cornerY, defaults.cornerY);
    QCOMPARE(read.xRight, defaults.xRight);
    QCOMPARE(read.yUp, false); // the one readable value changed stays
    QCOMPARE(read.materialMm, 0.0); // -3 mm cannot be: the default stays
    QVERIFY(read.laser.isIdentity());
    for (const char* words : { "workArea/cornerX is \"abc\"", "workArea/cornerY is \"1e9\", too large: a corner lies within 2000 mm",
             "workArea/xAxis is \"sideways\", not right or left",
             "workArea/materialHeight is \"-3\": a material height of -3 mm is not within 0 to 50 mm",
             "workArea/laserCorrection is \"0.8,-0.6,30,1,150,99\": a turn of 30.000° is more than the 5° a "
             "laser can be off; no correction is used" })
        QVERIFY2(problem.contains(QString::fromUtf8(words)), qPrintable(problem));
    // The lens file is not read until the lens is used: then it is the record's problem.
    QCOMPARE(read.lens, QStringLiteral("fisheye.yaml"));
    QVERIFY2(!problem.contains(QLatin1String("fisheye.yaml")), qPrintable(problem));
    QVERIFY2(read.problem().contains(QLatin1String("Cannot use the calibration file fisheye.yaml")),
        qPrintable(read.problem()));

    WorkAreaSettings bad;
    bad.cornerX = std::nan("");
    QVERIFY(bad.problem().contains(QLatin1String("not within 2000 mm")));
    bad = WorkAreaSettings();
    bad.cornerY = -2000.5;
    QVERIFY(!bad.problem().isEmpty());
    bad = WorkAreaSettings();
    bad.materialMm = 50.5;
    QVERIFY2(bad.problem().contains(QLatin1String("not within 0 to 50 mm")), qPrintable(bad.problem()));
    bad = WorkAreaSettings();
    bad.laser.scale = std::nan("");
    QVERIFY2(bad.problem().contains(QLatin1String("not a number")), qPrintable(bad.problem()));
    bad = WorkAreaSettings();
    bad.lens = QString();
    QVERIFY(bad.problem().contains(QLatin1String("the lens is empty")));
}

void WorkAreaTest::toolPath_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<int>("moves");
    QTest::addColumn<int>("burning");
    QTest::addColumn<QRectF>("burnBounds");
    QTest::addColumn<QPointF>("end");
    QTest::addColumn<int>("unreadable");
    QTest::newRow("square burnt, travel not")
        << "G90 G21\nG0 X10 Y20\nM3 S500\nG1 X50 F1200\nY60\nX10\nY20\nM5\nG0 X0 Y0" << 6 << 4
        << QRectF(10, 20, 40, 40) << QPointF(0, 0) << 0;
    QTest::newRow("laser off by S0, on by S on the line, M4")
        << "M3 S0\nG1 X5 Y5\nG1 X10 S300\nM5\nG1 X20\nM4\nG1 X30" << 4 << 2 << QRectF(5, 5, 25, 0)
        << QPointF(30, 5) << 0;
    QTest::newRow("relative and inches")
        << "G91\nG0 X1 Y1\nG20\nM3 S1\nG1 X1\nG90 G21\nG1 X0 Y0" << 3 << 2 << QRectF(0, 0, 26.4, 1) << QPointF(0, 0) << 0;
    QTest::newRow("quarter arc by I J, counter-clockwise")
        << "G0 X10 Y0\nM3 S100\nG3 X0 Y10 I-10 J0" << 1 + 32 << 32 << QRectF(0, 0, 10, 10) << QPointF(0, 10) << 0;
    QTest::newRow("half arc by R, clockwise")
        << "G0 X0 Y0\nM3 S100\nG2 X20 Y0 R10" << 1 + 63 << 63 << QRectF(0, 0, 20, 10) << QPointF(20, 0) << 0;
    QTest::newRow("the origin rewritten into a second work system")
        << "G55\nG10L2P2X15Y25\nG0X0Y0\nM3 S10\nG1 X10\nG54\nG1 X1" << 3 << 2 << QRectF(1, 25, 24, 0)
        << QPointF(1, 25) << 0;
    QTest::newRow("G92 and a return home")
        << "G0 X50 Y50\nG92 X0 Y0\nM3 S1\nG1 X10\nG28" << 3 << 1 << QRectF(50, 50, 10, 0) << QPointF(0, 0) << 0;
    QTest::newRow("comments and unreadable lines")
        << "(start) G0 X5 ; move\nG1 X\nG2 X1 Y1\n$H\nG0 Y5 (end)" << 2 << 0 << QRectF() << QPointF(5, 5) << 3;
    QTest::newRow("an arc whose radius cannot reach") << "G2 X100 Y0 R5\nG1 X1" << 1 << 0 << QRectF() << QPointF(1, 0) << 1;
    QTest::newRow("empty") << "" << 0 << 0 << QRectF() << QPointF() << 0;
}

void WorkAreaTest::toolPath()
{
    QFETCH(QString, program);
    QFETCH(int, moves);
    QFETCH(int, burning);
    QFETCH(QRectF, burnBounds);
    QFETCH(QPointF, end);
    QFETCH(int, unreadable);
    const ToolPath path = ToolPath::fromProgram(program);
    QCOMPARE(int(path.moves().size()), moves);
    QCOMPARE(path.burningMoveCount(), burning);
    QCOMPARE(path.unreadableLineCount(), unreadable);
    QCOMPARE(path.firstProblem().isEmpty(), unreadable == 0);
    const QRectF box = path.burnBounds();
    QCOMPARE(box.isNull(), burnBounds.isNull());
    if (!burnBounds.isNull()) {
        for (const double d : { box.left() - burnBounds.left(), box.right() - burnBounds.right(),
                 box.top() - burnBounds.top(), box.bottom() - burnBounds.bottom() })
            QVERIFY2(std::abs(d) < 0.01, qPrintable(QStringLiteral("%1 %2 %3 %4").arg(box.left()).arg(box.top()).arg(box.width()).arg(box.height())));
    }
    if (moves > 0) {
        const QPointF last = path.moves().back().to;
        QVERIFY(std::hypot(last.x() - end.x(), last.y() - end.y()) < 1e-9);
        // Moves join: each starts where the one before ended.
        for (size_t i = 1; i < path.moves().size(); ++i)
            QCOMPARE(path.moves()[i].from, path.moves()[i - 1].to);
    }
}

QTEST_GUILESS_MAIN(WorkAreaTest)
#include "tst_workarea.moc"
