#include "workareadrawing.h"

#include <QPaintDevice>
#include <QPainter>
#include <QVector>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {
const QColor kBurnColour(230, 30, 30);
const QColor kTravelColour(40, 110, 230);
const QColor kBoxColour(250, 170, 20);

// Lines are handed to the painter in batches, so that a program of a million moves needs no second copy of
// them all.
constexpr int kBatch = 8192;
// How far (in pixels) a merged line may pass from the moves it stands for, and the widest gap it may close
// between two moves of one kind: both are covered by the pens' own ends (a square or round cap reaches half
// the pen's width past each end) and show as no difference.
constexpr double kTolerancePx = 0.1;
constexpr double kGapPx = 0.5;
// Moves are drawn if they pass within this many pixels of the device: the widest pen and its caps.
constexpr double kMarginPx = 4.0;
constexpr int kMovesPerCheck = 8192;

double inf() { return std::numeric_limits<double>::infinity(); }

// Clips the line to the rectangle (Liang-Barsky); false when no part of it is inside.
bool clipLine(QPointF& p, QPointF& q, const QRectF& r)
{
    const QPointF d = q - p;
    double t0 = 0, t1 = 1;
    const auto edge = [&](double denominator, double numerator) {
        if (denominator == 0)
            return numerator >= 0;
        const double t = numerator / denominator;
        if (denominator < 0) {
            if (t > t1)
                return false;
            t0 = std::max(t0, t);
        } else {
            if (t < t0)
                return false;
            t1 = std::min(t1, t);
        }
        return true;
    };
    if (!edge(-d.x(), p.x() - r.left()) || !edge(d.x(), r.right() - p.x()) || !edge(-d.y(), p.y() - r.top())
        || !edge(d.y(), r.bottom() - p.y()))
        return false;
    const QPointF start = p;
    if (t1 < 1)
        q = start + d * t1;
    if (t0 > 0)
        p = start + d * t0;
    return true;
}

// A batch of lines for one pen, drawn when full. Round caps are drawn as discs at the lines' ends, beside
// the lines drawn flat: the same shape, but the painter draws flat-capped lines through its fast line
// rasterizer and round-capped ones through its general stroker, which takes many times as long and grows
// worse than linearly with the lines of one call that cross.
class LineBatch {
public:
    LineBatch(QPainter& painter, const QPen& pen)
        : painter(painter)
        , pen(pen)
        , roundCaps(pen.capStyle() == Qt::RoundCap)
    {
        if (roundCaps)
            this->pen.setCapStyle(Qt::FlatCap);
    }
    void append(const QLineF& line)
    {
        lines.append(line);
        if (lines.size() >= kBatch)
            draw();
    }
    void draw()
    {
        if (lines.isEmpty())
            return;
        painter.setPen(pen);
        painter.drawLines(lines);
        if (roundCaps) {
            const double radius = std::max<qreal>(1.0, pen.widthF()) / 2;
            painter.setPen(Qt::NoPen);
            painter.setBrush(pen.color());
            QPointF previous(inf(), inf());
            for (const QLineF& line : qAsConst(lines)) {
                for (const QPointF& end : { line.p1(), line.p2() }) {
                    if (end != previous)
                        painter.drawEllipse(end, radius, radius);
                    previous = end;
                }
            }
            painter.setBrush(Qt::NoBrush);
        }
        lines.clear();
    }

private:
    QPainter& painter;
    QPen pen;
    const bool roundCaps;
    QVector<QLineF> lines;
};

// Gathers the moves of one kind, in device pixels, into as few lines as show the same: a run is extended
// while every point of it stays within kTolerancePx of one segment from its first point (the slopes that
// keep each point so are intersected), and each move starts within kGapPx of where the last one ended.
// Moves longer than mergedUpTo are drawn each as it is, into `single`: a dashed pen starts its pattern
// afresh on each move, so a run of moves shorter than the first dash shows solid (and is drawn so, into
// `merged`), while a longer move shows its own dashes.
class LineMerger {
public:
    LineMerger(const QRectF& visible, double mergedUpTo, LineBatch& merged, LineBatch& single)
        : visible(visible)
        , mergedUpTo(mergedUpTo)
        , merged(merged)
        , single(single)
    {
    }

    void add(QPointF p, QPointF q)
    {
        const bool alone = QLineF(p, q).length() > mergedUpTo;
        // A move millions of kilometres long may map to no number of pixels at all.
        const bool finite
            = std::isfinite(p.x()) && std::isfinite(p.y()) && std::isfinite(q.x()) && std::isfinite(q.y());
        if (!finite || !clipLine(p, q, visible)) {
            flush();
            return;
        }
        if (alone) {
            flush();
            single.append(QLineF(p, q));
            return;
        }
        if (open && QLineF(last, p).length() <= kGapPx) {
            Run tried = run;
            if (tried.take(p) && tried.take(q)) {
                run = tried;
                last = q;
                return;
            }
        }
        flush();
        open = true;
        run = Run();
        run.anchor = p;
        run.end = p;
        run.take(q);
        last = q;
    }

    void flush()
    {
        if (open)
            merged.append(QLineF(run.anchor, run.end));
        open = false;
    }

private:
    struct Run {
        QPointF anchor;
        QPointF end;
        QPointF direction; // unit; null until a point lies farther than the tolerance from the anchor
        double reach = 0; // how far along direction the end is
        double low = -inf(), high = inf(); // the slopes (across per along) that keep every point near

