#include "toolpath.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace {
constexpr double kChordMm = 0.5;
constexpr double kPi = 3.14159265358979323846;
// Arcs of more than this many chords are drawn with this many: a radius typed wrong must not stall drawing.
constexpr int kMaxChords = 2000;
// An arc that bends less than this from its chord is drawn as the straight move it is.
constexpr double kStraightMm = 0.001;
// Numbers longer than this are handed to Qt's conversion, which reads any length.
constexpr int kShortNumber = 40;
// How many lines are read between two looks at the cancel flag.
constexpr int kLinesPerCheck = 4096;

struct Word {
    char letter;
    double value;
};

bool isNumberChar(QChar c)
{
    return c.isDigit() || c == QLatin1Char('.') || c == QLatin1Char('-') || c == QLatin1Char('+');
}

// A number as Qt's conversion reads it in the C locale: an optional sign, digits with at most one point, at
// least one digit. Short runs of ASCII are converted here (correctly rounded); anything else goes to Qt.
bool readNumber(const QChar* run, int length, double& value)
{
    if (length > 0 && length <= kShortNumber) {
        char buffer[kShortNumber];
        bool ascii = true;
        for (int k = 0; k < length; ++k) {
            const ushort u = run[k].unicode();
            ascii = ascii && u < 128;
            buffer[k] = char(u);
        }
        if (ascii) {
            const char* begin = buffer;
            const char* end = buffer + length;
            if (*begin == '+')
                ++begin; // std::from_chars takes a minus only
            if (begin == end || *begin == '+' || (*begin == '-' && begin != buffer))
                return false;
            const auto [stop, error] = std::from_chars(begin, end, value);
            return error == std::errc() && stop == end && std::isfinite(value);
        }
    }
    bool ok = false;
    value = QString(run, length).toDouble(&ok);
    return ok && std::isfinite(value);
}

// The words of one line, comments left out. False for a letter without a readable number.
bool words(const QChar* line, int n, std::vector<Word>& out, QString& why)
{
    out.clear();
    int depth = 0;
    for (int i = 0; i < n;) {
        const QChar c = line[i];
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
        const char letter = char(c.toUpper().toLatin1());
        int j = i + 1;
        while (j < n && line[j].isSpace())
            ++j;
        const int start = j;
        while (j < n && isNumberChar(line[j]))
            ++j;
        double value = 0;
        if (!readNumber(line + start, j - start, value)) {
            why = QStringLiteral("%1 has no number").arg(QLatin1Char(letter));
            return false;
        }
        out.push_back(Word { letter, value });
        i = j;
    }
    return true;
}

// A length in millimetres as a person writes it: 12.5, 1e9.
QString lengthText(double mm)
{
    QString text = QString::number(mm, 'g', 6);
    const int e = text.indexOf(QLatin1Char('e'));
    if (e >= 0) {
        int digits = e + 1;
        QString sign;
        if (digits < text.size() && (text[digits] == QLatin1Char('+') || text[digits] == QLatin1Char('-'))) {
            if (text[digits] == QLatin1Char('-'))
                sign = QStringLiteral("-");
            ++digits;
        }
        while (digits < text.size() - 1 && text[digits] == QLatin1Char('0'))
            ++digits;
        text = text.left(e + 1) + sign + text.mid(digits);
    }
    return text;
}

struct Box {
    double left = std::numeric_limits<double>::infinity();
    double right = -std::numeric_limits<double>::infinity();
    double bottom = std::numeric_limits<double>::infinity();
    double top = -std::numeric_limits<double>::infinity();
    void grow(QPointF p)
    {
        left = std::min(left, p.x());
        right = std::max(right, p.x());
        bottom = std::min(bottom, p.y());
        top = std::max(top, p.y());
    }
    // Null when nothing was added; a box of no size (a point, a line along one axis) is still a box.
    QRectF rect() const { return left > right ? QRectF() : QRectF(left, bottom, right - left, top - bottom); }
};

