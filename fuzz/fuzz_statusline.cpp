// The status-line decoder: any text a machine sends decodes without a crash, and what is decoded keeps
// its invariant: the sticky error flags, once set, never clear.

#include "serialmanager.h"

#include <QtGlobal>
#include <cstdint>
#include <cstdlib>

namespace {
void silence(QtMsgType, const QMessageLogContext&, const QString&) { }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler(silence); // the decoder logs every error flag it sees
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SerialManager manager(nullptr);
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    bool sticky = false;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        manager.parseStatusLine(line);
        const StatusReport report = manager.status();
        const bool nowSticky = report.badNumberError || report.commandLetterError || report.unsupportedError;
        if (sticky && !nowSticky)
            std::abort();
        sticky = nowSticky;
    }
    return 0;
}
