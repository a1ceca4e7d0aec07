// The camera-to-laser correction: a similarity about a fixed centre.

#include "lasercorrection.h"

#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Turns v by degrees and scales it by scale, with the matrix scale times [cos -sin; sin cos].
QPointF turned(QPointF v, double degrees, double scale)
{
    const double a = degrees * kPi / 180.0;
    const double c = std::cos(a) * scale, s = std::sin(a) * scale;
    return QPointF(c * v.x() - s * v.y(), s * v.x() + c * v.y());
}

} // namespace

// Where the laser burns when the head is sent to head: turned and scaled about centre, then
// shifted by (dx, dy).
QPointF LaserCorrection::burntAt(QPointF head) const
{
    return centre + turned(head - centre, degrees, scale) + QPointF(dx, dy);
}

QPointF LaserCorrection::headFor(QPointF burnt) const
{
    // Undoes burntAt() step by step in reverse: removes the shift, then turns by -degrees and
    // scales by 1 / scale about centre.
    return centre + turned(burnt - centre - QPointF(dx, dy), -degrees, 1.0 / scale);
}

// Exact comparisons, so a fitted correction that is only close to the identity is not taken for
// it.
bool LaserCorrection::isIdentity() const { return dx == 0.0 && dy == 0.0 && degrees == 0.0 && scale == 1.0; }

LaserCorrection LaserCorrection::about(QPointF otherCentre) const
{
    // c2 + sR(p - c2) + d = c1 + sR(p - c1) + [d + (c2 - c1) - sR(c2 - c1)]
    LaserCorrection moved = *this;
    // With no turn and a scale of 1, step minus its turned self is zero and the shift is kept as
    // it is; only a turn or a scale makes the shift depend on the centre.
    const QPointF step = centre - otherCentre;
    const QPointF shift = QPointF(dx, dy) + step - turned(step, degrees, scale);
    moved.dx = shift.x();
    moved.dy = shift.y();
    moved.centre = otherCentre;
    return moved;
}

LaserCorrection LaserCorrection::then(const LaserCorrection& residual) const
{
    // this(residual(p)) = c + s1 s2 R1 R2 (p - c) + s1 R1 d2 + d1, with both about the residual's centre c
    // (the work area's, where the last check measured it).
    const LaserCorrection& second = residual;
    // Both corrections are put about the residual's centre first, so they can be combined term by
    // term.
    const LaserCorrection first = about(residual.centre);
    const double dx = first.dx, dy = first.dy, degrees = first.degrees, scale = first.scale;
    LaserCorrection whole = first;
    const QPointF shift = QPointF(dx, dy) + turned(QPointF(second.dx, second.dy), degrees, scale);
    whole.dx = shift.x();
    whole.dy = shift.y();
    // About one shared centre, the turns add and the scales multiply.
    whole.degrees = degrees + second.degrees;
    whole.scale = scale * second.scale;
    return whole;
}

QString LaserCorrection::problem() const
{
    if (!(std::isfinite(dx) && std::isfinite(dy) && std::isfinite(degrees) && std::isfinite(scale)
            && std::isfinite(centre.x()) && std::isfinite(centre.y())))
        return QStringLiteral("it is not a number");
    if (std::hypot(dx, dy) > kMaxShiftMm)
        return QStringLiteral("a shift of %1 mm is more than the %2 mm a laser can be off")
            .arg(std::hypot(dx, dy), 0, 'f', 2)
            .arg(kMaxShiftMm);
    if (std::abs(degrees) > kMaxDegrees)
        return QStringLiteral("a turn of %1° is more than the %2° a laser can be off")
            .arg(degrees, 0, 'f', 3)
            .arg(kMaxDegrees);
    if (!(std::abs(scale - 1.0) <= kMaxScaleChange))
        return QStringLiteral("a scale of %1 is further from 1 than %2").arg(scale, 0, 'f', 4).arg(kMaxScaleChange);
    return QString();
}

QString LaserCorrection::describe() const
{
    return QStringLiteral("shift %1, %2 mm, turn %3°, scale %4 about (%5, %6)")
        .arg(dx, 0, 'f', 2)
        .arg(dy, 0, 'f', 2)
        .arg(degrees, 0, 'f', 3)
        .arg(scale, 0, 'f', 4)
        .arg(centre.x(), 0, 'f', 1)
        .arg(centre.y(), 0, 'f', 1);
}

// The centre is compared too, so two corrections that move every point alike but are held about
// different centres are unequal.
bool LaserCorrection::operator==(const LaserCorrection& other) const
{
    return dx == other.dx && dy == other.dy && degrees == other.degrees && scale == other.scale
        && centre == other.centre;
}
