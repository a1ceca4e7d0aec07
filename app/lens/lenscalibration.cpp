/*
 * Collects views of a chessboard, fits a fisheye lens model to them, and reads and writes the
 * result as YAML. Each view comes either from a picture (addView, which finds the corners) or as
 * ready-made corners (addCorners); both go through keep. keep stores the corners and marks the
 * grid cells of the frame they fall in. The first view fixes the frame size and every later view
 * must match it. calibrate then needs enough views with corners, every cell covered and enough
 * distinct poses. It fits with OpenCV's fisheye model, leaving out a view each time the fit's
 * condition check throws. parse runs CalibrationFile's checks on the text before OpenCV's reader
 * sees it, then reads each field with its own checks.
 */
#include "lenscalibration.h"

#include "calibrationfile.h"
#include "fisheye.h"
#include "picturefile.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace {
// Board corners in millimetres on the z = 0 plane, row by row, in the same order as the found
// corners (index r * width + c); for 9 columns and 25 mm squares, point 10 is (25, 25, 0).
std::vector<cv::Point3d> boardPoints(cv::Size innerCorners, double square)
{
    std::vector<cv::Point3d> points;
    for (int r = 0; r < innerCorners.height; ++r) {
        for (int c = 0; c < innerCorners.width; ++c)
            points.emplace_back(c * square, r * square, 0.0);
    }
    return points;
}

// Why the camera matrix and coefficients of a fit or a file cannot be the camera's, or empty.
QString implausible(const cv::Matx33d& k, const cv::Vec4d& d, cv::Size frame) { return fisheyeLensProblem(k, d, frame); }

// Projects the board through the fitted pose and lens and returns this view's rms pixel error. It
// also adds the view's sum of squared errors to *squares, so the caller can form the overall rms;
// for 4 corners each 1 px off, sum is 4 and the rms is 1. found must hold as many points as
// object.
double viewRms(const std::vector<cv::Point3d>& object, const std::vector<cv::Point2d>& found, const cv::Vec3d& rvec,
    const cv::Vec3d& tvec, const cv::Matx33d& k, const cv::Vec4d& d, double* squares)
{
    std::vector<cv::Point2d> projected;
    cv::fisheye::projectPoints(object, projected, rvec, tvec, k, d);
    double sum = 0.0;
    for (size_t i = 0; i < found.size(); ++i) {
        const cv::Point2d e = projected[i] - found[i];
        sum += e.dot(e);
    }
    *squares += sum;
    return std::sqrt(sum / double(found.size()));
}
}

// Every cell starts uncovered. size stays empty until the first view is accepted.
LensCalibration::LensCalibration(cv::Size corners, double squareMm)
    : innerCorners(corners)
    , square(squareMm)
    , cells(size_t(kGridColumns * kGridRows), false)
{
}

// Returns whether the board was seen. A picture of the right kind is kept as a view even when the
// board is not found, with no corners, so viewCount counts pictures offered and foundCount those
// that showed the board.
bool LensCalibration::addView(const cv::Mat& picture, QString* problem)
{
    if (picture.empty() || picture.depth() != CV_8U || (picture.channels() != 1 && picture.channels() != 3
            && picture.channels() != 4)) {
        if (problem)
            *problem = QStringLiteral("the picture is empty or not 8-bit grey or colour");
        return false;
    }
    // The first acceptable picture fixes the frame size, whether or not the board is found in it.
    if (size.empty())
        size = picture.size();
    if (picture.size() != size) {
        if (problem)
            *problem = QStringLiteral("the picture is %1 x %2 pixels; the views so far are %3 x %4")
                .arg(picture.cols)
                .arg(picture.rows)
                .arg(size.width)
                .arg(size.height);
        return false;
    }
    // The board size is checked on each call because the constructor takes it unchecked.
    const QString board = boardProblem(innerCorners);
    if (!board.isEmpty()) {
        if (problem)
            *problem = board;
        return false;
    }
    std::vector<cv::Point2f> found;
    bool seen = false;
    try {
        // For three or four channels, cvtColor gives grey a new one-channel buffer because the
        // type differs, so the caller's picture is left as it is.
        cv::Mat grey = picture;
        if (picture.channels() == 3)
            cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
        else if (picture.channels() == 4)
            cv::cvtColor(picture, grey, cv::COLOR_BGRA2GRAY);
        seen = findBoard(grey, innerCorners, &found);
    } catch (const cv::Exception&) {
        if (problem)
            *problem = QStringLiteral("the board could not be looked for in the picture");
        return false;
    } catch (const std::bad_alloc&) {
        if (problem)
            *problem = QStringLiteral("there is not enough memory to look for the board");
        return false;
    } catch (const std::exception&) {
        if (problem)
            *problem = QStringLiteral("the board could not be looked for in the picture");
        return false;
    }
    // On failure findBoard cleared found, so an empty view is recorded.
    keep(std::move(found));
    return seen;
}

