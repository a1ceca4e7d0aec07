// Identification replies: whatever a port answers, the result is either nothing or a list name with a
// version of digits and dots.

#include "identification.h"
#include "machinetypes.h"

#include <QRegularExpression>
#include <cstdint>
#include <cstdlib>

namespace {
void check(const Identification& id, bool camera)
{
    if (!id.found) {
        if (!id.machineName.isEmpty() || !id.firmwareVersion.isEmpty())
            std::abort();
        return;
    }
    static const QRegularExpression twoPart(QStringLiteral("^\\d+\\.\\d+$"));
    static const QRegularExpression threePart(QStringLiteral("^\\d+\\.\\d+\\.\\d+$"));
    if (!(camera ? threePart : twoPart).match(id.firmwareVersion).hasMatch())
        std::abort();
    if (camera && id.machineName != MachineTypeId::KestrelLaser)
        std::abort();
    if (!camera && id.machineName == MachineTypeId::KestrelLaser)
        std::abort();
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The app reads at most 32 bytes; longer inputs exercise the pattern matcher all the same.
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    check(identifyVirtualComReply(bytes), false);
    check(identifyUsbSerialReply(bytes), true);
    return 0;
}
