#pragma once

// What the tool's commands share: the exit conventions and console output, the wait on the event loop, the
// stop signals, checks of output files, the tool's own options, and the command table's record. Each group of
// commands (machine, images, work area, calibration) has a file of its own and names its entry points here;
// lensmarktool.cpp holds the table and main.
// Exit status: 0 done, 1 the machine or the input failed, 2 a usage error, 128 and the signal's number when
// stopped by one (130 for Ctrl-C).

#include "jobplacement.h"
#include "lensmodel.h"
#include "svgdesign.h"
#include "toolpath.h"
#include "workareacorrection.h"
#include "workareasettings.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QImage>
#include <QList>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <optional>
#include <opencv2/core.hpp>

class Machine;

namespace Tool {

// The last stopping signal that came (SIGINT, SIGTERM or SIGHUP), 0 for none; a command that must not be cut
// short reads it and decides.
extern std::atomic<int> interrupted;

// Ctrl-C, a kill and a closed terminal reach the command instead of ending the process.
void catchStops();
// The exit status for a command stopped by a signal: 128 and its number, as a shell reports it (130 for
// Ctrl-C).
int stoppedBy(int signal);
void say(const QString& text);
void complain(const QString& text);
// Runs the event loop until done() holds or the time is up. False on time-out.
bool waitFor(const std::function<bool()>& done, int ms);
// A usage error: the reason and where to read more, not the whole help. Returns 2.
int usage(const QString& why);
// Writes a picture; false, with the reason said, when it cannot be written whole.
bool saveImage(const QImage& image, const QString& path);
// A download's progress as a bar on standard error.
void progressBar(qint64 sent, qint64 total);

// The tool's own options; --simulate and --port are the app's (MachineOptions).
struct ToolOptions {
    QCommandLineOption wait { QStringLiteral("wait"), QStringLiteral("Seconds to look for the machine (default 10)."),
        QStringLiteral("seconds"), QStringLiteral("10") };
    QCommandLineOption stm { QStringLiteral("stm"), QStringLiteral("flash: STM firmware image (S-records)."),
        QStringLiteral("FILE") };
    QCommandLineOption esp { QStringLiteral("esp"), QStringLiteral("flash: ESP firmware image."), QStringLiteral("FILE") };
    QCommandLineOption scale { QStringLiteral("scale"),
        QStringLiteral("rectify, scan: output pixels per millimetre (default 2)."), QStringLiteral("S"),
        QStringLiteral("2") };
    QCommandLineOption height { QStringLiteral("height"),
        QStringLiteral("rectify: the work area's height above the marker plane, mm (default 0). scan: the "
                       "material's height for this run in place of the stored one. work-area: the material's "
                       "height to store, 0 to 50 mm."),
        QStringLiteral("H"),
        QStringLiteral("0") };
    QCommandLineOption levels { QStringLiteral("levels"),
        QStringLiteral("trace: nesting levels to keep, 0 for all, negative for none (default 0)."), QStringLiteral("N"),
        QStringLiteral("0") };
    QCommandLineOption mm { QStringLiteral("mm-per-pixel"),
        QStringLiteral("trace: write the SVG in millimetres at this size of a pixel (and read --tolerance at "
                       "it)."),
        QStringLiteral("F") };
    QCommandLineOption tolerance { QStringLiteral("tolerance"),
        QStringLiteral("trace, scan: how far an outline may stray from its shape, mm (default 0.05), never under "
                       "half a pixel nor over a quarter of a shape's thickness. trace reads it at --mm-per-pixel, "
                       "else at the rectified work area's 2 px/mm; scan at its --scale."),
        QStringLiteral("MM"), QStringLiteral("0.05") };
    QCommandLineOption lens { QStringLiteral("lens"),
        QStringLiteral(
            "scan, undistort: the lens for this run in place of the stored one (undistort: the constants); "
            "work-area: the lens to store (none, constants or a calibration file)."),
        QStringLiteral("L") };
    QCommandLineOption program { QStringLiteral("program"),
        QStringLiteral("scan: draw this G-code program's path over the picture."),
        QStringLiteral("FILE.gcode") };
    QCommandLineOption corner { QStringLiteral("corner"),
        QStringLiteral("work-area: machine X,Y of the rectified picture's top-left corner, mm."),
        QStringLiteral("X,Y") };
    QCommandLineOption xAxis { QStringLiteral("x-axis"),
        QStringLiteral("work-area: which way machine X grows across the picture (right or left)."),
        QStringLiteral("right|left") };
    QCommandLineOption yAxis { QStringLiteral("y-axis"),
        QStringLiteral("work-area: which way machine Y grows across the picture (up or down)."),
        QStringLiteral("up|down") };
    QCommandLineOption board { QStringLiteral("board"),
        QStringLiteral("calibrate, calibration-board: the board's inner corners, columns x rows (as 9x6)."),
        QStringLiteral("COLSxROWS") };
    QCommandLineOption square { QStringLiteral("square"),
        QStringLiteral("calibrate, calibration-board: the side of the board's squares, mm."), QStringLiteral("MM") };
    QCommandLineOption out { QStringLiteral("out"),
        QStringLiteral("calibrate: the calibration file to write (YAML). job: the G-code file to write. outline: the job, .gcode or .svg. "
                       "check-accuracy: the error picture (default accuracy-check.png)."),
        QStringLiteral("FILE") };
    QCommandLineOption coverage { QStringLiteral("coverage"),
        QStringLiteral("calibrate: a picture of the frame's cells and every view's corners over the last view."),
        QStringLiteral("OUT.png") };
    QCommandLineOption at { QStringLiteral("at"),
        QStringLiteral("send, frame: place the job with its box's centre (or corner, --anchor) at machine X,Y, mm."),
        QStringLiteral("X,Y") };
    QCommandLineOption rotate { QStringLiteral("rotate"),
        QStringLiteral("send, frame: turn the job counter-clockwise about that point, degrees."), QStringLiteral("DEG") };
    QCommandLineOption anchor { QStringLiteral("anchor"),
        QStringLiteral("send, frame: the point of the job's box that --at places: centre (default) or corner "
                       "(bottom-left)."),
        QStringLiteral("centre|corner") };
    QCommandLineOption power { QStringLiteral("power"),
        QStringLiteral("job, check-accuracy, outline: the laser's power S, 0 to 1000 (default 300)."),
        QStringLiteral("S"), QStringLiteral("300") };
    QCommandLineOption feed { QStringLiteral("feed"),
        QStringLiteral("job, check-accuracy, outline: the burning feed F, mm/min (default 1200)."),
        QStringLiteral("F"), QStringLiteral("1200") };
    QCommandLineOption passes { QStringLiteral("passes"), QStringLiteral("job, outline: how many times each outline is burnt (default 1)."),
        QStringLiteral("N"), QStringLiteral("1") };
    QCommandLineOption constantPower { QStringLiteral("constant-power"),
        QStringLiteral("job: M3, the same power however fast the head goes (default M4, power with the speed).") };
    QCommandLineOption area { QStringLiteral("area"),
        QStringLiteral("check-accuracy: the scrap material's area in machine millimetres: X,Y of its bottom-left "
                       "corner, width, height."),
        QStringLiteral("X,Y,W,H") };
    QCommandLineOption dryRun { QStringLiteral("dry-run"),
        QStringLiteral("check-accuracy: measure, but do not store the correction.") };
    QCommandLineOption margin { QStringLiteral("margin"),
        QStringLiteral("outline: how far outside the shape the cut runs, mm (negative: inside; default 0)."),
        QStringLiteral("MM"), QStringLiteral("0") };
    QCommandLineOption send { QStringLiteral("send"), QStringLiteral("outline: run the job on the machine.") };
    QCommandLineOption verbose { QStringLiteral("verbose"),
        QStringLiteral("Also show the debug messages of the serial link, the machine and the image routines.") };
    QCommandLineOption version { QStringLiteral("version"), QStringLiteral("Show the version and end.") };