// Each finite corner marks the cell it falls in. With four columns in a 1280-pixel frame, x = 700
// gives int(700 * 4 / 1280) = 2. The clamp keeps x at or past the right edge in the last cell.
// Non-finite corners mark nothing but are still stored with the view. size must already be set.
void LensCalibration::keep(std::vector<cv::Point2f> found)
{
    for (const cv::Point2f& p : found) {
        if (!(std::isfinite(p.x) && std::isfinite(p.y)))
            continue;
        const int c = std::clamp(int(p.x * kGridColumns / size.width), 0, kGridColumns - 1);
        const int r = std::clamp(int(p.y * kGridRows / size.height), 0, kGridRows - 1);
        cells[size_t(r * kGridColumns + c)] = true;
    }
    views.push_back(std::move(found));
}

// Corners found elsewhere are taken as they are; only the frame size and the count are checked,
// and the first such view fixes the frame size just as a picture does.
bool LensCalibration::addCorners(const std::vector<cv::Point2f>& corners, cv::Size frameSize, QString* problem)
{
    const auto refuse = [&](const QString& why) {
        if (problem)
            *problem = why;
        return false;
    };
    if (frameSize.width <= 0 || frameSize.height <= 0)
        return refuse(QStringLiteral("the frame of %1 x %2 pixels is empty").arg(frameSize.width).arg(frameSize.height));
    if (!size.empty() && frameSize != size)
        return refuse(QStringLiteral("the frame is %1 x %2 pixels; the views so far are %3 x %4")
                          .arg(frameSize.width)
                          .arg(frameSize.height)
                          .arg(size.width)
                          .arg(size.height));
    const size_t expected = size_t(innerCorners.area());
    if (corners.size() != expected)
        return refuse(QStringLiteral("%1 corners were given; the board has %2").arg(corners.size()).arg(expected));
    // Set before keep, which divides by size to find the cells.
    size = frameSize;
    keep(corners);
    return true;
}

// Empty when the board fits the finder's range, otherwise the reason with the allowed range.
QString LensCalibration::boardProblem(cv::Size corners)
{
    if (corners.width < kMinBoardCorners || corners.height < kMinBoardCorners || corners.width > kMaxBoardCorners
        || corners.height > kMaxBoardCorners)
        return QStringLiteral("a board of %1 x %2 inner corners cannot be used: the board finder needs %3 to %4 "
                              "inner corners each way")
            .arg(corners.width)
            .arg(corners.height)
            .arg(kMinBoardCorners)
            .arg(kMaxBoardCorners);
    return QString();
}

