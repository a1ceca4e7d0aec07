/*
 * Turns G-code text into straight moves in machine millimetres, one line at a time. words splits a
 * line into letter and number pairs, and fromProgram applies them to state that carries from line
 * to line: motion, units, absolute or relative coordinates, coordinate system and offsets, laser
 * and power. Every move, each arc chord included, goes through the add lambda, which also grows
 * the box around all moves and the box around burning moves, and counts the burning ones. A line
 * that cannot be read is counted, only the first reason is kept, and the head does not move for
 * it.
 */
#include "toolpath.h"

#include <QStringList>
#include <QStringView>
#include <algorithm>
#include <array>
#include <cmath>

namespace {
// The longest chord an arc is cut into: a quarter arc of radius 10 mm, 15.7 mm long, becomes
// ceil(15.7 / 0.5) = 32 chords.
constexpr double kChordMm = 0.5;
constexpr double kPi = 3.14159265358979323846;
// Arcs of more than this many chords are drawn with this many: a radius typed wrong must not stall drawing.
constexpr int kMaxChords = 2000;

// One word of a line: its letter upper-cased and the number after it.
struct Word {
    char letter;
    double value;
};

// The words of one line, comments left out. False for a letter without a readable number.
bool words(QStringView line, std::vector<Word>& out, QString& why)
{
    // Cleared first, since the caller reuses one vector for every line.
    out.clear();
    // Open parentheses not yet closed: in "(a (b) c)" everything stays skipped until the last ')',
    // and a stray ')' never takes the depth below zero.
    int depth = 0;
    const int n = int(line.size());
    for (int i = 0; i < n;) {
        const QChar c = line[i];
        // The semicolon is tested before the depth, so it ends the line even inside parentheses.
        if (c == QLatin1Char(';'))
            break;
        if (c == QLatin1Char('(')) {
            ++depth;
            ++i;
            continue;
        }
        if (c == QLatin1Char(')')) {
            depth = std::max(0, depth - 1);
            ++i;
            continue;
        }
        if (depth > 0 || c.isSpace() || c == QLatin1Char('%') || c == QLatin1Char('~')) {
            ++i;
            continue;
        }
        if (!c.isLetter()) {
            why = QStringLiteral("\"%1\" stands where a letter should").arg(c);
            return false;
        }
        // Upper-cased, so "g1 x5" reads the same as "G1 X5".
        const char letter = char(c.toUpper().toLatin1());
        // Spaces may stand between a letter and its number: "X 10" is X10.
        int j = i + 1;
        while (j < n && line[j].isSpace())
            ++j;
        const int start = j;
        while (j < n && (line[j].isDigit() || line[j] == QLatin1Char('.') || line[j] == QLatin1Char('-')
                   || line[j] == QLatin1Char('+')))
            ++j;
        bool ok = false;
        const double value = line.mid(start, j - start).toString().toDouble(&ok);
        if (!ok || !std::isfinite(value)) {
            why = QStringLiteral("%1 has no number").arg(QLatin1Char(letter));
            return false;
        }
        out.push_back(Word { letter, value });
        i = j;
    }
    return true;
}

// The box is started by the caller at the first point: a box of no size (a point, a line along one axis) is
// still a box to grow, though QRectF calls the point null.
void grow(QRectF& box, QPointF p)
{
    // Top takes the smallest y and bottom the largest, so the box stays normalised in QRectF terms
    // whichever way machine Y grows.
    box.setLeft(std::min(box.left(), p.x()));
    box.setRight(std::max(box.right(), p.x()));
    box.setTop(std::min(box.top(), p.y()));
    box.setBottom(std::max(box.bottom(), p.y()));
}
}

