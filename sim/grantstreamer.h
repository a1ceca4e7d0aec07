#pragma once

// G-code streaming under buffer grants, as the machine sees it byte by byte: "?", "!" and "~" act at once,
// REQUEST_READY is answered with READY once a whole grant fits into the input buffer, and every line takes
// its place in the buffer until it has been carried out and answered with a status line. Not thread-safe:
// the emulator calls it with its lock held.

#include "gcodemotion.h"

#include <QByteArray>
#include <QStringList>

struct GrantLimits {
    int grantSize = 64; // characters granted with each READY
    int inputBufferSize = 256; // what the machine can hold
};

class GrantStreamer {
public:
    using Clock = GcodeMotion::Clock;
    using Limits = GrantLimits;

    // What the streamer needs from the machine around it.
    struct Hooks {
        std::function<void(const QByteArray&)> send; // grants, stop replies and line completions
        std::function<void(const QByteArray&)> answerStatusRequest; // the reply to "?"
        std::function<QByteArray()> statusLine; // the machine's status line as of now, with "\n"
        std::function<bool(const QString&)> takeLine; // a line that is not for the buffer ("@"); true if taken
    };

    GrantStreamer(const Limits& limits, const GcodeMotion::Feeds& feeds);
    void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }

    void take(const QByteArray& bytes, Clock::time_point now);
    void advance(Clock::time_point now);
    // Forgets a half-received line and an unanswered grant request (a new connection).
    void resetLink();

    const GcodeMotion& motion() const { return motion_; }
    GcodeMotion& motion() { return motion_; }

    // Records.
    QStringList lines; // lines accepted into the buffer, in order
    int executed = 0;
    int statusSent = 0;
    int readySent = 0;
    bool overflowed = false;

private:
    void grantIfRoom();
    int bufferedBytes() const { return partialLine.size() + motion_.heldBytes(); }

    Limits limits;
    GcodeMotion motion_;
    Hooks hooks_;
    QByteArray partialLine;
    bool readyPending = false;
};