    QList<QCommandLineOption> all() const
    {
        return { wait, stm, esp, scale, height, levels, mm, tolerance, lens, program, corner, xAxis, yAxis, board,
            square, out, coverage, at, rotate, anchor, power, feed, passes, constantPower, area, dryRun, margin, send,
            verbose, version };
    }
    const QCommandLineOption* byName(const QString& name) const
    {
        for (const QCommandLineOption* option :
            { &wait, &stm, &esp, &scale, &height, &levels, &mm, &tolerance, &lens, &program, &corner, &xAxis, &yAxis, &board,
                &square, &out, &coverage, &at, &rotate, &anchor, &power, &feed, &passes, &constantPower, &area,
                &dryRun, &margin, &send })
            if (option->names().contains(name))
                return option;
        return nullptr;
    }
};

// What a command works with: the parsed line, its words (the command first) and what its checks prepared.
struct Invocation {
    const QCommandLineParser& parser;
    const ToolOptions& options;
    QStringList words;
    QString program = {}; // send: the program, read before the machine is looked for
    double offsetX = 0;
    double offsetY = 0;
    double moveX = 0; // move: the head's target in machine coordinates
    double moveY = 0;
    // scan: what its checks found usable
    double scale = WorkAreaCorrection::kDefaultScale;
    WorkAreaSettings placement = {};
    LensModel lens = {};
    ToolPath path = {};
    bool svg = false;
    double toleranceMm = 0.05; // trace, scan: --tolerance
    // calibrate, calibration-board: the board; calibrate from picture files needs no machine
    cv::Size board = {};
    double square = 0;
    bool filesOnly = false;
    // job: the burning settings its checks read
    SvgJobSettings jobSettings = {};
    // outline: the machine point the shape lies under (or the box the shapes lie in) and the margin
    QPointF outlinePoint = {};
    std::optional<QRectF> outlineBox = {};
    double margin = 0;
    // check-accuracy: the area, its marks and the program that burns them
    QRectF checkArea = {};
    std::vector<QPointF> marks = {};
    // send: where the job lands (as designed without --at, --rotate and --anchor); the facade places it
    JobPlacement jobPlacement = {};
};

// What a command needs: only the port catalog, any machine, the camera machine, nothing (files only), or the
// stored settings alone.
enum class Needs { Ports, Machine, Camera, Files, Settings };

// A handler's result when the command may go on.
constexpr int kGoOn = -1;

struct Command {
    const char* name;
    const char* arguments; // the synopsis of its positional arguments
    const char* help;
    int minArguments;
    int maxArguments;
    QStringList options; // its own options: the machine's options apply to every command that is not Files
    QStringList required; // those of its options that must be given
    Needs needs;
    int (*check)(Invocation&); // before any work or machine contact: kGoOn, or the exit status
    int (*run)(Invocation&, Machine*); // the machine when it needs one, else null
};

// An output file is checked before any work: its folder must exist and take files, and a picture's suffix
// must name a format Qt writes (the suffix chooses the format). Empty when the file can be written.
QString outputProblem(const QString& path, bool picture);
// outputProblem() as a command check: kGoOn, or the usage error.
int checkOutput(const QString& path, bool picture);
// --tolerance into invocation.toleranceMm: kGoOn, or the usage error for one that is not a number of 0 mm
// or more.
int checkTolerance(Invocation& invocation);

// Machine commands (machinecommands.cpp).
int listPorts();
int identify(Machine& machine);
// One frame from the camera, upright; null when none came within a minute.
QImage takeFrame(Machine& machine);
int capture(Machine& machine, const QStringList& words);
int readOffset(Invocation& invocation);
int offset(Machine& machine, const QStringList& words, double offsetX, double offsetY);
int checkImages(Invocation& invocation);
int flash(Machine& machine, const QCommandLineParser& parser, const QCommandLineOption& stmOption,
    const QCommandLineOption& espOption);
int readProgram(Invocation& invocation);
int sendProgram(Machine& machine, const QString& program, const JobPlacement& placement = JobPlacement());
int readMove(Invocation& invocation);
int move(Machine& machine, double x, double y);

// Job commands (jobcommands.cpp): a program placed by --at, --rotate and --anchor, checked against the travel
// before the machine is looked for; the frame around its box.
int readPlacedProgram(Invocation& invocation);
int readFrame(Invocation& invocation);
// job DESIGN.svg --out JOB.gcode: the design's outlines as a program, for this tool or any other sender.
int checkJob(Invocation& invocation);
// --power, --feed, --passes and --constant-power into invocation.jobSettings, checked: kGoOn, or the usage error.
int readJobSettings(Invocation& invocation);
// Writes a file whole or not at all (QSaveFile); false after saying why.
bool writeText(const QString& path, const QByteArray& text);
int writeJob(Invocation& invocation);

// Image commands (imagecommands.cpp).
int checkUndistort(Invocation& invocation);
int runImageCommand(Invocation& invocation, Machine*);

// Work-area commands (workareacommands.cpp).
int checkScan(Invocation& invocation);
// outline (outlinecommands.cpp).
int checkOutline(Invocation& invocation);
int outline(Machine& machine, const Invocation& invocation);
// check-accuracy (checkcommands.cpp).
int checkAccuracyChecks(Invocation& invocation);
int checkAccuracy(Machine& machine, const Invocation& invocation);
// One frame from the camera corrected into the work area: fitted to its markers first when fit (a fit
// through a suspect lens is used and named as a warning), else through the fit the correction holds. Empty,
// with the reason in problem, when no frame came or no view could be made.
cv::Mat correctedFrame(Machine& machine, WorkAreaCorrection& correction, bool fit, QString* problem);
// The stored work area with this run's --lens and --height over it, checked, into invocation.placement and
// invocation.lens: kGoOn, or the exit status after saying why.
int readWorkArea(Invocation& invocation);
int scan(Machine& machine, const Invocation& invocation);
int workArea(const Invocation& invocation);

// Calibration commands (calibrationcommands.cpp).
int readBoard(Invocation& invocation);
int checkCalibrate(Invocation& invocation);
int calibrate(Invocation& invocation, Machine* machine);
int calibrationBoard(Invocation& invocation);
}
