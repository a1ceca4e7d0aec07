// The emulated camera's picture: its frame, the JPEG the camera sends, focus, the rectification markers
// with and without the fisheye lens, machine coordinates on the board, the material sheet (flat and raised),
// burns and the laser's dot.

#include "camerascene.h"
#include "markcentre.h"

#include <QImage>
#include <QTransform>
#include <QtTest>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <set>

Q_DECLARE_METATYPE(cv::Point2d)
Q_DECLARE_METATYPE(cv::Rect2d)

class CameraSceneTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void picture_isFullColourFrame_data();
    void picture_isFullColourFrame();
    void jpeg_isPictureTurnedHalfRound_data();
    void jpeg_isPictureTurnedHalfRound();
    void jpeg_sharpSceneIsLargeAndQualityCounts();
    void focus_laplacianVarianceDropsWithDefocus();
    void defocus_blursByDistanceEitherSide();
    void pose_keepsWorkAreaWellInsideFrame();
    void markers_foundWhereProjected_data();
    void markers_foundWhereProjected();
    void fisheye_bendsStraightLines();
    void fisheye_undistortionRecoversPinholeView();
    void machineCoordinates_placeTheWorkAreaOnTheBoard();
    void burn_darkensAlongItsPictureAndNowhereElse_data();
    void burn_darkensAlongItsPictureAndNowhereElse();
    void burn_picturesAreTheWholeBoardSampledAgain();
    void head_dotCentredWhereTheMachinePointShows_data();
    void head_dotCentredWhereTheMachinePointShows();
    void material_plainSheetWhereTheMachineSays();
    void material_problems_data();
    void material_problems();
    void raised_burnShowsWhereItsTopProjects_data();
    void raised_burnShowsWhereItsTopProjects();
    void raised_shiftIsTheParallaxOfTheHeight_data();
    void raised_shiftIsTheParallaxOfTheHeight();
    void raised_thicknessZeroIsTheFlatPicture_data();
    void raised_thicknessZeroIsTheFlatPicture();
    void lens_oddLensMovesEverythingItShows();
    void checkerboard_showsPoseByFrameSharpAndInFront();
    void checkerboard_foundWhereProjected_data();
    void checkerboard_foundWhereProjected();
    void checkerboard_calibrationRecoversTheLens_data();
    void checkerboard_calibrationRecoversTheLens();

private:
    const CameraScene& scene(bool fisheye) const { return fisheye ? *fisheyeScene : *pinholeScene; }

    std::unique_ptr<CameraScene> pinholeScene;
    std::unique_ptr<CameraScene> fisheyeScene;
};

namespace {

// A lens unlike the camera's constants: focal lengths 5 % longer, the centre moved and other k1..k4.
CameraSceneOptions oddLens()
{
    CameraSceneOptions options;
    options.fisheye = true;
    const cv::Matx33d k = CameraScene::fisheyeCameraMatrix();
    options.lensCamera = cv::Matx33d(k(0, 0) * 1.05, 0, k(0, 2) + 20, 0, k(1, 1) * 1.05, k(1, 2) - 15, 0, 0, 1);
    options.lensDistortion = cv::Vec4d(-0.02, 0.05, -0.08, 0.02);
    return options;
}

// The calibration boards of the tests: 9 x 6 inner corners of 20 mm squares, a board that fits on A4.
const cv::Size boardInner(9, 6);
constexpr double boardSquare = 20.0;

// Where the application's rectification expects the marker centres on the board, in millimetres.
const std::vector<cv::Point3f> boardMarkers { { -180, -99, 0 }, { 180, -99, 0 }, { -180, 0, 0 },
    { 180, 0, 0 }, { -180, 99, 0 }, { 180, 99, 0 } };

cv::Mat gray(const cv::Mat& picture)
{
    cv::Mat result;
    cv::cvtColor(picture, result, cv::COLOR_BGR2GRAY);
    return result;
}

// The marker nests as the rectification finds them: three nested contours of the adaptive threshold whose
// areas go as 9 : 25 : 49, give or take half. Gives the centre of each outer contour once.
std::vector<cv::Point2f> findMarkerNests(const cv::Mat& picture)
{
    cv::Mat binary;
    cv::adaptiveThreshold(
        gray(picture), binary, 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY, 61, 10);
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(binary, contours, hierarchy, cv::RETR_TREE, cv::CHAIN_APPROX_SIMPLE);

    std::set<int> outers;
    for (int i = 0; i < int(contours.size()); ++i) {
        if (hierarchy[i][2] >= 0)
            continue;
        const int parent = hierarchy[i][3];
        if (parent < 0)
            continue;
        const int grandparent = hierarchy[parent][3];
        if (grandparent < 0)
            continue;
        const double a0 = cv::contourArea(contours[i]);
        const double a1 = cv::contourArea(contours[parent]);
        const double a2 = cv::contourArea(contours[grandparent]);
        const double middle = a0 * 25 / 9;
        const double outer = a1 * 49 / 25;
        if (a1 >= 0.5 * middle && a1 <= 1.5 * middle && a2 >= 0.5 * outer && a2 <= 1.5 * outer)
            outers.insert(grandparent);
    }
    std::vector<cv::Point2f> centres;
    for (int outer : outers) {
        const cv::Moments m = cv::moments(contours[outer]);
        centres.emplace_back(float(m.m10 / m.m00), float(m.m01 / m.m00));
    }
    return centres;
}

// How far the worst expected centre is from the nearest found one.
double worstDistance(const std::vector<cv::Point2f>& found, const std::vector<cv::Point2f>& expected)
{
    double worst = 0.0;
    for (const cv::Point2f& e : expected) {
        double nearest = std::numeric_limits<double>::infinity();
        for (const cv::Point2f& f : found)
            nearest = std::min(nearest, double(cv::norm(f - e)));
        worst = std::max(worst, nearest);
    }
    return worst;
}

QByteArray describe(const std::vector<cv::Point2f>& points)
{
    QByteArray text;
    for (const cv::Point2f& p : points)
        text += QByteArray("(") + QByteArray::number(p.x, 'f', 1) + ", " + QByteArray::number(p.y, 'f', 1)
            + ") ";
    return text;
}

// Verifies that the six marker nests, and nothing else, are found within tolerance of where expected.
#define VERIFY_MARKERS(picture, expected, tolerance)                                                         \
    do {                                                                                                     \
        const std::vector<cv::Point2f> found = findMarkerNests(picture);                                     \
        QVERIFY2(found.size() == 6,                                                                          \
            ("found " + QByteArray::number(int(found.size())) + ": " + describe(found)).constData());        \
        const double worst = worstDistance(found, expected);                                                 \
        QVERIFY2(worst <= (tolerance),                                                                       \
            ("worst distance " + QByteArray::number(worst) + "; found " + describe(found) + "expected "      \
                + describe(expected))                                                                        \
                .constData());                                                                               \
    } while (false)

double laplacianVariance(const cv::Mat& picture)
{
    cv::Mat laplacian;
    cv::Laplacian(gray(picture), laplacian, CV_64F, 3);
    cv::Scalar mean, deviation;
    cv::meanStdDev(laplacian, mean, deviation);
    return deviation[0] * deviation[0];
}

double meanAbsDifference(const cv::Mat& a, const cv::Mat& b)
{
    return cv::norm(a, b, cv::NORM_L1) / double(a.total() * a.channels());
}

cv::Mat toMat(const QImage& image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    const cv::Mat wrapped(
        rgb.height(), rgb.width(), CV_8UC3, const_cast<uchar*>(rgb.constBits()), size_t(rgb.bytesPerLine()));
    cv::Mat bgr;
    cv::cvtColor(wrapped, bgr, cv::COLOR_RGB2BGR);
    return bgr;
}

// How far the middle point lies from the straight line through the other two.
double offLine(cv::Point2f a, cv::Point2f middle, cv::Point2f b)
{
    const cv::Point2f along = b - a;
    const cv::Point2f off = middle - a;
    return std::abs(along.x * off.y - along.y * off.x) / cv::norm(along);
}

// The detected nest nearest to a projected centre, so that the columns of markers can be taken in order.
cv::Point2f nearestTo(const std::vector<cv::Point2f>& found, cv::Point2f expected)
{
    return *std::min_element(found.begin(), found.end(),
        [&](cv::Point2f a, cv::Point2f b) { return cv::norm(a - expected) < cv::norm(b - expected); });
}

}

