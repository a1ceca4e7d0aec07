// Least squares of a turn and shift, and of a similarity, in closed form about the marks' middle.

#include "lasercorrectionfit.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

bool finitePoint(QPointF p) { return std::isfinite(p.x()) && std::isfinite(p.y()); }

// seen - centre = M (target - centre) + shift, M = [a -b; b a]; the residual's sum of squares.
double sumOfSquares(
    const std::vector<QPointF>& u, const std::vector<QPointF>& v, double a, double b, QPointF shift)
{
    double sum = 0;
    for (size_t i = 0; i < u.size(); ++i) {
        const QPointF r = v[i] - QPointF(a * u[i].x() - b * u[i].y(), b * u[i].x() + a * u[i].y()) - shift;
        sum += r.x() * r.x() + r.y() * r.y();
    }
    return sum;
}

} // namespace

LaserFit LaserCorrectionFit::fit(
    const std::vector<QPointF>& targets, const std::vector<QPointF>& seen, QPointF centre)
{
    LaserFit result;
    const size_t n = targets.size();
    if (n != seen.size()) {
        result.problem = QStringLiteral("%1 targets but %2 marks seen").arg(n).arg(seen.size());
        return result;
    }
    if (n < 3) {
        result.problem = QStringLiteral("%1 marks cannot be fitted: it takes at least 3").arg(n);
        return result;
    }
    if (!finitePoint(centre) || !std::all_of(targets.begin(), targets.end(), finitePoint)
        || !std::all_of(seen.begin(), seen.end(), finitePoint)) {
        result.problem = QStringLiteral("a target, a mark seen or the centre is not a finite point");
        return result;
    }
    std::vector<QPointF> u(n), v(n);
    QPointF meanU, meanV;
    for (size_t i = 0; i < n; ++i) {
        u[i] = targets[i] - centre;
        v[i] = seen[i] - centre;
        meanU += u[i];
        meanV += v[i];
    }
    meanU /= double(n);
    meanV /= double(n);
    // About the marks' middle the shift drops out of the turn's sums.
    double suu = 0, dot = 0, cross = 0, lever = 0;
    for (size_t i = 0; i < n; ++i) {
        const QPointF p = u[i] - meanU, q = v[i] - meanV;
        suu += p.x() * p.x() + p.y() * p.y();
        dot += p.x() * q.x() + p.y() * q.y();
        cross += p.x() * q.y() - p.y() * q.x();
        lever = std::max(lever, std::hypot(p.x(), p.y()));
    }
    const double spread = std::sqrt(suu / double(n));
    if (!(spread >= kMinSpreadMm)) {
        result.problem
            = QStringLiteral("the marks lie within %1 mm of their middle: too close together to tell a "
                             "turn (at least %2 mm)")
                  .arg(spread, 0, 'f', 1)
                  .arg(kMinSpreadMm, 0, 'f', 0);
        return result;
    }
    const auto shiftFor = [&](double a, double b) {
        return meanV - QPointF(a * meanU.x() - b * meanU.y(), b * meanU.x() + a * meanU.y());
    };
    // Turn and shift alone: the turn that best lines the targets up with the marks about their middles.
    const double turn = std::atan2(cross, dot);
    const double rigidSum
        = sumOfSquares(u, v, std::cos(turn), std::sin(turn), shiftFor(std::cos(turn), std::sin(turn)));
    // With the scale: a and b free.
    const double a = dot / suu, b = cross / suu;
    const double scale = std::hypot(a, b);
    const double similaritySum = sumOfSquares(u, v, a, b, shiftFor(a, b));
    result.rigidRmsMm = std::sqrt(rigidSum / double(n));
    result.similarityRmsMm = std::sqrt(similaritySum / double(n));
    // Each coordinate's noise from the residual over its 2n - 4 degrees of freedom; the scale's error is that
    // noise over the marks' spread, sqrt(sum |p|²).
    const int freedom = int(2 * n) - 4;
    result.scaleStandardError = freedom > 0 ? std::sqrt(similaritySum / freedom / suu) : HUGE_VAL;
    result.scaleFitted = std::abs(scale - 1) > 3 * result.scaleStandardError
        && result.similarityRmsMm <= 0.9 * result.rigidRmsMm
        && std::abs(scale - 1) * lever >= kScaleVisibleMm;

    LaserCorrection& c = result.correction;
    c.centre = centre;
    if (result.scaleFitted) {
        c.scale = scale;
        c.degrees = std::atan2(b, a) * 180 / kPi;
        const QPointF shift = shiftFor(a, b);
        c.dx = shift.x();
        c.dy = shift.y();
    } else {
        c.scale = 1;
        c.degrees = turn * 180 / kPi;
        const QPointF shift = shiftFor(std::cos(turn), std::sin(turn));
        c.dx = shift.x();
        c.dy = shift.y();
    }
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const QPointF r = seen[i] - c.burntAt(targets[i]);
        const double e = std::hypot(r.x(), r.y());
        sum += e * e;
        result.residualLargestMm = std::max(result.residualLargestMm, e);
    }
    result.residualRmsMm = std::sqrt(sum / double(n));
    const QString beyond = c.problem();
    if (!beyond.isEmpty()) {
        result.problem = QStringLiteral("the marks fit no laser's error: %1").arg(beyond);
        return result;
    }
    result.ok = true;
    return result;
}
