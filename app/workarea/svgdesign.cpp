// The SVG design: the document's size in millimetres, Qt SVG drawing onto a recording device, the outlines
// flattened, and the program that burns them.

#include "svgdesign.h"
#include "gcodenumber.h"

#include "workareasettings.h"

#include <QFile>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QSettings>
#include <QStringList>
#include <QSvgRenderer>
#include <QXmlStreamReader>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {
// The largest SVG file taken: a design, not a photograph.
constexpr qint64 kMaxSvgBytes = 64 * 1024 * 1024;
// Outlines are flattened at this many times their size, where Qt's flattening stays within half a unit.
constexpr double kFlattenScale = 50.0;

// A length of the document in millimetres: a number with one of SVG's units (none is px, 96 to the inch).
bool lengthMm(const QString& text, double* mm)
{
    // A number with an optional sign, fraction and exponent, then an optional unit from mm, cm,
    // in, pt, pc or px; anything else, such as a percentage or em, does not match and gives false.
    // For example, "210mm" gives 210 and "8.5in" gives 215.9.
    static const QRegularExpression length(QStringLiteral("^\\s*([-+]?[0-9]*\\.?[0-9]+(?:[eE][-+]?[0-9]+)?)\\s*(mm|cm|in|pt|pc|px)?\\s*$"));
    const QRegularExpressionMatch m = length.match(text);
    if (!m.hasMatch())
        return false;
    const double value = m.captured(1).toDouble();
    const QString unit = m.captured(2);
    // No unit, or px, is 96 to the inch: "96" gives 25.4 mm.
    double perUnit = 25.4 / 96.0;
    if (unit == QLatin1String("mm"))
        perUnit = 1.0;
    else if (unit == QLatin1String("cm"))
        perUnit = 10.0;
    else if (unit == QLatin1String("in"))
        perUnit = 25.4;
    else if (unit == QLatin1String("pt"))
        perUnit = 25.4 / 72.0;
    else if (unit == QLatin1String("pc"))
        perUnit = 25.4 / 6.0;
    *mm = value * perUnit;
    // Zero, negative and overflowing lengths give false, so fromData treats that attribute as if
    // it were absent.
    return std::isfinite(*mm) && *mm > 0;
}

// Records what is drawn as outlines in device units (millimetres), flattened, and whether anything was filled.
class OutlineEngine : public QPaintEngine {
public:
    // Claims every feature, so the painter hands paths, polygons, pixmaps and text to this engine
    // as they are.
    OutlineEngine()
        : QPaintEngine(QPaintEngine::AllFeatures)
    {
    }
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    // Only the transform and whether the brush fills are kept; the pen, clipping and the rest are
    // ignored.
    void updateState(const QPaintEngineState& state) override
    {
        if (state.state() & QPaintEngine::DirtyTransform)
            transform = state.transform();
        if (state.state() & QPaintEngine::DirtyBrush)
            brush = state.brush().style() != Qt::NoBrush;
    }
    // Flattened under the transform scaled up 50 times and then divided back, so half a unit of
    // flattening error is a hundredth of a millimetre. Repeated consecutive points are dropped,
    // and a subpath left with fewer than two points is skipped. A filled non-empty path sets
    // filled even when it yields no stroke.
    void drawPath(const QPainterPath& path) override
    {
        if (brush && !path.isEmpty())
            filled = true;
        const QTransform fine = transform * QTransform::fromScale(kFlattenScale, kFlattenScale);
        QVector<QVector<QPointF>> drawn;
        for (const QPolygonF& polygon : path.toSubpathPolygons(fine)) {
            QVector<QPointF> stroke;
            stroke.reserve(polygon.size());
            for (const QPointF& p : polygon) {
                const QPointF mm = p / kFlattenScale;
                if (stroke.isEmpty() || stroke.last() != mm)
                    stroke << mm;
            }
            if (stroke.size() >= 2)
                drawn << stroke;
        }
        // A shape both filled and stroked is drawn twice over, once for each: its outline is burnt once.
        if (drawn == lastDrawn)
            return;
        // Remembers this path's strokes so that an identical path drawn immediately after, such as
        // the stroke following a fill, adds nothing.
        lastDrawn = drawn;
        strokes += drawn;
    }
    // A polygon becomes a path, closed unless it is a polyline. A polyline never counts as filled,
    // and the brush state is restored afterwards so later paths are judged by the real brush.
    void drawPolygon(const QPointF* points, int count, PolygonDrawMode mode) override
    {
        QPainterPath path;
        if (count < 2)
            return;
        path.moveTo(points[0]);
        for (int i = 1; i < count; ++i)
            path.lineTo(points[i]);
        if (mode != PolylineMode)
            path.closeSubpath();
        const bool wasBrush = brush;
        brush = brush && mode != PolylineMode;
        drawPath(path);
        brush = wasBrush;
    }
    // Pictures and text are only noted, never outlined; fromData uses these flags to explain an
    // empty design.
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override { images = true; }
    void drawTextItem(const QPointF&, const QTextItem&) override { text = true; }
    Type type() const override { return QPaintEngine::User; }

