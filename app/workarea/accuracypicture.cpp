// The error picture of a burn-and-check: the after view's crop, the marks and their arrows, and a legend.

#include "accuracypicture.h"

#include "accuracycheck.h"
#include "workareacorrection.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <new>
#include <opencv2/imgproc.hpp>

namespace {

// Kept here rather than taken from a library constant, since the arrow heads only need it to turn
// degrees into radians.
constexpr double kPi = 3.14159265358979323846;

// The part of the view shown (view pixels) and its enlargement.
struct Layout {
    // The part of the after view shown, in view pixels, already cut down to the view; left empty
    // when no mark's target maps to a finite view point.
    cv::Rect crop;
    // Picture pixels per view pixel, never below 1; for example a crop 321 pixels wide gets 640 /
    // 321, about 1.99, and a crop wider than kMinWidth stays at 1.
    double zoom = 1;
};

// Holds no state and depends only on its arguments, so draw() and pictureFromView() each call it
// and agree on the crop and the enlargement for the same report, correction and exaggeration.
Layout layoutFor(const AccuracyReport& report, const WorkAreaCorrection& correction, double exaggeration)
{
    Layout layout;
    const cv::Size size = correction.viewSize();
    // The bounds start inverted, so the first finite point sets all four; if none is finite, left
    // stays above right.
    double left = HUGE_VAL, top = HUGE_VAL, right = -HUGE_VAL, bottom = -HUGE_VAL;
    for (const MarkResult& mark : report.marks) {
        const QPointF p = correction.viewFromMachine(mark.target);
        if (!(std::isfinite(p.x()) && std::isfinite(p.y())))
            continue;
        left = std::min(left, p.x());
        right = std::max(right, p.x());
        top = std::min(top, p.y());
        bottom = std::max(bottom, p.y());
        // The exaggerated arrow's tip too, so that no arrow leaves the picture.
        const QPointF tip = correction.viewFromMachine(mark.target + mark.error * exaggeration);
        if (mark.found && std::isfinite(tip.x()) && std::isfinite(tip.y())) {
            left = std::min(left, tip.x());
            right = std::max(right, tip.x());
            top = std::min(top, tip.y());
            bottom = std::max(bottom, tip.y());
        }
    }
    // No mark maps to a finite view point, or the report has no marks: the crop stays empty and
    // draw() refuses.
    if (!(left <= right))
        return layout;
    // Each mark with its whole search window around it; marks far outside the view are held to its edges
    // first, so that no coordinate overflows.
    const double margin = AccuracyCheck::kWindowHalfMm * correction.scale();
    // Clamps to one pixel beyond the margin outside the view, so a far-off point still ends up
    // outside the view and is cut away below, while the value stays small enough for the int
    // casts.
    const auto held = [&](double v, int side) { return std::clamp(v, -margin - 1, side + margin + 1); };
    const int x0 = int(std::floor(held(left, size.width) - margin));
    const int y0 = int(std::floor(held(top, size.height) - margin));
    // The + 1 takes in the pixel holding the right or bottom bound, since a cv::Rect excludes its
    // far edge; for left 100, right 300 and a margin of 60, x0 is 40, x1 is 361 and the width 321.
    const int x1 = int(std::ceil(held(right, size.width) + margin)) + 1;
    const int y1 = int(std::ceil(held(bottom, size.height) + margin)) + 1;
    // Negative sizes are held at 0 before the intersection with the whole view.
    layout.crop = cv::Rect(x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0))
        & cv::Rect(0, 0, size.width, size.height);
    if (!layout.crop.empty())
        layout.zoom = std::max(1.0, double(AccuracyPicture::kMinWidth) / layout.crop.width);
    return layout;
}

// Draws the shaft, then two head strokes; a shaft under 3 pixels gets no head, and a short one
// gets a head half its length rather than the full 9 pixels.
void drawArrow(QPainter& painter, QPointF from, QPointF to)
{
    painter.drawLine(from, to);
    const QPointF along = to - from;
    const double length = std::hypot(along.x(), along.y());
    if (length < 3)
        return;
    const QPointF unit = along / length;
    const double head = std::min(9.0, length / 2);
    for (const double side : { -1.0, 1.0 }) {
        // 25 degrees either side of the shaft.
        const double c = std::cos(25 * kPi / 180), s = side * std::sin(25 * kPi / 180);
        // The shaft's direction turned by 25 degrees one way or the other and reversed, so each
        // stroke runs back from the tip beside the shaft.
        const QPointF back(-(c * unit.x() - s * unit.y()), -(s * unit.x() + c * unit.y()));
        painter.drawLine(to, to + back * head);
    }
}

