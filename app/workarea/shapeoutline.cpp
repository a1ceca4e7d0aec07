#include "shapeoutline.h"

#include "jobplacement.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <new>
#include <opencv2/imgproc.hpp>
#include <polyclipping/clipper.hpp>

namespace {
// Clipper works in integers: a micrometre each.
constexpr double kUnitsPerMm = 1000.0;

// Millimetres to a hundredth; a value no bed has (a point typed far off) in powers of ten, not 300 digits.
QString mm(double value)
{
    return std::abs(value) < 1e6 ? QString::number(value, 'f', 2) : QString::number(value, 'g', 6);
}

ClipperLib::Path toPath(const std::vector<cv::Point>& contour, const WorkAreaCorrection& correction)
{
    ClipperLib::Path path;
    path.reserve(contour.size());
    for (const cv::Point& p : contour) {
        const QPointF machine = correction.machineFromView(QPointF(p.x, p.y));
        path.emplace_back(ClipperLib::cInt(std::llround(machine.x() * kUnitsPerMm)),
            ClipperLib::cInt(std::llround(machine.y() * kUnitsPerMm)));
    }
    return path;
}

// The camera blunts a sharp corner: where the corner narrows below a camera pixel its darkness fades under the
// threshold, and a star's point comes out a third of a millimetre short. Two long straight sides that end
// in a short blunt piece are extended to meet, when they meet near it (within what a pixel or two of the
// camera can hide); a corner rounded wider than that is left as seen.
ClipperLib::Path sharpened(const ClipperLib::Path& path)
{
    constexpr double kSideMm = 2.0; // the straight sides around a corner at least this long
    constexpr double kBluntMm = 1.0; // the blunt piece between them at most this long
    constexpr double kReachMm = 0.6; // and their meeting point at most this far beyond it
    // Sides are found on the boundary thinned past its pixel staircase; the boundary itself is kept.
    constexpr double kSideToleranceMm = 0.15;
    std::vector<cv::Point> points;
    points.reserve(path.size());
    for (const ClipperLib::IntPoint& p : path)
        points.emplace_back(int(p.X), int(p.Y));
    std::vector<cv::Point> corners;
    cv::approxPolyDP(points, corners, kSideToleranceMm * kUnitsPerMm, true);
    const int n = int(corners.size());
    if (n < 4)
        return path;
    // approxPolyDP keeps points of the boundary: where each corner lies in it.
    std::map<std::pair<int, int>, int> indexOf;
    for (int i = int(points.size()) - 1; i >= 0; --i)
        indexOf[{ points[size_t(i)].x, points[size_t(i)].y }] = i;
    const int count = int(points.size());
    const auto at = [&](int i) { return cv::Point2d(corners[size_t(((i % n) + n) % n)]) / kUnitsPerMm; };
    const auto index = [&](int i) {
        const cv::Point& c = corners[size_t(((i % n) + n) % n)];
        return indexOf.at({ c.x, c.y });
    };
    // The straight line through the middle of a side's own boundary points (from corner index a to b).
    const auto sideLine = [&](int a, int b, cv::Point2d& point, cv::Point2d& direction) {
        const int length = ((b - a) % count + count) % count;
        std::vector<cv::Point2f> middle;
        for (int k = length / 5; k <= length - length / 5; ++k) {
            const cv::Point& p = points[size_t((a + k) % count)];
            middle.emplace_back(float(p.x / kUnitsPerMm), float(p.y / kUnitsPerMm));
        }
        if (middle.size() < 2)
            return false;
        cv::Vec4f line;
        cv::fitLine(middle, line, cv::DIST_L2, 0, 0.001, 0.001);
        direction = cv::Point2d(line[0], line[1]);
        point = cv::Point2d(line[2], line[3]);
        return true;
    };
    struct Meet {
        int from, to; // the boundary's points from..to (cyclic) give way to the point
        cv::Point2d point;
    };
    std::vector<Meet> meets;
    for (int i = 0; i < n; ++i) {
        // Side a (i-1 -> i), the blunt piece (i -> j: none, one or two edges), side b (j -> j+1).
        for (int pieces = 0; pieces <= 2; ++pieces) {
            const int j = i + pieces;
            const cv::Point2d a0 = at(i - 1), a1 = at(i), b0 = at(j), b1 = at(j + 1);
            double blunt = 0;
            for (int k = i; k < j; ++k)
                blunt += cv::norm(at(k + 1) - at(k));
            if (cv::norm(a1 - a0) < kSideMm || cv::norm(b1 - b0) < kSideMm || blunt > kBluntMm)
                continue;
            cv::Point2d pa, da, pb, db;
            if (!sideLine(index(i - 1), index(i), pa, da) || !sideLine(index(j), index(j + 1), pb, db))
                continue;
            if ((da.x * (a1 - a0).x + da.y * (a1 - a0).y) < 0)
                da = -da;
            const double cross = da.x * db.y - da.y * db.x;
            if (std::abs(cross) < 0.5) // sides within 30 degrees of parallel: no corner to restore
                continue;
            const cv::Point2d w = pb - pa;
            const double t = (w.x * db.y - w.y * db.x) / cross;
            const cv::Point2d meet = pa + da * t;
            const cv::Point2d middle = (a1 + b0) / 2;
            // Only outward, beyond the blunt piece, and near it.
            if (cv::norm(meet - middle) > kReachMm || (meet - middle).dot(da) <= 0)
                continue;
            // The boundary gives way from where side a stops being straight to where side b starts.
            const int from = (index(i - 1) + (((index(i) - index(i - 1)) % count + count) % count) * 4 / 5) % count;
            const int to = (index(j) + (((index(j + 1) - index(j)) % count + count) % count) / 5) % count;
            meets.push_back({ from, to, meet });
            break;
        }
    }
    if (meets.empty())
        return path;
    std::vector<int> replacedBy(size_t(count), -1);
    for (size_t m = 0; m < meets.size(); ++m) {
        for (int k = meets[m].from;; k = (k + 1) % count) {
            replacedBy[size_t(k)] = int(m);
            if (k == meets[m].to)
                break;
        }
    }
    ClipperLib::Path result;
    for (int k = 0; k < count; ++k) {
        const int m = replacedBy[size_t(k)];
        if (m < 0) {
            result.push_back(path[size_t(k)]);
        } else if (k == meets[size_t(m)].from || (k == 0 && replacedBy[size_t(count - 1)] != m)) {
            result.emplace_back(ClipperLib::cInt(std::llround(meets[size_t(m)].point.x * kUnitsPerMm)),
                ClipperLib::cInt(std::llround(meets[size_t(m)].point.y * kUnitsPerMm)));
        }
    }
    return result.size() >= 3 ? result : path;
}

QVector<QPointF> thinned(const ClipperLib::Path& path)
{
    // In whole micrometres, as Clipper gave them: the thinning takes integer points.
    std::vector<cv::Point> points;
    points.reserve(path.size());
    for (const ClipperLib::IntPoint& p : path)
        points.emplace_back(int(p.X), int(p.Y));
    std::vector<cv::Point> kept;
    cv::approxPolyDP(points, kept, ShapeOutline::kThinningMm * kUnitsPerMm, true);
    QVector<QPointF> outline;
    outline.reserve(int(kept.size()) + 1);
    for (const cv::Point& p : kept)
        outline << QPointF(p.x / kUnitsPerMm, p.y / kUnitsPerMm);
    if (!outline.isEmpty())
        outline << outline.first();
    return outline;
}
}