    QVector<QVector<QPointF>> strokes;
    bool filled = false;
    bool images = false;
    bool text = false;

private:
    QTransform transform;
    bool brush = false;
    QVector<QVector<QPointF>> lastDrawn;
};

// A device one unit per millimetre, whose pixel size is the document's size rounded up to whole
// millimetres.
class OutlineDevice : public QPaintDevice {
public:
    explicit OutlineDevice(QSizeF sizeMm)
        : sizeMm(sizeMm)
    {
    }
    QPaintEngine* paintEngine() const override { return &engine; }
    mutable OutlineEngine engine;

protected:
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
            return int(std::ceil(sizeMm.width()));
        case PdmHeight:
            return int(std::ceil(sizeMm.height()));
        case PdmWidthMM:
            return int(std::ceil(sizeMm.width()));
        case PdmHeightMM:
            return int(std::ceil(sizeMm.height()));
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 25; // a unit is a millimetre
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return int(QPaintDevice::devicePixelRatioFScale());
        case PdmDepth:
            return 32;
        case PdmNumColors:
            return std::numeric_limits<int>::max();
        }
        return 0;
    }

private:
    QSizeF sizeMm;
};
}

// problem must point somewhere; it is set on every refusal. The size is checked before anything is
// read.
SvgDesign SvgDesign::fromFile(const QString& path, QString* problem)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *problem = file.exists() ? QStringLiteral("cannot be opened for reading (no permission, or not a file)")
                                 : QStringLiteral("does not exist");
        return SvgDesign();
    }
    if (file.size() > kMaxSvgBytes) {
        *problem = QStringLiteral("is %1 MiB, more than the %2 MiB a design may have")
                       .arg(file.size() / (1024.0 * 1024.0), 0, 'f', 1)
                       .arg(kMaxSvgBytes / (1024 * 1024));
        return SvgDesign();
    }
    return fromData(file.readAll(), problem);
}

// Outlines with fewer than two points are skipped, and each one kept is closed by repeating its
// first point. filled keeps its default.
SvgDesign SvgDesign::fromOutlines(const QVector<QVector<QPointF>>& outlines)
{
    SvgDesign design;
    for (QVector<QPointF> outline : outlines) {
        if (outline.size() < 2)
            continue;
        if (outline.first() != outline.last())
            outline << outline.first();
        design.strokes << outline;
    }
    return design;
}