// Takes a 3- or 4-channel 8-bit crop; the QImage first wraps bgr's pixels, and converting it to
// another format gives an image with pixels of its own, so the result outlives bgr.
QImage viewImage(const cv::Mat& crop)
{
    cv::Mat bgr;
    if (crop.channels() == 4)
        cv::cvtColor(crop, bgr, cv::COLOR_BGRA2BGR);
    else
        bgr = crop.clone();
    return QImage(bgr.data, bgr.cols, bgr.rows, int(bgr.step), QImage::Format_BGR888)
        .convertToFormat(QImage::Format_RGB32);
}

} // namespace

// Runs layoutFor() again from the same inputs on every call, so it lands exactly where draw()
// placed things; draw() calls it once for each point it draws.
QPointF AccuracyPicture::pictureFromView(
    const AccuracyReport& report, const WorkAreaCorrection& correction, QPointF view, double exaggeration)
{
    const Layout layout = layoutFor(report, correction, exaggeration);
    // A view pixel's centre lies half a pixel into it; enlarged, half an enlarged pixel.
    return QPointF(
        (view.x() - layout.crop.x + 0.5) * layout.zoom, (view.y() - layout.crop.y + 0.5) * layout.zoom);
}

QImage AccuracyPicture::draw(const AccuracyReport& report, const cv::Mat& afterView,
    const WorkAreaCorrection& correction, double exaggeration, QString* problem)
{
    const auto refuse = [&](const QString& why) {
        if (problem)
            *problem = why;
        return QImage();
    };
    // Checked before any QFont or QFontMetrics is made, as they need a GUI application.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return refuse(
            QStringLiteral("the picture's text needs a GUI application (the offscreen platform is enough)"));
    // A report with a problem was never looked for, so its marks and figures are not to be drawn.
    if (!report.problem.isEmpty() || report.marks.empty())
        return refuse(QStringLiteral("the report holds no marks to draw"));
    // Written as a negation so that NaN is refused as well.
    if (!(std::isfinite(exaggeration) && exaggeration > 0 && exaggeration <= kMaxExaggeration))
        return refuse(QStringLiteral("the exaggeration %1 is not above 0 and at most %2")
                          .arg(exaggeration)
                          .arg(kMaxExaggeration));
    const cv::Size size = correction.viewSize();
    if (afterView.empty() || afterView.depth() != CV_8U
        || (afterView.channels() != 3 && afterView.channels() != 4) || afterView.size() != size)
        return refuse(
            QStringLiteral("the after view is %1 x %2 pixels with %3 channel(s): the picture takes the 8-bit "
                           "blue-green-red %4 x %5 view the marks were found in")
                .arg(afterView.cols)
                .arg(afterView.rows)
                .arg(afterView.channels())
                .arg(size.width)
                .arg(size.height));
    const Layout layout = layoutFor(report, correction, exaggeration);
    // Every target maps outside the view or to no finite point.
    if (layout.crop.empty())
        return refuse(QStringLiteral("no mark lies in the camera's view"));

    QFont font;
    font.setPixelSize(kTextPx);
    const QFontMetrics metrics(font);
    // The view part's size in the picture; the legend is added below it.
    const int width = int(std::round(layout.crop.width * layout.zoom));
    const int height = int(std::round(layout.crop.height * layout.zoom));

    QStringList legend;
    legend << QStringLiteral(
        "Errors drawn x%1: arrows from where the head was sent (blue +) to where the mark was seen")
                  .arg(exaggeration, 0, 'g', 4);
    // Mark numbers in the legend count from 1, as in the crossed-out list below.
    if (report.found > 0)
        legend << QStringLiteral(
            "Largest %1 mm (mark %2, red), 95th percentile %3 mm, rms %4 mm; %5 of %6 found")
                      .arg(report.largestMm, 0, 'f', 3)
                      .arg(report.largestIndex + 1)
                      .arg(report.percentile95Mm, 0, 'f', 3)
                      .arg(report.rmsMm, 0, 'f', 3)
                      .arg(report.found)
                      .arg(report.marks.size());
    else
        legend << QStringLiteral("None of %1 marks found").arg(report.marks.size());
    QStringList missing;
    for (size_t i = 0; i < report.marks.size(); ++i)
        if (!report.marks[i].found)
            missing << QString::number(i + 1);
    if (!missing.isEmpty())
        legend << QStringLiteral("Crossed out in magenta, not found: mark %1")
                      .arg(missing.join(QStringLiteral(", ")));
    if (report.fit.ok)
        legend << QStringLiteral("Correction %1; leaves %2 mm largest, %3 mm rms")
                      .arg(report.fit.correction.describe())
                      .arg(report.fit.residualLargestMm, 0, 'f', 3)
                      .arg(report.fit.residualRmsMm, 0, 'f', 3);
    else
        legend << QStringLiteral("No correction: %1").arg(report.fit.problem);

    // Each legend entry wrapped at word boundaries to the picture's width, never cut.
    const int textWidth = width - 12;
    std::vector<int> heights;
    int legendHeight = 8;
    for (const QString& line : legend) {
        // A very tall box lets the word-wrapped text report its whole height; each entry gets 4
        // pixels of padding, and legendHeight starts at 8 for 4 pixels above and 4 below the
        // legend.
        heights.push_back(
            metrics.boundingRect(QRect(0, 0, textWidth, 100000), Qt::TextWordWrap, line).height() + 4);
        legendHeight += heights.back();
    }

    QImage picture;
    try {
        picture = QImage(width, height + legendHeight, QImage::Format_RGB32);
        // A failed QImage allocation shows as a null image, while a bad_alloc from the steps below
        // is caught at the end; either way draw() refuses.
        if (picture.isNull())
            return refuse(QStringLiteral("there is not enough memory for a picture of %1 x %2 pixels")
                              .arg(width)
                              .arg(height));
        picture.fill(Qt::white);
        // The crop shares afterView's pixels; it is scaled to exactly width x height, ignoring the
        // aspect ratio, so that each axis matches pictureFromView()'s zoom up to rounding.
        const QImage view = viewImage(afterView(layout.crop))
                                .scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QPainter painter(&picture);
        painter.drawImage(0, 0, view);
        painter.setRenderHint(QPainter::Antialiasing, true);
        // Machine millimetres to view pixels by the correction, then to picture pixels.
        const auto at = [&](QPointF machine) {
            return pictureFromView(report, correction, correction.viewFromMachine(machine), exaggeration);
        };
        // The largest last, over any arrow that crosses it.
        std::vector<size_t> order;
        for (size_t i = 0; i < report.marks.size(); ++i)
            if (report.marks[i].found && int(i) != report.largestIndex)
                order.push_back(i);
        if (report.largestIndex >= 0)
            order.push_back(size_t(report.largestIndex));
        for (const size_t i : order) {
            const MarkResult& mark = report.marks[i];
            const QPointF p = at(mark.target);
            const bool largest = int(i) == report.largestIndex;
            painter.setPen(QPen(largest ? largestColour() : arrowColour(), largest ? 3 : 2));
            drawArrow(painter, p, at(mark.target + mark.error * exaggeration));
            if (largest) {
                painter.setBrush(Qt::NoBrush);
                // A 16-pixel ring around the largest error's target.
                painter.drawEllipse(p, 16, 16);
            }
        }
        // Crosses are drawn after all arrows so that no arrow hides a target; a mark not found
        // gets a 20-pixel magenta X instead of a blue cross.
        for (const MarkResult& mark : report.marks) {
            const QPointF p = at(mark.target);
            if (mark.found) {
                painter.setPen(QPen(targetColour(), 2));
                painter.drawLine(p - QPointF(6, 0), p + QPointF(6, 0));
                painter.drawLine(p - QPointF(0, 6), p + QPointF(0, 6));
            } else {
                painter.setPen(QPen(notFoundColour(), 3));
                painter.drawLine(p - QPointF(10, 10), p + QPointF(10, 10));
                painter.drawLine(p - QPointF(10, -10), p + QPointF(10, -10));
            }
        }
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setFont(font);
        painter.setPen(Qt::black);
        // The legend starts 4 pixels below the view part.
        int y = height + 4;
        for (int i = 0; i < legend.size(); ++i) {
            painter.drawText(
                QRect(6, y, textWidth, heights[size_t(i)]), Qt::AlignLeft | Qt::TextWordWrap, legend[i]);
            y += heights[size_t(i)];
        }
    } catch (const std::bad_alloc&) {
        return refuse(QStringLiteral("there is not enough memory for the picture"));
    }
    // Cleared on success, so that no reason from an earlier call remains.
    if (problem)
        problem->clear();
    return picture;
}
