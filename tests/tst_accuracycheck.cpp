// The burn-and-check of camera against laser, against known answers: crosses burnt into a synthetic bed
// (print and grain, the camera's 5 px/mm, blur, sensor noise and a real JPEG round trip) where a known
// similarity puts them, and into the emulator's scene seen through a fitted correction; the grid, the program
// read back by the path reader, the picture, and every refusal. The report's arithmetic and the fit are
// tested on point sets in tst_accuracyreport.

#include "accuracycheck.h"
#include "accuracypicture.h"
#include "burntmarks.h"
#include "camerascene.h"
#include "lensmodel.h"
#include "toolpath.h"

#include <QtTest>
#include <cmath>
#include <opencv2/imgproc.hpp>

using namespace burntmarks;

// QTest::addColumn and QFETCH carry only types known to the meta-type system; these four are
// data-table columns below: Burn and LaserCorrection for the measuring rows, cv::Mat for views,
// and std::vector<QPointF> for marks and targets.
Q_DECLARE_METATYPE(burntmarks::Burn)
Q_DECLARE_METATYPE(LaserCorrection)
Q_DECLARE_METATYPE(cv::Mat)
Q_DECLARE_METATYPE(std::vector<QPointF>)

class AccuracyCheckTest : public QObject {
    Q_OBJECT
private slots:
    // QtTest runs every private slot as a test; a slot with a matching _data slot runs once for
    // each row its _data adds, under that row's name.
    void grid_spreadsMarksInsideTheArea_data();
    void grid_spreadsMarksInsideTheArea();
    void grid_refusesAreas_data();
    void grid_refusesAreas();

    void program_burnsACrossAtEachMark_data();
    void program_burnsACrossAtEachMark();
    void program_refuses_data();
    void program_refuses();

    void measure_findsMarksWhereTheyBurnt_data();
    void measure_findsMarksWhereTheyBurnt();
    void measure_badMarksGiveReasons_data();
    void measure_badMarksGiveReasons();
    void measure_lostMarksAndSwappedViews();
    void measure_refusesViewsAndTargets_data();
    void measure_refusesViewsAndTargets();
    void measure_emulatorSceneThroughAFittedCorrection_data();
    void measure_emulatorSceneThroughAFittedCorrection();

    void picture_showsTargetsArrowsAndMissingMarks();
    void picture_refuses();
};

// In every row the first mark sits 2.5 mm in from the area's top-left corner and the last 2.5 mm
// in from its bottom-right, with y up; for 4 x 3 on 50 x 35 mm that gives (2.5, 32.5) to (47.5,
// 2.5), marks 45 / 3 = 15 mm apart across and 30 / 2 = 15 mm apart down.
void AccuracyCheckTest::grid_spreadsMarksInsideTheArea_data()
{
    QTest::addColumn<QRectF>("area");
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QPointF>("first");
    QTest::addColumn<QPointF>("last");
    QTest::newRow("4 x 4 (the default) on 60 x 50 mm")
        << kArea << 4 << 4 << QPointF(102.5, 107.5) << QPointF(157.5, 62.5);
    // This is the least area because 3 gaps of 15 mm plus two 2.5 mm insets make 50 mm, and 2 gaps
    // plus the insets make 35 mm; grid_refusesAreas turns away 49.9 mm.
    QTest::newRow("4 x 3 on the least area it takes")
        << QRectF(0, 0, 50, 35) << 4 << 3 << QPointF(2.5, 32.5) << QPointF(47.5, 2.5);
    QTest::newRow("3 x 4, standing") << QRectF(200, 100, 35, 50) << 3 << 4 << QPointF(202.5, 147.5)
                                     << QPointF(232.5, 102.5);
    QTest::newRow("6 x 5 over the whole work area")
        << QRectF(0, 0, 300, 198) << 6 << 5 << QPointF(2.5, 195.5) << QPointF(297.5, 2.5);
}