// The root element is read with a stream reader for its size alone; QSvgRenderer then draws the
// whole document onto the recording device.
SvgDesign SvgDesign::fromData(const QByteArray& svg, QString* problem)
{
    // The document's size and viewBox, from its root element: what a user unit is in millimetres.
    QXmlStreamReader xml(svg);
    while (!xml.atEnd() && !xml.isStartElement())
        xml.readNext();
    if (!xml.isStartElement() || xml.name() != QLatin1String("svg")) {
        *problem = xml.hasError() ? QStringLiteral("is no SVG document: it is not readable XML (line %1)").arg(xml.lineNumber())
                                  : QStringLiteral("is no SVG document: its first element is not <svg>");
        return SvgDesign();
    }
    const QXmlStreamAttributes attributes = xml.attributes();
    QRectF viewBox;
    // Four numbers split on spaces or commas; any other count leaves the rectangle null, and a
    // zero or negative width or height leaves it invalid. Either counts as no viewBox.
    const QStringList box = attributes.value(QLatin1String("viewBox")).toString().simplified().replace(QLatin1Char(','), QLatin1Char(' ')).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (box.size() == 4)
        viewBox = QRectF(box[0].toDouble(), box[1].toDouble(), box[2].toDouble(), box[3].toDouble());
    double widthMm = 0, heightMm = 0;
    const bool hasWidth = lengthMm(attributes.value(QLatin1String("width")).toString(), &widthMm);
    const bool hasHeight = lengthMm(attributes.value(QLatin1String("height")).toString(), &heightMm);
    if (!viewBox.isValid()) {
        if (!hasWidth || !hasHeight) {
            *problem = QStringLiteral("gives neither a size (width and height) nor a viewBox, so its millimetres are not known");
            return SvgDesign();
        }
        // Without a viewBox a user unit is a px.
        viewBox = QRectF(0, 0, widthMm * 96.0 / 25.4, heightMm * 96.0 / 25.4);
    }
    // A missing width follows from the height by the viewBox's proportions, or failing that from
    // the viewBox width in px. A viewBox of 0 0 200 100 with height 50mm gives width 100 mm.
    if (!hasWidth)
        widthMm = hasHeight ? heightMm * viewBox.width() / viewBox.height() : viewBox.width() * 25.4 / 96.0;
    if (!hasHeight)
        heightMm = widthMm * viewBox.height() / viewBox.width();
    // Also refuses a NaN, since every comparison with it is false.
    if (!(widthMm > 0 && heightMm > 0 && widthMm < 1e5 && heightMm < 1e5)) {
        *problem = QStringLiteral("has a size of %1 x %2 mm, which no bed holds").arg(widthMm).arg(heightMm);
        return SvgDesign();
    }

    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) {
        *problem = QStringLiteral("cannot be read as SVG");
        return SvgDesign();
    }
    // The viewBox is set explicitly and its aspect ignored, so it fills exactly widthMm by
    // heightMm and each user unit maps to millimetres on each axis separately.
    renderer.setViewBox(viewBox);
    renderer.setAspectRatioMode(Qt::IgnoreAspectRatio);
    OutlineDevice device(QSizeF(widthMm, heightMm));
    {
        QPainter painter(&device);
        renderer.render(&painter, QRectF(0, 0, widthMm, heightMm));
    }
    SvgDesign design;
    design.filled = device.engine.filled;
    // SVG's Y grows downwards: turned the machine's way up within the document's height.
    for (QVector<QPointF> stroke : device.engine.strokes) {
        for (QPointF& p : stroke)
            p.setY(heightMm - p.y());
        design.strokes << stroke;
    }
    if (design.strokes.isEmpty()) {
        *problem = device.engine.text || device.engine.images
            ? QStringLiteral("draws only text or pictures, which have no outline to burn: turn them into paths first")
            : QStringLiteral("draws nothing");
        return SvgDesign();
    }
    return design;
}

// Built from the lowest Y as the rectangle's top, so its height is positive with Y up; a null
// rectangle when there are no strokes.
QRectF SvgDesign::bounds() const
{
    double left = std::numeric_limits<double>::infinity(), bottom = left;
    double right = -left, top = -left;
    for (const QVector<QPointF>& stroke : strokes) {
        for (const QPointF& p : stroke) {
            left = std::min(left, p.x());
            right = std::max(right, p.x());
            bottom = std::min(bottom, p.y());
            top = std::max(top, p.y());
        }
    }
    return strokes.isEmpty() ? QRectF() : QRectF(left, bottom, right - left, top - bottom);
}

// Only the first setting out of range is reported.
QString SvgDesign::settingsProblem(const SvgJobSettings& s)
{
    if (s.power < 0 || s.power > 1000)
        return QStringLiteral("the power S is %1, not 0 to 1000").arg(s.power);
    if (s.feed < 1 || s.feed > 100000)
        return QStringLiteral("the feed F is %1 mm/min, not 1 to 100000").arg(s.feed);
    if (s.passes < 1 || s.passes > 100)
        return QStringLiteral("%1 passes, not 1 to 100").arg(s.passes);
    return QString();
}

