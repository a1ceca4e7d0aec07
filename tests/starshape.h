#pragma once

// The sample drawing samples/star.png as numbers: a black five-pointed star with a round white hole in its
// middle on white, so that a test knows its true outline wherever --sheet lays it. make-star draws the file
// from these numbers.
//
// In the picture's own millimetres (origin at its top-left corner, x to the right, y down), for the picture
// laid 70 mm wide: the star's centre at (35, 37), its five points 33 mm from it, the first straight up, the
// others every 72 degrees; its five inner corners 14 mm from the centre, halfway between the points; the hole
// 6 mm in radius about the centre. The picture is 70 x 70 mm, 1400 x 1400 pixels (20 per mm). Laid W mm wide
// all of it scales by W / 70.

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

namespace starshape {

constexpr double pictureMm = 70.0;
constexpr int picturePixels = 1400;
constexpr double centreXMm = 35.0;
constexpr double centreYMm = 37.0;
constexpr double outerRadiusMm = 33.0;
constexpr double innerRadiusMm = 14.0;
constexpr double holeRadiusMm = 6.0;
// The first point's direction in the picture, counter-clockwise from +x as the picture shows it: straight up.
constexpr double firstPointDegrees = 90.0;

// The outline's ten corners, point and inner corner in turn from the top point, in the picture's millimetres
// at its own width (y down).
inline std::vector<cv::Point2d> outlineInPicture()
{
    std::vector<cv::Point2d> corners;
    for (int i = 0; i < 10; ++i) {
        const double radius = i % 2 == 0 ? outerRadiusMm : innerRadiusMm;
        const double angle = (firstPointDegrees + 36.0 * i) * CV_PI / 180.0;
        corners.emplace_back(centreXMm + radius * std::cos(angle), centreYMm - radius * std::sin(angle));
    }
    return corners;
}

// The picture's own millimetres to machine millimetres (Y up) for the picture laid with its top-left corner
// at machine (x, y), widthMm wide.
inline cv::Point2d machineOf(cv::Point2d pictureMm, double x, double y, double widthMm)
{
    const double scale = widthMm / starshape::pictureMm;
    return cv::Point2d(x + pictureMm.x * scale, y - pictureMm.y * scale);
}

inline std::vector<cv::Point2d> outlineInMachine(double x, double y, double widthMm)
{
    std::vector<cv::Point2d> corners;
    for (const cv::Point2d& corner : outlineInPicture())
        corners.push_back(machineOf(corner, x, y, widthMm));
    return corners;
}

inline cv::Point2d centreInMachine(double x, double y, double widthMm)
{
    return machineOf(cv::Point2d(centreXMm, centreYMm), x, y, widthMm);
}

inline double holeRadiusInMachine(double widthMm) { return holeRadiusMm * widthMm / pictureMm; }

// The picture, side pixels square: opaque, white, the star black with smoothed edges and the hole white.
inline QImage picture(int side = picturePixels)
{
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    const double pxPerMm = side / pictureMm;
    QPolygonF star;
    for (const cv::Point2d& corner : outlineInPicture())
        star << QPointF(corner.x * pxPerMm, corner.y * pxPerMm);
    QPainterPath shape;
    shape.addPolygon(star);
    shape.closeSubpath();
    shape.addEllipse(
        QPointF(centreXMm * pxPerMm, centreYMm * pxPerMm), holeRadiusMm * pxPerMm, holeRadiusMm * pxPerMm);
    shape.setFillRule(Qt::OddEvenFill);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(shape, Qt::black);
    painter.end();
    return image.convertToFormat(QImage::Format_Grayscale8);
}

} // namespace starshape