// Row by row from the area's top, each from the left; every cross wholly inside, and no mark within another's
// search window.
void AccuracyCheckTest::grid_spreadsMarksInsideTheArea()
{
    QFETCH(QRectF, area);
    QFETCH(int, columns);
    QFETCH(int, rows);
    QFETCH(QPointF, first);
    QFETCH(QPointF, last);
    // Filled beforehand, so the empty check below proves that markPositions clears the problem on
    // success instead of leaving it untouched.
    QString problem = QStringLiteral("not cleared");
    const std::vector<QPointF> marks
        = AccuracyCheck::markPositions(area, WorkAreaSettings(), columns, rows, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(int(marks.size()), columns * rows);
    QCOMPARE(marks.front(), first);
    QCOMPARE(marks.back(), last);
    // The second mark is on the first mark's row and to its right, and mark number `columns` (the
    // first of the next row) is lower, so rows run left to right from the top down.
    QCOMPARE(marks[1].y(), marks[0].y());
    QVERIFY(marks[1].x() > marks[0].x());
    QVERIFY(marks[size_t(columns)].y() < marks[0].y());
    double closest = HUGE_VAL;
    for (size_t i = 0; i < marks.size(); ++i) {
        const QPointF p = marks[i];
        // A cross reaches 1.5 mm each way from its mark, so each mark must stand more than 1.5 mm
        // inside every edge.
        QVERIFY(p.x() - 1.5 > area.x() && p.x() + 1.5 < area.x() + area.width());
        QVERIFY(p.y() - 1.5 > area.y() && p.y() + 1.5 < area.y() + area.height());
        for (size_t j = i + 1; j < marks.size(); ++j)
            closest = std::min(closest, distance(p, marks[j]));
    }
    // The closest pair is at least two search radii plus one cross apart, so no search window
    // around a mark takes in part of another cross; the 1e-9 absorbs rounding.
    QVERIFY(closest >= 2 * (AccuracyCheck::kSearchMm + AccuracyCheck::kMarkMm / 2) - 1e-9);
}

// Every fragment in a row must appear in the problem text, which echoes the area as
// x,y,width,height and the grid as columns x rows.
void AccuracyCheckTest::grid_refusesAreas_data()
{
    QTest::addColumn<QRectF>("area");
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QStringList>("reason");
    const double nan = std::nan("");
    QTest::newRow("3 x 3") << QRectF(0, 0, 100, 100) << 3 << 3 << QStringList { "3 x 3", "at least 4 x 3" };
    QTest::newRow("4 x 2") << QRectF(0, 0, 100, 100) << 4 << 2 << QStringList { "4 x 2", "too few" };
    QTest::newRow("21 a side") << QRectF(0, 0, 300, 198) << 21 << 4 << QStringList { "21 x 4", "too many" };
    // 280 + 50 reaches X 330, past the work area's 300 mm.
    QTest::newRow("past the right edge") << QRectF(
        280, 10, 50, 50) << 4 << 4 << QStringList { "280,10,50,50", "beyond the work area", "X 0 to 300" };
    QTest::newRow("below the origin")
        << QRectF(10, -5, 60, 60) << 4 << 4 << QStringList { "10,-5,60,60", "beyond" };
    // 4 x 4 marks 15 mm apart with 2.5 mm insets need 3 × 15 + 5 = 50 mm each way.
    QTest::newRow("too small") << QRectF(10, 10, 5, 5) << 4 << 4
                               << QStringList { "10,10,5,5", "too small for 4 x 4 marks 3 mm across",
                                      "at least 15 mm apart", "needs at least 50 x 50 mm" };
    QTest::newRow("a tenth too narrow for 4 x 3")
        << QRectF(0, 0, 49.9, 35) << 4 << 3 << QStringList { "0,0,49.9,35", "needs at least 50 x 35 mm" };
    QTest::newRow("not a number") << QRectF(nan, 10, 50, 50) << 4 << 4
                                  << QStringList { "nan,10,50,50", "not a finite" };
    QTest::newRow("infinitely wide") << QRectF(10, 10, HUGE_VAL, 50) << 4 << 4
                                     << QStringList { "inf", "not a finite" };
    // QRectF keeps a negative width as given, so the area is refused rather than read as the
    // rectangle from X 10 to 60.
    QTest::newRow("width negative (corners swapped)")
        << QRectF(60, 10, -50, 50) << 4 << 4 << QStringList { "60,10,-50,50", "no positive width" };
}

void AccuracyCheckTest::grid_refusesAreas()
{
    QFETCH(QRectF, area);
    QFETCH(int, columns);
    QFETCH(int, rows);
    QFETCH(QStringList, reason);
    QString problem;
    QVERIFY(AccuracyCheck::markPositions(area, WorkAreaSettings(), columns, rows, &problem).empty());
    for (const QString& words : reason)
        QVERIFY2(problem.contains(words), qPrintable(problem));
    // Besides the refusal, areaProblem must give word for word the text that markPositions sets,
    // so both name an area's fault alike.
    QCOMPARE(AccuracyCheck::areaProblem(area, WorkAreaSettings(), columns, rows), problem);
}

void AccuracyCheckTest::program_burnsACrossAtEachMark_data()
{
    QTest::addColumn<int>("power");
    QTest::addColumn<int>("feed");
    QTest::addColumn<int>("passes");
    QTest::addColumn<bool>("dynamic");
    // The expected switch-on line is M4 when dynamicPower is set and M3 when not, each with S
    // equal to the job's power.
    QTest::addColumn<QString>("laserOn");
    QTest::newRow("the job's defaults") << 300 << 1200 << 1 << true << "M4 S300";
    QTest::newRow("constant power, two passes") << 1000 << 100 << 2 << false << "M3 S1000";
}

// Read back by the path reader: per mark and pass a burning stroke 3 mm long left to right and one bottom to
// top, crossing at the mark; the laser switched off after each, and the head parked clear of the marks.
void AccuracyCheckTest::program_burnsACrossAtEachMark()
{
    SvgJobSettings settings;
    QFETCH(int, power);
    QFETCH(int, feed);
    QFETCH(int, passes);
    QFETCH(bool, dynamic);
    QFETCH(QString, laserOn);
    settings.power = power;
    settings.feed = feed;
    settings.passes = passes;
    settings.dynamicPower = dynamic;
    const std::vector<QPointF> marks = gridIn(kArea);
    QString problem = QStringLiteral("not cleared");
    const QString program = AccuracyCheck::program(marks, settings, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    // Parsed back into moves, so the checks rest on the motion the text describes; no line may be
    // left unread.
    const ToolPath path = ToolPath::fromProgram(program);
    QCOMPARE(path.unreadableLineCount(), 0);
    // There are two strokes per mark per pass; for example, 16 marks burnt in 2 passes give 64
    // burning moves.
    QCOMPARE(path.burningMoveCount(), int(marks.size()) * 2 * passes);
    std::vector<ToolPathMove> burns;
    for (const ToolPathMove& move : path.moves())
        if (move.burns)
            burns.push_back(move);
    // Burning moves come mark by mark, first the horizontal strokes of all passes and then the
    // vertical ones; with 2 passes, mark 1's strokes are burns 4 and 5 across and 6 and 7 up. Each
    // runs from the mark minus half a stroke to the mark plus it, within 1e-3 mm.
    for (size_t i = 0; i < marks.size(); ++i) {
        for (int k = 0; k < 2 * passes; ++k) {
            const ToolPathMove& move = burns[i * 2 * passes + k];
            const QPointF half = k < passes ? QPointF(1.5, 0) : QPointF(0, 1.5);
            QVERIFY2(distance(move.from, marks[i] - half) < 1e-3 && distance(move.to, marks[i] + half) < 1e-3,
                qPrintable(QStringLiteral("mark %1 stroke %2").arg(i).arg(k)));
        }
    }
    // The last move is an unlit park at the travel's far corner.
    const ToolPathMove& park = path.moves().back();
    QVERIFY(!park.burns);
    QCOMPARE(park.to, QPointF(300, 198)); // the corner of the travel furthest from the marks

    // Only non-empty lines are kept; the second must set absolute coordinates in millimetres.
    const QStringList lines = program.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines[1], QStringLiteral("G90 G21"));
    int on = 0, off = 0;
    // Every feed move carries the job's feed, and every switch-on line is exactly the expected M3
    // or M4 with its power.
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("G1")))
            QVERIFY2(line.endsWith(QStringLiteral(" F%1").arg(feed)), qPrintable(line));
        if (line.startsWith(QLatin1String("M3")) || line.startsWith(QLatin1String("M4"))) {
            QCOMPARE(line, laserOn);
            ++on;
        }
        off += line == QLatin1String("M5");
    }
    // There is one switch-on per burning stroke and as many M5s, so the laser is lit for each
    // stroke alone.
    QCOMPARE(on, path.burningMoveCount());
    QCOMPARE(off, on);
}

