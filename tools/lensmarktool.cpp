// lensmark-tool: the machine and the image routines from the command line, without a display. It finds the
// machine through the same discovery as the app and drives it only through the facade. One table of commands
// drives the help, the dispatch and the checks of the command line.
// Exit status: 0 done, 1 the machine or the input failed, 2 a usage error, 130 interrupted.

#include "downloadmark.h"
#include "firmwaredata.h"
#include "fisheye.h"
#include "gcodeprogram.h"
#include "lenscalibration.h"
#include "lensmodel.h"
#include "machine.h"
#include "machineoptions.h"
#include "mirabel.h"
#include "outlines.h"
#include "picturefile.h"
#include "portaccess.h"
#include "portcatalog.h"
#include "productversion.h"
#include "protocol.h"
#include "rectify.h"
#include "simulatedmachine.h"
#include "toolpath.h"
#include "workareacorrection.h"
#include "workareadrawing.h"
#include "workareasettings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QLoggingCategory>
#include <QPainter>
#include <QSerialPortInfo>
#include <QSettings>
#include <QThread>
#include <opencv2/imgproc.hpp>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <unistd.h>

namespace {
// The last stopping signal that came (SIGINT, SIGTERM or SIGHUP), 0 for none; a command that must not be cut
// short reads it and decides.
std::atomic<int> interrupted { 0 };
void onInterrupt(int signal) { interrupted = signal; }

// Ctrl-C, a kill and a closed terminal reach the command instead of ending the process.
void catchStops()
{
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    for (const int signal : { SIGINT, SIGTERM, SIGHUP })
        sigaction(signal, &action, nullptr);
}

// The exit status for a command stopped by a signal: 128 and its number, as a shell reports it (130 for
// Ctrl-C).
int stoppedBy(int signal) { return 128 + signal; }

void say(const QString& text) { std::fprintf(stdout, "%s\n", qPrintable(text)); }
void complain(const QString& text) { std::fprintf(stderr, "%s\n", qPrintable(text)); }

// Runs the event loop until done() holds or the time is up. False on time-out.
bool waitFor(const std::function<bool()>& done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() >= ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

QString scanOf(const QString& description)
{
    if (description == Protocol::virtualComPortDescription())
        return QStringLiteral("older-family scan");
    if (description == Protocol::usbSerialPortDescription())
        return QStringLiteral("camera-machine scan");
    return QStringLiteral("not tried");
}

// Streams the program and shows its progress: share done, lines sent, seconds. Done when every line is
// answered; Ctrl-C, a kill (SIGTERM) or a closed terminal (SIGHUP) stops the machine, waits for it to report
// the stop, and ends with 128 and the signal's number (130 for Ctrl-C). A job the machine stopped, failed on or
// stopped answering ends with 1 and the reason.
int sendProgram(Machine& machine, const QString& program)
{
    const int lines = GcodeProgram::lineCount(program);
    double done = 0;
    bool started = false;
    // The rates restart when the queue runs empty or a status request goes out: what is shown only rises.
    int percent = 0;
    int linesSent = 0;
    QElapsedTimer clock;
    QObject::connect(&machine, &Machine::processRateUpdated, [&](qreal processRate, qreal sendingRate) {
        if (processRate < 0)
            return;
        if (processRate > 0 || sendingRate > 0)
            started = true;
        done = processRate;
        const bool terminal = ::isatty(fileno(stderr));
        percent = std::max(percent, int(processRate * 100));
        linesSent = std::max(linesSent, int(std::clamp<qreal>(processRate >= 1.0 ? 1.0 : sendingRate, 0.0, 1.0) * lines + 0.5));
        const int filled = percent * 40 / 100;
        std::fprintf(stderr, terminal ? "\r[%s%s] %3d%% %d/%d lines %.1f s" : "[%s%s] %3d%% %d/%d lines %.1f s\n",
            qPrintable(QString(filled, QLatin1Char('#'))), qPrintable(QString(40 - filled, QLatin1Char(' '))), percent,
            linesSent, lines, clock.elapsed() / 1000.0);
        std::fflush(stderr);
    });
    QString failure;
    QObject::connect(&machine, &Machine::jobFailed, [&](const QString& reason) { failure = reason; });
    catchStops();
    machine.setProgram(program);
    clock.start();
    if (!machine.runProgram())
        return 1; // the machine found cannot take the program; the warning line says why
    waitFor([&] { return interrupted || (started && done >= 1.0) || !machine.isConnected() || !failure.isEmpty(); },
        std::numeric_limits<int>::max());
    if (!machine.isConnected()) {
        complain(QStringLiteral("\nThe machine went away during the job."));
        return 1;
    }
    if (!failure.isEmpty()) {
        complain(QLatin1Char('\n') + failure);
        return 1;
    }
    if (!interrupted) {
        std::fprintf(stderr, "\nDone: %d lines in %.1f s\n", lines, clock.elapsed() / 1000.0);
        return 0;
    }
    // Stopped by the operator: "!" goes out at once and the machine reports itself stopped.
    machine.stop();
    int stoppedReports = 0;
    const auto watch = QObject::connect(&machine, &Machine::machineStateDidUpdated, [&] {
        if (machine.machineState().processState() == 0)
            ++stoppedReports;
    });
    const bool confirmed = waitFor([&] { return stoppedReports > 0; }, 5000);
    QObject::disconnect(watch);
    complain(confirmed ? QStringLiteral("\nStopped.") : QStringLiteral("\nStop sent; the machine did not report back."));
    return stoppedBy(interrupted);
}

// A usage error: the reason and where to read more, not the whole help.
int usage(const QString& why)
{
    complain(why);
    complain(QStringLiteral("Try 'lensmark-tool --help'."));
    return 2;
}

bool saveImage(const QImage& image, const QString& path)
{
    QString problem;
    if (PictureFile::save(image, path, &problem))
        return true;
    complain(problem);
    return false;
}

// Above this reprojection error (root mean square over the six markers, camera pixels) a rectification is
// judged wrong: a good fit of a corrected picture stays well under 1 px, and the common faults land far
// above (a raw fisheye frame about 4 px, rows mixed by a rolled camera hundreds).
constexpr double kPoorFitPx = 2.0;

// The image commands: files in, files out, no machine. The options are checked before the picture is read,
// the picture before any routine runs, and every output is written whole or reported.
int imageCommand(const QCommandLineParser& parser, const QStringList& words, const QList<QCommandLineOption>& options,
    const LensModel* lens = nullptr)
{
    const QString command = words.first();
    const QString out = words[2];
    double scale = 0, height = 0, mmPerPixel = 0;
    int levels = 0;
    if (command == QLatin1String("rectify")) {
        bool okScale = false, okHeight = false;
        scale = parser.value(options[0]).toDouble(&okScale);
        height = parser.value(options[1]).toDouble(&okHeight);
        if (!okScale || !okHeight || !std::isfinite(height))
            return usage(QStringLiteral("--scale and --height take numbers."));
        if (!std::isfinite(scale) || scale <= 0)
            return usage(QStringLiteral("--scale takes a positive number of pixels per millimetre."));
        // The sides as rectification computes them.
        const int width = int(std::trunc(300.0f * float(scale)));
        const int rows = int(std::trunc(198.0f * float(scale)));
        if (width < 1 || rows < 1) {
            return usage(QStringLiteral("--scale %1 is refused: it gives a %2 x %3 picture of the 300 x 198 mm work "
                                        "area; at least 1/198 pixel per millimetre (0.00506) is needed for one row.")
                             .arg(parser.value(options[0]))
                             .arg(width)
                             .arg(rows));
        }
        if (double(width) * rows > Rectification::kMaxOutputPixels) {
            return usage(QStringLiteral("--scale %1 is refused: it gives a %2 x %3 picture, beyond the 100 megapixels "
                                        "rectification makes.")
                             .arg(parser.value(options[0]))
                             .arg(width)
                             .arg(rows));
        }
    } else if (command == QLatin1String("trace")) {
        bool okLevels = false;
        levels = parser.value(options[2]).toInt(&okLevels);
        bool okMm = true;
        if (parser.isSet(options[3]))
            mmPerPixel = parser.value(options[3]).toDouble(&okMm);
        if (!okLevels || !okMm || !std::isfinite(mmPerPixel) || mmPerPixel < 0)
            return usage(QStringLiteral("--levels takes a whole number and --mm-per-pixel a positive number."));
    }

    QString problem;
    bool unreadable = false;
    const QImage input = PictureFile::load(words[1], &problem, &unreadable);
    if (input.isNull()) {
        complain(problem);
        return unreadable ? 2 : 1;
    }
    const auto outOfMemory = [&] {
        complain(QStringLiteral("%1 failed: there is not enough memory for %2 (%3 x %4 pixels).")
                     .arg(command, words[1])
                     .arg(input.width())
                     .arg(input.height()));
        return 1;
    };
    try {
        if (command == QLatin1String("undistort") || command == QLatin1String("binarize")) {
            const cv::Mat pixels = PictureFile::toMat(input);
            if (pixels.empty())
                return outOfMemory();
            if (lens && command == QLatin1String("undistort")) {
                const QString why = lens->frameProblem(pixels);
                if (!why.isEmpty()) {
                    complain(QStringLiteral("Cannot undistort %1: %2.").arg(words[1], why));
                    return 1;
                }
            }
            const QImage result = Mirabel::cvMatToQImage(command == QLatin1String("undistort")
                    ? (lens ? lens->undistort(pixels).clone() : undistortFisheye(pixels))
                    : binarizeOtsu(pixels));
            if (result.isNull())
                return outOfMemory();
            return saveImage(result, out) ? 0 : 1;
        }
        if (command == QLatin1String("rectify")) {
            const QImage colour = input.convertToFormat(QImage::Format_RGB32);
            if (colour.isNull())
                return outOfMemory();
            bool ok = false;
            RectificationReport report;
            const QImage result = rectifyImage(colour, scale, height, ok, &report);
            if (!ok) {
                // Rectification's own line ("Failed.. Detected marker count:N") has no line end.
                std::cout << std::endl;
                complain(QStringLiteral("Rectification failed: %1 of 6 markers found; %2 shows the candidates.")
                             .arg(report.markersFound)
                             .arg(out));
                saveImage(result, out);
                return 1;
            }
            if (result.isNull())
                return outOfMemory();
            say(QStringLiteral("markers: 6, reprojection error rms %1 px, worst %2 px")
                    .arg(report.rmsErrorPx, 0, 'f', 3)
                    .arg(report.worstErrorPx, 0, 'f', 3));
            say(QStringLiteral("pose: rotation (%1, %2, %3), translation (%4, %5, %6)")
                    .arg(report.rvec[0], 0, 'f', 4).arg(report.rvec[1], 0, 'f', 4).arg(report.rvec[2], 0, 'f', 4)
                    .arg(report.tvec[0], 0, 'f', 1).arg(report.tvec[1], 0, 'f', 1).arg(report.tvec[2], 0, 'f', 1));
            if (!saveImage(result, out))
                return 1;
            if (report.rmsErrorPx > kPoorFitPx) {
                complain(QStringLiteral("The fit is poor: the markers lie %1 px (rms) from where the found pose puts "
                                        "them, more than %2 px, so %3 does not show the work area true to scale. "
                                        "The markers may have been taken in the wrong order (a camera rolled by more "
                                        "than about 15 degrees mixes their rows), or the picture was not undistorted "
                                        "first (run undistort on a raw camera frame).")
                             .arg(report.rmsErrorPx, 0, 'f', 1)
                             .arg(kPoorFitPx, 0, 'f', 1)
                             .arg(out));
                return 1;
            }
            return 0;
        }
        // trace
        const cv::Mat pixels = PictureFile::toMat(input);
        if (pixels.empty())
            return outOfMemory();
        const std::vector<Polygon> polygons = traceOutlines(pixels, levels);
        if (!PictureFile::write(outlinesToSvg(polygons, input.size(), mmPerPixel), out, &problem)) {
            complain(problem);
            return 1;
        }
        say(QStringLiteral("%1 outlines").arg(polygons.size()));
        return 0;
    } catch (const cv::Exception& e) {
        if (e.code == cv::Error::StsNoMem)
            return outOfMemory();
        // The lens's undistortion is described in our words; the other routines' messages stay their own.
        complain(command == QLatin1String("undistort")
                ? QStringLiteral("undistort failed: %1 could not be undistorted through the lens.").arg(words[1])
                : QStringLiteral("%1 failed: %2").arg(command, QString::fromStdString(e.msg)));
        return 1;
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    }
}

void progressBar(qint64 sent, qint64 total)
{
    const bool terminal = ::isatty(fileno(stderr));
    const int percent = total > 0 ? int(sent * 100 / total) : 100;
    if (!terminal && sent < total && percent == 0 && sent > 0)
        return;
    const int filled = percent * 40 / 100;
    const QString bar = QStringLiteral("[%1%2] %3% %4/%5 bytes")
                            .arg(QString(filled, QLatin1Char('#')), QString(40 - filled, QLatin1Char(' ')))
                            .arg(percent, 3)
                            .arg(sent)
                            .arg(total);
    std::fprintf(stderr, terminal ? "\r%s" : "%s\n", qPrintable(bar));
    std::fflush(stderr);
}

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
        QStringLiteral("rectify: the work area's height above the marker plane, mm (default 0)."), QStringLiteral("H"),
        QStringLiteral("0") };
    QCommandLineOption levels { QStringLiteral("levels"),
        QStringLiteral("trace: nesting levels to keep, 0 for all, negative for none (default 0)."), QStringLiteral("N"),
        QStringLiteral("0") };
    QCommandLineOption mm { QStringLiteral("mm-per-pixel"),
        QStringLiteral("trace: write the SVG in millimetres at this size of a pixel."), QStringLiteral("F") };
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
    QCommandLineOption out { QStringLiteral("out"), QStringLiteral("calibrate: the calibration file to write (YAML)."),
        QStringLiteral("FILE") };
    QCommandLineOption coverage { QStringLiteral("coverage"),
        QStringLiteral("calibrate: a picture of the frame's cells and every view's corners over the last view."),
        QStringLiteral("OUT.png") };
    QCommandLineOption verbose { QStringLiteral("verbose"),
        QStringLiteral("Also show the debug messages of the serial link, the machine and the image routines.") };
    QCommandLineOption version { QStringLiteral("version"), QStringLiteral("Show the version and end.") };

