// Firmware images and downloads. Reading a 1 MiB S3 image (verified, merged into flash blocks) next to
// QByteArray::fromHex of the same record text, the least any reader of the text must do. And both downloads
// (a 512 KiB STM image and a 1 MiB ESP image) through the facade against the emulated machine at 921600 baud,
// against the floor of the bytes the download writes at 92,160 bytes per second. Run with
// --benchmark_counters_tabular=true.

#include "firmwaredata.h"
#include "eventwait.h"
#include "kestrelemulator.h"
#include "machine.h"
#include "portcatalog.h"
#include "srecordwriter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace {
constexpr double kLinkBytesPerSecond = 92160.0; // 921600 baud, 8N1

using srecord::s3Image;

void BM_ReadS3ImageVsFromHex(benchmark::State& state)
{
    const QByteArray text = s3Image(srecord::randomBinary(1 << 20, 1));
    QElapsedTimer clock;
    qint64 readNs = 0;
    qint64 hexNs = 0;
    for (auto _ : state) {
        clock.start();
        KestrelSTMFirmware image;
        const bool ok = image.parseSRecords(text);
        image.mergeBlocks();
        image.collectSectors();
        readNs += clock.nsecsElapsed();
        if (!ok || image.blocks().size() != 4096)
            state.SkipWithError("the image did not read as 4096 blocks");
        clock.start();
        const QByteArray decoded = QByteArray::fromHex(text);
        benchmark::DoNotOptimize(decoded.constData());
        hexNs += clock.nsecsElapsed();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["read_ms"] = readNs / n / 1e6;
    state.counters["fromHex_ms"] = hexNs / n / 1e6;
    state.counters["ratio"] = static_cast<double>(readNs) / static_cast<double>(hexNs);
}

void BM_DownloadPaced(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString stmPath = dir.filePath(QStringLiteral("stm.mot"));
    const QString espPath = dir.filePath(QStringLiteral("esp.bin"));
    {
        QFile stm(stmPath);
        stm.open(QIODevice::WriteOnly);
        stm.write(s3Image(srecord::randomBinary(512 * 1024, 2)));
        QFile esp(espPath);
        esp.open(QIODevice::WriteOnly);
        esp.write(srecord::randomBinary(1024 * 1024, 3));
    }
    KestrelEmulator::Settings settings;
    settings.bytesPerSecond = int(kLinkBytesPerSecond);
    settings.eraseMsPerSector = 0;
    KestrelEmulator emulator(settings);
    emulator.start();
    PortCatalog::setSystemPortsListed(false);
    PortCatalog::clearExtraPorts();
    PortCatalog::addExtraPort(emulator.portLocation(), QStringLiteral("USB Serial Port"));
    Machine machine;
    if (!runUntil([&] { return machine.isConnected() && machine.machineState().isConnected(); }, 10000)) {
        state.SkipWithError("no machine");
        return;
    }
    machine.setFirmwareImages(stmPath, espPath);
    bool finished = false, success = false;
    QObject::connect(&machine, &Machine::firmwareUpdateFinished, [&](bool ok) {
        finished = true;
        success = ok;
    });
    for (auto _ : state) {
        emulator.clearRecords();
        finished = false;
        QElapsedTimer clock;
        clock.start();
        emit machine.firmwareUpdate();
        if (!runUntil([&] { return finished; }, 120000) || !success) {
            state.SkipWithError("the download failed");
            return;
        }
        const double seconds = clock.nsecsElapsed() / 1e9;
        state.SetIterationTime(seconds);
        const double floor = emulator.receivedBytes().size() / kLinkBytesPerSecond;
        state.counters["bytes"] = emulator.receivedBytes().size();
        state.counters["floor_s"] = floor;
        state.counters["seconds"] = seconds;
        state.counters["ratio"] = seconds / floor;
    }
}
}

BENCHMARK(BM_ReadS3ImageVsFromHex)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DownloadPaced)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
