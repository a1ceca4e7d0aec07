// Camera image correction with known answers from the emulator's synthetic scene: the fisheye undistortion
// against the scene seen through a plain pinhole camera, and its shapes, types and borders.

#include "camerascene.h"
#include "fisheye.h"
#include "mirabel.h"

#include <QtTest>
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
    cv::Mat a, b;
    cv::cvtColor(undistorted, a, cv::COLOR_BGR2GRAY);
    cv::cvtColor(reference, b, cv::COLOR_BGR2GRAY);
    // Compared where the undistorted picture has content, away from the black border.
    cv::Mat valid = a > 0;
    cv::erode(valid, valid, cv::Mat(), cv::Point(-1, -1), 4);
    const double undistortedError = cv::mean(cv::abs(a - b) + cv::abs(b - a), valid)[0];
    cv::Mat rawGrey;
    cv::cvtColor(distorted, rawGrey, cv::COLOR_BGR2GRAY);
    const double distortedError = cv::mean(cv::abs(rawGrey - b) + cv::abs(b - rawGrey), valid)[0];
    qInfo("mean grey-level error: undistorted %.2f, left distorted %.2f (of 255)", undistortedError, distortedError);
    QVERIFY(undistortedError < 12.0);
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

QTEST_GUILESS_MAIN(CorrectionTest)
#include "tst_correction.moc"
