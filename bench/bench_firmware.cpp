// Firmware images and downloads. Reading a 1 MiB S3 image (verified, merged into flash blocks) next to
// QByteArray::fromHex of the same record text, the least any reader of the text must do. And both downloads
// (a 512 KiB STM image and a 1 MiB ESP image; a 16 KiB STM image and the largest ESP image, 16 MiB) through
// the facade against the emulated machine at 921600 baud, against the floor of the bytes the download writes
// at 92,160 bytes per second. Run with --benchmark_counters_tabular=true.

#include "firmwaredata.h"
#include "eventwait.h"
#include "kestrelemulator.h"
#include "machine.h"
#include "portcatalog.h"
#include "ratioline.h"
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
            ratioline::skip(state, "the image did not read as 4096 blocks");
        clock.start();
        const QByteArray decoded = QByteArray::fromHex(text);
        benchmark::DoNotOptimize(decoded.constData());
        hexNs += clock.nsecsElapsed();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["read_ms"] = readNs / n / 1e6;
    state.counters["fromHex_ms"] = hexNs / n / 1e6;
    state.counters["ratio"] = static_cast<double>(readNs) / static_cast<double>(hexNs);
    state.SetLabel("ratio: S-record read / QByteArray::fromHex of the same hex digits");
    ratioline::keep(state, "reading a 1 MiB S3 image / fromHex of its text",
        static_cast<double>(readNs) / static_cast<double>(hexNs));
}

// Both downloads through the facade against the emulated machine on its paced link: the time from the
// request to its end against the floor of the bytes the machine received at the link's byte rate. When
// espImage is given, the machine must have rebuilt exactly that image.
void downloadPaced(benchmark::State& state, const QByteArray& stmImage, const QByteArray& espImage,
    const std::string& comparison)
{
    QTemporaryDir dir;
    const QString stmPath = dir.filePath(QStringLiteral("stm.mot"));
    const QString espPath = dir.filePath(QStringLiteral("esp.bin"));
    {
        QFile stm(stmPath);
        QFile esp(espPath);
        if (!stm.open(QIODevice::WriteOnly) || stm.write(stmImage) != stmImage.size()
            || !esp.open(QIODevice::WriteOnly) || esp.write(espImage) != espImage.size()) {
            ratioline::skip(state, "cannot write the images");
            return;
        }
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
        ratioline::skip(state, "no machine");
        return;
    }
    machine.setFirmwareImages(stmPath, espPath);
    bool finished = false, success = false;
    QObject::connect(&machine, &Machine::firmwareUpdateFinished, [&](bool ok) {
        finished = true;
        success = ok;
    });
    // A bound for the wait: three times the images' bytes at the link's rate (the S-record text is about
    // twice its binary), and 30 s more.
    const int waitMs = 30000 + int(3000.0 * (stmImage.size() / 2 + espImage.size()) / kLinkBytesPerSecond);
    for (auto _ : state) {
        emulator.clearRecords();
        finished = false;
        QElapsedTimer clock;
        clock.start();
        emit machine.firmwareUpdate();
        if (!runUntil([&] { return finished; }, waitMs) || !success) {
            ratioline::skip(state, "the download failed");
            return;
        }
        const double seconds = clock.nsecsElapsed() / 1e9;
        state.SetIterationTime(seconds);
        if (emulator.espDownload().data != espImage) {
            ratioline::skip(state, "the machine did not rebuild the ESP image");
            return;
        }
        const double floor = emulator.receivedBytes().size() / kLinkBytesPerSecond;
        state.counters["bytes"] = emulator.receivedBytes().size();
        state.counters["floor_s"] = floor;
        state.counters["seconds"] = seconds;
        state.counters["ratio"] = seconds / floor;
        ratioline::keep(state, comparison, seconds / floor);
    }
    state.SetLabel("ratio: download time / (bytes the machine received / 92,160 B/s)");
}

void BM_DownloadPaced(benchmark::State& state)
{
    downloadPaced(
        state, s3Image(srecord::randomBinary(512 * 1024, 2)), srecord::randomBinary(1024 * 1024, 3),
        "512 KiB STM and 1 MiB ESP download / the link's floor");
}

// The ESP controller's largest image (16 MiB) behind a small STM image: the machine takes it in steadily at
// the link's rate, so the download keeps to the floor (goal: ratio at most 1.05).
void BM_DownloadLargestEspImagePaced(benchmark::State& state)
{
    downloadPaced(
        state, s3Image(srecord::randomBinary(16 * 1024, 4)), srecord::randomBinary(16 * 1024 * 1024, 5),
        "16 KiB STM and 16 MiB ESP download / the link's floor");
}
}

BENCHMARK(BM_ReadS3ImageVsFromHex)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DownloadPaced)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_DownloadLargestEspImagePaced)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return ratioline::finish();
}
