/*
 * Draws the work area in machine millimetres and turns pointer and key input into signals in
 * machine millimetres. Every layer and every mouse handler converts through widgetFromMachine,
 * which is built from pictureRect and the area, so the grid, rulers, overlay, box and clicks all
 * use one mapping. paintEvent fits the picture, then inside a clip to it lays down the grid, the
 * overlay (moved to the current placement), the job box, the burnt part and the pick band; the
 * rulers, caption and message are drawn outside that clip. The burnt image is kept between paints:
 * setBurnt resets it when the path, placement or line goes back, and renewBurnt adds only the
 * moves reached since. A left press first serves picking, then the box's handle (turn), then its
 * body (move); other moves only report the pointer.
 */
#include "workareaview.h"

#include "toolpath.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

namespace {
const QColor kEmptyArea(40, 40, 40);
const QColor kRulerBackground(232, 232, 232);
const QColor kRulerInk(70, 70, 70);
const QColor kFineGrid(0, 150, 190, 70);
const QColor kHeavyGrid(0, 150, 190, 170);
constexpr int kMargin = 6;
constexpr int kGridStepMm = 10;
constexpr int kHeavyStepMm = 50;
const QColor kBurnt(40, 230, 90);
const QColor kBox(255, 200, 0);
const QColor kBoxBeyond(255, 60, 200);
constexpr double kHandleGap = 24; // pixels beyond the box's top edge
constexpr double kHandleRadius = 7;
constexpr double kPi = 3.14159265358979323846;

// The multiples of the grid step inside [low, high], as whole millimetres.
template <class Visit>
void forEachGridLine(double low, double high, Visit visit)
{
    for (long k = long(std::ceil(low / kGridStepMm - 1e-9)); k * kGridStepMm <= high + 1e-9; ++k)
        visit(int(k * kGridStepMm));
}
}

