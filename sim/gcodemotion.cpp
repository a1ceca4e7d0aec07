#include "gcodemotion.h"

#include <QRegularExpression>
#include <QVector>
#include <algorithm>
#include <cmath>

GcodeMotion::GcodeMotion(const Feeds& f)
    : feeds(f)
    , feed(f.standard)
{
}

void GcodeMotion::queue(const QString& line, int bytes)
{
    Move move;
    move.line = line;
    move.bytes = bytes;
    waiting.push_back(move);
}

int GcodeMotion::heldBytes() const
{
    int total = moving ? current.bytes : 0;
    for (const Move& move : waiting)
        total += move.bytes;
    return total;
}

int GcodeMotion::millisecondsToNextEvent(Clock::time_point now) const
{
    if (!moving)
        return -1;
    return std::max(0, int(std::chrono::duration_cast<std::chrono::milliseconds>(current.end - now).count()) + 1);
}

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr double kInch = 25.4;
constexpr double kChordMm = 0.005; // the most an arc's burnt chord strays from the arc
}

HeadPosition GcodeMotion::along(const Move& move, double t)
{
    const double z = move.from.z + (move.to.z - move.from.z) * t;
    if (!move.arc)
        return HeadPosition { move.from.x + (move.to.x - move.from.x) * t, move.from.y + (move.to.y - move.from.y) * t, z };
    if (t >= 1.0)
        return move.to; // exactly where the program said, not where the sine puts it
    const double angle = move.startAngle + move.sweep * t;
    return HeadPosition { move.centreX + move.radius * std::cos(angle), move.centreY + move.radius * std::sin(angle), z };
}

HeadPosition GcodeMotion::position(Clock::time_point now) const
{
    if (!moving)
        return head;
    const auto total = current.end - current.start;
    double t = 1.0;
    if (total.count() > 0)
        t = std::clamp(std::chrono::duration<double>(now - current.start).count()
                / std::chrono::duration<double>(total).count(),
            0.0, 1.0);
    return along(current, t);
}

void GcodeMotion::burnCurrent(double t)
{
    if (!current.arc) {
        burn(current.from, along(current, t));
        return;
    }
    // Chords whose middle strays at most kChordMm from the arc: a step of 2 acos(1 - d / r) radians.
    const double step = current.radius > kChordMm ? 2.0 * std::acos(1.0 - kChordMm / current.radius) : kPi / 2;
    const int chords = std::clamp(int(std::ceil(std::abs(current.sweep * t) / step)), 1, 1000000);
    HeadPosition from = current.from;
    for (int k = 1; k <= chords; ++k) {
        const HeadPosition to = along(current, t * k / chords);
        burn(from, to);
        from = to;
    }
}

void GcodeMotion::halt(Clock::time_point now)
{
    if (moving && current.burns) {
        const auto total = current.end - current.start;
        const double t = total.count() > 0 ? std::clamp(std::chrono::duration<double>(now - current.start).count()
                                                           / std::chrono::duration<double>(total).count(),
                                                 0.0, 1.0)
                                           : 1.0;
        burnCurrent(t);
    }
    head = position(now);
    moving = false;
    laserOn = false; // a halted machine does not fire at the next move by itself
    waiting.clear();
}

void GcodeMotion::burn(const HeadPosition& from, const HeadPosition& to)
{
    if (burnt && (from.x != to.x || from.y != to.y))
        burnt(BurnSegment { QPointF(from.x, from.y), QPointF(to.x, to.y) });
}

void GcodeMotion::advance(Clock::time_point now, const std::function<void(char)>& lineDone)
{
    for (;;) {
        if (moving) {
            if (now < current.end)
                return;
            head = current.to;
            moving = false;
            if (current.burns)
                burnCurrent(1.0);
            lineDone(current.refusal);
            if (waiting.empty() && laserOn && power > 0 && feeds.movesTakeTime)
                dry.push_back(head);
        }
        if (waiting.empty())
            return;
        startNext(now);
    }
}

