// Streams a 10,000-line job through the serial manager to the emulator, as a machine behavior does (one
// poll() step, then 5 ms until the next), with moves that take no time, at 921600 baud with grants of 256
// (camera machine) and at 115200 baud with grants of 64 (older family). Reports lines per second and the
// fraction of the link's byte capacity (bytes per second of the baud rate, 8N1) that the job's bytes used.

#include "device.h"
#include "kestrelemulator.h"
#include "serialmanager.h"
#include "tanageremulator.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSerialPortInfo>
#include <benchmark/benchmark.h>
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

void stream(benchmark::State& state, bool camera)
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
        QString text = job();
        jobBytes = text.toUtf8().size();
        QElapsedTimer clock;
        clock.start();
        manager.queue_gcode_line(text);
        while (machine->executedLineCount() < kLines && clock.elapsed() < 600000) {
            manager.poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        seconds = clock.nsecsElapsed() / 1e9;
        state.SetIterationTime(seconds);
        if (machine->executedLineCount() < kLines)
            state.SkipWithError("the job did not complete");
    }
    state.counters["lines_per_s"] = kLines / seconds;
    state.counters["link_use"] = jobBytes / (seconds * bytesPerSecond);
    state.counters["baud"] = baud;
}
}

BENCHMARK_CAPTURE(stream, camera_921600, true)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(stream, legacy_115200, false)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