WorkAreaView::WorkAreaView(QWidget* parent)
    : QWidget(parent)
{
    // Tracking makes mouseMoveEvent arrive with no button held, which pointerAt and pointerLeft
    // need.
    setMouseTracking(true);
    // Keyboard focus by click or tab, so the arrow keys reach keyPressEvent and nudge the job.
    setFocusPolicy(Qt::StrongFocus);
    setMinimumSize(320, 240);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void WorkAreaView::setArea(const QRectF& machineRect)
{
    area = machineRect;
    update();
}

void WorkAreaView::setPicture(const QImage& picture)
{
    shown = picture;
    update();
}

void WorkAreaView::setOverlay(const QImage& overlay, const QRectF& drawnFor)
{
    overlayImage = overlay;
    overlayRect = drawnFor;
    update();
}

void WorkAreaView::setOverlayPlacement(const QTransform& drawnFor, const QTransform& now)
{
    overlayPlacement = drawnFor;
    jobPlacement = now;
    update();
}

void WorkAreaView::setPlacementNow(const QTransform& now)
{
    // Called on every placement refresh by the owner; an unchanged placement costs no repaint.
    if (now == jobPlacement)
        return;
    jobPlacement = now;
    update();
}

void WorkAreaView::setJobBox(const QPolygonF& corners, bool beyond)
{
    // Anything but exactly four corners counts as no box. Losing the box also ends a drag, so
    // later moves stop reporting drags or turns for a box that is gone.
    box = corners.size() == 4 ? corners : QPolygonF();
    boxBeyond = beyond;
    if (box.isEmpty())
        drag = Drag::None;
    update();
}

QPointF WorkAreaView::handleAt() const
{
    if (box.size() != 4)
        return QPointF();
    const QTransform toWidget = widgetFromMachine();
    // Corners 2 and 3 are top-right and top-left, so this is the middle of the top edge in widget
    // pixels.
    const QPointF topMiddle = toWidget.map((box[2] + box[3]) / 2);
    const QPointF bottomMiddle = toWidget.map((box[0] + box[1]) / 2);
    QPointF up = topMiddle - bottomMiddle;
    const double length = std::hypot(up.x(), up.y());
    // A box of no height (a single stroke across) turns about a handle above its middle.
    up = length > 1e-9 ? up / length : QPointF(0, -1);
    // For an upright box with top middle (100, 50) and bottom middle (100, 150), up is (0, -1) and
    // the handle sits at (100, 26).
    return topMiddle + up * kHandleGap;
}

void WorkAreaView::setBurnt(std::shared_ptr<const ToolPath> path, const QTransform& placement, int throughLine)
{
    // The shared pointers are compared by identity. A new path, a new placement, or a line that
    // goes back (a fresh run) starts the image over; otherwise only burntThrough advances and
    // renewBurnt carries on from burntMoves.
    if (path != burntPath || placement != burntPlacement || throughLine < burntThrough) {
        burntPath = std::move(path);
        burntPlacement = placement;
        burntImage = QImage();
        burntMoves = 0;
    }
    burntThrough = throughLine;
    update();
}

// Draws the burnt moves not drawn yet; the whole part again for a new picture rectangle.
void WorkAreaView::renewBurnt(const QRectF& target)
{
    if (!burntPath) {
        burntImage = QImage();
        return;
    }
    // A new picture rectangle (after a resize) makes the old pixels the wrong scale, so every move
    // up to the line is drawn again from the first.
    if (burntImage.isNull() || burntRect != target) {
        burntImage = QImage(QSize(int(std::ceil(target.width())), int(std::ceil(target.height()))),
            QImage::Format_ARGB32_Premultiplied);
        // A zero-sized rectangle gives a null image: nothing is drawn and burntRect is left
        // unchanged, so the next paint tries again.
        if (burntImage.isNull())
            return;
        burntImage.fill(Qt::transparent);
        burntRect = target;
        burntMoves = 0;
    }
    const std::vector<ToolPathMove>& moves = burntPath->moves();
    // The loop stops at the first move past burntThrough, so moves are taken in line order and a
    // later line's move is never drawn early.
    if (burntMoves >= moves.size() || moves[burntMoves].line > burntThrough)
        return;
    // Applied left to right: design to machine by the placement, machine to widget, then shifted
    // so the picture's top-left corner is the image's origin.
    const QTransform toImage
        = burntPlacement * widgetFromMachine() * QTransform::fromTranslate(-target.left(), -target.top());
    QPainter painter(&burntImage);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(kBurnt, 2.0, Qt::SolidLine, Qt::RoundCap));
    // burntMoves counts non-burning moves too, so the next call resumes after them and never looks
    // at a move twice.
    for (; burntMoves < moves.size() && moves[burntMoves].line <= burntThrough; ++burntMoves) {
        const ToolPathMove& move = moves[burntMoves];
        if (move.burns)
            painter.drawLine(toImage.map(move.from), toImage.map(move.to));
    }
}

void WorkAreaView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Only when an overlay exists and was drawn for another rectangle; until the owner's new
    // drawing arrives, paintEvent stretches the old one into the new rectangle.
    if (pictureRect() != overlayRect && !overlayImage.isNull())
        emit pictureRectChanged();
}

void WorkAreaView::setMessage(const QString& text)
{
    if (text == messageText)
        return;
    messageText = text;
    update();
}

void WorkAreaView::setCaption(const QString& text)
{
    if (text == captionText)
        return;
    captionText = text;
    update();
}

QRectF WorkAreaView::pictureRect() const
{
    // The room left after the rulers on the left and top and the margin on the right and bottom.
    const QRectF room = QRectF(rect()).adjusted(kLeftRuler, kTopRuler, -kMargin, -kMargin);
    if (area.isEmpty() || room.width() <= 0 || room.height() <= 0)
        return QRectF();
    // For example, an area of 300 x 200 mm (aspect 1.5) in a room of 600 x 300 px: the full width
    // would need 400 px of height, so the size becomes 450 x 300 px, centred with 75 px on either
    // side.
    const double aspect = area.width() / area.height();
    QSizeF size(room.width(), room.width() / aspect);
    if (size.height() > room.height())
        size = QSizeF(room.height() * aspect, room.height());
    // Centred across, against the top ruler down, so that the ruler stays beside the picture.
    return QRectF(QPointF(room.left() + (room.width() - size.width()) / 2, room.top()), size);
}

