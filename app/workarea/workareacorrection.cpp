/*
 * Maps the camera's raw frame onto a top-down view of the work area in view pixels. The map is a
 * chain: from view pixels to machine millimetres, then to where the laser burns, then to board
 * millimetres, onto the bed below the material's surface, into the undistorted picture by a
 * homography and through the lens model into the raw frame. measure finds the six markers in a
 * frame, fits the board-to-picture homography over them and judges it by its error and the
 * camera's height. adopt turns an accepted fit into a remap table that apply uses on each frame.
 * View and machine conversions all rest on machineRect and pxPerMm.
 */
#include "workareacorrection.h"

#include "rectify.h"

#include <cmath>
#include <limits>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace {
// Board millimetres: the work area's centre at (0, 0), x to the right and y down the picture.
constexpr double kHalfWidth = WorkAreaSettings::kWidthMm / 2;
constexpr double kHalfHeight = WorkAreaSettings::kHeightMm / 2;

// The board points without their z, in boardPoints' order, which inBoardOrder gives the found
// centres too.
std::vector<cv::Point2f> boardMarkers()
{
    std::vector<cv::Point2f> points;
    for (const cv::Point3f& p : Rectification::boardPoints())
        points.emplace_back(p.x, p.y);
    return points;
}

// A full perspective mapping, divided through by the third coordinate.
std::vector<cv::Point2f> project(const cv::Matx33d& homography, const std::vector<cv::Point2f>& points)
{
    std::vector<cv::Point2f> projected;
    cv::perspectiveTransform(points, projected, homography);
    return projected;
}

QString number(double value, int decimals) { return QString::number(value, 'f', decimals); }

// The camera's centre in board millimetres (x, y, and its height above the board), from the six markers seen
// in the undistorted picture of a pinhole camera; zeros when no pose comes of them.
cv::Vec3d cameraOver(const std::vector<cv::Point2f>& markers, const cv::Matx33d& camera)
{
    try {
        cv::Vec3d rvec, tvec;
        // No distortion coefficients are passed: the markers come from the undistorted picture and
        // the camera matrix is that picture's own.
        if (!cv::solvePnP(Rectification::boardPoints(), markers, camera, cv::noArray(), rvec, tvec, false,
                cv::SOLVEPNP_IPPE))
            return cv::Vec3d();
        cv::Matx33d rotation;
        cv::Rodrigues(rvec, rotation);
        // The camera's place in board coordinates is minus the inverse rotation applied to the
        // translation.
        const cv::Vec3d centre = -(rotation.t() * tvec);
        // The board's z grows away from the camera: a camera above it has a negative z.
        if (!cv::checkRange(centre) || !(centre[2] < 0))
            return cv::Vec3d();
        return cv::Vec3d(centre[0], centre[1], -centre[2]);
    } catch (const cv::Exception&) {
        return cv::Vec3d();
    }
}
}

cv::Matx33d WorkAreaCorrection::undistortedFromView() const
{
    // Read from right to left, the chain below is applied in that order to a view pixel. At 2 px
    // per mm, view (20, 10) is machine (left + 10, bottom - 5): view rows grow downwards, machine
    // y upwards.
    const QRectF area = machineRect();
    // View pixels to machine millimetres (the head's).
    const cv::Matx33d machineFromViewPx(1 / pxPerMm, 0, area.left(), 0, -1 / pxPerMm, area.bottom(), 0, 0, 1);
    // Where the laser burns for the head there.
    const LaserCorrection& laser = placement.laser;
    const double turn = laser.degrees * CV_PI / 180.0;
    const double c = std::cos(turn) * laser.scale, sn = std::sin(turn) * laser.scale;
    const double cx = laser.centre.x(), cy = laser.centre.y();
    // A turn by degrees and a scale about the laser's centre, then its shift: p' = R(p - centre) +
    // centre + (dx, dy). At 0 degrees and scale 1 it only shifts.
    const cv::Matx33d burnt(c, -sn, cx - c * cx + sn * cy + laser.dx, sn, c, cy - sn * cx - c * cy + laser.dy, 0, 0, 1);
    // Machine to board millimetres on the material's surface: the picture's millimetres, then centred.
    const double sx = placement.xRight ? 1 : -1, sy = placement.yUp ? -1 : 1;
    const cv::Matx33d boardFromMachine(
        sx, 0, -sx * placement.cornerX - kHalfWidth, 0, sy, -sy * placement.cornerY - kHalfHeight, 0, 0, 1);
    // The surface's point to the point of the bed on the same ray: away from the camera's foot.
    const double height = placement.materialMm;
    cv::Matx33d bedFromSurface = cv::Matx33d::eye();
    // The ray from the camera through a surface point meets the bed farther from the camera's
    // foot, by H / (H - h): with the camera 500 mm up and material 20 mm high, a point 240 mm from
    // the foot lands 250 mm from it. Left out for no material, or when no pose puts the camera
    // above it.
    if (height > 0 && fitInUse.camera[2] > height) {
        const double s = fitInUse.camera[2] / (fitInUse.camera[2] - height);
        bedFromSurface = cv::Matx33d(s, 0, (1 - s) * fitInUse.camera[0], 0, s, (1 - s) * fitInUse.camera[1], 0, 0, 1);
    }
    return fitInUse.undistortedFromBoard * bedFromSurface * boardFromMachine * burnt * machineFromViewPx;
}

