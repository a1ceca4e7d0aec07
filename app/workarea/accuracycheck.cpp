// The burn-and-check: its marks, their program, the marks found in the views and the report on them.

#include "accuracycheck.h"

#include "accuracypicture.h"
#include "gcodenumber.h"
#include "jobplacement.h"
#include "markfinder.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace {

// Both coordinates must be finite. The check is applied to marks before they are burned and to
// targets before they are searched for.
bool finitePoint(QPointF p) { return std::isfinite(p.x()) && std::isfinite(p.y()); }

// Six significant digits: 12.5 gives "12.5" and 1234567 gives "1.23457e+06".
QString number(double v) { return QString::number(v, 'g', 6); }

// Writes the area for messages as x,y,w,h; for example, QRectF(10, 20, 100, 50) gives
// "10,20,100,50".
QString areaText(const QRectF& area)
{
    return QStringLiteral("%1,%2,%3,%4")
        .arg(number(area.x()), number(area.y()), number(area.width()), number(area.height()));
}

// Two decimals on each axis: (12.5, 6) gives "X 12.50, Y 6.00".
QString coordinates(QPointF p)
{
    return QStringLiteral("X %1, Y %2").arg(p.x(), 0, 'f', 2).arg(p.y(), 0, 'f', 2);
}

// The checks run in this order: empty, then type, then size, and the first failure is returned. An
// empty result means the view can be used. 8-bit views with 3 or 4 channels pass, and
// elemSize1()*8 reports the bits per channel, for example 16 for CV_16U.
QString viewProblem(const cv::Mat& view, const char* which, cv::Size size, double scale)
{
    const QString name = QLatin1String(which);
    if (view.empty())
        return QStringLiteral("the %1 view is empty").arg(name);
    if (view.depth() != CV_8U || (view.channels() != 3 && view.channels() != 4))
        return QStringLiteral(
            "the %1 view has %2 channel(s) of %3 bits: views are 8-bit blue-green-red, as the "
            "correction gives them")
            .arg(name)
            .arg(view.channels())
            .arg(view.elemSize1() * 8);
    if (view.size() != size)
        return QStringLiteral(
            "the %1 view is %2 x %3 pixels, not the %4 x %5 of the correction's view at %6 px/mm")
            .arg(name)
            .arg(view.cols)
            .arg(view.rows)
            .arg(size.width)
            .arg(size.height)
            .arg(number(scale));
    return QString();
}

} // namespace

// The straight-line length of the error: (0.3, 0.4) gives 0.5 mm.
double MarkResult::errorMm() const { return std::hypot(error.x(), error.y()); }

