// The emulated camera's picture: its frame, the JPEG the camera sends, focus, and the rectification markers
// with and without the fisheye lens.

#include "camerascene.h"

#include <QImage>
#include <QTransform>
#include <QtTest>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <limits>
#include <memory>
#include <set>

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

private:
    const CameraScene& scene(bool fisheye) const { return fisheye ? *fisheyeScene : *pinholeScene; }

    std::unique_ptr<CameraScene> pinholeScene;
    std::unique_ptr<CameraScene> fisheyeScene;
};

namespace {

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
    QTest::newRow("pinhole") << false;
    QTest::newRow("fisheye") << true;
}

// The six nests, and no other, where the scene says they are, and that is where its camera sees the board
// positions the rectification expects.
void CameraSceneTest::markers_foundWhereProjected()
{
    QFETCH(bool, fisheye);
    const CameraScene& seen = scene(fisheye);
    VERIFY_MARKERS(seen.render(0.0), seen.markerCentresInImage(), 3.0);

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

QTEST_GUILESS_MAIN(CameraSceneTest)
#include "tst_camerascene.moc"
