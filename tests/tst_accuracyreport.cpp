// The burn-and-check's report on point sets whose answers are known: the figures over the marks found, the
// rule of how many marks a fit needs, the camera-to-laser fit with its rule for the scale and its residual,
// the fit's refusals, and the percentile's interpolation.

#include "accuracycheck.h"
#include "burntmarks.h"
#include "lasercorrectionfit.h"

#include <QtTest>
#include <cmath>

using namespace burntmarks;

// Data-driven Qt tests in which each _data slot fills named columns and rows, and the slot of the
// same name fetches one row at a time and checks it. The point sets come from the burntmarks
// helpers: a grid over kArea, a known similarity as the truth, and sightings of the grid through
// that truth with some noise. AccuracyCheck::summarize and percentile, LaserCorrectionFit::fit and
// the LaserCorrection methods about, then, burntAt and headFor are each checked against answers
// that can be worked out by hand. These metatype declarations let QTest::addColumn and QFETCH
// carry whole point and number vectors as single cells.
Q_DECLARE_METATYPE(std::vector<QPointF>)
Q_DECLARE_METATYPE(std::vector<double>)

class AccuracyReportTest : public QObject {
    Q_OBJECT
private slots:
    void summarize_fitsOnlyOnEnoughMarks_data();
    void summarize_fitsOnlyOnEnoughMarks();
    void fit_scaleOnlyWhenTheMarksShowIt_data();
    void fit_scaleOnlyWhenTheMarksShowIt();
    void fit_refuses_data();
    void fit_refuses();
    void percentile_interpolatesBetweenRanks_data();
    void percentile_interpolatesBetweenRanks();
    void correction_composesAboutAnyCentre();
};

void AccuracyReportTest::summarize_fitsOnlyOnEnoughMarks_data()
{
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("found");
    QTest::addColumn<bool>("fits");
    QTest::newRow("16 of 16") << 16 << 16 << true;
    // 12 of 16 is exactly 0.75, so it sits on the boundary and still fits, while 11 of 16 (0.6875)
    // falls below it.
    QTest::newRow("12 of 16: three quarters") << 16 << 12 << true;
    QTest::newRow("11 of 16") << 16 << 11 << false;
    // 6 of 7 is about 0.86 and reaches the minimum of 6, so it fits. 5 of 6 passes the fraction
    // but misses the minimum, and 4 of 4 is whole but too few.
    QTest::newRow("6 of 7") << 7 << 6 << true;
    QTest::newRow("5 of 6: fewer than 6") << 6 << 5 << false;
    QTest::newRow("4 of 4: fewer than 6") << 4 << 4 << false;
}

// Fewer than three quarters of the marks, or fewer than 6, give the figures of those found but no fit.
void AccuracyReportTest::summarize_fitsOnlyOnEnoughMarks()
{
    QFETCH(int, total);
    QFETCH(int, found);
    QFETCH(bool, fits);
    std::vector<QPointF> targets = gridIn(kArea);
    targets.resize(size_t(total));
    // The centre here is the same (150, 99) that summarize is given below.
    const LaserCorrection truth = similarity(0.8, -0.6, 0.3, 1.0, QPointF(150, 99));
    std::vector<MarkResult> marks = sightings(targets, truth, 0.01);
    // The largest error among the marks that are not found, so that they must not count.
    for (int i = found; i < total; ++i) {
        marks[size_t(i)].found = false;
        // An offset of (9, 9) is hypot(9, 9) ≈ 12.73 mm, well above the noise of 0.01 mm on the
        // found marks.
        marks[size_t(i)].seen = marks[size_t(i)].target + QPointF(9, 9);
        marks[size_t(i)].error = QPointF(9, 9);
        marks[size_t(i)].problem = QStringLiteral("not burnt");
    }
    const AccuracyReport report = AccuracyCheck::summarize(marks, QPointF(150, 99));
    QCOMPARE(report.found, found);
    // The marks not found sit at indices from found upward, so a largest index below found shows
    // they were skipped.
    QVERIFY(report.largestIndex >= 0 && report.largestIndex < found);
    QVERIFY(report.largestMm < 2); // the marks not found are 12.7 mm off
    QCOMPARE(report.fit.ok, fits);
    if (!fits)
        QVERIFY2(report.fit.problem.contains(
                     QStringLiteral("only %1 of %2 marks were found").arg(found).arg(total)),
            qPrintable(report.fit.problem));
}