void CameraSceneTest::initTestCase()
{
    pinholeScene = std::make_unique<CameraScene>();
    CameraSceneOptions options;
    options.fisheye = true;
    fisheyeScene = std::make_unique<CameraScene>(options);
}

void CameraSceneTest::picture_isFullColourFrame_data()
{
    QTest::addColumn<bool>("fisheye");
    QTest::newRow("pinhole") << false;
    QTest::newRow("fisheye") << true;
}

// Sharp and blurred alike: the full frame in three 8-bit channels, showing the light board, not the table.
void CameraSceneTest::picture_isFullColourFrame()
{
    QFETCH(bool, fisheye);
    for (double defocus : { 0.0, 2.5 }) {
        const cv::Mat picture = scene(fisheye).render(defocus);
        QCOMPARE(picture.cols, 1600);
        QCOMPARE(picture.rows, 1200);
        QCOMPARE(picture.type(), CV_8UC3);
        const cv::Scalar mean = cv::mean(picture);
        QVERIFY2(mean[2] > 150.0 && mean[2] > mean[0],
            qPrintable(QString("mean colour %1 %2 %3").arg(mean[0]).arg(mean[1]).arg(mean[2])));
    }
}

void CameraSceneTest::jpeg_isPictureTurnedHalfRound_data()
{
    QTest::addColumn<bool>("fisheye");
    QTest::addColumn<double>("defocus");
    QTest::newRow("pinhole sharp") << false << 0.0;
    QTest::newRow("pinhole defocused") << false << 3.0;
    QTest::newRow("fisheye sharp") << true << 0.0;
}

// The application turns the camera's JPEG by 180 degrees and then must see render() of the same defocus.
void CameraSceneTest::jpeg_isPictureTurnedHalfRound()
{
    QFETCH(bool, fisheye);
    QFETCH(double, defocus);
    const QImage decoded = QImage::fromData(scene(fisheye).jpeg(defocus), "JPG");
    QVERIFY(!decoded.isNull());
    QCOMPARE(decoded.size(), QSize(1600, 1200));
    const cv::Mat rendered = scene(fisheye).render(defocus);

    const double turnedBack
        = meanAbsDifference(toMat(decoded.transformed(QTransform().rotate(180))), rendered);
    QVERIFY2(turnedBack < 6.0, qPrintable(QString("turned back: mean difference %1").arg(turnedBack)));
    // As sent, the picture is upside down, not merely the same.
    const double asSent = meanAbsDifference(toMat(decoded), rendered);
    QVERIFY2(asSent > 5 * turnedBack, qPrintable(QString("as sent: mean difference %1").arg(asSent)));
}

void CameraSceneTest::jpeg_sharpSceneIsLargeAndQualityCounts()
{
    const QByteArray sharp = pinholeScene->jpeg(0.0);
    qInfo("sharp JPEG at quality 85: %d bytes", int(sharp.size()));
    QVERIFY2(sharp.size() >= 200 * 1024, qPrintable(QString("%1 bytes").arg(sharp.size())));

    CameraSceneOptions options;
    options.jpegQuality = 40;
    const QByteArray coarse = CameraScene(options).jpeg(0.0);
    QVERIFY2(coarse.size() < sharp.size() * 3 / 4,
        qPrintable(
            QString("quality 40: %1 bytes, quality 85: %2 bytes").arg(coarse.size()).arg(sharp.size())));
}

// The focus measure of the application, the variance of the Laplacian, must tell a sharp picture from one
// taken 3 mm off the focal plane with a wide margin.
void CameraSceneTest::focus_laplacianVarianceDropsWithDefocus()
{
    const double sharp = laplacianVariance(pinholeScene->render(0.0));
    const double defocused = laplacianVariance(pinholeScene->render(3.0));
    qInfo("variance of the Laplacian: %.1f sharp, %.1f at 3 mm defocus", sharp, defocused);
    QVERIFY2(sharp >= 3 * defocused,
        qPrintable(QString("sharp %1, 3 mm defocus %2").arg(sharp, 0, 'f', 1).arg(defocused, 0, 'f', 1)));
}

void CameraSceneTest::defocus_blursByDistanceEitherSide()
{
    const cv::Mat sharp = pinholeScene->render(0.0);
    // Each call starts from the sharp picture, whatever came before.
    const cv::Mat twoMm = pinholeScene->render(2.0);
    QCOMPARE(cv::norm(pinholeScene->render(0.0), sharp, cv::NORM_INF), 0.0);
    QCOMPARE(cv::norm(pinholeScene->render(-2.0), twoMm, cv::NORM_INF), 0.0);
    QVERIFY(laplacianVariance(pinholeScene->render(1.0)) > laplacianVariance(twoMm));

    CameraSceneOptions options;
    options.blurPerMm = 0.0;
    const CameraScene noBlur(options);
    QCOMPARE(cv::norm(noBlur.render(3.0), sharp, cv::NORM_INF), 0.0);
}

// Roughly straight down from 450 to 500 mm, and the work area and all of every marker well inside the frame.
void CameraSceneTest::pose_keepsWorkAreaWellInsideFrame()
{
    cv::Matx33d rotation;
    cv::Rodrigues(pinholeScene->rvec(), rotation);
    const double tiltDegrees = std::acos(rotation(2, 2)) * 180 / CV_PI;
    QVERIFY2(tiltDegrees > 0.5 && tiltDegrees < 5.0, qPrintable(QString("tilt %1 degrees").arg(tiltDegrees)));
    const cv::Vec3d camera = -(rotation.t() * pinholeScene->tvec());
    QVERIFY2(camera[2] < -450 && camera[2] > -500, qPrintable(QString("camera at z = %1").arg(camera[2])));

    std::vector<cv::Point3f> points { { -150, -99, 0 }, { 150, -99, 0 }, { -150, 99, 0 }, { 150, 99, 0 } };
    for (const cv::Point3f& centre : boardMarkers)
        for (float dx : { -10.5f, 10.5f })
            for (float dy : { -10.5f, 10.5f })
                points.push_back(centre + cv::Point3f(dx, dy, 0));
    std::vector<cv::Point2f> projected;
    cv::projectPoints(points, pinholeScene->rvec(), pinholeScene->tvec(), pinholeScene->cameraMatrix(),
        cv::noArray(), projected);
    for (const cv::Point2f& p : projected)
        QVERIFY2(p.x > 60 && p.x < 1540 && p.y > 60 && p.y < 1140, describe({ p }).constData());
}

void CameraSceneTest::markers_foundWhereProjected_data()
{
    QTest::addColumn<bool>("fisheye");
    QTest::addColumn<bool>("sheetAndHead"); // a sheet over the whole work area, the laser's dot at the start
    QTest::newRow("pinhole") << false << false;
    QTest::newRow("fisheye") << true << false;
    QTest::newRow("pinhole, sheet and head") << false << true;
    QTest::newRow("fisheye, sheet and head") << true << true;
}

