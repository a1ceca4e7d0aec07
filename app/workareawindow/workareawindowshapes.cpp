// The work-area window's doors from the picture to a job and to a file: a shape on the bed outlined into the
// job, and the corrected picture saved. (The rest of the window is in workareawindow.cpp.)

#include "workareawindow.h"

#include "mirabel.h"
#include "shapeoutline.h"
#include "workareaview.h"
#include "workareawindowform.h"

#include <QDir>
#include <QDoubleSpinBox>
#include <QImageWriter>
#include <QLabel>

// Shared path for both outline requests: corrects the latest frame into a finer view, hands it to
// find with the margin field's value, and on success makes the outlines the job. Returns an empty
// string on success, else the reason, which the status line also shows as "Not outlined: reason.".
QString WorkAreaWindow::outlinePicked(
    const std::function<ShapeOutlineResult(const cv::Mat&, const WorkAreaCorrection&, double)>& find,
    const QString& what, const QString& source)
{
    const auto refuse = [this](const QString& why) {
        setStatus(QStringLiteral("Not outlined: %1.").arg(why));
        return why;
    };
    const cv::Mat& frame = measuring.latestFrame();
    // Both a frame and a fit are needed; either missing refuses before any correction is done.
    if (frame.empty() || !correction().hasFit())
        return refuse(QStringLiteral("there is no corrected picture yet: start capturing in the main window"));
    // A finer view than the window's, through the fit in use.
    WorkAreaCorrection fine(inUse, correction().lens(), ShapeOutline::kViewScale);
    // A false from adopt is reported as too little memory. find then measures in this finer view
    // and maps back through fine, not through the window's coarser correction.
    if (!fine.adopt(correction().currentFit()))
        return refuse(QStringLiteral("there is not enough memory for the finer view"));
    const cv::Mat view = fine.apply(frame);
    // Read once, so the margin outlined and the margin reported are the same value.
    const double margin = ui->marginSpin->value();
    const ShapeOutlineResult shape = find(view, fine, margin);
    if (!shape.problem.isEmpty())
        return refuse(shape.problem);
    // Reached only when find reported no problem; the outlines become the job as an SVG design,
    // named by source.
    useDesign(SvgDesign::fromOutlines(shape.outlines), source);
    // The plural follows the count: 1 gives "1 outline", 3 gives "3 outlines".
    setStatus(QStringLiteral("Outlined %1: %2 outline%3, %4 x %5 mm with a margin of %6 mm, on the surface of "
                             "material %7 mm high. Frame it, then Start.")
                  .arg(what)
                  .arg(shape.outlines.size())
                  .arg(shape.outlines.size() == 1 ? QString() : QStringLiteral("s"))
                  .arg(shape.bounds.width(), 0, 'f', 1)
                  .arg(shape.bounds.height(), 0, 'f', 1)
                  .arg(margin, 0, 'f', 2)
                  .arg(inUse.materialMm, 0, 'f', 1));
    return QString();
}

QString WorkAreaWindow::outlineShapeAt(QPointF point)
{
    // Coordinates to one decimal, e.g. point (12.34, 5.0) gives "X 12.3, Y 5.0".
    const QString at = QStringLiteral("X %1, Y %2").arg(point.x(), 0, 'f', 1).arg(point.y(), 0, 'f', 1);
    return outlinePicked(
        [point](const cv::Mat& view, const WorkAreaCorrection& fine, double margin) {
            return ShapeOutline::at(view, fine, point, margin);
        },
        QStringLiteral("the shape at ") + at, QStringLiteral("the outline at ") + at);
}

QString WorkAreaWindow::outlineShapesIn(QRectF box)
{
    // Normalising makes left <= right and top <= bottom for a box dragged from any corner: a drag
    // from (50, 10) to (20, 40) reads "X 20.0 to 50.0, Y 10.0 to 40.0".
    box = box.normalized();
    const QString in = QStringLiteral("X %1 to %2, Y %3 to %4")
                           .arg(box.left(), 0, 'f', 1)
                           .arg(box.right(), 0, 'f', 1)
                           .arg(box.top(), 0, 'f', 1)
                           .arg(box.bottom(), 0, 'f', 1);
    return outlinePicked(
        [box](const cv::Mat& view, const WorkAreaCorrection& fine, double margin) {
            return ShapeOutline::within(view, fine, box, margin);
        },
        QStringLiteral("the shapes inside ") + in, QStringLiteral("the outlines inside ") + in);
}

// Writes the window's corrected view as a PNG with its scale and origin in the file. Returns an
// empty string on success, else the whole status message.
QString WorkAreaWindow::saveViewPicture(const QString& path)
{
    const auto refuse = [this, &path](const QString& why) {
        const QString text = QStringLiteral("The picture was not saved to %1: %2.").arg(QDir::toNativeSeparators(path), why);
        setStatus(text);
        return text;
    };
    const cv::Mat& frame = measuring.latestFrame();
    // Correction is applied only to a present frame; an empty view either way is refused.
    const cv::Mat view = frame.empty() ? cv::Mat() : correction().apply(frame);
    if (view.empty())
        return refuse(QStringLiteral("there is no corrected picture yet"));
    QImage picture = Mirabel::cvMatToQImage(view);
    // A null image is reported as too little memory.
    if (picture.isNull())
        return refuse(QStringLiteral("there is not enough memory for it"));
    const double scale = correction().scale();
    const QPointF origin = correction().machineFromView(QPointF(0, 0));
    // px/mm times 1000 is dots per metre, rounded: 8 px/mm gives 8000.
    picture.setDotsPerMeterX(int(std::lround(scale * 1000)));
    picture.setDotsPerMeterY(int(std::lround(scale * 1000)));
    picture.setText(QStringLiteral("Scale"), QStringLiteral("%1 px/mm").arg(scale));
    // States the mapping with rows running down the machine's Y: at 8 px/mm with the origin at X
    // 10, Y 200, pixel (80, 40) is X 20, Y 195.
    picture.setText(QStringLiteral("Origin"),
        QStringLiteral("pixel (0, 0) is machine X %1, Y %2 mm; pixel (c, r) is X %1 + c / %3, Y %2 - r / %3")
            .arg(origin.x())
            .arg(origin.y())
            .arg(scale));
    picture.setText(QStringLiteral("Surface"), QStringLiteral("material %1 mm high").arg(inUse.materialMm));
    // The format is set to PNG whatever suffix the path has.
    QImageWriter writer(path, "png");
    // On failure the writer's own error text is given as the reason.
    if (!writer.write(picture))
        return refuse(writer.errorString());
    setStatus(QStringLiteral("Saved the picture to %1: %2 x %3 px at %4 px/mm, pixel (0, 0) at machine X %5, Y %6.")
                  .arg(QDir::toNativeSeparators(path))
                  .arg(picture.width())
                  .arg(picture.height())
                  .arg(scale)
                  .arg(origin.x())
                  .arg(origin.y()));
    return QString();
}
