#include "workareadrawing.h"

#include <QPainter>
#include <QVector>
#include <algorithm>

namespace {
const QColor kBurnColour(230, 30, 30);
const QColor kTravelColour(40, 110, 230);
const QColor kBoxColour(250, 170, 20);

// Lines are handed to the painter in batches, so that a program of a million moves needs no second copy of
// them all.
constexpr int kBatch = 8192;

void drawMoves(QPainter& painter, const ToolPath& path, const QTransform& transform, bool burning)
{
    QVector<QLineF> lines;
    lines.reserve(kBatch);
    for (const ToolPathMove& move : path.moves()) {
        if (move.burns != burning)
            continue;
        lines.append(QLineF(transform.map(move.from), transform.map(move.to)));
        if (lines.size() == kBatch) {
            painter.drawLines(lines);
            lines.clear();
        }
    }
    if (!lines.isEmpty())
        painter.drawLines(lines);
}
}

void paintToolPath(QPainter& painter, const ToolPath& path, const QTransform& viewFromMachine)
{
    if (path.isEmpty())
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    // The transform is applied to the points here, so that pens keep their width in the painter's pixels.
    QPen travel(kTravelColour, 1.0, Qt::DashLine);
    travel.setCosmetic(true);
    painter.setPen(travel);
    drawMoves(painter, path, viewFromMachine, false);
    QPen burn(kBurnColour, 2.0);
    burn.setCosmetic(true);
    burn.setCapStyle(Qt::RoundCap);
    painter.setPen(burn);
    drawMoves(painter, path, viewFromMachine, true);

    const QRectF box = path.burnBounds();
    if (!box.isNull()) {
        QPen boxPen(kBoxColour, 1.0, Qt::DashDotLine);
        boxPen.setCosmetic(true);
        painter.setPen(boxPen);
        painter.setBrush(Qt::NoBrush);
        const QRectF shown = viewFromMachine.mapRect(box);
        painter.drawRect(shown);
        const QString size = QStringLiteral("%1 x %2 mm").arg(box.width(), 0, 'f', 1).arg(box.height(), 0, 'f', 1);
        QFont font = painter.font();
        font.setPixelSize(12);
        painter.setFont(font);
        painter.setPen(kBoxColour);
        painter.drawText(shown.bottomLeft() + QPointF(2, 14), size);
    }
    painter.restore();
}

QByteArray machineOutlinesSvg(const std::vector<std::vector<QPointF>>& polygons, const QRectF& area)
{
    const auto n = [](double v) { return QByteArray::number(v, 'f', 3); };
    QByteArray svg;
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + n(area.width()) + "mm\" height=\""
        + n(area.height()) + "mm\" viewBox=\"" + n(area.left()) + ' ' + n(area.top()) + ' ' + n(area.width()) + ' '
        + n(area.height()) + "\">\n";
    svg += "<!-- Machine coordinates in millimetres: x is machine X, y is machine Y (which grows up the work area, "
           "so viewers that draw y downward show the work area upside down). -->\n";
    int index = 0;
    for (const std::vector<QPointF>& polygon : polygons) {
        if (polygon.size() < 2)
            continue;
        QByteArray d = "M " + n(polygon.front().x()) + ' ' + n(polygon.front().y());
        for (size_t i = 1; i < polygon.size(); ++i)
            d += " L " + n(polygon[i].x()) + ' ' + n(polygon[i].y());
        d += " Z";
        svg += "<path id=\"outline" + QByteArray::number(index++) + "\" fill=\"none\" stroke=\"black\" "
            "stroke-width=\"0.1\" d=\"" + d + "\"/>\n";
    }
    svg += "</svg>\n";
    return svg;
}
