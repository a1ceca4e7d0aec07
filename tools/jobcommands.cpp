// The commands that place a job on the bed: send with --at, --rotate and --anchor, and frame, which runs the
// head around the placed job's box with the laser off.

#include "toolsupport.h"

#include "gcodeprogram.h"
#include "jobplacement.h"
#include "machine.h"
#include "svgdesign.h"

#include <QFile>
#include <QSaveFile>

#include <cmath>

namespace Tool {
namespace {
// The placement the options give for a design's box: --at puts the anchor (the box's centre, or its
// bottom-left corner with --anchor corner) on the point; --rotate turns the design about the anchor.
int readPlacement(Invocation& invocation, const QRectF& box, JobPlacement* placement)
{
    const QCommandLineParser& parser = invocation.parser;
    const ToolOptions& options = invocation.options;
    // The anchor defaults to the box's centre. --anchor is only taken together with --at, since it
    // names the point that --at moves.
    QString anchor = QStringLiteral("centre");
    if (parser.isSet(options.anchor)) {
        anchor = parser.value(options.anchor);
        if (anchor != QLatin1String("centre") && anchor != QLatin1String("corner"))
            return usage(QStringLiteral("--anchor takes centre or corner, not %1.").arg(anchor));
        if (!parser.isSet(options.at))
            return usage(QStringLiteral("--anchor says which point --at places: it needs --at."));
    }
    // QRectF's topLeft is the corner of least X and least Y, which in machine millimetres with Y
    // up is the bottom-left corner.
    placement->anchor = anchor == QLatin1String("corner") ? box.topLeft() : box.center();
    // The target starts at the anchor, so without --at the design stays where it is and --rotate
    // only turns it about the anchor. With a box from (10, 20) of 40 x 30 mm and --at 100,100, the
    // centre (30, 35) moves by (70, 65).
    placement->target = placement->anchor;
    if (parser.isSet(options.at)) {
        const QString text = parser.value(options.at);
        const std::optional<QPointF> at = Placement::pointFromText(text);
        if (!at)
            return usage(QStringLiteral("--at takes X,Y in millimetres, not %1.").arg(text));
        placement->target = *at;
    }
    if (parser.isSet(options.rotate)) {
        const QString text = parser.value(options.rotate);
        const std::optional<double> degrees = Placement::angleFromText(text);
        if (!degrees)
            return usage(QStringLiteral("--rotate takes an angle in degrees from -360 to 360, not %1.").arg(text));
        placement->angleDegrees = *degrees;
    }
    return kGoOn;
}
}

// Reads the program and, when any of --at, --rotate or --anchor is given, checks that it can be
// placed so. The program is kept as read, and the placement goes into invocation.jobPlacement for
// the send.
int readPlacedProgram(Invocation& invocation)
{
    const int read = readProgram(invocation);
    if (read != kGoOn)
        return read;
    const QCommandLineParser& parser = invocation.parser;
    const ToolOptions& options = invocation.options;
    // Without any of the three options, jobPlacement is left untouched.
    if (!parser.isSet(options.at) && !parser.isSet(options.rotate) && !parser.isSet(options.anchor))
        return kGoOn; // sent as it stands
    JobPlacement placement;
    const int placing = readPlacement(invocation, Placement::designBounds(invocation.program), &placement);
    if (placing != kGoOn)
        return placing;
    // The placed text is only checked here and then dropped; the send places the job again from
    // jobPlacement.
    const PlacedProgram placed = Placement::place(invocation.program, placement);
    if (!placed.problem.isEmpty()) {
        complain(QStringLiteral("Cannot send %1 placed so: %2. Nothing was sent to the machine.")
                     .arg(invocation.words[1], placed.problem));
        return 1;
    }
    // Checked here so that a placement outside the travel is refused before a port is opened; the facade
    // places the job it sends by the same rule.
    invocation.jobPlacement = placement;
    return kGoOn;
}

// Replaces invocation.program with a laser-off trace of the placed box, which the frame command
// then sends with no placement of its own.
int readFrame(Invocation& invocation)
{
    const int read = readProgram(invocation);
    if (read != kGoOn)
        return read;
    const QRectF box = Placement::designBounds(invocation.program);
    // designBounds of a program that moves nothing is a null box, and a box with no width and no
    // height has no frame to trace.
    if (box.isNull()) {
        complain(QStringLiteral("Cannot frame %1: it moves nothing. Nothing was sent to the machine.").arg(invocation.words[1]));
        return 1;
    }
    JobPlacement placement;
    // This runs even when no placement option is given: the defaults put the target on the centre
    // anchor, so the box is framed where it stands.
    const int placing = readPlacement(invocation, box, &placement);
    if (placing != kGoOn)
        return placing;
    // The box's corners, placed, in turn and back to the first: the laser off throughout.
    const PlacedProgram checked = Placement::frame(box, placement);
    if (!checked.problem.isEmpty()) {
        complain(QStringLiteral("Cannot frame %1 placed so: %2. Nothing was sent to the machine.")
                     .arg(invocation.words[1], checked.problem));
        return 1;
    }
    invocation.program = checked.text;
    return kGoOn;
}

// The --out suffix and its writability are checked before the job settings, and all of it before
// writeJob reads the design.
int checkJob(Invocation& invocation)
{
    const QCommandLineParser& parser = invocation.parser;
    const ToolOptions& options = invocation.options;
    const QString out = parser.value(options.out);
    // endsWith is case-sensitive here, so out.GCODE is refused.
    if (!out.endsWith(QLatin1String(".gcode")) && !out.endsWith(QLatin1String(".nc")))
        return usage(QStringLiteral("--out %1: the program is written as .gcode or .nc.").arg(out));
    const int writable = checkOutput(out, false);
    if (writable != kGoOn)
        return writable;
    return readJobSettings(invocation);
}

int readJobSettings(Invocation& invocation)
{
    const QCommandLineParser& parser = invocation.parser;
    const ToolOptions& options = invocation.options;
    // All three are checked as whole numbers before any is stored. The message names the option by
    // its first name, for example "--feed takes a whole number, not fast."
    for (const QCommandLineOption* option : { &options.power, &options.feed, &options.passes }) {
        bool ok = false;
        parser.value(*option).toInt(&ok);
        if (!ok)
            return usage(QStringLiteral("--%1 takes a whole number, not %2.").arg(option->names().constFirst(), parser.value(*option)));
    }
    SvgJobSettings& settings = invocation.jobSettings;
    settings.power = parser.value(options.power).toInt();
    settings.feed = parser.value(options.feed).toInt();
    settings.passes = parser.value(options.passes).toInt();
    settings.dynamicPower = !parser.isSet(options.constantPower);
    // SvgDesign::settingsProblem judges the ranges; words[0] puts the command's name before the
    // reason.
    const QString problem = SvgDesign::settingsProblem(settings);
    if (!problem.isEmpty())
        return usage(QStringLiteral("%1: %2.").arg(invocation.words[0], problem));
    return kGoOn;
}

bool writeText(const QString& path, const QByteArray& text)
{
    // QSaveFile writes to a temporary file and replaces path only on commit. A failed open, a
    // short write or a failed commit therefore leaves any file already at path as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        complain(QStringLiteral("%1 could not be written (the disk is full, or the folder cannot be written to); "
                                "nothing was left in its place.").arg(path));
        return false;
    }
    return true;
}

int writeJob(Invocation& invocation)
{
    const QCommandLineParser& parser = invocation.parser;
    const ToolOptions& options = invocation.options;
    const QString& design = invocation.words[1];
    QString problem;
    // A nonempty problem is the test of failure, whatever svg holds.
    const SvgDesign svg = SvgDesign::fromFile(design, &problem);
    if (!problem.isEmpty()) {
        complain(QStringLiteral("%1 %2. Nothing was written.").arg(design, problem));
        return 1;
    }
    const SvgJobSettings& settings = invocation.jobSettings;
    const QString out = parser.value(options.out);
    if (!writeText(out, svg.program(settings).toUtf8()))
        return 1;
    const QRectF box = svg.bounds();
    // A pass count of 1 prints "pass" and any other count "passes", for example "out.gcode: 12
    // outlines, 80.0 x 40.5 mm, 2 passes". A note is appended when the design had fills.
    std::printf("%s: %d outlines, %.1f x %.1f mm, %d pass%s%s\n", qPrintable(out), int(svg.outlines().size()),
        box.width(), box.height(), settings.passes, settings.passes == 1 ? "" : "es",
        svg.hadFills() ? "; filled shapes are outlined, not engraved" : "");
    return 0;
}
}