void AccuracyCheckTest::program_refuses_data()
{
    // Each row breaks one rule while keeping the other settings acceptable: power 0, -5 or 1001,
    // feed 0 or 2000000, no passes, no marks, 401 marks, a mark that is not finite, or a mark
    // whose 1.5 mm arm leaves the travel (X 1 starts a stroke at X -0.5). Reasons number marks
    // from 1.
    QTest::addColumn<std::vector<QPointF>>("marks");
    QTest::addColumn<int>("power");
    QTest::addColumn<int>("feed");
    QTest::addColumn<int>("passes");
    QTest::addColumn<QString>("reason");
    const std::vector<QPointF> marks = gridIn(kArea);
    QTest::newRow("power 0") << marks << 0 << 1200 << 1 << "power S is 0";
    QTest::newRow("power 1001") << marks << 1001 << 1200 << 1 << "power S is 1001";
    QTest::newRow("power negative") << marks << -5 << 1200 << 1 << "power S is -5";
    QTest::newRow("feed 0") << marks << 300 << 0 << 1 << "feed F is 0";
    QTest::newRow("feed huge") << marks << 300 << 2000000 << 1 << "feed F is 2000000";
    QTest::newRow("no passes") << marks << 300 << 1200 << 0 << "0 passes";
    QTest::newRow("no marks") << std::vector<QPointF>() << 300 << 1200 << 1 << "no marks";
    QTest::newRow("a mark not a number") << std::vector<QPointF> { { 50, 50 }, { std::nan(""), 50 } } << 300
                                         << 1200 << 1 << "mark 2 is not a finite point";
    QTest::newRow("a stroke past the travel")
        << std::vector<QPointF> { { 1, 100 } } << 300 << 1200 << 1
        << "mark 1 at X 1.00, Y 100.00 mm reaches beyond the machine's travel";
    QTest::newRow("401 marks") << std::vector<QPointF>(401, QPointF(50, 50)) << 300 << 1200 << 1
                               << "401 marks are too many";
}

void AccuracyCheckTest::program_refuses()
{
    QFETCH(std::vector<QPointF>, marks);
    QFETCH(int, power);
    QFETCH(int, feed);
    QFETCH(int, passes);
    QFETCH(QString, reason);
    SvgJobSettings settings;
    settings.power = power;
    settings.feed = feed;
    settings.passes = passes;
    QString problem;
    // A refused program comes back empty, with the reason in problem.
    QVERIFY(AccuracyCheck::program(marks, settings, &problem).isEmpty());
    QVERIFY2(problem.contains(reason), qPrintable(problem));
}

