#pragma once

// The work area drawn in machine millimetres: the corrected picture fitted into the widget with its aspect
// kept, a grid every 10 mm (heavier every 50 mm), rulers along the top and left edges labelled in machine
// millimetres, a program's path (drawn elsewhere, as an overlay) over it and a message in words on the picture. Pointer positions are mapped
// through the rectangle the picture is actually drawn in.

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QTransform>
#include <QWidget>

class WorkAreaView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTopRuler = 22; // pixels
    static constexpr int kLeftRuler = 46;

    explicit WorkAreaView(QWidget* parent = nullptr);

    // The machine rectangle the view covers; the picture shows it with machine X to the right and Y up.
    void setArea(const QRectF& machineRect);
    // The corrected picture (of the area's size at its scale); a null image shows the area empty.
    void setPicture(const QImage& picture);
    // A program's path drawn for a picture rectangle (see pictureRect()); drawn scaled while the rectangle
    // has changed since, and not at all when null.
    void setOverlay(const QImage& overlay, const QRectF& drawnFor);
    // Words shown over the picture (why the correction could not be renewed); empty shows none.
    void setMessage(const QString& text);

    QImage picture() const { return shown; }
    QString message() const { return messageText; }
    QRectF machineRect() const { return area; }

    // Where the picture is drawn in the widget, and the machine point under a widget position and back.
    QRectF pictureRect() const;
    QTransform widgetFromMachine() const;
    QPointF machineAt(QPointF widgetPos) const;
    QPointF widgetAt(QPointF machine) const;

signals:
    // Where the picture is drawn changed (a resize): an overlay is due for the new rectangle.
    void pictureRectChanged();
    // The machine point under the pointer; pointerLeft when it is off the picture.
    void pointerAt(QPointF machine);
    void pointerLeft();
    void doubleClickedAt(QPointF machine);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void paintGrid(QPainter& painter, const QRectF& target) const;
    void paintRulers(QPainter& painter, const QRectF& target) const;
    void paintMessage(QPainter& painter, const QRectF& target) const;

    QRectF area;
    QImage shown;
    QImage overlayImage;
    QRectF overlayRect;
    QString messageText;
};
