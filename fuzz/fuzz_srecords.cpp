// Firmware image files as they come: whatever bytes a file holds, reading it ends without a crash; a file
// that reads holds blocks of at most 256 bytes, one address per block, and sectors from the flash table,
// each once; a file that does not read leaves nothing that could be sent.

#include "firmwaredata.h"

#include <QSet>
#include <QtGlobal>
#include <cstdint>
#include <cstdlib>

namespace {
void silence(QtMsgType, const QMessageLogContext&, const QString&) { }

void check(bool condition)
{
    if (!condition)
        std::abort();
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (qInstallMessageHandler(silence), true);
    (void)quiet;
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    KestrelSTMFirmware image;
    if (!image.parseSRecords(bytes)) {
        check(image.blocks().isEmpty() && image.addresses().isEmpty() && image.entryAddress() == 0);
        return 0;
    }
    image.mergeBlocks();
    image.collectSectors();
    check(image.blocks().size() == image.addresses().size());
    for (const QByteArray& block : image.blocks())
        check(block.size() <= KestrelSTMFirmware::kBlockSize);
    QSet<int> seen;
    for (int sector : image.sectors()) {
        check(sector >= 0 && sector < flashSectorTable.size() && !seen.contains(sector));
        seen.insert(sector);
    }
    return 0;
}