// The six nests, and no other, where the scene says they are, and that is where its camera sees the board
// positions the rectification expects. A sheet as large as the work area and the laser's dot where the
// machine starts leave them as they are.
void CameraSceneTest::markers_foundWhereProjected()
{
    QFETCH(bool, fisheye);
    QFETCH(bool, sheetAndHead);
    std::unique_ptr<CameraScene> covered;
    if (sheetAndHead) {
        CameraSceneOptions options;
        options.fisheye = fisheye;
        options.material = CameraScene::workArea();
        covered = std::make_unique<CameraScene>(options);
    }
    const CameraScene& seen = covered ? *covered : scene(fisheye);
    const std::optional<cv::Point2d> head
        = sheetAndHead ? std::optional<cv::Point2d>(cv::Point2d(0, 0)) : std::nullopt;
    VERIFY_MARKERS(seen.render(0.0, head), seen.markerCentresInImage(), 3.0);

    std::vector<cv::Point2f> expected;
    if (fisheye)
        cv::fisheye::projectPoints(boardMarkers, expected, cv::Mat(seen.rvec()), cv::Mat(seen.tvec()),
            CameraScene::fisheyeCameraMatrix(), CameraScene::fisheyeDistortion());
    else
        cv::projectPoints(
            boardMarkers, seen.rvec(), seen.tvec(), seen.cameraMatrix(), cv::noArray(), expected);
    for (size_t i = 0; i < expected.size(); ++i)
        QVERIFY2(cv::norm(seen.markerCentresInImage()[i] - expected[i]) < 0.5,
            ("marker " + QByteArray::number(int(i)) + ": "
                + describe({ seen.markerCentresInImage()[i], expected[i] }))
                .constData());
}

// The three markers of a side lie on one line on the board. The pinhole picture keeps them on a line; the
// fisheye lens bows it.
void CameraSceneTest::fisheye_bendsStraightLines()
{
    for (bool fisheye : { false, true }) {
        const std::vector<cv::Point2f> found = findMarkerNests(scene(fisheye).render(0.0));
        QCOMPARE(int(found.size()), 6);
        const std::vector<cv::Point2f> expected = scene(fisheye).markerCentresInImage();
        for (int side = 0; side < 2; ++side) {
            const double off = offLine(nearestTo(found, expected[side]), nearestTo(found, expected[2 + side]),
                nearestTo(found, expected[4 + side]));
            qDebug("%s, side %d: middle marker %.2f px off the line", fisheye ? "fisheye" : "pinhole", side,
                off);
            if (fisheye)
                QVERIFY2(off > 5.0, qPrintable(QString("side %1: %2 px").arg(side).arg(off)));
            else
                QVERIFY2(off < 1.0, qPrintable(QString("side %1: %2 px").arg(side).arg(off)));
        }
    }
}

// The application's undistortion of the fisheye picture gives the pinhole picture with the undistorted camera
// matrix: the markers where that camera sees them, and the picture itself close to it.
void CameraSceneTest::fisheye_undistortionRecoversPinholeView()
{
    const cv::Size size = fisheyeScene->imageSize();
    const cv::Matx33d camera = CameraScene::fisheyeCameraMatrix();
    const cv::Vec4d distortion = CameraScene::fisheyeDistortion();
    cv::Matx33d undistortedCamera;
    cv::fisheye::estimateNewCameraMatrixForUndistortRectify(
        camera, distortion, size, cv::noArray(), undistortedCamera, 0.0, size, 1.0);
    QVERIFY(cv::norm(undistortedCamera, CameraScene::undistortedCameraMatrix(), cv::NORM_INF) < 1e-9);

    cv::Mat map1, map2, undistorted;
    cv::fisheye::initUndistortRectifyMap(
        camera, distortion, cv::noArray(), undistortedCamera, size, CV_32FC1, map1, map2);
    cv::remap(fisheyeScene->render(0.0), undistorted, map1, map2, cv::INTER_LINEAR);

    const std::vector<cv::Point2f> projected = fisheyeScene->markerCentresSeenBy(undistortedCamera);
    VERIFY_MARKERS(undistorted, projected, 3.0);
    const cv::Mat reference = fisheyeScene->pinholePicture(undistortedCamera);
    VERIFY_MARKERS(reference, projected, 3.0);
    VERIFY_MARKERS(undistorted, findMarkerNests(reference), 2.0);

    // Resampled twice against once, fine print differs a little; a misplaced view would differ by the
    // contrast of the print itself.
    const double difference = meanAbsDifference(undistorted, reference);
    const double againstPinhole = meanAbsDifference(undistorted, pinholeScene->render(0.0));
    qDebug("undistorted against reference: %.2f, against the other camera: %.2f", difference, againstPinhole);
    QVERIFY2(difference < 8.0, qPrintable(QString("mean difference %1").arg(difference)));
    QVERIFY2(againstPinhole > 3 * difference, qPrintable(QString("mean difference %1").arg(againstPinhole)));
}

namespace {
// The redness that a picture has over another, per pixel: how much more red stands out from green and blue.
cv::Mat addedRedness(const cv::Mat& picture, const cv::Mat& without)
{
    const auto redness = [](const cv::Mat& bgr) {
        std::vector<cv::Mat> c;
        cv::split(bgr, c);
        cv::Mat r, others;
        c[2].convertTo(r, CV_32F);
        cv::max(c[0], c[1], others);
        others.convertTo(others, CV_32F);
        return cv::Mat(r - others);
    };
    cv::Mat added = redness(picture) - redness(without);
    cv::max(added, 0.0, added);
    return added;
}

// Where a segment of the board shows in the picture: its image points a quarter millimetre apart.
std::vector<cv::Point2d> pictureOf(const CameraScene& scene, cv::Point2d from, cv::Point2d to)
{
    std::vector<cv::Point2d> points;
    const int steps = std::max(1, int(cv::norm(to - from) * 4));
    for (int i = 0; i <= steps; ++i)
        points.push_back(scene.imagePointOfMachine(from + (to - from) * (double(i) / steps)));
    return points;
}

double distanceToPolyline(cv::Point2d p, const std::vector<cv::Point2d>& line)
{
    double nearest = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i + 1 < line.size(); ++i) {
        const cv::Point2d d = line[i + 1] - line[i];
        const double t = std::clamp((p - line[i]).dot(d) / std::max(1e-12, d.dot(d)), 0.0, 1.0);
        nearest = std::min(nearest, cv::norm(p - (line[i] + t * d)));
    }
    return nearest;
}
}

// Machine origin at the work area's bottom-left corner, X to the right, Y up the picture; and the camera sees
// a machine point where it sees the same board point, as the markers show (the marker at board (-180, -99)
// lies at machine (-30, 198)).
void CameraSceneTest::machineCoordinates_placeTheWorkAreaOnTheBoard()
{
    QCOMPARE(CameraScene::boardFromMachine(cv::Point2d(0, 0)), cv::Point2d(-150, 99));
    QCOMPARE(CameraScene::boardFromMachine(cv::Point2d(300, 198)), cv::Point2d(150, -99));
    QCOMPARE(CameraScene::boardFromMachine(cv::Point2d(10, 20)), cv::Point2d(-140, 79));
    QCOMPARE(CameraScene::machineFromBoard(cv::Point2d(-140, 79)), cv::Point2d(10, 20));
    QCOMPARE(CameraScene::workArea(), cv::Rect2d(0, 0, 300, 198));
    for (bool fisheye : { false, true }) {
        const std::vector<cv::Point2f> markers = scene(fisheye).markerCentresInImage();
        for (size_t i = 0; i < markers.size(); ++i) {
            const cv::Point3f& b = boardMarkers[i];
            const cv::Point2d seen
                = scene(fisheye).imagePointOfMachine(CameraScene::machineFromBoard(cv::Point2d(b.x, b.y)));
            QVERIFY2(cv::norm(seen - cv::Point2d(markers[i])) < 1e-3,
                ("marker " + QByteArray::number(int(i)) + ": " + describe({ cv::Point2f(seen), markers[i] }))
                    .constData());
        }
    }
}

