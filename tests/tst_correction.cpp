// Camera image correction with known answers from the emulator's synthetic scene: the fisheye undistortion
// against the scene seen through a plain pinhole camera, and its shapes, types and borders.

#include "camerascene.h"
#include "fisheye.h"
#include "logcapture.h"
#include "mirabel.h"
#include "outlines.h"
#include "pixelcompare.h"
#include "rectify.h"
#include "writtenrectification.h"

#include <QSvgRenderer>
#include <QtTest>
#include <iostream>
#include <sstream>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

class CorrectionTest : public QObject {
    Q_OBJECT
private slots:
    void undistort_shapesTypesAndBorders_data();
    void undistort_shapesTypesAndBorders();
    void undistort_sharedMapsGiveThePerCallResult();
    void undistort_fisheyeSceneMatchesPinholeScene();
    void undistortImage_leavesInputAlone();

    void rectify_sceneGivesTheWorkAreaFromAbove();
    void rectify_markerBand_data();
    void rectify_markerBand();
    void rectify_nests_data();
    void rectify_nests();
    void rectify_outputSize_data();
    void rectify_outputSize();
    void rectify_heightLiftsTheRectangle();
    void rectify_refusesScale_data();
    void rectify_refusesScale();
    void rectifyImage_failureAnnotatesACopy();
    void rectify_candidatesAsTheWrittenWalk_data();
    void rectify_candidatesAsTheWrittenWalk();
    void contourTree_asOpenCV_data();
    void contourTree_asOpenCV();

    void binarize_data();
    void binarize();
    void trace_rescalesToTheInput_data();
    void trace_rescalesToTheInput();
    void trace_pixelCentresStayCentred_data();
    void trace_pixelCentresStayCentred();
    void trace_levels_data();
    void trace_levels();
    void trace_fullSizeGreyInputIsOnlyRead();
    void collectContourLevels_visitsSiblingsThenChildren();
    void collectContourLevels_longChainDoesNotRecurse();
    void outlinePath_closedSubpaths();
    void outlinePath_nothingFound();
    void svg_readBackByQtSvg_data();
    void svg_readBackByQtSvg();
};

namespace {
cv::Mat pattern(cv::Size size, int type)
{
    cv::Mat m(size, type);
    cv::randu(m, cv::Scalar::all(1), cv::Scalar::all(255)); // no zero anywhere, so black means "border"
    return m;
}
}

void CorrectionTest::undistort_shapesTypesAndBorders_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QSize>("size");
    QTest::newRow("8UC4 1600x1200") << int(CV_8UC4) << QSize(1600, 1200);
    QTest::newRow("8UC3 1600x1200") << int(CV_8UC3) << QSize(1600, 1200);
    QTest::newRow("8UC1 1600x1200") << int(CV_8UC1) << QSize(1600, 1200);
    QTest::newRow("8UC3 800x600") << int(CV_8UC3) << QSize(800, 600);
}

void CorrectionTest::undistort_shapesTypesAndBorders()
{
    QFETCH(int, type);
    QFETCH(QSize, size);
    const cv::Mat input = pattern(cv::Size(size.width(), size.height()), type);
    const cv::Mat output = undistortFisheye(input);
    QCOMPARE(output.cols, 1600);
    QCOMPARE(output.rows, 1200);
    QCOMPARE(output.type(), type);
    // Where the tables point outside the input, every channel is 0, alpha included; inside, never.
    cv::Mat mapX, mapY, P;
    cv::fisheye::estimateNewCameraMatrixForUndistortRectify(FisheyeCalibration::cameraMatrix(),
        FisheyeCalibration::distortion(), cv::Size(1600, 1200), cv::noArray(), P, 0.0, cv::Size(), 1.0);
    cv::fisheye::initUndistortRectifyMap(FisheyeCalibration::cameraMatrix(), FisheyeCalibration::distortion(),
        cv::noArray(), P, cv::Size(1600, 1200), CV_32FC1, mapX, mapY);
    int outside = 0;
    for (int y = 0; y < 1200; y += 7) {
        for (int x = 0; x < 1600; x += 7) {
            const float sx = mapX.at<float>(y, x), sy = mapY.at<float>(y, x);
            const bool out = sx < -1 || sy < -1 || sx > input.cols || sy > input.rows;
            const bool in = sx >= 1 && sy >= 1 && sx <= input.cols - 2 && sy <= input.rows - 2;
            const cv::Mat pixel = output(cv::Rect(x, y, 1, 1));
            if (out) {
                ++outside;
                QVERIFY(cv::countNonZero(pixel.reshape(1)) == 0);
            } else if (in) {
                QVERIFY(cv::countNonZero(pixel.reshape(1)) == input.channels());
            }
        }
    }
    QCOMPARE(outside > 0, size.width() < 1600); // the calibration frame's own input fills the output
    QVERIFY(cv::norm(undistortFisheye(input), output, cv::NORM_INF) == 0); // no state between calls
}

