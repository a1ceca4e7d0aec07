#include "shapetracing.h"

#include "hugepageallocator.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <utility>

namespace {
// The dark pixels of a picture as 255 on 0, with a margin of one light pixel all round (so that following
// an edge never leaves the map), split as traceOutlinesAt splits them: grey by the same weights, then Otsu's
// threshold with the dark side as the shape. A picture of more than two levels (a camera's view) is first
// smoothed over 3 x 3 pixels, about what traceOutlinesAt's blur spans on a view of a few hundred pixels, so
// that the camera's noise does not become specks; a two-level picture is taken pixel for pixel.
cv::Mat darkPixels(const cv::Mat& image)
{
    if (image.depth() != CV_8U)
        throw std::invalid_argument("tracing takes pictures of 8 bits a channel");
    if (image.channels() != 1 && image.channels() != 3 && image.channels() != 4)
        throw std::invalid_argument("tracing takes grey, colour or colour-with-alpha pictures");
    cv::Mat gray = image;
    if (image.channels() > 1)
        cv::cvtColor(image, gray, cv::COLOR_RGB2GRAY);
    cv::Mat padded;
    padded.allocator = HugePageAllocator::instance();
    padded.create(gray.rows + 2, gray.cols + 2, CV_8UC1);
    padded.row(0).setTo(0);
    padded.row(padded.rows - 1).setTo(0);
    padded.col(0).setTo(0);
    padded.col(padded.cols - 1).setTo(0);
    cv::Mat dark = padded(cv::Rect(1, 1, gray.cols, gray.rows)); // written in place: no second picture
    double low = 0, high = 0;
    cv::minMaxLoc(gray, &low, &high);
    if (low == high) {
        // Otsu has nothing to split: the one level is shape or ground by itself.
        dark.setTo(cv::Scalar(low < 128 ? 255 : 0));
        return padded;
    }
    bool twoLevels = true; // one pass, no masks: every megabyte touched costs a fresh process its page faults
    const uchar lowLevel = uchar(low), highLevel = uchar(high);
    for (int y = 0; twoLevels && y < gray.rows; ++y) {
        const uchar* row = gray.ptr<uchar>(y);
        for (int x = 0; x < gray.cols; ++x) {
            if (row[x] != lowLevel && row[x] != highLevel) {
                twoLevels = false;
                break;
            }
        }
    }
    if (twoLevels) {
        // Otsu's split of two levels falls between them: the darker one is the shape.
        cv::compare(gray, low, dark, cv::CMP_EQ);
        return padded;
    }
    {
        cv::Mat smooth;
        cv::GaussianBlur(gray, smooth, cv::Size(3, 3), 0, 0, cv::BORDER_REPLICATE);
        gray = smooth;
    }
    cv::threshold(gray, dark, 127, 255, cv::THRESH_BINARY_INV | cv::THRESH_OTSU);
    return padded;
}

}

ShapeTracing::ShapeTracing(double tolerancePx, int levels)
    : tolerancePx_(EdgeTracing::usableTolerance(tolerancePx))
    , levels_(levels)
{
}

double ShapeTracing::toleranceFor(const PolygonF& edge) const { return EdgeTracing::toleranceFor(edge, tolerancePx_); }

std::vector<ShapeTracing::Outline> ShapeTracing::trace(const cv::Mat& image) const
{
    if (image.empty() || levels_ < 0)
        return {};
    cv::Mat map = darkPixels(image);
    return EdgeTracing::trace({ map.data, map.cols - 2, map.rows - 2, map.step[0] }, tolerancePx_, levels_);
}

int ShapeTracing::shapeCount(const std::vector<Outline>& outlines) { return EdgeTracing::shapeCount(outlines); }

QByteArray ShapeTracing::toSvg(const std::vector<Outline>& outlines, const QRectF& viewBox, const QByteArray& units,
    const std::function<QPointF(const cv::Point2f&)>& place, int decimals, const QByteArray& comment)
{
    const std::string text = EdgeTracing::svg(outlines,
        { viewBox.left(), viewBox.top(), viewBox.width(), viewBox.height() }, units.toStdString(),
        [&place](const cv::Point2f& p) {
            const QPointF q = place(p);
            return std::make_pair(q.x(), q.y());
        },
        decimals, comment.toStdString());
    return QByteArray(text.data(), int(text.size()));
}

QByteArray ShapeTracing::toSvg(const std::vector<Outline>& outlines, QSize imageSize, double mmPerPixel)
{
    const std::string text = EdgeTracing::svg(outlines, imageSize.width(), imageSize.height(), mmPerPixel);
    return QByteArray(text.data(), int(text.size()));
}
