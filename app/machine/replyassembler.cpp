#include "replyassembler.h"

#include "protocol.h"
#include "statusline.h"

bool isStatusTraffic(const QString& line)
{
    // A status report carries the head position and the firmware version (flag letters may stand in
    // front); console lines and lines to be ignored are status traffic too. A direct reply ("NG", "OK",
    // "12.50") never carries all three of X, Y and V.
    const StatusLine decoded = decodeStatusLine(line);
    return decoded.kind != StatusLine::Report || (decoded.hasX && decoded.hasY && decoded.hasVersion);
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
