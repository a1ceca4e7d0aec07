// The corrected work-area view against what it is measured by, in the same run, the same frame every
// iteration: the emulator's 1600 x 1200 fisheye frame through the one table of a marker fit (ours), against a
// bare cv::remap of the same frame into a view of the same size through tables of the same type that sample
// it straight (the floor of any lookup), and against undistorting the whole frame and then warping it (the
// two lookups the table replaces), the three taking turns at going first. At the default 2 px/mm and at
// 5.33 px/mm, whose view is as wide as the frame. Ends with one line per scale, printed after the table.
//
// And a program's path over the window's 900 x 594 view (3 px/mm): a raster engraving of 2,000,000 lines
// read and drawn (ours), against the bare QPainter::drawLines of the same segments, already in pixels, with
// a plain antialiased one-pixel pen (the floor of drawing each segment once), and against every move drawn
// with the path's own pens as the window drew them before. The same text every iteration.
//
// And a raster engraving of 1,000,000 lines placed on the bed (moved and turned, every point checked against
// the travel), as Start sends a placed job, against one read of the same program's path.

#include "benchclock.h"
#include "camerascene.h"
#include "jobplacement.h"
#include "lensmodel.h"
#include "rasterprogram.h"
#include "ratioline.h"
#include "toolpath.h"
#include "workareacorrection.h"
#include "workareadrawing.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <opencv2/imgproc.hpp>
#include <string>

