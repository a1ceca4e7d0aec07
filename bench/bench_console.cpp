// The debug console's cost. Streaming a 10,000-line job through the serial manager to the emulator at 921600
// baud on a worker thread, as a behavior does (a poll step, then 5 ms), while the GUI thread runs the
// console, once with recording off and once with recording on and the console redrawing, in the same run:
// lines per second of each and their ratio. The process's CPU while the console stands idle beside a
// connected, idle machine, recording off and then on, in the same run. And the time to load a 100,000-line
// program into the console by drop, and to start it. A 60 MiB program dropped: how long the window's event
// loop ever waits while it is read and checked, and the memory it takes, against the bare read and check of
// the same file; and what showing such a program whole in the text box would cost. Run with
// --benchmark_counters_tabular=true.

#include "debugwindow.h"
#include "device.h"
#include "gcodeprogram.h"
#include "kestrelemulator.h"
#include "machine.h"
#include "machinedebug.h"
#include "portcatalog.h"
#include "protocol.h"
#include "ratioline.h"
#include "serialmanager.h"

#include <QApplication>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QSerialPortInfo>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <ctime>
#include <functional>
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
            ratioline::skip(state, "a job did not complete");
    }
    state.counters["lines_per_s_off"] = off;
    state.counters["lines_per_s_on"] = on;
    state.counters["on_vs_off"] = off > 0 ? on / off : 0;
    state.SetLabel("on_vs_off: lines a second streamed with recording on / with it off");
    ratioline::keep(state, "lines a second streamed, recording on / off", off > 0 ? on / off : NAN);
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
        ratioline::skip(state, "the machine was not found");
        return;
    }
    runEvents(1000); // past the start-up exchanges
    int redraws = 0;
    const auto counter
        = QObject::connect(MachineDebug::instance(), &MachineDebug::updateStatus, [&] { ++redraws; });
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
    ratioline::keep(state, "processor use of the idle app, recording on / off", off > 0 ? on / off : NAN);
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
        while (console.isLoadingProgram())
            runEvents(1);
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

// The largest resident size since the last reset, in bytes; resetting it makes it the current size.
qint64 peakResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

void resetPeakResident()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    statm.open(QIODevice::ReadOnly);
    return statm.readAll().split(' ').value(1).toLongLong() * 4096;
}

constexpr qint64 kLargeProgramBytes = 60LL * 1024 * 1024;

QString writeLargeProgram(const QTemporaryDir& dir)
{
    const QString path = dir.filePath(QStringLiteral("large.gcode"));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    QByteArray chunk;
    for (int i = 0; file.size() + chunk.size() < kLargeProgramBytes; ++i) {
        chunk += "G1X" + QByteArray::number(10 + i % 200) + "Y" + QByteArray::number(20 + (i * 7) % 150)
            + "F3000\n";
        if (chunk.size() > (1 << 20)) {
            file.write(chunk);
            chunk.clear();
        }
    }
    file.write(chunk);
    return path;
}