// The tables are built once; the written form built them per call. Both give the same pixels.
void CorrectionTest::undistort_sharedMapsGiveThePerCallResult()
{
    const cv::Mat input = pattern(cv::Size(1600, 1200), CV_8UC3);
    cv::Mat P, mapX, mapY, perCall;
    const cv::Mat K = FisheyeCalibration::cameraMatrix(), D = FisheyeCalibration::distortion();
    cv::fisheye::estimateNewCameraMatrixForUndistortRectify(K, D, cv::Size(1600, 1200), cv::noArray(), P, 0.0, cv::Size(), 1.0);
    cv::fisheye::initUndistortRectifyMap(K, D, cv::noArray(), P, cv::Size(1600, 1200), CV_32FC1, mapX, mapY);
    cv::remap(input, perCall, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0));
    QCOMPARE(cv::norm(undistortFisheye(input), perCall, cv::NORM_INF), 0.0);
}

// The board seen through the fisheye lens and undistorted comes close to the same board seen through the
// pinhole camera that the undistortion targets. The mean difference is printed for the record.
void CorrectionTest::undistort_fisheyeSceneMatchesPinholeScene()
{
    CameraSceneOptions options;
    options.fisheye = true;
    const CameraScene scene(options);
    const cv::Mat distorted = scene.render(0.0);
    const cv::Mat undistorted = undistortFisheye(distorted);
    const cv::Mat reference = scene.pinholePicture(CameraScene::undistortedCameraMatrix());
    // Compared where the undistorted picture has content, away from the black border.
    const cv::Mat valid = undistortedContent(undistorted);
    const double undistortedError = meanGreyErrorWhere(undistorted, reference, valid);
    const double distortedError = meanGreyErrorWhere(distorted, reference, valid);
    qInfo("mean grey-level error: undistorted %.2f, left distorted %.2f (of 255)", undistortedError, distortedError);
    QVERIFY(undistortedError < 6.0);
    QVERIFY(undistortedError < distortedError / 2);
    // The markers land where the pinhole camera sees them.
    const std::vector<cv::Point2f> seen = scene.markerCentresInImage();
    const std::vector<cv::Point2f> expected = scene.markerCentresSeenBy(CameraScene::undistortedCameraMatrix());
    std::vector<cv::Point2f> mapped;
    cv::fisheye::undistortPoints(seen, mapped, FisheyeCalibration::cameraMatrix(), FisheyeCalibration::distortion(),
        cv::noArray(), cv::Mat(CameraScene::undistortedCameraMatrix()));
    for (size_t i = 0; i < seen.size(); ++i)
        QVERIFY2(cv::norm(mapped[i] - expected[i]) < 1.0, qPrintable(QString::number(cv::norm(mapped[i] - expected[i]))));
}

void CorrectionTest::undistortImage_leavesInputAlone()
{
    QImage image(1600, 1200, QImage::Format_RGB32);
    image.fill(qRgb(10, 200, 30));
    const QImage copy = image.copy();
    const QImage result = undistortImage(image);
    QCOMPARE(image, copy);
    QCOMPARE(result.size(), QSize(1600, 1200));
    QCOMPARE(QColor(result.pixel(800, 600)), QColor(10, 200, 30));
}

namespace {
// Captures what a call writes to standard output.
struct CoutCapture {
    std::ostringstream text;
    std::streambuf* previous = std::cout.rdbuf(text.rdbuf());
    ~CoutCapture() { std::cout.rdbuf(previous); }
};

// Light ground with marker nests (sides 3a, 5a, 7a; dark, light, dark) centred at the given points.
void drawNests(cv::Mat& picture, const std::vector<cv::Point>& centres, int a = 9)
{
    for (const cv::Point& c : centres) {
        for (int k : { 7, 5, 3 }) {
            const int half = k * a / 2;
            const int shade = k == 5 ? 230 : 30;
            cv::rectangle(picture, cv::Rect(c.x - half, c.y - half, 2 * half, 2 * half), cv::Scalar::all(shade), cv::FILLED);
        }
    }
}

cv::Mat markerPicture(const std::vector<cv::Point>& centres, int type = CV_8UC3, int a = 9)
{
    cv::Mat picture(1200, 1600, type, cv::Scalar::all(230));
    drawNests(picture, centres, a);
    return picture;
}

// Six nests where the pose camera sees the board's six markers from 500 units straight above.
std::vector<cv::Point> boardNests()
{
    std::vector<cv::Point> centres;
    for (const cv::Point3f& p : Rectification::boardPoints())
        centres.emplace_back(cvRound(800 + 1755.4398 * p.x / 500), cvRound(600 + 1755.4398 * p.y / 500));
    return centres;
}
}