QString AccuracyCheck::areaProblem(
    const QRectF& area, const WorkAreaSettings& settings, int columns, int rows)
{
    // At least 3 on the shorter side and 4 on the longer: 4 x 3 and 3 x 4 pass, 3 x 3 fails on the
    // longer side, and 5 x 2 fails on the shorter one.
    if (std::min(columns, rows) < 3 || std::max(columns, rows) < 4)
        return QStringLiteral(
            "a grid of %1 x %2 marks is too few: it takes at least 4 x 3 (columns x rows) or 3 x 4")
            .arg(columns)
            .arg(rows);
    if (std::max(columns, rows) > kMaxSide)
        return QStringLiteral("a grid of %1 x %2 marks is too many: at most %3 a side")
            .arg(columns)
            .arg(rows)
            .arg(kMaxSide);
    const QString name = areaText(area);
    // The negated form also catches NaN, which fails every comparison.
    if (!(std::isfinite(area.x()) && std::isfinite(area.y()) && std::isfinite(area.width())
            && std::isfinite(area.height())))
        return QStringLiteral("the area %1 is not a finite rectangle").arg(name);
    if (!(area.width() > 0 && area.height() > 0))
        return QStringLiteral(
            "the area %1 has no positive width and height (x, y are its smallest X and Y, then its "
            "width and height)")
            .arg(name);
    const QRectF work = settings.machineRect();
    // The slack lets an area that exactly equals the work area pass even when rounding makes an
    // edge differ by a trace.
    constexpr double slack = 1e-9;
    if (area.x() < work.x() - slack || area.y() < work.y() - slack
        || area.x() + area.width() > work.x() + work.width() + slack
        || area.y() + area.height() > work.y() + work.height() + slack)
        return QStringLiteral("the area %1 reaches beyond the work area (X %2 to %3, Y %4 to %5 mm)")
            .arg(name, number(work.x()), number(work.x() + work.width()), number(work.y()),
                number(work.y() + work.height()));
    // n marks along a side take n-1 pitches plus one inset at each end, so 4 columns need 3 *
    // kMinPitchMm + 2 * kInsetMm.
    const double needWidth = (columns - 1) * kMinPitchMm + 2 * kInsetMm;
    const double needHeight = (rows - 1) * kMinPitchMm + 2 * kInsetMm;
    if (area.width() < needWidth || area.height() < needHeight)
        return QStringLiteral(
            "the area %1 is too small for %2 x %3 marks %4 mm across with centres at least %5 mm "
            "apart (so that no mark's search window reaches another) and %6 mm from its edges: it "
            "needs at least %7 x %8 mm")
            .arg(name)
            .arg(columns)
            .arg(rows)
            .arg(number(kMarkMm), number(kMinPitchMm), number(kInsetMm), number(needWidth),
                number(needHeight));
    return QString();
}

// When a problem pointer is given, it is always written: with the refusal, or with an empty string
// when the marks are made.
std::vector<QPointF> AccuracyCheck::markPositions(
    const QRectF& area, const WorkAreaSettings& settings, int columns, int rows, QString* problem)
{
    const QString refused = areaProblem(area, settings, columns, rows);
    if (problem)
        *problem = refused;
    if (!refused.isEmpty())
        return {};
    // Rows start at the top (largest Y) and step down, and each row runs left to right, so mark r
    // * columns + c sits in row r, column c. The first and last columns lie exactly kInsetMm from
    // the area's edges. areaProblem already ensures at least 3 a side, so the divisors are at
    // least 2.
    const double left = area.x() + kInsetMm, top = area.y() + area.height() - kInsetMm;
    const double stepX = (area.width() - 2 * kInsetMm) / (columns - 1);
    const double stepY = (area.height() - 2 * kInsetMm) / (rows - 1);
    std::vector<QPointF> marks;
    marks.reserve(size_t(columns * rows));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            marks.emplace_back(left + c * stepX, top - r * stepY);
    return marks;
}

