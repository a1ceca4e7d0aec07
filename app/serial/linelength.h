#pragma once

// The link's rule for the length of a line: a line goes out only whole within one grant of the machine's
// flow control, so a line longer than a grant can never be sent. Used by the line queue before it takes a
// text, and by the program rule before a program is run.

#include <QString>
#include <QStringRef>

namespace LineLength {
// The UTF-8 bytes of a text: what a line holds of the machine's input buffer, without its line end.
qint64 utf8Size(const QStringRef& text);

// The first line of a text that, with its line end, is longer than maxLineBytes: its number (from 1) and
// size. line is 0 when every line fits. The last line is measured with the line end it gets when queued.
struct LongLine {
    int line = 0;
    qint64 bytes = 0;
};
LongLine firstLongerThan(const QString& text, int maxLineBytes);

// "has a line the machine can never take: line 3 is 300 bytes with its line end, and ...".
QString reason(int line, qint64 bytes, int maxLineBytes);
}