// A 60 MiB program dropped on the console: the longest wait of the window's event loop (a 5 ms timer's ticks)
// until the program shows, and the peak memory above what the process held before, against the bare
// GcodeProgram::fromFile of the same file in the same run.
void BM_DropLargeProgram(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = writeLargeProgram(dir);
    const double fileMiB = QFileInfo(path).size() / (1024.0 * 1024.0);
    double bareMs = 0, dropMs = 0, longestWaitMs = 0, peakMiB = 0, bareMiB = 0;
    for (auto _ : state) {
        {
            const qint64 before = residentBytes();
            resetPeakResident();
            QElapsedTimer clock;
            clock.start();
            const GcodeProgram bare = GcodeProgram::fromFile(path, 4000, DebugWindow::kMaxProgramBytes);
            bareMs = clock.nsecsElapsed() / 1e6;
            bareMiB = (peakResidentBytes() - before) / (1024.0 * 1024.0);
            if (!bare.isValid())
                ratioline::skip(state, "the program was refused");
        }
        DropTarget console;
        console.show();
        QCoreApplication::processEvents();
        QMimeData data;
        data.setUrls({ QUrl::fromLocalFile(path) });
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        const qint64 before = residentBytes();
        resetPeakResident();
        QElapsedTimer clock, sinceTick;
        clock.start();
        sinceTick.start();
        longestWaitMs = 0;
        QTimer ticks;
        double phase[3] = { 0, 0, 0 }; // the longest waits in the drop, while reading, after it
        int at = 1;
        QObject::connect(&ticks, &QTimer::timeout, [&] {
            phase[at] = std::max(phase[at], sinceTick.nsecsElapsed() / 1e6);
            sinceTick.start();
        });
        ticks.start(5);
        at = 0; // the same loop with nothing to do, for as long as the bare reading took: the machine's own
                // share
        QElapsedTimer idle;
        idle.start();
        while (idle.elapsed() < bareMs)
            runEvents(5);
        const double idleWait = phase[0];
        phase[0] = 0;
        at = 1;
        clock.start();
        sinceTick.start();
        console.dropEvent(&drop);
        phase[0] = sinceTick.nsecsElapsed() / 1e6;
        sinceTick.start();
        while (console.isLoadingProgram() && clock.elapsed() < 120000)
            runEvents(5);
        at = 2;
        runEvents(50); // the text box's first layout and paint of what it shows
        longestWaitMs = std::max({ phase[0], phase[1], phase[2] });
        state.counters["wait_in_drop_ms"] = phase[0];
        state.counters["wait_idle_ms"] = idleWait;
        state.counters["wait_reading_ms"] = phase[1];
        state.counters["wait_after_ms"] = phase[2];
        dropMs = clock.nsecsElapsed() / 1e6;
        peakMiB = (peakResidentBytes() - before) / (1024.0 * 1024.0);
        state.SetIterationTime(dropMs / 1e3);
    }
    state.counters["file_MiB"] = fileMiB;
    state.counters["bare_ms"] = bareMs;
    state.counters["drop_ms"] = dropMs;
    state.counters["drop_vs_bare"] = bareMs > 0 ? dropMs / bareMs : 0;
    state.counters["longest_wait_ms"] = longestWaitMs;
    state.counters["bare_peak_MiB"] = bareMiB;
    state.counters["drop_peak_MiB"] = peakMiB;
    state.counters["peak_vs_file"] = peakMiB / fileMiB;
    state.SetLabel("drop_vs_bare: time until the dropped program shows / GcodeProgram::fromFile alone");
    ratioline::keep(
        state, "60 MiB program dropped until it shows / its bare read", bareMs > 0 ? dropMs / bareMs : NAN);
}

// What showing a 60 MiB program whole in the console's text box costs (the drop no longer does it), against
// the bare read and check of the same file: the time the window's thread is held and the memory it takes.
void BM_ShowLargeProgramWhole(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = writeLargeProgram(dir);
    double bareMs = 0, showMs = 0, showMiB = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        const GcodeProgram program = GcodeProgram::fromFile(path, 4000, DebugWindow::kMaxProgramBytes);
        bareMs = clock.nsecsElapsed() / 1e6;
        QTextEdit box;
        box.show();
        QCoreApplication::processEvents();
        const qint64 before = residentBytes();
        resetPeakResident();
        clock.start();
        box.setPlainText(program.text());
        QCoreApplication::processEvents();
        showMs = clock.nsecsElapsed() / 1e6;
        showMiB = (peakResidentBytes() - before) / (1024.0 * 1024.0);
        state.SetIterationTime(showMs / 1e3);
    }
    state.counters["bare_ms"] = bareMs;
    state.counters["show_ms"] = showMs;
    state.counters["show_vs_bare"] = bareMs > 0 ? showMs / bareMs : 0;
    state.counters["show_peak_MiB"] = showMiB;
    state.SetLabel("show_vs_bare: QTextEdit::setPlainText of the program / GcodeProgram::fromFile alone");
    ratioline::keep(state, "60 MiB program shown whole / its bare read", bareMs > 0 ? showMs / bareMs : NAN);
}

BENCHMARK(BM_StreamingRecordingOffThenOn)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleCpuRecordingOffThenOn)->Arg(20000)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_DropLargeProgram)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShowLargeProgramWhole)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DropAndStart100kLines)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    PortCatalog::setSystemPortsListed(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return ratioline::finish();
}
