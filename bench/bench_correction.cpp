// Camera picture correction against what it is measured by, in the same run, the same input every iteration:
// - undistorting a 1600 x 1200 frame with the tables built per call, with the tables built once (ours), and a
//   bare cv::remap through identity tables of the same size and type (the floor of any lookup);
// - rectifying the emulator's camera picture and a noise frame, against the walk as first written;
// - tracing the emulator's board as a 2048 x 1536 bitmap: lensmark-tool against potrace, process against
//   process, and the in-process trace against the potrace process.
// Each benchmark ends with one line per comparison, printed after the table. Run with
// --benchmark_counters_tabular=true.

#include "camerascene.h"
#include "fisheye.h"
#include "outlines.h"
#include "ratioline.h"
#include "rectify.h"
#include "writtenrectification.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <map>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

namespace {
// The comparison lines of each benchmark's last (longest) run, printed after the table.
std::map<std::string, std::vector<std::string>> comparisons;

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...)
{
    char line[512];
    va_list arguments;
    va_start(arguments, pattern);
    std::vsnprintf(line, sizeof line, pattern, arguments);
    va_end(arguments);
    return line;
}

// One clock per contender: the mean and the best of the timed parts.
struct Clock {
    qint64 totalNs = 0;
    qint64 bestNs = std::numeric_limits<qint64>::max();
    int runs = 0;
    void add(qint64 ns)
    {
        totalNs += ns;
        bestNs = std::min(bestNs, ns);
        ++runs;
    }
    double meanMs() const { return runs ? double(totalNs) / runs / 1e6 : 0; }
    double bestMs() const { return runs ? double(bestNs) / 1e6 : 0; }
};

void BM_Undistort(benchmark::State& state)
{
    CameraSceneOptions options;
    options.fisheye = true;
    const cv::Mat frame = CameraScene(options).render(0.0);
    const cv::Mat K = FisheyeCalibration::cameraMatrix(), D = FisheyeCalibration::distortion();
    const cv::Size size = FisheyeCalibration::frameSize();
    // The floor: tables of the same size and type that point every pixel at itself.
    cv::Mat identityX(size, CV_32FC1), identityY(size, CV_32FC1);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            identityX.at<float>(y, x) = float(x);
            identityY.at<float>(y, x) = float(y);
        }
    }
    undistortFisheye(frame); // the shared tables are built once, before timing
    QElapsedTimer clock;
    Clock perCall, cached, floor;
    for (auto _ : state) {
        clock.start();
        cv::Mat P, mapX, mapY, built;
        cv::fisheye::estimateNewCameraMatrixForUndistortRectify(K, D, size, cv::noArray(), P, 0.0, cv::Size(), 1.0);
        cv::fisheye::initUndistortRectifyMap(K, D, cv::noArray(), P, size, CV_32FC1, mapX, mapY);
        cv::remap(frame, built, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0));
        perCall.add(clock.nsecsElapsed());
        clock.start();
        cv::Mat ours = undistortFisheye(frame);
        cached.add(clock.nsecsElapsed());
        clock.start();
        cv::Mat bare;
        cv::remap(frame, bare, identityX, identityY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0));
        floor.add(clock.nsecsElapsed());
        benchmark::DoNotOptimize(built.data);
        benchmark::DoNotOptimize(ours.data);
        benchmark::DoNotOptimize(bare.data);
    }
    state.counters["per_call_ms"] = perCall.meanMs();
    state.counters["cached_ms"] = cached.meanMs();
    state.counters["identity_ms"] = floor.meanMs();
    comparisons["undistort"] = { format("undistort 1600x1200: tables built per call %.1f ms / tables built once (ours) "
                                        "%.1f ms = %.2f; ours / bare remap through identity tables %.1f ms = %.2f",
        perCall.meanMs(), cached.meanMs(), perCall.meanMs() / cached.meanMs(), floor.meanMs(),
        cached.meanMs() / floor.meanMs()) };
    ratioline::keep(state, "undistort, tables built once / bare remap through identity tables",
        cached.meanMs() / floor.meanMs());
    ratioline::keep(
        state, "undistort, tables built once / tables built per call", cached.meanMs() / perCall.meanMs());
}

// Ours against the walk as first written on the same picture, one after the other in each iteration. A
// failing rectification draws into its input, so each call gets a fresh copy, made outside the timed part.
void rectifyAgainstWritten(benchmark::State& state, const cv::Mat& frame, bool expectOk, const std::string& name)
{
    QElapsedTimer clock;
    Clock ours, written;
    for (auto _ : state) {
        cv::Mat input = frame.clone();
        bool ok = !expectOk;
        clock.start();
        cv::Mat result = rectifyFromMarkers(input, 2.0f, 0.0f, ok);
        ours.add(clock.nsecsElapsed());
        if (ok != expectOk)
            ratioline::skip(state, "rectification did not end as expected");
        input = frame.clone();
        WrittenRectification::Contours candidates;
        clock.start();
        cv::Mat reference = WrittenRectification::rectify(input, 2.0f, 0.0f, ok, candidates);
        written.add(clock.nsecsElapsed());
        benchmark::DoNotOptimize(result.data);
        benchmark::DoNotOptimize(reference.data);
    }
    state.counters["ours_ms"] = ours.meanMs();
    state.counters["written_ms"] = written.meanMs();
    comparisons[name] = { format("%s: rectifyFromMarkers %.1f ms / the walk as first written %.1f ms = %.2f", name.c_str(),
        ours.meanMs(), written.meanMs(), ours.meanMs() / written.meanMs()) };
    ratioline::keep(state, name + ", ours / the walk as first written", ours.meanMs() / written.meanMs());
}