void CameraSceneTest::burn_darkensAlongItsPictureAndNowhereElse_data()
{
    QTest::addColumn<bool>("fisheye");
    QTest::addColumn<cv::Point2d>("from");
    QTest::addColumn<cv::Point2d>("to");
    QTest::addColumn<cv::Point2d>(
        "shownFrom"); // the part inside the work area, the only part the laser reaches
    QTest::addColumn<cv::Point2d>("shownTo");
    const cv::Point2d a(40, 60), b(120, 60), c(60, 150);
    QTest::newRow("pinhole, across the print") << false << a << b << a << b;
    QTest::newRow("fisheye, across the print") << true << a << b << a << b;
    QTest::newRow("fisheye, slanting") << true << b << c << b << c;
    // Past the left edge, through the marker at machine (-30, 99): only X 0 to 20 is burnt.
    QTest::newRow("pinhole, from beyond the work area")
        << false << cv::Point2d(-40, 99) << cv::Point2d(20, 99) << cv::Point2d(0, 99) << cv::Point2d(20, 99);
    QTest::newRow("fisheye, to a corner") << true << cv::Point2d(250, 180) << cv::Point2d(300, 198)
                                          << cv::Point2d(250, 180) << cv::Point2d(300, 198);
}

// The picture turns dark along the burn, and stays as it was more than two pixels away from it.
void CameraSceneTest::burn_darkensAlongItsPictureAndNowhereElse()
{
    QFETCH(bool, fisheye);
    QFETCH(cv::Point2d, from);
    QFETCH(cv::Point2d, to);
    QFETCH(cv::Point2d, shownFrom);
    QFETCH(cv::Point2d, shownTo);
    CameraSceneOptions options;
    options.fisheye = fisheye;
    CameraScene burnt(options);
    const cv::Mat before = burnt.render(0.0);
    burnt.burn(from, to);
    const cv::Mat after = burnt.render(0.0);
    const cv::Mat greyAfter = gray(after);

    const std::vector<cv::Point2d> line = pictureOf(burnt, shownFrom, shownTo);
    for (const cv::Point2d& p : line) {
        // The darkest pixel next to the point: the burn is narrower than two pixels.
        const cv::Rect around
            = cv::Rect(cvRound(p.x) - 1, cvRound(p.y) - 1, 3, 3) & cv::Rect(0, 0, 1600, 1200);
        double darkest = 0;
        cv::minMaxLoc(greyAfter(around), &darkest);
        QVERIFY2(darkest < 90, qPrintable(QString("grey %1 at (%2, %3)").arg(darkest).arg(p.x).arg(p.y)));
    }
    cv::Mat changed;
    cv::absdiff(gray(before), greyAfter, changed);
    std::vector<cv::Point> moved;
    cv::findNonZero(changed > 8, moved);
    QVERIFY(moved.size() >= line.size());
    for (const cv::Point& p : moved) {
        const double off = distanceToPolyline(cv::Point2d(p), line);
        QVERIFY2(off < 2.5,
            qPrintable(QString("(%1, %2) changed, %3 px off the burn").arg(p.x).arg(p.y).arg(off)));
    }
    VERIFY_MARKERS(after, burnt.markerCentresInImage(), 3.0);
}

// Each burn samples again only the camera pixels that may see it; the pinhole picture must come out as a warp
// of the whole burnt board does, and the same burns give the same picture.
void CameraSceneTest::burn_picturesAreTheWholeBoardSampledAgain()
{
    const std::vector<std::pair<cv::Point2d, cv::Point2d>> burns { { { 10, 10 }, { 290, 188 } },
        { { 10, 188 }, { 290, 10 } }, { { 150, 0 }, { 150, 198 } }, { { 30, 30 }, { 30.5, 30.2 } } };
    CameraScene first, second;
    for (const auto& [from, to] : burns) {
        first.burn(from, to);
        second.burn(from, to);
    }
    const cv::Mat picture = first.render(0.0);
    QCOMPARE(cv::norm(picture, first.pinholePicture(first.cameraMatrix()), cv::NORM_INF), 0.0);
    QCOMPARE(cv::norm(picture, second.render(0.0), cv::NORM_INF), 0.0);
    QCOMPARE(first.jpeg(2.0, cv::Point2d(100, 50)), second.jpeg(2.0, cv::Point2d(100, 50)));
    QVERIFY(cv::norm(picture, pinholeScene->render(0.0), cv::NORM_INF) > 100); // the burns are there
}

void CameraSceneTest::head_dotCentredWhereTheMachinePointShows_data()
{
    QTest::addColumn<bool>("fisheye");
    QTest::addColumn<cv::Point2d>("head");
    QTest::addColumn<bool>("shown");
    for (bool fisheye : { false, true }) {
        const char* lens = fisheye ? "fisheye" : "pinhole";
        QTest::addRow("%s, middle", lens) << fisheye << cv::Point2d(150.3, 99.6) << true;
        QTest::addRow("%s, start", lens) << fisheye << cv::Point2d(0, 0) << true;
        QTest::addRow("%s, near the far corner", lens) << fisheye << cv::Point2d(297.25, 196.5) << true;
        QTest::addRow("%s, near the top left", lens) << fisheye << cv::Point2d(3, 195) << true;
        QTest::addRow("%s, beyond the work area", lens) << fisheye << cv::Point2d(-30, 99) << false;
    }
}

// A small red dot centred within half a pixel of where the camera sees the head's point of the board.
void CameraSceneTest::head_dotCentredWhereTheMachinePointShows()
{
    QFETCH(bool, fisheye);
    QFETCH(cv::Point2d, head);
    QFETCH(bool, shown);
    const cv::Mat without = scene(fisheye).render(0.0);
    const cv::Mat with = scene(fisheye).render(0.0, head);
    if (!shown) {
        QCOMPARE(cv::norm(with, without, cv::NORM_INF), 0.0);
        return;
    }
    const cv::Mat red = addedRedness(with, without);
    const cv::Moments m = cv::moments(red);
    QVERIFY(m.m00 > 0);
    const cv::Point2d centroid(m.m10 / m.m00, m.m01 / m.m00);
    const cv::Point2d expected = scene(fisheye).imagePointOfMachine(head);
    qDebug("dot %.3f px from the machine point", cv::norm(centroid - expected));
    QVERIFY2(cv::norm(centroid - expected) < 0.5,
        qPrintable(QString("dot at (%1, %2), machine point at (%3, %4)")
                       .arg(centroid.x)
                       .arg(centroid.y)
                       .arg(expected.x)
                       .arg(expected.y)));
    // About 1.5 mm across (some 5 pixels), and red.
    double strongest = 0;
    cv::Point at;
    cv::minMaxLoc(red, nullptr, &strongest, nullptr, &at);
    const int area = cv::countNonZero(red > strongest / 2);
    QVERIFY2(area >= 12 && area <= 45, qPrintable(QString("%1 pixels").arg(area)));
    const cv::Vec3b centre = with.at<cv::Vec3b>(at);
    QVERIFY2(centre[2] > 170 && centre[1] < 80 && centre[0] < 80,
        qPrintable(QString("BGR %1 %2 %3").arg(centre[0]).arg(centre[1]).arg(centre[2])));
    // Drawn before the blur: defocus spreads it too.
    const cv::Mat blurredRed = addedRedness(scene(fisheye).render(3.0, head), scene(fisheye).render(3.0));
    double blurredStrongest = 0;
    cv::minMaxLoc(blurredRed, nullptr, &blurredStrongest);
    QVERIFY2(blurredStrongest > 5 && blurredStrongest < strongest / 2,
        qPrintable(QString("%1 sharp, %2 blurred").arg(strongest).arg(blurredStrongest)));
}

