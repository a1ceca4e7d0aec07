// The GUI-thread work for every shown frame at 1600 x 1200 (preview, zoom crop, conversion, grey,
// Laplacian, back conversion, pane scaling), next to decoding the same camera-like JPEG frame, which the
// app must do anyway and which serves as the yardstick. Run with --benchmark_counters_tabular=true.

#include "focusview.h"
#include "mainwindow.h"
#include "ratioline.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QPainter>
#include <QPushButton>
#include <benchmark/benchmark.h>

namespace {
QByteArray cameraLikeJpeg()
{
    QImage scene(1600, 1200, QImage::Format_RGB32);
    scene.fill(qRgb(190, 180, 160));
    QPainter p(&scene);
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 80; ++i) {
        p.setPen(QPen(QColor(20 + i, 30, 40), 1 + i % 3));
        p.drawLine(100 + i * 17, 80, 60 + i * 19, 1100);
    }
    QFont font;
    font.setPixelSize(28);
    p.setFont(font);
    for (int row = 0; row < 20; ++row)
        p.drawText(200, 100 + row * 50, QStringLiteral("Lensmark focus target %1 ABCDEFGHIJ 0123456789").arg(row));
    p.end();
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    scene.save(&buffer, "JPG", 85);
    return jpeg;
}

const QByteArray& frameJpeg()
{
    static const QByteArray jpeg = cameraLikeJpeg();
    return jpeg;
}

void BM_DecodeJpegFrame(benchmark::State& state)
{
    for (auto _ : state) {
        QImage image = QImage::fromData(frameJpeg(), "JPG");
        benchmark::DoNotOptimize(image.constBits());
    }
}

void BM_ShownFramePath(benchmark::State& state)
{
    MainWindow window;
    window.show();
    QCoreApplication::processEvents();
    auto* button = window.findChild<QPushButton*>(QStringLiteral("captureButton"));
    button->setChecked(true);
    const QImage frame = QImage::fromData(frameJpeg(), "JPG");
    for (auto _ : state) {
        window.onCaptureFinished(frame);
    }
    button->setChecked(false);
}

// Both in turn on every iteration, each frame freshly decoded as it would come from the machine, so that the
// ratio is taken under the same conditions for both.
void BM_FramePathVsDecode(benchmark::State& state)
{
    MainWindow window;
    window.show();
    QCoreApplication::processEvents();
    auto* button = window.findChild<QPushButton*>(QStringLiteral("captureButton"));
    button->setChecked(true);
    QElapsedTimer clock;
    qint64 decodeNs = 0;
    qint64 pathNs = 0;
    for (auto _ : state) {
        clock.start();
        const QImage frame = QImage::fromData(frameJpeg(), "JPG");
        decodeNs += clock.nsecsElapsed();
        clock.start();
        window.onCaptureFinished(frame);
        pathNs += clock.nsecsElapsed();
    }
    button->setChecked(false);
    const double n = static_cast<double>(state.iterations());
    state.counters["decode_ms"] = decodeNs / n / 1e6;
    state.counters["frame_path_ms"] = pathNs / n / 1e6;
    state.counters["ratio"] = static_cast<double>(pathNs) / static_cast<double>(decodeNs);
    state.SetLabel("ratio: the frame's whole path to the three views / decoding the JPEG alone");
    ratioline::keep(state, "the frame's path to the three views / decoding the JPEG",
        static_cast<double>(pathNs) / static_cast<double>(decodeNs));
}
}

namespace {
// What the focus score adds to each frame: the Laplacian's variance over the frame and over the zoom region.
void BM_FocusScoreCost(benchmark::State& state)
{
    FocusView view;
    view.render(QImage::fromData(frameJpeg(), "JPG"));
    for (auto _ : state) {
        benchmark::DoNotOptimize(view.variance(QRect(0, 0, 1600, 1200)));
        benchmark::DoNotOptimize(view.variance(QRect(700, 525, 200, 150)));
    }
}
}

BENCHMARK(BM_DecodeJpegFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ShownFramePath)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FramePathVsDecode)->Unit(benchmark::kMillisecond)->MinTime(4.0);
BENCHMARK(BM_FocusScoreCost)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return ratioline::finish();
}