WorkAreaCorrection::WorkAreaCorrection(const WorkAreaSettings& settings, const LensModel& lens, double scale)
    : placement(settings)
    , lensModel(lens)
    , pxPerMm(scale)
{
}

QString WorkAreaCorrection::scaleProblem(double scale)
{
    if (!std::isfinite(scale))
        return QStringLiteral("the scale %1 is not a finite number of pixels per millimetre").arg(scale);
    if (scale <= 0)
        return QStringLiteral("the scale %1 is not a positive number of pixels per millimetre").arg(scale);
    // Truncated as viewSize's int conversion is, so the limits apply to the view's real pixel
    // counts.
    const double width = std::trunc(WorkAreaSettings::kWidthMm * scale);
    const double height = std::trunc(WorkAreaSettings::kHeightMm * scale);
    if (height < 1)
        return QStringLiteral("the scale %1 gives a view of less than one row").arg(scale);
    // Beyond a million pixels a side the sides are not worth spelling out.
    if (width > 1e6)
        return QStringLiteral("the scale %1 is too large: it gives a view beyond 100 megapixels").arg(scale);
    if (width * height > kMaxViewPixels)
        return QStringLiteral("the scale %1 gives a view of %2 x %3 pixels, beyond 100 megapixels")
            .arg(scale)
            .arg(width, 0, 'f', 0)
            .arg(height, 0, 'f', 0);
    return QString();
}

cv::Size WorkAreaCorrection::viewSize() const
{
    if (!scaleProblem(pxPerMm).isEmpty())
        return cv::Size();
    return cv::Size(int(WorkAreaSettings::kWidthMm * pxPerMm), int(WorkAreaSettings::kHeightMm * pxPerMm));
}

