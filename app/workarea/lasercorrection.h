#pragma once

// Where the laser burns against where the head's coordinates say, as a burn-and-check measured it through the
// camera: the head sent to machine point p burns at
//
//     centre + scale * R(degrees) * (p - centre) + (dx, dy)
//
// with R turning counter-clockwise (X toward Y) and centre a fixed machine point, the work area's centre when a
// check measures it, so that dx and dy read as the shift in the middle of the bed. A camera whose view is
// corrected by it shows each point where the head must be sent to burn there.

#include <QPointF>
#include <QString>

struct LaserCorrection {
    double dx = 0.0; // mm
    double dy = 0.0; // mm
    double degrees = 0.0; // counter-clockwise
    double scale = 1.0;
    QPointF centre; // machine mm

    // The most a believable correction shifts, turns or scales: beyond these the marks were not the laser's.
    static constexpr double kMaxShiftMm = 20.0;
    static constexpr double kMaxDegrees = 5.0;
    static constexpr double kMaxScaleChange = 0.05;

    // Where the head sent to head burns, and where to send the head to burn at burnt.
    QPointF burntAt(QPointF head) const;
    QPointF headFor(QPointF burnt) const;
    bool isIdentity() const;
    // The same correction about another centre.
    LaserCorrection about(QPointF otherCentre) const;
    // This correction, then a residual measured through a view already corrected by this one: the whole
    // correction, about the residual's centre.
    LaserCorrection then(const LaserCorrection& residual) const;
    // Why it cannot be a laser's (not finite, beyond the limits above), in words; empty when it can.
    QString problem() const;
    // "shift 0.80, -0.60 mm, turn 0.300°, scale 1.0000 about (150.0, 99.0)".
    QString describe() const;

    bool operator==(const LaserCorrection& other) const;
    bool operator!=(const LaserCorrection& other) const { return !(*this == other); }
};
