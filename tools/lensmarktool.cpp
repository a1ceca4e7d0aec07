// lensmark-tool: the machine from the command line, without a display. It finds the machine through the same
// discovery as the app and drives it only through the facade: ports, identify, capture, offset and flash.
// Exit status: 0 done, 1 the machine failed, refused or was not found, 2 a usage error.

#include "fisheye.h"
#include "gcodeprogram.h"
#include "kestrelemulator.h"
#include "machine.h"
#include "mirabel.h"
#include "outlines.h"
#include "rectify.h"
#include "portcatalog.h"
#include "protocol.h"
#include "tanageremulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QSerialPortInfo>
#include <QThread>
#include <QTimer>
#include <QFile>
#include <csignal>
#include <cstdio>
#include <algorithm>
#include <cmath>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <unistd.h>

namespace {
std::atomic<bool> interrupted { false };
void onInterrupt(int) { interrupted = true; }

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
// answered; Ctrl-C stops the machine, waits for it to report the stop, and ends with 130.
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
    std::signal(SIGINT, onInterrupt);
    machine.setProgram(program);
    clock.start();
    if (!machine.runProgram())
        return 2; // the machine found cannot take the program; the warning line says why
    waitFor([&] { return interrupted || (started && done >= 1.0) || !machine.isConnected(); },
        std::numeric_limits<int>::max());
    if (!machine.isConnected()) {
        complain(QStringLiteral("\nThe machine went away during the job."));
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
    return 130;
}

int usage(const QCommandLineParser& parser, const QString& why)
{
    complain(why);
    complain(parser.helpText());
    return 2;
}

bool saveImage(const QImage& image, const QString& path)
{
    if (image.save(path))
        return true;
    complain(QStringLiteral("Cannot write %1 (the suffix chooses the format).").arg(path));
    return false;
}

// The image commands: files in, files out, no machine.
int imageCommand(const QCommandLineParser& parser, const QStringList& words, const QList<QCommandLineOption>& options)
{
    const QString command = words.first();
    if (words.size() != 3)
        return usage(parser, QStringLiteral("%1 takes IN and OUT.").arg(command));
    const QImage input(words[1]);
    if (input.isNull()) {
        complain(QStringLiteral("Cannot read an image from %1.").arg(words[1]));
        return 2;
    }
    const QString out = words[2];
    try {
        if (command == QLatin1String("undistort"))
            return saveImage(undistortImage(input), out) ? 0 : 1;
        if (command == QLatin1String("binarize"))
            return saveImage(binarizeImage(input), out) ? 0 : 1;
        if (command == QLatin1String("rectify")) {
            bool okScale = false, okHeight = false;
            const double scale = parser.value(options[0]).toDouble(&okScale);
            const double height = parser.value(options[1]).toDouble(&okHeight);
            if (!okScale || !okHeight || !std::isfinite(height))
                return usage(parser, QStringLiteral("--scale and --height take numbers."));
            if (!std::isfinite(scale) || scale <= 0)
                return usage(parser, QStringLiteral("--scale takes a positive number of pixels per millimetre."));
            bool ok = false;
            RectificationReport report;
            const QImage result = rectifyImage(input.convertToFormat(QImage::Format_RGB32), scale, height, ok, &report);
            std::fflush(stdout);
            if (!ok) {
                saveImage(result, out);
                complain(QStringLiteral("\nRectification failed: %1 of 6 markers found; %2 shows the candidates.")
                             .arg(report.markersFound)
                             .arg(out));
                return 1;
            }
            say(QStringLiteral("markers: 6, reprojection error rms %1 px, worst %2 px")
                    .arg(report.rmsErrorPx, 0, 'f', 3)
                    .arg(report.worstErrorPx, 0, 'f', 3));
            say(QStringLiteral("pose: rotation (%1, %2, %3), translation (%4, %5, %6)")
                    .arg(report.rvec[0], 0, 'f', 4).arg(report.rvec[1], 0, 'f', 4).arg(report.rvec[2], 0, 'f', 4)
                    .arg(report.tvec[0], 0, 'f', 1).arg(report.tvec[1], 0, 'f', 1).arg(report.tvec[2], 0, 'f', 1));
            return saveImage(result, out) ? 0 : 1;
        }
        // trace
        bool okLevels = false;
        const int levels = parser.value(options[2]).toInt(&okLevels);
        double mmPerPixel = 0;
        bool okMm = true;
        if (parser.isSet(options[3]))
            mmPerPixel = parser.value(options[3]).toDouble(&okMm);
        if (!okLevels || !okMm || mmPerPixel < 0)
            return usage(parser, QStringLiteral("--levels takes a whole number and --mm-per-pixel a positive number."));
        const std::vector<Polygon> polygons = traceOutlines(Mirabel::QImageToCvMat(input.convertToFormat(QImage::Format_RGB32), true), levels);
        QFile file(out);
        if (!file.open(QIODevice::WriteOnly) || file.write(outlinesToSvg(polygons, input.size(), mmPerPixel)) < 0) {
            complain(QStringLiteral("Cannot write %1.").arg(out));
            return 1;
        }
        say(QStringLiteral("%1 outlines").arg(polygons.size()));
        return 0;
    } catch (const cv::Exception& e) {
        complain(QStringLiteral("%1 failed: %2").arg(command, QString::fromStdString(e.msg)));
        return 1;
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
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lensmark-tool"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The machine from the command line.\n\nCommands:\n"
        "  ports                     every serial port and which scan would try it\n"
        "  identify                  family, firmware version and check result of the machine found\n"
        "  capture FILE              one frame, saved as JPEG or PNG by the file's suffix\n"
        "  offset [X Y]              print the work offset, or write and commit it\n"
        "  flash --stm FILE --esp FILE   both firmware downloads\n"
        "  send FILE.gcode           stream a G-code program; Ctrl-C stops the machine\n"
        "\nImage commands (no machine needed; PNG, JPEG or any image Qt reads):\n"
        "  undistort IN OUT          remove the camera's fisheye distortion\n"
        "  rectify IN OUT [--scale S] [--height H]   the work area from above, by its six markers\n"
        "  binarize IN OUT           black and white at Otsu's threshold\n"
        "  trace IN OUT.svg [--levels N] [--mm-per-pixel F]   outlines of the dark shapes as SVG"));
    parser.addHelpOption();
    const QCommandLineOption simulateOption(QStringLiteral("simulate"),
        QStringLiteral("Run on the built-in machine emulator: camera, fisheye (the camera machine through its real lens) or legacy."), QStringLiteral("camera|fisheye|legacy"));
    const QCommandLineOption portOption(QStringLiteral("port"),
        QStringLiteral("Also try this serial port, as if its driver described it so."),
        QStringLiteral("location=description"));
    const QCommandLineOption waitOption(QStringLiteral("wait"),
        QStringLiteral("Seconds to look for the machine (default 10)."), QStringLiteral("seconds"), QStringLiteral("10"));
    const QCommandLineOption stmOption(QStringLiteral("stm"), QStringLiteral("STM firmware image (S-records)."),
        QStringLiteral("file"));
    const QCommandLineOption espOption(QStringLiteral("esp"), QStringLiteral("ESP firmware image."), QStringLiteral("file"));
    const QCommandLineOption scaleOption(QStringLiteral("scale"), QStringLiteral("rectify: output pixels per millimetre (default 2)."),
        QStringLiteral("S"), QStringLiteral("2"));
    const QCommandLineOption heightOption(QStringLiteral("height"),
        QStringLiteral("rectify: the work area's height above the marker plane, mm (default 0)."), QStringLiteral("H"),
        QStringLiteral("0"));
    const QCommandLineOption levelsOption(QStringLiteral("levels"),
        QStringLiteral("trace: nesting levels to keep, 0 for all (default 0)."), QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption mmOption(QStringLiteral("mm-per-pixel"),
        QStringLiteral("trace: write the SVG in millimetres at this size of a pixel."), QStringLiteral("F"));
    parser.addOptions({ simulateOption, portOption, waitOption, stmOption, espOption, scaleOption, heightOption,
        levelsOption, mmOption });
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("ports, identify, capture, offset or flash"));

