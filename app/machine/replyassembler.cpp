#include "replyassembler.h"

#include "protocol.h"

bool isStatusTraffic(const QString& line)
{
    // A status report carries the head position and the firmware version (flag letters may stand in
    // front); console lines carry "#" near their start; lines with "^" are meant to be ignored.
    if (line.leftRef(3).contains(QLatin1Char('#')) || line.contains(QLatin1Char('^')))
        return true;
    const int x = line.indexOf(QLatin1Char('X'));
    const int y = line.indexOf(QLatin1Char('Y'), x + 1);
    return x >= 0 && y > x && line.indexOf(QLatin1Char('V'), y + 1) > y;
}

CaptureCount parseCaptureCount(const QString& field)
{
    CaptureCount count;
    if (field == QLatin1String("NG")) {
        count.kind = CaptureCount::Refused;
        return count;
    }
    bool numeric = false;
    const qint64 bytes = field.toLongLong(&numeric, 10);
    if (numeric && bytes >= 0 && bytes <= kMaxFrameBytes) {
        count.kind = CaptureCount::Frame;
        count.bytes = bytes;
    }
    return count;
}

ReplyAssembler::ReplyAssembler(char delimiter)
    : delimiter(delimiter)
{
}

bool ReplyAssembler::feed(char byte)
{
    if (complete)
        return true;
    if (byte == Protocol::Ack)
        return false; // a mode switch acknowledged late
    if (byte == Protocol::Ready) {
        others += byte;
        return false;
    }
    if (byte == '\n') {
        lineEnded();
        return complete;
    }
    if (byte == delimiter) {
        complete = true;
        return true;
    }
    pending += byte;
    return false;
}

// A whole line: status traffic goes to polling. Any other line is the reply itself, an empty one too; while
// a "," is awaited a blank line is passed over, and another line ends the field (a machine that refuses with
// "NG" and a line end).
void ReplyAssembler::lineEnded()
{
    const QString line = Protocol::textOf(pending);
    if (isStatusTraffic(line)) {
        others += pending;
        others += '\n';
        pending.clear();
    } else if (delimiter != '\n' && line.trimmed().isEmpty()) {
        pending.clear();
    } else {
        complete = true;
    }
}

QString ReplyAssembler::text() const { return Protocol::textOf(pending); }

QByteArray ReplyAssembler::takeOthers()
{
    QByteArray taken;
    taken.swap(others);
    return taken;
}