// The pinhole scene rectified at scale 2 in the marker plane against the same work area drawn from above.
void CorrectionTest::rectify_sceneGivesTheWorkAreaFromAbove()
{
    const CameraScene scene;
    bool ok = false;
    RectificationReport report;
    CoutCapture out;
    const cv::Mat rectified = rectifyFromMarkers(scene.render(0.0), 2.0f, 0.0f, ok, &report);
    QVERIFY(ok);
    QCOMPARE(rectified.cols, 600);
    QCOMPARE(rectified.rows, 396);
    QCOMPARE(report.markersFound, 6);
    const double error = meanGreyErrorWhere(rectified, scene.workAreaFromAbove(2.0), cv::Mat());
    qInfo("mean grey-level error %.2f of 255; fit: rms %.3f px, worst %.3f px, tvec (%.1f, %.1f, %.1f)", error,
        report.rmsErrorPx, report.worstErrorPx, report.tvec[0], report.tvec[1], report.tvec[2]);
    QVERIFY(error < 6.0);
    QVERIFY(report.rmsErrorPx < 0.5 && report.worstErrorPx < 1.0);
    QVERIFY(std::abs(report.tvec[2] - 490.0) < 5.0); // the scene's camera hangs 490 mm above the board
    QVERIFY(out.text.str().empty());
}

void CorrectionTest::rectify_markerBand_data()
{
    QTest::addColumn<double>("middleFactor"); // middle area against 25/9 of the inner
    QTest::addColumn<double>("outerFactor"); // outer area against 49/25 of the middle
    QTest::addColumn<bool>("accepted");
    QTest::newRow("exact") << 1.0 << 1.0 << true;
    QTest::newRow("middle 1.6") << 1.6 << 1.0 << false;
    QTest::newRow("middle 1.4") << 1.4 << 1.0 << true;
    QTest::newRow("middle 0.6") << 0.6 << 1.0 << true;
    QTest::newRow("middle 0.4") << 0.4 << 1.0 << false;
    QTest::newRow("middle on the 1.5 edge") << 1.5 << 1.0 << true;
    QTest::newRow("middle on the 0.5 edge") << 0.5 << 1.0 << true;
    QTest::newRow("outer 1.6") << 1.0 << 1.6 << false;
    QTest::newRow("outer 1.4") << 1.0 << 1.4 << true;
    QTest::newRow("outer 0.6") << 1.0 << 0.6 << true;
    QTest::newRow("outer 0.4") << 1.0 << 0.4 << false;
}

void CorrectionTest::rectify_markerBand()
{
    QFETCH(double, middleFactor);
    QFETCH(double, outerFactor);
    const double inner = 729; // 27 x 27
    const double middle = double(float(inner) * 2.7777777777777777f) * middleFactor;
    const double outer = double(float(middle) * 1.96f) * outerFactor;
    QTEST(Rectification::areasMatchMarker(inner, middle, outer), "accepted");
}

void CorrectionTest::rectify_nests_data()
{
    QTest::addColumn<int>("nests");
    QTest::addColumn<bool>("ok");
    QTest::newRow("none") << 0 << false;
    QTest::newRow("five") << 5 << false;
    QTest::newRow("six") << 6 << true;
    QTest::newRow("eight: the two in the middle dropped") << 8 << true;
}

void CorrectionTest::rectify_nests()
{
    QFETCH(int, nests);
    std::vector<cv::Point> centres = boardNests();
    if (nests == 5)
        centres.pop_back();
    if (nests == 0)
        centres.clear();
    if (nests == 8) {
        centres.emplace_back(700, 420); // two more between the columns: neither leftmost nor rightmost
        centres.emplace_back(900, 780);
    }
    const cv::Mat picture = markerPicture(centres, CV_8UC4);
    const cv::Mat before = picture.clone();
    bool ok = true;
    RectificationReport report;
    CoutCapture out;
    const cv::Mat result = rectifyFromMarkers(picture, 1.0f, 0.0f, ok, &report);
    QTEST(ok, "ok");
    if (ok) {
        QCOMPARE(report.markersFound, 6);
        QCOMPARE(result.type(), CV_8UC4);
        QVERIFY(report.rmsErrorPx < 1.0); // the six kept are the board's six
        QVERIFY(out.text.str().empty());
        return;
    }
    QCOMPARE(QString::fromStdString(out.text.str()), QStringLiteral("Failed.. Detected marker count:%1").arg(nests));
    QCOMPARE(result.data, picture.data); // the input itself, drawn into
    if (nests == 0) {
        QCOMPARE(cv::norm(picture, before, cv::NORM_INF), 0.0);
    } else {
        // Outlines of thickness 3 in (0, 0, 255, 0): red with alpha 0, round each of the five nests.
        const cv::Point c = centres.front();
        const cv::Vec4b edge = picture.at<cv::Vec4b>(c.y - 7 * 9 / 2, c.x);
        QCOMPARE(edge, cv::Vec4b(0, 0, 255, 0));
        cv::Mat drawn;
        cv::inRange(picture, cv::Scalar(0, 0, 255, 0), cv::Scalar(0, 0, 255, 0), drawn);
        QVERIFY(cv::countNonZero(drawn) > 5 * 4 * 7 * 9);
    }
}

void CorrectionTest::rectify_outputSize_data()
{
    QTest::addColumn<float>("scale");
    QTest::addColumn<QSize>("size");
    QTest::newRow("2.0") << 2.0f << QSize(600, 396);
    QTest::newRow("1.0") << 1.0f << QSize(300, 198);
    QTest::newRow("0.5") << 0.5f << QSize(150, 99);
    QTest::newRow("1.999 truncates") << 1.999f << QSize(599, 395);
}

