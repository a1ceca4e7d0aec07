/*
 * Sits between the user interface and the machine: the constructor starts a ConnectionObserver for
 * port discovery and takes its worker thread; an identification followed by a connection report
 * creates a family behavior (Kestrel or Tanager), moves it into that thread and wires it to this
 * object. Requests leave as signals that reach the behavior's slots, and results come back into
 * slots that store the latest state and configuration. Job text is checked, placed and given the
 * origin rewriting before runProgram() streams it after an M96 prelude. A disconnection resets the
 * program, offsets, configuration, family and counters, then unwires and discards the behavior.
 */
#include "machine.h"

#include "connectionobserver.h"
#include "device.h"
#include "gcodenumber.h"
#include "gcodeprogram.h"
#include "kestrelmachinebehavior.h"
#include "machinelog.h"
#include "machinetypes.h"
#include "serialmanager.h"
#include "tanagermachinebehavior.h"

#include <QThread>
#include <algorithm>
#include <cmath>

namespace {
// Fixed point with two decimals, so 3.1 becomes "3.10".
QString offsetText(double value) { return QString::number(value, 'f', 2); }

// A coordinate as the machine reads it: fixed point, at most three decimals, no trailing zeros, no "-0".
QString coordinateText(double value) { return gcodeNumber(value); }
}

Machine::Machine(const DiscoveryTimeouts& timeouts, const BehaviorTimeouts& waits)
    : QObject(nullptr)
    , behaviorTimeouts(waits)
{
    qCDebug(lcMachine) << "Machine Init";
    observer = new ConnectionObserver(timeouts);
    program = QString(QLatin1String(""));
    originOffsetEnabled = false;
    originOffsetX = 0.0;
    originOffsetY = 0.0;
    workerThread = observer->workerThread();
    config = MachineConfig(2);
    family = MachineFamily::None;
    behavior = nullptr;
    // Registers MachineState and MachineConfig as metatypes, which queued connections need before
    // they can carry these records between the threads.
    registerMachineRecordTypes();
    connect(observer, SIGNAL(identified(QString, QString)), this, SLOT(onDeviceIdentified(QString, QString)));
    connect(observer, SIGNAL(connected(Device*)), this, SLOT(onDeviceConnected(Device*)));
    connect(observer, SIGNAL(disconnected(Device*)), this, SLOT(onDeviceDisconnected(Device*)));
    connect(observer, SIGNAL(portStateChanged(QString, QString, QString)), this,
        SIGNAL(portStateChanged(QString, QString, QString)));
}

// The behavior lives in the worker thread, so it is deleted through deleteLater rather than
// directly.
Machine::~Machine()
{
    if (behavior) {
        behavior->deleteLater();
        behavior = nullptr;
    }
    delete observer;
    observer = nullptr;
}

void Machine::onDeviceIdentified(QString machineName, QString firmwareVersion)
{
    identifiedName = machineName;
    identifiedVersion = firmwareVersion;
}

// Any previous behavior is discarded first. Only a name that maps to KestrelLaser gets the Kestrel
// behavior; every other name, an empty one included, gets Tanager. Timeouts and image paths are
// handed over before moveToThread, while the behavior still belongs to this thread. execute() is
// emitted only after the wiring is in place, so start() runs in the worker thread.
void Machine::onDeviceConnected(Device* device)
{
    if (behavior) {
        behavior->deleteLater();
        behavior = nullptr;
    }
    if (identifiedName.isEmpty() && device) {
        // Reported without an identification ahead of it: the device itself says what it is.
        identifiedName = device->machineName();
        identifiedVersion = device->firmwareVersion();
    }
    if (machineTypeFromName(identifiedName) == KestrelLaser) {
        behavior = new KestrelMachineBehavior(device);
        family = MachineFamily::Kestrel;
    } else {
        behavior = new TanagerMachineBehavior(device);
        family = MachineFamily::Tanager;
    }
    fwVersionText = identifiedVersion;
    // A version text that does not parse gives an empty QVersionNumber; fwVersionText still keeps
    // the raw text.
    fwVersion = QVersionNumber::fromString(identifiedVersion);
    behavior->setTimeouts(behaviorTimeouts);
    if (auto* camera = qobject_cast<KestrelMachineBehavior*>(behavior))
        camera->setFirmwareImages(stmImagePath, espImagePath);
    behavior->moveToThread(workerThread);
    wireBehavior(true);
    emit execute();
    emit connected();
}

