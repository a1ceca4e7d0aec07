#include "rectify.h"

#include "imaginglog.h"
#include "mirabel.h"

#include <climits>
#include <cmath>
#include <iostream>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace {
constexpr float kFocal = 1755.4398f;
}

cv::Mat Rectification::cameraMatrix()
{
    return (cv::Mat_<double>(3, 3) << double(kFocal), 0, 800, 0, double(kFocal), 600, 0, 0, 1);
}

std::vector<cv::Point3f> Rectification::boardPoints()
{
    return { { -180, -99, 0 }, { 180, -99, 0 }, { -180, 0, 0 }, { 180, 0, 0 }, { -180, 99, 0 }, { 180, 99, 0 } };
}

// In single precision, with strict comparisons: values on the band's edges pass.
bool Rectification::areasMatchMarker(double inner, double middle, double outer)
{
    const float e1 = float(inner) * 2.7777777777777777f;
    if (0.5f * e1 > float(middle) || float(middle) > 1.5f * e1)
        return false;
    const float e2 = float(middle) * 1.96f;
    return !(0.5f * e2 > float(outer) || float(outer) > 1.5f * e2);
}

// OpenCV numbers the borders it traces in an 8-bit label that wraps every 126 contours; to find a new
// contour's parent it then walks every earlier contour with the same label and traces the candidates again,
// which is quadratic in the number of contours: seconds on a noisy frame. The same tree is built here from
// the traced list (RETR_LIST, no parent search) and the picture's connected components: a shape (8-connected)
// has one outer border, which starts at its first pixel in scan order; an enclosed background region
// (4-connected) has one hole border, traced on the enclosing shape from the pixel just left of the region's
// first pixel (the simple approximation may leave that start out when it lies inside the closing run). The
// list comes in the reverse of the order of discovery, and the tree's order is that of a depth-first walk
// with the children of each contour in reverse order of discovery.
bool Rectification::contourTreeFromList(const cv::Mat& binary, std::vector<std::vector<cv::Point>>& contours,
    std::vector<cv::Vec4i>& hierarchy)
{
    contours.clear();
    hierarchy.clear();
    std::vector<std::vector<cv::Point>> list;
    cv::findContours(binary, list, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    const int n = int(list.size());
    // Coordinates below are in the picture with a one-pixel border of background, as OpenCV traces it.
    cv::Mat padded;
    cv::copyMakeBorder(binary, padded, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::Mat shapes, regions;
    const int shapeCount = cv::connectedComponents(padded != 0, shapes, 8, CV_32S);
    const int regionCount = cv::connectedComponents(padded == 0, regions, 4, CV_32S);
    if (n != (shapeCount - 1) + (regionCount - 2))
        return false;
    const auto firstPixels = [](const cv::Mat& labels, int count) {
        // OpenCV numbers the components in the order their first pixels come in the scan, so one comparison a
        // pixel finds them; should a label come early, a lookup a pixel does.
        std::vector<cv::Point> first(size_t(count), cv::Point(-1, -1));
        int next = 1;
        bool inOrder = true;
        for (int y = 0; y < labels.rows && next < count && inOrder; ++y) {
            const int* row = labels.ptr<int>(y);
            for (int x = 0; x < labels.cols; ++x) {
                if (row[x] >= next) {
                    inOrder = row[x] == next;
                    if (!inOrder)
                        break;
                    first[size_t(next++)] = cv::Point(x, y);
                }
            }
        }
        if (inOrder)
            return first;
        std::fill(first.begin(), first.end(), cv::Point(-1, -1));
        int found = 1;
        for (int y = 0; y < labels.rows && found < count; ++y) {
            const int* row = labels.ptr<int>(y);
            for (int x = 0; x < labels.cols; ++x) {
                if (row[x] && first[size_t(row[x])].x < 0) {
                    first[size_t(row[x])] = cv::Point(x, y);
                    ++found;
                }
            }
        }
        return first;
    };
    const std::vector<cv::Point> firstOfShape = firstPixels(shapes, shapeCount);
    const std::vector<cv::Point> firstOfRegion = firstPixels(regions, regionCount);
    const int outside = regions.at<int>(0, 0);

    // Contours by order of discovery d (list index n - 1 - d).
    const auto contour = [&](int d) -> const std::vector<cv::Point>& { return list[size_t(n - 1 - d)]; };
    std::vector<int> outerOf(size_t(shapeCount), -1), holeOf(size_t(regionCount), -1), shapeOf(size_t(n), 0);
    std::vector<char> isHole(size_t(n), 0);
    for (int d = 0; d < n; ++d) {
        if (contour(d).empty())
            return false;
        const cv::Point start = contour(d).front() + cv::Point(1, 1);
        const int shape = shapes.at<int>(start);
        if (shape <= 0)
            return false;
        shapeOf[size_t(d)] = shape;
        if (start == firstOfShape[size_t(shape)]) {
            if (outerOf[size_t(shape)] != -1)
                return false;
            outerOf[size_t(shape)] = d;
        } else {
            isHole[size_t(d)] = 1;
        }
    }
    cv::Mat originOf(regions.size(), CV_32S, cv::Scalar(0));
    for (int region = 1; region < regionCount; ++region) {
        const cv::Point first = firstOfRegion[size_t(region)];
        if (region != outside && first.x > 0)
            originOf.at<int>(first.y, first.x - 1) = region;
    }
    for (int d = 0; d < n; ++d) {
        if (!isHole[size_t(d)])
            continue;
        const std::vector<cv::Point>& points = contour(d);
        const cv::Point first = points.front() + cv::Point(1, 1), last = points.back() + cv::Point(1, 1);
        const cv::Point run = first - last;
        if (run.x != 0 && run.y != 0 && std::abs(run.x) != std::abs(run.y))
            return false; // not a straight run: not the simple approximation's closing segment
        const cv::Point step((run.x > 0) - (run.x < 0), (run.y > 0) - (run.y < 0));
        std::vector<int> found;
        if (const int region = originOf.at<int>(first))
            found.push_back(region);
        for (cv::Point q = last + step; points.size() > 1 && q != first; q += step) {
            if (const int region = originOf.at<int>(q))
                found.push_back(region);
        }
        int match = found.size() == 1 ? found.front() : 0;
        for (size_t j = 0; found.size() > 1 && j < found.size(); ++j) {
            // Several starts on the run (thin walls between regions): the region this border encloses.
            const cv::Point inside = firstOfRegion[size_t(found[j])] - cv::Point(1, 1);
            if (cv::pointPolygonTest(points, cv::Point2f(inside), false) > 0) {
                if (match)
                    return false;
                match = found[j];
            }
        }
        if (!match || holeOf[size_t(match)] != -1)
            return false;
        holeOf[size_t(match)] = d;
    }

    std::vector<int> parent(size_t(n), -1);
    for (int d = 0; d < n; ++d) {
        const int shape = shapeOf[size_t(d)];
        if (isHole[size_t(d)]) {
            parent[size_t(d)] = outerOf[size_t(shape)];
        } else {
            const cv::Point first = firstOfShape[size_t(shape)];
            const int region = regions.at<int>(first.y, first.x - 1);
            parent[size_t(d)] = region == outside ? -1 : holeOf[size_t(region)];
            if (region != outside && parent[size_t(d)] < 0)
                return false;
        }
    }
    // Children (slot 0: the picture's own) in reverse order of discovery, then the depth-first walk.
    std::vector<int> firstChild(size_t(n) + 1, -1), lastChild(size_t(n) + 1, -1), next(size_t(n), -1);
    for (int d = n - 1; d >= 0; --d) {
        const size_t slot = size_t(parent[size_t(d)] + 1);
        if (lastChild[slot] == -1)
            firstChild[slot] = d;
        else
            next[size_t(lastChild[slot])] = d;
        lastChild[slot] = d;
    }
    std::vector<int> index(size_t(n), -1), order;
    order.reserve(size_t(n));
    std::vector<int> pending;
    if (firstChild[0] != -1)
        pending.push_back(firstChild[0]);
    while (!pending.empty()) {
        const int d = pending.back();
        pending.pop_back();
        index[size_t(d)] = int(order.size());
        order.push_back(d);
        if (next[size_t(d)] != -1)
            pending.push_back(next[size_t(d)]);
        if (firstChild[size_t(d) + 1] != -1)
            pending.push_back(firstChild[size_t(d) + 1]);
    }
    if (int(order.size()) != n)
        return false;
    contours.resize(size_t(n));
    hierarchy.assign(size_t(n), cv::Vec4i(-1, -1, -1, -1));
    for (int i = 0; i < n; ++i) {
        const int d = order[size_t(i)];
        contours[size_t(i)] = std::move(list[size_t(n - 1 - d)]);
        const int sibling = next[size_t(d)], child = firstChild[size_t(d) + 1], up = parent[size_t(d)];
        cv::Vec4i& h = hierarchy[size_t(i)];
        h[0] = sibling == -1 ? -1 : index[size_t(sibling)];
        h[2] = child == -1 ? -1 : index[size_t(child)];
        h[3] = up == -1 ? -1 : index[size_t(up)];
        if (sibling != -1)
            hierarchy[size_t(index[size_t(sibling)])][1] = i;
    }
    return true;
}

void Rectification::findContourTree(const cv::Mat& binary, std::vector<std::vector<cv::Point>>& contours,
    std::vector<cv::Vec4i>& hierarchy)
{
    // OpenCV's own search is quick while contours are few; many edges along the rows foretell many contours.
    // Both give the same tree, so the choice only decides the time.
    bool busy = false;
    if (binary.type() == CV_8UC1 && binary.cols > 1) {
        const cv::Mat edges = binary.colRange(1, binary.cols) != binary.colRange(0, binary.cols - 1);
        busy = cv::countNonZero(edges) > kBusyEdgesPerPixel * double(binary.total());
    }
    if (!busy || !contourTreeFromList(binary, contours, hierarchy))
        cv::findContours(binary, contours, hierarchy, cv::RETR_TREE, cv::CHAIN_APPROX_SIMPLE, cv::Point(0, 0));
}

std::vector<std::vector<cv::Point>> Rectification::findMarkerCandidates(const cv::Mat& image)
{
    cv::Mat gray;
    cv::cvtColor(image, gray, cv::COLOR_RGB2GRAY);
    cv::Mat binary;
    cv::adaptiveThreshold(gray, binary, 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY, 61, 10);
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    findContourTree(binary, contours, hierarchy);

    // A parent is shared by all its children and a grandparent by all its grandchildren: each contour's area
    // is computed once, when first asked for (a negative value means "not yet").
    std::vector<double> areas(contours.size(), -1.0);
    const auto area = [&](int index) {
        double& a = areas[size_t(index)];
        if (a < 0)
            a = cv::contourArea(contours[size_t(index)]);
        return a;
    };
    std::vector<int> found;
    for (size_t i = 0; i < contours.size(); ++i) {
        if (hierarchy[i][2] != -1)
            continue; // only the innermost contour of a nest starts a search
        const int p = hierarchy[i][3];
        if (p == -1)
            continue;
        const int g = hierarchy[size_t(p)][3];
        if (g == -1)
            continue;
        if (areasMatchMarker(area(int(i)), area(p), area(g)))
            found.push_back(g);
    }

    if (found.size() > 6) {
        std::stable_sort(found.begin(), found.end(),
            [&](int a, int b) { return contours[size_t(a)].front().x < contours[size_t(b)].front().x; });
        found.erase(found.begin() + 3, found.end() - 3);
    }
    std::vector<std::vector<cv::Point>> candidates;
    candidates.reserve(found.size());
    for (int index : found)
        candidates.push_back(contours[size_t(index)]);
    return candidates;
}

std::vector<cv::Point2f> Rectification::candidateCentres(const std::vector<std::vector<cv::Point>>& candidates)
{
    std::vector<cv::Point2f> centres;
    for (const auto& candidate : candidates) {
        const cv::Moments m = cv::moments(candidate);
        centres.emplace_back(float(m.m10 / m.m00), float(m.m01 / m.m00));
    }
    return centres;
}

std::vector<cv::Point2f> Rectification::inBoardOrder(const std::vector<cv::Point2f>& centres)
{
    CV_Assert(centres.size() == 6);
    // Top to bottom by y (a stable bubble sort), then left before right within each row.
    int order[6] = { 0, 1, 2, 3, 4, 5 };
    for (int pass = 0; pass < 6; ++pass) {
        for (int j = 5; j > 0; --j) {
            if (centres[size_t(order[j - 1])].y > centres[size_t(order[j])].y)
                std::swap(order[j - 1], order[j]);
        }
    }
    for (int row = 0; row < 6; row += 2) {
        if (centres[size_t(order[row])].x > centres[size_t(order[row + 1])].x)
            std::swap(order[row], order[row + 1]);
    }
    std::vector<cv::Point2f> imagePoints;
    for (int index : order)
        imagePoints.push_back(centres[size_t(index)]);
    return imagePoints;
}

cv::Mat rectifyFromMarkers(const cv::Mat& image, float scale, float height, bool& ok, RectificationReport* report)
{
    ok = false;
    // A side that truncates to 0 would make warpPerspective fall back to the input's size: a wrong picture.
    if (!std::isfinite(scale) || scale <= 0 || std::trunc(198.0f * scale) < 1.0f
        || double(std::trunc(300.0f * scale)) * double(std::trunc(198.0f * scale)) > Rectification::kMaxOutputPixels) {
        qCWarning(lcImaging) << "Rectification refused: the scale" << scale
                             << "gives an output of less than one row or beyond 100 megapixels";
        return image;
    }

    const std::vector<std::vector<cv::Point>> candidates = Rectification::findMarkerCandidates(image);

    const std::vector<cv::Point2f> centres = Rectification::candidateCentres(candidates);
    if (report)
        *report = RectificationReport { int(centres.size()), 0, 0, {}, {} };

    if (centres.size() != 6) {
        std::cout << "Failed.. Detected marker count:" << centres.size();
        cv::Mat annotated = image; // shares the caller's pixels, as the failure result does
        cv::drawContours(annotated, candidates, -1, cv::Scalar(0, 0, 255, 0), 3, cv::LINE_8, cv::noArray(), INT_MAX,
            cv::Point(0, 0));
        return annotated;
    }

    const std::vector<cv::Point2f> imagePoints = Rectification::inBoardOrder(centres);

    const std::vector<cv::Point3f> board = Rectification::boardPoints();
    const cv::Mat camera = Rectification::cameraMatrix();
    const cv::Mat distortion = cv::Mat::zeros(4, 1, CV_64F);
    cv::Mat rvec(3, 1, CV_64F), tvec(3, 1, CV_64F);
    cv::solvePnP(board, imagePoints, camera, distortion, rvec, tvec, false, cv::SOLVEPNP_ITERATIVE);

    const std::vector<cv::Point3f> corners { { -150, -99, -height }, { 150, -99, -height }, { 150, 99, -height },
        { -150, 99, -height } };
    std::vector<cv::Point2f> projected;
    cv::projectPoints(corners, rvec, tvec, camera, distortion, projected, cv::noArray(), 0);
    const std::vector<cv::Point2f> target { { scale * 0, scale * 0 }, { scale * 300, scale * 0 },
        { scale * 300, scale * 198 }, { scale * 0, scale * 198 } };
    const cv::Mat H = cv::getPerspectiveTransform(projected, target);
    cv::Mat output;
    cv::warpPerspective(image, output, H, cv::Size(int(300 * scale), int(198 * scale)), cv::INTER_LINEAR,
        cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0));

    if (report) {
        std::vector<cv::Point2f> back;
        cv::projectPoints(board, rvec, tvec, camera, distortion, back);
        double sum = 0;
        for (size_t i = 0; i < back.size(); ++i) {
            const double e = cv::norm(back[i] - imagePoints[i]);
            sum += e * e;
            report->worstErrorPx = std::max(report->worstErrorPx, e);
        }
        report->rmsErrorPx = std::sqrt(sum / double(back.size()));
        report->rvec = cv::Vec3d(rvec.at<double>(0), rvec.at<double>(1), rvec.at<double>(2));
        report->tvec = cv::Vec3d(tvec.at<double>(0), tvec.at<double>(1), tvec.at<double>(2));
    }
    ok = true;
    return output;
}

QImage rectifyImage(const QImage& image, double scale, double height, bool& ok, RectificationReport* report)
{
    const cv::Mat copy = Mirabel::QImageToCvMat(image, true);
    return Mirabel::cvMatToQImage(rectifyFromMarkers(copy, float(scale), float(height), ok, report));
}
