// The placement's rewrite of a program, checked against an independent computation: the path a separate
// reader (ToolPath) finds in the placed program must be the path it finds in the program as designed, carried
// by Qt's own transform (turned about the anchor, moved onto the target), move by move. And what it refuses,
// and the words it writes.

#include "jobplacement.h"
#include "toolpath.h"

#include <QTransform>
#include <QtTest>

// Registers JobPlacement with Qt's meta-type system, so that it can be a QTest data column that
// QFETCH reads back.
Q_DECLARE_METATYPE(JobPlacement)

namespace {
// Each row writes its program on one line with '|' for every line break, so "G0 X0|M5" becomes "G0
// X0\nM5". The text is taken by value, so replace changes only this copy.
QString program(QString text) { return text.replace(QLatin1Char('|'), QLatin1Char('\n')); }

JobPlacement placement(double angle, QPointF anchor, QPointF target)
{
    JobPlacement p;
    p.angleDegrees = angle;
    p.anchor = anchor;
    p.target = target;
    return p;
}

// QTransform applies the last call to a point first: the point is moved by minus the anchor,
// turned by the angle, then moved onto the target. At angle 0 with anchor (20, 12.5) and target
// (150, 90), the design point (40, 25) goes to (20, 12.5) and then to (170, 102.5).
QTransform transformOf(const JobPlacement& p)
{
    QTransform t;
    t.translate(p.target.x(), p.target.y());
    t.rotate(p.angleDegrees);
    t.translate(-p.anchor.x(), -p.anchor.y());
    return t;
}

double distance(QPointF a, QPointF b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); }
}

// Each private slot is a test run by QTest. A slot ending in _data fills the rows for the slot of
// the same name without it.
class PlacementTest : public QObject {
    Q_OBJECT
private slots:
    void place_pathIsTheDesignCarried_data();
    void place_pathIsTheDesignCarried();
    void place_writesWhatItMust_data();
    void place_writesWhatItMust();
    void place_refusedByName_data();
    void place_refusedByName();
    void designBounds_isTheBurntBox();
};

void PlacementTest::place_pathIsTheDesignCarried_data()
{
    QTest::addColumn<QString>("design");
    QTest::addColumn<JobPlacement>("where");
    // The anchor (20, 12.5) is the centre of the 40 x 25 rectangle, so the centre lands on (150,
    // 90).
    QTest::newRow("a 40 x 25 rectangle at the origin, centre to (150, 90), turned 30 degrees")
        << "G21 G90|G0 X0 Y0|M3 S500|G1 X40 Y0 F1200|G1 X40 Y25|G1 X0 Y25|G1 X0 Y0|M5"
        << placement(30, QPointF(20, 12.5), QPointF(150, 90));
    QTest::newRow("a full circle as two arcs by I and J, turned 45 degrees")
        << "G0 X10 Y0|M4 S300|G2 X-10 Y0 I-10 J0 F900|G2 X10 Y0 I10 J0|M5"
        << placement(45, QPointF(0, 0), QPointF(100, 100));
    // Start and end are the same point, so this G3 is a whole circle about (10, 20), which is also
    // the anchor.
    QTest::newRow("a full circle in one arc")
        << "G0 X15 Y20|M3 S200|G3 X15 Y20 I-5 J0 F600|M5" << placement(-72.5, QPointF(10, 20), QPointF(60, 60));
    // A negative R asks for the arc longer than half a turn between the same two points.
    QTest::newRow("arcs by R, the long way round too, turned 120 degrees")
        << "G0 X0 Y0|M3 S100|G2 X16 Y0 R10 F800|G3 X16 Y20 R-15|M5" << placement(120, QPointF(10, 10), QPointF(150, 100));
    // The G91 moves only have a place because the absolute G0 X5 Y5 came first. The final G90 line
    // is absolute again.
    QTest::newRow("relative moves after an absolute start, turned 90 degrees")
        << "G90 G0 X5 Y5|G91|M3 S400|G1 X10 F1000|G1 Y10|G1 X-10 Y-3|G3 X4 Y4 I4 J0|G90|G1 X5 Y5|M5"
        << placement(90, QPointF(10, 10), QPointF(100, 50));
    QTest::newRow("inches, turned 10 degrees")
        << "G20 G90|G0 X1 Y1|M3 S300|G1 X2 Y1 F40|G2 X3 Y2 I0 J1|G1 Y1.5|M5" << placement(10, QPointF(0, 0), QPointF(20, 30));
    // "Y20" and "X10" carry G1 and the other coordinate from the lines before them. The comments
    // use both the parenthesis form and the ';' form.
    QTest::newRow("modal motion and coordinates carried between lines, commented")
        << "G0 X10 Y10 (start)|M3 S300|G1 X20 F500 ; first stroke|Y20|X10|G0 X0|M5"
        << placement(-30, QPointF(15, 15), QPointF(200, 150));
    // With angle 0 the transform is a pure shift by (3.25, 7.5).
    QTest::newRow("no turn, only moved") << "G0 X0 Y0|M3 S1|G1 X10 Y10 F100|M5" << placement(0, QPointF(0, 0), QPointF(3.25, 7.5));
}

