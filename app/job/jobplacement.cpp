// The placement's rewrite of a program, line by line, and its check against the travel.

#include "jobplacement.h"

#include "gcodenumber.h"

#include "toolpath.h"

#include <QStringList>
#include <QVector>
#include <cmath>
#include <optional>
#include <vector>

namespace {
// Used to build the π/180 factor that turns degrees into radians for the rotation.
constexpr double kPi = 3.14159265358979323846;
// Millimetres per inch: positions are tracked in millimetres and divided back by this on writing,
// so an inch program keeps its numbers in inches.
constexpr double kInch = 25.4;

// A word (a letter and its number, as written) or a comment, as it stands in the line.
struct Token {
    QChar letter; // upper case; null for a comment
    QStringRef text; // the whole token as written, in the program's text
    QStringRef number; // the word's number as written
    double value = 0.0; // that number, read once
};

// Splits a line into words and comments; false (with the reason) when a letter has no number.
bool tokenize(const QStringRef& line, std::vector<Token>* tokens, QString* problem)
{
    int i = 0;
    const int n = line.size();
    while (i < n) {
        const QChar c = line.at(i);
        if (c.isSpace()) {
            ++i;
            continue;
        }
        // A parenthesised comment runs to its closing ')', or to the line's end when it is never
        // closed, and is kept exactly as written.
        if (c == QLatin1Char('(')) {
            const int close = line.indexOf(QLatin1Char(')'), i);
            const int end = close < 0 ? n : close + 1;
            tokens->push_back({ QChar(), line.mid(i, end - i), QStringRef() });
            i = end;
            continue;
        }
        // A ';' comment takes the rest of the line, so nothing after it is read as a word.
        if (c == QLatin1Char(';')) {
            tokens->push_back({ QChar(), line.mid(i), QStringRef() });
            break;
        }
        // Any other character that is not a letter refuses the whole program; the message quotes
        // the text up to the next space.
        if (!c.isLetter()) {
            *problem = QStringLiteral("\"%1\" is not a word").arg(line.mid(i).toString().section(QLatin1Char(' '), 0, 0));
            return false;
        }
        // Spaces may stand between the letter and its number ("X 12.5"); they stay in the token's
        // text.
        int j = i + 1;
        while (j < n && line.at(j).isSpace())
            ++j;
        const int numberStart = j;
        while (j < n && (line.at(j).isDigit() || line.at(j) == QLatin1Char('.') || line.at(j) == QLatin1Char('-')
                   || line.at(j) == QLatin1Char('+')))
            ++j;
        const QStringRef number = line.mid(numberStart, j - numberStart);
        bool ok = false;
        const double value = number.toDouble(&ok);
        // A bare letter gives an empty run, which fails the conversion in the same way.
        if (!ok) {
            *problem = QStringLiteral("%1 has no number").arg(c.toUpper());
            return false;
        }
        // The token's text covers the letter, any spaces and the number, so a word that is kept
        // can be written back unchanged.
        tokens->push_back({ c.toUpper(), line.mid(i, j - i), number, value });
        i = j;
    }
    return true;
}

// A number for the machine: at most three decimals in millimetres, five in inches, no trailing zeros.
QString format(double value, bool inches) { return gcodeNumber(value, inches); }

// Turns v counter-clockwise about the origin: (1, 0) by 90 degrees gives (0, 1), within rounding.
QPointF turned(QPointF v, double degrees)
{
    const double a = degrees * kPi / 180.0;
    const double c = std::cos(a), s = std::sin(a);
    return { c * v.x() - s * v.y(), s * v.x() + c * v.y() };
}

// What a G code is, read as a number ("G01" is G1, "G90.1" stays apart from G90).
bool isCode(const Token& t, double code) { return t.letter == QLatin1Char('G') && std::abs(t.value - code) < 1e-9; }

// Looks at the G words in order and returns the first refused one with its reason, or an empty
// string; the name repeats the number as written, so "G092" is reported as G092.
QString refusedCode(const std::vector<Token>& tokens, bool hasXY)
{
    for (const Token& t : tokens) {
        if (t.letter != QLatin1Char('G'))
            continue;
        const double g = t.value;
        const auto name = [&t] { return QStringLiteral("G") + t.number.toString(); };
        if (std::abs(g - 53) < 1e-9)
            return name() + QStringLiteral(" (a move in machine coordinates, which a placement cannot move)");
        // floor catches G92 and its decimal forms, such as G92.1.
        if (std::floor(g) == 92)
            return name() + QStringLiteral(" (an offset the program sets itself)");
        if (std::abs(g - 10) < 1e-9)
            return name() + QStringLiteral(" (an offset the program sets itself)");
        if (std::floor(g) == 68)
            return name() + QStringLiteral(" (a rotation of the program's own)");
        // G55 to G59 and their decimal forms; G54 is not refused.
        if (g >= 55 && g < 60)
            return name() + QStringLiteral(" (another work coordinate system)");
        // G28 and G30 without X or Y only send the head home, which the rewrite handles by
        // forgetting where the head is.
        if ((std::abs(g - 28) < 1e-9 || std::abs(g - 30) < 1e-9) && hasXY)
            return name() + QStringLiteral(" with coordinates (a point on the way home, which a placement cannot move)");
        if (std::abs(g - 18) < 1e-9 || std::abs(g - 19) < 1e-9)
            return name() + QStringLiteral(" (arcs in another plane than X and Y)");
        if (std::abs(g - 90.1) < 1e-9)
            return name() + QStringLiteral(" (arc centres as absolute coordinates)");
    }
    return QString();
}
}

