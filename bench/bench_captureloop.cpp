// The capture loop end to end: the real window and facade, the worker thread, and the emulated camera
// machine on a pseudo-terminal. Paced at 921600 baud it reports frames per second and the mean interval
// between capture requests against its floor: the frame and the exchange's other bytes at 92160 bytes per
// second, plus the window's 100 ms pause. Unpaced it runs 300 frames and reports the resident size after
// 300 against after 30 (pacing changes nothing about memory, only the time it takes). Each runs with the
// main window alone and with the work-area window open too, which corrects every frame and looks for the
// markers on a worker thread: the loop must not slow down for it.

#include "eventwait.h"
#include "kestrelemulator.h"
#include "mainwindow.h"
#include "portcatalog.h"
#include "ratioline.h"
#include "workareawindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <unistd.h>

namespace {
constexpr double kLinkBytesPerSecond = 92160.0; // 921600 baud, 8N1

double residentMiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.value(1).toDouble() * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Rig {
    explicit Rig(int bytesPerSecond)
    {
        KestrelEmulator::Settings settings;
        settings.bytesPerSecond = bytesPerSecond;
        machine = std::make_unique<KestrelEmulator>(settings);
        machine->start();
        PortCatalog::setSystemPortsListed(false);
        PortCatalog::clearExtraPorts();
        PortCatalog::addExtraPort(machine->portLocation(), QStringLiteral("USB Serial Port"));
        window = std::make_unique<MainWindow>();
        window->show();
    }
    ~Rig()
    {
        window.reset();
        machine.reset();
    }
    // The work-area window open beside the main window, with the emulated camera's lens.
    void openWorkArea()
    {
        window->workAreaWindow()->setSessionLens(QStringLiteral("none"));
        window->showWorkArea();
    }
    bool connectAndStart()
    {
        auto* state = window->findChild<QLabel*>(QStringLiteral("connectionStateLabel"));
        if (!runUntil([&] { return state->text() == QLatin1String("Connected"); }, 10000))
            return false;
        window->findChild<QPushButton*>(QStringLiteral("captureButton"))->click();
        return true;
    }
    void stopCapturing() { window->findChild<QPushButton*>(QStringLiteral("captureButton"))->click(); }

    std::unique_ptr<KestrelEmulator> machine;
    std::unique_ptr<MainWindow> window;
};

void BM_CaptureLoopPaced(benchmark::State& state)
{
    const int frames = int(state.range(0));
    Rig rig { int(kLinkBytesPerSecond) };
    if (state.range(1))
        rig.openWorkArea();
    const qint64 frameBytes = rig.machine->frameAt(0).size();
    if (!rig.connectAndStart()) {
        ratioline::skip(state, "the machine was not found");
        return;
    }
    double interval = 0;
    for (auto _ : state) {
        // The first request is not preceded by a shown frame, so intervals count from it.
        runUntil([&] { return rig.machine->capturesServed() >= frames + 1; }, 30000 * (frames + 1));
        const auto times = rig.machine->captureRequestTimes();
        interval = std::chrono::duration<double>(times.at(size_t(frames)) - times.at(0)).count() / frames;
        state.SetIterationTime(interval * frames);
    }
    rig.stopCapturing();
    // What crosses the link for one frame: the two mode switches and their acknowledgements, "C01\n",
    // the count with its comma, and the frame.
    const double bytes = double(frameBytes) + QByteArray::number(frameBytes).size() + 1 + 4 + 2 + 2;
    const double floor = bytes / kLinkBytesPerSecond + 0.100;
    state.counters["frame_bytes"] = double(frameBytes);
    state.counters["frames_per_s"] = 1.0 / interval;
    state.counters["interval_s"] = interval;
    state.counters["floor_s"] = floor;
    state.counters["ratio"] = interval / floor;
    ratioline::keep(state,
        state.range(1) ? "seconds between frames / floor, work-area window open"
                       : "seconds between frames / floor",
        interval / floor);
    state.SetLabel(state.range(1) ? "work-area window open; ratio: seconds between frames / (the frame's bytes at the "
                                    "link's rate + 100 ms)"
                                  : "ratio: seconds between frames / (the frame's bytes at the link's rate + 100 ms)");
}

void BM_CaptureLoopMemory(benchmark::State& state)
{
    Rig rig(0);
    if (state.range(0))
        rig.openWorkArea();
    if (!rig.connectAndStart()) {
        ratioline::skip(state, "the machine was not found");
        return;
    }
    double after30 = 0;
    double after300 = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        runUntil([&] { return rig.machine->capturesServed() >= 31; }, 120000);
        after30 = residentMiB();
        runUntil([&] { return rig.machine->capturesServed() >= 301; }, 1200000);
        after300 = residentMiB();
        state.SetIterationTime(clock.nsecsElapsed() / 1e9);
    }
    rig.stopCapturing();
    state.counters["rss_30_MiB"] = after30;
    state.counters["rss_300_MiB"] = after300;
    state.counters["growth"] = after300 / after30 - 1.0;
    ratioline::keep(state,
        state.range(0) ? "resident memory after 300 frames / after 30, work-area window open"
                       : "resident memory after 300 frames / after 30",
        after300 / after30);
    state.SetLabel(state.range(0) ? "work-area window open; growth: resident memory after 300 frames / after 30, minus 1"
                                  : "growth: resident memory after 300 frames / after 30 frames, minus 1");
}
}

BENCHMARK(BM_CaptureLoopPaced)->Args({ 10, 0 })->Args({ 10, 1 })->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CaptureLoopMemory)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return ratioline::finish();
}