// Returns false and clears *corners unless every inner corner is found.
bool LensCalibration::findBoard(const cv::Mat& grey, cv::Size innerCorners, std::vector<cv::Point2f>* corners)
{
    // The board is looked for at half size, where the finder takes a quarter of the time, and its corners are
    // then refined on the full picture to a fraction of a pixel.
    cv::Mat half;
    cv::pyrDown(grey, half);
    std::vector<cv::Point2f> found;
    // The count check also guarantees that the spacing loop below indexes only found corners.
    if (!cv::findChessboardCornersSB(half, innerCorners, found, cv::CALIB_CB_NORMALIZE_IMAGE)
        || found.size() != size_t(innerCorners.area())) {
        corners->clear();
        return false;
    }
    // The refinement window (2 w + 1 pixels wide) spans about half the smallest distance between neighbouring
    // corners, w within 2 to 10 pixels.
    double spacing = 1e9;
    for (int r = 0; r < innerCorners.height; ++r) {
        for (int c = 0; c + 1 < innerCorners.width; ++c)
            spacing = std::min(spacing, cv::norm(found[size_t(r * innerCorners.width + c + 1)] - found[size_t(r * innerCorners.width + c)]));
    }
    // A half-size pixel covers two full-size pixels, so its centre x maps to 2x + 0.5: a corner at
    // 100.0 lands at 200.5.
    for (cv::Point2f& p : found)
        p = p * 2.0f + cv::Point2f(0.5f, 0.5f);
    // cornerSubPix takes the half-width w. Corners 12 px apart at half size (24 px on the full
    // picture) give w = 6, a 13-pixel window. Corners 30 px apart give 15, clamped to 10.
    const int window = std::clamp(int(spacing * 0.5), 2, 10); // spacing is at half size
    cv::cornerSubPix(grey, found, cv::Size(window, window), cv::Size(-1, -1),
        cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 40, 0.001));
    *corners = std::move(found);
    return true;
}

// Counts the views in which corners were found or given.
int LensCalibration::foundCount() const
{
    return int(std::count_if(views.begin(), views.end(), [](const auto& v) { return !v.empty(); }));
}

// column and row must lie within the grid; nothing checks them here.
bool LensCalibration::covered(int column, int row) const { return cells[size_t(row * kGridColumns + column)]; }

// The names cover three rows and four columns; row and column must index these arrays.
QString LensCalibration::cellName(int column, int row)
{
    static const char* const rows[] = { "top", "middle", "bottom" };
    static const char* const columns[] = { "left", "centre left", "centre right", "right" };
    return QStringLiteral("%1 %2").arg(QLatin1String(rows[row]), QLatin1String(columns[column]));
}

// Lists cells row by row from the top, as the message in calibrate shows them.
QStringList LensCalibration::uncoveredCells() const
{
    QStringList names;
    for (int r = 0; r < kGridRows; ++r) {
        for (int c = 0; c < kGridColumns; ++c) {
            if (!covered(c, r))
                names << cellName(c, r);
        }
    }
    return names;
}

// These are only the first two checks of calibrate. A true result does not promise the fit
// succeeds: it can still fail on repeated poses, degenerate views, an implausible lens or too
// large an error.
bool LensCalibration::enough() const { return foundCount() >= kMinViews && uncoveredCells().isEmpty(); }

