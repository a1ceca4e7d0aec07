/*
 * Measures text in UTF-8 bytes straight from its UTF-16 code units, without converting it, and
 * finds the first line too long for one grant.
 */
#include "linelength.h"

namespace LineLength {

qint64 utf8Size(const QStringRef& text)
{
    qint64 bytes = 0;
    const int size = text.size();
    for (int i = 0; i < size; ++i) {
        const ushort c = text.at(i).unicode();
        if (c < 0x80) {
            bytes += 1;
        } else if (c < 0x800) {
            bytes += 2;
        } else if (QChar::isHighSurrogate(c) && i + 1 < size && text.at(i + 1).isLowSurrogate()) {
            bytes += 4;
            ++i;
        } else {
            bytes += 3; // a lone surrogate goes out as U+FFFD, three bytes too
        }
    }
    return bytes;
}

LongLine firstLongerThan(const QString& text, int maxLineBytes)
{
    int line = 1;
    int lineStart = 0;
    const int size = text.size();
    for (int i = 0; i <= size; ++i) {
        if (i < size && text.at(i) != QLatin1Char('\n'))
            continue;
        const qint64 bytes = utf8Size(text.midRef(lineStart, i - lineStart)) + 1;
        // The loop runs to i == size to measure a last line that has no line end, and skips the
        // empty piece after a final line end. With a limit of 3, "G1\n" fits: 2 + 1 = 3.
        if (bytes > maxLineBytes && (i < size || lineStart < size))
            return LongLine { line, bytes };
        ++line;
        lineStart = i + 1;
    }
    return LongLine {};
}

QString reason(int line, qint64 bytes, int maxLineBytes)
{
    return QStringLiteral("has a line the machine can never take: line %1 is %2 bytes with its line end, "
                          "and the machine takes at most %3 bytes at a time")
        .arg(line)
        .arg(bytes)
        .arg(maxLineBytes);
}
}
