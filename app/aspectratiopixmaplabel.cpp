/*
 * Keeps the unscaled pixmap in pix and shows only a copy scaled to the label's current size with
 * the aspect ratio kept, redoing the scaling on every resize. heightForWidth and sizeHint report
 * the height that keeps the source's ratio at the label's width.
 */
#include "aspectratiopixmaplabel.h"

AspectRatioPixmapLabel::AspectRatioPixmapLabel(QWidget* parent)
    : QLabel(parent)
{
    setMinimumSize(1, 1);
    setScaledContents(false);
}

void AspectRatioPixmapLabel::setPixmap(const QPixmap& p)
{
    pix = p;
    // A null pixmap empties the pane; scaling it would only warn.
    QLabel::setPixmap(pix.isNull() ? QPixmap() : scaledPixmap());
}

QPixmap AspectRatioPixmapLabel::scaledPixmap() const
{
    return pix.scaled(width(), height(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

int AspectRatioPixmapLabel::heightForWidth(int width) const
{
    if (pix.isNull())
        return height();
    // The source ratio applied to the width: a 400 by 300 pixmap at width 200 gives 300 * 200 /
    // 400 = 150.
    return static_cast<int>(static_cast<double>(pix.height()) * width / pix.width());
}

QSize AspectRatioPixmapLabel::sizeHint() const
{
    const int w = width();
    return QSize(w, heightForWidth(w));
}

void AspectRatioPixmapLabel::resizeEvent(QResizeEvent*)
{
    if (!pix.isNull())
        QLabel::setPixmap(scaledPixmap());
}

void AspectRatioPixmapLabel::mousePressEvent(QMouseEvent* event) { emit mousePressed(event); }