ToolPath ToolPath::fromProgram(const QString& program)
{
    ToolPath result;
    bool relative = false;
    double unit = 1.0; // millimetres per program unit
    int motion = 0; // modal G0 to G3
    // An index into systemOffsets, 0 for G54 up to 5 for G59.
    int system = 0; // G54 + system
    // All zero until a G10 line sets one; the G92 shift is added to whichever system is in use.
    std::array<QPointF, 6> systemOffsets {};
    QPointF shift; // G92
    bool laserOn = false; // M3 or M4
    double power = 0; // S
    QPointF head(0, 0); // machine coordinates
    bool boundsStarted = false, burnStarted = false;

    // Work coordinates are machine coordinates less this sum.
    const auto offset = [&] { return systemOffsets[size_t(system)] + shift; };
    // The first move starts the box at its own start point, so a program of one point-sized move
    // still has a box.
    const auto add = [&](QPointF from, QPointF to, bool burns, int line) {
        result.path.push_back(ToolPathMove { from, to, burns, line });
        if (!boundsStarted) {
            result.allBounds = QRectF(from, QSizeF(0, 0));
            boundsStarted = true;
        }
        grow(result.allBounds, from);
        grow(result.allBounds, to);
        if (burns) {
            // Started independently at the first burning move, so travel before the job does not
            // widen it.
            if (!burnStarted) {
                result.burningBounds = QRectF(from, QSizeF(0, 0));
                burnStarted = true;
            }
            grow(result.burningBounds, from);
            grow(result.burningBounds, to);
            ++result.burning;
        }
    };

    std::vector<Word> list;
    int lineNumber = 0;
    const QStringView text(program);
    for (qsizetype start = 0; start <= text.size();) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        if (end < 0)
            end = text.size();
        const QStringView line = text.mid(start, end - start);
        start = end + 1;
        ++lineNumber;
        QString why;
        if (!words(line, list, why)) {
            // The counter is tested before it is raised, so only the first bad line's reason is
            // kept.
            if (result.unreadable++ == 0)
                result.problem = QStringLiteral("line %1: %2").arg(lineNumber).arg(why);
            continue;
        }
        // X, Y, I, J, R and P hold for this line alone, unlike the state above.
        bool hasX = false, hasY = false, hasI = false, hasJ = false, hasR = false, home = false;
        bool setSystem = false, setShift = false;
        int pNumber = 0;
        double x = 0, y = 0, i = 0, j = 0, r = 0;
        for (const Word& w : list) {
            switch (w.letter) {
            case 'G': {
                // Scaled by ten so decimal codes can be told apart: G2 gives 20 and motion 2, G92
                // gives 920, G55 gives 550 and system 1, while G54.1 gives 541 and G1.5 gives 15,
                // which match nothing and are read past.
                const int g = int(std::lround(w.value * 10));
                if (g >= 0 && g <= 30 && g % 10 == 0) {
                    motion = g / 10;
                } else if (g == 900) {
                    relative = false;
                } else if (g == 910) {
                    relative = true;
                } else if (g == 200) {
                    unit = 25.4;
                } else if (g == 210) {
                    unit = 1.0;
                } else if (g == 280 || g == 300) {
                    home = true;
                } else if (g >= 540 && g <= 590 && g % 10 == 0) {
                    system = g / 10 - 54;
                } else if (g == 100) {
                    setSystem = true;
                } else if (g == 920) {
                    setShift = true;
                }
                break;
            }
            case 'M': {
                // M3 and M4 switch the laser on; M5, M2 and M30 switch it off; other M words
                // change nothing.
                const int m = int(std::lround(w.value));
                if (m == 3 || m == 4)
                    laserOn = true;
                else if (m == 5 || m == 2 || m == 30)
                    laserOn = false;
                break;
            }
            // Kept across lines: an S on any earlier line sets the power of later moves.
            case 'S':
                power = w.value;
                break;
            case 'X':
                x = w.value;
                hasX = true;
                break;
            case 'Y':
                y = w.value;
                hasY = true;
                break;
            case 'I':
                i = w.value;
                hasI = true;
                break;
            case 'J':
                j = w.value;
                hasJ = true;
                break;
            case 'R':
                r = w.value;
                hasR = true;
                break;
            case 'P':
                pNumber = int(std::lround(w.value));
                break;
            default:
                break;
            }
        }
        if (setSystem) {
            // G10 L2 Pn: the offset of coordinate system n (G54 is 1; 0 the one in use).
            const int index = pNumber == 0 ? system : pNumber - 1;
            if (index >= 0 && index < 6) {
                QPointF& o = systemOffsets[size_t(index)];
                if (hasX)
                    o.setX(x * unit);
                if (hasY)
                    o.setY(y * unit);
            }
            continue;
        }
        if (setShift) {
            // G92: the head's present place gets the given coordinates.
            const QPointF work = head - offset();
            if (hasX)
                shift.setX(shift.x() + work.x() - x * unit);
            if (hasY)
                shift.setY(shift.y() + work.y() - y * unit);
            continue;
        }
        // Goes straight to machine 0, 0 as travel that does not burn, leaving out any X or Y on
        // the line, and adds no move when the head is already there.
        if (home) {
            if (head != QPointF(0, 0))
                add(head, QPointF(0, 0), false, lineNumber);
            head = QPointF(0, 0);
            continue;
        }
        // A line needs X or Y to move: "G2 I5" alone draws nothing.
        if (!hasX && !hasY)
            continue;
        const QPointF work = head - offset();
        QPointF target = work;
        if (hasX)
            target.setX(relative ? work.x() + x * unit : x * unit);
        if (hasY)
            target.setY(relative ? work.y() + y * unit : y * unit);
        const QPointF to = target + offset();
        // G0 never burns; G1 to G3 burn only with the laser on and a positive power.
        const bool burns = motion != 0 && laserOn && power > 0;
        if (motion == 2 || motion == 3) {
            QPointF centre;
            if (hasI || hasJ) {
                centre = head + QPointF(i * unit, j * unit);
            } else if (hasR) {
                // The centre on the chord's perpendicular bisector; a negative R takes the larger arc.
                const QPointF mid = (head + to) / 2;
                const QPointF chord = to - head;
                const double half = std::hypot(chord.x(), chord.y()) / 2;
                const double radius = std::abs(r * unit);
                // Equal ends give no chord to bisect; a radius shorter than half the chord reaches
                // no centre.
                if (half <= 0 || radius < half - 1e-9) {
                    if (result.unreadable++ == 0)
                        result.problem = QStringLiteral("line %1: the radius is too small for the arc's ends").arg(lineNumber);
                    continue;
                }
                // d is the centre's distance from the chord's middle: from (0, 0) to (6, 0) with
                // G3 R5, half is 3, d is 4, the normal is (0, 1) and the centre (3, 4), giving the
                // smaller arc counter-clockwise.
                const double d = std::sqrt(std::max(0.0, radius * radius - half * half));
                QPointF normal(-chord.y() / (2 * half), chord.x() / (2 * half));
                const bool left = (motion == 3) == (r > 0);
                centre = mid + normal * (left ? d : -d);
            } else {
                if (result.unreadable++ == 0)
                    result.problem = QStringLiteral("line %1: an arc without I, J or R").arg(lineNumber);
                continue;
            }
            // The radius is measured from the start; the last chord ends exactly at the target, so
            // a centre not equally far from both ends does not move the end.
            const double radius = std::hypot(head.x() - centre.x(), head.y() - centre.y());
            const double a0 = std::atan2(head.y() - centre.y(), head.x() - centre.x());
            double a1 = std::atan2(to.y() - centre.y(), to.x() - centre.x());
            double sweep = a1 - a0;
            if (motion == 3 && sweep <= 1e-12)
                sweep += 2 * kPi; // counter-clockwise
            if (motion == 2 && sweep >= -1e-12)
                sweep -= 2 * kPi; // clockwise
            // Arc length over the chord length, rounded up, from 1 to kMaxChords: a full circle of
            // radius 5 mm, 31.4 mm round, becomes 63 chords.
            const int chords = std::clamp(int(std::ceil(std::abs(sweep) * radius / kChordMm)), 1, kMaxChords);
            QPointF from = head;
            for (int k = 1; k <= chords; ++k) {
                const double a = a0 + sweep * k / chords;
                const QPointF p = k == chords ? to : centre + QPointF(radius * std::cos(a), radius * std::sin(a));
                add(from, p, burns, lineNumber);
                from = p;
            }
        } else {
            add(head, to, burns, lineNumber);
        }
        // Only reached after a move has been added: a rejected arc above leaves the head where it
        // was.
        head = to;
    }
    return result;
}