// Each check returns the fit with its problem and ok false, keeping what was measured so far, such
// as the frame size and the number of markers found.
WorkAreaFit WorkAreaCorrection::measure(const cv::Mat& frame) const
{
    WorkAreaFit fit;
    fit.frameSize = frame.size();
    QString problem = lensModel.frameProblem(frame);
    if (problem.isEmpty() && frame.channels() != 3 && frame.channels() != 4)
        problem = QStringLiteral("the frame has %1 channels; the markers are looked for in colour frames").arg(frame.channels());
    if (problem.isEmpty())
        problem = scaleProblem(pxPerMm);
    if (!problem.isEmpty()) {
        fit.problem = problem;
        return fit;
    }
    std::vector<cv::Point2f> centres;
    try {
        // The markers are searched in the undistorted frame, so their centres are in the picture
        // the homography maps into.
        centres = Rectification::candidateCentres(Rectification::findMarkerCandidates(lensModel.undistort(frame)));
    } catch (const cv::Exception&) {
        fit.problem = QStringLiteral("Markers not looked for: the frame could not be undistorted and searched");
        return fit;
    } catch (const std::bad_alloc&) {
        fit.problem = QStringLiteral("Markers not looked for: there is not enough memory for the frame");
        return fit;
    }
    fit.markersFound = int(centres.size());
    // Exactly six: more candidates are rejected just as fewer are.
    if (centres.size() != 6) {
        fit.problem = QStringLiteral("Markers not found: %1 of the six seen").arg(centres.size());
        return fit;
    }
    fit.markers = Rectification::inBoardOrder(centres);
    const std::vector<cv::Point2f> board = boardMarkers();
    // Least squares over all six: no point is dropped as an outlier, so a misplaced marker shows as error.
    const cv::Mat homography = cv::findHomography(board, fit.markers, 0);
    if (homography.empty() || !cv::checkRange(homography)) {
        fit.problem = QStringLiteral("Markers found, but no plane fits them");
        return fit;
    }
    fit.undistortedFromBoard = cv::Matx33d(homography);
    // Each marker's distance from where the fitted plane puts it, in undistorted pixels, gives
    // both the root mean square and the worst error.
    const std::vector<cv::Point2f> back = project(fit.undistortedFromBoard, board);
    double sum = 0;
    for (size_t i = 0; i < back.size(); ++i) {
        const double e = cv::norm(back[i] - fit.markers[i]);
        sum += e * e;
        fit.worstErrorPx = std::max(fit.worstErrorPx, e);
    }
    fit.rmsErrorPx = std::sqrt(sum / double(back.size()));
    // Worked out before the checks below, so a rejected fit still reports the camera's place.
    fit.camera = cameraOver(fit.markers, lensModel.undistortedCameraMatrix(fit.frameSize));
    // Written as a negated comparison so that a NaN error counts as poor.
    if (!(fit.rmsErrorPx <= kPoorFitPx)) {
        fit.problem = QStringLiteral("Poor fit: the markers lie %1 px (root mean square) off the plane, at most %2 px")
                          .arg(number(fit.rmsErrorPx, 2), number(kPoorFitPx, 1));
        return fit;
    }
    // The camera must clear the material's top by kMinCameraClearanceMm. A camera height of zero
    // means solvePnP gave no pose, which takes the second message.
    const double clearance = placement.materialMm + kMinCameraClearanceMm;
    if (placement.materialMm > 0 && !(fit.camera[2] > clearance)) {
        fit.problem = fit.camera[2] > 0
            ? QStringLiteral("The markers put the camera %1 mm above the bed, too near for material %2 mm high")
                  .arg(number(fit.camera[2], 1), number(placement.materialMm, 1))
            : QStringLiteral("The markers give no camera pose, so material %1 mm high cannot be seen truly")
                  .arg(number(placement.materialMm, 1));
        return fit;
    }
    fit.ok = true;
    return fit;
}

double WorkAreaCorrection::errorAgainst(const WorkAreaFit& measured) const
{
    // Infinity when there is no fit to compare with or the markers are not all six.
    if (!hasFit() || measured.markers.size() != 6)
        return std::numeric_limits<double>::infinity();
    // The root mean square, in undistorted pixels, of how far the new markers lie from where the
    // adopted fit puts them.
    const std::vector<cv::Point2f> expected = project(fitInUse.undistortedFromBoard, boardMarkers());
    double sum = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const double e = cv::norm(expected[i] - measured.markers[i]);
        sum += e * e;
    }
    return std::sqrt(sum / double(expected.size()));
}

QString WorkAreaCorrection::lensSuspicion(const WorkAreaFit& fit, const QString& lens)
{
    // Only a fit that was accepted yet has an error above kSuspectLensPx raises the question.
    if (!fit.ok || fit.rmsErrorPx <= kSuspectLensPx)
        return QString();
    const QString named = lens == QLatin1String("constants") ? QStringLiteral("the camera's constants")
        : lens == QLatin1String("none")                      ? QStringLiteral("no lens")
                                                             : lens;
    return QStringLiteral("The markers fit %1 px (root mean square) through %2, where the camera's own lens "
                          "gives about 0.1 px: this lens may belong to another camera (calibrate this one)")
        .arg(fit.rmsErrorPx, 0, 'f', 2)
        .arg(named);
}