        // Takes x into the run if the run's segment, extended to x when x lies beyond its end, stays within
        // the tolerance of every point taken.
        bool take(QPointF x)
        {
            const QPointF v = x - anchor;
            if (direction.isNull()) {
                const double length = std::hypot(v.x(), v.y());
                if (length <= kTolerancePx)
                    return true;
                direction = v / length;
                reach = length;
                low = -kTolerancePx / length;
                high = kTolerancePx / length;
                end = x;
                return true;
            }
            const double along = v.x() * direction.x() + v.y() * direction.y();
            const double across = direction.x() * v.y() - direction.y() * v.x();
            if (along <= kTolerancePx)
                return std::hypot(v.x(), v.y()) <= kTolerancePx;
            const double lo = (across - kTolerancePx) / along, hi = (across + kTolerancePx) / along;
            if (along > reach) {
                const double slope = across / along;
                if (slope < low || slope > high)
                    return false;
                end = x;
                reach = along;
            } else {
                const QPointF e = end - anchor;
                const double endSlope = (direction.x() * e.y() - direction.y() * e.x()) / reach;
                if (endSlope < lo || endSlope > hi)
                    return false;
            }
            low = std::max(low, lo);
            high = std::min(high, hi);
            return true;
        }
    };

    const QRectF visible;
    const double mergedUpTo;
    LineBatch& merged;
    LineBatch& single;
    Run run;
    QPointF last;
    bool open = false;
};

// The moves of one kind through the transform to device pixels, with the pen; false when cancelled.
bool drawMoves(QPainter& painter, const ToolPath& path, const QTransform& toDevice, bool burning,
    const QPen& pen, const QRectF& visible, const std::atomic_bool* cancelled)
{
    const double width = std::max<qreal>(1.0, pen.widthF());
    double firstDash = inf();
    QPen solid = pen;
    if (pen.style() != Qt::SolidLine) {
        const QVector<qreal> pattern = pen.dashPattern();
        if (!pattern.isEmpty())
            firstDash = pattern.front() * width;
        solid.setStyle(Qt::SolidLine);
    }
    LineBatch merged(painter, solid), single(painter, pen);
    LineMerger merger(visible, firstDash, merged, single);
    QPointF lastMachine(inf(), inf()), lastDevice;
    int count = 0;
    for (const ToolPathMove& move : path.moves()) {
        if (cancelled && ++count % kMovesPerCheck == 0 && cancelled->load(std::memory_order_relaxed))
            return false;
        if (move.burns != burning)
            continue;
        const QPointF from = move.from == lastMachine ? lastDevice : toDevice.map(move.from);
        lastMachine = move.to;
        lastDevice = toDevice.map(move.to);
        merger.add(from, lastDevice);
    }
    merger.flush();
    single.draw();
    merged.draw();
    return true;
}
}

void paintToolPath(QPainter& painter, const ToolPath& path, const QTransform& viewFromMachine,
    const std::atomic_bool* cancelled, bool withBox)
{
    if (path.isEmpty() || !painter.device())
        return;
    painter.save();
    // Everything is computed in device pixels, where the tolerances are pixels; the pens are cosmetic, so
    // they keep their width.
    const QTransform toDevice = viewFromMachine * painter.worldTransform();
    QRectF visible(0, 0, painter.device()->width(), painter.device()->height());
    if (painter.hasClipping())
        visible &= painter.worldTransform().mapRect(painter.clipBoundingRect());
    visible.adjust(-kMarginPx, -kMarginPx, kMarginPx, kMarginPx);
    painter.resetTransform();
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPen travel(kTravelColour, 1.0, Qt::DashLine);
    travel.setCosmetic(true);
    bool drawn = drawMoves(painter, path, toDevice, false, travel, visible, cancelled);
    QPen burn(kBurnColour, 2.0);
    burn.setCosmetic(true);
    burn.setCapStyle(Qt::RoundCap);
    drawn = drawn && drawMoves(painter, path, toDevice, true, burn, visible, cancelled);

    const QRectF box = path.burnBounds();
    if (drawn && withBox && !box.isNull()) {
        QPen boxPen(kBoxColour, 1.0, Qt::DashDotLine);
        boxPen.setCosmetic(true);
        painter.setPen(boxPen);
        painter.setBrush(Qt::NoBrush);
        // A box reaching far beyond the picture is drawn where it is seen (the painter cannot draw lines
        // millions of pixels long), with its size at its visible corner.
        const QRectF shown = toDevice.mapRect(box);
        const QPointF topLeft(std::max(shown.left(), visible.left()), std::max(shown.top(), visible.top()));
        const QPointF bottomRight(
            std::min(shown.right(), visible.right()), std::min(shown.bottom(), visible.bottom()));
        if (topLeft.x() <= bottomRight.x() && topLeft.y() <= bottomRight.y()) {
            const QRectF seen(topLeft, bottomRight);
            painter.drawRect(seen);
            const QString size
                = QStringLiteral("%1 x %2 mm").arg(box.width(), 0, 'f', 1).arg(box.height(), 0, 'f', 1);
            QFont font = painter.font();
            font.setPixelSize(12);
            painter.setFont(font);
            painter.setPen(kBoxColour);
            painter.drawText(seen.bottomLeft() + QPointF(2, 14), size);
        }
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
