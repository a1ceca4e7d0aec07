#pragma once

// The work area drawn in machine millimetres: the corrected picture fitted into the widget with its aspect
// kept, a grid every 10 mm (heavier every 50 mm), rulers along the top and left edges labelled in machine
// millimetres, a program's path (drawn elsewhere, as an overlay) over it, the part of it already burnt, the
// placed job's box with its handle, and a message in words on the picture. Pointer positions are mapped
// through the rectangle the picture is actually drawn in.
//
// The job's box is moved by dragging it, turned by dragging its handle (Shift turns in steps of 15 degrees),
// and moved by the arrow keys: 1 mm, 10 mm with Shift, 0.1 mm with Ctrl or Alt. The view only reports these;
// the owner places the job and gives the box back.

#include <QImage>
#include <QPolygonF>
#include <QPointF>
#include <QRectF>
#include <QTransform>
#include <QWidget>
#include <memory>

class ToolPath;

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
    // Where the job the overlay was drawn for lay (design to machine millimetres), and where it lies now:
    // until a drawing for the new placement comes, the overlay is shown moved and turned to it.
    void setOverlayPlacement(const QTransform& drawnFor, const QTransform& now);
    void setPlacementNow(const QTransform& now);
    // The placed job's box, its corners in machine millimetres (bottom-left, bottom-right, top-right,
    // top-left as designed), with its handle beyond the top edge; beyond says that part of it lies outside the
    // travel. Empty shows no box.
    void setJobBox(const QPolygonF& corners, bool beyond);
    QPolygonF jobBox() const { return box; }
    // The widget position of the box's handle (null without a box).
    QPointF handleAt() const;
    // The burnt part of a job: the burning moves of path placed by placement, up to and including program
    // line throughLine, drawn in their own colour over the path. A null path shows none. Only what is new is
    // drawn when the line advances for the same path and placement.
    void setBurnt(std::shared_ptr<const ToolPath> path, const QTransform& placement, int throughLine);
    // Words shown over the picture (why the correction could not be renewed); empty shows none.
    void setMessage(const QString& text);

    QImage picture() const { return shown; }
    QString message() const { return messageText; }
    // A line always shown at the picture's bottom-left corner (which plane the picture shows); empty: none.
    void setCaption(const QString& text);
    QString caption() const { return captionText; }
    // While picking, a click on the picture reports its point (pickedAt), and a box drawn on it by dragging
    // reports the box (boxPicked), instead of dragging the job's box.
    void setPicking(bool on);
    bool isPicking() const { return picking; }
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
    // A click on the picture while picking (setPicking): the machine point under it; nothing is dragged.
    void pickedAt(QPointF machine);
    // A box drawn on the picture while picking, in machine mm (clipped to the picture).
    void boxPicked(QRectF machine);
    // The job's box dragged by a distance, its handle dragged to a turn (degrees, counter-clockwise), the
    // job moved by a key; dragEnded when the button is released.
    void jobDragged(QPointF byMm);
    void jobTurned(double degrees);
    void jobNudged(QPointF byMm);
    void dragEnded();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void paintGrid(QPainter& painter, const QRectF& target) const;
    void paintRulers(QPainter& painter, const QRectF& target) const;
    void paintMessage(QPainter& painter, const QRectF& target) const;
    void paintCaption(QPainter& painter, const QRectF& target) const;
    void paintJobBox(QPainter& painter) const;
    void renewBurnt(const QRectF& target);

    QRectF area;
    QImage shown;
    QImage overlayImage;
    QRectF overlayRect;
    QString messageText;
    QString captionText;
    QTransform overlayPlacement; // the job's placement the overlay was drawn for
    QTransform jobPlacement; // the job's placement now
    QPolygonF box;
    bool boxBeyond = false;
    bool picking = false;
    // While picking: the button held since pickFrom (widget pixels), and the box drawn so far. A drag shorter
    // than kBandPx either way is a click.
    static constexpr double kBandPx = 6.0;
    bool pickPressed = false;
    QPointF pickFrom;
    QRectF pickBand;
    enum class Drag { None, Move, Turn } drag = Drag::None;
    QPointF dragFrom; // machine mm
    // The burnt part, drawn into an image of the picture rectangle's size as the line advances.
    std::shared_ptr<const ToolPath> burntPath;
    QTransform burntPlacement;
    int burntThrough = 0;
    QImage burntImage;
    QRectF burntRect; // what burntImage was drawn for
    size_t burntMoves = 0; // moves of burntPath already looked at for burntImage
};