QTransform WorkAreaView::widgetFromMachine() const
{
    const QRectF target = pictureRect();
    if (target.isEmpty())
        return QTransform();
    // Pixels per millimetre; one factor serves both axes because pictureRect keeps the aspect. For
    // area (0, 0, 300, 200) at k 1.5 with the picture's corner at (121, 22), machine (0, 200) maps
    // to (121, 22) and (0, 0) to (121, 322).
    const double k = target.width() / area.width();
    // Machine X to the right and Y up: the area's largest Y is the picture's top row.
    return QTransform(k, 0, 0, -k, target.left() - area.left() * k, target.top() + area.bottom() * k);
}

// Without a picture rectangle the transform is the identity, so positions pass through unchanged.
QPointF WorkAreaView::machineAt(QPointF widgetPos) const { return widgetFromMachine().inverted().map(widgetPos); }

QPointF WorkAreaView::widgetAt(QPointF machine) const { return widgetFromMachine().map(machine); }

void WorkAreaView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The whole widget first takes the rulers' colour; the picture and the rulers are drawn over
    // it.
    painter.fillRect(rect(), kRulerBackground);
    const QRectF target = pictureRect();
    if (target.isEmpty())
        return;
    if (shown.isNull()) {
        painter.fillRect(target, kEmptyArea);
    } else {
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter.drawImage(target, shown);
    }
    // The clip keeps the grid, overlay, box, burnt part and band off the rulers; restore drops it
    // before the rulers and texts are drawn.
    painter.save();
    painter.setClipRect(target);
    paintGrid(painter, target);
    if (!overlayImage.isNull()) {
        painter.save();
        // Only while the placement has changed since the overlay was drawn, and the old placement
        // can be undone.
        if (overlayPlacement != jobPlacement && overlayPlacement.isInvertible()) {
            // Drawn for where the job lay: moved and turned to where it lies now.
            const QTransform toWidget = widgetFromMachine();
            // Read right to left on a pixel: widget to machine, undo the old placement (machine to
            // design), apply the current one, back to widget. It is combined with the painter's
            // transform.
            painter.setTransform(
                toWidget.inverted() * overlayPlacement.inverted() * jobPlacement * toWidget, true);
            painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        }
        // Drawn into the current rectangle, so an overlay made for an older rectangle is scaled to
        // fit.
        painter.drawImage(target, overlayImage);
        painter.restore();
    }
    paintJobBox(painter);
    // The burnt part over everything else of the job, the box's edges included.
    renewBurnt(target);
    if (!burntImage.isNull())
        painter.drawImage(target, burntImage);
    if (!pickBand.isNull()) {
        painter.setBrush(Qt::NoBrush);
        // White under black dashes, so the band shows on dark and light parts of the picture
        // alike.
        painter.setPen(QPen(Qt::white, 1.0));
        painter.drawRect(pickBand);
        painter.setPen(QPen(Qt::black, 1.0, Qt::DashLine));
        painter.drawRect(pickBand);
    }
    painter.restore();
    paintRulers(painter, target);
    paintCaption(painter, target);
    paintMessage(painter, target);
}

void WorkAreaView::paintGrid(QPainter& painter, const QRectF& target) const
{
    const QTransform toWidget = widgetFromMachine();
    QPen fine(kFineGrid, 1.0);
    QPen heavy(kHeavyGrid, 1.0);
    // A vertical line for each multiple of 10 mm across the area, heavier where the value is a
    // multiple of 50.
    forEachGridLine(area.left(), area.right(), [&](int x) {
        const double at = toWidget.map(QPointF(x, 0)).x();
        painter.setPen(x % kHeavyStepMm == 0 ? heavy : fine);
        painter.drawLine(QPointF(at, target.top()), QPointF(at, target.bottom()));
    });
    forEachGridLine(area.top(), area.bottom(), [&](int y) {
        const double at = toWidget.map(QPointF(0, y)).y();
        painter.setPen(y % kHeavyStepMm == 0 ? heavy : fine);
        painter.drawLine(QPointF(target.left(), at), QPointF(target.right(), at));
    });
}