// An arc around centre from start through sweep radians (counter-clockwise when positive).
struct Arc {
    QPointF centre;
    double radius = 0;
    double startAngle = 0;
    double sweep = 0;

    // Its extent: the ends and every axis point the sweep passes.
    Box box(QPointF start, QPointF end) const
    {
        Box b;
        b.grow(start);
        b.grow(end);
        for (int quarter = 0; quarter < 4; ++quarter) {
            const double angle = quarter * kPi / 2;
            double along
                = std::fmod((sweep >= 0 ? angle - startAngle : startAngle - angle) + 4 * kPi, 2 * kPi);
            if (along <= std::abs(sweep))
                b.grow(centre + QPointF(radius * std::cos(angle), radius * std::sin(angle)));
        }
        return b;
    }
    // How far it bends away from its chord.
    double bend() const
    {
        const double s = std::sin(std::abs(sweep) / 4);
        return 2 * radius * s * s;
    }
};
}

ToolPath ToolPath::fromProgram(const QString& program, const std::atomic_bool* cancelled)
{
    ToolPath result;
    bool relative = false;
    double unit = 1.0; // millimetres per program unit
    int motion = 0; // modal G0 to G3
    int system = 0; // G54 + system
    std::array<QPointF, 6> systemOffsets {};
    QPointF shift; // G92
    bool laserOn = false; // M3 or M4
    double power = 0; // S
    QPointF head(0, 0); // machine coordinates
    Box all, burnt;

    // Each line moves at most once, but for arcs: reserving as many moves as lines avoids the copies (and the
    // doubled memory) of a growing vector.
    result.path.reserve(size_t(program.count(QLatin1Char('\n'))) + 1);

    const auto offset = [&] { return systemOffsets[size_t(system)] + shift; };
    const auto add = [&](QPointF from, QPointF to, bool burns, int line) {
        result.path.push_back(ToolPathMove { from, to, burns, line });
        all.grow(from);
        all.grow(to);
        if (burns) {
            burnt.grow(from);
            burnt.grow(to);
            ++result.burning;
        }
    };
    const auto refuse = [&](int line, const QString& why) {
        if (result.unreadable++ == 0)
            result.problem = QStringLiteral("line %1: %2").arg(line).arg(why);
    };

    std::vector<Word> list;
    int lineNumber = 0;
    const QChar* text = program.constData();
    const qsizetype size = program.size();
    for (qsizetype start = 0; start <= size;) {
        if (cancelled && lineNumber % kLinesPerCheck == 0 && cancelled->load(std::memory_order_relaxed)) {
            result.cancelledEarly = true;
            break;
        }
        qsizetype end = start;
        while (end < size && text[end] != QLatin1Char('\n'))
            ++end;
        const QChar* line = text + start;
        const int length = int(end - start);
        start = end + 1;
        ++lineNumber;
        QString why;
        if (!words(line, length, list, why)) {
            refuse(lineNumber, why);
            continue;
        }
        bool hasX = false, hasY = false, hasI = false, hasJ = false, hasR = false, home = false;
        bool setSystem = false, setShift = false;
        int pNumber = 0;
        double x = 0, y = 0, i = 0, j = 0, r = 0;
        for (const Word& w : list) {
            switch (w.letter) {
            case 'G': {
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
                const int m = int(std::lround(w.value));
                if (m == 3 || m == 4)
                    laserOn = true;
                else if (m == 5 || m == 2 || m == 30)
                    laserOn = false;
                break;
            }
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
        if (home) {
            if (head != QPointF(0, 0))
                add(head, QPointF(0, 0), false, lineNumber);
            head = QPointF(0, 0);
            continue;
        }
        if (!hasX && !hasY)
            continue;
        const QPointF work = head - offset();
        QPointF target = work;
        if (hasX)
            target.setX(relative ? work.x() + x * unit : x * unit);
        if (hasY)
            target.setY(relative ? work.y() + y * unit : y * unit);
        const QPointF to = target + offset();
        const bool burns = motion != 0 && laserOn && power > 0;
        if (motion == 2 || motion == 3) {
            const double turn = motion == 3 ? 1.0 : -1.0; // counter-clockwise positive
            const QPointF chord = to - head;
            Arc arc;
            if (hasI || hasJ) {
                // The sweep from the start's and the chord's vectors about the centre, which keeps its
                // precision when the centre is far and the ends are near.
                const QPointF fromCentre(-i * unit, -j * unit);
                arc.centre = head - fromCentre;
                arc.radius = std::hypot(fromCentre.x(), fromCentre.y());
                arc.startAngle = std::atan2(fromCentre.y(), fromCentre.x());
                const double cross = fromCentre.x() * chord.y() - fromCentre.y() * chord.x();
                const double dot = fromCentre.x() * (fromCentre.x() + chord.x())
                    + fromCentre.y() * (fromCentre.y() + chord.y());
                double sweep = std::atan2(cross, dot);
                if (chord.isNull()) {
                    sweep = 2 * kPi * turn; // ending where it started: a full circle
                } else if (sweep * turn < 0) {
                    sweep += 2 * kPi * turn;
                }
                arc.sweep = sweep;
                if (arc.radius <= 0) {
                    refuse(lineNumber, QStringLiteral("an arc whose centre is its start"));
                    continue;
                }
            } else if (hasR) {
                // The centre on the chord's perpendicular bisector; a negative R takes the larger arc.
                const double half = std::hypot(chord.x(), chord.y()) / 2;
                const double radius = std::abs(r * unit);
                if (half <= 0) {
                    refuse(lineNumber,
                        QStringLiteral(
                            "an arc by R that ends where it starts (a full circle needs I and J)"));
                    continue;
                }
                if (radius < half - 1e-9) {
                    refuse(lineNumber, QStringLiteral("the radius is too small for the arc's ends"));
                    continue;
                }
                const double d = std::sqrt(std::max(0.0, radius * radius - half * half));
                const QPointF normal(-chord.y() / (2 * half), chord.x() / (2 * half));
                const bool longWay = r < 0;
                const bool left = (motion == 3) != longWay;
                arc.centre = (head + to) / 2 + normal * (left ? d : -d);
                arc.radius = radius;
                arc.startAngle = std::atan2(head.y() - arc.centre.y(), head.x() - arc.centre.x());
                const double shortSweep = 2 * std::asin(std::min(1.0, half / radius));
                arc.sweep = turn * (longWay ? 2 * kPi - shortSweep : shortSweep);
            } else {
                refuse(lineNumber, QStringLiteral("an arc without I, J or R"));
                continue;
            }
            if (arc.bend() < kStraightMm) {
                add(head, to, burns, lineNumber);
                head = to;
                continue;
            }
            const QRectF extent = arc.box(head, to).rect();
            if (extent.width() > kWidestArcMm || extent.height() > kWidestArcMm) {
                refuse(lineNumber,
                    QStringLiteral("an arc of radius %1 mm is beyond any machine's travel")
                        .arg(lengthText(arc.radius)));
                continue;
            }
            const int chords
                = std::clamp(int(std::ceil(std::abs(arc.sweep) * arc.radius / kChordMm)), 1, kMaxChords);
            QPointF from = head;
            for (int k = 1; k <= chords; ++k) {
                const double a = arc.startAngle + arc.sweep * k / chords;
                const QPointF p = k == chords
                    ? to
                    : arc.centre + QPointF(arc.radius * std::cos(a), arc.radius * std::sin(a));
                add(from, p, burns, lineNumber);
                from = p;
            }
        } else {
            add(head, to, burns, lineNumber);
        }
        head = to;
    }
    result.allBounds = all.rect();
    result.burningBounds = burnt.rect();
    return result;
}