void CorrectionTest::rectify_outputSize()
{
    QFETCH(float, scale);
    bool ok = false;
    const cv::Mat result = rectifyFromMarkers(markerPicture(boardNests()), scale, 0.0f, ok);
    QVERIFY(ok);
    QTEST(QSize(result.cols, result.rows), "size");
}

// Lifted toward the camera, the rectangle's corners lie further apart in the camera picture.
void CorrectionTest::rectify_heightLiftsTheRectangle()
{
    const cv::Mat picture = markerPicture(boardNests());
    const auto cornerSpread = [&](float height) {
        bool ok = false;
        RectificationReport report;
        rectifyFromMarkers(picture, 1.0f, height, ok, &report);
        std::vector<cv::Point2f> corners;
        cv::projectPoints(std::vector<cv::Point3f> { { -150, -99, -height }, { 150, 99, -height } }, report.rvec,
            report.tvec, Rectification::cameraMatrix(), cv::Mat::zeros(4, 1, CV_64F), corners);
        return ok ? cv::norm(corners[1] - corners[0]) : 0.0;
    };
    const double atZero = cornerSpread(0.0f);
    const double lifted = cornerSpread(50.0f);
    QVERIFY(atZero > 0);
    QVERIFY2(lifted > atZero * 1.05, qPrintable(QStringLiteral("%1 against %2").arg(lifted).arg(atZero)));
}

void CorrectionTest::rectify_refusesScale_data()
{
    QTest::addColumn<float>("scale");
    QTest::newRow("zero") << 0.0f;
    QTest::newRow("negative") << -1.0f;
    QTest::newRow("not a number") << std::numeric_limits<float>::quiet_NaN();
    QTest::newRow("infinite") << std::numeric_limits<float>::infinity();
    QTest::newRow("beyond 100 megapixels") << 45.0f; // 13500 x 8910
    QTest::newRow("less than one row") << 0.005f; // 1 x 0, which warpPerspective would make the input's size
}

// A scale that cannot give a picture fails at once: ok false, one log line, the input returned untouched.
void CorrectionTest::rectify_refusesScale()
{
    QFETCH(float, scale);
    const cv::Mat picture = markerPicture(boardNests());
    const cv::Mat before = picture.clone();
    LogCapture log;
    bool ok = true;
    const cv::Mat result = rectifyFromMarkers(picture, scale, 0.0f, ok);
    QVERIFY(!ok);
    QCOMPARE(log.count(QStringLiteral("Rectification refused")), 1);
    QCOMPARE(result.data, picture.data);
    QCOMPARE(cv::norm(picture, before, cv::NORM_INF), 0.0);
    // Just inside the bounds still works: 40 gives 12000 x 7920, 0.00506 one row of 1.
    QVERIFY(!rectifyFromMarkers(picture, 40.0f, 0.0f, ok).empty() && ok);
    const cv::Mat thin = rectifyFromMarkers(picture, 1.0f / 198.0f + 1e-6f, 0.0f, ok);
    QVERIFY(ok);
    QCOMPARE(thin.size(), cv::Size(1, 1));
}

void CorrectionTest::rectifyImage_failureAnnotatesACopy()
{
    std::vector<cv::Point> five = boardNests();
    five.pop_back();
    const QImage image = Mirabel::cvMatToQImage(markerPicture(five, CV_8UC4)).copy();
    const QImage before = image.copy();
    bool ok = true;
    CoutCapture out;
    const QImage result = rectifyImage(image, 1.0, 0.0, ok);
    QVERIFY(!ok);
    QCOMPARE(image, before);
    QVERIFY(result != before);
    QCOMPARE(result.size(), image.size());
}

void CorrectionTest::rectify_candidatesAsTheWrittenWalk_data()
{
    QTest::addColumn<int>("frame");
    QTest::addColumn<bool>("ok");
    QTest::newRow("pinhole scene, sharp") << 0 << true;
    QTest::newRow("pinhole scene, 4 mm out of focus") << 1 << true;
    QTest::newRow("fisheye scene, undistorted") << 2 << true;
    QTest::newRow("fisheye scene as it comes") << 3 << true;
    QTest::newRow("five nests on noise: many thousand contours") << 4 << false;
    QTest::newRow("eight nests, four-channel") << 5 << true;
}