void WorkAreaView::paintRulers(QPainter& painter, const QRectF& target) const
{
    const QTransform toWidget = widgetFromMachine();
    QFont font = painter.font();
    font.setPixelSize(10);
    painter.setFont(font);
    painter.setPen(QPen(kRulerInk, 1.0));
    // For example, a 300 mm area drawn 450 px wide gives 15 px per 10 mm, under 40, so labels come
    // every 50 mm.
    const double pxPerStep = target.width() / area.width() * kGridStepMm;
    // Labels every 50 mm, or every 10 mm where the picture is drawn large enough for them.
    const int labelStep = pxPerStep >= 40 ? kGridStepMm : kHeavyStepMm;
    forEachGridLine(area.left(), area.right(), [&](int x) {
        const double at = toWidget.map(QPointF(x, 0)).x();
        const bool long_ = x % kHeavyStepMm == 0;
        // Ticks stand above the picture's top edge, 8 px on multiples of 50 mm and 4 px otherwise.
        painter.drawLine(QPointF(at, target.top() - (long_ ? 8 : 4)), QPointF(at, target.top() - 1));
        if (x % labelStep == 0) {
            // A 60 px box centred on the tick, from the widget's top to 8 px above the picture,
            // with the number at its bottom.
            const QRectF box(at - 30, 0, 60, target.top() - 8);
            painter.drawText(box, Qt::AlignHCenter | Qt::AlignBottom, QString::number(x));
        }
    });
    forEachGridLine(area.top(), area.bottom(), [&](int y) {
        const double at = toWidget.map(QPointF(0, y)).y();
        const bool long_ = y % kHeavyStepMm == 0;
        painter.drawLine(QPointF(target.left() - (long_ ? 8 : 4), at), QPointF(target.left() - 1, at));
        if (y % labelStep == 0) {
            // Right-aligned in a box ending 10 px left of the picture, centred on the line.
            const QRectF box(0, at - 8, target.left() - 10, 16);
            painter.drawText(box, Qt::AlignRight | Qt::AlignVCenter, QString::number(y));
        }
    });
    QFont unit = font;
    unit.setItalic(true);
    painter.setFont(unit);
    painter.drawText(QRectF(0, 0, target.left() - 4, target.top() - 2), Qt::AlignLeft | Qt::AlignTop,
        QStringLiteral("mm"));
}

void WorkAreaView::paintMessage(QPainter& painter, const QRectF& target) const
{
    if (messageText.isEmpty())
        return;
    QFont font = painter.font();
    font.setPixelSize(14);
    font.setItalic(false);
    painter.setFont(font);
    // The text is measured wrapped within the room less the padding; the box takes the room's
    // width and the text's height plus 12 px, cut to the picture so long text stops at its bottom.
    const QRectF room = target.adjusted(10, 10, -10, -10);
    const QRectF needed
        = painter.boundingRect(room.adjusted(8, 6, -8, -6), Qt::AlignLeft | Qt::TextWordWrap, messageText);
    const QRectF box = QRectF(room.topLeft(), QSizeF(room.width(), needed.height() + 12)).intersected(target);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(20, 20, 20, 200));
    painter.drawRoundedRect(box, 4, 4);
    painter.setPen(QColor(255, 220, 120));
    painter.drawText(box.adjusted(8, 6, -8, -6), Qt::AlignLeft | Qt::TextWordWrap, messageText);
}

void WorkAreaView::paintCaption(QPainter& painter, const QRectF& target) const
{
    if (captionText.isEmpty())
        return;
    QFont font = painter.font();
    font.setPixelSize(13);
    font.setItalic(false);
    painter.setFont(font);
    const QRectF needed = painter.boundingRect(target, Qt::AlignLeft | Qt::AlignBottom, captionText);
    // The box's bottom lands 6 px above the picture's bottom (top at bottom - h - 14, height h +
    // 8), 6 px in from its left edge.
    const QRectF box(target.left() + 6, target.bottom() - needed.height() - 14, needed.width() + 12,
        needed.height() + 8);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(20, 20, 20, 170));
    painter.drawRoundedRect(box, 3, 3);
    painter.setPen(QColor(235, 235, 235));
    painter.drawText(box.adjusted(6, 4, -6, -4), Qt::AlignLeft | Qt::AlignVCenter, captionText);
}

