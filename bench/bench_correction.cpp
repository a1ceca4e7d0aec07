// Camera picture correction against what it is measured by, in the same run, the same input every iteration:
// - undistorting a 1600 x 1200 frame with the tables built per call, with the tables built once (ours), and a
//   bare cv::remap through identity tables of the same size and type (the floor of any lookup);
// - rectifying the emulator's camera picture and a noise frame, against the walk as first written;
// - tracing three 2048 x 1536 bitmaps (the emulator's board, a page of text, a photo of a part): lensmark-tool
//   (its front traces a PBM itself, loading no Qt or OpenCV) against potrace, process against process, with
//   the sizes of their SVG files and how their filled outlines cover the bitmap's dark pixels; and the
//   in-process tracing of the board, whose SVG the tool's must equal.
// Each benchmark ends with one line per comparison, printed after the table. Run with
// --benchmark_counters_tabular=true.

#include "benchclock.h"
#include "camerascene.h"
#include "fisheye.h"
#include "outlines.h"
#include "ratioline.h"
#include "rectify.h"
#include "shapetracing.h"
#include "writtenrectification.h"

#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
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

cv::Mat matOfGrey(const QImage& image)
{
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    return cv::Mat(grey.height(), grey.width(), CV_8UC1, const_cast<uchar*>(grey.constBits()),
        size_t(grey.bytesPerLine()))
        .clone();
}

// A page of text at 2048 x 1536: lines of DejaVu Sans from 9 to 96 pixels, drawn smooth and split at Otsu's
// threshold as a scanned page would be.
cv::Mat textBitmap()
{
    QImage page(2048, 1536, QImage::Format_Grayscale8);
    page.fill(Qt::white);
    QPainter painter(&page);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QString line = QStringLiteral("Lensmark engraves what the camera sees: 0123456789 ABCDEFGHIJKLM "
                                        "nopqrstuvwxyz & @ % ? (B8O) Qg-jy");
    int y = 10;
    for (int size : { 9, 11, 13, 16, 20, 24, 32, 40, 56, 72, 96 }) {
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(size);
        painter.setFont(font);
        for (int repeat = 0; repeat < (size < 30 ? 3 : 1); ++repeat) {
            y += size * 5 / 4;
            painter.drawText(20, y, line);
        }
    }
    painter.end();
    return binarizeOtsu(matOfGrey(page));
}

