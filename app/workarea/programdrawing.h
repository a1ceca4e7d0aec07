#pragma once

// A program's path read from its text and drawn into an overlay image off the owner's thread, one drawing at
// a time, so that a program of millions of lines leaves the owner free meanwhile; only the newest drawing is
// delivered. A newer text stops the drawing under way. A newer request, for a new picture rectangle, work
// area or placement, stops it only when it draws a path already read (a path half read is worth finishing), and is drawn
// after it. stop() ends the drawing under way within moments, so that nobody waits for a picture nobody will
// see: the thread pool, which an application's end waits for, is soon idle again.

#include "toolpath.h"

#include <QFutureWatcher>
#include <QImage>
#include <QMetaType>
#include <QObject>
#include <QRectF>
#include <QString>
#include <QTransform>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// Where a drawing goes: the picture rectangle (the owner's pixels), machine millimetres to those pixels, the
// work area (machine millimetres) the picture shows, and where the job is placed (the program's millimetres
// to machine millimetres).
struct DrawingTarget {
    QRectF rect;
    QTransform fromMachine;
    QRectF area;
    QTransform placement;
};

// A whole drawing of the text in hand.
struct DrawnProgram {
    std::shared_ptr<const ToolPath> path;
    QImage overlay; // the rectangle's size (rounded up), transparent but for the path (without its box); null for an empty one
    QRectF rect; // what it was drawn for
    QRectF area;
    QTransform placement;
};
Q_DECLARE_METATYPE(DrawnProgram)

class ProgramDrawing : public QObject {
    Q_OBJECT
public:
    // target says where a drawing goes now, or nowhere (the picture is not shown: the drawing is due, and
    // made at the next request()). It is asked when a drawing is to start, and when one ends: one drawn for
    // another rectangle or area than the target's is drawn again.
    explicit ProgramDrawing(std::function<std::optional<DrawingTarget>()> target, QObject* parent = nullptr);
    // Stops a drawing under way without waiting for it: it holds nothing of this object's.
    ~ProgramDrawing() override;

    // The program. A text other than the one in hand, or the one in hand before its path has been read,
    // stops the drawing under way and is read afresh by the next; false, changing nothing, for the text
    // whose path is in hand.
    bool setText(const QString& text);
    // No program: stops the drawing under way; nothing is drawn until a text is given.
    void clear();
    // The path read from the text in hand; null until a whole drawing has read it.
    std::shared_ptr<const ToolPath> path() const { return readPath; }

    // Draws the program where the target says: at once, or after the drawing under way.
    void request();
    // Stops the drawing under way; nothing more is drawn until the next request(), which draws it again.
    void stop();
    // True from the start of a drawing until its end has been taken.
    bool isDrawing() const { return underWay; }
    // A drawing was asked while there was nowhere to draw, or stopped by stop(), and has not been made since.
    bool isDue() const { return due; }

signals:
    // A whole drawing of the text in hand. When it is out of date already (drawn for another rectangle or
    // area than the target's, or asked again meanwhile) the next is started after this signal.
    void drawn(const DrawnProgram& result);

private:
    struct Drawing;

    void drawIfDue();
    void start(const DrawingTarget& target);
    void ended();
    void stopUnderWay();

    std::function<std::optional<DrawingTarget>()> target;
    bool hasProgram = false;
    QString text;
    int generation = 0; // raised with each new text; a drawing of an older one is not delivered
    std::shared_ptr<const ToolPath> readPath;
    QFutureWatcher<std::shared_ptr<Drawing>> watcher;
    std::shared_ptr<std::atomic_bool> stopFlag; // the flag of the drawing under way
    bool underWay = false;
    bool readsText = false; // the drawing under way reads the text too
    bool again = false;
    bool held = false; // stopped by stop(): nothing starts until the next request()
    bool due = false;
};