    QStringList arguments = app.arguments();
    for (QString& argument : arguments) {
        if (argument == QLatin1String("--simulate"))
            argument = QStringLiteral("--simulate=camera");
    }
    // A negative offset ("offset 1.5 -7") is a number, not an option: the options end before it.
    for (int i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--"))
            break;
        bool number = false;
        arguments[i].toDouble(&number);
        if (number && arguments[i].startsWith(QLatin1Char('-'))) {
            arguments.insert(i, QStringLiteral("--"));
            break;
        }
    }
    if (!parser.parse(arguments))
        return usage(parser, parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        say(parser.helpText());
        return 0;
    }
    const QStringList words = parser.positionalArguments();
    if (words.isEmpty())
        return usage(parser, QStringLiteral("No command given."));
    const QString command = words.first();
    bool waitOk = false;
    const int waitSeconds = parser.value(waitOption).toInt(&waitOk);
    if (!waitOk || waitSeconds < 0)
        return usage(parser, QStringLiteral("--wait takes a number of seconds."));

    const QStringList imageCommands { "undistort", "rectify", "binarize", "trace" };
    if (imageCommands.contains(command))
        return imageCommand(parser, words, { scaleOption, heightOption, levelsOption, mmOption });

    std::unique_ptr<MachineEmulator> emulator;
    if (parser.isSet(simulateOption)) {
        const QString family = parser.value(simulateOption);
        if (family == QLatin1String("camera"))
            emulator = std::make_unique<KestrelEmulator>();
        else if (family == QLatin1String("fisheye")) {
            KestrelSettings settings; // the camera machine seen through its real lens
            settings.scene.fisheye = true;
            emulator = std::make_unique<KestrelEmulator>(settings);
        }
        else if (family == QLatin1String("legacy"))
            emulator = std::make_unique<TanagerEmulator>();
        else
            return usage(parser, QStringLiteral("Unknown machine family for --simulate: %1").arg(family));
        if (!emulator->start()) {
            complain(QStringLiteral("The machine emulator could not create a pseudo-terminal."));
            return 1;
        }
        PortCatalog::addExtraPort(emulator->portLocation(),
            family == QLatin1String("legacy") ? Protocol::virtualComPortDescription() : Protocol::usbSerialPortDescription());
    }
    for (const QString& port : parser.values(portOption)) {
        const int equals = port.indexOf(QLatin1Char('='));
        if (equals <= 0)
            return usage(parser, QStringLiteral("--port takes LOCATION=DESCRIPTION, not %1").arg(port));
        PortCatalog::addExtraPort(port.left(equals), port.mid(equals + 1));
    }

