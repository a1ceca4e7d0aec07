// The commands that work the machine: ports, identify, capture, offset, flash, send and move.

#include "toolsupport.h"

#include "downloadmark.h"
#include "firmwaredata.h"
#include "gcodeprogram.h"
#include "machine.h"
#include "portaccess.h"
#include "portcatalog.h"
#include "protocol.h"

#include <QElapsedTimer>
#include <QPointF>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <limits>
#include <unistd.h>

namespace Tool {
namespace {
QString scanOf(const QString& description)
{
    if (description == Protocol::virtualComPortDescription())
        return QStringLiteral("older-family scan");
    if (description == Protocol::usbSerialPortDescription())
        return QStringLiteral("camera-machine scan");
    return QStringLiteral("not tried");
}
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

QImage takeFrame(Machine& machine)
{
    QImage frame;
    bool done = false;
    const auto connection = QObject::connect(&machine, &Machine::captured, [&](const QImage& image) {
        frame = image;
        done = true;
    });
    machine.requestCapture();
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
    machine.requestMachineConfig();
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
    machine.requestFirmwareUpdate();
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

// Streams the program and shows its progress: share done, lines sent, seconds. Done when every line is
// answered; Ctrl-C, a kill (SIGTERM) or a closed terminal (SIGHUP) stops the machine, waits for it to report
// the stop, and ends with 128 and the signal's number (130 for Ctrl-C). A job the machine stopped, failed on or
// stopped answering ends with 1 and the reason.
int sendProgram(Machine& machine, const QString& program, const JobPlacement& placement)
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
    machine.setPlacement(placement);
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
        if (machine.machineState().job() == JobState::None)
            ++stoppedReports;
    });
    const bool confirmed = waitFor([&] { return stoppedReports > 0; }, 5000);
    QObject::disconnect(watch);
    complain(confirmed ? QStringLiteral("\nStopped.") : QStringLiteral("\nStop sent; the machine did not report back."));
    return stoppedBy(interrupted);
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
}