QString ShapeOutline::marginProblem(double marginMm)
{
    if (!std::isfinite(marginMm) || std::abs(marginMm) > kMaxMarginMm)
        return QStringLiteral("a margin of %1 mm is not within -%2 to %2 mm")
            .arg(QString::number(marginMm, 'g', 6))
            .arg(kMaxMarginMm);
    return QString();
}

namespace {
// What find gives, or a refusal: the margin or the view that cannot be used, or a failure in finding (named
// for what: "the shape", "the shapes").
template <typename Find>
ShapeOutlineResult guarded(const cv::Mat& view, const WorkAreaCorrection& correction, double marginMm,
    const QString& what, const Find& find)
{
    ShapeOutlineResult result;
    result.problem = ShapeOutline::marginProblem(marginMm);
    if (!result.problem.isEmpty())
        return result;
    if (view.empty() || view.depth() != CV_8U || (view.channels() != 3 && view.channels() != 4)
        || view.size() != correction.viewSize()) {
        result.problem = QStringLiteral("the view is not the corrected picture of the work area");
        return result;
    }
    try {
        return find();
    } catch (const cv::Exception&) {
        result.problem = QStringLiteral("%1 could not be outlined in the picture").arg(what);
    } catch (const std::bad_alloc&) {
        result.problem = QStringLiteral("there is not enough memory to outline %1").arg(what);
    }
    return result;
}
}