// The candidates, their order and the output pixels (the rectified view, or the picture with the candidates
// drawn in and the failure line) are those of the walk as first written.
void CorrectionTest::rectify_candidatesAsTheWrittenWalk()
{
    QFETCH(int, frame);
    QFETCH(bool, ok);
    CameraSceneOptions fisheye;
    fisheye.fisheye = true;
    cv::Mat picture;
    switch (frame) {
    case 0:
    case 1:
        picture = CameraScene().render(frame == 0 ? 0.0 : 4.0);
        break;
    case 2:
    case 3:
        picture = CameraScene(fisheye).render(0.0);
        if (frame == 2)
            picture = undistortFisheye(picture);
        break;
    case 4: {
        // Noise across the middle row of nests: busy enough for the tree built from the list, tens of
        // thousands of contours, a few seconds for the written walk.
        picture = markerPicture({});
        cv::Mat band = picture.rowRange(300, 900);
        cv::randu(band, cv::Scalar::all(0), cv::Scalar::all(256));
        std::vector<cv::Point> five = boardNests();
        five.pop_back();
        drawNests(picture, five);
        break;
    }
    default: {
        std::vector<cv::Point> centres = boardNests();
        centres.emplace_back(700, 420);
        centres.emplace_back(900, 780);
        picture = markerPicture(centres, CV_8UC4);
    }
    }

    WrittenRectification::Contours expectedCandidates;
    bool expectedOk = !ok;
    cv::Mat expected, result;
    std::string expectedLine, line;
    {
        CoutCapture out;
        expected = WrittenRectification::rectify(picture.clone(), 2.0f, 0.0f, expectedOk, expectedCandidates);
        expectedLine = out.text.str();
    }
    const WrittenRectification::Contours candidates = Rectification::findMarkerCandidates(picture);
    bool resultOk = !ok;
    {
        CoutCapture out;
        result = rectifyFromMarkers(picture.clone(), 2.0f, 0.0f, resultOk);
        line = out.text.str();
    }
    QCOMPARE(expectedOk, ok); // the fixture is what the row says it is
    QCOMPARE(resultOk, ok);
    QVERIFY(candidates == expectedCandidates);
    QVERIFY(!candidates.empty()); // every row has candidates to compare
    QCOMPARE(QString::fromStdString(line), QString::fromStdString(expectedLine));
    QCOMPARE(result.size(), expected.size());
    QCOMPARE(result.type(), expected.type());
    QCOMPARE(cv::norm(result, expected, cv::NORM_INF), 0.0);
}

void CorrectionTest::contourTree_asOpenCV_data()
{
    QTest::addColumn<int>("picture");
    QTest::newRow("pinhole scene") << 0;
    QTest::newRow("fisheye scene") << 1;
    QTest::newRow("noise through the adaptive threshold") << 2;
    QTest::newRow("blurred noise: blobs with holes with islands") << 3;
    QTest::newRow("sparse dots, 10 %") << 4;
    QTest::newRow("dense, 90 %: holes everywhere") << 5;
    QTest::newRow("checkerboard: one shape, every dark square a hole") << 6;
    QTest::newRow("nests touching the edges") << 7;
    QTest::newRow("all background") << 8;
    QTest::newRow("all shape") << 9;
    QTest::newRow("one pixel") << 10;
}

// The tree built from the traced list is OpenCV's own, contour for contour, link for link and in its order,
// on pictures that nest, touch, share one-pixel walls and meet the edges.
void CorrectionTest::contourTree_asOpenCV()
{
    QFETCH(int, picture);
    cv::RNG rng(11);
    cv::Mat binary;
    const auto adaptive = [&](const cv::Mat& colour) {
        cv::Mat gray;
        cv::cvtColor(colour, gray, cv::COLOR_BGR2GRAY);
        cv::adaptiveThreshold(gray, binary, 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY, 61, 10);
    };
    const auto dots = [&](double share, int blur) {
        cv::Mat values(300, 400, CV_32F);
        rng.fill(values, cv::RNG::UNIFORM, 0.0, 1.0);
        if (blur > 0)
            cv::GaussianBlur(values, values, cv::Size(0, 0), blur);
        cv::Mat sorted = values.reshape(1, 1).clone();
        cv::sort(sorted, sorted, cv::SORT_EVERY_ROW | cv::SORT_ASCENDING);
        binary = values > sorted.at<float>(0, int((1.0 - share) * double(sorted.cols - 1)));
    };
    CameraSceneOptions fisheye;
    fisheye.fisheye = true;
    switch (picture) {
    case 0:
        adaptive(CameraScene().render(0.0));
        break;
    case 1:
        adaptive(CameraScene(fisheye).render(0.0));
        break;
    case 2: {
        cv::Mat noise(600, 800, CV_8UC3);
        rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
        adaptive(noise);
        break;
    }
    case 3:
        dots(0.5, 2);
        break;
    case 4:
        dots(0.1, 0);
        break;
    case 5:
        dots(0.9, 0);
        break;
    case 6:
        binary.create(64, 96, CV_8UC1);
        for (int y = 0; y < binary.rows; ++y)
            for (int x = 0; x < binary.cols; ++x)
                binary.at<uchar>(y, x) = (x + y) % 2 ? 255 : 0;
        break;
    case 7: {
        cv::Mat grey = markerPicture({ { 0, 0 }, { 1599, 600 }, { 800, 1199 }, { 800, 600 } }, CV_8UC1);
        cv::threshold(grey, binary, 127, 255, cv::THRESH_BINARY);
        break;
    }
    case 8:
        binary = cv::Mat::zeros(40, 50, CV_8UC1);
        break;
    case 9:
        binary = cv::Mat(40, 50, CV_8UC1, cv::Scalar(255));
        break;
    default:
        binary = cv::Mat(1, 1, CV_8UC1, cv::Scalar(255));
    }
    WrittenRectification::Contours expected, contours;
    std::vector<cv::Vec4i> expectedHierarchy, hierarchy;
    cv::findContours(binary, expected, expectedHierarchy, cv::RETR_TREE, cv::CHAIN_APPROX_SIMPLE);
    QVERIFY(Rectification::contourTreeFromList(binary, contours, hierarchy));
    QCOMPARE(contours.size(), expected.size());
    QVERIFY(contours == expected);
    QVERIFY(hierarchy == expectedHierarchy);
    Rectification::findContourTree(binary, contours, hierarchy);
    QVERIFY(contours == expected && hierarchy == expectedHierarchy);
}