    if (command == QLatin1String("ports")) {
        if (words.size() != 1)
            return usage(parser, QStringLiteral("ports takes no arguments."));
        for (const PortEntry& entry : PortCatalog::availablePorts()) {
            const QString ids = entry.hasUsbIds ? QStringLiteral("%1:%2")
                                                      .arg(entry.vendorId, 4, 16, QLatin1Char('0'))
                                                      .arg(entry.productId, 4, 16, QLatin1Char('0'))
                                                : QStringLiteral("-");
            const QString how = entry.classifiedBy.isEmpty() ? QString() : QStringLiteral(" (by %1)").arg(entry.classifiedBy);
            say(QStringLiteral("%1\t%2\t%3\t%4%5").arg(entry.location, entry.systemDescription, ids, scanOf(entry.description), how));
        }
        return 0;
    }

    const bool known = command == QLatin1String("identify") || command == QLatin1String("capture")
        || command == QLatin1String("offset") || command == QLatin1String("flash") || command == QLatin1String("send");
    if (!known)
        return usage(parser, QStringLiteral("Unknown command: %1").arg(command));
    if (command == QLatin1String("capture") && words.size() != 2)
        return usage(parser, QStringLiteral("capture takes one FILE."));
    if (command == QLatin1String("offset") && words.size() != 1 && words.size() != 3)
        return usage(parser, QStringLiteral("offset takes nothing, or X and Y."));
    if (command == QLatin1String("identify") && words.size() != 1)
        return usage(parser, QStringLiteral("identify takes no arguments."));
    if (command == QLatin1String("flash") && (!parser.isSet(stmOption) || !parser.isSet(espOption)))
        return usage(parser, QStringLiteral("flash needs --stm FILE and --esp FILE."));
    QString program;
    if (command == QLatin1String("send")) {
        if (words.size() != 2)
            return usage(parser, QStringLiteral("send takes one FILE."));
        // Held against the longest line any machine takes; the attached machine's own limit follows.
        const GcodeProgram file = GcodeProgram::fromFile(words[1], Machine::lineLimit(MachineFamily::None));
        if (!file.isValid()) {
            complain(QStringLiteral("Cannot send %1: it %2").arg(words[1], file.reason()));
            return 2;
        }
        program = file.text();
    }
    double offsetX = 0, offsetY = 0;
    if (command == QLatin1String("offset") && words.size() == 3) {
        bool okX = false, okY = false;
        offsetX = words[1].toDouble(&okX);
        offsetY = words[2].toDouble(&okY);
        if (!okX || !okY)
            return usage(parser, QStringLiteral("offset X Y takes two numbers."));
    }