ShapeOutlineResult ShapeOutline::at(
    const cv::Mat& view, const WorkAreaCorrection& correction, QPointF machinePoint, double marginMm)
{
    return guarded(view, correction, marginMm, QStringLiteral("the shape"),
        [&] { return outline(view, correction, machinePoint, marginMm); });
}

ShapeOutlineResult ShapeOutline::outline(
    const cv::Mat& view, const WorkAreaCorrection& correction, QPointF machinePoint, double marginMm)
{
    ShapeOutlineResult result;
    const auto refuse = [&](const QString& why) {
        result.problem = why;
        return result;
    };
    const QPointF at = correction.viewFromMachine(machinePoint);
    const QString where = QStringLiteral("X %1, Y %2").arg(mm(machinePoint.x()), mm(machinePoint.y()));
    // On the view before it is rounded: a point far off it has no whole pixel.
    if (!(at.x() >= -0.5 && at.y() >= -0.5 && at.x() < view.cols - 0.5 && at.y() < view.rows - 0.5))
        return refuse(QStringLiteral("%1 is off the picture of the work area").arg(where));
    const cv::Point seed(int(std::lround(at.x())), int(std::lround(at.y())));

    cv::Mat grey, dark;
    cv::cvtColor(view, grey, view.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    cv::threshold(grey, dark, 0, 255, cv::THRESH_BINARY_INV | cv::THRESH_OTSU);
    if (!dark.at<uchar>(seed))
        return refuse(QStringLiteral("there is no shape at %1: the point lies on light material").arg(where));
    // The connected dark region under the point, on its own.
    cv::Mat region = cv::Mat::zeros(dark.rows + 2, dark.cols + 2, CV_8U);
    cv::Rect box;
    cv::floodFill(dark, region, seed, cv::Scalar(), &box, cv::Scalar(), cv::Scalar(),
        8 | cv::FLOODFILL_MASK_ONLY | (255 << 8));
    region = region(cv::Rect(1, 1, dark.cols, dark.rows));
    if (box.x <= 0 || box.y <= 0 || box.x + box.width >= dark.cols || box.y + box.height >= dark.rows)
        return refuse(QStringLiteral("the shape at %1 runs off the picture: its outline cannot be seen whole")
                          .arg(where));

    return outlineOf(region, correction, marginMm, QStringLiteral("the shape at %1").arg(where));
}

ShapeOutlineResult ShapeOutline::outlineOf(
    const cv::Mat& region, const WorkAreaCorrection& correction, double marginMm, const QString& what)
{
    ShapeOutlineResult result;
    const auto refuse = [&](const QString& why) {
        result.problem = why;
        return result;
    };
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(region, contours, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_NONE);
    ClipperLib::Paths paths;
    double area = 0;
    for (size_t i = 0; i < contours.size(); ++i) {
        ClipperLib::Path path = toPath(contours[i], correction);
        const bool hole = hierarchy[i][3] >= 0;
        // Outer boundaries run counter-clockwise (Y up), holes clockwise: the offset grows the one and
        // shrinks the other.
        if (ClipperLib::Orientation(path) == hole)
            ClipperLib::ReversePath(path);
        area += ClipperLib::Area(path) / (kUnitsPerMm * kUnitsPerMm);
        paths.push_back(sharpened(path));
    }
    // The traced boundary runs through the edge pixels' centres: the shape's edge lies half a pixel further
    // out.
    const double delta = (marginMm + 0.5 / correction.scale()) * kUnitsPerMm;
    ClipperLib::ClipperOffset offset(2.0, 0.005 * kUnitsPerMm);
    offset.AddPaths(paths, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
    ClipperLib::PolyTree tree;
    offset.Execute(tree, delta);
    ClipperLib::Paths offsetPaths;
    ClipperLib::PolyTreeToPaths(tree, offsetPaths);
    // Outer boundaries first, then holes.
    std::stable_sort(offsetPaths.begin(), offsetPaths.end(), [](const ClipperLib::Path& a, const ClipperLib::Path& b) {
        return ClipperLib::Orientation(a) && !ClipperLib::Orientation(b);
    });
    double left = HUGE_VAL, right = -HUGE_VAL, bottom = HUGE_VAL, top = -HUGE_VAL;
    for (const ClipperLib::Path& path : offsetPaths) {
        const QVector<QPointF> outline = thinned(path);
        if (outline.size() < 4)
            continue;
        for (const QPointF& p : outline) {
            left = std::min(left, p.x());
            right = std::max(right, p.x());
            bottom = std::min(bottom, p.y());
            top = std::max(top, p.y());
        }
        result.outlines << outline;
    }
    if (result.outlines.isEmpty())
        return refuse(QStringLiteral("%1 is narrower than twice the margin of %2 mm: nothing is left to cut")
                          .arg(what, mm(marginMm)));
    result.bounds = QRectF(QPointF(left, bottom), QPointF(right, top));
    result.areaMm2 = area;
    const QRectF travel = Placement::travel().adjusted(-0.0005, -0.0005, 0.0005, 0.0005);
    if (!travel.contains(result.bounds)) {
        const QString box = QStringLiteral("X %1 to %2, Y %3 to %4 mm")
                                .arg(mm(left), mm(right), mm(bottom), mm(top));
        result.outlines.clear();
        return refuse(QStringLiteral("the outline of %1 (%2) leaves the machine's travel (X %3 to %4, Y %5 to %6 mm)")
                          .arg(what, box, mm(travel.left() + 0.0005), mm(travel.right() - 0.0005),
                              mm(travel.top() + 0.0005), mm(travel.bottom() - 0.0005)));
    }
    return result;
}

ShapeOutlineResult ShapeOutline::within(
    const cv::Mat& view, const WorkAreaCorrection& correction, QRectF machineBox, double marginMm)
{
    return guarded(view, correction, marginMm, QStringLiteral("the shapes"),
        [&] { return inside(view, correction, machineBox, marginMm); });
}

ShapeOutlineResult ShapeOutline::inside(
    const cv::Mat& view, const WorkAreaCorrection& correction, QRectF machineBox, double marginMm)
{
    ShapeOutlineResult result;
    const auto refuse = [&](const QString& why) {
        result.problem = why;
        return result;
    };
    machineBox = machineBox.normalized();
    const QString where = QStringLiteral("the box X %1 to %2, Y %3 to %4 mm")
                              .arg(mm(machineBox.left()), mm(machineBox.right()), mm(machineBox.top()),
                                  mm(machineBox.bottom()));
    // The view's pixels whose centres lie in the box.
    double left = HUGE_VAL, right = -HUGE_VAL, top = HUGE_VAL, bottom = -HUGE_VAL;
    for (const QPointF& corner :
        { machineBox.topLeft(), machineBox.topRight(), machineBox.bottomLeft(), machineBox.bottomRight() }) {
        const QPointF p = correction.viewFromMachine(corner);
        if (!std::isfinite(p.x()) || !std::isfinite(p.y()))
            return refuse(QStringLiteral("%1 is off the picture of the work area").arg(where));
        left = std::min(left, p.x());
        right = std::max(right, p.x());
        top = std::min(top, p.y());
        bottom = std::max(bottom, p.y());
    }
    // Clamped before they become whole numbers: a box far off the view gives x1 < x0 or y1 < y0.
    const int x0 = int(std::clamp(std::ceil(left), 0.0, double(view.cols)));
    const int y0 = int(std::clamp(std::ceil(top), 0.0, double(view.rows)));
    const int x1 = int(std::clamp(std::floor(right), -1.0, double(view.cols - 1)));
    const int y1 = int(std::clamp(std::floor(bottom), -1.0, double(view.rows - 1)));
    if (x1 < x0 || y1 < y0)
        return refuse(QStringLiteral("%1 is off the picture of the work area").arg(where));

    cv::Mat grey, dark, labels, stats, centroids;
    cv::cvtColor(view, grey, view.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    cv::threshold(grey, dark, 0, 255, cv::THRESH_BINARY_INV | cv::THRESH_OTSU);
    const int count = cv::connectedComponentsWithStats(dark, labels, stats, centroids, 8, CV_32S);
    const double minPixels = kMinBoxShapeMm2 * correction.scale() * correction.scale();
    std::vector<uchar> taken(size_t(std::max(count, 1)), 0);
    int shapes = 0;
    for (int label = 1; label < count; ++label) {
        const int left = stats.at<int>(label, cv::CC_STAT_LEFT), top = stats.at<int>(label, cv::CC_STAT_TOP);
        const int right = left + stats.at<int>(label, cv::CC_STAT_WIDTH) - 1;
        const int bottom = top + stats.at<int>(label, cv::CC_STAT_HEIGHT) - 1;
        // Wholly inside the box, clear of the picture's edge (where a shape may run on unseen), and no speck.
        if (left >= x0 && right <= x1 && top >= y0 && bottom <= y1 && left > 0 && top > 0 && right < view.cols - 1
            && bottom < view.rows - 1 && stats.at<int>(label, cv::CC_STAT_AREA) >= minPixels) {
            taken[size_t(label)] = 1;
            ++shapes;
        }
    }
    if (shapes == 0)
        return refuse(QStringLiteral("no shape lies wholly inside %1").arg(where));
    cv::Mat region(labels.size(), CV_8U);
    for (int y = 0; y < labels.rows; ++y) {
        const int* from = labels.ptr<int>(y);
        uchar* to = region.ptr<uchar>(y);
        for (int x = 0; x < labels.cols; ++x)
            to[x] = taken[size_t(from[x])] ? 255 : 0;
    }
    return outlineOf(region, correction, marginMm, QStringLiteral("what lies inside %1").arg(where));
}

QByteArray ShapeOutline::svg(const ShapeOutlineResult& result)
{
    const QRectF travel = Placement::travel();
    QString text = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1mm\" height=\"%2mm\" "
                                  "viewBox=\"0 0 %1 %2\">\n<path fill=\"none\" stroke=\"black\" stroke-width=\"0.1\" "
                                  "fill-rule=\"evenodd\" d=\"")
                       .arg(travel.width())
                       .arg(travel.height());
    // Drawn as on the bed: machine Y up, so the drawing's y is the travel's top less Y.
    for (const QVector<QPointF>& outline : result.outlines) {
        for (int i = 0; i < outline.size(); ++i) {
            const QPointF p = outline[i];
            text += QStringLiteral("%1%2 %3 ")
                        .arg(i == 0 ? QLatin1Char('M') : QLatin1Char('L'))
                        .arg(p.x() - travel.left(), 0, 'f', 3)
                        .arg(travel.bottom() - p.y(), 0, 'f', 3);
        }
        text += QStringLiteral("Z ");
    }
    text += QStringLiteral("\"/>\n</svg>\n");
    return text.toUtf8();
}
