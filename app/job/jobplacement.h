#pragma once

// A job placed on the bed: a G-code program turned about a point of its design and moved so that the point
// lands where the operator put it, rewritten so that every coordinate the machine receives is the placed one.
// The file is never rewritten; the placement belongs to the job. Before anything is sent, every point the
// placed job passes (arcs included) must lie within the machine's travel.
//
// What is rewritten: X and Y of G0 to G3 in absolute (G90) and relative (G91) mode, the centre offsets I and J
// of arcs (turned with the design; R is kept, as turning keeps the radius and the direction), in millimetres or
// inches (G20: the numbers stay in inches). A move that gives only X or only Y is written with both, since a
// turned move changes both. The motion mode, the distance mode and the units carry from line to line; comments
// and every other word are kept as they stand.
//
// What is refused, by name, rather than guessed: G53 (machine coordinates, which a placement cannot move), G92
// and G10 (offsets set by the program), G68 (its own rotation), G55 to G59 (another work coordinate system),
// G28 and G30 with coordinates (their intermediate point), G18 and G19 (arcs in another plane), G90.1 (arc
// centres as absolute coordinates), and any move from where the head stands before the program has given
// both X and Y (a relative move, an arc, a move of X or Y alone), or after a return home (G28, G30): it would
// start wherever the head happens to be, which no placement can move.

#include <QPointF>
#include <QRectF>
#include <QString>
#include <QTransform>
#include <optional>

struct JobPlacement {
    double angleDegrees = 0.0; // counter-clockwise, about the anchor
    QPointF anchor; // the design's point (mm) that lands on the target
    QPointF target; // where it lands, machine mm

    // Where a point of the design lands.
    QPointF map(QPointF design) const;
    bool isIdentity() const { return angleDegrees == 0.0 && anchor == target; }
    // Design millimetres to machine millimetres, as map() does.
    QTransform transform() const;
    bool operator==(const JobPlacement& other) const
    {
        return angleDegrees == other.angleDegrees && anchor == other.anchor && target == other.target;
    }
    bool operator!=(const JobPlacement& other) const { return !(*this == other); }
};

struct PlacedProgram {
    QString text; // the program as placed; empty when refused
    QString problem; // why it was refused, naming the line; empty when placed
    QRectF bounds; // around every point the placed job passes, machine mm
};

namespace Placement {
// The texts the command lines take: a point "X,Y" in millimetres, and an angle in degrees from -360 to 360;
// nothing for a text that is neither.
std::optional<QPointF> pointFromText(const QString& text);
std::optional<double> angleFromText(const QString& text);
// The machine's travel: X 0 to 300 mm, Y 0 to 198 mm.
QRectF travel();
// The design's own box: around every point the program passes, before it is placed (mm).
QRectF designBounds(const QString& program, QString* problem = nullptr);
// The program rewritten for the placement, checked against the travel.
PlacedProgram place(const QString& program, const JobPlacement& placement);
// The frame around a design's box as placed: the laser switched off (M5), then rapid moves to the box's four
// corners in turn and back to the first, checked against the travel like any placed job.
PlacedProgram frame(const QRectF& box, const JobPlacement& placement);
}