namespace {
std::map<double, std::string> comparisons;
std::string programComparison;
std::string placementComparison;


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
        ratioline::skip(state, "no fit on the emulator's frame");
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
    // The three take turns at going first: a step that always runs after the heavy undistort-then-warp finds
    // the caches in its state, which costs it about a fifth.
    const std::function<void()> steps[] = {
        [&] {
            clock.start();
            cv::Mat corrected = correction.apply(frame);
            ours.add(clock.nsecsElapsed());
            benchmark::DoNotOptimize(corrected.data);
        },
        [&] {
            clock.start();
            cv::Mat floor;
            cv::remap(frame, floor, floorXY, floorWeights, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
            bare.add(clock.nsecsElapsed());
            benchmark::DoNotOptimize(floor.data);
        },
        [&] {
            clock.start();
            cv::Mat warped;
            cv::warpPerspective(lens.undistort(frame), warped, warp, view);
            twoSteps.add(clock.nsecsElapsed());
            benchmark::DoNotOptimize(warped.data);
        },
    };
    int turn = 0;
    for (auto _ : state) {
        for (int k = 0; k < 3; ++k)
            steps[(turn + k) % 3]();
        turn = (turn + 1) % 3;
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
    char at[64];
    std::snprintf(at, sizeof at, "corrected view at %.2f px/mm, ", scale);
    ratioline::keep(state, at + std::string("one table / bare remap"), ours.meanMs() / bare.meanMs());
    ratioline::keep(
        state, at + std::string("one table / undistort then warp"), ours.meanMs() / twoSteps.meanMs());
}
}

namespace {
QImage overlay()
{
    QImage image(900, 594, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

void BM_ProgramDrawing(benchmark::State& state)
{
    const int lines = int(state.range(0));
    const QString program = rasterprogram::make(lines);
    const QTransform view(3, 0, 0, -3, 0, 594);
    // The yardstick's segments, in pixels, made once.
    const ToolPath reference = ToolPath::fromProgram(program);
    QVector<QLineF> segments;
    segments.reserve(int(reference.moves().size()));
    for (const ToolPathMove& move : reference.moves())
        segments.append(QLineF(view.map(move.from), view.map(move.to)));
    QPen plain(Qt::red, 1.0);
    plain.setCosmetic(true);
    QPen travel(QColor(40, 110, 230), 1.0, Qt::DashLine), burn(QColor(230, 30, 30), 2.0);
    travel.setCosmetic(true);
    burn.setCosmetic(true);
    burn.setCapStyle(Qt::RoundCap);

    QElapsedTimer clock;
    Clock read, ours, bare, everyMove;
    size_t pathBytes = 0;
    for (auto _ : state) {
        QImage picture = overlay();
        clock.start();
        const ToolPath path = ToolPath::fromProgram(program);
        read.add(clock.nsecsElapsed());
        {
            QPainter painter(&picture);
            paintToolPath(painter, path, view);
        }
        ours.add(clock.nsecsElapsed());
        pathBytes = path.moves().capacity() * sizeof(ToolPathMove);

        QImage floor = overlay();
        clock.start();
        {
            QPainter painter(&floor);
            painter.setRenderHint(QPainter::Antialiasing, true);
            painter.setPen(plain);
            painter.drawLines(segments);
        }
        bare.add(clock.nsecsElapsed());

        QImage before = overlay();
        clock.start();
        {
            QPainter painter(&before);
            painter.setRenderHint(QPainter::Antialiasing, true);
            for (const bool burning : { false, true }) {
                painter.setPen(burning ? burn : travel);
                QVector<QLineF> batch;
                for (const ToolPathMove& move : reference.moves()) {
                    if (move.burns == burning)
                        batch.append(QLineF(view.map(move.from), view.map(move.to)));
                    if (batch.size() == 8192) {
                        painter.drawLines(batch);
                        batch.clear();
                    }
                }
                painter.drawLines(batch);
            }
        }
        everyMove.add(clock.nsecsElapsed());
        benchmark::DoNotOptimize(picture.constBits());
        benchmark::DoNotOptimize(floor.constBits());
        benchmark::DoNotOptimize(before.constBits());
    }
    state.counters["read_ms"] = read.meanMs();
    state.counters["ours_ms"] = ours.meanMs();
    state.counters["bare_drawLines_ms"] = bare.meanMs();
    state.counters["every_move_ms"] = everyMove.meanMs();
    char line[600];
    std::snprintf(line, sizeof line,
        "raster program of %d lines (%zu moves) on a 900x594 view: read and drawn (ours) %.0f ms (goal under "
        "3000): drawn %.0f ms / bare QPainter::drawLines of the same segments once %.0f ms = %.2f, read %.0f "
        "ms; "
        "read and drawn / bare = %.2f; every move drawn with the path's pens (as before) %.0f ms / ours = "
        "%.1f; the "
        "path holds %.0f MB (%zu bytes a move)",
        lines, reference.moves().size(), ours.meanMs(), ours.meanMs() - read.meanMs(), bare.meanMs(),
        (ours.meanMs() - read.meanMs()) / bare.meanMs(), read.meanMs(), ours.meanMs() / bare.meanMs(),
        everyMove.meanMs(), everyMove.meanMs() / ours.meanMs(), pathBytes / 1e6, sizeof(ToolPathMove));
    programComparison = line;
    ratioline::keep(state, "raster program read and drawn / bare drawLines of its segments",
        ours.meanMs() / bare.meanMs());
    ratioline::keep(state, "raster program read and drawn / every move drawn with the path's pens",
        ours.meanMs() / everyMove.meanMs());
}

// A raster engraving placed on the bed, as Start sends it when the job has been moved or turned: the rewrite
// of every coordinate and the check of every point against the travel, against one read of the same
// program's path (what drawing it costs before anything is drawn).
void BM_PlacedJob(benchmark::State& state)
{
    const int lines = int(state.range(0));
    const QString program = rasterprogram::make(lines);
    const QRectF box = Placement::designBounds(program);
    const JobPlacement placement { 10.0, box.center(), QPointF(160, 100) }; // its return home stays on the bed
    QElapsedTimer clock;
    Clock placing, reading;
    bool placeFirst = true; // the two take turns at going first
    for (auto _ : state) {
        for (const bool placing_ : { placeFirst, !placeFirst }) {
            clock.start();
            if (placing_) {
                const PlacedProgram placed = Placement::place(program, placement);
                placing.add(clock.nsecsElapsed());
                if (!placed.problem.isEmpty()) {
                    ratioline::skip(state, "the raster program could not be placed: " + placed.problem.toStdString());
                    return;
                }
                benchmark::DoNotOptimize(placed.text.size());
            } else {
                const ToolPath path = ToolPath::fromProgram(program);
                reading.add(clock.nsecsElapsed());
                benchmark::DoNotOptimize(path.moves().size());
            }
        }
        placeFirst = !placeFirst;
    }
    state.counters["placed_ms"] = placing.meanMs();
    state.counters["read_ms"] = reading.meanMs();
    char line[300];
    std::snprintf(line, sizeof line,
        "raster program of %d lines placed (turned 10 degrees, moved, every point checked against the travel) "
        "%.0f ms / its path read once %.0f ms = %.2f",
        lines, placing.meanMs(), reading.meanMs(), placing.meanMs() / reading.meanMs());
    placementComparison = line;
    ratioline::keep(state, "raster program placed / its path read once", placing.meanMs() / reading.meanMs());
}
}

BENCHMARK(BM_PlacedJob)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_CorrectedView)->Arg(200)->Arg(533)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ProgramDrawing)->Arg(2000000)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv)
{
    qputenv(
        "QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QGuiApplication app(argc, argv); // the box's size is written in a font
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n");
    for (const auto& [scale, line] : comparisons)
        std::printf("%s\n", line.c_str());
    if (!programComparison.empty())
        std::printf("%s\n", programComparison.c_str());
    if (!placementComparison.empty())
        std::printf("%s\n", placementComparison.c_str());
    return ratioline::finish();
}
