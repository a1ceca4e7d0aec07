/*
 * Reads back, by regular expression, the polygons an SVG holds: each "<path " element's d
 * attribute becomes one Polygon, whose points are every "number space number" pair found in it, in
 * order. Command letters between pairs are skipped, and only pairs with a single space between
 * them count. Polygon::bounds gives the box around a polygon's points, with the smaller y as its
 * bottom.
 */
#pragma once

// The outlines lensmark-tool scan writes, read back: one polygon per path of the SVG, in machine millimetres.

#include <QByteArray>
#include <QPointF>
#include <QRectF>
#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <cmath>
#include <vector>

namespace scanned {
struct Polygon {
    std::vector<QPointF> points;
    QRectF bounds() const
    {
        // An empty polygon keeps these starting values, giving a box with infinite, inverted
        // corners.
        double left = HUGE_VAL, right = -HUGE_VAL, bottom = HUGE_VAL, top = -HUGE_VAL;
        for (const QPointF& p : points) {
            left = std::min(left, p.x());
            right = std::max(right, p.x());
            bottom = std::min(bottom, p.y());
            top = std::max(top, p.y());
        }
        return QRectF(QPointF(left, bottom), QPointF(right, top));
    }
};

inline std::vector<Polygon> svgPolygons(const QByteArray& svg)
{
    std::vector<Polygon> polygons;
    static const QRegularExpression path(QStringLiteral("<path [^>]*d=\"([^\"]*)\""));
    static const QRegularExpression pair(QStringLiteral("([-0-9.]+) ([-0-9.]+)"));
    for (auto m = path.globalMatch(QString::fromUtf8(svg)); m.hasNext();) {
        Polygon polygon;
        for (auto p = pair.globalMatch(m.next().captured(1)); p.hasNext();) {
            const auto q = p.next();
            polygon.points.emplace_back(q.captured(1).toDouble(), q.captured(2).toDouble());
        }
        polygons.push_back(polygon);
    }
    return polygons;
}
} // namespace scanned