    Machine machine;
    if (!waitFor([&] { return machine.isConnected() && machine.machineState().isConnected(); }, waitSeconds * 1000)) {
        complain(QStringLiteral("No machine found within %1 s.").arg(waitSeconds));
        return 1;
    }
    const bool camera = machine.machineFamily() == MachineFamily::Kestrel;

    if (command == QLatin1String("send"))
        return sendProgram(machine, program);

    if (command == QLatin1String("identify")) {
        say(QStringLiteral("family: %1").arg(camera ? QStringLiteral("camera machine") : QStringLiteral("older family")));
        say(QStringLiteral("firmware: %1").arg(machine.firmwareVersion()));
        const int check = machine.machineState().checkResult();
        const char* meaning[] = { "as expected", "no answer", "older than expected", "newer than expected" };
        say(QStringLiteral("check: %1 (%2)").arg(check).arg(QLatin1String(check >= 0 && check < 4 ? meaning[check] : "unknown")));
        return 0;
    }
    if (!camera) {
        complain(QStringLiteral("The machine found has no camera, work offset or firmware download."));
        return 1;
    }

    if (command == QLatin1String("capture")) {
        QImage frame;
        bool done = false;
        QObject::connect(&machine, &Machine::captured, [&](const QImage& image) {
            frame = image;
            done = true;
        });
        QElapsedTimer clock;
        clock.start();
        emit machine.capture();
        if (!waitFor([&] { return done; }, 60000) || frame.isNull()) {
            complain(QStringLiteral("capture failed"));
            return 1;
        }
        if (!frame.save(words[1])) {
            complain(QStringLiteral("Cannot write %1 (the suffix chooses the format: .jpg or .png).").arg(words[1]));
            return 1;
        }
        say(QStringLiteral("%1x%2 in %3 s").arg(frame.width()).arg(frame.height()).arg(clock.elapsed() / 1000.0, 0, 'f', 2));
        return 0;
    }

    if (command == QLatin1String("offset")) {
        if (words.size() == 3) {
            MachineConfig config(1);
            config.setOffset(offsetX, offsetY);
            emit machine.setMachineConfig(config);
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

    // flash
    machine.setFirmwareImages(parser.value(stmOption), parser.value(espOption));
    bool finished = false, success = false;
    QObject::connect(&machine, &Machine::firmwareProgress, &progressBar);
    QObject::connect(&machine, &Machine::firmwareUpdateFinished, [&](bool ok) {
        finished = true;
        success = ok;
    });
    emit machine.firmwareUpdate();
    if (!waitFor([&] { return finished; }, 30 * 60 * 1000)) {
        complain(QStringLiteral("\nThe firmware download did not finish."));
        return 1;
    }
    complain(success ? QStringLiteral("\nFirmware download done.") : QStringLiteral("\nFirmware download failed."));
    return success ? 0 : 1;
}