// A photograph of a flat part on a light bed at 2048 x 1536: a plate with curved edges, round holes, a slot
// and a rounded notch, blurred as a lens does, with sensor noise, split at Otsu's threshold.
cv::Mat partBitmap()
{
    QImage photo(2048, 1536, QImage::Format_Grayscale8);
    photo.fill(QColor(210, 210, 210));
    QPainterPath part;
    part.setFillRule(Qt::OddEvenFill);
    part.moveTo(300, 400);
    part.cubicTo(700, 150, 1300, 150, 1750, 380);
    part.lineTo(1750, 1150);
    part.quadTo(1000, 1450, 300, 1150);
    part.arcTo(150, 450, 300, 650, 270, -180);
    part.closeSubpath();
    for (const QPointF& c : { QPointF(500, 600), QPointF(1550, 600), QPointF(500, 1000), QPointF(1550, 1000) })
        part.addEllipse(c, 70, 70);
    part.addEllipse(QPointF(1025, 780), 220, 160);
    part.addRoundedRect(QRectF(800, 1100, 450, 60), 30, 30);
    for (int i = 0; i < 8; ++i)
        part.addEllipse(QPointF(700 + i * 90, 400), 6 + i * 3, 6 + i * 3);
    QPainter painter(&photo);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(part, QColor(45, 45, 45));
    painter.end();
    cv::Mat grey = matOfGrey(photo), blurred;
    cv::GaussianBlur(grey, blurred, cv::Size(0, 0), 3.0);
    cv::Mat noise(blurred.size(), CV_16SC1);
    cv::RNG rng(11);
    rng.fill(noise, cv::RNG::NORMAL, 0, 18);
    cv::Mat noisy;
    blurred.convertTo(noisy, CV_16SC1);
    noisy += noise;
    noisy.convertTo(grey, CV_8UC1);
    return binarizeOtsu(grey);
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

// How an SVG's filled outlines, drawn by Qt's SVG renderer into a picture of the bitmap's size, lie on the
// bitmap's dark pixels (0 in the bitmap): intersection over union, the share of the dark pixels covered, and
// the share of the fill that lies outside them.
struct Coverage {
    double iou = 0, covered = 0, outside = 0;
};

Coverage coverageOf(const QString& svgPath, const cv::Mat& bitmap)
{
    QSvgRenderer renderer(svgPath);
    QImage drawn(bitmap.cols, bitmap.rows, QImage::Format_Grayscale8);
    drawn.fill(Qt::white);
    if (!renderer.isValid())
        return {};
    QPainter painter(&drawn);
    renderer.render(&painter);
    painter.end();
    cv::Mat filled;
    cv::threshold(matOfGrey(drawn), filled, 127, 255, cv::THRESH_BINARY_INV);
    const cv::Mat dark = bitmap == 0;
    const double both = cv::countNonZero(filled & dark), either = cv::countNonZero(filled | dark);
    const double darkCount = cv::countNonZero(dark), fillCount = cv::countNonZero(filled);
    return { either > 0 ? both / either : 1.0, darkCount > 0 ? both / darkCount : 1.0,
        fillCount > 0 ? (fillCount - both) / fillCount : 0.0 };
}

qint64 fileSize(const QString& path) { return QFileInfo(path).size(); }

// lensmark-tool trace and potrace -s as whole processes on the same PBM file, best of the iterations each;
// the sizes of their SVG files; and how their filled outlines cover the bitmap's dark pixels.
void traceAgainstPotrace(benchmark::State& state, const cv::Mat& bitmap, const std::string& name)
{
    const QString potrace = QStandardPaths::findExecutable(QStringLiteral("potrace"));
    if (potrace.isEmpty()) {
        ratioline::skip(state, "potrace is not installed: no yardstick");
        for (auto _ : state) { }
        return;
    }
    QTemporaryDir dir;
    const QString pbm = dir.filePath(QStringLiteral("bitmap.pbm"));
    const QString toolSvg = dir.filePath(QStringLiteral("tool.svg")), potraceSvg = dir.filePath(QStringLiteral("potrace.svg"));
    if (bitmap.empty() || !cv::imwrite(pbm.toStdString(), bitmap)) {
        ratioline::skip(state, "cannot write the bitmap");
        for (auto _ : state) { }
        return;
    }
    Clock tool, peer;
    for (auto _ : state) {
        tool.add(runProcess(QStringLiteral(LENSMARK_TOOL), { QStringLiteral("trace"), pbm, toolSvg }, state));
        peer.add(runProcess(potrace, { pbm, QStringLiteral("-s"), QStringLiteral("-o"), potraceSvg }, state));
    }
    const Coverage ours = coverageOf(toolSvg, bitmap), theirs = coverageOf(potraceSvg, bitmap);
    const double ourBytes = double(fileSize(toolSvg)), theirBytes = double(fileSize(potraceSvg));
    state.counters["tool_ms"] = tool.bestMs();
    state.counters["potrace_ms"] = peer.bestMs();
    state.counters["tool_kB"] = ourBytes / 1000;
    state.counters["potrace_kB"] = theirBytes / 1000;
    state.counters["tool_iou"] = ours.iou;
    state.counters["potrace_iou"] = theirs.iou;
    comparisons[name] = {
        format("%s, best of %d: lensmark-tool trace process %.1f ms / potrace -s process %.1f ms = %.2f (goal <= 1.0)",
            name.c_str(), tool.runs, tool.bestMs(), peer.bestMs(), tool.bestMs() / peer.bestMs()),
        format("%s: SVG %.0f kB / potrace's %.0f kB = %.2f (goal <= 1.5)", name.c_str(), ourBytes / 1000,
            theirBytes / 1000, ourBytes / theirBytes),
        format("%s: filled outlines over the dark pixels, intersection over union %.4f (%.2f %% of the dark "
               "covered, %.2f %% of the fill outside) / potrace's %.4f (%.2f %%, %.2f %%) = %.3f (goal >= 0.95)",
            name.c_str(), ours.iou, 100 * ours.covered, 100 * ours.outside, theirs.iou, 100 * theirs.covered,
            100 * theirs.outside, ours.iou / theirs.iou),
    };
    ratioline::keep(state, name + ", lensmark-tool process / potrace process", tool.bestMs() / peer.bestMs());
    ratioline::keep(state, name + ", SVG size / potrace's", ourBytes / theirBytes);
    ratioline::keep(state, name + ", coverage (IoU) / potrace's", ours.iou / theirs.iou);
}

void BM_TraceBoard(benchmark::State& state)
{
    traceAgainstPotrace(state, traceBitmap(), "trace the 2048x1536 board bitmap");
}

void BM_TraceText(benchmark::State& state)
{
    traceAgainstPotrace(state, textBitmap(), "trace a 2048x1536 page of text");
}

void BM_TracePart(benchmark::State& state)
{
    traceAgainstPotrace(state, partBitmap(), "trace a 2048x1536 photo of a part");
}

// The in-process tracing of the board (a fresh copy of the bitmap each iteration, made outside the timed
// part) and its SVG text, and whether the tool writes that same SVG.
void BM_TraceInProcess(benchmark::State& state)
{
    const cv::Mat bitmap = traceBitmap();
    QTemporaryDir dir;
    const QString pbm = dir.filePath(QStringLiteral("board.pbm")), toolSvg = dir.filePath(QStringLiteral("tool.svg"));
    if (!cv::imwrite(pbm.toStdString(), bitmap)) {
        ratioline::skip(state, "cannot write the bitmap");
        for (auto _ : state) { }
        return;
    }
    runProcess(QStringLiteral(LENSMARK_TOOL), { QStringLiteral("trace"), pbm, toolSvg }, state);
    QFile written(toolSvg);
    const QByteArray fromTool = written.open(QIODevice::ReadOnly) ? written.readAll() : QByteArray();
    // The tool's default: 0.05 mm at the work area's 2 px/mm.
    const ShapeTracing tracing(0.05 * 2.0);
    QElapsedTimer clock;
    Clock trace, svg;
    size_t outlines = 0;
    bool sameSvg = true;
    for (auto _ : state) {
        const cv::Mat copy = bitmap.clone();
        clock.start();
        const std::vector<ShapeTracing::Outline> traced = tracing.trace(copy);
        trace.add(clock.nsecsElapsed());
        clock.start();
        const QByteArray text = ShapeTracing::toSvg(traced, QSize(bitmap.cols, bitmap.rows));
        svg.add(clock.nsecsElapsed());
        outlines = traced.size();
        sameSvg = sameSvg && text == fromTool;
    }
    state.counters["trace_ms"] = trace.bestMs();
    state.counters["svg_ms"] = svg.bestMs();
    state.counters["outlines"] = double(outlines);
    comparisons["trace in process"] = { format("trace 2048x1536 board bitmap in process, best of %d: ShapeTracing "
                                               "%.1f ms (%zu outlines), SVG text %.1f ms; the tool's SVG %s it",
        trace.runs, trace.bestMs(), outlines, svg.bestMs(), sameSvg ? "equals" : "DIFFERS from") };
    if (!sameSvg)
        ratioline::fail("the tool's SVG differs from the in-process tracing's");
}
}

BENCHMARK(BM_Undistort)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RectifyScene)->Unit(benchmark::kMillisecond)->MinTime(3.0);
// The written walk takes seconds on noise: a few iterations tell the ratio.
BENCHMARK(BM_RectifyNoise)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TraceBoard)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_TraceText)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_TracePart)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_TraceInProcess)->Unit(benchmark::kMillisecond)->Iterations(7);

int main(int argc, char** argv)
{
    // Fonts for the page of text, without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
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