void WorkAreaView::paintJobBox(QPainter& painter) const
{
    if (box.size() != 4)
        return;
    const QTransform toWidget = widgetFromMachine();
    const QColor colour = boxBeyond ? kBoxBeyond : kBox;
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(colour, 1.5, Qt::DashLine));
    // A box reaching far beyond the picture is drawn where it is seen: the painter cannot draw lines millions
    // of pixels long.
    const QRectF reach = area.adjusted(-area.width(), -area.height(), area.width(), area.height());
    const QPolygonF seen = reach.contains(box.boundingRect()) ? box : box.intersected(QPolygonF(reach));
    painter.drawPolygon(toWidget.map(seen));
    // Measured along the box's edges in millimetres, so a turn does not change the label.
    const double width = std::hypot(box[1].x() - box[0].x(), box[1].y() - box[0].y());
    const double height = std::hypot(box[3].x() - box[0].x(), box[3].y() - box[0].y());
    QFont font = painter.font();
    font.setPixelSize(12);
    painter.setFont(font);
    painter.setPen(colour);
    // At the bottom-left corner as designed while that corner is on the area, else at the centre
    // of the part drawn.
    const QPointF labelAt = toWidget.map(area.contains(box[0]) ? box[0] : seen.boundingRect().center());
    painter.drawText(labelAt + QPointF(4, 16),
        QStringLiteral("%1 x %2 mm").arg(width, 0, 'f', 1).arg(height, 0, 'f', 1));
    if (!reach.contains(box.boundingRect()))
        return; // no handle for a box larger than the picture many times over
    // The same corners in widget pixels; handleAt works from the same top edge.
    const QPolygonF shown = toWidget.map(box);
    const QPointF handle = handleAt();
    const QPointF topMiddle = (shown[2] + shown[3]) / 2;
    painter.setPen(QPen(colour, 1.5));
    painter.drawLine(topMiddle, handle);
    painter.setBrush(colour);
    painter.drawEllipse(handle, kHandleRadius, kHandleRadius);
    // A mark at the bottom-left corner as designed, so that a turn of a symmetrical box shows.
    painter.drawEllipse(shown[0], 3.0, 3.0);
}

void WorkAreaView::setPicking(bool on)
{
    // Switching either way drops a band half drawn, so no stale band survives a change of mode.
    picking = on;
    pickPressed = false;
    pickBand = QRectF();
    setCursor(on ? Qt::CrossCursor : Qt::ArrowCursor);
    update();
}

void WorkAreaView::mousePressEvent(QMouseEvent* event)
{
    // Picking comes first: while it is on, a press on the picture never starts a box drag.
    if (picking && event->button() == Qt::LeftButton && pictureRect().contains(event->localPos())) {
        pickPressed = true;
        pickFrom = event->localPos();
        pickBand = QRectF();
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton && box.size() == 4) {
        const QPointF at = event->localPos();
        const QPointF handle = handleAt();
        // Within 10 px of the handle's centre. The handle is tried before the box, so where they
        // overlap a press turns the job.
        if (std::hypot(at.x() - handle.x(), at.y() - handle.y()) <= kHandleRadius + 3) {
            drag = Drag::Turn;
        } else if (widgetFromMachine().map(box).containsPoint(at, Qt::OddEvenFill)) {
            drag = Drag::Move;
            // Kept in machine millimetres; each move reports only the distance since the last one.
            dragFrom = machineAt(at);
        }
        if (drag != Drag::None) {
            setCursor(drag == Drag::Move ? Qt::ClosedHandCursor : Qt::CrossCursor);
            event->accept();
            return;
        }
    }
    QWidget::mousePressEvent(event);
}