QPointF WorkAreaCorrection::machineFromView(QPointF view) const
{
    const QRectF area = machineRect();
    // viewFromMachine is its inverse; view row 0 lies at area.bottom(), the largest machine y of a
    // rectangle with positive height.
    return QPointF(area.left() + view.x() / pxPerMm, area.bottom() - view.y() / pxPerMm);
}

QPointF WorkAreaCorrection::viewFromMachine(QPointF machine) const
{
    const QRectF area = machineRect();
    return QPointF((machine.x() - area.left()) * pxPerMm, (area.bottom() - machine.y()) * pxPerMm);
}

QTransform WorkAreaCorrection::viewFromMachineTransform() const
{
    const QRectF area = machineRect();
    // The same mapping as viewFromMachine, in QTransform's (m11, m12, m21, m22, dx, dy) order.
    return QTransform(pxPerMm, 0, 0, -pxPerMm, -area.left() * pxPerMm, area.bottom() * pxPerMm);
}

bool WorkAreaCorrection::adopt(const WorkAreaFit& fit)
{
    if (!fit.ok)
        return false;
    const cv::Size size = viewSize();
    // The chain is built from the fit it is for; the one in use stays until the table is done.
    WorkAreaCorrection chain(*this);
    chain.fitInUse = fit;
    const cv::Matx33d undistortedFromViewPx = chain.undistortedFromView();
    // Every view pixel through machine and board millimetres into the undistorted picture and through the lens
    // into the raw frame, a band of rows at a time: only the finished table is as large as the view.
    constexpr int kBand = 64;
    cv::Mat coordinates, weights;
    try {
        coordinates.create(size, CV_16SC2);
        weights.create(size, CV_16UC1);
        std::vector<cv::Point2f> view;
        std::vector<cv::Point2f> undistorted;
        for (int top = 0; top < size.height; top += kBand) {
            const int rows = std::min(kBand, size.height - top);
            view.clear();
            view.reserve(size_t(rows) * size_t(size.width));
            for (int r = top; r < top + rows; ++r) {
                for (int c = 0; c < size.width; ++c)
                    view.emplace_back(float(c), float(r));
            }
            // Integer view coordinates, one per pixel, row by row.
            cv::perspectiveTransform(view, undistorted, undistortedFromViewPx);
            const std::vector<cv::Point2f> raw = lensModel.rawFromUndistorted(undistorted);
            // The band's raw points, row after row, seen as a rows × width two-channel float image
            // without copying.
            const cv::Mat band(rows, size.width, CV_32FC2, const_cast<cv::Point2f*>(raw.data()));
            cv::Mat bandXY = coordinates.rowRange(top, top + rows), bandWeights = weights.rowRange(top, top + rows);
            // Fixed-point maps, integer coordinates and an interpolation index, the form remap
            // takes without converting them on every frame.
            cv::convertMaps(band, cv::noArray(), bandXY, bandWeights, CV_16SC2);
        }
    } catch (const std::bad_alloc&) {
        return false; // no room for the table: the one in use stays
    } catch (const cv::Exception&) {
        return false;
    }
    // Assigned only after every band succeeded, so a failure leaves the old table and fit in use.
    tableXY = coordinates;
    tableFraction = weights;
    fitInUse = fit;
    return true;
}

cv::Mat WorkAreaCorrection::apply(const cv::Mat& frame) const
{
    // An empty picture unless a fit is in use, the frame has the size the table was built for and
    // its depth is 8 bits.
    if (!hasFit() || frame.size() != fitInUse.frameSize || frame.depth() != CV_8U)
        return cv::Mat();
    cv::Mat view;
    // View pixels that fall outside the frame come out black.
    cv::remap(frame, view, tableXY, tableFraction, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return view;
}

cv::Point2f WorkAreaCorrection::rawFromMachine(QPointF machine) const
{
    // The same chain as the table, for one point: view pixel, undistorted picture, raw frame.
    const QPointF view = viewFromMachine(machine);
    const std::vector<cv::Point2f> undistorted
        = project(undistortedFromView(), { cv::Point2f(float(view.x()), float(view.y())) });
    return lensModel.rawFromUndistorted(undistorted).front();
}
