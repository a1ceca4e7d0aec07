#pragma once

// A design read from an SVG file and turned into a laser program. The file is read by Qt SVG (paths, basic
// shapes, groups with their transforms, the viewBox) and drawn onto a device that records the outlines
// instead of painting them; curves are flattened into straight strokes within 0.02 mm. The document's size
// gives millimetres: width and height in mm, cm, in, pt, pc or px (96 to the inch, as CSS has it), mapped onto
// the viewBox. SVG's Y grows downwards, the machine's upwards: the design is turned the machine's way up with
// its box's bottom-left corner where the document's is. Fills are outlined, not engraved, and the design says
// so.

#include <QPointF>
#include <QRectF>
#include <QString>
#include <QVector>

struct SvgJobSettings {
    int power = 300; // S
    int feed = 1200; // F, mm/min
    int passes = 1;
    bool dynamicPower = true; // M4 (power follows the speed), else M3 (constant power)

    // The settings last used, from the shared store; a value that cannot be used keeps its default and
    // problem names it (as does a store that cannot be trusted).
    static SvgJobSettings loadStored(QString* problem);
    // False, with the reason, when they cannot be stored.
    bool saveStored(QString* problem) const;
    bool operator==(const SvgJobSettings& o) const
    {
        return power == o.power && feed == o.feed && passes == o.passes && dynamicPower == o.dynamicPower;
    }
};

class SvgDesign {
public:
    // The largest outline stroke off its curve.
    static constexpr double kToleranceMm = 0.02;

    // Reads a file; problem says why a file cannot be used (unreadable, not SVG, no size, nothing drawn).
    static SvgDesign fromFile(const QString& path, QString* problem);
    static SvgDesign fromData(const QByteArray& svg, QString* problem);
    // A design of outlines already in machine millimetres (a shape outlined on the bed): each closed.
    static SvgDesign fromOutlines(const QVector<QVector<QPointF>>& outlines);

    // Each outline, in millimetres, machine Y up: a closed one ends where it starts.
    const QVector<QVector<QPointF>>& outlines() const { return strokes; }
    QRectF bounds() const;
    // The design drawn larger or smaller about the document's bottom-left corner (factor above 0).
    SvgDesign scaled(double factor) const;
    // Some shapes were filled in the drawing: their outlines are burnt, not their areas.
    bool hadFills() const { return filled; }
    // The program that burns every outline, passes times, the laser off between outlines.
    QString program(const SvgJobSettings& settings) const;
    // Why the settings cannot be used (power 0 to 1000, feed 1 to 100000 mm/min, passes 1 to 100), or empty.
    static QString settingsProblem(const SvgJobSettings& settings);

private:
    QVector<QVector<QPointF>> strokes;
    bool filled = false;
};