    QList<QCommandLineOption> all() const
    {
        return { wait, stm, esp, scale, height, levels, mm, lens, program, corner, xAxis, yAxis, board, square, out,
            coverage, verbose, version };
    }
    const QCommandLineOption* byName(const QString& name) const
    {
        for (const QCommandLineOption* option :
            { &wait, &stm, &esp, &scale, &height, &levels, &mm, &lens, &program, &corner, &xAxis, &yAxis, &board,
                &square, &out, &coverage })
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
    // calibrate, calibration-board: the board; calibrate from picture files needs no machine
    cv::Size board = {};
    double square = 0;
    bool filesOnly = false;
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
QString outputProblem(const QString& path, bool picture)
{
    const QFileInfo info(path);
    const QFileInfo folder(info.absolutePath());
    if (!folder.isDir())
        return QStringLiteral("Cannot write %1: the folder %2 does not exist.").arg(path, folder.filePath());
    if (!folder.isWritable())
        return QStringLiteral("Cannot write %1: the folder %2 is not writable.").arg(path, folder.filePath());
    if (info.isDir())
        return QStringLiteral("Cannot write %1: it is a folder.").arg(path);
    if (info.exists() && !info.isWritable())
        return QStringLiteral("Cannot write %1: the file is not writable.").arg(path);
    if (picture) {
        const QList<QByteArray> formats = QImageWriter::supportedImageFormats();
        if (!formats.contains(info.suffix().toLower().toLatin1())) {
            QStringList names;
            for (const QByteArray& format : formats)
                names << QString::fromLatin1(format);
            return QStringLiteral("Cannot write %1: the suffix chooses the format, one of %2.")
                .arg(path, names.join(QStringLiteral(", ")));
        }
    }
    return QString();
}

int checkOutput(const QString& path, bool picture)
{
    const QString problem = outputProblem(path, picture);
    return problem.isEmpty() ? kGoOn : usage(problem);
}

int listPorts()
{
    for (const PortEntry& entry : PortCatalog::availablePorts()) {
        const QString ids = entry.hasUsbIds ? QStringLiteral("%1:%2")
                                                  .arg(entry.vendorId, 4, 16, QLatin1Char('0'))
                                                  .arg(entry.productId, 4, 16, QLatin1Char('0'))
                                            : QStringLiteral("-");
        const QString how = entry.classifiedBy.isEmpty() ? QString() : QStringLiteral(" (by %1)").arg(entry.classifiedBy);
        const QString why = PortAccess::probe(entry.location);
        const QString access = why.isEmpty() ? QStringLiteral("can be opened") : QStringLiteral("cannot be opened: ") + why;
        say(QStringLiteral("%1\t%2\t%3\t%4%5\t%6").arg(entry.location, entry.systemDescription, ids, scanOf(entry.description), how, access));
    }
    return 0;
}

int identify(Machine& machine)
{
    const bool camera = machine.machineFamily() == MachineFamily::Kestrel;
    say(QStringLiteral("family: %1").arg(camera ? QStringLiteral("camera machine") : QStringLiteral("older family")));
    say(QStringLiteral("firmware: %1").arg(machine.firmwareVersion()));
    const int check = machine.machineState().checkResult();
    const char* meaning[] = { "as expected", "no answer", "older than expected", "newer than expected" };
    say(QStringLiteral("check: %1 (%2)").arg(check).arg(QLatin1String(check >= 0 && check < 4 ? meaning[check] : "unknown")));
    return 0;
}

// One frame from the camera, upright; null when none came within a minute.
QImage takeFrame(Machine& machine)
{
    QImage frame;
    bool done = false;
    const auto connection = QObject::connect(&machine, &Machine::captured, [&](const QImage& image) {
        frame = image;
        done = true;
    });
    emit machine.capture();
    const bool arrived = waitFor([&] { return done; }, 60000);
    QObject::disconnect(connection);
    return arrived ? frame : QImage();
}

int capture(Machine& machine, const QStringList& words)
{
    QElapsedTimer clock;
    clock.start();
    const QImage frame = takeFrame(machine);
    if (frame.isNull()) {
        complain(QStringLiteral("capture failed"));
        return 1;
    }
    if (!saveImage(frame, words[1]))
        return 1;
    say(QStringLiteral("%1x%2 in %3 s").arg(frame.width()).arg(frame.height()).arg(clock.elapsed() / 1000.0, 0, 'f', 2));
    return 0;
}

int readOffset(Invocation& invocation)
{
    const QStringList& words = invocation.words;
    if (words.size() == 2)
        return usage(QStringLiteral("offset takes nothing, or X and Y."));
    double& offsetX = invocation.offsetX;
    double& offsetY = invocation.offsetY;
    if (words.size() == 3) {
        bool okX = false, okY = false;
        offsetX = words[1].toDouble(&okX);
        offsetY = words[2].toDouble(&okY);
        if (!okX || !okY)
            return usage(QStringLiteral("offset X Y takes two numbers."));
        const QString problem = MachineConfig::offsetProblem(offsetX, offsetY);
        if (!problem.isEmpty())
            return usage(QStringLiteral("offset %1 %2: %3.").arg(words[1], words[2], problem));
    }
    return kGoOn;
}

int offset(Machine& machine, const QStringList& words, double offsetX, double offsetY)
{
    if (words.size() == 3) {
        const QString problem = machine.setWorkOffset(offsetX, offsetY);
        if (!problem.isEmpty()) {
            complain(problem);
            return 2;
        }
    }
    // Read back: a written offset is shown as the machine now holds it.
    int updates = 0;
    QObject::connect(&machine, &Machine::machineConfigDidUpdated, [&] { ++updates; });
    emit machine.loadMachineConfig();
    if (!waitFor([&] { return updates > 0; }, 15000)) {
        complain(QStringLiteral("The machine did not report its work offset."));
        return 1;
    }
    const QPointF offset = machine.machineConfig().offset();
    say(QStringLiteral("%1 %2").arg(offset.x(), 0, 'f', 2).arg(offset.y(), 0, 'f', 2));
    if (words.size() == 3 && (QString::number(offset.x(), 'f', 2) != QString::number(offsetX, 'f', 2)
                                 || QString::number(offset.y(), 'f', 2) != QString::number(offsetY, 'f', 2))) {
        complain(QStringLiteral("The machine did not take the new offset."));
        return 1;
    }
    return 0;
}

// Both firmware images are read and checked before the machine is looked for: a wrong file is refused
// (1), a missing one is a usage error (2), and nothing reaches the machine.
int checkImages(Invocation& invocation)
{
    KestrelSTMFirmware stm;
    KestrelESPFirmware esp;
    const bool stmOk = stm.load(invocation.parser.value(invocation.options.stm));
    const bool espOk = esp.load(invocation.parser.value(invocation.options.esp));
    if (!stmOk)
        complain(stm.errorText());
    if (!espOk)
        complain(esp.errorText());
    if (stmOk && espOk)
        return kGoOn;
    complain(QStringLiteral("Nothing was sent to the machine."));
    return (!stmOk && stm.isMissing()) || (!espOk && esp.isMissing()) ? 2 : 1;
}

// A download cut short leaves a controller waiting for the rest of its image: the first Ctrl-C (or kill) says
// so and the download goes on; a second within 3 s stops it, and the mark left on disk lets the next look for
// the machine say what happened. A closed terminal does not stop it: nobody is left to decide.
int flash(Machine& machine, const QCommandLineParser& parser, const QCommandLineOption& stmOption,
    const QCommandLineOption& espOption)
{
    constexpr qint64 kSecondStopMs = 3000;
    machine.setFirmwareImages(parser.value(stmOption), parser.value(espOption));
    bool finished = false, success = false;
    QObject::connect(&machine, &Machine::firmwareProgress, &progressBar);
    QObject::connect(&machine, &Machine::firmwareUpdateFinished, [&](bool ok) {
        finished = true;
        success = ok;
    });
    catchStops();
    if (!DownloadMark::set())
        complain(QStringLiteral("Note: %1 could not be written; a download cut short could not be told afterwards.")
                     .arg(DownloadMark::path()));
    QElapsedTimer sinceStop;
    int stopSignal = 0;
    emit machine.firmwareUpdate();
    const bool ended = waitFor(
        [&] {
            const int signal = interrupted.exchange(0);
            if (signal == SIGINT || signal == SIGTERM) {
                if (sinceStop.isValid() && sinceStop.elapsed() <= kSecondStopMs) {
                    stopSignal = signal;
                    return true;
                }
                sinceStop.start();
                complain(QStringLiteral("\nA firmware download is under way: stopping it now leaves the controller "
                                        "waiting for the rest of its image, and the machine answers nothing until it "
                                        "is switched off and on and flashed again. The download goes on; press Ctrl-C "
                                        "again within %1 s to stop it anyway.")
                             .arg(kSecondStopMs / 1000));
            }
            return finished;
        },
        30 * 60 * 1000);
    if (stopSignal != 0) {
        complain(QStringLiteral("\nFirmware download stopped before its end. %1").arg(DownloadMark::advice()));
        return stoppedBy(stopSignal);
    }
    if (!ended) {
        complain(QStringLiteral("\nThe firmware download did not finish."));
        return 1;
    }
    // A failed download may have ended in mid-image (a machine gone silent): the mark stays until the machine is
    // seen answering again.
    if (success)
        DownloadMark::clear();
    complain(success ? QStringLiteral("\nFirmware download done.") : QStringLiteral("\nFirmware download failed."));
    return success ? 0 : 1;
}

int readProgram(Invocation& invocation)
{
    const QStringList& words = invocation.words;
    // Held against the longest line any machine takes; the attached machine's own limit follows.
    const GcodeProgram file = GcodeProgram::fromFile(words[1], Machine::lineLimit(MachineFamily::None));
    // A file that cannot be read is a usage error; a program refused for what it holds is input that failed.
    if (file.problem() == GcodeProgram::Problem::Unreadable)
        return usage(QStringLiteral("Cannot send %1: it %2").arg(words[1], file.reason()));
    if (!file.isValid()) {
        complain(QStringLiteral("Cannot send %1: it %2. Nothing was sent to the machine.").arg(words[1], file.reason()));
        return 1;
    }
    invocation.program = file.sendText();
    return kGoOn;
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
    if (!number)
        return usage(
            QStringLiteral("--scale takes a number of pixels per millimetre, not %1.").arg(scaleText));
    const QString scaleProblem = WorkAreaCorrection::scaleProblem(invocation.scale);
    if (!scaleProblem.isEmpty())
        return usage(QStringLiteral("--scale %1 is refused: %2.").arg(scaleText, scaleProblem));
    QString problem;
    if (parser.isSet(options.lens) && !LensModel::fromSetting(parser.value(options.lens), &problem))
        return usage(QStringLiteral("--lens %1 is refused: %2.").arg(parser.value(options.lens), problem));

    const QString out = invocation.words[1];
    invocation.svg = QFileInfo(out).suffix().compare(QLatin1String("svg"), Qt::CaseInsensitive) == 0;
    const int output = checkOutput(out, !invocation.svg);
    if (output != kGoOn)
        return output;

    if (parser.isSet(options.program)) {
        const QString path = parser.value(options.program);
        if (invocation.svg)
            return usage(
                QStringLiteral("--program %1: a program's path is drawn over a picture, not into the "
                               "outlines of %2.")
                    .arg(path, out));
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
        if (invocation.path.isEmpty()) {
            complain(QStringLiteral("Cannot draw %1: it moves the head nowhere.").arg(path));
            return 2;
        }
    }

    invocation.placement = WorkAreaSettings::loadStored(&problem);
    if (!problem.isEmpty()) {
        complain(
            QStringLiteral("The stored work area cannot be read: %1. Nothing was captured; 'lensmark-tool "
                           "work-area' sets it again.")
                .arg(problem));
        return 2;
    }
    if (parser.isSet(options.lens))
        invocation.placement.lens = parser.value(options.lens);
    problem = invocation.placement.problem();
    if (!problem.isEmpty()) {
        complain(
            QStringLiteral("The stored work area cannot be used: %1. Nothing was captured.").arg(problem));
        return 2;
    }
    LensModel::fromSetting(invocation.placement.lens, nullptr, &invocation.lens);
    return kGoOn;
}

// One frame, corrected into the work area in machine millimetres, written as a picture (with the program's
// path over it) or as the outlines of what lies on the bed. Nothing is written when the markers do not fit.
int scan(Machine& machine, const Invocation& invocation)
{
    const QString out = invocation.words[1];
    const QImage frame = takeFrame(machine);
    if (frame.isNull()) {
        complain(QStringLiteral("Scan failed: no frame came from the camera. Nothing was written to %1.")
                     .arg(out));
        return 1;
    }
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
        WorkAreaCorrection correction(invocation.placement, invocation.lens, invocation.scale);
        const WorkAreaFit fit = correction.measure(raw);
        if (!correction.adopt(fit)) {
            complain(QStringLiteral("Scan failed: %1. Nothing was written to %2.").arg(fit.problem, out));
            return 1;
        }
        const cv::Mat view = correction.apply(raw);
        if (view.empty())
            return outOfMemory();
        const QString fitError = QStringLiteral("fit error %1 px rms, worst %2 px")
                                     .arg(fit.rmsErrorPx, 0, 'f', 3)
                                     .arg(fit.worstErrorPx, 0, 'f', 3);
        if (invocation.svg) {
            std::vector<std::vector<QPointF>> outlines;
            for (const Polygon& polygon : traceOutlines(view, 0)) {
                if (polygon.size() < 2)
                    continue; // a speck traced to a single point outlines nothing
                std::vector<QPointF> machinePoints;
                machinePoints.reserve(polygon.size());
                for (const cv::Point& point : polygon)
                    machinePoints.push_back(correction.machineFromView(QPointF(point.x, point.y)));
                outlines.push_back(std::move(machinePoints));
            }
            const QRectF area = correction.machineRect();
            QString problem;
            if (!PictureFile::write(machineOutlinesSvg(outlines, area), out, &problem)) {
                complain(problem);
                return 1;
            }
            say(QStringLiteral(
                "%1: %2 outlines in machine millimetres (X %3 to %4, Y %5 to %6), traced at %7 px/mm, %8")
                    .arg(out)
                    .arg(outlines.size())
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
            picture = picture.convertToFormat(QImage::Format_RGB32);
            if (!picture.isNull()) {
                QPainter painter(&picture);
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

int readMove(Invocation& invocation)
{
    const QStringList& words = invocation.words;
    bool okX = false, okY = false;
    invocation.moveX = words[1].toDouble(&okX);
    invocation.moveY = words[2].toDouble(&okY);
    if (!okX || !okY)
        return usage(QStringLiteral("move takes X and Y in millimetres, not %1 %2.").arg(words[1], words[2]));
    const QString problem = Machine::moveProblem(invocation.moveX, invocation.moveY);
    if (!problem.isEmpty())
        return usage(QStringLiteral("move %1 %2 is refused: %3.").arg(words[1], words[2], problem));
    return kGoOn;
}

// The move is taken when the machine has answered every line and reports the head at the target (its status
// carries two decimals). The longest move across the work area takes seconds at the rapid feed.
int move(Machine& machine, double x, double y)
{
    constexpr double kReached = 0.01;
    constexpr int kMoveWaitMs = 120000;
    bool answered = false;
    const auto watch
        = QObject::connect(&machine, &Machine::processRateUpdated, [&](qreal processRate, qreal) {
              if (processRate >= 1.0)
                  answered = true;
          });
    const auto reported = [&] { return machine.machineState().status(); };
    const auto there
        = [&] { return std::fabs(reported().x - x) <= kReached && std::fabs(reported().y - y) <= kReached; };
    QElapsedTimer clock;
    clock.start();
    const QString problem = machine.moveTo(x, y);
    if (!problem.isEmpty()) {
        complain(QStringLiteral("The move was refused: %1.").arg(problem));
        return 1;
    }
    // A limit switch stops the machine wherever the head is: waiting on would only run into the bound.
    const auto stopped = [&] { return machine.machineState().limitHit(); };
    // A head that stays where it is while the move is due is said once (a door open, a machine that took no
    // line); the wait goes on to its bound, or until Ctrl-C.
    constexpr qint64 kStillMs = 10000;
    QPointF lastSeen(reported().x, reported().y);
    QElapsedTimer still;
    still.start();
    bool stillSaid = false;
    const auto watchStill = [&] {
        const QPointF now(reported().x, reported().y);
        if (std::fabs(now.x() - lastSeen.x()) > kReached || std::fabs(now.y() - lastSeen.y()) > kReached) {
            lastSeen = now;
            still.restart();
        } else if (!stillSaid && still.elapsed() >= kStillMs) {
            stillSaid = true;
            complain(QStringLiteral("The head has not moved for %1 s: the machine reports it at X %2 Y %3%4. "
                                    "Still waiting (Ctrl-C ends the wait).")
                         .arg(kStillMs / 1000)
                         .arg(now.x(), 0, 'f', 2)
                         .arg(now.y(), 0, 'f', 2)
                         .arg(machine.machineState().doorOpen() ? QStringLiteral(", with its door open")
                                                                : QString()));
        }
    };
    const bool taken = waitFor(
        [&] {
            if (!machine.isConnected() || stopped() || (answered && there()))
                return true;
            watchStill();
            return false;
        },
        kMoveWaitMs);
    QObject::disconnect(watch);
    if (!machine.isConnected()) {
        complain(QStringLiteral("The machine went away during the move."));
        return 1;
    }
    if (stopped()) {
        complain(QStringLiteral("The move to X %1 Y %2 stopped: the machine reports a limit switch hit, with the "
                                "head at X %3 Y %4.")
                     .arg(x, 0, 'f', 3)
                     .arg(y, 0, 'f', 3)
                     .arg(reported().x, 0, 'f', 2)
                     .arg(reported().y, 0, 'f', 2));
        return 1;
    }
    if (!taken) {
        complain(QStringLiteral(
            "The head did not reach X %1 Y %2 within %3 s: the machine reports it at X %4 Y %5%6.")
                     .arg(x, 0, 'f', 3)
                     .arg(y, 0, 'f', 3)
                     .arg(kMoveWaitMs / 1000)
                     .arg(reported().x, 0, 'f', 2)
                     .arg(reported().y, 0, 'f', 2)
                     .arg(answered ? QString() : QStringLiteral(", with the move not yet answered")));
        return 1;
    }
    say(QStringLiteral("moved to X %1 Y %2 in %3 s (the machine reports X %4 Y %5)")
            .arg(x, 0, 'f', 3)
            .arg(y, 0, 'f', 3)
            .arg(clock.elapsed() / 1000.0, 0, 'f', 1)
            .arg(reported().x, 0, 'f', 2)
            .arg(reported().y, 0, 'f', 2));
    return 0;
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
    if (untrusted) {
        complain(QStringLiteral("%1. Nothing was changed; move the file away to start from the defaults.")
                     .arg(unreadable));
        return 1;
    }
    const bool changing = parser.isSet(options.corner) || parser.isSet(options.xAxis)
        || parser.isSet(options.yAxis) || parser.isSet(options.lens);
    if (!changing) {
        if (!unreadable.isEmpty()) {
            complain(
                QStringLiteral("The stored work area cannot be read: %1. Store it again with work-area and "
                               "--corner, --x-axis, --y-axis or --lens.")
                    .arg(unreadable));
            return 2;
        }
        say(record.describe());
        return 0;
    }
    if (parser.isSet(options.corner)) {
        const QString text = parser.value(options.corner);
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
    // A file is stored by its absolute path, so that it is the same file from any folder.
    const auto lensSetting = [](const QString& lens) {
        return lens == QLatin1String("none") || lens == QLatin1String("constants") || lens.isEmpty()
            ? lens
            : QDir::cleanPath(QFileInfo(lens).absoluteFilePath());
    };
    if (parser.isSet(options.lens))
        record.lens = lensSetting(parser.value(options.lens));
    // The stored lens is checked only when it is the one given: a stored file that cannot be used does not
    // stop a change of the corner or the axes.
    QString problem;
    WorkAreaSettings placement = record;
    if (!parser.isSet(options.lens))
        placement.lens = QStringLiteral("none");
    problem = placement.problem();
    if (!problem.isEmpty())
        return usage(QStringLiteral("The work area was not changed: %1.").arg(problem));

    if (!record.saveStored(&problem)) {
        complain(QStringLiteral("%1. Nothing was stored.").arg(problem));
        return 1;
    }
    if (!unreadable.isEmpty())
        complain(
            QStringLiteral("The stored work area held a value that could not be read (%1); the record shown "
                           "replaces it.")
                .arg(unreadable));
    say(record.describe());
    return 0;
}

int runImageCommand(Invocation& invocation, Machine*)
{
    const ToolOptions& o = invocation.options;
    const bool lens = invocation.words.first() == QLatin1String("undistort") && invocation.parser.isSet(o.lens);
    return imageCommand(
        invocation.parser, invocation.words, { o.scale, o.height, o.levels, o.mm }, lens ? &invocation.lens : nullptr);
}

// undistort's checks: the output, and the lens when one is named.
int checkUndistort(Invocation& invocation)
{
    const QCommandLineParser& parser = invocation.parser;
    const QCommandLineOption& lens = invocation.options.lens;
    QString problem;
    if (parser.isSet(lens) && !LensModel::fromSetting(parser.value(lens), &problem, &invocation.lens))
        return usage(QStringLiteral("--lens %1 is refused: %2.").arg(parser.value(lens), problem));
    return checkOutput(invocation.words[2], true);
}

// The board and the square of calibrate and calibration-board.
int readBoard(Invocation& invocation)
{
    const QCommandLineParser& parser = invocation.parser;
    const ToolOptions& options = invocation.options;
    const QString boardText = parser.value(options.board);
    const QStringList sides = boardText.split(QLatin1Char('x'));
    bool okColumns = false, okRows = false;
    if (sides.size() == 2) {
        invocation.board = cv::Size(sides[0].toInt(&okColumns), sides[1].toInt(&okRows));
    }
    if (!okColumns || !okRows)
        return usage(QStringLiteral("--board takes the inner corners as COLUMNSxROWS (as 9x6), not %1.").arg(boardText));
    const QString boardProblem = LensCalibration::boardProblem(invocation.board);
    if (!boardProblem.isEmpty())
        return usage(QStringLiteral("--board %1 is refused: %2.").arg(boardText, boardProblem));
    const QString squareText = parser.value(options.square);
    bool number = false;
    invocation.square = squareText.toDouble(&number);
    if (!number || !std::isfinite(invocation.square) || invocation.square <= 0 || invocation.square > 1000)
        return usage(
            QStringLiteral("--square takes the side of a square in millimetres (above 0, up to 1000), not %1.")
                .arg(squareText));
    return kGoOn;
}

// Where a path leads, so that two spellings of one file (relative, with "..", through a symbolic link) compare
// equal: the canonical path of what exists, else of its folder with the name (or a dangling link's target).
QString placeOf(const QString& path)
{
    QFileInfo info(path);
    for (int links = 0; info.isSymLink() && !info.exists() && links < 40; ++links)
        info = QFileInfo(info.symLinkTarget());
    if (info.exists())
        return info.canonicalFilePath();
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    return QDir::cleanPath((folder.isEmpty() ? info.absolutePath() : folder) + QLatin1Char('/') + info.fileName());
}

int checkCalibrate(Invocation& invocation)
{
    const int board = readBoard(invocation);
    if (board != kGoOn)
        return board;
    const QString outPath = invocation.parser.value(invocation.options.out);
    const int out = checkOutput(outPath, false);
    if (out != kGoOn)
        return out;
    // No output may be written over another output or over a picture the views are read from.
    const QString outPlace = placeOf(outPath);
    for (const QString& picture : invocation.words.mid(1)) {
        if (placeOf(picture) == outPlace)
            return usage(QStringLiteral("--out %1 is refused: it is the picture %2, which calibrate reads.")
                             .arg(outPath, picture));
    }
    if (invocation.parser.isSet(invocation.options.coverage)) {
        const QString coveragePath = invocation.parser.value(invocation.options.coverage);
        const int coverage = checkOutput(coveragePath, true);
        if (coverage != kGoOn)
            return coverage;
        const QString coveragePlace = placeOf(coveragePath);
        if (coveragePlace == outPlace)
            return usage(QStringLiteral("--coverage %1 is refused: it is the file --out %2 names; the coverage "
                                        "picture would be written over the calibration.")
                             .arg(coveragePath, outPath));
        for (const QString& picture : invocation.words.mid(1)) {
            if (placeOf(picture) == coveragePlace)
                return usage(QStringLiteral("--coverage %1 is refused: it is the picture %2, which calibrate "
                                            "reads.")
                                 .arg(coveragePath, picture));
        }
    }
    invocation.filesOnly = invocation.words.size() > 1;
    return kGoOn;
}

// The frame's cells (green covered, red not) and every view's corners, over the last view.
QImage coveragePicture(const LensCalibration& calibration, const cv::Mat& last)
{
    cv::Mat picture;
    if (last.channels() == 1)
        cv::cvtColor(last, picture, cv::COLOR_GRAY2BGR);
    else if (last.channels() == 4)
        cv::cvtColor(last, picture, cv::COLOR_BGRA2BGR);
    else
        picture = last.clone();
    const cv::Size size = picture.size();
    const auto cell = [&](int c, int r) {
        return cv::Rect(cv::Point(c * size.width / LensCalibration::kGridColumns, r * size.height / LensCalibration::kGridRows),
            cv::Point((c + 1) * size.width / LensCalibration::kGridColumns,
                (r + 1) * size.height / LensCalibration::kGridRows));
    };
    cv::Mat tint = picture.clone();
    for (int r = 0; r < LensCalibration::kGridRows; ++r) {
        for (int c = 0; c < LensCalibration::kGridColumns; ++c) {
            const cv::Scalar colour = calibration.covered(c, r) ? cv::Scalar(0, 200, 0) : cv::Scalar(0, 0, 230);
            cv::rectangle(tint, cell(c, r), colour, cv::FILLED);
        }
    }
    cv::addWeighted(picture, 0.75, tint, 0.25, 0.0, picture);
    for (int r = 0; r < LensCalibration::kGridRows; ++r) {
        for (int c = 0; c < LensCalibration::kGridColumns; ++c)
            cv::rectangle(picture, cell(c, r), cv::Scalar(255, 255, 255), 2);
    }
    for (int v = 0; v < calibration.viewCount(); ++v) {
        const cv::Scalar colour((v * 67) % 256, (v * 151 + 80) % 256, 255 - (v * 39) % 200);
        for (const cv::Point2f& p : calibration.corners(v))
            cv::circle(picture, p, 4, colour, 2, cv::LINE_AA);
    }
    return Mirabel::cvMatToQImage(picture);
}

// Views from picture files, or from the camera until they are enough; then the fit, and its file.
int calibrate(Invocation& invocation, Machine* machine)
{
    constexpr int kMaxFrames = 60;
    // A board that is not where the camera can see it, or not the board given, stops the frames early: the
    // operator moving it between views leaves it out of the picture for a frame or two, not for six.
    constexpr int kMaxMissedInARow = 6;
    const QCommandLineParser& parser = invocation.parser;
    LensCalibration calibration(invocation.board, invocation.square);
    cv::Mat last;
    const auto view = [&](const QImage& image, const QString& name) {
        const cv::Mat pixels = PictureFile::toMat(image);
        if (pixels.empty()) {
            complain(QStringLiteral("calibrate failed: there is not enough memory for %1.").arg(name));
            return false;
        }
        QString problem;
        const bool found = calibration.addView(pixels, &problem);
        if (!problem.isEmpty()) {
            complain(QStringLiteral("Cannot use %1: %2.").arg(name, problem));
            return false;
        }
        last = pixels;
        const QStringList uncovered = calibration.uncoveredCells();
        say(QStringLiteral("view %1 (%2): board %3; %4")
                .arg(calibration.viewCount())
                .arg(name, found ? QStringLiteral("found") : QStringLiteral("not found"),
                    uncovered.isEmpty() ? QStringLiteral("every cell covered")
                                        : QStringLiteral("uncovered: ") + uncovered.join(QStringLiteral(", "))));
        std::fflush(stdout); // each view as it comes, also into a pipe
        return true;
    };
    if (!machine) {
        for (const QString& path : invocation.words.mid(1)) {
            QString problem;
            bool unreadable = false;
            const QImage image = PictureFile::load(path, &problem, &unreadable);
            if (image.isNull()) {
                complain(problem);
                return unreadable ? 2 : 1;
            }
            if (!view(image, path))
                return 1;
        }
    } else {
        int missed = 0; // frames in a row without the board
        for (int i = 0; i < kMaxFrames && !calibration.enough(); ++i) {
            const QImage frame = takeFrame(*machine);
            if (frame.isNull()) {
                complain(QStringLiteral("calibrate failed: frame %1 did not come from the camera.").arg(i + 1));
                return 1;
            }
            const int found = calibration.foundCount();
            if (!view(frame.convertToFormat(QImage::Format_RGB32), QStringLiteral("frame %1").arg(i + 1)))
                return 1;
            missed = calibration.foundCount() > found ? 0 : missed + 1;
            if (missed == kMaxMissedInARow) {
                complain(QStringLiteral("The board was not found in %1 frames in a row; calibrate stops taking frames. "
                                        "Is it in view, lit evenly and sharp? --board counts its inner corners "
                                        "(9x6 for a board of 10 x 7 squares).")
                             .arg(kMaxMissedInARow));
                break;
            }
        }
    }
    // The coverage picture shows what the views reached, whether or not the fit is trusted.
    if (parser.isSet(invocation.options.coverage) && !last.empty()) {
        QImage coverage;
        try {
            coverage = coveragePicture(calibration, last);
        } catch (const std::exception&) { // cv::Exception, std::bad_alloc
            complain(QStringLiteral("calibrate failed: there is not enough memory to draw the coverage picture %1.")
                         .arg(parser.value(invocation.options.coverage)));
            return 1;
        }
        if (!saveImage(coverage, parser.value(invocation.options.coverage)))
            return 1;
    }
    LensCalibrationResult result;
    QString problem;
    if (!calibration.calibrate(&result, &problem)) {
        complain(QStringLiteral("The lens was not calibrated: %1. Nothing was written.").arg(problem));
        return 1;
    }
    const cv::Matx33d& k = result.cameraMatrix;
    say(QStringLiteral("rms %1 px over %2 views; worst view %3 at %4 px%5")
            .arg(result.rms, 0, 'f', 3)
            .arg(result.viewsUsed)
            .arg(result.worstView + 1)
            .arg(result.worstRms, 0, 'f', 3)
            .arg(result.droppedViews.isEmpty() ? QString() : QStringLiteral("; %1 degenerate views left out").arg(result.droppedViews.size())));
    say(QStringLiteral("fx %1 fy %2 cx %3 cy %4 px; k1..k4 %5 %6 %7 %8")
            .arg(k(0, 0), 0, 'f', 2)
            .arg(k(1, 1), 0, 'f', 2)
            .arg(k(0, 2), 0, 'f', 2)
            .arg(k(1, 2), 0, 'f', 2)
            .arg(result.distortion[0], 0, 'g', 6)
            .arg(result.distortion[1], 0, 'g', 6)
            .arg(result.distortion[2], 0, 'g', 6)
            .arg(result.distortion[3], 0, 'g', 6));
    const QString path = parser.value(invocation.options.out);
    if (!LensCalibration::write(result, path, &problem)) {
        complain(problem);
        return 1;
    }
    say(QStringLiteral("written %1").arg(path));
    return 0;
}

// A board to print: squares of the given side with a white margin of one square, its sizes written below.
int calibrationBoard(Invocation& invocation)
{
    const cv::Size corners = invocation.board;
    const double square = invocation.square;
    const double margin = square;
    const double boardWidth = (corners.width + 1) * square;
    const double boardHeight = (corners.height + 1) * square;
    const double text = std::max(4.0, square * 0.3);
    const double width = boardWidth + 2 * margin;
    const double height = boardHeight + 2 * margin + 2 * text;
    const auto mm = [](double value) { return QString::number(value, 'g', 10); };
    QString svg = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1mm\" height=\"%2mm\" "
                                 "viewBox=\"0 0 %1 %2\">\n"
                                 "<rect x=\"0\" y=\"0\" width=\"%1\" height=\"%2\" fill=\"white\"/>\n")
                      .arg(mm(width), mm(height));
    for (int r = 0; r <= corners.height; ++r) {
        for (int c = 0; c <= corners.width; ++c) {
            if ((r + c) % 2 == 0)
                svg += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%3\" fill=\"black\"/>\n")
                           .arg(mm(margin + c * square), mm(margin + r * square), mm(square));
        }
    }
    svg += QStringLiteral("<text x=\"%1\" y=\"%2\" font-family=\"sans-serif\" font-size=\"%3\">board %4x%5 "
                          "inner corners, squares %6 mm (print at 100 %, then measure a square)</text>\n</svg>\n")
               .arg(mm(margin), mm(margin + boardHeight + 1.5 * text), mm(text))
               .arg(corners.width)
               .arg(corners.height)
               .arg(mm(square));
    QString problem;
    if (!PictureFile::write(svg.toUtf8(), invocation.words[1], &problem)) {
        complain(problem);
        return 1;
    }
    say(QStringLiteral("%1: %2 x %3 mm").arg(invocation.words[1], mm(width), mm(height)));
    return 0;
}

const Command kCommands[] = {
    { "ports", "", "every serial port, which scan would try it and whether it opens", 0, 0, {}, {},
        Needs::Ports, nullptr, [](Invocation&, Machine*) { return listPorts(); } },
    { "identify", "", "family, firmware version and check result of the machine found", 0, 0, {}, {},
        Needs::Machine, nullptr, [](Invocation&, Machine* machine) { return identify(*machine); } },
    { "capture", "FILE", "one frame, saved as JPEG or PNG by the file's suffix", 1, 1, {}, {}, Needs::Camera,
        [](Invocation& invocation) { return checkOutput(invocation.words[1], true); },
        [](Invocation& invocation, Machine* machine) { return capture(*machine, invocation.words); } },
    { "offset", "[X Y]", "print the work offset, or write and commit it", 0, 2, {}, {}, Needs::Camera,
        &readOffset,
        [](Invocation& invocation, Machine* machine) {
            return offset(*machine, invocation.words, invocation.offsetX, invocation.offsetY);
        } },
    { "flash", "", "both firmware downloads", 0, 0, { "stm", "esp" }, { "stm", "esp" }, Needs::Camera,
        &checkImages,
        [](Invocation& invocation, Machine* machine) {
            return flash(*machine, invocation.parser, invocation.options.stm, invocation.options.esp);
        } },
    { "send", "FILE.gcode", "stream a G-code program; Ctrl-C stops the machine", 1, 1, {}, {}, Needs::Machine,
        &readProgram,
        [](Invocation& invocation, Machine* machine) { return sendProgram(*machine, invocation.program); } },
    { "undistort", "IN OUT", "remove the camera's fisheye distortion", 2, 2, { "lens" }, {}, Needs::Files,
        &checkUndistort, &runImageCommand },
    { "rectify", "IN OUT", "the work area from above, by its six markers", 2, 2, { "scale", "height" }, {},
        Needs::Files, [](Invocation& invocation) { return checkOutput(invocation.words[2], true); },
        &runImageCommand },
    { "binarize", "IN OUT", "black and white at Otsu's threshold", 2, 2, {}, {}, Needs::Files,
        [](Invocation& invocation) { return checkOutput(invocation.words[2], true); }, &runImageCommand },
    { "trace", "IN OUT.svg", "outlines of the dark shapes as SVG", 2, 2, { "levels", "mm-per-pixel" }, {},
        Needs::Files, [](Invocation& invocation) { return checkOutput(invocation.words[2], false); },
        &runImageCommand },
    { "scan", "OUT",
        "the work area in machine mm (X right, Y up): a picture by OUT's suffix, or outlines as .svg", 1, 1,
        { "scale", "lens", "program" }, {}, Needs::Camera, &checkScan,
        [](Invocation& invocation, Machine* machine) { return scan(*machine, invocation); } },
    { "calibrate", "[PICTURE...]",
        "calibrate the lens from views of a checkerboard: the pictures given, else camera frames until enough",
        0, 1000, { "board", "square", "out", "coverage" }, { "board", "square", "out" }, Needs::Camera,
        &checkCalibrate, &calibrate },
    { "move", "X Y", "move the head to machine X, Y (mm) and wait until it is there", 2, 2, {}, {},
        Needs::Machine, &readMove,
        [](Invocation& invocation, Machine* machine) {
            return move(*machine, invocation.moveX, invocation.moveY);
        } },
    { "work-area", "", "print the stored work area, or change and store it", 0, 0,
        { "corner", "x-axis", "y-axis", "lens" }, {}, Needs::Settings, nullptr,
        [](Invocation& invocation, Machine*) { return workArea(invocation); } },
    { "calibration-board", "OUT.svg", "a checkerboard to print for calibrate, in millimetres", 1, 1,
        { "board", "square" }, { "board", "square" }, Needs::Files,
        [](Invocation& invocation) {
            const int board = readBoard(invocation);
            return board != kGoOn ? board : checkOutput(invocation.words[1], false);
        },
        [](Invocation& invocation, Machine*) { return calibrationBoard(invocation); } },
};

const Command* findCommand(const QString& name)
{
    for (const Command& command : kCommands) {
        if (name == QLatin1String(command.name))
            return &command;
    }
    return nullptr;
}

QStringList commandNames()
{
    QStringList names;
    for (const Command& command : kCommands)
        names << QLatin1String(command.name);
    return names;
}

// A command as the help shows it: its arguments, then its options ("[--scale S]", required ones bare).
QString synopsis(const Command& command, const ToolOptions& options)
{
    QString text = QLatin1String(command.name);
    if (*command.arguments)
        text += QLatin1Char(' ') + QLatin1String(command.arguments);
    for (const QString& name : command.options) {
        const QString option = QStringLiteral("--%1 %2").arg(name, options.byName(name)->valueName());
        text += command.required.contains(name) ? QLatin1Char(' ') + option : QStringLiteral(" [%1]").arg(option);
    }
    return text;
}

QString description(const ToolOptions& options)
{
    QString text = QStringLiteral("The machine and its camera pictures from the command line.\n\nCommands:\n");
    auto list = [&](std::initializer_list<Needs> needs) {
        for (const Command& command : kCommands) {
            if (std::find(needs.begin(), needs.end(), command.needs) == needs.end())
                continue;
            const QString left = QStringLiteral("  ") + synopsis(command, options);
            text += left.size() < 31 ? left.leftJustified(32) : left + QStringLiteral("\n") + QString(32, QLatin1Char(' '));
            text += QLatin1String(command.help) + QLatin1Char('\n');
        }
    };
    list({ Needs::Ports, Needs::Machine, Needs::Camera });
    text += QStringLiteral("\nImage commands (no machine needed; PNG, JPEG or any image Qt reads):\n");
    list({ Needs::Files });
    text += QStringLiteral("\nSettings (no machine needed; stored where the application keeps them):\n");
    list({ Needs::Settings });
    text += QStringLiteral("\nExit status: 0 done, 1 the machine or the input failed, 2 usage, 130 interrupted.");
    return text;
}

// A negative number is a value, not an option: "--height -15" is "--height=-15". One that follows no
// option taking a value is a positional argument ("offset 1.5 -7"), so the options end before it.
QStringList withNegativeNumbers(QStringList arguments, const QList<QCommandLineOption>& options)
{
    QStringList valued;
    for (const QCommandLineOption& option : options) {
        if (!option.valueName().isEmpty())
            valued << QStringLiteral("--") + option.names().first();
    }
    const auto negativeNumber = [](const QString& word) {
        bool number = false;
        word.toDouble(&number);
        return number && word.startsWith(QLatin1Char('-'));
    };
    for (int i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--"))
            break;
        if (valued.contains(arguments[i]) && i + 1 < arguments.size() && negativeNumber(arguments[i + 1])) {
            arguments[i] += QLatin1Char('=') + arguments.takeAt(i + 1);
        } else if (negativeNumber(arguments[i])) {
            arguments.insert(i, QStringLiteral("--"));
            break;
        }
    }
    return arguments;
}
}

int main(int argc, char* argv[])
{
    // scan writes the size of a program's path into its picture, and text needs the font database of a GUI
    // application; the offscreen platform gives one without a display. Every other command stays without.
    const auto named = [&](const char* word, bool prefix) {
        return std::any_of(argv + 1, argv + argc, [&](const char* argument) {
            return prefix ? std::strncmp(argument, word, std::strlen(word)) == 0
                          : std::strcmp(argument, word) == 0;
        });
    };
    const bool paints = named("scan", false) && named("--program", true);
    if (paints)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const std::unique_ptr<QCoreApplication> application = paints
        ? std::make_unique<QGuiApplication>(argc, argv)
        : std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lensmark-tool"));
    QCoreApplication::setApplicationVersion(productVersion().toString());
    const ToolOptions options;
    MachineOptions machineOptions;
    QCommandLineParser parser;
    parser.setApplicationDescription(description(options));
    const QCommandLineOption helpOption = parser.addHelpOption();
    machineOptions.addTo(parser);
    parser.addOptions(options.all());
    parser.addPositionalArgument(QStringLiteral("command"), commandNames().join(QStringLiteral(", ")),
        QStringLiteral("command [arguments]"));

    QList<QCommandLineOption> all = options.all();
    all << machineOptions.simulateOption() << machineOptions.portOption();
    const QStringList arguments
        = withNegativeNumbers(MachineOptions::normalized(QCoreApplication::arguments(), commandNames()), all);
    if (!parser.parse(arguments))
        return usage(parser.errorText());
    if (parser.isSet(helpOption) || parser.isSet(QStringLiteral("help-all"))) {
        say(parser.helpText());
        return 0;
    }
    if (parser.isSet(options.version)) {
        say(QStringLiteral("lensmark-tool %1").arg(QCoreApplication::applicationVersion()));
        return 0;
    }
    // Quiet unless asked: the product's debug and info messages go through its logging categories.
    if (!parser.isSet(options.verbose))
        QLoggingCategory::setFilterRules(QStringLiteral("lensmark.*.debug=false\nlensmark.*.info=false"));

    Invocation invocation { parser, options, parser.positionalArguments() };
    const QStringList& words = invocation.words;
    if (words.isEmpty())
        return usage(QStringLiteral("No command given."));
    const Command* command = findCommand(words.first());
    if (!command)
        return usage(QStringLiteral("Unknown command: %1 (one of %2)").arg(words.first(), commandNames().join(QStringLiteral(", "))));
    const QString name = words.first();

    const bool machineOptionsApply = command->needs != Needs::Files && command->needs != Needs::Settings;
    for (const QString& option : parser.optionNames()) {
        const bool applies = option == QLatin1String("verbose") || command->options.contains(option)
            || (machineOptionsApply
                && (option == QLatin1String("simulate") || option == QLatin1String("port")
                    || option == QLatin1String("wait") || option == QLatin1String("material")
                    || option == QLatin1String("lens-camera") || option == QLatin1String("lens-distortion")
                    || option == QLatin1String("checkerboard")));
        if (!applies)
            return usage(QStringLiteral("--%1 is not an option of %2.").arg(option, name));
    }
    const int given = int(words.size()) - 1;
    if (given < command->minArguments || given > command->maxArguments) {
        return usage(*command->arguments ? QStringLiteral("%1 takes %2 (%3 given).").arg(name, QLatin1String(command->arguments)).arg(given)
                                         : QStringLiteral("%1 takes no arguments (%2 given).").arg(name).arg(given));
    }
    for (const QString& option : command->required) {
        if (!parser.isSet(option)) {
            QStringList needed;
            for (const QString& required : command->required)
                needed << QStringLiteral("--%1 %2").arg(required, options.byName(required)->valueName());
            return usage(QStringLiteral("%1 needs %2.").arg(name, needed.join(QStringLiteral(" and "))));
        }
    }
    bool waitOk = false;
    const int waitSeconds = parser.value(options.wait).toInt(&waitOk);
    if (!waitOk || waitSeconds < 0 || waitSeconds > std::numeric_limits<int>::max() / 1000)
        return usage(QStringLiteral("--wait takes a number of seconds, not %1.").arg(parser.value(options.wait)));
    if (!machineOptions.read(parser))
        return usage(machineOptions.errorText());
    if (const QString problem = simulatedMaterialProblem(machineOptions.material()); !problem.isEmpty())
        return usage(problem);
    if (const QString problem = simulatedLensProblem(simulatedCameraOf(machineOptions)); !problem.isEmpty())
        return usage(problem + QLatin1Char('.'));
    if (command->check) {
        const int status = command->check(invocation);
        if (status != kGoOn)
            return status;
    }

    if (command->needs == Needs::Files || command->needs == Needs::Settings || invocation.filesOnly)
        return command->run(invocation, nullptr);

    const std::unique_ptr<MachineEmulator> emulator = makeSimulatedMachine(
        machineOptions.simulationName(), machineOptions.material(), simulatedCameraOf(machineOptions));
    if (emulator && !emulator->start()) {
        complain(QStringLiteral("The machine emulator could not create a pseudo-terminal."));
        return 1;
    }
    machineOptions.registerPorts(emulator ? emulator->portLocation() : QString());

    if (command->needs == Needs::Ports)
        return command->run(invocation, nullptr);

    Machine machine;
    if (!waitFor([&] { return machine.isConnected() && machine.machineState().isConnected(); }, waitSeconds * 1000)) {
        complain(QStringLiteral("No machine found within %1 s.").arg(waitSeconds));
        if (const QString advice = DownloadMark::advice(); !advice.isEmpty())
            complain(advice);
        return 1;
    }
    // A machine that answers is not waiting in a download: a mark from one cut short is out of date.
    if (name != QLatin1String("flash"))
        DownloadMark::clear();
    if (command->needs == Needs::Camera && machine.machineFamily() != MachineFamily::Kestrel) {
        complain(QStringLiteral("The machine found has no camera, work offset or firmware download."));
        return 1;
    }
    return command->run(invocation, &machine);
}
