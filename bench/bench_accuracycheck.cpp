// Finding a burn-and-check's 16 crosses against what making one view costs, in the same run, the same input
// every iteration: the emulator's fisheye frames of its material before and after 16 crosses were burnt where
// a misaligned laser puts them, corrected once into views at 8 px/mm (2400 x 1584) by a fit of the scene's
// own markers; then AccuracyCheck::measure() on those two views (ours: every cross found, the figures and the
// fit), against one WorkAreaCorrection::apply() of the after frame into such a view (the yardstick, which a
// check does twice anyway), the two taking turns at going first. Ends with one line, printed after the table.

#include "benchclock.h"
#include "accuracycheck.h"
#include "camerascene.h"
#include "lensmodel.h"
#include "ratioline.h"
#include "workareacorrection.h"

#include <QElapsedTimer>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <string>

namespace {
std::string comparison;


void BM_FindMarks(benchmark::State& state)
{
    CameraSceneOptions options;
    options.fisheye = true;
    options.material = cv::Rect2d(40, 20, 220, 140);
    CameraScene scene(options);
    const cv::Mat before = scene.render(0.0);
    WorkAreaCorrection correction(WorkAreaSettings(), LensModel::constants(), AccuracyCheck::kViewScale);
    if (!correction.adopt(correction.measure(before))) {
        ratioline::skip(state, "no fit on the emulator's frame");
        return;
    }
    const std::vector<QPointF> targets
        = AccuracyCheck::markPositions(QRectF(60, 40, 120, 80), WorkAreaSettings());
    LaserCorrection laser;
    laser.dx = 0.8;
    laser.dy = -0.6;
    laser.degrees = 0.3;
    laser.centre = QPointF(150, 99);
    for (const QPointF& t : targets) {
        for (const QPointF& arm : { QPointF(1.5, 0), QPointF(0, 1.5) }) {
            const QPointF from = laser.burntAt(t - arm), to = laser.burntAt(t + arm);
            scene.burn(cv::Point2d(from.x(), from.y()), cv::Point2d(to.x(), to.y()));
        }
    }
    const cv::Mat after = scene.render(0.0);
    const cv::Mat beforeView = correction.apply(before), afterView = correction.apply(after);

    QElapsedTimer clock;
    Clock ours, yardstick;
    int found = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        for (const bool measuring : { oursFirst, !oursFirst }) {
            clock.start();
            if (measuring) {
                const AccuracyReport report
                    = AccuracyCheck::measure(beforeView, afterView, correction, targets);
                ours.add(clock.nsecsElapsed());
                found = report.found;
            } else {
                const cv::Mat view = correction.apply(after);
                yardstick.add(clock.nsecsElapsed());
                benchmark::DoNotOptimize(view.data);
            }
        }
        oursFirst = !oursFirst;
    }
    if (found != int(targets.size())) {
        ratioline::skip(
            state, "found " + std::to_string(found) + " of " + std::to_string(targets.size()) + " marks");
        return;
    }
    state.counters["ours_ms"] = ours.meanMs();
    state.counters["apply_ms"] = yardstick.meanMs();
    char line[400];
    std::snprintf(line, sizeof line,
        "%zu crosses found in %dx%d views at %.0f px/mm (ours) %.2f ms (goal <= 500) / one apply() of the "
        "1600x1200 "
        "fisheye frame into such a view %.2f ms = %.3f",
        targets.size(), beforeView.cols, beforeView.rows, AccuracyCheck::kViewScale, ours.meanMs(),
        yardstick.meanMs(), ours.meanMs() / yardstick.meanMs());
    comparison = line;
    ratioline::keep(state, "16 crosses found in two 8 px/mm views / one apply() of a frame into such a view",
        ours.meanMs() / yardstick.meanMs());
}
}

BENCHMARK(BM_FindMarks)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n");
    if (!comparison.empty())
        std::printf("%s\n", comparison.c_str());
    return ratioline::finish();
}
