#pragma once

// The shapes of an SVG file as the tracing writes them, one path per shape ("Mx y" and then relative steps
// "l dx dy dx dy ..." up to "z", the shape's holes as further such subpaths): each path's outer outline, as a
// polygon in absolute coordinates; empty when a path is not in that form.

#include <QByteArray>
#include <QPolygonF>
#include <QRegularExpression>
#include <QStringList>
#include <QVector>

inline QVector<QPolygonF> svgOutlines(const QByteArray& svg)
{
    QVector<QPolygonF> outlines;
    static const QRegularExpression path(QStringLiteral("<path [^>]*d=\"([^\"]*)\""));
    static const QRegularExpression outer(QStringLiteral("^M([-0-9.]+) ([-0-9.]+)l([^z]*)z"));
    auto it = path.globalMatch(QString::fromUtf8(svg));
    while (it.hasNext()) {
        const QRegularExpressionMatch first = outer.match(it.next().captured(1));
        if (!first.hasMatch())
            return {};
        QPointF point(first.captured(1).toDouble(), first.captured(2).toDouble());
        QPolygonF polygon;
        polygon << point;
        const QStringList steps = first.captured(3).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (int i = 0; i + 1 < steps.size(); i += 2)
            polygon << (point += QPointF(steps[i].toDouble(), steps[i + 1].toDouble()));
        outlines << polygon;
    }
    return outlines;
}
