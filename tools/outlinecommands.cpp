// outline: the shape that lies on the bed under a machine point (or every shape inside a box), outlined with a
// margin, written as a job (G-code or SVG) or sent.

#include "toolsupport.h"

#include "jobplacement.h"
#include "machine.h"
#include "shapeoutline.h"
#include "svgdesign.h"
#include "workareacorrection.h"

#include <QFileInfo>

namespace Tool {
int checkOutline(Invocation& invocation)
{
    const QCommandLineParser& parser = invocation.parser;
    const ToolOptions& options = invocation.options;
    const QString& where = invocation.words[1];
    // Four comma-separated parts are taken as a box; any other count is handed to pointFromText as
    // one point, so "10,20,30" is judged there and refused there if it does not parse.
    const QStringList corners = where.split(QLatin1Char(','));
    if (corners.size() == 4) {
        // Two opposite corners of a box, X1,Y1,X2,Y2.
        const std::optional<QPointF> a = Placement::pointFromText(corners[0] + QLatin1Char(',') + corners[1]);
        const std::optional<QPointF> b = Placement::pointFromText(corners[2] + QLatin1Char(',') + corners[3]);
        // A box whose corners share an X or a Y has no area and is refused, e.g. 10,20,10,50 (both
        // X are 10).
        if (!a || !b || a->x() == b->x() || a->y() == b->y())
            return usage(QStringLiteral("outline takes a box as two opposite corners X1,Y1,X2,Y2 in millimetres, "
                                        "apart in X and in Y, not %1.")
                             .arg(where));
        // normalized() orders the corners so left is at most right and top at most bottom,
        // whichever corner came first: 30,40,10,20 becomes left 10, top 20, width 20, height 20.
        invocation.outlineBox = QRectF(*a, *b).normalized();
    } else {
        const std::optional<QPointF> point = Placement::pointFromText(where);
        if (!point)
            return usage(QStringLiteral("outline takes the machine point X,Y in millimetres (or a box X1,Y1,X2,Y2), "
                                        "not %1.")
                             .arg(where));
        invocation.outlinePoint = *point;
    }
    const QString marginText = parser.value(options.margin);
    bool number = false;
    invocation.margin = marginText.toDouble(&number);
    // marginProblem is asked only about text that parsed as a number; text that did not parse gets
    // its own reason, and both end in the same refusal below.
    const QString marginProblem
        = number ? ShapeOutline::marginProblem(invocation.margin) : QStringLiteral("it is not a number");
    if (!marginProblem.isEmpty())
        return usage(QStringLiteral("--margin %1 is refused: %2.").arg(marginText, marginProblem));
    const bool send = parser.isSet(options.send);
    // At least one of --out and --send must be set; with both, the job is written and then sent.
    if (!send && !parser.isSet(options.out))
        return usage(QStringLiteral("outline writes the job to --out JOB.gcode or JOB.svg, or runs it with --send."));
    if (parser.isSet(options.out)) {
        const QString out = parser.value(options.out);
        const QString suffix = QFileInfo(out).suffix().toLower();
        // The suffix is compared lower-cased, so JOB.SVG or JOB.NC is taken as well.
        if (suffix != QLatin1String("gcode") && suffix != QLatin1String("nc") && suffix != QLatin1String("svg"))
            return usage(QStringLiteral("--out %1: the job is written as .gcode, .nc or .svg.").arg(out));
        // Any result other than kGoOn from the output check is returned as it stands, as the
        // command's result.
        const int writable = checkOutput(out, false);
        if (writable != kGoOn)
            return writable;
    }
    const int burning = readJobSettings(invocation);
    if (burning != kGoOn)
        return burning;
    // readWorkArea's result is the last check, so kGoOn here means every word and option was
    // taken.
    return readWorkArea(invocation);
}

int outline(Machine& machine, const Invocation& invocation)
{
    const QCommandLineParser& parser = invocation.parser;
    const ToolOptions& options = invocation.options;
    // The same correction corrects the frame and is passed to the shape search, so positions found
    // in the view and the machine millimetres of the point or box agree.
    WorkAreaCorrection correction(invocation.placement, invocation.lens, ShapeOutline::kViewScale);
    QString problem;
    const cv::Mat view = correctedFrame(machine, correction, true, &problem);
    // An empty view means no usable frame; problem holds the reason, and nothing has been written
    // or sent yet.
    if (view.empty()) {
        complain(QStringLiteral("Outline failed: %1. Nothing was written or sent.").arg(problem));
        return 1;
    }
    const std::optional<QRectF>& box = invocation.outlineBox;
    // A box looks for every shape inside it; without one, only the shape under the point is
    // outlined.
    const ShapeOutlineResult shape = box
        ? ShapeOutline::within(view, correction, *box, invocation.margin)
        : ShapeOutline::at(view, correction, invocation.outlinePoint, invocation.margin);
    if (!shape.problem.isEmpty()) {
        complain(QStringLiteral("Outline refused: %1. Nothing was written or sent.").arg(shape.problem));
        return 1;
    }
    const SvgDesign design = SvgDesign::fromOutlines(shape.outlines);
    // The G-code program is built even when only an SVG is written, since --send streams this
    // program.
    const QString program = design.program(invocation.jobSettings);
    const QString what = box ? QStringLiteral("The shapes inside X %1 to %2, Y %3 to %4")
                                   .arg(box->left(), 0, 'f', 2)
                                   .arg(box->right(), 0, 'f', 2)
                                   .arg(box->top(), 0, 'f', 2)
                                   .arg(box->bottom(), 0, 'f', 2)
                             : QStringLiteral("The shape at X %1, Y %2")
                                   .arg(invocation.outlinePoint.x(), 0, 'f', 2)
                                   .arg(invocation.outlinePoint.y(), 0, 'f', 2);
    say(QStringLiteral("%1: %2 outline%3 with a margin of %4 mm, %5 x %6 mm (X %7 to %8, Y %9 to %10), on the surface "
                       "of material %11 mm high.")
            .arg(what)
            .arg(shape.outlines.size())
            .arg(shape.outlines.size() == 1 ? QString() : QStringLiteral("s"))
            .arg(invocation.margin)
            .arg(shape.bounds.width(), 0, 'f', 2)
            .arg(shape.bounds.height(), 0, 'f', 2)
            .arg(shape.bounds.left(), 0, 'f', 2)
            .arg(shape.bounds.right(), 0, 'f', 2)
            .arg(shape.bounds.top(), 0, 'f', 2)
            .arg(shape.bounds.bottom(), 0, 'f', 2)
            .arg(invocation.placement.materialMm));
    if (parser.isSet(options.out)) {
        const QString out = parser.value(options.out);
        // A .svg file gets the outline drawing from ShapeOutline::svg; .gcode and .nc get the
        // G-code program as UTF-8 text.
        const bool svg = QFileInfo(out).suffix().compare(QLatin1String("svg"), Qt::CaseInsensitive) == 0;
        if (!writeText(out, svg ? ShapeOutline::svg(shape) : program.toUtf8()))
            return 1;
        say(QStringLiteral("Written to %1.").arg(out));
    }
    // With both options, a failed write has already returned 1, so nothing is sent after it.
    if (parser.isSet(options.send))
        return sendProgram(machine, program);
    return 0;
}
}