char GcodeMotion::judge(const QString& line)
{
    static const QRegularExpression comment(QStringLiteral("\\([^)]*\\)|;.*$"));
    static const QRegularExpression number(QStringLiteral("^[-+]?([0-9]+\\.?[0-9]*|\\.[0-9]+)"));
    static const QString letters = QStringLiteral("FGIJKLMNPRSTXYZ");
    static const QVector<int> gCodes { 0, 1, 2, 3, 4, 10, 14, 15, 17, 18, 19, 20, 21, 28, 30, 53, 54, 55, 56, 57, 58, 59,
        90, 91, 92 };
    static const QVector<int> mCodes { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 30, 80, 81, 96, 106, 107 };
    QString text = line.toUpper();
    text.remove(comment);
    text.remove(QLatin1Char(' '));
    text.remove(QLatin1Char('\t'));
    text.remove(QLatin1Char('\r'));
    int at = 0;
    while (at < text.size()) {
        const QChar letter = text.at(at);
        if (!letter.isLetter())
            return 'N'; // a number where a word should begin: what is left of one it could not read
        if (!letters.contains(letter))
            return 'E';
        const QRegularExpressionMatch value = number.match(text.midRef(at + 1));
        if (!value.hasMatch())
            return 'N';
        const double code = value.captured(0).toDouble();
        const bool whole = code == double(int(code));
        if ((letter == QLatin1Char('G') && (!whole || !gCodes.contains(int(code))))
            || (letter == QLatin1Char('M') && (!whole || !mCodes.contains(int(code)))))
            return 'U';
        at += 1 + value.capturedLength(0);
    }
    return 0;
}

// The current move as an arc from the head to its end: its centre from I and J, or from R (the centre on the
// chord's right for a clockwise arc of positive R, on its left counter-clockwise; a negative R the other side,
// the long way round). Returns the length the head travels; a move that makes no arc (R across a chord longer
// than twice R, or an end on the start by R) stays the straight move it is.
double GcodeMotion::shapeArc(const double offset[2], bool byCentre, double radius, bool clockwise, double straight)
{
    const double sx = current.from.x, sy = current.from.y, ex = current.to.x, ey = current.to.y;
    double cx = 0, cy = 0;
    if (byCentre) {
        cx = sx + offset[0];
        cy = sy + offset[1];
    } else {
        const double dx = ex - sx, dy = ey - sy;
        const double chord = std::hypot(dx, dy);
        if (chord <= 0 || std::abs(radius) < chord / 2 - 1e-9)
            return straight;
        const double h = std::sqrt(std::max(0.0, radius * radius - chord * chord / 4)) / chord;
        // The right of the chord's direction is (dy, -dx): there for clockwise with R above 0.
        const double side = (clockwise ? 1.0 : -1.0) * (radius < 0 ? -1.0 : 1.0);
        cx = (sx + ex) / 2 + side * h * dy;
        cy = (sy + ey) / 2 - side * h * dx;
    }
    const double r = std::hypot(sx - cx, sy - cy);
    if (r <= 0 || r > 1e6)
        return straight; // no arc, or one so wide it is its chord
    const double a0 = std::atan2(sy - cy, sx - cx);
    double sweep = std::atan2(ey - cy, ex - cx) - a0;
    if (clockwise && sweep >= 0)
        sweep -= 2 * kPi; // an end on the start: a whole turn
    if (!clockwise && sweep <= 0)
        sweep += 2 * kPi;
    current.arc = true;
    current.centreX = cx;
    current.centreY = cy;
    current.radius = r;
    current.startAngle = a0;
    current.sweep = sweep;
    return std::hypot(std::abs(sweep) * r, current.to.z - current.from.z);
}