namespace {
// Light ground with dark shapes: filled squares given as (x, y, side), each optionally with a light hole of
// half its side in the middle, itself optionally holding a dark dot.
struct Square {
    int x, y, side;
    bool hole = false;
    bool dot = false;
};

cv::Mat shapes(cv::Size size, const std::vector<Square>& squares, int type = CV_8UC3)
{
    cv::Mat picture(size, type, cv::Scalar::all(235));
    for (const Square& q : squares) {
        cv::rectangle(picture, cv::Rect(q.x, q.y, q.side, q.side), cv::Scalar::all(20), cv::FILLED);
        if (q.hole)
            cv::rectangle(picture, cv::Rect(q.x + q.side / 4, q.y + q.side / 4, q.side / 2, q.side / 2),
                cv::Scalar::all(235), cv::FILLED);
        if (q.dot)
            cv::rectangle(picture, cv::Rect(q.x + q.side * 3 / 8, q.y + q.side * 3 / 8, q.side / 4, q.side / 4),
                cv::Scalar::all(20), cv::FILLED);
    }
    return picture;
}

cv::Rect bounds(const Polygon& polygon) { return cv::boundingRect(polygon); }

bool near(const cv::Rect& a, const cv::Rect& b, int tolerance)
{
    return std::abs(a.x - b.x) <= tolerance && std::abs(a.y - b.y) <= tolerance
        && std::abs(a.br().x - b.br().x) <= tolerance && std::abs(a.br().y - b.br().y) <= tolerance;
}
}

void CorrectionTest::binarize_data()
{
    QTest::addColumn<int>("channels");
    QTest::newRow("gray") << 1;
    QTest::newRow("three channels") << 3;
    QTest::newRow("four channels") << 4;
}

// A gradient splits at Otsu's threshold into 0 and 255 only; colour input gives what its gray form gives.
void CorrectionTest::binarize()
{
    QFETCH(int, channels);
    cv::Mat gray(100, 256, CV_8UC1);
    for (int x = 0; x < 256; ++x)
        gray.col(x).setTo(x);
    cv::Mat input = gray;
    if (channels > 1)
        cv::cvtColor(gray, input, channels == 3 ? cv::COLOR_GRAY2BGR : cv::COLOR_GRAY2BGRA);
    const cv::Mat binary = binarizeOtsu(input);
    QCOMPARE(binary.type(), CV_8UC1);
    QCOMPARE(binary.size(), gray.size());
    QCOMPARE(cv::countNonZero(binary == 0) + cv::countNonZero(binary == 255), 100 * 256);
    cv::Mat expected;
    const double threshold = cv::threshold(gray, expected, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    QCOMPARE(cv::norm(binary, expected, cv::NORM_INF), 0.0);
    QVERIFY(threshold > 100 && threshold < 156);
    QCOMPARE(int(binary.at<uchar>(0, 0)), 0);
    QCOMPARE(int(binary.at<uchar>(0, 255)), 255);
    const QImage image = binarizeImage(Mirabel::cvMatToQImage(input));
    QCOMPARE(image.size(), QSize(256, 100));
}

void CorrectionTest::trace_rescalesToTheInput_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("tolerance"); // pixels of the input, for the tracing's blur and rounding
    QTest::newRow("4096x3072 traced at half size") << QSize(4096, 3072) << 4;
    QTest::newRow("1024x768 traced at twice the size") << QSize(1024, 768) << 2;
    QTest::newRow("2048x1536 as it is") << QSize(2048, 1536) << 2;
}

// A single dark square gives one polygon on its outline, in the input's own coordinates.
void CorrectionTest::trace_rescalesToTheInput()
{
    QFETCH(QSize, size);
    QFETCH(int, tolerance);
    const cv::Rect square(size.width() / 4, size.height() / 5, size.width() / 3, size.width() / 3);
    const cv::Mat picture = shapes(cv::Size(size.width(), size.height()), { { square.x, square.y, square.width } });
    for (int levels : { 0, 1 }) {
        const std::vector<Polygon> polygons = traceOutlines(picture, levels);
        QCOMPARE(int(polygons.size()), 1);
        QVERIFY2(near(bounds(polygons[0]), cv::Rect(square.x, square.y, square.width - 1, square.height - 1), tolerance),
            qPrintable(QStringLiteral("%1,%2 %3x%4").arg(bounds(polygons[0]).x).arg(bounds(polygons[0]).y).arg(bounds(polygons[0]).width).arg(bounds(polygons[0]).height)));
        QVERIFY(polygons[0].size() >= 4 && polygons[0].size() <= 8); // simplified to its corners
    }
}

