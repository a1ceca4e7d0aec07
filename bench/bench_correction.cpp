// Camera picture correction against the bare work each must do anyway, in the same run: undistorting a
// 1600 x 1200 frame against cv::remap with the same tables (goal: at most 1.2x), rectifying the emulator's
// camera picture at scale 2 against cv::warpPerspective to the same output, and tracing a 2048 x 1536 bitmap
// against potrace on the same bitmap when potrace is installed (a yardstick only; goal: at most 1.0x).
// Run with --benchmark_counters_tabular=true.

#include "camerascene.h"
#include "fisheye.h"
#include "outlines.h"
#include "rectify.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {
void BM_UndistortVsRemap(benchmark::State& state)
{
    CameraSceneOptions options;
    options.fisheye = true;
    const cv::Mat frame = CameraScene(options).render(0.0);
    cv::Mat P, mapX, mapY;
    const cv::Mat K = FisheyeCalibration::cameraMatrix(), D = FisheyeCalibration::distortion();
    cv::fisheye::estimateNewCameraMatrixForUndistortRectify(K, D, cv::Size(1600, 1200), cv::noArray(), P, 0.0, cv::Size(), 1.0);
    cv::fisheye::initUndistortRectifyMap(K, D, cv::noArray(), P, cv::Size(1600, 1200), CV_32FC1, mapX, mapY);
    undistortFisheye(frame); // the shared tables are built once, before timing
    QElapsedTimer clock;
    qint64 oursNs = 0, remapNs = 0;
    for (auto _ : state) {
        clock.start();
        cv::Mat ours = undistortFisheye(frame);
        oursNs += clock.nsecsElapsed();
        clock.start();
        cv::Mat bare;
        cv::remap(frame, bare, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0));
        remapNs += clock.nsecsElapsed();
        benchmark::DoNotOptimize(ours.data);
        benchmark::DoNotOptimize(bare.data);
    }
    const double n = double(state.iterations());
    state.counters["undistort_ms"] = oursNs / n / 1e6;
    state.counters["remap_ms"] = remapNs / n / 1e6;
    state.counters["ratio"] = double(oursNs) / double(remapNs);
}

void BM_RectifyVsWarp(benchmark::State& state)
{
    const cv::Mat frame = CameraScene().render(0.0);
    const cv::Mat H = cv::Mat::eye(3, 3, CV_64F);
    QElapsedTimer clock;
    qint64 oursNs = 0, warpNs = 0;
    for (auto _ : state) {
        bool ok = false;
        clock.start();
        cv::Mat ours = rectifyFromMarkers(frame, 2.0f, 0.0f, ok);
        oursNs += clock.nsecsElapsed();
        if (!ok)
            state.SkipWithError("the markers were not found");
        clock.start();
        cv::Mat bare;
        cv::warpPerspective(frame, bare, H, cv::Size(600, 396), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
        warpNs += clock.nsecsElapsed();
        benchmark::DoNotOptimize(ours.data);
        benchmark::DoNotOptimize(bare.data);
    }
    const double n = double(state.iterations());
    state.counters["rectify_ms"] = oursNs / n / 1e6;
    state.counters["warp_ms"] = warpNs / n / 1e6;
    state.counters["ratio"] = double(oursNs) / double(warpNs);
}

// The rectified work area at 2048 x 1536 (text, stars, bars: thousands of outlines), as a two-level bitmap.
cv::Mat traceBitmap()
{
    bool ok = false;
    const cv::Mat rectified = rectifyFromMarkers(CameraScene().render(0.0), 2.0f, 0.0f, ok);
    cv::Mat big;
    cv::resize(rectified, big, cv::Size(2048, 1536), 0, 0, cv::INTER_CUBIC);
    return binarizeOtsu(big);
}

void BM_TraceVsPotrace(benchmark::State& state)
{
    const cv::Mat bitmap = traceBitmap();
    const QString potrace = QStandardPaths::findExecutable(QStringLiteral("potrace"));
    QTemporaryDir dir;
    const QString pbm = dir.filePath(QStringLiteral("bitmap.pbm"));
    cv::imwrite(pbm.toStdString(), bitmap);
    QElapsedTimer clock;
    qint64 oursNs = 0, potraceNs = 0;
    size_t outlines = 0;
    for (auto _ : state) {
        clock.start();
        const std::vector<Polygon> polygons = traceOutlines(bitmap, 0);
        oursNs += clock.nsecsElapsed();
        outlines = polygons.size();
        if (!potrace.isEmpty()) {
            clock.start();
            QProcess process;
            process.start(potrace, { QStringLiteral("--svg"), QStringLiteral("-o"), dir.filePath(QStringLiteral("out.svg")), pbm });
            process.waitForFinished(60000);
            potraceNs += clock.nsecsElapsed();
        }
    }
    const double n = double(state.iterations());
    state.counters["trace_ms"] = oursNs / n / 1e6;
    state.counters["outlines"] = double(outlines);
    if (potraceNs > 0) {
        state.counters["potrace_ms"] = potraceNs / n / 1e6;
        state.counters["ratio"] = double(oursNs) / double(potraceNs);
    } else {
        state.SetLabel("potrace not installed: no yardstick");
    }
}
}

BENCHMARK(BM_UndistortVsRemap)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RectifyVsWarp)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_TraceVsPotrace)->Unit(benchmark::kMillisecond)->MinTime(3.0);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