void AccuracyCheckTest::measure_findsMarksWhereTheyBurnt_data()
{
    // laser is the misplacement the burn suffers (shift in mm, turn in degrees, scale, and the
    // point it turns about). lateStartMm delays each horizontal stroke's start, pointer adds a red
    // dot beside each mark, exposure darkens the after picture, scale is the view's px/mm, and
    // scaleFitted says whether the fit should find a scale.
    QTest::addColumn<LaserCorrection>("laser");
    QTest::addColumn<QRectF>("area");
    QTest::addColumn<int>("columns");
    QTest::addColumn<double>("lateStartMm");
    QTest::addColumn<bool>("pointer");
    QTest::addColumn<double>("exposure");
    QTest::addColumn<double>("scale");
    QTest::addColumn<bool>("scaleFitted");
    const QPointF middle = kArea.center();
    const LaserCorrection shiftAndTurn = similarity(0.8, -0.6, 0.3, 1.0, middle);
    QTest::newRow("shift 0.8, -0.6 mm, turn 0.3°")
        << shiftAndTurn << kArea << 4 << 0.0 << false << 1.0 << 8.0 << false;
    QTest::newRow("no error") << similarity(0, 0, 0, 1, middle) << kArea << 4 << 0.0 << false << 1.0 << 8.0
                              << false;
    QTest::newRow("scale 1.004 too") << similarity(0.5, 0.4, -0.2, 1.004, middle) << kArea << 4 << 0.0
                                     << false << 1.0 << 8.0 << true;
    // A shift of (3.5, 2.8) mm is √(12.25 + 7.84) ≈ 4.48 mm, close to the edge of a 5 mm search,
    // here on the least 4 x 3 area and turned about that area's centre.
    QTest::newRow("4.5 mm off, 4 x 3 in the corner")
        << similarity(3.5, 2.8, 0.5, 1.0, QPointF(25, 17.5)) << QRectF(0, 0, 50, 35) << 4 << 0.0 << false
        << 1.0 << 8.0 << false;
    // Where the strokes cross, not their centre of gravity (0.1 mm off here).
    QTest::newRow("each horizontal stroke started 0.4 mm late")
        << shiftAndTurn << kArea << 4 << 0.4 << false << 1.0 << 8.0 << false;
    QTest::newRow("the red pointer beside each mark")
        << shiftAndTurn << kArea << 4 << 0.0 << true << 1.0 << 8.0 << false;
    QTest::newRow("after picture 5% darker")
        << shiftAndTurn << kArea << 4 << 0.0 << false << 0.95 << 8.0 << false;
    QTest::newRow("view at 5 px/mm") << shiftAndTurn << kArea << 4 << 0.0 << false << 1.0 << 5.0 << false;
}

// Each mark found within 0.05 mm of where its strokes cross, through noise, print, grain and JPEG; the
// figures those of the errors found; the correction fitted back within 0.02 mm and 0.01°, the scale only when
// there is one.
void AccuracyCheckTest::measure_findsMarksWhereTheyBurnt()
{
    QFETCH(LaserCorrection, laser);
    QFETCH(QRectF, area);
    QFETCH(int, columns);
    QFETCH(double, lateStartMm);
    QFETCH(bool, pointer);
    QFETCH(double, exposure);
    QFETCH(double, scale);
    QFETCH(bool, scaleFitted);
    // Areas lower than 40 mm (the 35 mm one) get three rows; the others get four.
    const std::vector<QPointF> targets = gridIn(area, columns, area.height() < 40 ? 3 : 4);
    QVERIFY(!targets.empty());
    Burn burn;
    burn.laser = laser;
    burn.lateStartMm = lateStartMm;
    burn.exposure = exposure;
    if (pointer)
        for (const QPointF& t : targets)
            burn.pointers.push_back(laser.burntAt(t) + QPointF(2.5, 2.0));
    const Views views = burnt(targets, burn, scale);
    QVERIFY(!views.after.empty());
    // With no lens and a plain scale, view pixels map straight to machine millimetres at scale
    // px/mm.
    const WorkAreaCorrection correction(WorkAreaSettings(), LensModel::none(), scale);

    const AccuracyReport report = AccuracyCheck::measure(views.before, views.after, correction, targets);
    QVERIFY2(report.problem.isEmpty(), qPrintable(report.problem));
    // Every unfound mark's reason is logged before the count check, so a failure says why.
    for (const MarkResult& mark : report.marks)
        if (!mark.found)
            qInfo("%s", qPrintable(mark.problem));
    QCOMPARE(report.found, int(targets.size()));
    double worst = 0, largest = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
        const MarkResult& mark = report.marks[i];
        QVERIFY2(mark.found, qPrintable(mark.problem));
        // Results come in the order of the targets, and each error is the seen position minus the
        // target.
        QCOMPARE(mark.target, targets[i]);
        worst = std::max(worst, distance(mark.seen, views.burnt[i]));
        QVERIFY(distance(mark.error, mark.seen - mark.target) < 1e-12);
        largest = std::max(largest, distance(mark.seen, mark.target));
    }
    qInfo("worst mark %.4f mm off where it burnt", worst);
    QVERIFY2(worst <= 0.05, qPrintable(QString::number(worst)));
    // The report's largest error is the largest distance found, largestIndex points at that mark,
    // and neither the 95th percentile nor the RMS may exceed it.
    QCOMPARE(report.largestMm, largest);
    QCOMPARE(report.marks[size_t(report.largestIndex)].errorMm(), largest);
    QVERIFY(report.percentile95Mm <= report.largestMm && report.rmsMm <= report.largestMm);

    const LaserFit& fit = report.fit;
    QVERIFY2(fit.ok, qPrintable(fit.problem));
    // The fit is expressed about the work area's centre, whatever point the laser turned about.
    QCOMPARE(fit.correction.centre, QPointF(150, 99)); // the work area's centre
    QCOMPARE(fit.scaleFitted, scaleFitted);
    // The fit is re-expressed about the laser's own centre before comparing, because a turn about
    // another point changes the shift by the turn in radians times the distance between centres:
    // 0.3° is 0.0052, so centres 20 mm apart would move the shift about 0.1 mm, far past 0.02.
    const LaserCorrection got = fit.correction.about(laser.centre);
    qInfo("fitted %s against %s", qPrintable(got.describe()), qPrintable(laser.describe()));
    QVERIFY(std::abs(got.dx - laser.dx) <= 0.02 && std::abs(got.dy - laser.dy) <= 0.02);
    QVERIFY(std::abs(got.degrees - laser.degrees) <= 0.01);
    // When not fitted, the scale must be exactly the laser's 1.0; when fitted, within 5e-4 of
    // 1.004.
    QVERIFY(std::abs(got.scale - laser.scale) <= (scaleFitted ? 5e-4 : 0.0));
    QVERIFY(fit.residualLargestMm <= 0.05);
}

