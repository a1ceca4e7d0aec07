#pragma once

// Reading the camera machine's replies to its direct commands from the bytes as they arrive. Polling may
// still be owed a status line when a direct exchange starts, and the machine interleaves READY grants and
// may acknowledge a mode switch late; the assembler sets those aside for the serial manager, so that the
// reply holds only what the command answered and polling loses nothing.

#include <QByteArray>
#include <QString>

// Whether a complete line from the machine is status traffic (a status report, a console line or a line
// to be ignored) rather than the answer to a direct command ("NG", "OK", a number).
bool isStatusTraffic(const QString& line);

// The byte count in front of a captured frame.
struct CaptureCount {
    enum Kind { Frame, Refused, Bad };
    Kind kind = Bad;
    qint64 bytes = 0; // the frame's size for Frame; 0 otherwise
};
// Largest frame accepted; a count above it cannot be a camera frame.
constexpr qint64 kMaxFrameBytes = 16 * 1024 * 1024;
// "NG" refuses; a decimal number from 0 to kMaxFrameBytes is a frame's size; anything else is bad.
CaptureCount parseCaptureCount(const QString& field);

class ReplyAssembler {
public:
    // A reply ends at its delimiter: "\n" for a reply line, "," for the count in front of a frame.
    explicit ReplyAssembler(char delimiter);

    // Takes the next byte from the machine; true once the reply is complete (later bytes are not taken).
    bool feed(char byte);
    bool isComplete() const { return complete; }
    // The reply without its delimiter, READY bytes and acknowledgements; a "\r" before the delimiter stays.
    QString text() const;
    // Bytes that belong to polling (READY grants, whole status lines with their line end), in the order
    // they came; taking them empties the store.
    QByteArray takeOthers();

private:
    void lineEnded();

    char delimiter;
    QByteArray pending;
    QByteArray others;
    bool complete = false;
};