// Millimetres and absolute coordinates, with the laser off. Each stroke is a rapid move to its
// first point, the laser on (M4 for dynamic power, M3 otherwise), cutting moves, then the laser
// off. Every pass repeats all strokes in the same order. Both builders give each stroke at least
// two points.
QString SvgDesign::program(const SvgJobSettings& s) const
{
    const auto number = [](double v) { return gcodeNumber(v); };
    QStringList lines { QStringLiteral("G21 G90"), QStringLiteral("M5") };
    const QString laserOn = QStringLiteral("%1 S%2").arg(s.dynamicPower ? QStringLiteral("M4") : QStringLiteral("M3")).arg(s.power);
    for (int pass = 0; pass < s.passes; ++pass) {
        for (const QVector<QPointF>& stroke : strokes) {
            lines << QStringLiteral("G0 X%1 Y%2").arg(number(stroke.first().x()), number(stroke.first().y())) << laserOn;
            for (int i = 1; i < stroke.size(); ++i) {
                QString line = QStringLiteral("G1 X%1 Y%2").arg(number(stroke[i].x()), number(stroke[i].y()));
                // The feed is given only on a stroke's first cutting move; the later moves keep
                // it, as a G-code modal value.
                if (i == 1)
                    line += QStringLiteral(" F%1").arg(s.feed);
                lines << line;
            }
            lines << QStringLiteral("M5");
        }
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// Scaled about the origin, the document's bottom-left corner; filled is copied unchanged.
SvgDesign SvgDesign::scaled(double factor) const
{
    SvgDesign design = *this;
    for (QVector<QPointF>& stroke : design.strokes) {
        for (QPointF& point : stroke)
            point *= factor;
    }
    return design;
}

namespace {
// The order matches the take calls and saveStored's writes.
const char* const kSvgJobKeys[] = { "svgJob/power", "svgJob/feed", "svgJob/passes", "svgJob/dynamicPower" };
}

// Starts from the defaults. Each stored number is tried on a copy and kept only if the settings as
// loaded so far still pass settingsProblem; otherwise it is listed as bad and its default stays.
SvgJobSettings SvgJobSettings::loadStored(QString* problem)
{
    SvgJobSettings loaded;
    useSharedStore(
        false,
        [&](QSettings& store, QString* why) {
            QStringList bad;
            // Each number taken only when the settings stay usable with it.
            const auto take = [&](const char* key, int SvgJobSettings::*field) {
                const QString name = QLatin1String(key);
                if (!store.contains(name))
                    return;
                bool ok = false;
                SvgJobSettings trial = loaded;
                // Must be a whole number: "12.5" fails toInt and is listed as bad.
                trial.*field = store.value(name).toString().toInt(&ok);
                if (ok && SvgDesign::settingsProblem(trial).isEmpty())
                    loaded = trial;
                else
                    bad << QStringLiteral("%1 = %2").arg(name, store.value(name).toString());
            };
            take(kSvgJobKeys[0], &SvgJobSettings::power);
            take(kSvgJobKeys[1], &SvgJobSettings::feed);
            take(kSvgJobKeys[2], &SvgJobSettings::passes);
            const QString mode = QLatin1String(kSvgJobKeys[3]);
            if (store.contains(mode)) {
                const QString value = store.value(mode).toString();
                // Only the exact words true and false are taken; anything else leaves the default
                // and is listed.
                if (value == QLatin1String("true") || value == QLatin1String("false"))
                    loaded.dynamicPower = value == QLatin1String("true");
                else
                    bad << QStringLiteral("%1 = %2").arg(mode, value);
            }
            // The reason names every refused entry; the settings returned still hold each value
            // that was accepted.
            if (!bad.isEmpty()) {
                *why = QStringLiteral("The stored SVG burning settings %1 cannot be used; the defaults are used for them")
                           .arg(bad.join(QStringLiteral(", ")));
                return false;
            }
            return true;
        },
        problem);
    return loaded;
}

// Writes all four keys, the mode as the words true or false that loadStored accepts.
bool SvgJobSettings::saveStored(QString* problem) const
{
    return useSharedStore(
        true,
        [this](QSettings& store, QString*) {
            store.setValue(QLatin1String(kSvgJobKeys[0]), power);
            store.setValue(QLatin1String(kSvgJobKeys[1]), feed);
            store.setValue(QLatin1String(kSvgJobKeys[2]), passes);
            store.setValue(QLatin1String(kSvgJobKeys[3]), dynamicPower ? QStringLiteral("true") : QStringLiteral("false"));
            return true;
        },
        problem);
}