// Subtract the anchor, turn, add the target: with anchor (10, 0), target (100, 50) and 90 degrees,
// the design point (20, 0) becomes (10, 0), then (0, 10), then (100, 60).
QPointF JobPlacement::map(QPointF design) const { return target + turned(design - anchor, angleDegrees); }

QTransform JobPlacement::transform() const
{
    // Applied left to right: the anchor to the origin, the turn, the origin to the target.
    return QTransform::fromTranslate(-anchor.x(), -anchor.y()) * QTransform().rotate(angleDegrees)
        * QTransform::fromTranslate(target.x(), target.y());
}

// Exactly two comma-separated parts are needed: "1,2,3" or "5" leave the ok flags false and give
// nothing.
std::optional<QPointF> Placement::pointFromText(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(','));
    bool okX = false, okY = false;
    const double x = parts.size() == 2 ? parts[0].trimmed().toDouble(&okX) : 0.0;
    const double y = parts.size() == 2 ? parts[1].trimmed().toDouble(&okY) : 0.0;
    if (!okX || !okY || !std::isfinite(x) || !std::isfinite(y))
        return std::nullopt;
    return QPointF(x, y);
}

std::optional<double> Placement::angleFromText(const QString& text)
{
    bool ok = false;
    const double degrees = text.trimmed().toDouble(&ok);
    // The limit is inclusive: 360 and -360 are accepted, 360.5 is not.
    if (!ok || !std::isfinite(degrees) || std::abs(degrees) > 360.0)
        return std::nullopt;
    return degrees;
}

// Origin at (0, 0), 300 wide and 198 high.
QRectF Placement::travel() { return QRectF(0.0, 0.0, 300.0, 198.0); }

// problem is written only when some line is unreadable; otherwise the caller's text is left as it
// was.
QRectF Placement::designBounds(const QString& program, QString* problem)
{
    const ToolPath path = ToolPath::fromProgram(program);
    if (problem && path.unreadableLineCount() > 0)
        *problem = path.firstProblem();
    // The burning moves' box is preferred; a program that burns nothing falls back to the box of
    // all its moves.
    return path.burnBounds().isNull() ? path.bounds() : path.burnBounds();
}