void PlacementTest::place_pathIsTheDesignCarried()
{
    QFETCH(QString, design);
    QFETCH(JobPlacement, where);
    const PlacedProgram placed = Placement::place(program(design), where);
    QVERIFY2(placed.problem.isEmpty(), qPrintable(placed.problem));
    const ToolPath before = ToolPath::fromProgram(program(design));
    const ToolPath after = ToolPath::fromProgram(placed.text);
    QCOMPARE(after.unreadableLineCount(), 0);
    // Equal counts make indexing by k valid in both paths. They also show that the rewrite added
    // and dropped no move.
    QCOMPARE(after.moves().size(), before.moves().size());
    QCOMPARE(after.burningMoveCount(), before.burningMoveCount());
    const QTransform carry = transformOf(where);
    double worst = 0;
    for (size_t k = 0; k < before.moves().size(); ++k) {
        const ToolPathMove& a = after.moves()[k];
        const ToolPathMove& b = before.moves()[k];
        // The placed move must come from the same source line as the design move it is compared
        // with.
        QCOMPARE(a.line, b.line);
        worst = std::max(worst, distance(a.to, carry.map(b.to)));
        if (k > 0) // the first move starts where the head is, which no placement moves
            worst = std::max(worst, distance(a.from, carry.map(b.from)));
    }
    // Three decimals in millimetres (five in inches): within a micrometre or so.
    QVERIFY2(worst < 0.002, qPrintable(QStringLiteral("%1 mm off").arg(worst)));
    QVERIFY(placed.bounds.isValid());
}

void PlacementTest::place_writesWhatItMust_data()
{
    QTest::addColumn<QString>("design");
    QTest::addColumn<JobPlacement>("where");
    QTest::addColumn<QString>("written");
    // (10, 0) turned a quarter about (0, 0) is (0, 10), and moved by (100, 100) it is (100, 110).
    // N10, F3000 and the comment are copied as they stand.
    QTest::newRow("a move turned a quarter, its comment and other words kept")
        << "N10 G0 X10 Y0 F3000 (go)" << placement(90, QPointF(0, 0), QPointF(100, 100)) << "N10 G0 X100 Y110 F3000 (go)";
    // "X20" keeps Y0, so the point is (20, 0), which becomes (0, 20) + (50, 50) = (50, 70). After
    // a turn both axes depend on X, so both are written.
    QTest::newRow("a move of X alone is written with both")
        << "G1 X10 Y0 F100|X20" << placement(90, QPointF(0, 0), QPointF(50, 50)) << "G1 X50 Y60 F100\nX50 Y70";
    QTest::newRow("I and J turned, R kept")
        << "G0 X0 Y0|G2 X10 Y0 I5 J0|G3 X0 Y0 R5"
        << placement(90, QPointF(0, 0), QPointF(100, 100)) << "G0 X100 Y100\nG2 X100 Y110 I0 J5\nG3 X100 Y100 R5";
    // The start (15, 20) turns to (-20, 15) and moves to (80, 115). The centre offset (-5, 0)
    // turns to (0, -5).
    QTest::newRow("an arc without its end stays without it, its centre turned")
        << "G0 X15 Y20|G3 I-5 J0" << placement(90, QPointF(0, 0), QPointF(100, 100)) << "G0 X80 Y115\nG3 I0 J-5";
    // A relative step is a vector: (10, 0) turns to (0, 10), and no target is added to it.
    QTest::newRow("relative moves turned, not moved")
        << "G0 X0 Y0|G91 G1 X10 Y0 F100" << placement(90, QPointF(0, 0), QPointF(100, 100)) << "G0 X100 Y100\nG91 G1 X0 Y10 F100";
    // The target 25.4 mm is one inch, so X1 becomes X2 and the program stays in G20.
    QTest::newRow("inches stay inches") << "G20 G0 X1 Y0" << placement(0, QPointF(0, 0), QPointF(25.4, 0)) << "G20 G0 X2 Y0";
    QTest::newRow("a comment at the end stays at the end")
        << "G0 X1 Y2 ; to the corner" << placement(0, QPointF(0, 0), QPointF(10, 10)) << "G0 X11 Y12 ; to the corner";
    // None of these lines has X or Y, so they are written unchanged, even with a 33 degree turn.
    QTest::newRow("lines without coordinates as they stand")
        << "G21 G90|M3 S1000|G4 P0.5|M5|%" << placement(33, QPointF(1, 2), QPointF(150, 90)) << "G21 G90\nM3 S1000\nG4 P0.5\nM5\n%";
}

