// The work-area commands: scan (the work area in machine millimetres) and work-area (the stored placement).

#include "toolsupport.h"

#include "gcodeprogram.h"
#include "lensmodel.h"
#include "machine.h"
#include "mirabel.h"
#include "outlines.h"
#include "picturefile.h"
#include "shapetracing.h"
#include "toolpath.h"
#include "workareacorrection.h"
#include "workareadrawing.h"
#include "workareasettings.h"

#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace Tool {
namespace {
// --height as a material height: false, with the reason said, for one that cannot be.
bool materialHeight(const Invocation& invocation, double& into)
{
    const QString text = invocation.parser.value(invocation.options.height);
    bool number = false;
    const double value = text.toDouble(&number);
    // A text that is not a number gets its own reason; a number is judged by
    // WorkAreaSettings::materialProblem, whose empty reason means the height is accepted.
    const QString problem = number ? WorkAreaSettings::materialProblem(value) : QStringLiteral("it is not a number");
    if (!problem.isEmpty()) {
        // usage()'s status is dropped here and into is left untouched; each caller returns 2
        // itself when this gives false.
        usage(QStringLiteral("--height %1 is refused: %2.").arg(text, problem));
        return false;
    }
    into = value;
    return true;
}
}

// scan's checks, every one before the machine is looked for: the scale, the lens, the output, the program to
// draw, and the stored placement the view is made with.
int checkScan(Invocation& invocation)
{
    const QCommandLineParser& parser = invocation.parser;
    const ToolOptions& options = invocation.options;
    const QString scaleText = parser.value(options.scale);
    bool number = false;
    invocation.scale = scaleText.toDouble(&number);
    // The number flag catches text that is not a number; scaleProblem then judges the value
    // itself.
    if (!number)
        return usage(
            QStringLiteral("--scale takes a number of pixels per millimetre, not %1.").arg(scaleText));
    const QString scaleProblem = WorkAreaCorrection::scaleProblem(invocation.scale);
    if (!scaleProblem.isEmpty())
        return usage(QStringLiteral("--scale %1 is refused: %2.").arg(scaleText, scaleProblem));
    // checkTolerance fills invocation.toleranceMm, which scan multiplies by the scale before
    // tracing.
    const int tolerance = checkTolerance(invocation);
    if (tolerance != kGoOn)
        return tolerance;
    // words[0] is the command, so words[1] is the output file.
    const QString out = invocation.words[1];
    // The suffix, in any case, chooses outlines or a picture: bed.SVG gives outlines and bed.png a
    // picture. Only a picture's suffix must name a format Qt writes, hence !svg as the second
    // argument.
    invocation.svg = QFileInfo(out).suffix().compare(QLatin1String("svg"), Qt::CaseInsensitive) == 0;
    const int output = checkOutput(out, !invocation.svg);
    if (output != kGoOn)
        return output;

    if (parser.isSet(options.program)) {
        const QString path = parser.value(options.program);
        // A path is drawn only onto a picture, so --program with an SVG output is a usage error.
        if (invocation.svg)
            return usage(
                QStringLiteral("--program %1: a program's path is drawn over a picture, not into the "
                               "outlines of %2.")
                    .arg(path, out));
        // Read under the line limit Machine gives for MachineFamily::None, since no machine has
        // been found yet. A program that cannot be drawn ends with status 2, as a usage error
        // does.
        const GcodeProgram file = GcodeProgram::fromFile(path, Machine::lineLimit(MachineFamily::None));
        if (!file.isValid()) {
            complain(QStringLiteral("Cannot draw %1: it %2").arg(path, file.reason()));
            return 2;
        }
        invocation.path = ToolPath::fromProgram(file.text());
        // A path drawn without some of its lines would show the job somewhere it does not go.
        if (invocation.path.unreadableLineCount() > 0) {
            complain(QStringLiteral("Cannot draw %1: %2 of its lines cannot be read, the first at %3.")
                         .arg(path)
                         .arg(invocation.path.unreadableLineCount())
                         .arg(invocation.path.firstProblem()));
            return 2;
        }
        // A program that reads cleanly but moves nowhere is refused; without this scan would write
        // the picture with no path on it.
        if (invocation.path.isEmpty()) {
            complain(QStringLiteral("Cannot draw %1: it moves the head nowhere.").arg(path));
            return 2;
        }
    }

    // Last, so every argument is judged before the stored work area is read; its result is
    // checkScan's.
    return readWorkArea(invocation);
}