void CorrectionTest::trace_pixelCentresStayCentred_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("a 300 x 198 mm scan at 2 px/mm, traced larger") << QSize(600, 396);
    QTest::newRow("4096x3072, traced at half size") << QSize(4096, 3072);
    QTest::newRow("2048x1536, as it is") << QSize(2048, 1536);
}

// A dark square's outline, to a fraction of a pixel, lies evenly about the centre of its dark pixels: no
// shift towards larger columns or rows, whatever the size it was traced at (a scan's pixel stands for the
// point its centre shows).
void CorrectionTest::trace_pixelCentresStayCentred()
{
    QFETCH(QSize, size);
    // Even, so that a square traced at half size covers whole working pixels.
    const int side = size.width() / 10 * 2;
    const cv::Point corner(size.width() / 6 * 2, size.height() / 8 * 2);
    const cv::Mat picture = shapes(cv::Size(size.width(), size.height()), { { corner.x, corner.y, side } });
    const std::vector<PolygonF> polygons = traceOutlinesAt(picture, 0);
    QCOMPARE(int(polygons.size()), 1);
    float left = HUGE_VALF, right = -HUGE_VALF, top = HUGE_VALF, bottom = -HUGE_VALF;
    for (const cv::Point2f& p : polygons[0]) {
        left = std::min(left, p.x);
        right = std::max(right, p.x);
        top = std::min(top, p.y);
        bottom = std::max(bottom, p.y);
    }
    const cv::Rect2f box(left, top, right - left, bottom - top);
    const double middleX = box.x + box.width / 2, middleY = box.y + box.height / 2;
    const double expectedX = corner.x + (side - 1) / 2.0, expectedY = corner.y + (side - 1) / 2.0;
    QVERIFY2(std::abs(middleX - expectedX) < 0.1 && std::abs(middleY - expectedY) < 0.1,
        qPrintable(QStringLiteral("the outline's middle at %1, %2; the dark pixels' at %3, %4")
                       .arg(middleX)
                       .arg(middleY)
                       .arg(expectedX)
                       .arg(expectedY)));
    // Its edges lie within a working pixel of the dark pixels' outer centres.
    QVERIFY(std::abs(box.width - (side - 1)) <= 1.5 && std::abs(box.height - (side - 1)) <= 1.5);
}

void CorrectionTest::trace_levels_data()
{
    QTest::addColumn<int>("levels");
    QTest::addColumn<int>("polygons");
    QTest::newRow("0: every outline") << 0 << 3;
    QTest::newRow("1: outermost only") << 1 << 1;
    QTest::newRow("2: and their holes") << 2 << 2;
    QTest::newRow("-1: nothing") << -1 << 0;
}

void CorrectionTest::trace_levels()
{
    QFETCH(int, levels);
    const cv::Mat picture = shapes(cv::Size(1600, 1200), { { 400, 300, 600, true, true } });
    const std::vector<Polygon> polygons = traceOutlines(picture, levels);
    QTEST(int(polygons.size()), "polygons");
    if (levels == 2) {
        QVERIFY(near(bounds(polygons[0]), cv::Rect(400, 300, 599, 599), 3)); // the square, then its hole
        QVERIFY(near(bounds(polygons[1]), cv::Rect(550, 450, 300, 300), 3));
    }
}

// A grey input already at the working size (2048 on its longer side) is traced where it lies: the caller's
// pixels must not be blurred in place. Compared with a trace of a private copy and with a second call.
void CorrectionTest::trace_fullSizeGreyInputIsOnlyRead()
{
    cv::Mat drawing(1536, 2048, CV_8UC1, cv::Scalar(235));
    cv::RNG rng(7);
    for (int i = 0; i < 300; ++i) {
        const cv::Point c(rng.uniform(0, 2048), rng.uniform(0, 1536));
        cv::circle(drawing, c, rng.uniform(3, 60), cv::Scalar(20), rng.uniform(0, 2) ? cv::FILLED : 4);
    }
    cv::putText(drawing, "Lensmark 0123456789", cv::Point(100, 800), cv::FONT_HERSHEY_SIMPLEX, 4, cv::Scalar(20), 9);
    const cv::Mat input = drawing;
    const cv::Mat before = input.clone();
    const std::vector<Polygon> fromCopy = traceOutlines(input.clone(), 0);
    const std::vector<Polygon> first = traceOutlines(input, 0);
    QCOMPARE(cv::norm(input, before, cv::NORM_INF), 0.0);
    const std::vector<Polygon> second = traceOutlines(input, 0);
    QCOMPARE(cv::norm(input, before, cv::NORM_INF), 0.0);
    QVERIFY(fromCopy.size() > 100);
    QVERIFY(first == fromCopy);
    QVERIFY(second == fromCopy);
}

