#pragma once

// The camera's frame as the work area in machine millimetres. A fit finds the six markers in the undistorted
// frame and the board plane's homography to them; adopting a fit composes the lens, that homography and the
// work area's place in machine coordinates into one lookup table, so that each frame after costs a single
// remap of the raw frame. The view shows machine X to the right and Y up, at a chosen number of pixels per
// millimetre: view pixel (c, r) is machine point (left + c / scale, top - r / scale), where left and top are
// the work area's smallest X and largest Y.
//
// The view shows the plane of the material's surface (the setting's material height above the bed): a camera
// sees a point raised toward it where the ray through it meets the bed further out from the camera's foot, by
// height / (camera height - height). With a laser correction in the setting, each view point is shown where the
// laser burns when the head is sent to it, so that the view's millimetres are the head's.
//
// measure() only reads and may run on a worker thread while the owner applies the table in use.

#include "lensmodel.h"
#include "workareasettings.h"

#include <QPointF>
#include <QRectF>
#include <QString>
#include <QTransform>
#include <opencv2/core.hpp>
#include <vector>

// One look at the markers.
struct WorkAreaFit {
    bool ok = false;
    QString problem; // why the fit cannot be used, in words; empty when ok
    int markersFound = 0;
    double rmsErrorPx = 0; // the six markers against the fitted plane, in undistorted pixels
    double worstErrorPx = 0;
    std::vector<cv::Point2f> markers; // the six centres, undistorted pixels, in the board's order
    cv::Matx33d undistortedFromBoard = cv::Matx33d::eye(); // board millimetres to undistorted pixels
    cv::Size frameSize;
    // The camera's centre over the board: x and y in board millimetres, and its height above the board (mm),
    // from the markers' pose through the lens's camera matrix; the height is 0 when no pose could be had.
    cv::Vec3d camera;
};

class WorkAreaCorrection {
public:
    // A fit whose root mean square error exceeds this is poor and is not adopted.
    static constexpr double kPoorFitPx = 2.0;
    // The fit in use is due for a refit when its error on a new frame's markers exceeds this.
    static constexpr double kDriftPx = 1.5;
    // Through the camera's own lens the six markers fit within about 0.1 px (root mean square); a fit worse
    // than this says the lens in use is not that camera's, though the fit is still used.
    static constexpr double kSuspectLensPx = 0.5;
    static constexpr double kDefaultScale = 2.0;
    static constexpr double kMaxViewPixels = 100e6;
    // A camera that the markers put nearer the bed than the material's surface plus this cannot show it.
    static constexpr double kMinCameraClearanceMm = 20.0;

    WorkAreaCorrection(const WorkAreaSettings& settings, const LensModel& lens, double pxPerMm = kDefaultScale);

    // Why a fit made through the lens named lens (a setting: "none", "constants" or a calibration file) casts
    // doubt on that lens, in words; empty when it fits as a camera's own lens does.
    static QString lensSuspicion(const WorkAreaFit& fit, const QString& lens);

    // Why a scale cannot make a view (not a finite positive number, less than one row, beyond 100 megapixels),
    // or empty. A correction made with such a scale never fits.
    static QString scaleProblem(double pxPerMm);

    // The markers in a raw frame (8-bit, 3 or 4 channels, the lens's frame size).
    WorkAreaFit measure(const cv::Mat& frame) const;
    // Builds the table for a good fit and keeps it; a fit that is not ok, or a table there is no memory for,
    // changes nothing and returns false.
    bool adopt(const WorkAreaFit& fit);
    bool hasFit() const { return !tableXY.empty(); }
    // The fit in use.
    const WorkAreaFit& currentFit() const { return fitInUse; }
    // The fit in use against a new frame's markers: the root mean square distance, in undistorted pixels,
    // between where it puts the six and where they were found; infinity when the new look found no six.
    double errorAgainst(const WorkAreaFit& measured) const;

    // The view of a raw frame through the table in use: view size, the frame's type, 0 where the work area
    // lies outside the frame. Empty without a fit or for a frame of another size or type than the fit's.
    cv::Mat apply(const cv::Mat& frame) const;

    double scale() const { return pxPerMm; }
    cv::Size viewSize() const;
    const WorkAreaSettings& settings() const { return placement; }
    const LensModel& lens() const { return lensModel; }
    QRectF machineRect() const { return placement.machineRect(); }
    // The view's pixel at column c, row r shows the machine point machineFromView(c, r): the point its centre
    // stands for, as the table samples it. Fractions of a pixel map the same way.
    QPointF machineFromView(QPointF viewPx) const;
    // Undistorted pixels of the view's pixel (c, r) under the fit in use: the whole chain above as one
    // homography.
    cv::Matx33d undistortedFromView() const;
    QPointF viewFromMachine(QPointF machine) const;
    QTransform viewFromMachineTransform() const;
    // Where a machine point lies in the raw frame under the fit in use (for drawing on the frame itself).
    cv::Point2f rawFromMachine(QPointF machine) const;

    // The table: fixed-point coordinates (CV_16SC2) and interpolation weights (CV_16UC1), as cv::remap takes.
    const cv::Mat& tableCoordinates() const { return tableXY; }
    const cv::Mat& tableWeights() const { return tableFraction; }

private:

    WorkAreaSettings placement;
    LensModel lensModel;
    double pxPerMm;
    WorkAreaFit fitInUse;
    cv::Mat tableXY;
    cv::Mat tableFraction;
};
