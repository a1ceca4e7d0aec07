#pragma once

// A G-code program's path in machine coordinates, for drawing over the work area: straight moves (G0, G1)
// and arcs (G2, G3 by I and J or by R, drawn as chords of at most half a millimetre), absolute and relative
// coordinates (G90, G91), inches and millimetres (G20, G21), work coordinate systems (G54 to G59, G10 L2 Pn,
// G92) and returns to the origin (G28, G30, to machine 0, 0). A move burns when it is a G1, G2 or G3 with
// the laser on: M3 or M4 with S above 0 (S is modal; M5 or S0 switch it off). Comments in parentheses and
// after a semicolon are skipped; other words are read past.
//
// Arcs: a negative R takes the long way round (more than half a turn); an arc by I and J that ends where it
// starts is a full circle. An arc that bends less than a thousandth of a millimetre from its chord (a radius
// of 1e9 mm between near ends) is the straight move it is. An arc wider than any machine's travel (a circle
// of 1e9 mm) is not drawn: its line counts as unreadable, with the reason, and moves nothing.

#include <QPointF>
#include <QRectF>
#include <QString>
#include <atomic>
#include <vector>

struct ToolPathMove {
    QPointF from;
    QPointF to;
    bool burns = false;
    int line = 0; // 1-based program line
};

class ToolPath {
public:
    // Arcs whose own extent is wider or taller than this are refused (100 m: beyond any machine's travel).
    static constexpr double kWidestArcMm = 100000.0;

    // The head starts at machine 0, 0 in the first work coordinate system, with no offsets. Reading stops
    // soon after *cancelled becomes true; the path is then incomplete and says so (wasCancelled()).
    static ToolPath fromProgram(const QString& program, const std::atomic_bool* cancelled = nullptr);

    const std::vector<ToolPathMove>& moves() const { return path; }
    bool isEmpty() const { return path.empty(); }
    // Around every move, and around the burning moves alone (where the job lands); null when there are none.
    QRectF bounds() const { return allBounds; }
    QRectF burnBounds() const { return burningBounds; }
    int burningMoveCount() const { return burning; }
    // Lines that could not be read (a number that is none, an arc without its centre or wider than any
    // travel), and the first of them in words; such a line moves nothing.
    int unreadableLineCount() const { return unreadable; }
    QString firstProblem() const { return problem; }
    bool wasCancelled() const { return cancelledEarly; }

private:
    std::vector<ToolPathMove> path;
    QRectF allBounds;
    QRectF burningBounds;
    int burning = 0;
    int unreadable = 0;
    QString problem;
    bool cancelledEarly = false;
};