PlacedProgram Placement::place(const QString& program, const JobPlacement& placement)
{
    PlacedProgram placed;
    const QVector<QStringRef> lines = program.splitRef(QLatin1Char('\n'));
    QString out; // the placed text, line by line
    // A quarter of extra room, since rewritten lines may grow, for example when a move that gave
    // only X is written with both X and Y.
    out.reserve(program.size() + program.size() / 4);
    // Cleared for each line but kept, so its storage is reused rather than allocated again.
    std::vector<Token> tokens; // one line's, kept for the next
    // The text of one formatted coordinate; word() appends it at once, so the buffer can be reused
    // for the next coordinate.
    QString coordinate; // one number as written
    bool inches = false;
    bool relative = false;
    int motion = 0; // G0 until the program says otherwise
    // Where the head is in the design: unknown until a move has given both X and Y, and again after a return
    // home (the head is then at the machine's home, which is no point of the design).
    QPointF at;
    bool known = false;
    // A refusal returns with text left empty and the line numbered from one.
    const auto refuse = [&](int line, const QString& why) {
        placed.problem = QStringLiteral("line %1: %2").arg(line).arg(why);
        return placed;
    };

    for (int index = 0; index < lines.size(); ++index) {
        const QStringRef& line = lines.at(index);
        const int number = index + 1;
        // Joining with '\n' between the split pieces rebuilds the line breaks exactly, a trailing
        // newline included.
        if (index > 0)
            out += QLatin1Char('\n');
        // Start and end marks are copied untouched, without being tokenized.
        if (line.trimmed().startsWith(QLatin1Char('%'))) {
            out += line; // a program's start or end mark
            continue;
        }
        tokens.clear();
        QString problem;
        if (!tokenize(line, &tokens, &problem))
            return refuse(number, problem);

        std::optional<double> x, y, i, j;
        bool hasR = false;
        // When a letter is repeated on a line, the last value wins.
        for (const Token& t : tokens) {
            const double v = t.value;
            if (t.letter == QLatin1Char('X'))
                x = v;
            else if (t.letter == QLatin1Char('Y'))
                y = v;
            else if (t.letter == QLatin1Char('I'))
                i = v;
            else if (t.letter == QLatin1Char('J'))
                j = v;
            else if (t.letter == QLatin1Char('R'))
                hasR = true;
        }
        // The refusal check runs before the modes are updated, so a refused code stops the program
        // whatever else the line sets.
        const QString refused = refusedCode(tokens, x || y);
        if (!refused.isEmpty())
            return refuse(number, QStringLiteral("%1 cannot be placed").arg(refused));

        bool goesHome = false;
        // The modes change before this line's move is read, so "G91 X5" is already relative and
        // "G2 X1 Y1 I1" is an arc.
        for (const Token& t : tokens) {
            if (isCode(t, 20))
                inches = true;
            else if (isCode(t, 21))
                inches = false;
            else if (isCode(t, 90))
                relative = false;
            else if (isCode(t, 91))
                relative = true;
            else if (isCode(t, 28) || isCode(t, 30))
                goesHome = true;
            // Only exact G0 to G3 set the motion; G1.5 leaves it as it was.
            for (int m = 0; m <= 3; ++m) {
                if (isCode(t, m))
                    motion = m;
            }
        }
        // G28 and G30 lines reach this point only without X and Y, so copying them unchanged moves
        // nothing that a placement would have to move.
        if (goesHome) {
            known = false; // at the machine's home, which is no point of the design
            out += line;
            continue;
        }
        const bool arc = motion == 2 || motion == 3;
        if (!x && !y && !(arc && (i || j))) {
            out += line;
            continue;
        }

        const double unit = inches ? kInch : 1.0;
        QPointF next;
        QPointF written;
        // A relative move is only turned: the move to the target cancels in a difference. Example:
        // G91 X1 at 90 degrees is written as X0 Y1.
        if (relative) {
            if (!known)
                return refuse(number, QStringLiteral("a relative move (G91) while where the head is is not known, so "
                                                     "where it starts cannot be placed"));
            const QPointF delta(x.value_or(0.0) * unit, y.value_or(0.0) * unit);
            next = at + delta;
            written = turned(delta, placement.angleDegrees) / unit;
        } else {
            if (!known && !(x && y))
                return refuse(number, x || y ? QStringLiteral("a move that gives only %1 while where the head is is not "
                                                              "known").arg(x ? QStringLiteral("X") : QStringLiteral("Y"))
                                             : QStringLiteral("an arc that starts where the head is, which is not known"));
            // An arc starts from the head, so even one that gives both X and Y is refused while
            // the head's place is unknown.
            if (!known && arc)
                return refuse(number, QStringLiteral("an arc that starts where the head is, which is not known"));
            // An axis the line leaves out keeps the head's value, so both coordinates can be
            // turned and written.
            next = QPointF(x ? *x * unit : at.x(), y ? *y * unit : at.y());
            written = placement.map(next) / unit;
        }
        // The head is tracked in design millimetres, before placement, so later absolute moves can
        // fill in a missing axis.
        at = next;
        known = true;

        // Set after the first call, so the coordinates are written once, at the place of the first
        // coordinate word.
        bool coordinatesWritten = false;
        bool firstWord = true;
        // The words of the line, one space apart.
        const auto word = [&](QChar letter, const QStringRef& text) {
            if (!firstWord)
                out += QLatin1Char(' ');
            firstWord = false;
            if (!letter.isNull())
                out += letter;
            out += text;
        };
        // An arc that gives neither X nor Y ends where it starts: it stays without them.
        const bool endGiven = x || y;
        const auto writeCoordinates = [&] {
            const auto write = [&](char letter, double value) {
                coordinate = format(value, inches);
                word(QLatin1Char(letter), QStringRef(&coordinate));
            };
            if (endGiven) {
                write('X', written.x());
                write('Y', written.y());
            }
            if (arc && !hasR) {
                const QPointF centre = turned(QPointF(i.value_or(0.0), j.value_or(0.0)) * unit, placement.angleDegrees) / unit;
                write('I', centre.x());
                write('J', centre.y());
            }
            coordinatesWritten = true;
        };
        for (const Token& t : tokens) {
            const bool coordinate = t.letter == QLatin1Char('X') || t.letter == QLatin1Char('Y')
                || ((t.letter == QLatin1Char('I') || t.letter == QLatin1Char('J')) && arc && !hasR);
            if (coordinate) {
                if (!coordinatesWritten)
                    writeCoordinates();
                continue;
            }
            // A comment after the words: the coordinates go before it.
            if (t.letter.isNull() && !coordinatesWritten && t.text.startsWith(QLatin1Char(';')))
                writeCoordinates();
            word(QChar(), t.text);
        }
        // When no coordinate word or ';' comment has triggered it, the coordinates go at the end
        // of the line.
        if (!coordinatesWritten)
            writeCoordinates();
    }

    const QString text = out;
    // The placed text is read back, so the check covers each chord of an arc and not only where
    // moves end.
    const ToolPath path = ToolPath::fromProgram(text);
    if (path.unreadableLineCount() > 0) {
        placed.problem = QStringLiteral("it cannot be read: %1").arg(path.firstProblem());
        return placed;
    }
    const QRectF limits = travel();
    constexpr double kTolerance = 0.0005; // the coordinates go out with three decimals
    // Points up to 0.0005 mm beyond an edge pass: X 300.0004 is accepted, X 300.001 is not.
    const auto inside = [&](QPointF p) {
        return p.x() >= limits.left() - kTolerance && p.x() <= limits.right() + kTolerance
            && p.y() >= limits.top() - kTolerance && p.y() <= limits.bottom() + kTolerance;
    };
    // The first move that leaves the travel refuses the job; placed lines match the program's
    // lines one for one, so its line number holds for the original.
    for (const ToolPathMove& move : path.moves()) {
        if (!inside(move.to)) {
            placed.problem = QStringLiteral("line %1: the placed job reaches X %2 Y %3 mm, outside the machine's travel "
                                            "(X 0 to 300, Y 0 to 198 mm)")
                                 .arg(move.line)
                                 .arg(format(move.to.x(), false), format(move.to.y(), false));
            return placed;
        }
    }
    placed.text = text;
    // The box of all moves, rapid ones included.
    placed.bounds = path.bounds();
    return placed;
}

PlacedProgram Placement::frame(const QRectF& box, const JobPlacement& placement)
{
    // The four corners are taken in turn around the box, each placed as the job would be.
    const QPointF corners[] = { placement.map(box.bottomLeft()), placement.map(box.bottomRight()),
        placement.map(box.topRight()), placement.map(box.topLeft()) };
    // M5 comes first so that the rapid moves never burn; G21 G90 makes the corners absolute
    // millimetres.
    QStringList lines { QStringLiteral("M5"), QStringLiteral("G21 G90") };
    // Five moves: i = 4 wraps to the first corner and closes the frame.
    for (int i = 0; i <= 4; ++i) {
        const QPointF corner = corners[i % 4];
        lines << QStringLiteral("G0 X%1 Y%2").arg(format(corner.x(), false), format(corner.y(), false));
    }
    // The corners are already placed, so the default placement (no turn, anchor and target both at
    // the origin) leaves them as they are; place() only reads the frame back and checks it against
    // the travel.
    return place(lines.join(QLatin1Char('\n')), JobPlacement());
}