// Setting family to None makes isConnected() false. programsSent and the state's count of taken
// programs are reset together, so isRunningProgram() compares counts from the same behavior.
void Machine::onDeviceDisconnected(Device*)
{
    program = QString(QLatin1String(""));
    originOffsetEnabled = false;
    originOffsetX = 0.0;
    originOffsetY = 0.0;
    config = MachineConfig(2);
    family = MachineFamily::None;
    // The next attachment learns its machine afresh.
    identifiedName.clear();
    identifiedVersion.clear();
    programsSent = 0; // the next behavior counts afresh, from a state of its own
    state.forgetProgramsTaken();
    emit disconnected();
    if (behavior) {
        // Unwired before deleteLater, so nothing the dying behavior emits reaches this object.
        wireBehavior(false);
        behavior->deleteLater();
        behavior = nullptr;
    }
}

// The seventeen connections between the facade and a behavior, made or removed in the same order.
void Machine::wireBehavior(bool attach)
{
    struct Wire {
        QObject* sender;
        const char* signal;
        QObject* receiver;
        const char* method;
    };
    // Attaching and detaching walk this one table, so a detach removes exactly the connections the
    // attach made. A processEnd from the behavior deletes it and quits the worker thread, and the
    // thread's finished() then deletes the thread object.
    const Wire wires[] = {
        { this, SIGNAL(execute()), behavior, SLOT(start()) },
        { workerThread, SIGNAL(finished()), workerThread, SLOT(deleteLater()) },
        { behavior, SIGNAL(processEnd()), behavior, SLOT(deleteLater()) },
        { behavior, SIGNAL(processEnd()), workerThread, SLOT(quit()) },
        { behavior, SIGNAL(processRateUpdate(qreal, qreal)), this, SIGNAL(processRateUpdated(qreal, qreal)) },
        { behavior, SIGNAL(sendGCodeFinish()), this, SLOT(sendGCodeFinished()) },
        { behavior, SIGNAL(machineStateUpdate(MachineState)), this, SLOT(machineStateUpdated(MachineState)) },
        { behavior, SIGNAL(machineConfigLoaded(MachineConfig)), this, SLOT(machineConfigUpdated(MachineConfig)) },
        { behavior, SIGNAL(captured(QImage)), this, SIGNAL(captured(QImage)) },
        { behavior, SIGNAL(firmwareUpdatedFinished(bool)), this, SIGNAL(firmwareUpdateFinished(bool)) },
        { this, SIGNAL(setPauseMode(bool)), behavior, SLOT(setPauseMode(bool)) },
        { this, SIGNAL(sendGCode(QString)), behavior, SLOT(executeGCode(QString)) },
        { this, SIGNAL(sendMaintenanceGCode(QString)), behavior, SLOT(executeMaintenance(QString)) },
        { this, SIGNAL(capture()), behavior, SLOT(captureRequest()) },
        { this, SIGNAL(loadMachineConfig()), behavior, SLOT(loadMachineConfig()) },
        { this, SIGNAL(setMachineConfig(MachineConfig)), behavior, SLOT(setMachineConfig(MachineConfig)) },
        { this, SIGNAL(firmwareUpdate()), behavior, SLOT(firmwareUpdate()) },
    };
    for (const Wire& wire : wires) {
        if (attach)
            connect(wire.sender, wire.signal, wire.receiver, wire.method);
        else
            disconnect(wire.sender, wire.signal, wire.receiver, wire.method);
    }
    // Beyond the table: download and frame progress.
    if (attach) {
        // These three use typed function-pointer connections and are undone with the same pairs.
        connect(behavior, &MachineBehavior::firmwareProgress, this, &Machine::firmwareProgress);
        connect(behavior, &MachineBehavior::captureProgress, this, &Machine::captureProgress);
        connect(behavior, &MachineBehavior::jobFailed, this, &Machine::jobFailed);
    } else {
        disconnect(behavior, &MachineBehavior::firmwareProgress, this, &Machine::firmwareProgress);
        disconnect(behavior, &MachineBehavior::captureProgress, this, &Machine::captureProgress);
        disconnect(behavior, &MachineBehavior::jobFailed, this, &Machine::jobFailed);
    }
}

// offsetProblem allows each axis within kMaxOffsetX or kMaxOffsetY in either direction. A valid
// offset goes to the behavior's setMachineConfig in the worker thread.
QString Machine::setWorkOffset(double x, double y)
{
    const QString problem = MachineConfig::offsetProblem(x, y);
    if (!problem.isEmpty())
        return problem;
    MachineConfig next(1);
    next.setOffset(x, y);
    emit setMachineConfig(next);
    return QString();
}

// This is the position rule: each value is rounded to the micrometre and must lie from 0 to the
// limit. For example, -0.0004 rounds to -0.0, which is not below zero, so it is accepted.
QString Machine::moveProblem(double x, double y)
{
    return MachineConfig::positionProblem(QStringLiteral("the move's"), x, y);
}

