#pragma once

// A fisheye lens that is not the camera's constants, for calibrating against a known truth: focal lengths
// 5 % longer, the centre moved by (12, -8) px and other coefficients. The emulator's scene seen through it,
// with a checkerboard held at the calibration poses, gives the views a calibration is made from.

#include "camerascene.h"

#include <QString>
#include <QStringList>
#include <opencv2/core.hpp>
#include <vector>

namespace oddlens {

inline cv::Matx33d camera()
{
    cv::Matx33d k = CameraScene::fisheyeCameraMatrix();
    k(0, 0) *= 1.05;
    k(1, 1) *= 1.05;
    k(0, 2) += 12.0;
    k(1, 2) -= 8.0;
    return k;
}

inline cv::Vec4d distortion() { return cv::Vec4d(-0.08, -0.05, 0.30, -0.50); }

// The lens as --lens-camera and --lens-distortion take it.
inline QStringList options()
{
    const cv::Matx33d k = camera();
    const cv::Vec4d d = distortion();
    const auto list = [](std::initializer_list<double> values) {
        QStringList numbers;
        for (double v : values)
            numbers << QString::number(v, 'g', 17);
        return numbers.join(QLatin1Char(','));
    };
    return { QStringLiteral("--lens-camera"), list({ k(0, 0), k(1, 1), k(0, 2), k(1, 2) }),
        QStringLiteral("--lens-distortion"), list({ d[0], d[1], d[2], d[3] }) };
}

// The scene through the odd lens; with a board, held at the given poses (default: the calibration poses).
inline CameraSceneOptions scene(cv::Size board = cv::Size(), double squareMm = 25.0,
    std::vector<CheckerboardPose> poses = {})
{
    CameraSceneOptions options;
    options.fisheye = true;
    options.lensCamera = camera();
    options.lensDistortion = distortion();
    if (!board.empty()) {
        options.checkerboardInner = board;
        options.checkerboardSquareMm = squareMm;
        options.checkerboardPoses = poses.empty() ? CameraScene::calibrationPoses(board, squareMm) : std::move(poses);
    }
    return options;
}

// The first count pictures of a scene with a board, one per pose, sharp, blue-green-red.
inline std::vector<cv::Mat> views(const CameraScene& scene, int count)
{
    std::vector<cv::Mat> pictures;
    for (int i = 0; i < count; ++i)
        pictures.push_back(scene.render(0.0, std::nullopt, i));
    return pictures;
}

} // namespace oddlens