void AccuracyReportTest::fit_scaleOnlyWhenTheMarksShowIt_data()
{
    QTest::addColumn<double>("scale");
    QTest::addColumn<double>("sigma");
    QTest::addColumn<bool>("fitted");
    QTest::newRow("no scale, noise 0.01 mm") << 1.0 << 0.01 << false;
    QTest::newRow("scale 1.003, noise 0.01 mm") << 1.003 << 0.01 << true;
    QTest::newRow("scale 0.998, noise 0.01 mm") << 0.998 << 0.01 << true;
    QTest::newRow("scale 1.0007 within noise of 0.05 mm") << 1.0007 << 0.05 << false;
    // The row names carry the rule: a scale is fitted only when it moves a mark by a visible
    // amount above the noise.
    QTest::newRow("scale 1.0004 without noise: moves no mark 0.02 mm") << 1.0004 << 0.0 << false;
    QTest::newRow("scale 1.001 without noise") << 1.001 << 0.0 << true;
}

// The scale rule on marks 60 x 50 mm apart, and the residual of the correction chosen, whichever it is.
void AccuracyReportTest::fit_scaleOnlyWhenTheMarksShowIt()
{
    QFETCH(double, scale);
    QFETCH(double, sigma);
    QFETCH(bool, fitted);
    const std::vector<QPointF> targets = gridIn(kArea);
    // The truth is centred on kArea.center(), not on the (150, 99) handed to the fit. That keeps
    // the comparison honest about centres.
    const LaserCorrection truth = similarity(0.8, -0.6, 0.3, scale, kArea.center());
    std::vector<QPointF> seen;
    for (const MarkResult& m : sightings(targets, truth, sigma))
        seen.push_back(m.seen);
    const LaserFit fit = LaserCorrectionFit::fit(targets, seen, QPointF(150, 99));
    QVERIFY2(fit.ok, qPrintable(fit.problem));
    QCOMPARE(fit.scaleFitted, fitted);
    // Offsets depend on the centre they are stated about. Re-expressing the fit about the truth's
    // centre makes dx, dy and degrees comparable term by term.
    const LaserCorrection got = fit.correction.about(truth.centre);
    QVERIFY2(
        std::abs(got.scale - (fitted ? scale : 1.0)) <= (fitted ? 3e-4 : 0.0), qPrintable(got.describe()));
    // Noise of sigma per mark can shift the fitted offset by up to about sigma. The 1e-9 covers
    // rounding when sigma is 0.
    const double tolerance = 1e-9 + sigma;
    QVERIFY2(std::abs(got.dx - truth.dx) <= tolerance && std::abs(got.dy - truth.dy) <= tolerance,
        qPrintable(got.describe()));
    QVERIFY2(std::abs(got.degrees - truth.degrees) <= 1e-7 + sigma, qPrintable(got.describe()));
    double sum = 0, largest = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
        // The residual is rebuilt independently, as the distance between each seen mark and where
        // the fitted correction burns its target.
        const double e = distance(seen[i], fit.correction.burntAt(targets[i]));
        sum += e * e;
        largest = std::max(largest, e);
    }
    // RMS is sqrt(Σe²/n) over all 16 pairs, and it must agree with the fit's own figure to
    // rounding.
    QVERIFY(std::abs(fit.residualRmsMm - std::sqrt(sum / targets.size())) < 1e-12);
    QVERIFY(std::abs(fit.residualLargestMm - largest) < 1e-12);
    // When no scale is fitted, up to kScaleVisibleMm of unmodelled scale may remain, plus a margin
    // of 4 sigma for noise.
    QVERIFY(fit.residualLargestMm <= LaserCorrectionFit::kScaleVisibleMm + 4 * sigma);
}

void AccuracyReportTest::fit_refuses_data()
{
    QTest::addColumn<std::vector<QPointF>>("targets");
    QTest::addColumn<std::vector<QPointF>>("seen");
    QTest::addColumn<QString>("reason");
    const std::vector<QPointF> grid = gridIn(kArea);
    std::vector<QPointF> bunched, far;
    for (const QPointF& p : grid) {
        // Dividing the grid offsets by 30 squeezes a 60 × 50 mm spread into about 2 × 1.7 mm
        // around (100, 100).
        bunched.push_back(QPointF(100, 100) + (p - grid.front()) / 30);
        // Every mark is moved 30 mm in x, which the message reports as "a shift of 30.00 mm".
        far.push_back(p + QPointF(30, 0));
    }
    QTest::newRow("marks within 2 mm") << bunched << bunched << "too close together to tell a turn";
    QTest::newRow("a shift of 30 mm") << grid << far << "the marks fit no laser's error: a shift of 30.00 mm";
    QTest::newRow("pairs that do not match")
        << grid << std::vector<QPointF>(grid.begin(), grid.end() - 1) << "16 targets but 15 marks seen";
    QTest::newRow("two marks") << std::vector<QPointF>(grid.begin(), grid.begin() + 2)
                               << std::vector<QPointF>(grid.begin(), grid.begin() + 2) << "at least 3";
    std::vector<QPointF> notANumber = grid;
    // Only the y of mark 4 is made NaN, so a single bad coordinate is enough to be refused.
    notANumber[4].setY(std::nan(""));
    QTest::newRow("a mark seen at no number") << grid << notANumber << "not a finite point";
}