void AccuracyCheckTest::measure_badMarksGiveReasons_data()
{
    // Each row changes one thing from the same misaligned burn and gives the spoilt mark's index
    // from 0 and a fragment of its reason.
    QTest::addColumn<Burn>("burn");
    QTest::addColumn<int>("bad");
    QTest::addColumn<QString>("reason");
    const std::vector<QPointF> targets = gridIn(kArea);
    Burn base;
    base.laser = similarity(0.8, -0.6, 0.3, 1.0, kArea.center());
    Burn burn = base;
    burn.missing = { 5 };
    QTest::newRow("a mark not burnt")
        << burn << 5 << "mark 6 at X 120.83, Y 92.50 mm: nothing burnt within 5.0 mm";
    burn = base;
    // The blot lies 3.0 mm right of and 2.5 mm above mark 3's burn, about 3.9 mm away, inside its
    // window and beside the cross.
    burn.blots = { base.laser.burntAt(targets[2]) + QPointF(3.0, 2.5) };
    QTest::newRow("a blot beside a mark") << burn << 2 << "2 separate burns";
    burn = base;
    burn.missing = { 9 };
    burn.blots = { base.laser.burntAt(targets[9]) };
    QTest::newRow("a blot where a mark belongs") << burn << 9 << "a blot";
    burn = base;
    burn.strayMark = 3;
    // 6.5 mm is past the 5.0 mm window, so the cross runs into the window's edge.
    burn.strayMm = 6.5;
    QTest::newRow("a mark burnt 6.5 mm away")
        << burn << 3 << "reaches the edge of the window searched (5.0 mm around";
    burn = base;
    burn.oneStroke = { 12 };
    QTest::newRow("one stroke of a mark burnt") << burn << 12 << "a mark is a cross 3.0 mm across";
}

// A mark that is not a single cross where it should be is reported as not found, naming it and the reason,
// never as a position; the others are found as ever and the fit stands on them.
void AccuracyCheckTest::measure_badMarksGiveReasons()
{
    QFETCH(Burn, burn);
    QFETCH(int, bad);
    QFETCH(QString, reason);
    const std::vector<QPointF> targets = gridIn(kArea);
    const Views views = burnt(targets, burn, AccuracyCheck::kViewScale);
    const WorkAreaCorrection correction(WorkAreaSettings(), LensModel::none(), AccuracyCheck::kViewScale);
    const AccuracyReport report = AccuracyCheck::measure(views.before, views.after, correction, targets);
    QVERIFY2(report.problem.isEmpty(), qPrintable(report.problem));
    // One of the 16 marks is spoilt in every row, so 15 are found.
    QCOMPARE(report.found, 15);
    for (size_t i = 0; i < targets.size(); ++i) {
        const MarkResult& mark = report.marks[i];
        if (int(i) == bad) {
            QVERIFY(!mark.found);
            QVERIFY2(
                mark.problem.startsWith(QStringLiteral("mark %1 at").arg(bad + 1)), qPrintable(mark.problem));
            QVERIFY2(mark.problem.contains(reason), qPrintable(mark.problem));
        } else {
            QVERIFY2(mark.found, qPrintable(mark.problem));
            QVERIFY(distance(mark.seen, views.burnt[i]) <= 0.05);
        }
    }
    // A mark that is not found never counts as the largest error, and the fit still succeeds on
    // the other 15.
    QVERIFY(report.largestIndex != bad);
    QVERIFY2(report.fit.ok, qPrintable(report.fit.problem));
    // describe lists an unfound mark as "not found: " followed by its reason.
    QVERIFY(AccuracyCheck::describe(report).contains(
        QStringLiteral("not found: ") + report.marks[size_t(bad)].problem));
}