cv::Mat correctedFrame(Machine& machine, WorkAreaCorrection& correction, bool fit, QString* problem)
{
    const QImage frame = takeFrame(machine);
    if (frame.isNull()) {
        *problem = QStringLiteral("no frame came from the camera");
        return cv::Mat();
    }
    // Converted to 32-bit RGB before the OpenCV copy, so the matrix has one layout whatever format
    // the camera's frame had.
    const cv::Mat raw = Mirabel::QImageToCvMat(frame.convertToFormat(QImage::Format_RGB32), true);
    if (fit) {
        // With fit, the markers in this frame replace the correction's fit. When adopt refuses it,
        // the fit's own reason is used, or a general one when it gave none.
        const WorkAreaFit found = correction.measure(raw);
        if (!correction.adopt(found)) {
            *problem = found.problem.isEmpty() ? QStringLiteral("the view could not be made") : found.problem;
            return cv::Mat();
        }
        // A suspect lens only brings a warning; the view is still made with that fit.
        const QString suspicion = WorkAreaCorrection::lensSuspicion(found, correction.settings().lens);
        if (!suspicion.isEmpty())
            complain(QStringLiteral("Warning: %1.").arg(suspicion));
    }
    const cv::Mat view = correction.apply(raw);
    // An empty view is still returned, with the reason set, so callers test view.empty().
    if (view.empty())
        *problem = QStringLiteral("the frame could not be corrected into the work area");
    return view;
}

int readWorkArea(Invocation& invocation)
{
    const QCommandLineParser& parser = invocation.parser;
    const ToolOptions& options = invocation.options;
    QString problem;
    // A given --lens is judged before the stored record is read, so a bad one is a usage error
    // even when the store cannot be read.
    if (parser.isSet(options.lens) && !LensModel::fromSetting(parser.value(options.lens), &problem))
        return usage(QStringLiteral("--lens %1 is refused: %2.").arg(parser.value(options.lens), problem));
    // A stored record that cannot be read ends the command here with 2; workArea, which can
    // replace it, reads the store on its own.
    invocation.placement = WorkAreaSettings::loadStored(&problem);
    if (!problem.isEmpty()) {
        complain(
            QStringLiteral("The stored work area cannot be read: %1. Nothing was captured; 'lensmark-tool "
                           "work-area' sets it again.")
                .arg(problem));
        return 2;
    }
    // This run's --lens and --height change the record in memory only; nothing is stored.
    if (parser.isSet(options.lens))
        invocation.placement.lens = parser.value(options.lens);
    if (parser.isSet(options.height) && !materialHeight(invocation, invocation.placement.materialMm))
        return 2;
    // The record is judged whole after the overrides, so stored values are judged as this run will
    // use them.
    problem = invocation.placement.problem();
    if (!problem.isEmpty()) {
        complain(
            QStringLiteral("The stored work area cannot be used: %1. Nothing was captured.").arg(problem));
        return 2;
    }
    // The lens model is built from the setting the record now holds, either --lens or the stored
    // one; no problem text is asked for here.
    LensModel::fromSetting(invocation.placement.lens, nullptr, &invocation.lens);
    return kGoOn;
}