// Checks attachment first, then a running job, then range. G90 selects absolute mode and G53 G0 is
// a rapid move in machine coordinates; 12.5 is written as "12.5". Going through runMaintenance
// adds the M96 prelude and the origin rewriting.
QString Machine::moveTo(double x, double y)
{
    if (!isConnected())
        return QStringLiteral("no machine is attached");
    if (state.job() != JobState::None)
        return QStringLiteral("a job is running");
    const QString problem = moveProblem(x, y);
    if (!problem.isEmpty())
        return problem;
    runMaintenance(QStringLiteral("G90\nG53 G0 X%1 Y%2\n").arg(coordinateText(x), coordinateText(y)));
    return QString();
}

// The paths are stored for every later attachment. An attached Kestrel behavior lives in the
// worker thread, so it is updated by a queued call by name, which requires setFirmwareImages to be
// invokable there.
void Machine::setFirmwareImages(const QString& stmPath, const QString& espPath)
{
    stmImagePath = stmPath;
    espImagePath = espPath;
    if (auto* camera = qobject_cast<KestrelMachineBehavior*>(behavior)) {
        QMetaObject::invokeMethod(camera, "setFirmwareImages", Qt::QueuedConnection, Q_ARG(QString, stmPath),
            Q_ARG(QString, espPath));
    }
}

void Machine::sendGCodeFinished() { emit sendGCodeDidFinished(); }

// The safety signal is emitted on every update for as long as a program runs with the chiller not
// OK, not just once.
void Machine::machineStateUpdated(MachineState newState)
{
    state = newState;
    emit machineStateDidUpdated();
    if (newState.job() == JobState::Program && !newState.isChillerOk())
        emit stopProcessBySafetyWarning();
}

void Machine::machineConfigUpdated(MachineConfig newConfig)
{
    config = newConfig;
    emit machineConfigDidUpdated();
}

// Only when enabled, every "G30" in the text becomes: select G55, set its origin to the offset
// plus 5, then rapid to 0,0. An offset of (10, 20) gives "G55\nG10L2P1X15.00Y25.00\nG0X0Y0".
QString Machine::applyOriginOffset(QString gcode) const
{
    if (!originOffsetEnabled)
        return gcode;
    const QString origin = QStringLiteral("G55\nG10L2P1X%1Y%2\nG0X0Y0")
                               .arg(offsetText(originOffsetX + 5.0), offsetText(originOffsetY + 5.0));
    return gcode.replace(QStringLiteral("G30"), origin);
}

// With setM96Values(3, 4) this sends "~\nM96X3Y4". It goes through the maintenance path, which the
// behavior ignores while a program runs.
void Machine::sendM96Prelude()
{
    const QString prelude = QStringList { QStringLiteral("~"), QStringLiteral("M96X%1Y%2").arg(m96X).arg(m96Y) }.join(
        QLatin1Char('\n'));
    emit setPauseMode(false);
    emit sendMaintenanceGCode(prelude);
}

void Machine::setPaused(bool value) { emit setPauseMode(value); }

// Emits only when the text or the source really changes; the one-argument overload keeps the
// current source.
void Machine::setProgram(const QString& text, const QString& source)
{
    if (text == program && source == programFrom)
        return;
    program = text;
    programFrom = source;
    emit programChanged();
}

void Machine::setPlacement(const JobPlacement& placement)
{
    if (placement == jobPlacement)
        return;
    jobPlacement = placement;
    emit programChanged();
}

namespace {
const char kPlacedWithOffset[] = "is placed on the bed while the origin offset is on, which would move it a second "
                                 "time: turn the origin offset off, or run the job as designed";
}

// why is dereferenced on every path, so it must not be null. The limit is the attached family's,
// or the largest of all families when none is attached. A placed program does not get the origin
// rewriting, because placement is refused while the offset is on, so the rewriting would change
// nothing.
QString Machine::jobText(QString* why) const
{
    // Without a machine nothing goes anywhere; the queue's own check holds the attached machine's limit too.
    const GcodeProgram check = GcodeProgram::fromText(program, lineLimit(family));
    if (!check.isValid()) {
        *why = QStringLiteral("it %1").arg(check.reason());
        return QString();
    }
    if (jobPlacement.isIdentity()) {
        why->clear();
        return applyOriginOffset(check.sendText());
    }
    if (originOffsetEnabled) {
        *why = QStringLiteral("it %1").arg(QLatin1String(kPlacedWithOffset));
        return QString();
    }
    const PlacedProgram placed = Placement::place(check.sendText(), jobPlacement);
    if (!placed.problem.isEmpty()) {
        *why = QStringLiteral("it cannot be placed: %1").arg(placed.problem);
        return QString();
    }
    // The rewrite writes both coordinates of every move: a line may grow past what the machine takes.
    const GcodeProgram placedCheck = GcodeProgram::fromText(placed.text, lineLimit(family));
    if (!placedCheck.isValid()) {
        *why = QStringLiteral("it %1 once placed").arg(placedCheck.reason());
        return QString();
    }
    why->clear();
    return placedCheck.sendText();
}

