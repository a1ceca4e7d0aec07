// Streams a 10,000-line job through the serial manager to the emulator, as a machine behavior does (one
// poll() step, then 5 ms until the next), with moves that take no time, at 921600 baud with grants of 256
// (camera machine) and at 115200 baud with grants of 64 (older family). Reports lines per second and the
// fraction of the link's byte capacity (bytes per second of the baud rate, 8N1) that the job's bytes used.
// Each link runs twice in the same run: with the pieces a grant takes ending at a line end (what the app does)
// and filled to the grant's last byte across line ends (what it did before); the ratio of their lines per
// second is what whole lines cost.
//
// Then the queue's cost against the job's length: a 10,000-line and a 1,000,000-line job of the same lines, to
// the camera machine's emulator (lensmark-sim, a process of its own) without pacing and with steps polled
// back to back (paced, the long job would take half an hour and measure the link, not the queue). The ratio
// of their lines per second shows whether taking sent text off the head of the queue grows with what is still
// queued; the peak resident memory of this process, the host alone, is set against the long job's file size.
#include "device.h"
#include "kestrelemulator.h"
#include "ratioline.h"
#include "serialmanager.h"
#include "tanageremulator.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSerialPortInfo>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <thread>

namespace {
constexpr int kLines = 10000;

QString job()
{
    QString text;
    for (int i = 0; i < kLines; ++i)
        text += QStringLiteral("G1X%1Y%2F3000\n").arg(10 + i % 200).arg(20 + (i * 7) % 150);
    return text;
}

struct StreamResult {
    double linesPerSecond = 0;
    double linkUse = 0;
};
std::map<std::pair<bool, bool>, StreamResult> streamResults; // by (camera, whole lines)

void stream(benchmark::State& state, bool camera, bool wholeLines)
{
    const int baud = camera ? 921600 : 115200;
    const int bytesPerSecond = baud / 10;
    std::unique_ptr<MachineEmulator> machine;
    if (camera) {
        KestrelEmulator::Settings settings;
        settings.movesTakeTime = false;
        settings.bytesPerSecond = bytesPerSecond;
        machine = std::make_unique<KestrelEmulator>(settings);
    } else {
        TanagerEmulator::Settings settings;
        settings.movesTakeTime = false;
        settings.bytesPerSecond = bytesPerSecond;
        machine = std::make_unique<TanagerEmulator>(settings);
    }
    machine->start();
    Device device(QSerialPortInfo(), nullptr);
    device.setPortName(machine->portLocation());
    device.setBaudRate(baud);
    device.open(QIODevice::ReadWrite);
    if (camera) {
        device.QIODevice::write("\x11", 1); // command mode on: G-code streaming
        device.waitForReadyRead(500);
    } else {
        device.waitForReadyRead(500); // the announcement
    }
    device.QIODevice::readAll();

    double seconds = 0;
    qint64 jobBytes = 0;
    for (auto _ : state) {
        machine->clearRecords();
        SerialManager manager(&device);
        manager.setBufferCapacity(camera ? 256 : 64);
        manager.setReadSize(256);
        manager.setWholeLinePieces(wholeLines);
        QString text = job();
        jobBytes = text.toUtf8().size();
        QElapsedTimer clock;
        clock.start();
        manager.queue_gcode_line(text);
        while (machine->executedLineCount() < kLines && clock.elapsed() < 600000) {
            manager.poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const double iteration = clock.nsecsElapsed() / 1e9;
        seconds += iteration;
        state.SetIterationTime(iteration);
        if (machine->executedLineCount() < kLines)
            ratioline::skip(state, "the job did not complete");
    }
    if (state.error_occurred())
        return;
    StreamResult& result = streamResults[{ camera, wholeLines }];
    result.linesPerSecond = double(kLines) * state.iterations() / seconds;
    result.linkUse = double(jobBytes) * state.iterations() / (seconds * bytesPerSecond);
    state.counters["lines_per_s"] = result.linesPerSecond;
    state.counters["link_use"] = result.linkUse;
    state.counters["baud"] = baud;
}
}

// The process's peak resident memory in bytes (VmHWM), or -1 where /proc does not tell it.
qint64 peakResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

struct LongJobResult {
    double linesPerSecond = 0;
    double cpuMicrosecondsPerLine = 0; // this process's processor time: the host's own cost of a line
    qint64 fileBytes = 0;
    qint64 peakBytes = 0;
};
std::map<int, LongJobResult> longJobResults;

void longJob(benchmark::State& state)
{
    const int lines = int(state.range(0));
    // The machine in a process of its own, so that what this process holds is the host's alone.
    QProcess sim;
    sim.start(QStringLiteral(LENSMARK_SIM), { QStringLiteral("--family"), QStringLiteral("camera"),
                                                QStringLiteral("--rate"), QStringLiteral("0"), QStringLiteral("--quiet") });
    if (!sim.waitForStarted(10000) || !sim.waitForReadyRead(10000)) {
        ratioline::skip(state, "lensmark-sim did not start");
        return;
    }
    const QString location = QString::fromLocal8Bit(sim.readLine()).trimmed();
    Device device(QSerialPortInfo(), nullptr);
    device.setPortName(location);
    device.setBaudRate(921600);
    if (!device.open(QIODevice::ReadWrite)) {
        ratioline::skip(state, "cannot open the emulator's port");
        return;
    }
    device.QIODevice::write("\x11", 1); // command mode on: G-code streaming
    device.waitForReadyRead(500);
    device.QIODevice::readAll();

    double seconds = 0;
    double cpuSeconds = 0;
    qint64 fileBytes = 0;
    for (auto _ : state) {
        // The same lines for both lengths, each a move to where the head already is (the emulator carries it
        // out at once), the feed telling the lines apart.
        QString job;
        job.reserve(lines * 16);
        for (int i = 0; i < lines; ++i)
            job += QStringLiteral("G1X0Y0F%1\n").arg(1000 + i % 5000);
        fileBytes = job.size(); // ASCII: one byte a character in the file
        SerialManager manager(&device);
        manager.setBufferCapacity(256);
        manager.setReadSize(256);
        QElapsedTimer clock;
        clock.start();
        const std::clock_t cpuStart = std::clock();
        manager.queue_gcode_line(job);
        job = QString(); // the caller lets go of its text, as a behavior's slot does when it returns
        // Done when every line has been answered.
        while ((!manager.isQueueEmpty() || manager.counters().received < lines) && clock.elapsed() < 1800000)
            manager.poll();
        const double iteration = clock.nsecsElapsed() / 1e9;
        cpuSeconds += double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
        seconds += iteration;
        state.SetIterationTime(iteration);
        if (manager.counters().received < lines)
            ratioline::skip(state, "the job did not complete");
    }
    device.close();
    sim.terminate();
    sim.waitForFinished(10000);

    if (state.error_occurred())
        return;
    LongJobResult& result = longJobResults[lines];
    // Over all iterations: the short job runs several times so that a moment's load on the machine weighs
    // no more in it than in the long one.
    result.linesPerSecond = double(lines) * state.iterations() / seconds;
    result.cpuMicrosecondsPerLine = cpuSeconds * 1e6 / (double(lines) * state.iterations());
    result.fileBytes = fileBytes;
    result.peakBytes = peakResidentBytes();
    state.counters["lines_per_s"] = result.linesPerSecond;
    state.counters["cpu_us_per_line"] = result.cpuMicrosecondsPerLine;
    state.counters["file_MB"] = fileBytes / 1e6;
    state.counters["peak_rss_MB"] = result.peakBytes / 1e6;
}

BENCHMARK_CAPTURE(stream, camera_921600_whole_lines, true, true)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(stream, camera_921600_filled_grants, true, false)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(stream, legacy_115200_whole_lines, false, true)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(stream, legacy_115200_filled_grants, false, false)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK(longJob)->Arg(10000)->UseManualTime()->Iterations(20)->Unit(benchmark::kSecond);
BENCHMARK(longJob)->Arg(1000000)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const bool camera : { true, false }) {
        const auto whole = streamResults.find({ camera, true });
        const auto filled = streamResults.find({ camera, false });
        if (whole == streamResults.end() || filled == streamResults.end())
            continue;
        std::printf("%s: lines/s with whole-line pieces / lines/s with grants filled across line ends (same job, "
                    "same link, one run): %.0f / %.0f = %.3f; share of the link %.3f against %.3f\n",
            camera ? "camera machine, 921600 baud, grants of 256" : "older family, 115200 baud, grants of 64",
            whole->second.linesPerSecond, filled->second.linesPerSecond,
            whole->second.linesPerSecond / filled->second.linesPerSecond, whole->second.linkUse, filled->second.linkUse);
        ratioline::keep(camera ? "lines/s at 921600 baud, whole-line pieces / grants filled across line ends"
                               : "lines/s at 115200 baud, whole-line pieces / grants filled across line ends",
            whole->second.linesPerSecond / filled->second.linesPerSecond);
    }
    const auto shortJob = longJobResults.find(10000);
    const auto longOne = longJobResults.find(1000000);
    if (shortJob != longJobResults.end() && longOne != longJobResults.end()) {
        std::printf("lines/s of the 1,000,000-line job / lines/s of the 10,000-line job (same lines, camera emulator "
                    "unpaced in its own process, polled back to back, one run): %.3f (target at least 0.9)\n",
            longOne->second.linesPerSecond / shortJob->second.linesPerSecond);
        ratioline::keep("lines/s, the 1,000,000-line job / the 10,000-line job",
            longOne->second.linesPerSecond / shortJob->second.linesPerSecond);
        std::printf("host processor time a line, 10,000-line job / 1,000,000-line job (same run): %.1f us / %.1f us "
                    "= %.3f\n",
            shortJob->second.cpuMicrosecondsPerLine, longOne->second.cpuMicrosecondsPerLine,
            shortJob->second.cpuMicrosecondsPerLine / longOne->second.cpuMicrosecondsPerLine);
        const double allowed = 2.0 * longOne->second.fileBytes + 100e6;
        std::printf("peak resident memory of the process %.1f MB against twice the 1,000,000-line file (%.1f MB) "
                    "plus 100 MB = %.1f MB: %s\n",
            longOne->second.peakBytes / 1e6, longOne->second.fileBytes / 1e6, allowed / 1e6,
            longOne->second.peakBytes <= allowed ? "within" : "over");
    }
    return ratioline::finish();
}
