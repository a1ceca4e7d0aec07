/*
 * Takes the machine's input one byte at a time. "?", "!" and REQUEST_READY act at once; other
 * bytes build a line. On a newline the line goes to the takeLine hook first, and otherwise into
 * the motion queue if the input buffer has room for it. Each line the motion finishes is answered
 * with a status line and may release a grant that is waiting.
 */
#include "grantstreamer.h"

namespace {
constexpr char kReady = 0x12;
constexpr char kRequestReady = 0x14;
}

GrantStreamer::GrantStreamer(const Limits& l, const GcodeMotion::Feeds& feeds)
    : limits(l)
    , motion_(feeds)
{
}

void GrantStreamer::resetLink()
{
    partialLine.clear();
    readyPending = false;
}

void GrantStreamer::take(const QByteArray& bytes, Clock::time_point now)
{
    for (const char c : bytes) {
        switch (c) {
        case kRequestReady:
            readyPending = true;
            grantIfRoom();
            break;
        case '?':
            ++statusSent;
            hooks_.answerStatusRequest(hooks_.statusLine());
            break;
        case '!': {
            motion_.halt(now);
            partialLine.clear();
            ++statusSent;
            hooks_.send('R' + hooks_.statusLine());
            grantIfRoom();
            break;
        }
        case '~':
        case '\r':
        case '\0':
            break;
        case '\n': {
            const QString line = QString::fromUtf8(partialLine).trimmed();
            // The held size counts the line as received plus its newline. Surrounding spaces
            // count, "\r" does not, so " G0 X1\r\n" holds 8 bytes.
            const int size = partialLine.size() + 1;
            partialLine.clear();
            if (line.isEmpty() || hooks_.takeLine(line))
                break;
            // A line that does not fit is dropped and never answered; only the overflowed flag
            // records it.
            if (bufferedBytes() + size > limits.inputBufferSize) {
                overflowed = true;
                break;
            }
            lines << line;
            motion_.queue(line, size);
            advance(now);
            break;
        }
        default:
            partialLine.append(c);
            break;
        }
    }
}

void GrantStreamer::advance(Clock::time_point now)
{
    motion_.advance(now, [this](char refusal) {
        ++executed;
        ++statusSent;
        // A refused line is answered with its error letter in front of the status line.
        hooks_.send(refusal ? refusal + hooks_.statusLine() : hooks_.statusLine());
        grantIfRoom();
    });
}

void GrantStreamer::grantIfRoom()
{
    // With the 256-byte buffer and 64-byte grants, 200 held bytes leave 56 free, so READY waits
    // until finished lines free 8 more.
    if (readyPending && limits.inputBufferSize - bufferedBytes() >= limits.grantSize) {
        readyPending = false;
        ++readySent;
        hooks_.send(QByteArray(1, kReady));
    }
}