// The sheet covers the print where the machine coordinates put it, plain and light, and burns on it stand
// out.
void CameraSceneTest::material_plainSheetWhereTheMachineSays()
{
    CameraSceneOptions options;
    options.material = cv::Rect2d(20, 30, 160, 110); // X 20 to 180, Y 30 to 140
    CameraScene sheet(options);
    const auto patch = [&](const cv::Mat& picture, cv::Point2d machine) {
        const cv::Point2d p = sheet.imagePointOfMachine(machine);
        return gray(picture)(cv::Rect(cvRound(p.x) - 15, cvRound(p.y) - 15, 31, 31));
    };
    const cv::Mat covered = sheet.render(0.0);
    const cv::Mat print = pinholeScene->render(0.0);
    for (const cv::Point2d& inside : { cv::Point2d(100, 85), cv::Point2d(30, 40), cv::Point2d(170, 130) }) {
        cv::Scalar mean, deviation;
        cv::meanStdDev(patch(covered, inside), mean, deviation);
        QVERIFY2(deviation[0] < 2.0 && mean[0] > 200,
            qPrintable(QString("at (%1, %2): mean %3, deviation %4")
                           .arg(inside.x)
                           .arg(inside.y)
                           .arg(mean[0])
                           .arg(deviation[0])));
        cv::meanStdDev(patch(print, inside), mean, deviation);
        QVERIFY2(deviation[0] > 10.0, qPrintable(QString("print deviation %1").arg(deviation[0])));
    }
    // Outside the sheet the print is as it was.
    QCOMPARE(cv::norm(patch(covered, cv::Point2d(240, 85)), patch(print, cv::Point2d(240, 85)), cv::NORM_INF),
        0.0);
    QCOMPARE(
        cv::norm(patch(covered, cv::Point2d(100, 170)), patch(print, cv::Point2d(100, 170)), cv::NORM_INF),
        0.0);

    sheet.burn(cv::Point2d(90, 85), cv::Point2d(110, 85));
    double darkest = 0;
    cv::minMaxLoc(patch(sheet.render(0.0), cv::Point2d(100, 85)), &darkest);
    QVERIFY2(darkest < 90, qPrintable(QString::number(darkest)));
}

void CameraSceneTest::material_problems_data()
{
    QTest::addColumn<cv::Rect2d>("material");
    QTest::addColumn<double>("thickness");
    QTest::addColumn<QString>("problem"); // a word of the reason; empty: accepted
    const double nan = std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("the work area") << cv::Rect2d(0, 0, 300, 198) << 0.0 << QString();
    QTest::newRow("up to the markers' clearance") << cv::Rect2d(-11.5, -18, 323, 234) << 0.0 << QString();
    QTest::newRow("larger than the board") << cv::Rect2d(-11, -500, 320, 2000) << 0.0 << QString();
    QTest::newRow("over the left middle marker")
        << cv::Rect2d(-40, 90, 50, 20) << 0.0 << "marker at X -30, Y 99";
    QTest::newRow("a hair into a clearance")
        << cv::Rect2d(-11.6, 90, 20, 10) << 0.0 << "marker at X -30, Y 99";
    QTest::newRow("over the top right marker")
        << cv::Rect2d(250, 150, 100, 100) << 0.0 << "marker at X 330, Y 198";
    QTest::newRow("no width") << cv::Rect2d(10, 10, 0, 10) << 0.0 << "above 0";
    QTest::newRow("negative height") << cv::Rect2d(10, 10, 10, -5) << 0.0 << "above 0";
    QTest::newRow("not a number") << cv::Rect2d(nan, 10, 10, 10) << 0.0 << "finite";
    QTest::newRow("endless") << cv::Rect2d(10, 10, std::numeric_limits<double>::infinity(), 10) << 0.0
                             << "finite";
    QTest::newRow("off the board") << cv::Rect2d(1000, 1000, 10, 10) << 0.0 << "off the board";
    // A raised top, seen from the camera, covers the board beyond the sheet's edges, outward: near the
    // markers that matters.
    QTest::newRow("the work area, 10 mm thick") << cv::Rect2d(0, 0, 300, 198) << 10.0 << QString();
    QTest::newRow("the work area, 50 mm thick")
        << cv::Rect2d(0, 0, 300, 198) << 50.0 << "50 mm thick, its top would hide the marker";
    QTest::newRow("up to the markers' clearance, 1 mm thick")
        << cv::Rect2d(-11.5, -18, 323, 234) << 1.0 << "its top would hide the marker";
    QTest::newRow("small, 50 mm thick") << cv::Rect2d(100, 60, 100, 80) << 50.0 << QString();
    QTest::newRow("over a marker, thick")
        << cv::Rect2d(-40, 90, 50, 20) << 6.0 << "cover the marker at X -30, Y 99";
    QTest::newRow("thicker than 50 mm")
        << cv::Rect2d(100, 60, 100, 80) << 50.5 << "thickness must be from 0 to 50 mm";
    QTest::newRow("negative thickness")
        << cv::Rect2d(100, 60, 100, 80) << -1.0 << "thickness must be from 0 to 50 mm";
    QTest::newRow("thickness not a number") << cv::Rect2d(100, 60, 100, 80) << nan << "thickness";
}

// A sheet the camera cannot show is refused with the reason; the scene will not be built with it.
void CameraSceneTest::material_problems()
{
    QFETCH(cv::Rect2d, material);
    QFETCH(double, thickness);
    QFETCH(QString, problem);
    const QString found = CameraScene::materialProblem(material, thickness);
    if (problem.isEmpty()) {
        QVERIFY2(found.isEmpty(), qPrintable(found));
        return;
    }
    QVERIFY2(found.contains(problem), qPrintable(found));
    CameraSceneOptions options;
    options.material = material;
    options.materialThicknessMm = thickness;
    if (!options.material.empty())
        QVERIFY_EXCEPTION_THROWN(CameraScene scene(options), cv::Exception);
}

namespace {
// A sheet over nearly the whole work area, X 5 to 295 and Y 5 to 193.
const cv::Rect2d nearlyAll(5, 5, 290, 188);

QString point(cv::Point2d p) { return QStringLiteral("(%1, %2)").arg(p.x, 0, 'f', 2).arg(p.y, 0, 'f', 2); }
}

void CameraSceneTest::raised_burnShowsWhereItsTopProjects_data()
{
    QTest::addColumn<bool>("fisheye");
    QTest::newRow("pinhole") << false;
    QTest::newRow("fisheye") << true;
}