void GcodeMotion::startNext(Clock::time_point now)
{
    current = waiting.front();
    waiting.pop_front();
    current.from = current.to = head;
    current.refusal = judge(current.line);
    if (current.refusal != 0) {
        current.start = current.end = now; // answered at once, carried out not at all
        moving = true;
        return;
    }

    static const QRegularExpression word(QStringLiteral("([A-Z])\\s*([-+]?[0-9]*\\.?[0-9]+)"));
    static const QRegularExpression comment(QStringLiteral("\\([^)]*\\)|;.*$"));
    QString text = current.line.toUpper();
    text.remove(comment);
    text = text.trimmed();
    bool motion = false;
    bool home = false;
    auto it = word.globalMatch(text);
    double target[3] = { head.x, head.y, head.z };
    bool given[3] = { false, false, false };
    double centreOffset[2] = { 0, 0 }; // I and J
    bool centreGiven = false;
    double radius = 0; // R
    bool radiusGiven = false;
    // G20 and G21 act on the whole line, wherever they stand in it.
    if (QRegularExpression(QStringLiteral("G\\s*0*20(?![0-9.])")).match(text).hasMatch())
        inches = true;
    if (QRegularExpression(QStringLiteral("G\\s*0*21(?![0-9.])")).match(text).hasMatch())
        inches = false;
    const double unit = inches ? kInch : 1.0;
    while (it.hasNext()) {
        const auto m = it.next();
        const QChar letter = m.captured(1).at(0);
        const double value = m.captured(2).toDouble();
        if (letter == 'G') {
            const int g = int(value);
            if (g >= 0 && g <= 3) {
                mode = g;
                motion = true;
            } else if (g == 28 || g == 30) {
                home = true;
            } else if (g == 90) {
                relative = false;
            } else if (g == 91) {
                relative = true;
            }
        } else if (letter == 'M') {
            const int m = int(value);
            if (m == 3 || m == 4)
                laserOn = true;
            else if (m == 5 || m == 2 || m == 30)
                laserOn = false; // M2 and M30 end the program
        } else if (letter == 'S') {
            power = value;
        } else if (letter == 'F' && value > 0) {
            feed = value * unit;
        } else if (letter == 'X' || letter == 'Y' || letter == 'Z') {
            const int axis = letter.unicode() - 'X';
            target[axis] = relative ? target[axis] + value * unit : value * unit;
            given[axis] = true;
        } else if (letter == 'I' || letter == 'J') {
            centreOffset[letter == 'I' ? 0 : 1] = value * unit;
            centreGiven = true;
        } else if (letter == 'R') {
            radius = value * unit;
            radiusGiven = true;
        }
    }
    // M96, G10 and the like carry X and Y words that are not moves.
    if (home) {
        target[0] = 0;
        target[1] = 0;
        motion = true;
    } else if (!motion && (text.startsWith('X') || text.startsWith('Y') || text.startsWith('Z'))) {
        motion = true; // modal motion: a bare coordinate line moves in the last mode
    }
    const bool rapid = mode == 0;
    const bool arcMode = mode == 2 || mode == 3;
    double duration = 0;
    if (motion && (given[0] || given[1] || given[2] || home || (arcMode && centreGiven))) {
        current.to = HeadPosition { target[0], target[1], target[2] };
        double distance = std::sqrt(std::pow(current.to.x - head.x, 2) + std::pow(current.to.y - head.y, 2)
            + std::pow(current.to.z - head.z, 2));
        if (arcMode && !home && (centreGiven || radiusGiven))
            distance = shapeArc(centreOffset, centreGiven, radius, mode == 2, distance);
        const double mmPerMin = (rapid || home) ? feeds.rapid : feed;
        if (feeds.movesTakeTime && mmPerMin > 0)
            duration = distance / mmPerMin * 60.0;
        // Spindle words act before the motion on their line, so M5 or S0 beside a G1 keeps it from burning.
        current.burns = !rapid && !home && laserOn && power > 0;
    }
    current.start = now;
    current.end = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
    moving = true;
}