// One frame, corrected into the work area in machine millimetres, written as a picture (with the program's
// path over it) or as the outlines of what lies on the bed. Nothing is written when the markers do not fit.
int scan(Machine& machine, const Invocation& invocation)
{
    const QString out = invocation.words[1];
    // Every failure below names the output file and says nothing was written to it.
    const QImage frame = takeFrame(machine);
    if (frame.isNull()) {
        complain(QStringLiteral("Scan failed: no frame came from the camera. Nothing was written to %1.")
                     .arg(out));
        return 1;
    }
    // Each place where an allocation can fail ends here with status 1: an empty matrix or picture,
    // OpenCV's StsNoMem, or std::bad_alloc.
    const auto outOfMemory = [&] {
        complain(
            QStringLiteral("Scan failed: there is not enough memory for the view at %1 px/mm. Nothing was "
                           "written to %2.")
                .arg(invocation.scale)
                .arg(out));
        return 1;
    };
    try {
        const cv::Mat raw = Mirabel::QImageToCvMat(frame.convertToFormat(QImage::Format_RGB32), true);
        if (raw.empty())
            return outOfMemory();
        // The correction starts from the stored placement with this run's overrides. measure fits
        // it to the markers in this frame, and adopt either takes the fit or refuses it, with the
        // fit's problem as the message.
        WorkAreaCorrection correction(invocation.placement, invocation.lens, invocation.scale);
        const WorkAreaFit fit = correction.measure(raw);
        if (!correction.adopt(fit)) {
            complain(QStringLiteral("Scan failed: %1. Nothing was written to %2.").arg(fit.problem, out));
            return 1;
        }
        const cv::Mat view = correction.apply(raw);
        if (view.empty())
            return outOfMemory();
        // Made once for both outputs. For example: fit error 0.412 px rms, worst 1.038 px; the
        // surface of material 3 mm high. The laser correction is added only when it is not the
        // identity.
        const QString fitError = QStringLiteral("fit error %1 px rms, worst %2 px")
                                     .arg(fit.rmsErrorPx, 0, 'f', 3)
                                     .arg(fit.worstErrorPx, 0, 'f', 3)
            + QStringLiteral("; the surface of material %1 mm high").arg(invocation.placement.materialMm)
            + (invocation.placement.laser.isIdentity()
                    ? QString()
                    : QStringLiteral("; laser correction %1").arg(invocation.placement.laser.describe()));
        // Used, but not without a word.
        const QString suspicion = WorkAreaCorrection::lensSuspicion(fit, invocation.placement.lens);
        if (!suspicion.isEmpty())
            complain(QStringLiteral("Warning: %1.").arg(suspicion));
        if (invocation.svg) {
            // To a fraction of a pixel: the view's pixel (i, j) stands for the machine point its centre shows.
            const std::vector<ShapeTracing::Outline> outlines
                = ShapeTracing(invocation.toleranceMm * invocation.scale).trace(view);
            const QRectF area = correction.machineRect();
            QString problem;
            // Each outline point is mapped from view pixels to machine millimetres by the
            // correction, and the SVG's box is the work area's machine rectangle.
            const QByteArray svg = ShapeTracing::toSvg(outlines, area, "mm",
                [&correction](const cv::Point2f& p) { return correction.machineFromView(QPointF(p.x, p.y)); }, 3,
                "Machine coordinates in millimetres: x is machine X, y is machine Y (which grows up the work area, "
                "so viewers that draw y downward show the work area upside down).");
            if (!PictureFile::write(svg, out, &problem)) {
                complain(problem);
                return 1;
            }
            // outlines holds shapes and holes together, so the holes are the count less the
            // shapes: 7 outlines with 5 shapes gives 2 holes.
            const int shapes = ShapeTracing::shapeCount(outlines);
            say(QStringLiteral(
                "%1: %2 shapes, %3 holes in machine millimetres (X %4 to %5, Y %6 to %7), traced at %8 px/mm, %9")
                    .arg(out)
                    .arg(shapes)
                    .arg(int(outlines.size()) - shapes)
                    .arg(area.left())
                    .arg(area.right())
                    .arg(area.top())
                    .arg(area.bottom())
                    .arg(invocation.scale)
                    .arg(fitError));
            return 0;
        }
        QImage picture = Mirabel::cvMatToQImage(view);
        if (!picture.isNull() && !invocation.path.isEmpty()) {
            // The path is painted onto a 32-bit copy of the picture. A null result from the
            // conversion here, or from the one before, is reported as a lack of memory.
            picture = picture.convertToFormat(QImage::Format_RGB32);
            if (!picture.isNull()) {
                QPainter painter(&picture);
                // The transform maps the program's machine millimetres to the view's pixels.
                paintToolPath(painter, invocation.path, correction.viewFromMachineTransform());
            }
        }
        if (picture.isNull())
            return outOfMemory();
        if (!saveImage(picture, out))
            return 1;
        say(QStringLiteral("%1: %2 x %3 px at %4 px/mm%5, %6")
                .arg(out)
                .arg(picture.width())
                .arg(picture.height())
                .arg(invocation.scale)
                .arg(invocation.path.isEmpty() ? QString()
                                               : QStringLiteral(" with the program's path (%1 burning moves)")
                                                     .arg(invocation.path.burningMoveCount()))
                .arg(fitError));
        return 0;
    } catch (const cv::Exception& e) {
        // Only OpenCV's out-of-memory code gets the memory message; any other OpenCV error is
        // reported as a frame that could not be corrected.
        if (e.code == cv::Error::StsNoMem)
            return outOfMemory();
        complain(QStringLiteral("Scan failed: the frame could not be corrected into the work area. Nothing was "
                                "written to %1.")
                     .arg(out));
        return 1;
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    }
}

