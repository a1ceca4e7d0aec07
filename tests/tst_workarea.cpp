// The work area in machine millimetres against the emulator scene's own truth: the one-table correction of a
// camera frame (plain and fisheye camera, every placement of the machine's axes), its refusals and how it keeps
// the last good fit, the placement setting and its store, and a program's path.

#include "camerascene.h"
#include "fisheye.h"
#include "lenscalibration.h"
#include "lensmodel.h"
#include "oddlens.h"
#include "pixelcompare.h"
#include "toolpath.h"
#include "workareacorrection.h"
#include "workareasettings.h"

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>
#include <sys/stat.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

class WorkAreaTest : public QObject {
    Q_OBJECT
private slots:
    void correction_viewMatchesTheScene_data();
    void correction_viewMatchesTheScene();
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

    void calibration_recoversTheLens();
    void calibration_refuses_data();
    void calibration_refuses();
    void calibration_boardSizes_data();
    void calibration_boardSizes();
    void calibrationFile_roundTrip();
    void calibrationFile_broken_data();
    void calibrationFile_broken();
};

namespace {
// Where the scene's camera shows a board point (millimetres), through its lens when it has one.
cv::Point2f seenByScene(const CameraScene& scene, cv::Point2d board)
{
    const std::vector<cv::Point3d> points { cv::Point3d(board.x, board.y, 0) };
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
// board point the view pixel stands for, over a 10 mm grid of the work area.
double worstTableError(const WorkAreaCorrection& correction, const CameraScene& scene)
{
    double worst = 0;
    const QRectF area = correction.machineRect();
    for (double x = area.left() + 5; x < area.right(); x += 10) {
        for (double y = area.top() + 4; y < area.bottom(); y += 10) {
            const QPointF view = correction.viewFromMachine(QPointF(x, y));
            const int c = int(std::lround(view.x())), r = int(std::lround(view.y()));
            const cv::Point2f sampled = tableAt(correction, c, r);
            const cv::Point2f truth
                = seenByScene(scene, boardOf(correction.settings(), correction.machineFromView(QPointF(c, r))));
            worst = std::max(worst, double(cv::norm(sampled - truth)));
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
    QTest::newRow("not a number") << std::nan("") << "not a positive number";
    QTest::newRow("infinite") << HUGE_VAL << "not a positive number";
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
    }
    QSettings store(path, QSettings::IniFormat);
    const WorkAreaSettings read = WorkAreaSettings::load(store, &problem);
    const WorkAreaSettings defaults;
    QCOMPARE(read.cornerX, defaults.cornerX);
    QCOMPARE(read.cornerY, defaults.cornerY);
    QCOMPARE(read.xRight, defaults.xRight);
    QCOMPARE(read.yUp, false); // the one readable value changed stays
    for (const char* words : { "workArea/cornerX is \"abc\"", "workArea/cornerY is \"1e9\"",
             "workArea/xAxis is \"sideways\", not right or left" })
        QVERIFY2(problem.contains(QLatin1String(words)), qPrintable(problem));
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

namespace {
const cv::Size kBoard(9, 6);
constexpr double kSquare = 25.0;
constexpr int kViews = 15;

// The emulator's scene through the odd lens with the board at the calibration poses, and its first fifteen
// pictures, made once for every test that needs them.
const CameraScene& boardScene()
{
    static const CameraScene scene(oddlens::scene(kBoard, kSquare));
    return scene;
}
const std::vector<cv::Mat>& trueViews()
{
    static const std::vector<cv::Mat> views = oddlens::views(boardScene(), kViews);
    return views;
}

LensCalibrationResult constantsResult()
{
    LensCalibrationResult result;
    result.frameSize = FisheyeCalibration::frameSize();
    result.cameraMatrix = cv::Matx33d(FisheyeCalibration::cameraMatrix());
    result.distortion = cv::Vec4d(FisheyeCalibration::distortion());
    result.rms = 0.25;
    result.board = kBoard;
    result.squareMm = kSquare;
    return result;
}
}

void WorkAreaTest::calibration_recoversTheLens()
{
    const std::vector<cv::Mat>& views = trueViews();
    LensCalibration calibration(kBoard, kSquare);
    for (int i = 0; i < kViews; ++i) {
        QVERIFY2(calibration.addView(views[size_t(i)]), qPrintable(QStringLiteral("view %1").arg(i)));
        // The corners kept are the board's true corners, in the board's order from either end (the finder
        // may start from the opposite corner, which is the same board turned half round).
        std::vector<cv::Point2f> truth = boardScene().checkerboardCornersInImage(i);
        const std::vector<cv::Point2f>& found = calibration.corners(i);
        QCOMPARE(found.size(), truth.size());
        if (cv::norm(found.front() - truth.front()) > cv::norm(found.front() - truth.back()))
            std::reverse(truth.begin(), truth.end());
        for (size_t p = 0; p < truth.size(); ++p)
            QVERIFY2(cv::norm(found[p] - truth[p]) < 0.5,
                qPrintable(QStringLiteral("view %1 corner %2 is %3 px off").arg(i).arg(p).arg(cv::norm(found[p] - truth[p]))));
    }
    QVERIFY(calibration.uncoveredCells().isEmpty());
    QVERIFY(calibration.enough());

    LensCalibrationResult result;
    QString problem;
    QVERIFY2(calibration.calibrate(&result, &problem), qPrintable(problem));
    const cv::Matx33d truth = oddlens::camera();
    for (const auto& [r, c] : { std::pair(0, 0), std::pair(1, 1), std::pair(0, 2), std::pair(1, 2) })
        QVERIFY2(std::abs(result.cameraMatrix(r, c) / truth(r, c) - 1.0) < 0.005,
            qPrintable(QStringLiteral("K(%1,%2) %3, true %4").arg(r).arg(c).arg(result.cameraMatrix(r, c)).arg(truth(r, c))));
    QVERIFY2(result.rms < 0.5, qPrintable(QString::number(result.rms)));
    QVERIFY(result.worstView >= 0 && result.worstView < kViews);
    QVERIFY(result.worstRms >= result.rms);
    QCOMPARE(result.viewsUsed, kViews);

    // The calibrated lens undistorts the emulator's work area into its pinhole picture better than the
    // constants do.
    const CameraScene plain(oddlens::scene());
    const cv::Mat distorted = plain.render(0.0);
    const cv::Mat pinhole = plain.pinholePicture(plain.lensUndistortedCameraMatrix());
    const LensModel calibrated = LensModel::fisheye(result.cameraMatrix, result.distortion, result.frameSize);
    // The undistortion test's measure, each where its own picture has content.
    const cv::Mat byCalibration = calibrated.undistort(distorted), byConstants = LensModel::constants().undistort(distorted);
    const double calibratedError = meanGreyErrorWhere(byCalibration, pinhole, undistortedContent(byCalibration));
    const double constantsError = meanGreyErrorWhere(byConstants, pinhole, undistortedContent(byConstants));
    qInfo("mean grey-level error against the pinhole picture: calibrated %.2f, constants %.2f (of 255)",
        calibratedError, constantsError);
    QVERIFY2(calibratedError < constantsError / 3.0,
        qPrintable(QStringLiteral("calibrated %1, constants %2").arg(calibratedError).arg(constantsError)));
}

void WorkAreaTest::calibration_refuses_data()
{
    QTest::addColumn<QString>("views");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no board in any view") << "blank" << "the board was found in 0 of 12 views; at least 10";
    QTest::newRow("every view in one corner") << "corner" << "not been seen in the frame's";
    QTest::newRow("two views") << "two" << "the board was found in 2 of 2 views";
    QTest::newRow("a bent board") << "bent" << "the reprojection error is";
    // Twelve copies of the view that fills the frame: enough views and cells, one pose.
    QTest::newRow("one view twelve times") << "copies" << "the board was seen in 1 distinct pose among 12 views";
}

void WorkAreaTest::calibration_refuses()
{
    QFETCH(QString, views);
    QFETCH(QString, reason);
    LensCalibration calibration(kBoard, kSquare);
    if (views == QLatin1String("blank")) {
        // The emulator's work area without a board, and plain grey.
        const CameraScene plain(oddlens::scene());
        for (int i = 0; i < 12; ++i)
            QVERIFY(!calibration.addView(i % 2 ? plain.render(i) : cv::Mat(boardScene().imageSize(), CV_8UC1, cv::Scalar(i * 20))));
    } else if (views == QLatin1String("corner")) {
        // Twice the six views in the frame's top-left corner: enough views, but most of the frame unseen.
        const CameraScene corner(oddlens::scene(kBoard, kSquare, CameraScene::cornerPoses(kBoard, kSquare)));
        for (int i = 0; i < 12; ++i)
            QVERIFY(calibration.addView(corner.render(0.0, std::nullopt, i)));
        QVERIFY(calibration.foundCount() >= LensCalibration::kMinViews);
        QVERIFY(!calibration.uncoveredCells().isEmpty());
    } else if (views == QLatin1String("bent")) {
        // Every view waved by up to 4 px across the picture, as a board that does not lie flat shows it: the
        // corners are found and cover the frame, but no lens puts them where they are.
        cv::Mat mapX(boardScene().imageSize(), CV_32FC1), mapY(boardScene().imageSize(), CV_32FC1);
        for (int y = 0; y < mapX.rows; ++y) {
            for (int x = 0; x < mapX.cols; ++x) {
                mapX.at<float>(y, x) = float(x + 4.0 * std::sin(y / 120.0));
                mapY.at<float>(y, x) = float(y + 4.0 * std::sin(x / 120.0));
            }
        }
        for (const cv::Mat& view : trueViews()) {
            cv::Mat bent;
            cv::remap(view, bent, mapX, mapY, cv::INTER_LINEAR);
            QVERIFY(calibration.addView(bent));
        }
        QVERIFY(calibration.enough());
    } else if (views == QLatin1String("copies")) {
        for (int i = 0; i < 12; ++i)
            QVERIFY(calibration.addView(trueViews()[4]));
        QVERIFY(calibration.enough());
    } else {
        QVERIFY(calibration.addView(trueViews()[0]));
        QVERIFY(calibration.addView(trueViews()[8]));
    }
    QVERIFY(views == QLatin1String("bent") || views == QLatin1String("copies") || !calibration.enough());
    LensCalibrationResult result;
    result.rms = -1.0;
    QString problem;
    QVERIFY(!calibration.calibrate(&result, &problem));
    QVERIFY2(problem.contains(reason), qPrintable(problem));
    QCOMPARE(result.rms, -1.0);
}

// Boards the finder cannot take are refused in words with every view, never thrown out of; the smallest it
// takes is looked for and found.
void WorkAreaTest::calibration_boardSizes_data()
{
    QTest::addColumn<QSize>("corners");
    QTest::addColumn<QString>("problem");
    QTest::newRow("2 x 2") << QSize(2, 2) << "a board of 2 x 2 inner corners cannot be used";
    QTest::newRow("2 x 9") << QSize(2, 9) << "the board finder needs 3 to 100 inner corners each way";
    QTest::newRow("101 x 6") << QSize(101, 6) << "a board of 101 x 6 inner corners cannot be used";
    QTest::newRow("3 x 3") << QSize(3, 3) << "";
}

void WorkAreaTest::calibration_boardSizes()
{
    QFETCH(QSize, corners);
    QFETCH(QString, problem);
    const cv::Size inner(corners.width(), corners.height());
    QCOMPARE(LensCalibration::boardProblem(inner).isEmpty(), problem.isEmpty());
    const CameraScene scene(oddlens::scene(cv::Size(3, 3), 40.0));
    LensCalibration calibration(inner, 40.0);
    QString why;
    const bool found = calibration.addView(scene.render(0.0, std::nullopt, 4), &why);
    if (problem.isEmpty()) {
        QVERIFY2(found && why.isEmpty(), qPrintable(why));
        QCOMPARE(calibration.corners(0).size(), size_t(9));
    } else {
        QVERIFY(!found);
        QVERIFY2(why.contains(problem), qPrintable(why));
        QCOMPARE(calibration.viewCount(), 0);
    }
}

void WorkAreaTest::calibrationFile_roundTrip()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("lens.yaml"));
    LensCalibrationResult written = constantsResult();
    written.cameraMatrix(0, 0) *= 1.05;
    written.distortion[3] = -0.5;
    written.worstView = 7;
    written.worstRms = 0.4;
    written.viewsUsed = 14;
    QString problem;
    QVERIFY2(LensCalibration::write(written, path, &problem), qPrintable(problem));
    LensCalibrationResult read;
    QVERIFY2(LensCalibration::read(path, &read, &problem), qPrintable(problem));
    QCOMPARE(read.frameSize, written.frameSize);
    QCOMPARE(read.cameraMatrix, written.cameraMatrix);
    QCOMPARE(read.distortion, written.distortion);
    QCOMPARE(read.rms, written.rms);
    QCOMPARE(read.worstView, 7);
    QCOMPARE(read.viewsUsed, 14);
    QCOMPARE(read.board, kBoard);
    QCOMPARE(read.squareMm, kSquare);

    // A file holding the constants undistorts exactly as the constants do.
    const QString constantsPath = dir.filePath(QStringLiteral("constants.yaml"));
    QVERIFY(LensCalibration::write(constantsResult(), constantsPath, &problem));
    LensModel lens;
    QVERIFY2(LensModel::fromSetting(constantsPath, &problem, &lens), qPrintable(problem));
    QCOMPARE(lens.kind(), LensModel::Kind::Fisheye);
    const cv::Mat& view = trueViews()[3];
    QCOMPARE(cv::norm(lens.undistort(view), undistortFisheye(view), cv::NORM_INF), 0.0);
    // And the file's own lens is not the constants.
    QVERIFY(LensModel::fromSetting(path, &problem, &lens));
    QVERIFY(cv::norm(lens.undistort(view), undistortFisheye(view), cv::NORM_INF) > 0.0);

    // The work area's lens may be a file; one that cannot be read is the setting's problem.
    WorkAreaSettings settings;
    settings.lens = path;
    QCOMPARE(settings.problem(), QString());
    settings.lens = dir.filePath(QStringLiteral("gone.yaml"));
    QVERIFY2(settings.problem().contains(QLatin1String("gone.yaml")), qPrintable(settings.problem()));
}

void WorkAreaTest::calibrationFile_broken_data()
{
    // A valid file's text, and what is done to it (for "(coefficients)", from holds the k1..k4 written).
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing") << "" << "(gone)" << "No such file";
    QTest::newRow("empty") << "" << "(empty)" << "it is empty";
    QTest::newRow("not YAML") << "" << "(garbage)" << "not a YAML file";
    QTest::newRow("cut inside a matrix") << "" << "(cut)" << "the field camera_matrix is not a matrix";
    QTest::newRow("no camera matrix") << "camera_matrix:" << "other_matrix:" << "the field camera_matrix is missing";
    QTest::newRow("3 x 1 distortion") << "" << "(3x1)" << "the field distortion_coefficients is 3 x 1";
    QTest::newRow("NaN") << "1.6547" << ".Nan" << "the field camera_matrix holds a value that is not a finite";
    QTest::newRow("format version 2") << "format_version: 1" << "format_version: 2" << "format_version is 2";
    QTest::newRow("zero width") << "image_width: 1600" << "image_width: 0" << "image_width and image_height (0 x 1200)";
    QTest::newRow("width in words") << "image_width: 1600" << "image_width: wide" << "image_width is not a whole";
    QTest::newRow("no rms") << "rms:" << "rmz:" << "the field rms is missing";
    QTest::newRow("negative focal length") << "1.6547" << "-1.6e+03" << "the focal length -1600 px is too small";
    // Text the parser descends into 50000 levels deep, past the end of its stack, is refused before it is
    // parsed (each of the three crashes the parser alone), and so is a line longer than any of a calibration.
    QTest::newRow("flow nested 50000 deep") << "" << "(deep flow)" << "its collections nest more than 32 levels deep (line 27)";
    QTest::newRow("items nested 50000 deep") << "" << "(deep items)" << "nest more than 32 levels deep (line 3)";
    QTest::newRow("keys nested 50000 deep") << "" << "(deep keys)" << "nest more than 32 levels deep (line 3)";
    QTest::newRow("a line of 50003 characters") << "" << "(long line)" << "its line 3 is 50003 characters long";
    // The top level indented: it ends before the text does, and the parser then reads past the end of its line
    // (tst_tool has a text on which it never stops).
    QTest::newRow("keys indented") << "" << "(indented)" << "its line 3 is neither a key at the start of the line";
    QTest::newRow("matrix header of 10^10 elements") << "rows: 3" << "rows: 100000" << "camera_matrix is 100000 x 3";
    QTest::newRow("matrix short of numbers") << "" << "(short data)" << "the field camera_matrix holds 8 numbers";
    // The parser throws std::length_error here, not its own exception (found by fuzz_calibrationfile).
    QTest::newRow("a key of nothing but its colon") << "cols: 3" << ":c" << "it is not a YAML file that can be read";
    QTest::newRow("over the size cap") << "" << "(huge)" << "a calibration file is a few kilobytes";
    QTest::newRow("a folder") << "" << "(folder)" << "it is a folder";
    QTest::newRow("a device") << "" << "(device)" << "it is not a regular file";
    QTest::newRow("a FIFO") << "" << "(fifo)" << "it is not a regular file";
    // Values no lens has.
    QTest::newRow("k1 9e299") << "-1.1870076696728624e-01" << "9e+299" << "k1 is 9e+299, too large";
    QTest::newRow("coefficients beyond 10") << "-50., 50., -50., 50." << "(coefficients)" << "k1 is -50, too large";
    // theta (1 - theta^2) turns back at 33.1 degrees, short of the frame's farthest corner at 37.
    QTest::newRow("coefficients that fold the frame")
        << "-1., 0., 0., 0." << "(coefficients)" << "fold the picture over: rays beyond 33.1 degrees";
    QTest::newRow("focal length 1e300") << "1.6547" << "1.0e+300" << "the focal length 1e+300 px is too large";
    QTest::newRow("number beyond a double") << "1.6547" << "1e999" << "holds a value that is not a finite number";
    QTest::newRow("centre outside the frame") << "7.3773" << "5.0e+03" << "the centre 5000, 571.904 px is outside";
}

void WorkAreaTest::calibrationFile_broken()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("lens.yaml"));
    QString problem;
    QVERIFY(LensCalibration::write(constantsResult(), path, &problem));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(file.readAll());
    file.close();
    if (to == QLatin1String("(gone)")) {
        QVERIFY(file.remove());
    } else if (to == QLatin1String("(folder)") || to == QLatin1String("(fifo)") || to == QLatin1String("(device)")) {
        QVERIFY(file.remove());
        if (to == QLatin1String("(folder)"))
            QVERIFY(QDir().mkdir(path));
        else if (to == QLatin1String("(fifo)"))
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
    } else {
        if (to == QLatin1String("(empty)"))
            text.clear();
        else if (to == QLatin1String("(garbage)"))
            text = QStringLiteral("\x89PNG\r\n\x1a\n not a calibration");
        else if (to == QLatin1String("(3x1)"))
            text.replace(QRegularExpression(QStringLiteral("rows: 4(.*data: \\[[^\\]]*),[^,\\]]*\\]"),
                             QRegularExpression::DotMatchesEverythingOption),
                QStringLiteral("rows: 3\\1 ]"));
        else if (to == QLatin1String("(cut)"))
            text.truncate(text.indexOf(QLatin1String("camera_matrix")) + 40);
        else if (to == QLatin1String("(deep flow)"))
            text += QStringLiteral("deep: ") + QString(50000, QLatin1Char('[')) + QLatin1Char('\n');
        else if (to == QLatin1String("(deep items)"))
            text.insert(text.indexOf(QLatin1String("format_version")), QStringLiteral("deep: ") + QStringLiteral("- ").repeated(50000) + QStringLiteral("x\n"));
        else if (to == QLatin1String("(deep keys)"))
            text.insert(text.indexOf(QLatin1String("format_version")), QStringLiteral("a:").repeated(50000) + QStringLiteral(" x\n"));
        else if (to == QLatin1String("(indented)"))
            text.replace(QLatin1String("\nformat_version"), QLatin1String("\n format_version"));
        else if (to == QLatin1String("(long line)"))
            text.insert(text.indexOf(QLatin1String("format_version")), QStringLiteral("a: ") + QString(50000, QLatin1Char('x')) + QLatin1Char('\n'));
        else if (to == QLatin1String("(short data)"))
            text.replace(QRegularExpression(QStringLiteral("(camera_matrix.*?data: \\[[^\\]]*),[^,\\]]*\\]"),
                             QRegularExpression::DotMatchesEverythingOption),
                QStringLiteral("\\1 ]"));
        else if (to == QLatin1String("(huge)"))
            text += QStringLiteral("padding: \"%1\"\n").arg(QString(1000, QLatin1Char('x'))).repeated(1100);
        else if (to == QLatin1String("(coefficients)"))
            text.replace(QRegularExpression(QStringLiteral("(distortion_coefficients.*?data: \\[)[^\\]]*\\]"),
                             QRegularExpression::DotMatchesEverythingOption),
                QStringLiteral("\\1 %1 ]").arg(from));
        else {
            // The text from the first match of from to the end of its word (a number, a name).
            const int at = text.indexOf(from);
            QVERIFY2(at >= 0, qPrintable(text));
            int end = at + from.size();
            while (end < text.size() && !QStringLiteral(",] \n").contains(text[end]))
                ++end;
            text.replace(at, end - at, to);
        }
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toUtf8());
        file.close();
    }
    LensCalibrationResult read;
    read.rms = -1.0;
    QVERIFY(!LensCalibration::read(path, &read, &problem));
    QVERIFY2(problem.contains(path) && problem.contains(reason), qPrintable(problem));
    QCOMPARE(read.rms, -1.0);
    LensModel lens = LensModel::none();
    QVERIFY(!LensModel::fromSetting(path, &problem, &lens));
    QVERIFY2(problem.contains(path) && problem.contains(reason), qPrintable(problem));
    QCOMPARE(lens.kind(), LensModel::Kind::None);
}

QTEST_GUILESS_MAIN(WorkAreaTest)
#include "tst_workarea.moc"
