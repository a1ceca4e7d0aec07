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
    return HeadPosition { current.from.x + (current.to.x - current.from.x) * t,
        current.from.y + (current.to.y - current.from.y) * t, current.from.z + (current.to.z - current.from.z) * t };
}

void GcodeMotion::halt(Clock::time_point now)
{
    head = position(now);
    if (moving && current.burns)
        burn(current.from, head);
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
                burn(current.from, current.to);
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
    while (it.hasNext()) {
        const auto m = it.next();
        const QChar letter = m.captured(1).at(0);
        const double value = m.captured(2).toDouble();
        if (letter == 'G') {
            const int g = int(value);
            if (g == 0) {
                rapid = true;
                motion = true;
            } else if (g >= 1 && g <= 3) {
                rapid = false;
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
            feed = value;
        } else if (letter == 'X' || letter == 'Y' || letter == 'Z') {
            const int axis = letter.unicode() - 'X';
            target[axis] = relative ? target[axis] + value : value;
            given[axis] = true;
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
    double duration = 0;
    if (motion && (given[0] || given[1] || given[2] || home)) {
        current.to = HeadPosition { target[0], target[1], target[2] };
        const double distance = std::sqrt(std::pow(current.to.x - head.x, 2) + std::pow(current.to.y - head.y, 2)
            + std::pow(current.to.z - head.z, 2));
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