void AccuracyReportTest::fit_refuses()
{
    QFETCH(std::vector<QPointF>, targets);
    QFETCH(std::vector<QPointF>, seen);
    QFETCH(QString, reason);
    const LaserFit fit = LaserCorrectionFit::fit(targets, seen, QPointF(150, 99));
    QVERIFY(!fit.ok);
    // Only a substring of the message is checked, so extra wording around the reason does not
    // break the test.
    QVERIFY2(fit.problem.contains(reason), qPrintable(fit.problem));
}

void AccuracyReportTest::percentile_interpolatesBetweenRanks_data()
{
    QTest::addColumn<std::vector<double>>("values");
    QTest::addColumn<double>("fraction");
    QTest::addColumn<double>("expected");
    QTest::newRow("95th of 16, in any order")
        << std::vector<double> { 9, 3, 16, 1, 12, 5, 7, 14, 2, 10, 4, 15, 6, 8, 11, 13 } << 0.95 << 15.25;
    // The rank is 0.95 × 1 = 0.95 between 0 and 10, which gives 9.5.
    QTest::newRow("95th of two") << std::vector<double> { 10, 0 } << 0.95 << 9.5;
    QTest::newRow("95th of one") << std::vector<double> { 3 } << 0.95 << 3.0;
    // An empty input yields 0 rather than failing.
    QTest::newRow("none") << std::vector<double>() << 0.95 << 0.0;
    // The rank is 0.5 × 3 = 1.5, halfway between 2 and 3.
    QTest::newRow("median of four") << std::vector<double> { 4, 1, 3, 2 } << 0.5 << 2.5;
    QTest::newRow("the 100th is the largest") << std::vector<double> { 4, 1, 3, 2 } << 1.0 << 4.0;
}

void AccuracyReportTest::percentile_interpolatesBetweenRanks()
{
    QFETCH(std::vector<double>, values);
    QFETCH(double, fraction);
    QFETCH(double, expected);
    // QCOMPARE on doubles uses a fuzzy compare, so small rounding differences in the interpolation
    // are tolerated.
    QCOMPARE(AccuracyCheck::percentile(values, fraction), expected);
}

// A correction moved to another centre maps every point as before, and a residual measured through a view
// corrected by a stored correction composes with it into one that maps as the two in turn: also from none
// (whose centre is the origin), and back again by headFor.
void AccuracyReportTest::correction_composesAboutAnyCentre()
{
    LaserCorrection stored;
    stored.dx = 0.8;
    stored.dy = -0.6;
    stored.degrees = 0.3;
    stored.scale = 1.002;
    stored.centre = QPointF(150, 99);
    LaserCorrection residual;
    residual.dx = -0.05;
    residual.dy = 0.04;
    residual.degrees = -0.02;
    residual.scale = 0.9995;
    residual.centre = QPointF(120, 80);
    const LaserCorrection whole = stored.then(residual);
    const LaserCorrection fromNone = LaserCorrection().then(stored);
    QCOMPARE(whole.centre, residual.centre);
    for (const QPointF p : { QPointF(0, 0), QPointF(300, 198), QPointF(37.5, 150.25), QPointF(-20, 410) }) {
        // Recentring to an arbitrary point (−40, 7) must not change where any point burns.
        const QPointF moved = stored.about(QPointF(-40, 7)).burntAt(p) - stored.burntAt(p);
        QVERIFY2(std::hypot(moved.x(), moved.y()) < 1e-9, qPrintable(QString::number(std::hypot(moved.x(), moved.y()))));
        // then applies the residual first and the stored correction second, and the result must
        // match that order.
        const QPointF composed = whole.burntAt(p) - stored.burntAt(residual.burntAt(p));
        QVERIFY(std::hypot(composed.x(), composed.y()) < 1e-9);
        const QPointF none = fromNone.burntAt(p) - stored.burntAt(p);
        QVERIFY(std::hypot(none.x(), none.y()) < 1e-9);
        // headFor must invert burntAt exactly, so a round trip returns p.
        const QPointF back = whole.headFor(whole.burntAt(p)) - p;
        QVERIFY(std::hypot(back.x(), back.y()) < 1e-9);
    }
    QCOMPARE(fromNone.centre, stored.centre);
    // dx is compared exactly, so composing onto the default correction adds nothing at all, not
    // even rounding.
    QCOMPARE(fromNone.dx, stored.dx);
}

// Runs the tests on a QCoreApplication, with no GUI needed.
QTEST_GUILESS_MAIN(AccuracyReportTest)
#include "tst_accuracyreport.moc"
