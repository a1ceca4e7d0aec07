// What a drawing on the bed adds to making the emulator's camera scene, in the same run, the same options
// every iteration: a CameraScene through the fisheye lens with a 6 mm sheet of material, made with a drawing
// on the sheet (ours) against the same scene without it (the yardstick), the two taking turns at going
// first. Two drawings: samples/star.png (1400 x 1400, 70 mm wide) and a 64-million-pixel picture 70 mm wide
// (shrunk some 70 times into the board). Ends with one line, printed after the table.

#include "camerascene.h"
#include "ratioline.h"
#include "simulatedmachine.h"

#include <QElapsedTimer>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {
// Each comparison's line from its last run (Google Benchmark may run one several times while it settles).
std::vector<std::pair<std::string, std::string>> comparisons;

CameraSceneOptions sceneOptions()
{
    CameraSceneOptions options;
    options.fisheye = true;
    options.material = cv::Rect2d(40, 30, 220, 140);
    options.materialThicknessMm = 6.0;
    return options;
}

void measure(benchmark::State& state, const cv::Mat& picture, const std::string& name)
{
    CameraSceneOptions without = sceneOptions();
    CameraSceneOptions with = without;
    with.sheetPicture = picture;
    with.sheetTopLeftMm = cv::Point2d(110, 150);
    with.sheetWidthMm = 70.0;
    QElapsedTimer clock;
    qint64 oursNs = 0, yardstickNs = 0;
    int runs = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        for (const bool drawing : { oursFirst, !oursFirst }) {
            clock.start();
            const CameraScene scene(drawing ? with : without);
            (drawing ? oursNs : yardstickNs) += clock.nsecsElapsed();
            benchmark::DoNotOptimize(scene.options().fisheye);
        }
        oursFirst = !oursFirst;
        ++runs;
    }
    const double ours = double(oursNs) / runs / 1e6, yardstick = double(yardstickNs) / runs / 1e6;
    state.counters["with_ms"] = ours;
    state.counters["without_ms"] = yardstick;
    char line[300];
    std::snprintf(line, sizeof line,
        "fisheye scene on a 6 mm sheet with %s (ours) %.1f ms / the same scene without it %.1f ms = %.3f",
        name.c_str(), ours, yardstick, ours / yardstick);
    bool replaced = false;
    for (auto& [comparison, text] : comparisons)
        if (comparison == name) {
            text = line;
            replaced = true;
        }
    if (!replaced)
        comparisons.emplace_back(name, line);
    ratioline::keep(state, "scene with " + name + " / scene without it", ours / yardstick);
}

void BM_SceneWithStar(benchmark::State& state)
{
    cv::Mat star;
    const QString problem = readSheetPicture(QStringLiteral(LENSMARK_SAMPLES "/star.png"), star);
    if (!problem.isEmpty()) {
        ratioline::skip(state, "samples/star.png: " + problem.toStdString());
        return;
    }
    measure(state, star, "samples/star.png");
}

void BM_SceneWith64Megapixels(benchmark::State& state)
{
    cv::Mat picture(8000, 8000, CV_8UC3, cv::Scalar(255, 255, 255));
    for (int y = 0; y < picture.rows; y += 100)
        picture.rowRange(y, y + 50).setTo(cv::Scalar(40, 40, 40));
    measure(state, picture, "a 8000 x 8000 picture");
}
}

BENCHMARK(BM_SceneWithStar)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_SceneWith64Megapixels)->Unit(benchmark::kMillisecond)->MinTime(3.0);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n");
    for (const auto& [comparison, line] : comparisons)
        std::printf("%s\n", line.c_str());
    return ratioline::finish();
}
