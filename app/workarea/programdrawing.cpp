#include "programdrawing.h"

#include "workareadrawing.h"

#include <QPainter>
#include <QtConcurrent/QtConcurrentRun>
#include <cmath>

// One drawing, with the text's generation it was made for.
struct ProgramDrawing::Drawing {
    int generation = 0;
    bool stopped = false; // stopped before the end: neither the path nor the picture is whole
    DrawnProgram result;
};

ProgramDrawing::ProgramDrawing(std::function<std::optional<DrawingTarget>()> where, QObject* parent)
    : QObject(parent)
    , target(std::move(where))
{
    qRegisterMetaType<DrawnProgram>();
    connect(&watcher, &QFutureWatcherBase::finished, this, &ProgramDrawing::ended);
}

ProgramDrawing::~ProgramDrawing()
{
    // Stopped, a drawing ends within moments on its own.
    if (stopFlag)
        *stopFlag = true;
}

bool ProgramDrawing::setText(const QString& newText)
{
    if (hasProgram && newText == text && readPath)
        return false;
    hasProgram = true;
    ++generation;
    text = newText;
    readPath.reset();
    stopUnderWay(); // it draws a text that is no longer the program
    return true;
}

void ProgramDrawing::clear()
{
    stopUnderWay();
    hasProgram = false;
    ++generation;
    text.clear();
    readPath.reset();
}

void ProgramDrawing::request()
{
    held = false;
    drawIfDue();
}

void ProgramDrawing::stop()
{
    if (!underWay)
        return;
    stopUnderWay();
    held = true;
    due = true;
}

void ProgramDrawing::stopUnderWay()
{
    if (underWay && stopFlag)
        *stopFlag = true;
}

void ProgramDrawing::drawIfDue()
{
    if (!hasProgram)
        return;
    const std::optional<DrawingTarget> where = target();
    if (!where) {
        due = true;
        return;
    }
    if (underWay) {
        again = true;
        if (!readsText)
            stopUnderWay(); // the picture it draws is already out of date
        return;
    }
    start(*where);
}

// A program of two million lines takes about a second to read and to draw.
void ProgramDrawing::start(const DrawingTarget& where)
{
    again = false;
    due = false;
    underWay = true;
    readsText = !readPath;
    stopFlag = std::make_shared<std::atomic_bool>(false);
    const QRectF rect = where.rect;
    const QRectF area = where.area;
    const QTransform placement = where.placement;
    const QTransform toOverlay
        = placement * where.fromMachine * QTransform::fromTranslate(-rect.left(), -rect.top());
    const int forGeneration = generation;
    const QString toRead = readPath ? QString() : text;
    const std::shared_ptr<const ToolPath> path = readPath;
    const std::shared_ptr<const std::atomic_bool> stop = stopFlag;
    watcher.setFuture(QtConcurrent::run([forGeneration, toRead, path, rect, toOverlay, area, placement, stop] {
        auto drawing = std::make_shared<Drawing>();
        drawing->generation = forGeneration;
        DrawnProgram& result = drawing->result;
        result.path = path ? path : std::make_shared<const ToolPath>(ToolPath::fromProgram(toRead, stop.get()));
        result.rect = rect;
        result.area = area;
        result.placement = placement;
        const QSize size(int(std::ceil(rect.width())), int(std::ceil(rect.height())));
        if (!size.isEmpty() && !*stop) {
            result.overlay = QImage(size, QImage::Format_ARGB32_Premultiplied);
            if (!result.overlay.isNull()) {
                result.overlay.fill(Qt::transparent);
                QPainter painter(&result.overlay);
                paintToolPath(painter, *result.path, toOverlay, stop.get(), false); // the owner draws the job's box
            }
        }
        drawing->stopped = *stop;
        return drawing;
    }));
}

void ProgramDrawing::ended()
{
    underWay = false;
    const std::shared_ptr<Drawing> drawing = watcher.result();
    const bool current = drawing && !drawing->stopped && drawing->generation == generation;
    if (current) {
        readPath = drawing->result.path;
        emit drawn(drawing->result);
    }
    if (held || underWay)
        return; // stopped by stop(), or the receiver of drawn has asked for the next already
    const std::optional<DrawingTarget> where = target();
    const bool stale = !current || !where || drawing->result.rect != where->rect || drawing->result.area != where->area
        || drawing->result.placement != where->placement;
    if (again || stale)
        drawIfDue();
}
