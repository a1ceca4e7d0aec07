#pragma once

// What the camera scene's own source files share, and nothing else includes: the board as the texture the
// camera samples (its scale and extent, and the helpers that draw on it in board millimetres; made in
// scenetexture.cpp, a drawing laid on it in scenedrawing.cpp) and a pose's rotation (checkerboardposes.cpp).

#include <opencv2/core.hpp>
#include <vector>

namespace scenedetail {

// The board is drawn at a little more than the camera's own scale (about 3.6 px per mm at the centre), so
// that the warp into the camera picture only ever shrinks it and keeps the finest strokes.
constexpr double pxPerMm = 4.0;
// The drawn sheet, in board millimetres; larger than the pinhole view so that only the fisheye lens, which
// sees further out, shows the table around it.
inline const cv::Rect2d sheet(-300.0, -220.0, 600.0, 440.0);
// Nothing but the marker is drawn this close to its edge, so that no stroke touches its outer square and the
// rectification sees the squares alone.
constexpr double markerClearance = 8.0;
// What the camera sees off the board. Blue, green, red.
inline const cv::Scalar tableColour(52, 58, 66);
// Lines and polygons are placed to a sixteenth of a texture pixel.
constexpr int subpixelBits = 4;

// Continuous texture coordinates of a board point; pixel (i, j) of the texture covers the board square
// whose centre is at texture coordinates (i, j).
cv::Point2d toTexture(cv::Point2d mm);
// A rectangle of the board, in board millimetres, in texture coordinates.
cv::Rect2d textureBounds(const cv::Rect2d& mm);
// Texture pixels to board millimetres, as a homography.
cv::Matx33d boardFromTexture();
// The square around a marker that nothing else may touch, in board millimetres.
cv::Rect2d keepClear(const cv::Point3f& centre);
// The bounding box of points, grown by margin all round.
cv::Rect2d bounds(const std::vector<cv::Point2d>& points, double margin);
// A point in texture coordinates in the fixed-point form of cv::line and cv::fillConvexPoly with subpixelBits.
cv::Point shifted(cv::Point2d texture);
// A filled convex polygon on the board texture, its corners in board millimetres; it must keep clear of the
// markers.
void drawPolygon(cv::Mat& board, const std::vector<cv::Point2d>& corners, const cv::Scalar& colour);
// A straight stroke with round ends, as one convex outline.
std::vector<cv::Point2d> capsule(cv::Point2d from, cv::Point2d to, double radius);
// The part of a segment inside a rectangle (Liang and Barsky's clipping); false if none is.
bool clipSegment(cv::Point2d& from, cv::Point2d& to, const cv::Rect2d& box);
// The board texture: the print, the six markers and, where it lies on the board, a sheet of material (machine
// millimetres; empty: none) over the print.
cv::Mat drawBoard(const cv::Rect2d& material);
// Lays a picture (8-bit grey, BGR or BGRA) over the board texture with its top-left corner at topLeft and
// widthMm wide, in board millimetres, its alpha over what lies beneath; only the part on the board is drawn
// (scenedrawing.cpp).
void drawPicture(cv::Mat& board, const cv::Mat& picture, cv::Point2d topLeft, double widthMm);

// The rotation matrix of a Rodrigues vector.
cv::Matx33d rotationOf(const cv::Vec3d& rvec);

} // namespace scenedetail
