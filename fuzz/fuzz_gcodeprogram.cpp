// The rule for every program: any file's bytes are judged without a crash, and a program it lets through
// keeps the rule's promises: what goes out holds no realtime character, no control byte and no line longer
// than the limit, every line of it is answered (none blank), and judging what goes out again changes nothing.

#include "gcodeprogram.h"

#include <QVector>
#include <cstdint>
#include <cstdlib>

namespace {
constexpr int kLimit = 40;

void check(bool holds)
{
    if (!holds)
        std::abort();
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    const GcodeProgram program = GcodeProgram::fromBytes(bytes, kLimit);
    if (!program.isValid()) {
        check(!program.reason().isEmpty());
        check(program.sendText().isEmpty());
        return 0;
    }
    const QString sent = program.sendText();
    for (const QStringRef& line : sent.splitRef(QLatin1Char('\n'))) {
        for (const QChar c : line) {
            const ushort u = c.unicode();
            check(u != '!' && u != '~' && u != '?' && u != '(' && u != ';');
            check(u >= 0x20 || u == '\t' || u == '\r');
        }
        check(GcodeProgram::utf8Size(line) + 1 <= kLimit);
    }
    const QVector<QStringRef> lines = sent.splitRef(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QStringRef& line : lines)
        check(!line.trimmed().isEmpty() && line.trimmed() != QLatin1String("%"));
    const GcodeProgram again = GcodeProgram::fromText(sent, kLimit);
    check(again.isValid() && again.sendText() == sent);
    check(GcodeProgram::lineCount(sent) == lines.size());
    return 0;
}