// A burn on a 6 mm sheet, and the laser's dot over it, show where the camera sees the point of the sheet's
// top (6 mm above the board), not where it would see the same machine point on the board: near the corners
// the two lie several pixels apart, in the middle, under the camera, nearly together.
void CameraSceneTest::raised_burnShowsWhereItsTopProjects()
{
    QFETCH(bool, fisheye);
    constexpr double thickness = 6.0;
    CameraSceneOptions options;
    options.fisheye = fisheye;
    options.material = nearlyAll;
    options.materialThicknessMm = thickness;
    CameraScene raised(options);
    const cv::Mat before = raised.render(0.0);
    // Short burns, a millimetre long, so that each shows as a spot whose centre is the burn's middle.
    const std::vector<cv::Point2d> marks { { 12, 12 }, { 288, 12 }, { 12, 186 }, { 288, 186 }, { 150, 99 } };
    for (const cv::Point2d& mark : marks)
        raised.burn(mark - cv::Point2d(0.5, 0), mark + cv::Point2d(0.5, 0));
    const cv::Mat after = raised.render(0.0);
    for (size_t i = 0; i < marks.size(); ++i) {
        const cv::Point2d onTop = raised.imagePointOfMachine(marks[i], thickness);
        const cv::Point2d onBoard = raised.imagePointOfMachine(marks[i]);
        const std::optional<cv::Point2d> found = markcentre::darkeningCentre(before, after, onTop, 12);
        QVERIFY2(found, qPrintable(QStringLiteral("no burn near %1").arg(point(onTop))));
        const cv::Point2d seen = *found;
        qDebug("burn at (%.0f, %.0f): %.3f px from its top's point, which is %.2f px from the board's",
            marks[i].x, marks[i].y, cv::norm(seen - onTop), cv::norm(onTop - onBoard));
        QVERIFY2(cv::norm(seen - onTop) < 0.5,
            qPrintable(QStringLiteral("burn at (%1, %2) shows at %3, its top's point is %4")
                           .arg(marks[i].x)
                           .arg(marks[i].y)
                           .arg(point(seen), point(onTop))));
        if (i < 4)
            QVERIFY2(cv::norm(seen - onBoard) > 4.0,
                qPrintable(QStringLiteral("corner burn at %1, the board's point at %2")
                               .arg(point(seen), point(onBoard))));
    }
    // The markers beside the raised sheet are where they were.
    VERIFY_MARKERS(after, raised.markerCentresInImage(), 3.0);

    // The laser's dot on the sheet's top, near a corner.
    const cv::Point2d head(280, 180);
    const cv::Mat red = addedRedness(raised.render(0.0, head), after);
    const cv::Moments m = cv::moments(red);
    QVERIFY(m.m00 > 0);
    const cv::Point2d dot(m.m10 / m.m00, m.m01 / m.m00);
    QVERIFY2(cv::norm(dot - raised.imagePointOfMachine(head, thickness)) < 0.5,
        qPrintable(QStringLiteral("dot at %1, the top's point at %2")
                       .arg(point(dot), point(raised.imagePointOfMachine(head, thickness)))));
}

void CameraSceneTest::raised_shiftIsTheParallaxOfTheHeight_data()
{
    QTest::addColumn<double>("thickness");
    QTest::newRow("5 mm") << 5.0;
    QTest::newRow("6 mm") << 6.0;
    QTest::newRow("10 mm") << 10.0;
}

// Read in the board plane, as a rectification in the marker plane reads the picture, a point of a raised top
// seems moved outward from the point under the camera by its distance from it times h / (H - h), h the
// sheet's thickness and H the camera's height: about 1.7 to 2 mm at the work area's corners for 5 mm.
void CameraSceneTest::raised_shiftIsTheParallaxOfTheHeight()
{
    QFETCH(double, thickness);
    const CameraScene& flat = *pinholeScene;
    // The board plane as this camera sees it, from four of its points, to read the picture back in.
    std::vector<cv::Point2d> machine { { 0, 0 }, { 300, 0 }, { 300, 198 }, { 0, 198 } }, image;
    for (const cv::Point2d& p : machine)
        image.push_back(flat.imagePointOfMachine(p));
    const cv::Mat machineFromImage = cv::findHomography(image, machine);
    cv::Matx33d rotation;
    cv::Rodrigues(flat.rvec(), rotation);
    const cv::Vec3d camera = -(rotation.t() * flat.tvec());
    QString shifts;
    for (const cv::Point2d& corner : machine) {
        std::vector<cv::Point2d> seen { flat.imagePointOfMachine(corner, thickness) }, read;
        cv::perspectiveTransform(seen, read, machineFromImage);
        const double shift = cv::norm(read.front() - corner);
        const cv::Point2d board = CameraScene::boardFromMachine(corner);
        const double expected
            = cv::norm(board - cv::Point2d(camera[0], camera[1])) * thickness / (-camera[2] - thickness);
        QVERIFY2(std::abs(shift - expected) < 0.005,
            qPrintable(QStringLiteral("corner (%1, %2): %3 mm, parallax %4 mm")
                           .arg(corner.x)
                           .arg(corner.y)
                           .arg(shift)
                           .arg(expected)));
        // Outward: away from the point under the camera.
        const cv::Point2d outward = CameraScene::boardFromMachine(read.front()) - board;
        QVERIFY(outward.dot(board - cv::Point2d(camera[0], camera[1])) > 0);
        shifts += QStringLiteral(" %1").arg(shift, 0, 'f', 2);
    }
    qInfo("%.0f mm sheet: the corners (0, 0), (300, 0), (300, 198), (0, 198) seem moved by%s mm", thickness,
        qPrintable(shifts));
}

void CameraSceneTest::raised_thicknessZeroIsTheFlatPicture_data()
{
    QTest::addColumn<bool>("fisheye");
    QTest::newRow("pinhole") << false;
    QTest::newRow("fisheye") << true;
}

// A sheet 0 mm thick lies flat: the picture, burnt and with the dot, is the one a scene that says nothing of
// thickness makes, and with the pinhole still the warp of the whole board by the board plane's homography. A
// raised sheet changes the picture only around the sheet.
void CameraSceneTest::raised_thicknessZeroIsTheFlatPicture()
{
    QFETCH(bool, fisheye);
    CameraSceneOptions plain;
    plain.fisheye = fisheye;
    plain.material = cv::Rect2d(40, 30, 220, 140);
    CameraSceneOptions zero = plain;
    zero.materialThicknessMm = 0.0;
    CameraSceneOptions raisedOptions = plain;
    raisedOptions.materialThicknessMm = 6.0;
    CameraScene flat(zero), unsaid(plain), raised(raisedOptions);
    for (CameraScene* scene : { &flat, &unsaid, &raised }) {
        scene->burn({ 50, 40 }, { 250, 160 });
        scene->burn({ 0, 100 }, { 60, 100 });
    }
    const cv::Point2d head(120, 80);
    const cv::Mat picture = flat.render(0.0, head);
    QCOMPARE(cv::norm(picture, unsaid.render(0.0, head), cv::NORM_INF), 0.0);
    QCOMPARE(flat.imagePointOfMachine(head, 0.0), unsaid.imagePointOfMachine(head));
    const cv::Matx33d camera = fisheye ? CameraScene::undistortedCameraMatrix() : flat.cameraMatrix();
    QCOMPARE(cv::norm(flat.pinholePicture(camera), unsaid.pinholePicture(camera), cv::NORM_INF), 0.0);
    if (!fisheye)
        QCOMPARE(cv::norm(flat.render(0.0), flat.pinholePicture(camera), cv::NORM_INF), 0.0);

    // Raised, only the pixels around the sheet's picture change: within its outline on the board and on its
    // top (edges taken every 5 mm, which the fisheye lens bows), a few pixels more.
    std::vector<cv::Point2f> outline;
    for (double height : { 0.0, 6.0 }) {
        for (double x = 40; x <= 260; x += 5)
            for (double y : { 30.0, 170.0 })
                outline.push_back(cv::Point2f(raised.imagePointOfMachine(cv::Point2d(x, y), height)));
        for (double y = 30; y <= 170; y += 5)
            for (double x : { 40.0, 260.0 })
                outline.push_back(cv::Point2f(raised.imagePointOfMachine(cv::Point2d(x, y), height)));
    }
    const cv::Rect around = cv::boundingRect(outline) + cv::Size(8, 8) - cv::Point(4, 4);
    cv::Mat changed = gray(raised.render(0.0, head)) != gray(picture);
    const int total = cv::countNonZero(changed);
    changed(around).setTo(0);
    QVERIFY(total > 1000);
    QCOMPARE(cv::countNonZero(changed), 0);
}

