// The lens calibration against the emulator's own truth: views of a board through an odd lens give back the
// lens; what cannot be trusted (too few views or poses, cells unseen, a bent board, boards the finder cannot
// take) is refused in words; and the calibration file: written and read back, and every way a file can be
// broken, hostile or no lens's refused before or while it is read.

#include "camerascene.h"
#include "fisheye.h"
#include "lenscalibration.h"
#include "lensmodel.h"
#include "oddlens.h"
#include "pixelcompare.h"
#include "workareasettings.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <sys/stat.h>

class LensCalibrationTest : public QObject {
    Q_OBJECT
private slots:
    void calibration_recoversTheLens();
    void calibration_leavesOutAViewItCannotStartFrom_data();
    void calibration_leavesOutAViewItCannotStartFrom();
    void calibration_refuses_data();
    void calibration_refuses();
    void calibration_boardSizes_data();
    void calibration_boardSizes();
    void calibrationFile_roundTrip();
    void calibrationFile_broken_data();
    void calibrationFile_broken();
    void coverage_cellsTintedByWhatTheViewsReached();
    void boardSvg_squaresInMillimetres();
};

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

void LensCalibrationTest::calibration_recoversTheLens()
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

void LensCalibrationTest::calibration_leavesOutAViewItCannotStartFrom_data()
{
    QTest::addColumn<QString>("spoilt");
    // The fit stops on a corner that is not a number without naming a view ("fabs(norm_u1) > 0").
    QTest::newRow("a corner that is not a number") << "nan";
    // Corners out of the board's order mislead the fit's first guess of the lens, and its check then names
    // the first view, which is a good one.
    QTest::newRow("corners out of the board's order") << "scrambled";
    // The check names the view itself.
    QTest::newRow("every corner on one line") << "line";
}

// Among fifteen good views, one the fit cannot start from is left out and named, whichever view the fit's
// own failure names, and the lens is found from the others; no words of the fit reach the reason.
void LensCalibrationTest::calibration_leavesOutAViewItCannotStartFrom()
{
    QFETCH(QString, spoilt);
    const CameraScene& scene = boardScene();
    LensCalibration calibration(kBoard, kSquare);
    constexpr int kSpoilt = 7;
    for (int i = 0; i < kViews; ++i) {
        std::vector<cv::Point2f> corners = scene.checkerboardCornersInImage(i);
        if (i == kSpoilt) {
            if (spoilt == QLatin1String("nan"))
                corners[20].x = std::nanf("");
            for (size_t c = 0; c < corners.size(); ++c) {
                if (spoilt == QLatin1String("line"))
                    corners[c] = cv::Point2f(100.0f + 10.0f * c, 300.0f + 5.0f * c);
            }
            if (spoilt == QLatin1String("scrambled")) {
                const std::vector<cv::Point2f> kept = corners;
                for (size_t c = 0; c < corners.size(); ++c)
                    corners[c] = kept[(c * 7) % kept.size()];
            }
        }
        QString problem;
        QVERIFY2(calibration.addCorners(corners, scene.imageSize(), &problem), qPrintable(problem));
    }
    LensCalibrationResult result;
    QString problem;
    QVERIFY2(calibration.calibrate(&result, &problem), qPrintable(problem));
    QCOMPARE(result.droppedViews, QList<int> { kSpoilt });
    QCOMPARE(result.viewsUsed, kViews - 1);
    QVERIFY(std::abs(result.cameraMatrix(0, 0) / oddlens::camera()(0, 0) - 1.0) < 0.01);
    QVERIFY(result.rms < 0.1);

    // A corner list of another board or frame is refused in words.
    QVERIFY(!calibration.addCorners(std::vector<cv::Point2f>(10), scene.imageSize(), &problem));
    QCOMPARE(problem, QStringLiteral("10 corners were given; the board has 54"));
    QVERIFY(!calibration.addCorners(scene.checkerboardCornersInImage(0), cv::Size(800, 600), &problem));
    QVERIFY(problem.contains(QLatin1String("the frame is 800 x 600 pixels; the views so far are 1600 x 1200")));
}

void LensCalibrationTest::calibration_refuses_data()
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