// problem must not be null; result is written only when every check passes.
bool LensCalibration::calibrate(LensCalibrationResult* result, QString* problem) const
{
    if (foundCount() < kMinViews) {
        *problem = QStringLiteral("the board was found in %1 of %2 views; at least %3 are needed")
                       .arg(foundCount())
                       .arg(viewCount())
                       .arg(kMinViews);
        return false;
    }
    const QStringList uncovered = uncoveredCells();
    if (!uncovered.isEmpty()) {
        *problem = QStringLiteral("the board has not been seen in the frame's %1 (move it there and take more views)")
                       .arg(uncovered.join(QStringLiteral(", ")));
        return false;
    }
    const std::vector<cv::Point3d> object = boardPoints(innerCorners, square);
    // Indices into views, so names and worstView refer to the order the views were added.
    std::vector<int> used; // indices of the views added
    for (int i = 0; i < viewCount(); ++i) {
        if (!views[size_t(i)].empty())
            used.push_back(i);
    }
    // Views of a board that did not move between them tell the fit nothing new: count the poses.
    std::vector<int> poses;
    // The L2 norm of the difference over n corners equals their rms shift times sqrt(n). The test
    // therefore calls a view a repeat when its corners moved by at most kSamePoseRmsPx rms from an
    // earlier pose. This works because every non-empty view has exactly the board's corner count.
    // Repeats are only left out of this count; the fit still uses them.
    for (int v : used) {
        const bool again = std::any_of(poses.begin(), poses.end(), [&](int p) {
            return cv::norm(views[size_t(v)], views[size_t(p)], cv::NORM_L2)
                <= kSamePoseRmsPx * std::sqrt(double(views[size_t(v)].size()));
        });
        if (!again)
            poses.push_back(v);
    }
    if (int(poses.size()) < kMinViews) {
        *problem = QStringLiteral("the board was seen in %1 distinct %2 among %3 views; at least %4 are needed "
                                  "(move the board between views)")
                       .arg(poses.size())
                       .arg(poses.size() == 1 ? QStringLiteral("pose") : QStringLiteral("poses"))
                       .arg(used.size())
                       .arg(kMinViews);
        return false;
    }
    // CALIB_CHECK_COND is what makes an ill-conditioned view throw.
    const int flags = cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC | cv::fisheye::CALIB_CHECK_COND
        | cv::fisheye::CALIB_FIX_SKEW;
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 1e-9);
    QList<int> dropped;
    cv::Matx33d k;
    cv::Vec4d d;
    std::vector<cv::Vec3d> rvecs;
    std::vector<cv::Vec3d> tvecs;
    std::vector<std::vector<cv::Point2d>> imagePoints;
    // A view the fit finds ill-conditioned (the board nearly edge-on, or too small to tell) makes the check
    // throw, naming the view: it is left out and the fit runs again on the others.
    for (;;) {
        if (int(used.size()) < kMinViews) {
            *problem = QStringLiteral("only %1 views are left after leaving out the degenerate views %2; at least %3 "
                                      "are needed")
                           .arg(used.size())
                           .arg([&] {
                               QStringList names;
                               for (int v : dropped)
                                   names << QString::number(v);
                               return names.join(QStringLiteral(", "));
                           }())
                           .arg(kMinViews);
            return false;
        }
        // Rebuilt from used on every pass. imagePoints[i] belongs to view used[i], and the rms
        // loop below relies on this pairing.
        imagePoints.clear();
        for (int v : used) {
            const auto& found = views[size_t(v)];
            imagePoints.emplace_back(found.begin(), found.end());
        }
        // Each attempt starts from the identity matrix, zero coefficients and empty poses,
        // whatever an earlier attempt left behind.
        const auto fit = [&](const std::vector<std::vector<cv::Point2d>>& points) {
            std::vector<std::vector<cv::Point3d>> boards(points.size(), object);
            k = cv::Matx33d::eye();
            d = cv::Vec4d();
            rvecs.clear();
            tvecs.clear();
            cv::fisheye::calibrate(boards, points, size, k, d, rvecs, tvecs, flags, criteria);
        };
        try {
            fit(imagePoints);
            // Only a fit on all of used gets here, so k, d, rvecs and tvecs hold one pose per
            // entry of used.
            break;
        } catch (const std::bad_alloc&) {
            *problem = QStringLiteral("there is not enough memory for the fit");
            return false;
        } catch (const cv::Exception& error) {
            // The fit names the view its check failed on, which is not always the view at fault (a view that
            // misleads the first guess of the lens can make another fail), and some of its failures name none.
            // The view to leave out is the one without which the fit can be made: the named one is tried
            // first, then each in turn.
            const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("input array (\\d+)"))
                                                      .match(QString::fromStdString(error.what()));
            // The number in the message indexes the arrays passed to the fit, that is, positions
            // in used, not in views.
            const int named = match.hasMatch() ? match.captured(1).toInt() : -1;
            std::vector<int> order;
            if (named >= 0 && named < int(used.size()))
                order.push_back(named);
            for (int i = 0; i < int(used.size()); ++i) {
                if (i != named)
                    order.push_back(i);
            }
            int culprit = -1;
            for (int candidate : order) {
                // A trial fit that succeeds only marks its candidate. The next pass refits the
                // remaining views from the start.
                std::vector<std::vector<cv::Point2d>> without = imagePoints;
                without.erase(without.begin() + candidate);
                try {
                    fit(without);
                    culprit = candidate;
                    break;
                } catch (const cv::Exception&) {
                }
            }
            // When no single removal lets the fit through, the named view is dropped anyway and
            // the fit is tried on fewer views.
            if (culprit < 0)
                culprit = named;
            if (culprit < 0) {
                // The fit's own words name a step of its arithmetic; what the operator can change is the views.
                *problem = QStringLiteral("the views do not constrain the lens: the board is seen in too few "
                                          "distinct poses (hold it nearer and farther, tilted different ways, "
                                          "and take the views again)");
                return false;
            }
            // Recorded by view number, for the message above and the result.
            dropped << used[size_t(culprit)];
            used.erase(used.begin() + culprit);
        } catch (const std::exception&) {
            *problem = QStringLiteral("the fit could not be made from these views");
            return false;
        }
    }
    LensCalibrationResult fit;
    fit.frameSize = size;
    fit.cameraMatrix = k;
    fit.distortion = d;
    fit.viewsUsed = int(used.size());
    fit.droppedViews = dropped;
    fit.board = innerCorners;
    fit.squareMm = square;
    fit.flags = flags;
    // The lens is checked before the error is measured, with the same test that parse applies to a
    // file.
    const QString why = implausible(k, d, size);
    if (!why.isEmpty()) {
        *problem = QStringLiteral("the fit cannot be the camera's: %1").arg(why);
        return false;
    }
    double squares = 0.0;
    try {
        for (size_t i = 0; i < used.size(); ++i) {
            const double rms = viewRms(object, imagePoints[i], rvecs[i], tvecs[i], k, d, &squares);
            // Written as a negation so that a NaN rms also counts as the worst.
            if (!(rms <= fit.worstRms)) {
                fit.worstRms = rms;
                fit.worstView = used[i];
            }
        }
    } catch (const cv::Exception&) {
        *problem = QStringLiteral("the fit's corners could not be projected back to measure its error");
        return false;
    } catch (const std::bad_alloc&) {
        *problem = QStringLiteral("there is not enough memory to measure the fit's error");
        return false;
    } catch (const std::exception&) {
        *problem = QStringLiteral("the fit's corners could not be projected back to measure its error");
        return false;
    }
    // Overall rms over every corner of every used view. For example, 10 views of 54 corners with a
    // squared sum of 540 give sqrt(540 / 540) = 1 px.
    fit.rms = std::sqrt(squares / double(used.size() * object.size()));
    // A NaN rms fails this test too.
    if (!(fit.rms <= kMaxRms)) {
        *problem = QStringLiteral("the reprojection error is %1 px (worst view %2: %3 px); at most %4 px is "
                                  "trusted")
                       .arg(fit.rms, 0, 'f', 3)
                       .arg(fit.worstView)
                       .arg(fit.worstRms, 0, 'f', 3)
                       .arg(kMaxRms, 0, 'f', 1);
        return false;
    }
    *result = fit;
    return true;
}

