#pragma once

// Black-and-white and vector forms of an image: Otsu binarization, and the outlines of the dark shapes as
// closed polygons in the image's pixel coordinates (traced at a working size of 2048 pixels on the longer
// side, simplified relative to their total length), as a QPainterPath or as SVG for a laser program.

#include "edgetracing.h" // PolygonF

#include <QByteArray>
#include <QImage>
#include <QPainterPath>
#include <QSize>
#include <opencv2/core.hpp>
#include <vector>

using Polygon = std::vector<cv::Point>;

// A single-channel image of 0 and 255, split at Otsu's threshold.
cv::Mat binarizeOtsu(const cv::Mat& image);
QImage binarizeImage(const QImage& image);

// The outlines of the dark shapes. levels 0: every outline; n > 0: nesting levels 0 to n - 1 (0 the
// outermost); negative: none. traceOutlinesAt gives them to a fraction of a pixel, each point where the
// pixel whose centre it is lies (column x, row y): the working size's pixel centres mapped back onto the
// image's, not its corners. traceOutlines rounds them to whole pixels.
std::vector<PolygonF> traceOutlinesAt(const cv::Mat& image, int levels);
std::vector<Polygon> traceOutlines(const cv::Mat& image, int levels);
// Appends, from contour index, the chain of its siblings and then their children (the last sibling's first),
// down to the level limit. Iterative, so that thousands of contours cannot exhaust the stack.
void collectContourLevels(const std::vector<cv::Vec4i>& hierarchy, std::vector<int>& list, int index, int level, int limit);
QPainterPath outlinePath(const QImage& image, int levels);

// The polygons as an SVG document: one closed hairline path per polygon ("outline0", "outline1", ... in list
// order). With mmPerPixel 0 the coordinates and view box are the image's pixels; otherwise millimetres, with
// the document's width and height in mm.
QByteArray outlinesToSvg(const std::vector<Polygon>& polygons, QSize imageSize, double mmPerPixel = 0.0);
