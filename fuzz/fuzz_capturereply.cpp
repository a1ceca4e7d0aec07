// The camera machine's direct replies as they arrive: whatever bytes come, the count field and the reply line
// assemble without a crash, what is set aside for polling is only READY bytes and whole status lines, what
// stays in the reply holds no protocol byte, and a count accepted as a frame's size is within bounds. What is
// set aside then goes through the serial manager's receive path, as a direct exchange hands it over.

#include "replyassembler.h"
#include "serialmanager.h"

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

void assemble(char delimiter, const QByteArray& bytes, SerialManager& manager)
{
    ReplyAssembler reply(delimiter);
    QByteArray others;
    for (const char byte : bytes) {
        const bool complete = reply.feed(byte);
        others += reply.takeOthers();
        if (complete)
            break;
    }
    const QString text = reply.text();
    for (const QChar c : text)
        check(c != QChar(0x06) && c != QChar(0x12) && c != QLatin1Char('\n') && c != QLatin1Char(delimiter));

    // Set aside: READY bytes, and lines that read as status traffic, each with its line end.
    QByteArray rest = others;
    rest.replace('\x12', QByteArray());
    if (!rest.isEmpty())
        check(rest.endsWith('\n'));
    for (const QByteArray& line : rest.split('\n').mid(0, rest.count('\n')))
        check(isStatusTraffic(QString::fromUtf8(line.left(line.indexOf('\0') < 0 ? line.size() : line.indexOf('\0')))));

    if (delimiter == ',') {
        const CaptureCount count = parseCaptureCount(text);
        check(count.kind == CaptureCount::Frame ? (count.bytes >= 0 && count.bytes <= kMaxFrameBytes)
                                                : count.bytes == 0);
    }
    manager.deliver(others);
}
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler(silence); // decoded status lines log their error flags
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    SerialManager manager(nullptr);
    manager.setBufferCapacity(256);
    assemble(',', bytes, manager);
    assemble('\n', bytes, manager);
    return 0;
}
