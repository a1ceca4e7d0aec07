#include "workareaview.h"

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
    setMouseTracking(true);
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

void WorkAreaView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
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

QRectF WorkAreaView::pictureRect() const
{
    const QRectF room = QRectF(rect()).adjusted(kLeftRuler, kTopRuler, -kMargin, -kMargin);
    if (area.isEmpty() || room.width() <= 0 || room.height() <= 0)
        return QRectF();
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
    const double k = target.width() / area.width();
    // Machine X to the right and Y up: the area's largest Y is the picture's top row.
    return QTransform(k, 0, 0, -k, target.left() - area.left() * k, target.top() + area.bottom() * k);
}

QPointF WorkAreaView::machineAt(QPointF widgetPos) const { return widgetFromMachine().inverted().map(widgetPos); }

QPointF WorkAreaView::widgetAt(QPointF machine) const { return widgetFromMachine().map(machine); }

void WorkAreaView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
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
    painter.save();
    painter.setClipRect(target);
    paintGrid(painter, target);
    if (!overlayImage.isNull())
        painter.drawImage(target, overlayImage);
    painter.restore();
    paintRulers(painter, target);
    paintMessage(painter, target);
}

void WorkAreaView::paintGrid(QPainter& painter, const QRectF& target) const
{
    const QTransform toWidget = widgetFromMachine();
    QPen fine(kFineGrid, 1.0);
    QPen heavy(kHeavyGrid, 1.0);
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
    const double pxPerStep = target.width() / area.width() * kGridStepMm;
    // Labels every 50 mm, or every 10 mm where the picture is drawn large enough for them.
    const int labelStep = pxPerStep >= 40 ? kGridStepMm : kHeavyStepMm;
    forEachGridLine(area.left(), area.right(), [&](int x) {
        const double at = toWidget.map(QPointF(x, 0)).x();
        const bool long_ = x % kHeavyStepMm == 0;
        painter.drawLine(QPointF(at, target.top() - (long_ ? 8 : 4)), QPointF(at, target.top() - 1));
        if (x % labelStep == 0) {
            const QRectF box(at - 30, 0, 60, target.top() - 8);
            painter.drawText(box, Qt::AlignHCenter | Qt::AlignBottom, QString::number(x));
        }
    });
    forEachGridLine(area.top(), area.bottom(), [&](int y) {
        const double at = toWidget.map(QPointF(0, y)).y();
        const bool long_ = y % kHeavyStepMm == 0;
        painter.drawLine(QPointF(target.left() - (long_ ? 8 : 4), at), QPointF(target.left() - 1, at));
        if (y % labelStep == 0) {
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

void WorkAreaView::mouseMoveEvent(QMouseEvent* event)
{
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
    emit pointerLeft();
    QWidget::leaveEvent(event);
}