void PlacementTest::place_writesWhatItMust()
{
    QFETCH(QString, design);
    QFETCH(JobPlacement, where);
    QFETCH(QString, written);
    const PlacedProgram placed = Placement::place(program(design), where);
    QVERIFY2(placed.problem.isEmpty(), qPrintable(placed.problem));
    QCOMPARE(placed.text, written);
}

void PlacementTest::place_refusedByName_data()
{
    QTest::addColumn<QString>("design");
    QTest::addColumn<JobPlacement>("where");
    QTest::addColumn<QString>("problem");
    const JobPlacement middle = placement(0, QPointF(0, 0), QPointF(150, 90));
    // The problem is matched with contains, so the expected text can stop partway, as here inside
    // the parenthesis.
    QTest::newRow("G53") << "G0 X0 Y0|G53 G0 X10 Y10" << middle << "line 2: G53 (a move in machine coordinates";
    QTest::newRow("G92") << "G92 X0 Y0" << middle << "line 1: G92 (an offset the program sets itself) cannot be placed";
    QTest::newRow("G68") << "G68 X0 Y0 R45" << middle << "line 1: G68 (a rotation of the program's own)";
    QTest::newRow("G55") << "G55|G0 X1 Y1" << middle << "line 1: G55 (another work coordinate system)";
    QTest::newRow("G28 with coordinates") << "G28 X5 Y5" << middle << "line 1: G28 with coordinates";
    QTest::newRow("arcs in another plane") << "G18|G2 X1 Z1 I1" << middle << "line 1: G18 (arcs in another plane";
    QTest::newRow("a relative start") << "G91|G1 X5 Y5 F100" << middle
                                      << "line 2: a relative move (G91) while where the head is is not known";
    QTest::newRow("X alone at the start") << "G0 X5|G1 Y5 F100" << middle
                                          << "line 1: a move that gives only X while where the head is is not known";
    // In this row G28 has no coordinates, yet the later G91 is still refused as a relative move
    // with the head's place unknown.
    QTest::newRow("relative after going home") << "G0 X1 Y1|G28|G91 G1 X1 F100" << middle
                                               << "line 3: a relative move (G91) while where the head is is not known";
    QTest::newRow("a letter without a number") << "G0 X Y1" << middle << "line 1: X has no number";
    // A 40 x 25 box centred at (150, 90) is well inside; at X 280.1 its right edge leaves the travel by 0.1 mm.
    QTest::newRow("the box 0.1 mm beyond the travel")
        << "G0 X0 Y0|M3 S1|G1 X40 Y0 F100|G1 X40 Y25|G1 X0 Y25|G1 X0 Y0|M5" << placement(0, QPointF(20, 12.5), QPointF(280.1, 90))
        << "line 3: the placed job reaches X 300.1 Y 77.5 mm, outside the machine's travel (X 0 to 300, Y 0 to 198 mm)";
    // The arc runs counter-clockwise from (0, 5) about the centre (6, 5) with radius 6. Its lowest
    // point, (6, -1), is shifted to (106, -1), below Y 0.
    QTest::newRow("an arc bulging below the bed")
        << "G0 X0 Y5|M3 S1|G3 X12 Y5 I6 J0 F100|M5" << placement(0, QPointF(0, 0), QPointF(100, 0))
        << "outside the machine's travel";
}

void PlacementTest::place_refusedByName()
{
    QFETCH(QString, design);
    QFETCH(JobPlacement, where);
    QFETCH(QString, problem);
    const PlacedProgram placed = Placement::place(program(design), where);
    QVERIFY2(placed.problem.contains(problem), qPrintable(placed.problem));
    // A refused program gives no text at all, not a partial rewrite.
    QVERIFY(placed.text.isEmpty());
}

void PlacementTest::designBounds_isTheBurntBox()
{
    // Only the G1 moves between M3 and M5 count: from (50, 40) to (90, 40) to (90, 65), giving a
    // 40 x 25 box at (50, 40). The G0 X0 Y0 after M5 is left out.
    const QRectF box = Placement::designBounds(program("G0 X50 Y40|M3 S1|G1 X90 Y40 F100|G1 X90 Y65|M5|G0 X0 Y0"));
    QCOMPARE(box, QRectF(50, 40, 40, 25));
    // Here there is no burning move, and the expected box runs from (0, 0) to (7, 9), the largest
    // X and Y reached.
    QCOMPARE(Placement::designBounds(program("G0 X5 Y6|G0 X7 Y9")), QRectF(0, 0, 7, 9));
}

// APPLESS: the tests run without creating any application object.
QTEST_APPLESS_MAIN(PlacementTest)
#include "tst_placement.moc"