// The text is built in memory; the name ".yml" only selects YAML. The file is written in one call
// afterwards. The field names here are the ones parse looks for.
bool LensCalibration::write(const LensCalibrationResult& result, const QString& path, QString* problem)
{
    std::string text;
    try {
        cv::FileStorage out(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
        out << "format_version" << kFormatVersion;
        out << "image_width" << result.frameSize.width;
        out << "image_height" << result.frameSize.height;
        out << "camera_matrix" << cv::Mat(result.cameraMatrix);
        out << "distortion_coefficients" << cv::Mat(result.distortion);
        out << "rms" << result.rms;
        out << "worst_view" << result.worstView;
        out << "worst_view_rms" << result.worstRms;
        out << "views_used" << result.viewsUsed;
        out << "board_columns" << result.board.width;
        out << "board_rows" << result.board.height;
        out << "square_mm" << result.squareMm;
        out << "flags" << result.flags;
        out << "date" << QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString();
        text = out.releaseAndGetString();
    } catch (const cv::Exception&) {
        *problem = QStringLiteral("Cannot write %1: the calibration could not be put into YAML text").arg(path);
        return false;
    } catch (const std::bad_alloc&) {
        *problem = QStringLiteral("Cannot write %1: there is not enough memory").arg(path);
        return false;
    }
    // PictureFile::write sets *problem itself when the file cannot be written.
    return PictureFile::write(QByteArray::fromStdString(text), path, problem);
}

// Both the file checks and parse leave their reason in why, which is then prefixed with the path.
bool LensCalibration::read(const QString& path, LensCalibrationResult* result, QString* problem)
{
    QByteArray bytes;
    QString why = CalibrationFile::read(path, &bytes);
    if (why.isEmpty() && parse(bytes, result, &why))
        return true;
    *problem = QStringLiteral("Cannot use the calibration file %1: %2").arg(path, why);
    return false;
}

// Cheap checks come first. The size is checked again because bytes may not come from
// CalibrationFile::read. textProblem must pass before cv::FileStorage sees the text, since that
// reader has no depth bound of its own.
bool LensCalibration::parse(const QByteArray& bytes, LensCalibrationResult* result, QString* problem)
{
    const auto refuse = [&](const QString& why) {
        *problem = why;
        return false;
    };
    if (bytes.isEmpty())
        return refuse(QStringLiteral("it is empty"));
    if (bytes.size() > CalibrationFile::kMaxBytes)
        return refuse(QStringLiteral("it is %1 bytes; a calibration file is a few kilobytes").arg(bytes.size()));
    if (!bytes.startsWith("%YAML"))
        return refuse(QStringLiteral("it is not a YAML file (it does not start with %YAML)"));
    const QString textProblem = CalibrationFile::textProblem(bytes);
    if (!textProblem.isEmpty())
        return refuse(QStringLiteral("it is not a calibration file: %1").arg(textProblem));
    LensCalibrationResult in;
    try {
        cv::FileStorage storage(bytes.toStdString(), cv::FileStorage::READ | cv::FileStorage::MEMORY);
        if (!storage.isOpened())
            return refuse(QStringLiteral("it is not a YAML file"));
        // Sets *why when the field is absent or null; the node is returned either way.
        const auto field = [&](const char* name, QString* why) -> cv::FileNode {
            const cv::FileNode node = storage[name];
            if (node.empty() || node.isNone())
                *why = QStringLiteral("the field %1 is missing").arg(QLatin1String(name));
            return node;
        };
        // Fails through refuse, so *problem is set and false is returned.
        const auto integer = [&](const char* name, int* value) {
            QString why;
            const cv::FileNode node = field(name, &why);
            if (!why.isEmpty())
                return refuse(why);
            if (!node.isInt())
                return refuse(QStringLiteral("the field %1 is not a whole number").arg(QLatin1String(name)));
            *value = int(node);
            return true;
        };
        // A matrix is read element by element once its header says it is rows x cols: OpenCV's own reading
        // makes a matrix of the size the header claims before it looks at the data.
        const auto matrix = [&](const char* name, int rows, int cols, std::vector<double>* values) {
            QString why;
            const cv::FileNode node = field(name, &why);
            if (!why.isEmpty())
                return refuse(why);
            const QLatin1String named(name);
            if (!node.isMap())
                return refuse(QStringLiteral("the field %1 is not a matrix").arg(named));
            const cv::FileNode rowsNode = node["rows"], colsNode = node["cols"], type = node["dt"],
                               data = node["data"];
            if (!rowsNode.isInt() || !colsNode.isInt() || !type.isString() || !data.isSeq())
                return refuse(QStringLiteral("the field %1 is not a matrix (rows, cols, dt and data)").arg(named));
            if (int(rowsNode) != rows || int(colsNode) != cols)
                return refuse(QStringLiteral("the field %1 is %2 x %3; it must be %4 x %5")
                                  .arg(named)
                                  .arg(int(rowsNode))
                                  .arg(int(colsNode))
                                  .arg(rows)
                                  .arg(cols));
            const std::string dt = type.string();
            if (dt != "d" && dt != "f")
                return refuse(QStringLiteral("the field %1 is not a matrix of numbers (dt d or f)").arg(named));
            // Checked against the header's size, so the loop below stores exactly rows * cols
            // values.
            if (data.size() != size_t(rows * cols))
                return refuse(QStringLiteral("the field %1 holds %2 numbers; it must hold %3")
                                  .arg(named)
                                  .arg(data.size())
                                  .arg(rows * cols));
            values->clear();
            for (const cv::FileNode element : data) {
                if (!element.isReal() && !element.isInt())
                    return refuse(QStringLiteral("the field %1 holds a value that is not a number").arg(named));
                // Both "d" and "f" data, and whole numbers written without a point, are read as
                // double.
                const double value = element.real();
                if (!std::isfinite(value))
                    return refuse(QStringLiteral("the field %1 holds a value that is not a finite number").arg(named));
                values->push_back(value);
            }
            return true;
        };
        int version = 0;
        if (!integer("format_version", &version))
            return false;
        if (version != kFormatVersion)
            return refuse(QStringLiteral("the field format_version is %1; this program reads version %2")
                              .arg(version)
                              .arg(kFormatVersion));
        // Frames of 1 to 65536 pixels each way are accepted.
        if (!integer("image_width", &in.frameSize.width) || !integer("image_height", &in.frameSize.height))
            return false;
        if (in.frameSize.width <= 0 || in.frameSize.height <= 0 || in.frameSize.width > 65536
            || in.frameSize.height > 65536)
            return refuse(QStringLiteral("the fields image_width and image_height (%1 x %2) are not a frame size")
                              .arg(in.frameSize.width)
                              .arg(in.frameSize.height));
        std::vector<double> k;
        std::vector<double> d;
        if (!matrix("camera_matrix", 3, 3, &k) || !matrix("distortion_coefficients", 4, 1, &d))
            return false;
        // The nine values are taken row-major. matrix guaranteed their count, so both constructors
        // read inside the vectors.
        in.cameraMatrix = cv::Matx33d(k.data());
        in.distortion = cv::Vec4d(d[0], d[1], d[2], d[3]);
        QString why;
        // rms is required and must be finite and not negative.
        const cv::FileNode rms = field("rms", &why);
        if (!why.isEmpty())
            return refuse(why);
        if (!rms.isReal() && !rms.isInt())
            return refuse(QStringLiteral("the field rms is not a number"));
        in.rms = rms.real();
        if (!std::isfinite(in.rms))
            return refuse(QStringLiteral("the field rms is not a finite number"));
        if (in.rms < 0.0)
            return refuse(QStringLiteral("the field rms is negative"));
        // What helps a reader but is not needed to use the lens.
        const cv::FileNode columns = storage["board_columns"];
        const cv::FileNode rows = storage["board_rows"];
        if (columns.isInt() && rows.isInt())
            in.board = cv::Size(int(columns), int(rows));
        if (storage["square_mm"].isReal())
            in.squareMm = double(storage["square_mm"]);
        if (storage["views_used"].isInt())
            in.viewsUsed = int(storage["views_used"]);
        if (storage["worst_view"].isInt())
            in.worstView = int(storage["worst_view"]);
        if (storage["worst_view_rms"].isReal())
            in.worstRms = double(storage["worst_view_rms"]);
        if (storage["flags"].isInt())
            in.flags = int(storage["flags"]);
    } catch (const cv::Exception&) {
        // The parser's own words name its internals, not the file's fault.
        return refuse(QStringLiteral("it is not a YAML file that can be read (its text breaks the YAML rules)"));
    } catch (const std::bad_alloc&) {
        return refuse(QStringLiteral("there is not enough memory to read it"));
    } catch (const std::exception&) {
        // The parser also fails by the standard library's exceptions (a string of a negative length).
        return refuse(QStringLiteral("it is not a YAML file that can be read (its text breaks the YAML rules)"));
    }
    // Even a well-formed file is refused when its lens could not be a camera of that frame size.
    const QString implausibleWhy = implausible(in.cameraMatrix, in.distortion, in.frameSize);
    if (!implausibleWhy.isEmpty())
        return refuse(QStringLiteral("the fields camera_matrix and distortion_coefficients: %1").arg(implausibleWhy));
    *result = in;
    return true;
}

// last should be 8-bit and the size of the views' frames: the corner circles are drawn at frame
// coordinates.
cv::Mat LensCalibration::coveragePicture(const cv::Mat& last) const
{
    cv::Mat picture;
    if (last.channels() == 1)
        cv::cvtColor(last, picture, cv::COLOR_GRAY2BGR);
    else if (last.channels() == 4)
        cv::cvtColor(last, picture, cv::COLOR_BGRA2BGR);
    else
        picture = last.clone();
    const cv::Size frame = picture.size();
    // Integer edges, so each cell ends exactly where the next begins and the grid covers the frame
    // with no gaps.
    const auto cell = [&](int c, int r) {
        return cv::Rect(cv::Point(c * frame.width / kGridColumns, r * frame.height / kGridRows),
            cv::Point((c + 1) * frame.width / kGridColumns, (r + 1) * frame.height / kGridRows));
    };
    // Cells are filled on a copy, green when covered and red when not (BGR), and blended in at a
    // quarter so the picture shows through.
    cv::Mat tint = picture.clone();
    for (int r = 0; r < kGridRows; ++r) {
        for (int c = 0; c < kGridColumns; ++c) {
            const cv::Scalar colour = covered(c, r) ? cv::Scalar(0, 200, 0) : cv::Scalar(0, 0, 230);
            cv::rectangle(tint, cell(c, r), colour, cv::FILLED);
        }
    }
    cv::addWeighted(picture, 0.75, tint, 0.25, 0.0, picture);
    for (int r = 0; r < kGridRows; ++r) {
        for (int c = 0; c < kGridColumns; ++c)
            cv::rectangle(picture, cell(c, r), cv::Scalar(255, 255, 255), 2);
    }
    // Each view's corners are circled in a colour from its index; view 1 gives (67, 231, 216).
    // Views without corners draw nothing.
    for (int v = 0; v < viewCount(); ++v) {
        const cv::Scalar colour((v * 67) % 256, (v * 151 + 80) % 256, 255 - (v * 39) % 200);
        for (const cv::Point2f& p : corners(v))
            cv::circle(picture, p, 4, colour, 2, cv::LINE_AA);
    }
    return picture;
}

// The board has one square more than its inner corners each way, a margin of one square, and room
// below for a caption of height max(4, 0.3 square). The width in mm and the viewBox use the same
// numbers, so one unit is one millimetre. For 9 x 6 corners of 20 mm this gives 240 x 192 mm.
QByteArray LensCalibration::boardSvg(cv::Size corners, double square, QSizeF* size)
{
    const double margin = square;
    const double boardWidth = (corners.width + 1) * square;
    const double boardHeight = (corners.height + 1) * square;
    const double text = std::max(4.0, square * 0.3);
    const double width = boardWidth + 2 * margin;
    const double height = boardHeight + 2 * margin + 2 * text;
    const auto mm = [](double value) { return QString::number(value, 'g', 10); };
    QString svg = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1mm\" height=\"%2mm\" "
                                 "viewBox=\"0 0 %1 %2\">\n"
                                 "<rect x=\"0\" y=\"0\" width=\"%1\" height=\"%2\" fill=\"white\"/>\n")
                      .arg(mm(width), mm(height));
    for (int r = 0; r <= corners.height; ++r) {
        for (int c = 0; c <= corners.width; ++c) {
            // Squares where r + c is even are black, so the top-left square is black and the rest
            // alternate.
            if ((r + c) % 2 == 0)
                svg += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%3\" fill=\"black\"/>\n")
                           .arg(mm(margin + c * square), mm(margin + r * square), mm(square));
        }
    }
    // The caption's baseline sits one and a half text heights below the board.
    svg += QStringLiteral("<text x=\"%1\" y=\"%2\" font-family=\"sans-serif\" font-size=\"%3\">board %4x%5 "
                          "inner corners, squares %6 mm (print at 100 %, then measure a square)</text>\n</svg>\n")
               .arg(mm(margin), mm(margin + boardHeight + 1.5 * text), mm(text))
               .arg(corners.width)
               .arg(corners.height)
               .arg(mm(square));
    if (size)
        *size = QSizeF(width, height);
    return svg.toUtf8();
}