// Targets outside the view, and views handed over the wrong way round: each mark not found, with the reason,
// and no fit.
void AccuracyCheckTest::measure_lostMarksAndSwappedViews()
{
    const std::vector<QPointF> targets = gridIn(kArea);
    Burn burn;
    burn.laser = similarity(0.8, -0.6, 0.3, 1.0, kArea.center());
    const Views views = burnt(targets, burn, AccuracyCheck::kViewScale);
    const WorkAreaCorrection correction(WorkAreaSettings(), LensModel::none(), AccuracyCheck::kViewScale);

    // With the after view passed as the before and the before as the after, the crosses show as
    // lightening rather than darkening. No mark is found, each reason mentions swapped views, and
    // the fit refuses for want of marks.
    const AccuracyReport swapped = AccuracyCheck::measure(views.after, views.before, correction, targets);
    QVERIFY(swapped.problem.isEmpty());
    QCOMPARE(swapped.found, 0);
    for (const MarkResult& mark : swapped.marks)
        QVERIFY2(mark.problem.contains(QLatin1String("nothing burnt"))
                && mark.problem.contains(QLatin1String("swapped")),
            qPrintable(mark.problem));
    QVERIFY(swapped.fit.problem.contains(QLatin1String("only 0 of 16")));

    // These targets lie left of X 0, absurdly high, and right of X 300, so all are outside the
    // view; they fail mark by mark, so the report's own problem stays empty.
    const std::vector<QPointF> lost { { -20, 50 }, { 150, 1e12 }, { 310, 100 } };
    const AccuracyReport outside = AccuracyCheck::measure(views.before, views.after, correction, lost);
    QVERIFY(outside.problem.isEmpty());
    QCOMPARE(outside.found, 0);
    for (size_t i = 0; i < lost.size(); ++i)
        QVERIFY2(outside.marks[i].problem.contains(QLatin1String("outside the camera's view")),
            qPrintable(outside.marks[i].problem));
}

void AccuracyCheckTest::measure_refusesViewsAndTargets_data()
{
    QTest::addColumn<cv::Mat>("before");
    QTest::addColumn<cv::Mat>("after");
    QTest::addColumn<double>("scale");
    QTest::addColumn<std::vector<QPointF>>("targets");
    QTest::addColumn<QString>("reason");
    // 2400 x 1584 is the work area's 300 x 198 mm at 8 px/mm, the size the refusals below compare
    // against.
    const cv::Mat good(1584, 2400, CV_8UC3, cv::Scalar(200, 210, 220));
    const std::vector<QPointF> targets = gridIn(kArea);
    QTest::newRow("before view empty") << cv::Mat() << good << 8.0 << targets << "the before view is empty";
    QTest::newRow("after view grey") << good << cv::Mat(1584, 2400, CV_8UC1, cv::Scalar(0)) << 8.0 << targets
                                     << "the after view has 1 channel(s) of 8 bits";
    QTest::newRow("after view 16-bit") << good << cv::Mat(1584, 2400, CV_16UC3, cv::Scalar(0)) << 8.0
                                       << targets << "the after view has 3 channel(s) of 16 bits";
    QTest::newRow("before view a row short")
        << cv::Mat(1583, 2400, CV_8UC3, cv::Scalar(0)) << good << 8.0 << targets
        << "the before view is 2400 x 1583 pixels, not the 2400 x 1584";
    // The same 300 x 198 mm at 2 px/mm: the right size for that scale, but too coarse to measure.
    QTest::newRow("views at 2 px/mm")
        << cv::Mat(396, 600, CV_8UC3, cv::Scalar(0)) << cv::Mat(396, 600, CV_8UC3, cv::Scalar(0)) << 2.0
        << targets << "views at 2 px/mm are too coarse";
    // Matching sizes are still refused when one view has 3 channels and the other 4.
    QTest::newRow("colour, then colour with alpha")
        << good << cv::Mat(1584, 2400, CV_8UC4, cv::Scalar(0)) << 8.0 << targets
        << "the before view has 3 channels and the after view 4";
    QTest::newRow("no targets") << good << good << 8.0 << std::vector<QPointF>() << "no marks to look for";
    QTest::newRow("a target not a number")
        << good << good << 8.0 << std::vector<QPointF> { { 50, 50 }, { 60, std::nan("") } }
        << "the target of mark 2 is not a finite point";
}

void AccuracyCheckTest::measure_refusesViewsAndTargets()
{
    QFETCH(cv::Mat, before);
    QFETCH(cv::Mat, after);
    QFETCH(double, scale);
    QFETCH(std::vector<QPointF>, targets);
    QFETCH(QString, reason);
    const WorkAreaCorrection correction(WorkAreaSettings(), LensModel::none(), scale);
    const AccuracyReport report = AccuracyCheck::measure(before, after, correction, targets);
    // A refused measurement carries no marks, no count and no fit, and its reason reaches the text
    // that describe gives.
    QVERIFY2(report.problem.contains(reason), qPrintable(report.problem));
    QVERIFY(report.marks.empty());
    QCOMPARE(report.found, 0);
    QVERIFY(!report.fit.ok);
    QVERIFY(AccuracyCheck::describe(report).join(QLatin1Char('\n')).contains(reason));
}

void AccuracyCheckTest::measure_emulatorSceneThroughAFittedCorrection_data()
{
    QTest::addColumn<bool>("fisheye");
    QTest::newRow("plain camera") << false;
    QTest::newRow("fisheye camera, its fixed calibration") << true;
}