QString AccuracyCheck::program(
    const std::vector<QPointF>& marks, const SvgJobSettings& settings, QString* problem)
{
    // Every refusal returns an empty program and writes the reason when a problem pointer is
    // given.
    const auto refuse = [&](const QString& why) {
        if (problem)
            *problem = why;
        return QString();
    };
    const QString bad = SvgDesign::settingsProblem(settings);
    if (!bad.isEmpty())
        return refuse(bad);
    if (settings.power < 1)
        return refuse(QStringLiteral("the power S is 0: the marks would not burn"));
    if (marks.empty())
        return refuse(QStringLiteral("there are no marks to burn"));
    if (marks.size() > size_t(kMaxSide * kMaxSide))
        return refuse(
            QStringLiteral("%1 marks are too many: at most %2").arg(marks.size()).arg(kMaxSide * kMaxSide));
    // The whole cross, its centre plus or minus arm on each axis, must lie inside the travel, so a
    // mark at travel.left() + arm just fits.
    const QRectF travel = Placement::travel();
    const double arm = kMarkMm / 2;
    QPointF middle;
    for (size_t i = 0; i < marks.size(); ++i) {
        const QPointF p = marks[i];
        if (!finitePoint(p))
            return refuse(QStringLiteral("mark %1 is not a finite point").arg(i + 1));
        if (p.x() - arm < travel.left() || p.x() + arm > travel.right() || p.y() - arm < travel.top()
            || p.y() + arm > travel.bottom())
            return refuse(
                QStringLiteral("mark %1 at %2 mm reaches beyond the machine's travel (X %3 to %4, Y %5 to "
                               "%6 mm)")
                    .arg(i + 1)
                    .arg(coordinates(p), number(travel.left()), number(travel.right()), number(travel.top()),
                        number(travel.bottom())));
        // Adding each point divided by the count builds the marks' mean: (0, 0) and (10, 0) give
        // (5, 0).
        middle += p / double(marks.size());
    }

    // The power command is M4 when dynamicPower is set and M3 otherwise: power 500 with
    // dynamicPower gives "M4 S500".
    const QString on = QStringLiteral("%1 S%2").arg(settings.dynamicPower ? "M4" : "M3").arg(settings.power);
    const QString feed = QString::number(settings.feed);
    QStringList lines;
    // A line starting with ';' is a G-code comment, so the machine ignores this header.
    lines << QStringLiteral("; Burn-and-check: %1 crosses of two %2 mm strokes, S%3 F%4, %5 pass(es)")
                 .arg(marks.size())
                 .arg(number(kMarkMm))
                 .arg(settings.power)
                 .arg(settings.feed)
                 .arg(settings.passes);
    // G90 makes coordinates absolute and G21 sets millimetres, before any move is sent.
    lines << QStringLiteral("G90 G21");
    // Each pass travels to the start with the laser off, turns it on, cuts to the end at the feed
    // rate, and turns it off. Every pass therefore burns in the same direction, four lines per
    // pass.
    const auto stroke = [&](QPointF from, QPointF to) {
        for (int pass = 0; pass < settings.passes; ++pass) {
            lines << QStringLiteral("G0 X%1 Y%2").arg(gcodeNumber(from.x()), gcodeNumber(from.y()));
            lines << on;
            lines << QStringLiteral("G1 X%1 Y%2 F%3").arg(gcodeNumber(to.x()), gcodeNumber(to.y()), feed);
            lines << QStringLiteral("M5");
        }
    };
    for (const QPointF& p : marks) {
        // Every mark the same way round, so that play in the axes moves every mark alike.
        stroke(p - QPointF(arm, 0), p + QPointF(arm, 0));
        // The horizontal stroke runs left to right and this one from lower to higher Y, so both
        // cross at p.
        stroke(p - QPointF(0, arm), p + QPointF(0, arm));
    }
    const QPointF corners[]
        = { travel.topLeft(), travel.topRight(), travel.bottomLeft(), travel.bottomRight() };
    // The head parks at the travel corner farthest from the marks' mean. When two corners are
    // equally far, max_element keeps the first in the order listed. With travel (0, 0, 400, 300)
    // and a mean of (100, 100), the park is (400, 300), about 361 mm away.
    const QPointF park = *std::max_element(std::begin(corners), std::end(corners),
        [&](QPointF a, QPointF b) { return QLineF(middle, a).length() < QLineF(middle, b).length(); });
    lines << QStringLiteral("G0 X%1 Y%2").arg(gcodeNumber(park.x()), gcodeNumber(park.y()));
    if (problem)
        problem->clear();
    // The final newline ends the last command, the park move, as a line of its own.
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString AccuracyCheck::viewsProblem(
    const cv::Mat& before, const cv::Mat& after, const WorkAreaCorrection& correction)
{
    // The scale is checked first because viewSize() below depends on the correction's scale.
    const double scale = correction.scale();
    const QString bad = WorkAreaCorrection::scaleProblem(scale);
    if (!bad.isEmpty())
        return QStringLiteral("the correction's view cannot be used: %1").arg(bad);
    if (scale < kMinViewScale)
        return QStringLiteral(
            "views at %1 px/mm are too coarse to find marks to a few hundredths of a millimetre: "
            "at least %2 px/mm (%3 recommended)")
            .arg(number(scale), number(kMinViewScale), number(kViewScale));
    const cv::Size size = correction.viewSize();
    // The before view is checked ahead of the after view, and the first problem found is returned.
    for (const QString& problem :
        { viewProblem(before, "before", size, scale), viewProblem(after, "after", size, scale) })
        if (!problem.isEmpty())
            return problem;
    // Both views already passed as 8-bit, so their types can differ only in channel count, which
    // is what the message reports.
    if (before.type() != after.type())
        return QStringLiteral(
            "the before view has %1 channels and the after view %2: both come from one camera")
            .arg(before.channels())
            .arg(after.channels());
    return QString();
}

AccuracyReport AccuracyCheck::measure(const cv::Mat& before, const cv::Mat& after,
    const WorkAreaCorrection& correction, const std::vector<QPointF>& targets)
{
    AccuracyReport report;
    report.problem = viewsProblem(before, after, correction);
    // Each check runs only while no earlier one has failed, so the report names the first problem.
    if (report.problem.isEmpty() && targets.empty())
        report.problem = QStringLiteral("there are no marks to look for");
    if (report.problem.isEmpty() && targets.size() > size_t(kMaxSide * kMaxSide))
        report.problem = QStringLiteral("%1 marks are too many to look for: at most %2")
                             .arg(targets.size())
                             .arg(kMaxSide * kMaxSide);
    for (size_t i = 0; report.problem.isEmpty() && i < targets.size(); ++i)
        if (!finitePoint(targets[i]))
            report.problem = QStringLiteral("the target of mark %1 is not a finite point").arg(i + 1);
    if (!report.problem.isEmpty())
        return report;

    // One finder serves every mark: each target is mapped from machine to view pixels, and the
    // centre found is mapped back to machine millimetres.
    const MarkFinder finder(correction.scale(), kMarkMm, kSearchMm);
    std::vector<MarkResult> marks;
    try {
        for (size_t i = 0; i < targets.size(); ++i) {
            MarkResult mark;
            mark.target = targets[i];
            const MarkSighting sighting = finder.find(before, after, correction.viewFromMachine(targets[i]));
            if (sighting.found) {
                mark.found = true;
                mark.seen = correction.machineFromView(sighting.centrePx);
                // The error is seen minus target in millimetres, so a positive X means the mark
                // burned to the right of its target.
                mark.error = mark.seen - mark.target;
            } else {
                // A mark that is not found keeps only its target and this reason, numbered from 1.
                mark.problem = QStringLiteral("mark %1 at %2 mm: %3")
                                   .arg(i + 1)
                                   .arg(coordinates(mark.target), sighting.problem);
            }
            marks.push_back(mark);
        }
    } catch (const std::bad_alloc&) {
        report.problem = QStringLiteral("there is not enough memory to look for the marks");
        return report;
    } catch (const cv::Exception& e) {
        report.problem
            = QStringLiteral("the marks could not be looked for: %1").arg(QString::fromStdString(e.msg));
        return report;
    }
    // The fit turns about the centre of the correction's work area.
    return summarize(marks, correction.machineRect().center());
}

AccuracyReport AccuracyCheck::summarize(const std::vector<MarkResult>& marks, QPointF centre)
{
    AccuracyReport report;
    report.marks = marks;
    // Only found marks feed the statistics and the fit. largestIndex counts among all marks, so
    // describe() can show it as mark largestIndex + 1.
    std::vector<double> errors;
    std::vector<QPointF> targets, seen;
    double sum = 0;
    for (size_t i = 0; i < marks.size(); ++i) {
        if (!marks[i].found)
            continue;
        const double e = marks[i].errorMm();
        errors.push_back(e);
        targets.push_back(marks[i].target);
        seen.push_back(marks[i].seen);
        sum += e * e;
        if (report.largestIndex < 0 || e > report.largestMm) {
            report.largestMm = e;
            report.largestIndex = int(i);
        }
    }
    report.found = int(errors.size());
    // The RMS is computed only when something was found, which avoids dividing by zero.
    if (report.found > 0)
        report.rmsMm = std::sqrt(sum / report.found);
    report.percentile95Mm = percentile(errors, 0.95);

    // A fit on a few marks, or on the quarter the camera saw of a check that mostly failed, would rest on
    // too little to correct the machine by.
    const int total = int(marks.size());
    // (3 * total + 3) / 4 rounds three quarters up. 12 marks need max(6, 9) = 9 and 20 marks need
    // 15, while any check of 8 or fewer needs 6, so fewer than 6 marks can never be fitted.
    const int needed = std::max(6, (3 * total + 3) / 4);
    if (report.found < needed) {
        report.fit.problem
            = QStringLiteral("only %1 of %2 marks were found: a fit needs at least %3 (three quarters "
                             "of them, and never fewer than 6)")
                  .arg(report.found)
                  .arg(total)
                  .arg(needed);
        return report;
    }
    // targets and seen were filled together, so each pair stays matched.
    report.fit = LaserCorrectionFit::fit(targets, seen, centre);
    return report;
}

QImage AccuracyCheck::picture(const AccuracyReport& report, const cv::Mat& afterView,
    const WorkAreaCorrection& correction, double exaggeration, QString* problem)
{
    return AccuracyPicture::draw(report, afterView, correction, exaggeration, problem);
}

QStringList AccuracyCheck::describe(const AccuracyReport& report)
{
    // A report with a problem gives this single line and nothing else.
    if (!report.problem.isEmpty())
        return { QStringLiteral("nothing measured: %1").arg(report.problem) };
    QStringList lines;
    // One line per mark, in the order burned, followed by a summary line and then a line for the
    // correction.
    for (size_t i = 0; i < report.marks.size(); ++i) {
        const MarkResult& m = report.marks[i];
        if (m.found)
            lines << QStringLiteral("mark %1 at %2 mm: seen at %3 mm, error %4, %5 mm (%6 mm)")
                         .arg(i + 1)
                         .arg(coordinates(m.target), coordinates(m.seen))
                         .arg(m.error.x(), 0, 'f', 3)
                         .arg(m.error.y(), 0, 'f', 3)
                         .arg(m.errorMm(), 0, 'f', 3);
        else
            lines << QStringLiteral("not found: %1").arg(m.problem);
    }
    if (report.found > 0)
        lines << QStringLiteral(
            "%1 of %2 marks found; error largest %3 mm (mark %4), 95th percentile %5 mm, rms %6 mm")
                     .arg(report.found)
                     .arg(report.marks.size())
                     .arg(report.largestMm, 0, 'f', 3)
                     .arg(report.largestIndex + 1)
                     .arg(report.percentile95Mm, 0, 'f', 3)
                     .arg(report.rmsMm, 0, 'f', 3);
    else
        lines << QStringLiteral("none of %1 marks found").arg(report.marks.size());
    const LaserFit& fit = report.fit;
    if (fit.ok)
        lines << QStringLiteral("correction: %1 (%2); it leaves largest %3 mm, rms %4 mm")
                     .arg(fit.correction.describe(),
                         fit.scaleFitted ? QStringLiteral("scale fitted")
                                         : QStringLiteral("scale not fitted: the marks do not show one"))
                     .arg(fit.residualLargestMm, 0, 'f', 3)
                     .arg(fit.residualRmsMm, 0, 'f', 3);
    else
        lines << QStringLiteral("no correction: %1").arg(fit.problem);
    return lines;
}

// Takes the values by copy, so sorting leaves the caller's vector as it was, and interpolates
// linearly between neighbouring ranks. For {1, 2, 3, 4, 5} at 0.95, h = 3.8, low = 3 and high = 4,
// which gives 4 + 0.8 * (5 - 4) = 4.8. A single value returns itself, and an empty vector returns
// 0.
double AccuracyCheck::percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const double h = std::clamp(fraction, 0.0, 1.0) * double(values.size() - 1);
    const size_t low = size_t(std::floor(h));
    const size_t high = std::min(low + 1, values.size() - 1);
    return values[low] + (h - double(low)) * (values[high] - values[low]);
}
