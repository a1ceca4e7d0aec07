// The debug console's cost. Streaming a 10,000-line job through the serial manager to the emulator at 921600
// baud on a worker thread, as a behavior does (a poll step, then 5 ms), while the GUI thread runs the console,
// once with recording off and once with recording on and the console redrawing, in the same run: lines per
// second of each and their ratio. The process's CPU while the console stands idle beside a connected, idle
// machine, recording off and then on, in the same run. And the time to load a 100,000-line program into the
// console by drop, and to start it. Run with --benchmark_counters_tabular=true.

#include "debugwindow.h"
#include "device.h"
#include "kestrelemulator.h"
#include "machine.h"
#include "machinedebug.h"
#include "portcatalog.h"
#include "protocol.h"
#include "serialmanager.h"

#include <QApplication>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMimeData>
#include <QSerialPortInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <functional>
#include <benchmark/benchmark.h>
#include <ctime>
#include <memory>

namespace {
constexpr int kLines = 10000;

void runEvents(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

double streamLinesPerSecond(MachineEmulator& machine)
{
    Device device(QSerialPortInfo(), nullptr);
    device.setPortName(machine.portLocation());
    device.setBaudRate(921600);
    device.open(QIODevice::ReadWrite);
    QString text;
    for (int i = 0; i < kLines; ++i)
        text += QStringLiteral("G1X%1Y%2F3000\n").arg(10 + i % 200).arg(20 + (i * 7) % 150);
    machine.clearRecords();
    SerialManager manager(&device);
    manager.setBufferCapacity(256);
    manager.setReadSize(256);
    QElapsedTimer clock;
    clock.start();
    manager.queue_gcode_line(text);
    while (machine.executedLineCount() < kLines && clock.elapsed() < 600000) {
        manager.poll();
        MachineDebug::logUpdate(); // as the behavior's poll step does
        QThread::msleep(5);
    }
    return machine.executedLineCount() < kLines ? 0.0 : kLines / (clock.nsecsElapsed() / 1e9);
}

// Runs the job on a thread of its own while this thread serves the console's events.
double onWorker(const std::function<double()>& job)
{
    double result = 0;
    QThread* worker = QThread::create([&] { result = job(); });
    worker->start();
    while (!worker->isFinished())
        runEvents(5);
    worker->wait();
    delete worker;
    return result;
}

void BM_StreamingRecordingOffThenOn(benchmark::State& state)
{
    KestrelEmulator::Settings settings;
    settings.movesTakeTime = false;
    settings.bytesPerSecond = 92160;
    KestrelEmulator machine(settings);
    machine.start(); // the camera machine starts in command mode on: G-code streaming

    DebugWindow console;
    console.show();
    int redraws = 0;
    QObject::connect(MachineDebug::instance(), &MachineDebug::updateStatus, [&] { ++redraws; });
    double off = 0, on = 0, seconds = 0;
    for (auto _ : state) {
        MachineDebug::instance()->setEnabled(false);
        off = onWorker([&] { return streamLinesPerSecond(machine); });
        MachineDebug::instance()->setEnabled(true);
        QElapsedTimer clock;
        clock.start();
        redraws = 0;
        on = onWorker([&] { return streamLinesPerSecond(machine); });
        seconds = clock.nsecsElapsed() / 1e9;
        MachineDebug::instance()->setEnabled(false);
        state.SetIterationTime(2 * kLines / (off > 0 ? off : 1));
        if (off == 0 || on == 0)
            state.SkipWithError("a job did not complete");
    }
    state.counters["lines_per_s_off"] = off;
    state.counters["lines_per_s_on"] = on;
    state.counters["on_vs_off"] = off > 0 ? on / off : 0;
    state.SetLabel("on_vs_off: lines a second streamed with recording on / with it off");
    state.counters["redraws_per_s"] = redraws / seconds;
}

double processCpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Per cent of one core the whole process (GUI thread, the machine's worker, the emulator) uses while the
// events run for the given time.
double cpuPercentOver(int ms)
{
    QElapsedTimer wall;
    wall.start();
    const double before = processCpuSeconds();
    runEvents(ms);
    return 100.0 * (processCpuSeconds() - before) / (wall.nsecsElapsed() / 1e9);
}

// The console open beside an idle machine that the app polls: recording off, then on, for the same time each.
void BM_IdleCpuRecordingOffThenOn(benchmark::State& state)
{
    const int ms = int(state.range(0));
    KestrelEmulator::Settings settings;
    settings.bytesPerSecond = 92160;
    KestrelEmulator emulator(settings);
    emulator.start();
    PortCatalog::addExtraPort(emulator.portLocation(), Protocol::usbSerialPortDescription());
    Machine machine;
    DebugWindow console;
    console.setMachine(&machine);
    console.show();
    QElapsedTimer waited;
    waited.start();
    while (!machine.isConnected() && waited.elapsed() < 30000)
        runEvents(50);
    if (!machine.isConnected()) {
        state.SkipWithError("the machine was not found");
        return;
    }
    runEvents(1000); // past the start-up exchanges
    int redraws = 0;
    const auto counter = QObject::connect(MachineDebug::instance(), &MachineDebug::updateStatus, [&] { ++redraws; });
    double off = 0, on = 0, redrawsPerSecond = 0;
    for (auto _ : state) {
        MachineDebug::instance()->setEnabled(false);
        off = cpuPercentOver(ms);
        MachineDebug::instance()->setEnabled(true);
        redraws = 0;
        on = cpuPercentOver(ms);
        redrawsPerSecond = redraws * 1000.0 / ms;
        MachineDebug::instance()->setEnabled(false);
        state.SetIterationTime(2 * ms / 1000.0);
    }
    QObject::disconnect(counter);
    state.counters["cpu_pct_off"] = off;
    state.counters["cpu_pct_on"] = on;
    state.counters["on_vs_off"] = off > 0 ? on / off : 0;
    state.counters["redraws_per_s"] = redrawsPerSecond;
    state.SetLabel("on_vs_off: CPU of the idle app with recording on / with it off");
    PortCatalog::clearExtraPorts();
}

class DropTarget : public DebugWindow {
public:
    using DebugWindow::dropEvent;
};

void BM_DropAndStart100kLines(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.gcode"));
    {
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        for (int i = 0; i < 100000; ++i)
            file.write(QStringLiteral("G1X%1Y%2F3000\n").arg(10 + i % 200).arg(20 + (i * 7) % 150).toLatin1());
    }
    Machine machine; // no machine attached: starting costs the window and the facade, not the link
    double dropMs = 0, startMs = 0;
    for (auto _ : state) {
        DropTarget console;
        console.setMachine(&machine);
        console.show();
        QCoreApplication::processEvents();
        QMimeData data;
        data.setUrls({ QUrl::fromLocalFile(path) });
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QElapsedTimer clock;
        clock.start();
        console.dropEvent(&drop);
        QCoreApplication::processEvents();
        dropMs = clock.nsecsElapsed() / 1e6;
        clock.start();
        console.onStartButtonPushed();
        QCoreApplication::processEvents();
        startMs = clock.nsecsElapsed() / 1e6;
        state.SetIterationTime((dropMs + startMs) / 1e3);
        console.onStopButtonPushed();
    }
    state.counters["drop_ms"] = dropMs;
    state.counters["start_ms"] = startMs;
}
}

BENCHMARK(BM_StreamingRecordingOffThenOn)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleCpuRecordingOffThenOn)->Arg(20000)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_DropAndStart100kLines)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    PortCatalog::setSystemPortsListed(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
