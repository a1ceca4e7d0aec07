#pragma once

// A G-code program's path in machine coordinates, for drawing over the work area: straight moves (G0, G1)
// and arcs (G2, G3 by I and J or by R, drawn as chords of at most half a millimetre), absolute and relative
// coordinates (G90, G91), inches and millimetres (G20, G21), work coordinate systems (G54 to G59, G10 L2 Pn,
// G92) and returns to the origin (G28, G30, to machine 0, 0). A move burns when it is a G1, G2 or G3 with
// the laser on: M3 or M4 with S above 0 (S is modal; M5 or S0 switch it off). Comments in parentheses and
// after a semicolon are skipped; other words are read past.

#include <QPointF>
#include <QRectF>
#include <QString>
#include <vector>

struct ToolPathMove {
    QPointF from;
    QPointF to;
    bool burns = false;
    int line = 0; // 1-based program line
};

class ToolPath {
public:
    // The head starts at machine 0, 0 in the first work coordinate system, with no offsets.
    static ToolPath fromProgram(const QString& program);

    const std::vector<ToolPathMove>& moves() const { return path; }
    bool isEmpty() const { return path.empty(); }
    // Around every move, and around the burning moves alone (where the job lands); null when there are none.
    QRectF bounds() const { return allBounds; }
    QRectF burnBounds() const { return burningBounds; }
    int burningMoveCount() const { return burning; }
    // Lines that could not be read (a number that is none, an arc without its centre), and the first of them
    // in words; such a line moves nothing.
    int unreadableLineCount() const { return unreadable; }
    QString firstProblem() const { return problem; }

private:
    std::vector<ToolPathMove> path;
    QRectF allBounds;
    QRectF burningBounds;
    int burning = 0;
    int unreadable = 0;
    QString problem;
};
