/*
 * Runs the polling loop shared by all families. start() runs in the worker thread: it builds the
 * serial manager with the configured waits, runs both family hooks and publishes once. update()
 * then polls and re-arms a single-shot-style 5 ms timer after each step. Each step polls the port
 * or resets it when closed, ends the job on a reported failure, checks progress about every second
 * and publishes the state about every 200 ms. The facade's queued slots hand G-code to the serial
 * manager and set the job state that these steps read.
 */
#include "machinebehavior.h"

#include "device.h"
#include "machinelog.h"
#include "serialmanager.h"

#include <QRegExp>
#include <QTimer>

namespace {
// The intervals are compared with elapsed() using ">", so each task runs slightly later than the
// number shown.
constexpr int kStepMs = 5;
constexpr int kProgressMs = 1000;
constexpr int kPublishMs = 200;
}

MachineBehavior::MachineBehavior(Device* port)
    : QObject(nullptr)
    , device(port)
{
    progressClock.start();
    publishClock.start();
}

MachineBehavior::~MachineBehavior()
{
    qCDebug(lcMachine) << "~MachineBehavior";
    if (serialManager)
        delete serialManager;
    if (updateTimer) {
        updateTimer->stop();
        delete updateTimer;
    }
}

int MachineBehavior::checkMachine() { return 0; }

void MachineBehavior::configureSerialManager()
{
    serialManager->setBufferCapacity(kGrantBytes);
    serialManager->setReadSize(254);
}

// The timeouts must already be set here. configureSerialManager runs only once serialManager
// exists. The timer is parented to this object, so it lives in the worker thread and is deleted
// with the behavior.
void MachineBehavior::start()
{
    serialManager = new SerialManager(device);
    serialManager->setStatusReplyBound(timeouts.statusReplyBoundMs);
    serialManager->setGrantStallBound(timeouts.grantStallMs);
    serialManager->setJobSilenceBound(timeouts.jobSilenceMs);
    updateTimer = new QTimer(this);
    configureSerialManager();
    state.setCheckResult(checkMachine());
    publishState();
    connect(updateTimer, SIGNAL(timeout()), this, SLOT(update()));
    update();
}

// The timer is stopped before the poll and re-armed after it, so the next step starts 5 ms after
// this one ends, even when a poll is slow.
void MachineBehavior::update()
{
    updateTimer->stop();
    pollStep();
    updateTimer->start(kStepMs);
}

void MachineBehavior::pollStep()
{
    if (portOpen()) {
        serialManager->poll();
        const QString failure = serialManager->takeJobFailure();
        if (!failure.isEmpty()) {
            state.setJob(JobState::None);
            emit jobFailed(failure);
        }
    } else {
        serialManager->reset();
        state.resetConnection();
        publishState();
    }
    runPeriodicTasks();
}

void MachineBehavior::runPeriodicTasks()
{
    if (progressClock.elapsed() > kProgressMs) {
        progressClock.restart();
        progressStep();
    }
    if (publishClock.elapsed() > kPublishMs) {
        publishClock.restart();
        publishState();
    }
}

// sendGCodeFinish fires once per queued text, when the queue first becomes empty. The job counts
// as done once processRate reaches 1.0.
void MachineBehavior::progressStep()
{
    if (waitingForFinish && serialManager->isQueueEmpty()) {
        waitingForFinish = false;
        emit sendGCodeFinish();
    }
    if (state.job() != JobState::None) {
        const qreal sendingRate = serialManager->sendingRate();
        const qreal processRate = serialManager->processRate();
        emit processRateUpdate(processRate, sendingRate);
        if (processRate >= 1.0)
            state.setJob(JobState::None);
    }
}

void MachineBehavior::publishState()
{
    // The connection state is 0 when the port is open and 1 otherwise.
    state.setConnectionState(portOpen() ? 0 : 1);
    state.setStatus(serialManager->status());
    emit machineStateUpdate(state);
}

bool MachineBehavior::portOpen() const { return device && device->isOpen(); }

void MachineBehavior::handOver(const QByteArray& bytes)
{
    if (serialManager)
        serialManager->deliver(bytes);
}

// A '!' anywhere in the text marks a stop. Every other text counts as a program taken, which
// matches the facade's programsSent.
void MachineBehavior::executeGCode(QString gcode)
{
    const bool stop = gcode.contains(QLatin1Char('!'));
    serialManager->setPause(false);
    serialManager->queue_gcode_line(std::move(gcode));
    waitingForFinish = true;
    state.setJob(stop ? JobState::None : JobState::Program);
    if (!stop)
        state.countProgramTaken();
}

// Refused silently while a program runs. S followed by digits becomes S0, so "G1X5S800" goes out
// as "G1X5S0"; the added "~\nS0\n" prefix also zeroes the power before the text.
void MachineBehavior::executeMaintenance(QString gcode)
{
    if (state.job() == JobState::Program)
        return; // a G-code job is running
    // Maintenance moves the head with the laser off: every power word becomes zero.
    gcode.replace(QRegExp(QStringLiteral("S[0-9]+")), QStringLiteral("S0"));
    gcode.prepend(QStringLiteral("~\nS0\n"));
    serialManager->setPause(false);
    serialManager->queue_gcode_line(gcode);
    waitingForFinish = true;
    state.setJob(JobState::Maintenance);
}

void MachineBehavior::setPauseMode(bool value) { serialManager->setPause(value); }

void MachineBehavior::loadMachineConfig() { }

void MachineBehavior::setMachineConfig(MachineConfig) { }

void MachineBehavior::captureRequest() { }

void MachineBehavior::firmwareUpdate() { }
