#pragma once

// A label that keeps its pixmap unscaled and always shows it scaled to its own size with the aspect ratio
// kept, and that reports mouse presses as a signal.

#include <QLabel>
#include <QPixmap>

class AspectRatioPixmapLabel : public QLabel {
    Q_OBJECT
public:
    explicit AspectRatioPixmapLabel(QWidget* parent);

    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

    // The unscaled pixmap as last given to setPixmap.
    const QPixmap& sourcePixmap() const { return pix; }

signals:
    void mousePressed(QMouseEvent* event);

public slots:
    void setPixmap(const QPixmap& p);
    void resizeEvent(QResizeEvent* event) override;

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QPixmap scaledPixmap() const;

    QPixmap pix;
};