// Checks run in this order: machine, program, running job, placement with offset, then empty
// bounds. The box is the unplaced program's bounds, framed at the placement. framed is written
// only when the frame was sent.
QString Machine::frameJob(QRectF* framed)
{
    if (!isConnected())
        return QStringLiteral("no machine is attached");
    if (program.isEmpty())
        return QStringLiteral("there is no program");
    if (state.job() != JobState::None)
        return QStringLiteral("a job is running");
    if (!jobPlacement.isIdentity() && originOffsetEnabled)
        return QStringLiteral("the job %1").arg(QLatin1String(kPlacedWithOffset));
    const QRectF box = Placement::designBounds(program);
    if (box.isNull())
        return QStringLiteral("the program moves nothing");
    const PlacedProgram frame = Placement::frame(box, jobPlacement);
    if (!frame.problem.isEmpty())
        return frame.problem;
    runMaintenance(frame.text);
    if (framed)
        *framed = box;
    return QString();
}

void Machine::setProgram(const QStringList& lines) { setProgram(lines.join(QLatin1Char('\n'))); }

void Machine::setM96Values(int x, int y)
{
    m96X = x;
    m96Y = y;
}

// Both limits are derived from each family's grant size through SerialManager::longestLine. With
// no family the larger one is used, so a check made before attachment passes any program that at
// least one family can take.
int Machine::lineLimit(MachineFamily which)
{
    const int camera = SerialManager::longestLine(KestrelMachineBehavior::kGrantBytes);
    const int older = SerialManager::longestLine(TanagerMachineBehavior::kGrantBytes);
    if (which == MachineFamily::Kestrel)
        return camera;
    if (which == MachineFamily::Tanager)
        return older;
    return std::max(camera, older);
}

// The refusal is kept in a member for programRefusal(); jobText clears it when the job is valid.
// programsSent rises before sendGCode, so isRunningProgram() is true before the next published
// state shows the job.
bool Machine::runProgram()
{
    const QString job = jobText(&refusal);
    if (job.isEmpty()) {
        qCWarning(lcMachine).noquote() << QStringLiteral("Program not run: %1").arg(refusal);
        return false;
    }
    sendM96Prelude();
    emit setPauseMode(false);
    ++programsSent;
    emit sendGCode(job);
    emit processRateUpdated(0.0, 0.0);
    emit jobStarted(job);
    return true;
}

// Every maintenance text gets the origin rewriting, so G30 is replaced here too.
void Machine::runMaintenance(const QString& gcode)
{
    sendM96Prelude();
    emit setPauseMode(false);
    emit sendMaintenanceGCode(applyOriginOffset(gcode));
}

void Machine::runMaintenance(const QStringList& lines) { runMaintenance(lines.join(QLatin1Char('\n'))); }

// Its text is rewritten twice; the second pass changes nothing, because the first leaves no "G30".
void Machine::moveToOrigin()
{
    emit setPauseMode(false);
    runMaintenance(applyOriginOffset(QStringLiteral("~\nG30\n")));
}

// The behavior treats any text containing '!' as a stop: it sets the job to None and does not
// count it as a program taken.
void Machine::stop()
{
    emit setPauseMode(false);
    emit sendGCode(QStringLiteral("!\n"));
}

// The check uses the published state's connection flag, not the family. When it is off, the offset
// is cleared and nothing is sent. On enable, moveToOrigin runs before the flag changes, so it
// still uses the previous setting. Then x = 10, y = 20 programs "G10L2P1X15.00Y25.00". On disable,
// G54 is selected again.
void Machine::setOriginOffset(bool enable, double x, double y)
{
    if (!state.isConnected()) {
        originOffsetEnabled = false;
        originOffsetX = 0.0;
        originOffsetY = 0.0;
        return;
    }
    if (enable) {
        moveToOrigin();
        originOffsetEnabled = true;
        originOffsetX = x;
        originOffsetY = y;
        runMaintenance(QStringLiteral("~\nG55\nG10L2P1X%1Y%2\nG0X0Y0\n").arg(offsetText(x + 5.0), offsetText(y + 5.0)));
    } else {
        originOffsetEnabled = false;
        originOffsetX = 0.0;
        originOffsetY = 0.0;
        runMaintenance(QStringLiteral("~\nG54\n"));
    }
}