// The stored work area, printed; or changed by the options given, checked whole, and stored. A stored value
// that cannot be read is named, and replaced only when the operator stores a record over it.
int workArea(const Invocation& invocation)
{
    const QCommandLineParser& parser = invocation.parser;
    const ToolOptions& options = invocation.options;
    QString unreadable;
    bool untrusted = false;
    WorkAreaSettings record = WorkAreaSettings::loadStored(&unreadable, &untrusted);
    // untrusted stops the command with status 1 and the reason, changing nothing.
    if (untrusted) {
        complain(QStringLiteral("%1. Nothing was changed; move the file away to start from the defaults.")
                     .arg(unreadable));
        return 1;
    }
    // Any of these five options turns a print into a change. Without them, a store that cannot be
    // read is reported with status 2 and nothing else happens.
    const bool changing = parser.isSet(options.corner) || parser.isSet(options.xAxis)
        || parser.isSet(options.yAxis) || parser.isSet(options.lens) || parser.isSet(options.height);
    if (!changing) {
        if (!unreadable.isEmpty()) {
            complain(
                QStringLiteral("The stored work area cannot be read: %1. Store it again with work-area and "
                               "--corner, --x-axis, --y-axis, --lens or --height.")
                    .arg(unreadable));
            return 2;
        }
        say(record.describe());
        return 0;
    }
    if (parser.isSet(options.corner)) {
        const QString text = parser.value(options.corner);
        // There must be exactly two parts, each trimmed: '120, -35.5' gives 120 and -35.5, while
        // '1,2,3' leaves both flags false and is refused. A value written before a refusal is
        // never stored, because the command returns first.
        const QStringList parts = text.split(QLatin1Char(','));
        bool okX = false, okY = false;
        if (parts.size() == 2) {
            record.cornerX = parts[0].trimmed().toDouble(&okX);
            record.cornerY = parts[1].trimmed().toDouble(&okY);
        }
        if (!okX || !okY)
            return usage(QStringLiteral("--corner takes X,Y in millimetres, not %1.").arg(text));
    }
    const auto direction
        = [&](const QCommandLineOption& option, const char* yes, const char* no, bool& into) {
              // The match is exact and case-sensitive, so 'Right' is refused; the first word sets
              // the flag true. The callers return 2 in place of usage()'s status.
              const QString text = parser.value(option);
              if (text != QLatin1String(yes) && text != QLatin1String(no))
                  return usage(QStringLiteral("--%1 takes %2 or %3, not %4.")
                                   .arg(option.names().first(), QLatin1String(yes), QLatin1String(no), text));
              into = text == QLatin1String(yes);
              return kGoOn;
          };
    if (parser.isSet(options.xAxis) && direction(options.xAxis, "right", "left", record.xRight) != kGoOn)
        return 2;
    if (parser.isSet(options.yAxis) && direction(options.yAxis, "up", "down", record.yUp) != kGoOn)
        return 2;
    if (parser.isSet(options.height) && !materialHeight(invocation, record.materialMm))
        return 2;
    // A file is stored by its absolute path, so that it is the same file from any folder.
    const auto lensSetting = [](const QString& lens) {
        // none, constants and an empty text are kept as they are. lens.yaml given from /work
        // becomes /work/lens.yaml, and so does cal/../lens.yaml.
        return lens == QLatin1String("none") || lens == QLatin1String("constants") || lens.isEmpty()
            ? lens
            : QDir::cleanPath(QFileInfo(lens).absoluteFilePath());
    };
    if (parser.isSet(options.lens))
        record.lens = lensSetting(parser.value(options.lens));
    // The stored lens is checked only when it is the one given: a stored file that cannot be used does not
    // stop a change of the corner or the axes.
    QString problem;
    // The check runs on a copy. With no --lens its lens becomes none, so the stored lens is not
    // judged, while record keeps the stored lens and is the one saved.
    WorkAreaSettings placement = record;
    if (!parser.isSet(options.lens))
        placement.lens = QStringLiteral("none");
    problem = placement.problem();
    if (!problem.isEmpty())
        return usage(QStringLiteral("The work area was not changed: %1.").arg(problem));

    // Only a record that passed the check is stored; a failed store ends with status 1.
    if (!record.saveStored(&problem)) {
        complain(QStringLiteral("%1. Nothing was stored.").arg(problem));
        return 1;
    }
    // The unreadable value is named only after the store has succeeded, since only then has it
    // been replaced.
    if (!unreadable.isEmpty())
        complain(
            QStringLiteral("The stored work area held a value that could not be read (%1); the record shown "
                           "replaces it.")
                .arg(unreadable));
    say(record.describe());
    return 0;
}
}
