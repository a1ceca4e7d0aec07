// The lens calibration from 15 views of 1600 x 1200 (the emulator's pictures of a 9 x 6 board through a lens
// other than the constants, the same views every iteration), against its yardstick in the same run: finding the board alone in the same 15 views. The
// whole calibration (finding the board in every view, then the fit) must take at most 5 s.

#include "lenscalibration.h"
#include "oddlens.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace {
const cv::Size kBoard(9, 6);

const std::vector<cv::Mat>& views()
{
    // In grey, which the board finder takes and the calibration keeps as it is.
    static const std::vector<cv::Mat> pictures = [] {
        std::vector<cv::Mat> grey;
        for (const cv::Mat& view : oddlens::views(CameraScene(oddlens::scene(kBoard, 25.0)), 15)) {
            grey.emplace_back();
            cv::cvtColor(view, grey.back(), cv::COLOR_BGR2GRAY);
        }
        return grey;
    }();
    return pictures;
}

void BM_FindBoardOnly(benchmark::State& state)
{
    const std::vector<cv::Mat>& pictures = views();
    for (auto _ : state) {
        int found = 0;
        for (const cv::Mat& picture : pictures) {
            std::vector<cv::Point2f> corners;
            found += LensCalibration::findBoard(picture, kBoard, &corners);
        }
        if (found != 15)
            state.SkipWithError("the board was not found in every view");
    }
}

void BM_Calibration(benchmark::State& state)
{
    const std::vector<cv::Mat>& pictures = views();
    double rms = 0.0;
    for (auto _ : state) {
        LensCalibration calibration(kBoard, 25.0);
        for (const cv::Mat& picture : pictures)
            calibration.addView(picture);
        LensCalibrationResult result;
        QString problem;
        if (!calibration.calibrate(&result, &problem)) {
            state.SkipWithError(problem.toStdString().c_str());
            break;
        }
        rms = result.rms;
    }
    state.counters["rms_px"] = rms;
}

void BM_FitOnly(benchmark::State& state)
{
    LensCalibration calibration(kBoard, 25.0);
    for (const cv::Mat& picture : views())
        calibration.addView(picture);
    for (auto _ : state) {
        LensCalibrationResult result;
        QString problem;
        if (!calibration.calibrate(&result, &problem)) {
            state.SkipWithError(problem.toStdString().c_str());
            break;
        }
    }
}
}

BENCHMARK(BM_FindBoardOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Calibration)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FitOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