void LensCalibrationTest::calibration_refuses()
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
void LensCalibrationTest::calibration_boardSizes_data()
{
    QTest::addColumn<QSize>("corners");
    QTest::addColumn<QString>("problem");
    QTest::newRow("2 x 2") << QSize(2, 2) << "a board of 2 x 2 inner corners cannot be used";
    QTest::newRow("2 x 9") << QSize(2, 9) << "the board finder needs 3 to 100 inner corners each way";
    QTest::newRow("101 x 6") << QSize(101, 6) << "a board of 101 x 6 inner corners cannot be used";
    QTest::newRow("3 x 3") << QSize(3, 3) << "";
}

void LensCalibrationTest::calibration_boardSizes()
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

void LensCalibrationTest::calibrationFile_roundTrip()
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

void LensCalibrationTest::calibrationFile_broken_data()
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

void LensCalibrationTest::calibrationFile_broken()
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

// The coverage picture over the last view: each cell tinted green where a found corner fell and red where none
// did, the picture otherwise the view's.
void LensCalibrationTest::coverage_cellsTintedByWhatTheViewsReached()
{
    LensCalibration calibration(kBoard, kSquare);
    const cv::Mat& view = trueViews()[0];
    QVERIFY(calibration.addView(view));
    const cv::Mat picture = calibration.coveragePicture(view);
    QCOMPARE(picture.type(), CV_8UC3);
    QCOMPARE(picture.cols, view.cols);
    QCOMPARE(picture.rows, view.rows);
    cv::Mat base;
    if (view.channels() == 1)
        cv::cvtColor(view, base, cv::COLOR_GRAY2BGR);
    else
        base = view;
    int green = 0, red = 0;
    for (int r = 0; r < LensCalibration::kGridRows; ++r) {
        for (int c = 0; c < LensCalibration::kGridColumns; ++c) {
            const cv::Rect cell(c * view.cols / LensCalibration::kGridColumns + 10,
                r * view.rows / LensCalibration::kGridRows + 10, view.cols / LensCalibration::kGridColumns - 20,
                view.rows / LensCalibration::kGridRows - 20);
            const cv::Scalar change = cv::mean(picture(cell)) - cv::mean(base(cell));
            const bool greener = change[1] - change[2] > 20;
            const bool redder = change[2] - change[1] > 20;
            QVERIFY2(calibration.covered(c, r) ? greener : redder,
                qPrintable(QStringLiteral("cell %1 %2: green %3, red %4").arg(c).arg(r).arg(change[1]).arg(change[2])));
            (calibration.covered(c, r) ? green : red) += 1;
        }
    }
    QVERIFY(green > 0 && red > 0); // one view reaches some cells, not all
}

// The printable board: squares of the side given, black from the top left, a margin of one square, and the
// drawing's size in millimetres as the SVG states it.
void LensCalibrationTest::boardSvg_squaresInMillimetres()
{
    QSizeF size;
    const QByteArray svg = LensCalibration::boardSvg(cv::Size(9, 6), 25.0, &size);
    QCOMPARE(size, QSizeF(300, 240)); // 10 x 7 squares, a square's margin, and two text lines of 7.5 mm below
    QXmlStreamReader xml(svg);
    int black = 0;
    QString width, height;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QXmlStreamAttributes a = xml.attributes();
        if (xml.name() == QLatin1String("svg")) {
            width = a.value(QStringLiteral("width")).toString();
            height = a.value(QStringLiteral("height")).toString();
        }
        if (xml.name() != QLatin1String("rect") || a.value(QStringLiteral("fill")) != QLatin1String("black"))
            continue;
        const double x = a.value(QStringLiteral("x")).toDouble() - 25;
        const double y = a.value(QStringLiteral("y")).toDouble() - 25;
        QCOMPARE(a.value(QStringLiteral("width")).toDouble(), 25.0);
        QVERIFY2(int(std::lround(x / 25 + y / 25)) % 2 == 0 && x >= 0 && x < 250 && y >= 0 && y < 175,
            qPrintable(QStringLiteral("a black square at %1, %2").arg(x).arg(y)));
        ++black;
    }
    QVERIFY(!xml.hasError());
    QCOMPARE(black, 35);
    QCOMPARE(width, QStringLiteral("300mm"));
    QCOMPARE(height, QStringLiteral("240mm"));
}

QTEST_GUILESS_MAIN(LensCalibrationTest)
#include "tst_lenscalibration.moc"