namespace {
// The picture undistorted by a fisheye lens into the pinhole camera `camera`, as the application does it.
cv::Mat undistortedBy(const cv::Mat& picture, const cv::Matx33d& lens, const cv::Vec4d& distortion,
    const cv::Matx33d& camera)
{
    cv::Mat map1, map2, undistorted;
    cv::fisheye::initUndistortRectifyMap(
        lens, distortion, cv::noArray(), camera, picture.size(), CV_32FC1, map1, map2);
    cv::remap(picture, undistorted, map1, map2, cv::INTER_LINEAR);
    return undistorted;
}

// The board's inner corners as cv::fisheye::calibrate's object points lay them out.
std::vector<cv::Point3d> boardCorners()
{
    std::vector<cv::Point3d> corners;
    for (int row = 0; row < boardInner.height; ++row)
        for (int col = 0; col < boardInner.width; ++col)
            corners.emplace_back(col * boardSquare, row * boardSquare, 0.0);
    return corners;
}

// The corners OpenCV finds in a picture, in the order of `expected` (the detector may start at the far end);
// empty if it finds no board.
std::vector<cv::Point2f> foundCorners(const cv::Mat& picture, const std::vector<cv::Point2f>& expected)
{
    const cv::Mat grey = gray(picture);
    std::vector<cv::Point2f> found;
    if (!cv::findChessboardCorners(grey, boardInner, found, cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE))
        return {};
    cv::cornerSubPix(grey, found, cv::Size(6, 6), cv::Size(-1, -1),
        cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 100, 1e-4));
    if (cv::norm(found.front() - expected.front()) > cv::norm(found.back() - expected.front()))
        std::reverse(found.begin(), found.end());
    return found;
}
}

// A lens unlike the constants moves what the camera shows as cv::fisheye's model with that lens says, and
// the undistortion with that lens, not the constants, gives the pinhole picture.
void CameraSceneTest::lens_oddLensMovesEverythingItShows()
{
    const CameraSceneOptions options = oddLens();
    const CameraScene odd(options);
    std::vector<cv::Point2f> expected;
    cv::fisheye::projectPoints(boardMarkers, expected, cv::Mat(odd.rvec()), cv::Mat(odd.tvec()),
        options.lensCamera, options.lensDistortion);
    QVERIFY(worstDistance(odd.markerCentresInImage(), expected) < 0.01);
    QVERIFY(worstDistance(fisheyeScene->markerCentresInImage(), expected) > 20.0);
    const cv::Mat picture = odd.render(0.0);
    VERIFY_MARKERS(picture, expected, 3.0);
    const cv::Point2d corner = odd.imagePointOfMachine(cv::Point2d(300, 198));
    QVERIFY(cv::norm(corner - cv::Point2d(expected[1])) > 10.0);

    const cv::Matx33d camera = odd.lensUndistortedCameraMatrix();
    cv::Matx33d estimated;
    cv::fisheye::estimateNewCameraMatrixForUndistortRectify(options.lensCamera, options.lensDistortion,
        odd.imageSize(), cv::noArray(), estimated, 0.0, odd.imageSize(), 1.0);
    QVERIFY(cv::norm(camera, estimated, cv::NORM_INF) < 1e-9);
    QVERIFY(cv::norm(camera, CameraScene::undistortedCameraMatrix(), cv::NORM_INF) > 10.0);
    const cv::Mat reference = odd.pinholePicture(camera);
    const double right
        = meanAbsDifference(undistortedBy(picture, options.lensCamera, options.lensDistortion, camera), reference);
    const double constants = meanAbsDifference(
        undistortedBy(picture, CameraScene::fisheyeCameraMatrix(), CameraScene::fisheyeDistortion(), camera),
        reference);
    qDebug("undistorted with the lens: %.2f, with the constants: %.2f", right, constants);
    QVERIFY2(right < 8.0 && constants > 3 * right, qPrintable(QString("%1 against %2").arg(right).arg(constants)));
}

// Frame i shows pose i of the list in turn, sharp whatever the defocus and over the laser's dot; a pose out
// of view leaves the scene as it is. The corner set stays in its corner.
void CameraSceneTest::checkerboard_showsPoseByFrameSharpAndInFront()
{
    CameraSceneOptions options;
    options.checkerboardInner = boardInner;
    options.checkerboardSquareMm = boardSquare;
    const std::vector<CheckerboardPose> calibration = CameraScene::calibrationPoses(boardInner, boardSquare);
    options.checkerboardPoses = { calibration[0], calibration[4], CameraScene::poseOutOfView() };
    const CameraScene held(options);
    const cv::Mat plain = pinholeScene->render(0.0);
    const cv::Mat first = held.render(0.0, std::nullopt, 0);
    QCOMPARE(meanAbsDifference(held.render(0.0, std::nullopt, 3), first), 0.0);
    QVERIFY(meanAbsDifference(held.render(0.0, std::nullopt, 1), first) > 1.0);
    QVERIFY(meanAbsDifference(first, plain) > 1.0);
    QCOMPARE(meanAbsDifference(held.render(0.0, std::nullopt, 2), plain), 0.0);
    QCOMPARE(meanAbsDifference(pinholeScene->render(0.0, std::nullopt, 7), plain), 0.0);

    // The square beyond the first inner corner is black, the one beside it white and the margin white,
    // defocused or not, with the laser's dot behind the board.
    const std::vector<cv::Point3d> probes { { boardSquare / 2, boardSquare / 2, 0 },
        { boardSquare * 1.5, boardSquare / 2, 0 }, { -boardSquare * 1.5, boardSquare * 2, 0 } };
    std::vector<cv::Point2d> at;
    cv::projectPoints(probes, calibration[0].rvec, calibration[0].tvec, held.cameraMatrix(), cv::noArray(), at);
    const cv::Mat blurred = gray(held.render(6.0, cv::Point2d(150, 99), 3));
    const cv::Mat sharpGrey = gray(first);
    for (const cv::Mat& g : { sharpGrey, blurred }) {
        QVERIFY(g.at<uchar>(cv::Point(at[0])) < 20);
        QVERIFY(g.at<uchar>(cv::Point(at[1])) > 235);
        QVERIFY(g.at<uchar>(cv::Point(at[2])) > 235);
    }
    const std::vector<cv::Point2f> corners = held.checkerboardCornersInImage(0);
    const cv::Rect around = cv::boundingRect(corners);
    QCOMPARE(meanAbsDifference(sharpGrey(around), blurred(around)), 0.0);

    CameraSceneOptions flat = options;
    flat.checkerboardSquareMm = 0.0;
    QVERIFY_EXCEPTION_THROWN(CameraScene refused(flat), cv::Exception);
    flat.checkerboardSquareMm = boardSquare;
    flat.checkerboardInner = cv::Size(9, 1);
    QVERIFY_EXCEPTION_THROWN(CameraScene refused(flat), cv::Exception);

    // A smaller board, which a quarter of the frame can hold.
    options.checkerboardSquareMm = 12.0;
    for (const CheckerboardPose& pose : CameraScene::cornerPoses(boardInner, options.checkerboardSquareMm)) {
        options.fisheye = true;
        options.checkerboardPoses = { pose };
        for (const cv::Point2f& p : CameraScene(options).checkerboardCornersInImage(0))
            QVERIFY2(p.x > 0 && p.x < 800 && p.y > 0 && p.y < 600, describe({ p }).constData());
    }
}

