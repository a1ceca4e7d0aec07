#include "outlines.h"

#include "mirabel.h"

#include <opencv2/imgproc.hpp>
#include <utility>

cv::Mat binarizeOtsu(const cv::Mat& image)
{
    cv::Mat gray = image;
    if (image.channels() > 1)
        cv::cvtColor(image, gray, cv::COLOR_RGBA2GRAY);
    cv::Mat binary;
    cv::threshold(gray, binary, 127, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    return binary;
}

QImage binarizeImage(const QImage& image)
{
    return Mirabel::cvMatToQImage(binarizeOtsu(Mirabel::QImageToCvMat(image, true)));
}

void collectContourLevels(const std::vector<cv::Vec4i>& hierarchy, std::vector<int>& list, int index, int level, int limit)
{
    // The recursion "this one, then its next sibling's whole walk, then its children" as an explicit stack:
    // the child is pushed first so that the sibling chain is walked before it.
    std::vector<std::pair<int, int>> pending { { index, level } };
    while (!pending.empty()) {
        const auto [i, l] = pending.back();
        pending.pop_back();
        if (i == -1 || l >= limit)
            continue;
        list.push_back(i);
        pending.emplace_back(hierarchy[size_t(i)][2], l + 1);
        pending.emplace_back(hierarchy[size_t(i)][0], l);
    }
}

std::vector<PolygonF> traceOutlinesAt(const cv::Mat& image, int levels)
{
    const float s = float(2048.0 / std::max(image.rows, image.cols));
    // The caller's pixels are only read: every step that writes has a matrix of its own, so that a grey input
    // already at the working size (s is 1, where the resize would be a plain copy) is blurred straight from
    // the caller's matrix into a new one.
    cv::Mat gray = image;
    if (image.channels() > 1)
        cv::cvtColor(image, gray, cv::COLOR_RGB2GRAY);
    cv::Mat working = gray;
    if (s != 1.0f)
        cv::resize(gray, working, cv::Size(0, 0), s, s, cv::INTER_CUBIC);
    cv::Mat blurred;
    cv::GaussianBlur(working, blurred, cv::Size(11, 11), 0, 0, cv::BORDER_DEFAULT);
    // The dark shapes become the foreground: the inverted form of the split, in one pass.
    cv::Mat binary;
    cv::threshold(blurred, binary, 127, 255, cv::THRESH_BINARY_INV | cv::THRESH_OTSU);
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(binary, contours, hierarchy, cv::RETR_TREE, cv::CHAIN_APPROX_SIMPLE, cv::Point(0, 0));

    std::vector<int> selected;
    if (levels == 0) {
        for (int i = 0; i < int(contours.size()); ++i)
            selected.push_back(i);
    } else if (!contours.empty()) {
        collectContourLevels(hierarchy, selected, 0, 0, levels);
    }
    std::vector<PolygonF> polygons;
    if (selected.empty())
        return polygons;
    double perimeter = 0;
    for (int i : selected)
        perimeter += cv::arcLength(contours[size_t(i)], true);
    const double tolerance = perimeter * 0.0001;
    // The resize put the working pixel x' where the image's (x' + 0.5) / s - 0.5 is: centre onto centre.
    const float back = 1.0f / s;
    const float shift = 0.5f * back - 0.5f;
    const cv::Matx23f toInput(back, 0, shift, 0, back, shift);
    for (int i : selected) {
        Polygon simplified;
        cv::approxPolyDP(contours[size_t(i)], simplified, tolerance, true);
        PolygonF polygon(simplified.begin(), simplified.end());
        cv::transform(polygon, polygon, toInput);
        polygons.push_back(std::move(polygon));
    }
    return polygons;
}

std::vector<Polygon> traceOutlines(const cv::Mat& image, int levels)
{
    std::vector<Polygon> rounded;
    for (const PolygonF& polygon : traceOutlinesAt(image, levels)) {
        Polygon whole;
        whole.reserve(polygon.size());
        for (const cv::Point2f& point : polygon)
            whole.emplace_back(cvRound(point.x), cvRound(point.y));
        rounded.push_back(std::move(whole));
    }
    return rounded;
}

QPainterPath outlinePath(const QImage& image, int levels)
{
    const std::vector<Polygon> polygons = traceOutlines(Mirabel::QImageToCvMat(image, true), levels);
    QPainterPath path;
    path.moveTo(0, 0);
    for (const Polygon& polygon : polygons) {
        if (polygon.empty())
            continue;
        path.moveTo(QPointF(polygon[0].x, polygon[0].y));
        for (size_t i = 1; i < polygon.size(); ++i)
            path.lineTo(QPointF(polygon[i].x, polygon[i].y));
        path.lineTo(QPointF(polygon[0].x, polygon[0].y));
    }
    return path;
}

QByteArray outlinesToSvg(const std::vector<Polygon>& polygons, QSize imageSize, double mmPerPixel)
{
    const bool mm = mmPerPixel > 0;
    const double unit = mm ? mmPerPixel : 1.0;
    const auto number = [](double v) { return QByteArray::number(v, 'g', 10); };
    const QByteArray width = number(imageSize.width() * unit), height = number(imageSize.height() * unit);
    QByteArray svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\"";
    svg += mm ? " width=\"" + width + "mm\" height=\"" + height + "mm\"" : " width=\"" + width + "\" height=\"" + height + "\"";
    svg += " viewBox=\"0 0 " + width + ' ' + height + "\">\n";
    // Hairline outlines: what a laser program takes as cutting or scoring paths.
    svg += "<g fill=\"none\" stroke=\"black\" stroke-width=\"" + number(mm ? 0.1 : 1.0) + "\">\n";
    int n = 0;
    for (const Polygon& polygon : polygons) {
        if (polygon.empty())
            continue;
        QByteArray d;
        for (size_t i = 0; i < polygon.size(); ++i)
            d += (i == 0 ? "M" : " L") + number(polygon[i].x * unit) + ',' + number(polygon[i].y * unit);
        svg += "<path id=\"outline" + QByteArray::number(n++) + "\" d=\"" + d + " Z\"/>\n";
    }
    return svg + "</g>\n</svg>\n";
}