void WorkAreaView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && pickPressed) {
        // A click picks the point pressed; a drag the box drawn, as far as it lies on the picture.
        pickPressed = false;
        // The band cut to the picture. A null band (no drag) or one under 6 px either way is a
        // click: a 4 x 30 px band reports the point pressed.
        const QRectF band = pickBand.intersected(pictureRect());
        pickBand = QRectF();
        update();
        if (band.width() >= kBandPx && band.height() >= kBandPx)
            emit boxPicked(QRectF(machineAt(band.topLeft()), machineAt(band.bottomRight())).normalized());
        else
            emit pickedAt(machineAt(pickFrom));
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton && drag != Drag::None) {
        drag = Drag::None;
        unsetCursor();
        // The owner redraws the path for the placement the drag ended at.
        emit dragEnded();
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void WorkAreaView::keyPressEvent(QKeyEvent* event)
{
    QPointF by;
    switch (event->key()) {
    case Qt::Key_Left: by = QPointF(-1, 0); break;
    case Qt::Key_Right: by = QPointF(1, 0); break;
    case Qt::Key_Up: by = QPointF(0, 1); break; // machine Y grows up the picture
    case Qt::Key_Down: by = QPointF(0, -1); break;
    default: QWidget::keyPressEvent(event); return;
    }
    // Without a box the arrow keys are left to the default handling.
    if (box.size() != 4) {
        QWidget::keyPressEvent(event);
        return;
    }
    // Shift wins over Ctrl or Alt: Shift with Ctrl moves 10 mm.
    if (event->modifiers() & Qt::ShiftModifier)
        by *= 10.0;
    else if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))
        by *= 0.1;
    emit jobNudged(by);
    event->accept();
}

void WorkAreaView::mouseMoveEvent(QMouseEvent* event)
{
    if (pickPressed) {
        const QPointF to = event->localPos();
        // A band starts once the pointer is 6 px from the press along either axis; once started it
        // follows the pointer even back within 6 px.
        if (std::abs(to.x() - pickFrom.x()) >= kBandPx || std::abs(to.y() - pickFrom.y()) >= kBandPx
            || !pickBand.isNull())
            pickBand = QRectF(pickFrom, to).normalized();
        update();
        event->accept();
        return;
    }
    if (drag == Drag::Move) {
        const QPointF at = machineAt(event->localPos());
        // Reported as steps, with dragFrom moved on, so the steps add up to the whole drag.
        emit jobDragged(at - dragFrom);
        dragFrom = at;
        event->accept();
        return;
    }
    if (drag == Drag::Turn && box.size() == 4) {
        // The handle points along the design's up: the turn that puts it under the pointer.
        const QPointF centre = (box[0] + box[2]) / 2;
        const QPointF to = machineAt(event->localPos()) - centre;
        // The pointer's angle about the centre less 90, since the handle points along the design's
        // +Y, at 90 degrees when unturned. A pointer straight above gives 0; one straight to the
        // right gives -90, a quarter turn clockwise.
        double degrees = std::atan2(to.y(), to.x()) * 180.0 / kPi - 90.0;
        if (event->modifiers() & Qt::ShiftModifier)
            degrees = std::round(degrees / 15.0) * 15.0;
        // Brought into (-180, 180]: a pointer at atan2 -170 degrees gives -260, then 100.
        while (degrees <= -180.0)
            degrees += 360.0;
        while (degrees > 180.0)
            degrees -= 360.0;
        emit jobTurned(degrees);
        event->accept();
        return;
    }
    // Reported only over the picture; the owner clears its readout on pointerLeft.
    if (pictureRect().contains(event->localPos()))
        emit pointerAt(machineAt(event->localPos()));
    else
        emit pointerLeft();
    QWidget::mouseMoveEvent(event);
}

void WorkAreaView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && pictureRect().contains(event->localPos())) {
        emit doubleClickedAt(machineAt(event->localPos()));
        event->accept();
        return;
    }
    QWidget::mouseDoubleClickEvent(event);
}

void WorkAreaView::leaveEvent(QEvent* event)
{
    // The pointer left the widget, so no machine point is under it.
    emit pointerLeft();
    QWidget::leaveEvent(event);
}