// Outermost A -> B -> C, each with one child a, b, c: the chain first, then the children, the last first.
void CorrectionTest::collectContourLevels_visitsSiblingsThenChildren()
{
    // Indices: A 0, a 1, B 2, b 3, C 4, c 5. Entries: next, previous, first child, parent.
    const std::vector<cv::Vec4i> hierarchy { { 2, -1, 1, -1 }, { -1, -1, -1, 0 }, { 4, 0, 3, -1 }, { -1, -1, -1, 2 },
        { -1, 2, 5, -1 }, { -1, -1, -1, 4 } };
    std::vector<int> list;
    collectContourLevels(hierarchy, list, 0, 0, 2);
    QCOMPARE(QVector<int>(list.begin(), list.end()), QVector<int>({ 0, 2, 4, 5, 3, 1 }));
    list.clear();
    collectContourLevels(hierarchy, list, 0, 0, 1);
    QCOMPARE(QVector<int>(list.begin(), list.end()), QVector<int>({ 0, 2, 4 }));
    list.clear();
    collectContourLevels(hierarchy, list, -1, 0, 5);
    QVERIFY(list.empty());
}

// A million outermost contours in one sibling chain: the walk needs no stack depth of its own.
void CorrectionTest::collectContourLevels_longChainDoesNotRecurse()
{
    const int n = 1000000;
    std::vector<cv::Vec4i> hierarchy(size_t(n), cv::Vec4i(-1, -1, -1, -1));
    for (int i = 0; i + 1 < n; ++i)
        hierarchy[size_t(i)][0] = i + 1;
    std::vector<int> list;
    collectContourLevels(hierarchy, list, 0, 0, 1);
    QCOMPARE(int(list.size()), n);
    QCOMPARE(list.back(), n - 1);
}

void CorrectionTest::outlinePath_closedSubpaths()
{
    const QImage image = Mirabel::cvMatToQImage(shapes(cv::Size(800, 600), { { 100, 100, 150 }, { 500, 300, 120 } }));
    const QPainterPath path = outlinePath(image, 0);
    QList<QPolygonF> figures = path.toSubpathPolygons();
    // One closed figure per shape (QPainterPath folds the initial move to (0, 0) into the first figure's move).
    figures.erase(std::remove_if(figures.begin(), figures.end(), [](const QPolygonF& f) { return f.size() < 2; }), figures.end());
    QCOMPARE(figures.size(), 2);
    for (const QPolygonF& figure : figures)
        QCOMPARE(figure.first(), figure.last());
}

void CorrectionTest::outlinePath_nothingFound()
{
    QImage blank(640, 480, QImage::Format_RGB32);
    blank.fill(Qt::white);
    const QPainterPath path = outlinePath(blank, 0);
    QCOMPARE(path.elementCount(), 1);
    QVERIFY(path.elementAt(0).isMoveTo());
    QVERIFY(traceOutlines(Mirabel::QImageToCvMat(blank, true), 0).empty());
}

void CorrectionTest::svg_readBackByQtSvg_data()
{
    QTest::addColumn<double>("mmPerPixel");
    QTest::newRow("pixels") << 0.0;
    QTest::newRow("millimetres, 0.25 mm a pixel") << 0.25;
}

// The SVG read by Qt's own SVG renderer: one element per polygon, each with the polygon's bounds, and the
// image's size (in pixels or millimetres) as the view box.
void CorrectionTest::svg_readBackByQtSvg()
{
    QFETCH(double, mmPerPixel);
    const cv::Mat picture = shapes(cv::Size(1000, 800), { { 100, 100, 300, true }, { 600, 400, 200 } });
    const std::vector<Polygon> polygons = traceOutlines(picture, 0);
    QCOMPARE(int(polygons.size()), 3);
    const QByteArray svg = outlinesToSvg(polygons, QSize(1000, 800), mmPerPixel);
    QSvgRenderer renderer(svg);
    QVERIFY(renderer.isValid());
    const double unit = mmPerPixel > 0 ? mmPerPixel : 1.0;
    QCOMPARE(renderer.viewBoxF(), QRectF(0, 0, 1000 * unit, 800 * unit));
    QVERIFY(svg.contains(mmPerPixel > 0 ? "width=\"250mm\"" : "width=\"1000\""));
    for (int i = 0; i < 3; ++i) {
        const QString id = QStringLiteral("outline%1").arg(i);
        QVERIFY(renderer.elementExists(id));
        const cv::Rect b = bounds(polygons[size_t(i)]);
        const QRectF expected(b.x * unit, b.y * unit, (b.width - 1) * unit, (b.height - 1) * unit);
        const QRectF got = renderer.boundsOnElement(id);
        QVERIFY2(std::abs(got.left() - expected.left()) <= unit && std::abs(got.right() - expected.right()) <= unit
                && std::abs(got.top() - expected.top()) <= unit && std::abs(got.bottom() - expected.bottom()) <= unit,
            qPrintable(QStringLiteral("%1: %2,%3 %4x%5").arg(id).arg(got.x()).arg(got.y()).arg(got.width()).arg(got.height())));
    }
    QVERIFY(!renderer.elementExists(QStringLiteral("outline3")));
}

QTEST_GUILESS_MAIN(CorrectionTest)
#include "tst_correction.moc"
