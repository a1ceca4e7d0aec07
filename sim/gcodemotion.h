#pragma once

// The machine's motion: G-code lines wait in the order they came, one at a time is carried out, and a move
// takes as long as its length at its feed (G0 at the rapid feed, G1 to G3 at the last F). G2 and G3 run
// along their arc (clockwise and counter-clockwise, the centre by I and J from the start or by R, a negative
// R the long way round; I and J ending where they start a full circle). G20 takes every length that follows,
// F included, in inches; G21 in millimetres again. The head's position is known at any moment, also in the
// middle of a move. The laser fires on G1 to G3 moves while it is switched on (M3 or M4) with a power S above
// 0; each such move is reported as burnt once it is done (an arc as chords within 0.005 mm of it), or as far
// as it went when the machine halts. Not thread-safe: the emulator calls it with its lock held.

#include <QPointF>
#include <QString>
#include <chrono>
#include <deque>
#include <functional>
#include <vector>

struct HeadPosition {
    double x = 0, y = 0, z = 0;
};

// A straight stretch the laser burnt, in machine millimetres.
struct BurnSegment {
    QPointF from, to;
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
    // Finishes what is due by now and starts what follows; lineDone is called once per finished line, with
    // the error letter the line was refused with (0 when it was carried out).
    void advance(Clock::time_point now, const std::function<void(char)>& lineDone);
    // What the machine makes of a line's words: 0 when it carries it out, else the error letter its answer
    // bears: 'E' a letter it has no command for, 'N' a letter without a number or a number it cannot read,
    // 'U' a G or M code it does not support. A refused line does nothing.
    static char judge(const QString& line);
    // Halts where the head is, switches the laser off and forgets the queue.
    void halt(Clock::time_point now);
    // Called with each stretch the laser burnt, in the order burnt.
    void setBurnSink(std::function<void(const BurnSegment&)> sink) { burnt = std::move(sink); }

    HeadPosition position(Clock::time_point now) const;
    // Where the head stood each time the queue ran dry with the laser on (M3 or M4 and S above 0): a move
    // ended and no line was there to follow it, so the head stood still with the laser firing, as when the
    // host stops sending in the middle of a burn. Only moves that take time can run the queue dry.
    const std::vector<HeadPosition>& dryWhileBurning() const { return dry; }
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
        bool burns = false;
        char refusal = 0;
        // An arc: its centre and radius, the angle it starts at and the angle it turns (counter-clockwise
        // positive), in radians.
        bool arc = false;
        double centreX = 0, centreY = 0, radius = 0, startAngle = 0, sweep = 0;
    };

    // Where a move has the head a share t (0 to 1) of its way along.
    static HeadPosition along(const Move& move, double t);

    void startNext(Clock::time_point now);
    double shapeArc(const double offset[2], bool byCentre, double radius, bool clockwise, double straight);
    void burn(const HeadPosition& from, const HeadPosition& to);
    // The burnt part of the current move, up to the share t of its way.
    void burnCurrent(double t);

    Feeds feeds;
    std::deque<Move> waiting;
    Move current;
    bool moving = false;
    bool relative = false;
    int mode = 0; // the motion mode: G0 to G3
    bool inches = false; // G20
    double feed = 0;
    bool laserOn = false; // M3 or M4 until M5
    double power = 0; // the last S
    HeadPosition head;
    std::function<void(const BurnSegment&)> burnt;
    std::vector<HeadPosition> dry;
};
