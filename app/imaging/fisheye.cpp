#include "fisheye.h"

#include "mirabel.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace {
struct UndistortMaps {
    cv::Mat mapX;
    cv::Mat mapY;
};

UndistortMaps buildMaps()
{
    const cv::Mat K = FisheyeCalibration::cameraMatrix();
    const cv::Mat D = FisheyeCalibration::distortion();
    const cv::Size size = FisheyeCalibration::frameSize();
    cv::Mat P;
    cv::fisheye::estimateNewCameraMatrixForUndistortRectify(K, D, size, cv::noArray(), P, 0.0, cv::Size(), 1.0);
    UndistortMaps maps;
    cv::fisheye::initUndistortRectifyMap(K, D, cv::noArray(), P, size, CV_32FC1, maps.mapX, maps.mapY);
    return maps;
}

const UndistortMaps& maps()
{
    static const UndistortMaps shared = buildMaps(); // built once; C++ makes the first use thread-safe
    return shared;
}
}

cv::Mat FisheyeCalibration::cameraMatrix()
{
    return (cv::Mat_<double>(3, 3) << 1654.721289720031, 0, 737.7344512334241, 0, 1658.7670996017462,
        571.9040456018412, 0, 0, 1);
}

cv::Mat FisheyeCalibration::distortion()
{
    return (cv::Mat_<double>(4, 1) << -0.11870076696728624, -0.12487172333247953, 0.5929850358407577,
        -0.9668493753215094);
}

cv::Mat undistortFisheye(const cv::Mat& input)
{
    const UndistortMaps& m = maps();
    cv::Mat output;
    cv::remap(input, output, m.mapX, m.mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0));
    return output;
}

QImage undistortImage(const QImage& input)
{
    return Mirabel::cvMatToQImage(undistortFisheye(Mirabel::QImageToCvMat(input, true)));
}
