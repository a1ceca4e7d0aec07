// The corrected work-area view against what it is measured by, in the same run, the same frame every
// iteration: the emulator's 1600 x 1200 fisheye frame through the one table of a marker fit (ours), against a
// bare cv::remap of the same frame into a view of the same size through tables of the same type that sample it
// straight (the floor of any lookup), and against undistorting the whole frame and then warping it (the two
// lookups the table replaces). At the default 2 px/mm and at 5.33 px/mm, whose view is as wide as the frame.
// Ends with one line per scale, printed after the table.

#include "camerascene.h"
#include "lensmodel.h"
#include "workareacorrection.h"

#include <QElapsedTimer>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <limits>
#include <map>
#include <opencv2/imgproc.hpp>
#include <string>

namespace {
std::map<double, std::string> comparisons;

struct Clock {
    qint64 totalNs = 0;
    int runs = 0;
    void add(qint64 ns)
    {
        totalNs += ns;
        ++runs;
    }
    double meanMs() const { return runs ? double(totalNs) / runs / 1e6 : 0; }
};

void BM_CorrectedView(benchmark::State& state)
{
    const double scale = double(state.range(0)) / 100.0;
    CameraSceneOptions options;
    options.fisheye = true;
    const cv::Mat frame = CameraScene(options).render(0.0);
    const LensModel lens = LensModel::constants();
    WorkAreaCorrection correction(WorkAreaSettings(), lens, scale);
    const WorkAreaFit fit = correction.measure(frame);
    if (!correction.adopt(fit)) {
        state.SkipWithError("no fit on the emulator's frame");
        return;
    }
    const cv::Size view = correction.viewSize();
    // The floor: the view's size, the table's type, every view pixel sampling the frame on a straight grid.
    cv::Mat straight(view, CV_32FC2);
    for (int r = 0; r < view.height; ++r)
        for (int c = 0; c < view.width; ++c)
            straight.at<cv::Point2f>(r, c)
                = cv::Point2f(float(c) * (frame.cols - 1) / view.width, float(r) * (frame.rows - 1) / view.height);
    cv::Mat floorXY, floorWeights;
    cv::convertMaps(straight, cv::noArray(), floorXY, floorWeights, CV_16SC2);
    const cv::Matx33d viewFromBoard(scale, 0, 150 * scale, 0, scale, 99 * scale, 0, 0, 1);
    const cv::Matx33d warp = viewFromBoard * fit.undistortedFromBoard.inv();

    QElapsedTimer clock;
    Clock ours, bare, twoSteps;
    for (auto _ : state) {
        clock.start();
        cv::Mat corrected = correction.apply(frame);
        ours.add(clock.nsecsElapsed());
        clock.start();
        cv::Mat floor;
        cv::remap(frame, floor, floorXY, floorWeights, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        bare.add(clock.nsecsElapsed());
        clock.start();
        cv::Mat warped;
        cv::warpPerspective(lens.undistort(frame), warped, warp, view);
        twoSteps.add(clock.nsecsElapsed());
        benchmark::DoNotOptimize(corrected.data);
        benchmark::DoNotOptimize(floor.data);
        benchmark::DoNotOptimize(warped.data);
    }
    state.counters["ours_ms"] = ours.meanMs();
    state.counters["bare_remap_ms"] = bare.meanMs();
    state.counters["two_steps_ms"] = twoSteps.meanMs();
    char line[400];
    std::snprintf(line, sizeof line,
        "corrected view of a 1600x1200 fisheye frame at %.2f px/mm (%dx%d): one table (ours) %.2f ms / bare remap "
        "of the same size and table type %.2f ms = %.2f (goal <= 1.2); undistort then warp %.2f ms / ours = %.2f",
        scale, view.width, view.height, ours.meanMs(), bare.meanMs(), ours.meanMs() / bare.meanMs(),
        twoSteps.meanMs(), twoSteps.meanMs() / ours.meanMs());
    comparisons[scale] = line;
}
}

BENCHMARK(BM_CorrectedView)->Arg(200)->Arg(533)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n");
    for (const auto& [scale, line] : comparisons)
        std::printf("%s\n", line.c_str());
    return 0;
}