void BM_RectifyScene(benchmark::State& state)
{
    std::cout.setstate(std::ios::failbit); // rectification's failure line, not expected here
    rectifyAgainstWritten(state, CameraScene().render(0.0), true, "rectify the emulator's 1600x1200 picture");
    std::cout.clear();
}

void BM_RectifyNoise(benchmark::State& state)
{
    cv::Mat noise(1200, 1600, CV_8UC3);
    cv::RNG rng(1);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    std::cout.setstate(std::ios::failbit); // "Failed.. Detected marker count:", every call
    rectifyAgainstWritten(state, noise, false, "rectify a 1600x1200 noise frame");
    std::cout.clear();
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

qint64 runProcess(const QString& program, const QStringList& arguments, benchmark::State& state)
{
    QElapsedTimer clock;
    clock.start();
    QProcess process;
    process.start(program, arguments);
    const bool finished = process.waitForFinished(120000);
    const qint64 ns = clock.nsecsElapsed();
    if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        ratioline::skip(
            state, qPrintable(program + QStringLiteral(" failed: ") + process.readAllStandardError()));
    return ns;
}

// lensmark-tool and potrace as whole processes on the same PBM file, and the in-process trace of a fresh copy
// of the same bitmap (the copy is made outside the timed part); best of the iterations each.
void BM_Trace(benchmark::State& state)
{
    const QString potrace = QStandardPaths::findExecutable(QStringLiteral("potrace"));
    if (potrace.isEmpty()) {
        ratioline::skip(state, "potrace is not installed: no yardstick");
        for (auto _ : state) { }
        return;
    }
    const cv::Mat bitmap = traceBitmap();
    QTemporaryDir dir;
    const QString pbm = dir.filePath(QStringLiteral("board.pbm"));
    const QString toolSvg = dir.filePath(QStringLiteral("tool.svg")), potraceSvg = dir.filePath(QStringLiteral("potrace.svg"));
    if (!cv::imwrite(pbm.toStdString(), bitmap)) {
        ratioline::skip(state, "cannot write the bitmap");
        for (auto _ : state) { }
        return;
    }
    QElapsedTimer clock;
    Clock tool, peer, trace, svg;
    size_t outlines = 0;
    bool sameSvg = true;
    for (auto _ : state) {
        const cv::Mat copy = bitmap.clone();
        clock.start();
        const std::vector<Polygon> polygons = traceOutlines(copy, 0);
        trace.add(clock.nsecsElapsed());
        clock.start();
        const QByteArray text = outlinesToSvg(polygons, QSize(bitmap.cols, bitmap.rows));
        svg.add(clock.nsecsElapsed());
        outlines = polygons.size();

        tool.add(runProcess(QStringLiteral(LENSMARK_TOOL), { QStringLiteral("trace"), pbm, toolSvg }, state));
        peer.add(runProcess(potrace, { pbm, QStringLiteral("-s"), QStringLiteral("-o"), potraceSvg }, state));
        QFile written(toolSvg);
        sameSvg = sameSvg && written.open(QIODevice::ReadOnly) && written.readAll() == text;
    }
    state.counters["tool_ms"] = tool.bestMs();
    state.counters["potrace_ms"] = peer.bestMs();
    state.counters["trace_ms"] = trace.bestMs();
    state.counters["svg_ms"] = svg.bestMs();
    state.counters["outlines"] = double(outlines);
    const int runs = tool.runs;
    comparisons["trace"] = {
        format("trace 2048x1536 board bitmap, best of %d: lensmark-tool trace process %.1f ms / potrace -s process "
               "%.1f ms = %.2f (goal <= 1.0); the tool's SVG %s the in-process one",
            runs, tool.bestMs(), peer.bestMs(), tool.bestMs() / peer.bestMs(), sameSvg ? "equals" : "DIFFERS from"),
        format("trace 2048x1536 board bitmap, best of %d: in-process traceOutlines %.1f ms (%zu outlines; SVG text "
               "another %.1f ms) / potrace -s process %.1f ms = %.2f (goal <= 0.25)",
            runs, trace.bestMs(), outlines, svg.bestMs(), peer.bestMs(), trace.bestMs() / peer.bestMs()),
    };
    ratioline::keep(state, "trace, lensmark-tool process / potrace process", tool.bestMs() / peer.bestMs());
    ratioline::keep(state, "trace in process / potrace process", trace.bestMs() / peer.bestMs());
}
}

BENCHMARK(BM_Undistort)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RectifyScene)->Unit(benchmark::kMillisecond)->MinTime(3.0);
// The written walk takes seconds on noise: a few iterations tell the ratio.
BENCHMARK(BM_RectifyNoise)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Trace)->Unit(benchmark::kMillisecond)->Iterations(7);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n");
    for (const auto& [name, lines] : comparisons) {
        for (const std::string& line : lines)
            std::printf("%s\n", line.c_str());
    }
    return ratioline::finish();
}
