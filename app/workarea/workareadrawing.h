#pragma once

// What is drawn over the corrected work area, the same in the window and in lensmark-tool's pictures: a
// program's path (burning moves in solid red, travel in thin dashed blue) with the box around its burning
// moves and that box's size, and the traced outlines of the work area as SVG in machine millimetres.

#include "toolpath.h"

#include <QByteArray>
#include <QPointF>
#include <QRectF>
#include <QTransform>
#include <atomic>
#include <vector>

class QPainter;

// Paints the path through viewFromMachine (machine millimetres to the painter's coordinates); line widths
// stay the same on screen whatever the transform. What is drawn costs what the picture can show, not what
// the program holds: moves outside the painter's device are left out, and consecutive moves of one kind
// that lie within a tenth of a pixel of one straight line, with gaps of at most half a pixel, are drawn as
// that line (a raster row of thousands of moves is one line). Stops soon after *cancelled becomes true.
// withBox draws the box around the burning moves and its size too (the window draws the placed job's box
// itself).
void paintToolPath(QPainter& painter, const ToolPath& path, const QTransform& viewFromMachine,
    const std::atomic_bool* cancelled = nullptr, bool withBox = true);

// Closed polygons in machine millimetres as an SVG document whose user unit is the millimetre: one hairline
// path per polygon ("outline0", "outline1", ...) with the machine coordinates as they are and no transform,
// the view box and the document's width and height (in mm) those of the machine rectangle.
QByteArray machineOutlinesSvg(const std::vector<std::vector<QPointF>>& polygons, const QRectF& machineRect);