// The emulator's camera scene: crosses burnt into its material where a misaligned laser puts them, found in
// views made by a correction fitted to the scene's own markers, from the frames as the camera sends them.
void AccuracyCheckTest::measure_emulatorSceneThroughAFittedCorrection()
{
    QFETCH(bool, fisheye);
    CameraSceneOptions options;
    options.fisheye = fisheye;
    options.material = cv::Rect2d(40, 20, 220, 140);
    CameraScene scene(options);
    // One camera frame as a cv::Mat: the JPEG is decoded to BGR888 so its bytes follow OpenCV's
    // channel order, then wrapped without a copy, using bytesPerLine as the row step because
    // QImage rows may be padded, and turned 180 degrees.
    const auto frame = [&] {
        const QImage decoded
            = QImage::fromData(scene.jpeg(0.0), "JPG").convertToFormat(QImage::Format_BGR888);
        const cv::Mat upsideDown(decoded.height(), decoded.width(), CV_8UC3,
            const_cast<uchar*>(decoded.bits()), size_t(decoded.bytesPerLine()));
        cv::Mat upright;
        // rotate writes into a new matrix, so upright does not point into decoded, which goes away
        // when the lambda returns.
        cv::rotate(upsideDown, upright, cv::ROTATE_180);
        return upright;
    };
    // This frame is taken before any burn; calling frame() again later renders the scene with the
    // crosses burnt in.
    const cv::Mat before = frame();
    WorkAreaSettings settings;
    // The lens setting is named to match the model passed with it.
    settings.lens = fisheye ? QStringLiteral("constants") : QStringLiteral("none");
    WorkAreaCorrection correction(
        settings, fisheye ? LensModel::constants() : LensModel::none(), AccuracyCheck::kViewScale);
    // The correction is fitted to the scene's markers in the unburnt frame, and the test stops if
    // the fit cannot be adopted.
    QVERIFY(correction.adopt(correction.measure(before)));

    const std::vector<QPointF> targets = AccuracyCheck::markPositions(QRectF(60, 40, 120, 80), settings);
    // The laser turns about (150, 99), the centre the fit is expressed about, so the fitted dx, dy
    // and degrees compare directly.
    const LaserCorrection laser = similarity(0.8, -0.6, 0.3, 1.0, QPointF(150, 99));
    // Each target gets two 3 mm strokes, across and then up, burnt where the misaligned laser puts
    // their ends.
    for (const QPointF& t : targets) {
        for (const QPointF& arm : { QPointF(1.5, 0), QPointF(0, 1.5) }) {
            const QPointF from = laser.burntAt(t - arm), to = laser.burntAt(t + arm);
            scene.burn(cv::Point2d(from.x(), from.y()), cv::Point2d(to.x(), to.y()));
        }
    }
    const AccuracyReport report
        = AccuracyCheck::measure(correction.apply(before), correction.apply(frame()), correction, targets);
    QVERIFY2(report.problem.isEmpty(), qPrintable(report.problem));
    QCOMPARE(report.found, int(targets.size()));
    double worst = 0;
    for (const MarkResult& mark : report.marks)
        worst = std::max(worst, distance(mark.seen, laser.burntAt(mark.target)));
    qInfo("worst mark %.4f mm off where it burnt; %s", worst, qPrintable(report.fit.correction.describe()));
    // The correction's own error, a few hundredths of a millimetre, comes on top of the finding's here.
    QVERIFY2(worst <= 0.08, qPrintable(QString::number(worst)));
    QVERIFY2(report.fit.ok, qPrintable(report.fit.problem));
    // The laser's scale is 1, so no scale should be fitted; these bounds are wider than the
    // synthetic test's because the correction's own error is added.
    QVERIFY(!report.fit.scaleFitted);
    QVERIFY(
        std::abs(report.fit.correction.dx - 0.8) <= 0.03 && std::abs(report.fit.correction.dy + 0.6) <= 0.03);
    QVERIFY(std::abs(report.fit.correction.degrees - 0.3) <= 0.02);
}

namespace {
// Returns true when any pixel in the square of side 2 × radius + 1 around at (coordinates
// truncated) has a summed red, green and blue difference below 60 from colour; pixels off the
// picture are skipped. Radius 2 checks 25 pixels, so a drawn line need not pass exactly through
// at.
bool near(const QImage& picture, QPointF at, QColor colour, int radius = 2)
{
    for (int y = int(at.y()) - radius; y <= int(at.y()) + radius; ++y) {
        for (int x = int(at.x()) - radius; x <= int(at.x()) + radius; ++x) {
            if (!picture.rect().contains(x, y))
                continue;
            const QColor c = picture.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green())
                    + std::abs(c.blue() - colour.blue())
                < 60)
                return true;
        }
    }
    return false;
}
}

