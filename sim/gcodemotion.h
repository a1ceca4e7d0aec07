#pragma once

// The machine's motion: G-code lines wait in the order they came, one at a time is carried out, and a move
// takes as long as its distance at its feed (G0 at the rapid feed, G1 to G3 at the last F). The head's
// position is known at any moment, also in the middle of a move. Not thread-safe: the emulator calls it
// with its lock held.

#include <QString>
#include <chrono>
#include <deque>
#include <functional>

struct HeadPosition {
    double x = 0, y = 0, z = 0;
};

struct MotionFeeds {
    double rapid = 6000.0; // mm/min, G0 and homing
    double standard = 1500.0; // mm/min, G1 without F
    bool movesTakeTime = true;
};

class GcodeMotion {
public:
    using Clock = std::chrono::steady_clock;
    using Feeds = MotionFeeds;

    explicit GcodeMotion(const Feeds& feeds = Feeds());

    // A line joins the queue; bytes is what it holds of the machine's input buffer until it is done. It
    // starts at the next advance().
    void queue(const QString& line, int bytes);
    // Finishes what is due by now and starts what follows; lineDone is called once per finished line.
    void advance(Clock::time_point now, const std::function<void()>& lineDone);
    // Halts where the head is and forgets the queue.
    void halt(Clock::time_point now);

    HeadPosition position(Clock::time_point now) const;
    bool busy() const { return moving || !waiting.empty(); }
    // Time until the current move ends, or -1 when nothing moves.
    int millisecondsToNextEvent(Clock::time_point now) const;
    int heldBytes() const;

private:
    struct Move {
        QString line;
        int bytes = 0;
        HeadPosition from, to;
        Clock::time_point start, end;
    };

    void startNext(Clock::time_point now);

    Feeds feeds;
    std::deque<Move> waiting;
    Move current;
    bool moving = false;
    bool relative = false;
    bool rapid = true;
    double feed = 0;
    HeadPosition head;
};