void CameraSceneTest::checkerboard_foundWhereProjected_data()
{
    QTest::addColumn<bool>("fisheye");
    QTest::addColumn<bool>("odd");
    // The pinhole camera's narrower field takes only the views held toward the middle.
    QTest::newRow("pinhole") << false << false;
    QTest::newRow("fisheye, the constants") << true << false;
    QTest::newRow("fisheye, another lens") << true << true;
}

// In every calibration pose OpenCV finds the board where the lens puts its corners, and together the poses
// reach every corner and edge of the frame: as near as the board's margin and outer squares, about two
// squares, and the 50 px the poses keep clear of the edge allow.
void CameraSceneTest::checkerboard_foundWhereProjected()
{
    QFETCH(bool, fisheye);
    QFETCH(bool, odd);
    CameraSceneOptions options = odd ? oddLens() : CameraSceneOptions();
    options.fisheye = fisheye;
    options.checkerboardInner = boardInner;
    options.checkerboardSquareMm = boardSquare;
    const std::vector<CheckerboardPose> calibration = CameraScene::calibrationPoses(boardInner, boardSquare);
    QVERIFY(calibration.size() >= 15 && calibration.size() <= 20);
    options.checkerboardPoses = fisheye ? calibration
                                        : std::vector<CheckerboardPose> { calibration[4], calibration[13] };
    const CameraScene held(options);
    std::vector<cv::Point2f> all;
    double worst = 0.0;
    for (int i = 0; i < int(options.checkerboardPoses.size()); ++i) {
        const std::vector<cv::Point2f> expected = held.checkerboardCornersInImage(i);
        const std::vector<cv::Point2f> found = foundCorners(held.render(0.0, std::nullopt, i), expected);
        QVERIFY2(!found.empty(), qPrintable(QString("no board found in pose %1").arg(i)));
        const double error = worstDistance(found, expected);
        worst = std::max(worst, error);
        QVERIFY2(error < 0.3, qPrintable(QString("pose %1: %2 px").arg(i).arg(error)));
        all.insert(all.end(), expected.begin(), expected.end());
    }
    const cv::Size size = held.imageSize();
    const std::vector<cv::Point2f> frameCorners { { 0, 0 }, { float(size.width), 0 },
        { 0, float(size.height) }, { float(size.width), float(size.height) } };
    double farthest = 0.0;
    for (const cv::Point2f& frameCorner : frameCorners) {
        double nearest = std::numeric_limits<double>::infinity();
        for (const cv::Point2f& p : all)
            nearest = std::min(nearest, cv::norm(p - frameCorner));
        farthest = std::max(farthest, nearest);
    }
    const cv::Rect reach = cv::boundingRect(all);
    qDebug("worst corner %.3f px; corners reach x %.0f..%.0f, y %.0f..%.0f; frame corners within %.0f px",
        worst, double(reach.x), double(reach.x + reach.width), double(reach.y), double(reach.y + reach.height), farthest);
    if (fisheye)
        QVERIFY2(farthest < 450.0, qPrintable(QString("a frame corner %1 px from any board corner").arg(farthest)));
}

void CameraSceneTest::checkerboard_calibrationRecoversTheLens_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<bool>("detected"); // the corners OpenCV finds, else the true ones
    const int all = cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC | cv::fisheye::CALIB_CHECK_COND
        | cv::fisheye::CALIB_FIX_SKEW;
    QTest::newRow("true corners, recompute extrinsic, check cond, fix skew") << all << false;
    QTest::newRow("found corners, recompute extrinsic, check cond, fix skew") << all << true;
    QTest::newRow("true corners, recompute extrinsic, fix skew")
        << (cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC | cv::fisheye::CALIB_FIX_SKEW) << false;
}

// cv::fisheye::calibrate on the calibration poses recovers a lens 5 % off the constants, and undistortion
// with what it finds gives the pinhole picture better than the constants do.
void CameraSceneTest::checkerboard_calibrationRecoversTheLens()
{
    QFETCH(int, flags);
    QFETCH(bool, detected);
    CameraSceneOptions options = oddLens();
    options.checkerboardInner = boardInner;
    options.checkerboardSquareMm = boardSquare;
    options.checkerboardPoses = CameraScene::calibrationPoses(boardInner, boardSquare);
    const CameraScene held(options);
    std::vector<std::vector<cv::Point3d>> objects;
    std::vector<std::vector<cv::Point2d>> images;
    for (int i = 0; i < int(options.checkerboardPoses.size()); ++i) {
        std::vector<cv::Point2f> corners = held.checkerboardCornersInImage(i);
        if (detected)
            corners = foundCorners(held.render(0.0, std::nullopt, i), corners);
        QVERIFY(!corners.empty());
        objects.push_back(boardCorners());
        images.emplace_back(corners.begin(), corners.end());
    }
    cv::Matx33d camera;
    cv::Vec4d distortion;
    double rms = 0.0;
    try {
        rms = cv::fisheye::calibrate(objects, images, held.imageSize(), camera, distortion, cv::noArray(),
            cv::noArray(), flags, cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-9));
    } catch (const cv::Exception& e) {
        QFAIL(e.what());
    }
    const cv::Matx33d truth = options.lensCamera;
    qDebug("fx %.2f (%.2f), fy %.2f (%.2f), cx %.2f (%.2f), cy %.2f (%.2f), k %.4f %.4f %.4f %.4f, rms %.4f px",
        camera(0, 0), truth(0, 0), camera(1, 1), truth(1, 1), camera(0, 2), truth(0, 2), camera(1, 2),
        truth(1, 2), distortion[0], distortion[1], distortion[2], distortion[3], rms);
    QVERIFY2(rms < 0.5, qPrintable(QString("rms %1 px").arg(rms)));
    for (const auto& [row, col] : { std::pair(0, 0), std::pair(1, 1), std::pair(0, 2), std::pair(1, 2) })
        QVERIFY2(std::abs(camera(row, col) / truth(row, col) - 1.0) < 0.005,
            qPrintable(QString("(%1, %2): %3 against %4").arg(row).arg(col).arg(camera(row, col)).arg(truth(row, col))));

    const CameraScene plain(oddLens());
    const cv::Matx33d pinhole = plain.lensUndistortedCameraMatrix();
    const cv::Mat reference = plain.pinholePicture(pinhole);
    const double recovered = meanAbsDifference(undistortedBy(plain.render(0.0), camera, distortion, pinhole), reference);
    const double constants = meanAbsDifference(
        undistortedBy(plain.render(0.0), CameraScene::fisheyeCameraMatrix(), CameraScene::fisheyeDistortion(), pinhole),
        reference);
    qDebug("undistorted with the calibration: %.2f, with the constants: %.2f", recovered, constants);
    QVERIFY2(recovered < 8.0 && constants > 2 * recovered,
        qPrintable(QString("%1 against %2").arg(recovered).arg(constants)));
}

QTEST_GUILESS_MAIN(CameraSceneTest)
#include "tst_camerascene.moc"