// Each error an arrow five times as long from its target, the largest in red with a ring, the mark not found
// crossed out in magenta (and no other), and a legend of text under the view.
void AccuracyCheckTest::picture_showsTargetsArrowsAndMissingMarks()
{
    const std::vector<QPointF> targets = gridIn(kArea);
    Burn burn;
    burn.laser = similarity(0.8, -0.6, 0.3, 1.0, kArea.center());
    // Mark 7 is left unburnt and mark 11 is burnt 1.5 mm astray.
    burn.missing = { 6 };
    burn.strayMark = 10;
    burn.strayMm = 1.5; // the largest error
    const Views views = burnt(targets, burn, AccuracyCheck::kViewScale);
    const WorkAreaCorrection correction(WorkAreaSettings(), LensModel::none(), AccuracyCheck::kViewScale);
    const AccuracyReport report = AccuracyCheck::measure(views.before, views.after, correction, targets);
    QCOMPARE(report.found, 15);
    QCOMPARE(report.largestIndex, 10);
    QString problem = QStringLiteral("not cleared");
    // An exaggeration of 5 makes each arrow five times its error's length.
    const QImage picture = AccuracyCheck::picture(report, views.after, correction, 5.0, &problem);
    QVERIFY2(!picture.isNull(), qPrintable(problem));
    QVERIFY(problem.isEmpty());
    QVERIFY(picture.width() >= AccuracyPicture::kMinWidth);

    // Converts machine millimetres to picture pixels, through the view and the same exaggeration
    // the picture was drawn with.
    const auto at = [&](QPointF machine) {
        return AccuracyPicture::pictureFromView(report, correction, correction.viewFromMachine(machine), 5.0);
    };
    for (size_t i = 0; i < targets.size(); ++i) {
        const MarkResult& mark = report.marks[i];
        const QPointF p = at(mark.target);
        // Seven pixels off diagonally from a target, the not-found colour appears exactly when
        // that mark was not found.
        QCOMPARE(near(picture, p + QPointF(7, 7), AccuracyPicture::notFoundColour()), !mark.found);
        if (!mark.found)
            continue;
        const QColor arrow = int(i) == report.largestIndex ? AccuracyPicture::largestColour()
                                                           : AccuracyPicture::arrowColour();
        // The arrow's tip is the target plus five errors; its colour is sought 60 % and 95 % of
        // the way there, so the shaft runs the full length, in the largest colour for the largest
        // error.
        const QPointF tip = at(mark.target + 5 * mark.error);
        QVERIFY2(near(picture, p + 0.6 * (tip - p), arrow) && near(picture, p + 0.95 * (tip - p), arrow),
            qPrintable(QStringLiteral("mark %1's arrow").arg(i + 1)));
        // The target's own mark shows 3 px to its right.
        QVERIFY(near(picture, p + QPointF(3, 0), AccuracyPicture::targetColour()));
    }
    const QPointF largest = at(targets[10]);
    // The ring round the largest error passes 16 px above its target, and no such ring is drawn
    // round mark 10.
    QVERIFY(near(picture, largest + QPointF(0, -16), AccuracyPicture::largestColour()));
    QVERIFY(!near(picture, at(targets[9]) + QPointF(0, -16), AccuracyPicture::largestColour()));

    // The legend: dark text on white, in the strip of four lines under the view.
    const int legendTop = picture.height() - 3 * AccuracyPicture::kTextPx;
    int dark = 0;
    for (int y = legendTop; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            dark += qGray(picture.pixel(x, y)) < 100;
    // The legend must hold more than 300 dark pixels (grey below 100) within the height of the
    // last three text lines.
    QVERIFY2(dark > 300, qPrintable(QString::number(dark)));
}

void AccuracyCheckTest::picture_refuses()
{
    const std::vector<QPointF> targets = gridIn(kArea);
    const WorkAreaCorrection correction(WorkAreaSettings(), LensModel::none(), AccuracyCheck::kViewScale);
    // A report built from sightings alone, about the work area's centre, together with a plain
    // view of the correction's size, is an input the last call accepts, so each case below fails
    // for its one change.
    const AccuracyReport report
        = AccuracyCheck::summarize(sightings(targets, LaserCorrection(), 0.01), QPointF(150, 99));
    const cv::Mat view(correction.viewSize(), CV_8UC3, cv::Scalar(200, 210, 220));
    struct Case {
        AccuracyReport report;
        cv::Mat view;
        double exaggeration;
        QString reason;
    };
    AccuracyReport refused;
    // A report that carries a refusal has no marks, so the picture is refused for it.
    refused.problem = QStringLiteral("the before view is empty");
    // The exaggeration must be above 0, a number, and at most 1000; the view must be the
    // correction's size with 3 channels.
    const Case cases[] = {
        { report, view, 0.0, QStringLiteral("the exaggeration 0 is not above 0") },
        { report, view, std::nan(""), QStringLiteral("the exaggeration nan") },
        { report, view, 5000.0, QStringLiteral("at most 1000") },
        { report, cv::Mat(10, 10, CV_8UC3), 10.0, QStringLiteral("the after view is 10 x 10 pixels") },
        { report, cv::Mat(view.size(), CV_8UC1), 10.0, QStringLiteral("with 1 channel(s)") },
        { refused, view, 10.0, QStringLiteral("no marks to draw") },
    };
    for (const Case& c : cases) {
        QString problem;
        QVERIFY(AccuracyCheck::picture(c.report, c.view, correction, c.exaggeration, &problem).isNull());
        QVERIFY2(problem.contains(c.reason), qPrintable(problem));
    }
    QString problem;
    // The unchanged inputs with exaggeration 10 give a picture.
    QVERIFY(!AccuracyCheck::picture(report, view, correction, 10.0, &problem).isNull());
}

QTEST_MAIN(AccuracyCheckTest)
#include "tst_accuracycheck.moc"
