#pragma once

// Finds the work area's six printed markers (three nested squares each) in a camera picture, estimates the
// marker board's pose with a distortion-free pinhole camera centred on a 1600 x 1200 frame, and warps the
// picture so that the 300 x 198 rectangle of the work area is seen straight from above at the chosen scale,
// in the marker plane or lifted toward the camera by a height. Without six markers it fails, returning the
// picture with the candidates it found drawn in.

#include <QImage>
#include <opencv2/core.hpp>
#include <vector>

// How well the pose fits: the six markers projected back with the found pose, against where they were found.
struct RectificationReport {
    int markersFound = 0;
    double rmsErrorPx = 0; // root mean square of the six reprojection errors, in camera pixels
    double worstErrorPx = 0;
    cv::Vec3d rvec; // the board's rotation (Rodrigues vector) and translation in the pose camera's frame
    cv::Vec3d tvec;
};

namespace Rectification {
// The largest output accepted, in pixels: a larger scale fails before anything is allocated.
constexpr double kMaxOutputPixels = 100e6;
// The pose camera.
cv::Mat cameraMatrix();
// The six markers on the board, in the order top left, top right, middle left, middle right, bottom left,
// bottom right.
std::vector<cv::Point3f> boardPoints();
// Whether three nested contour areas (inner, middle, outer) are a marker's: 9 : 25 : 49 within the band.
bool areasMatchMarker(double inner, double middle, double outer);
// cv::findContours(binary, contours, hierarchy, RETR_TREE, CHAIN_APPROX_SIMPLE) for an 8-bit picture of 0 and
// non-zero, contour for contour and in the same order, built without OpenCV's parent search, whose time grows
// with the square of the number of contours. False (and nothing) when a contour cannot be placed.
bool contourTreeFromList(const cv::Mat& binary, std::vector<std::vector<cv::Point>>& contours,
    std::vector<cv::Vec4i>& hierarchy);
// The same tree, from contourTreeFromList on busy pictures (more than kBusyEdgesPerPixel changes between
// neighbours along the rows) and from OpenCV otherwise.
constexpr double kBusyEdgesPerPixel = 0.2;
void findContourTree(const cv::Mat& binary, std::vector<std::vector<cv::Point>>& contours,
    std::vector<cv::Vec4i>& hierarchy);
// The markers' outermost squares in a camera picture (8-bit, 3 or 4 channels): for each innermost contour
// of the adaptive threshold's tree, in contour order, its grandparent when the three areas match a marker's;
// with more than six, the three leftmost and the three rightmost by their first point.
std::vector<std::vector<cv::Point>> findMarkerCandidates(const cv::Mat& image);
// Each candidate's centre (the centroid of its outline), in candidate order.
std::vector<cv::Point2f> candidateCentres(const std::vector<std::vector<cv::Point>>& candidates);
// Six centres in the order of boardPoints(): top to bottom by y (a stable sort), then left before right
// within each pair of rows.
std::vector<cv::Point2f> inBoardOrder(const std::vector<cv::Point2f>& six);
}

// The rectified view, trunc(300 * scale) x trunc(198 * scale) with the input's type, and ok true; or, with
// ok false, the input itself with the candidates drawn in (fewer than six markers), or the input untouched
// (a scale that is not a finite positive number, an output of less than one row (scale below 1/198), or one
// beyond 100 megapixels). report, when given, receives the fit.
cv::Mat rectifyFromMarkers(const cv::Mat& image, float scale, float height, bool& ok,
    RectificationReport* report = nullptr);
// The same on a QImage; the caller's image is never modified.
QImage rectifyImage(const QImage& image, double scale, double height, bool& ok, RectificationReport* report = nullptr);
