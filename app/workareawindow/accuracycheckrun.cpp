/*
 * Drives one check as a state machine: Idle, then Before, Burning and After, then back to Idle. In
 * Before, the requested frame fixes the view and is corrected, then the machine's program and
 * placement are swapped for the marks and run. In Burning, the process rate ending at 1.0 moves
 * the check to After, where a second frame is corrected and compared with the first to make the
 * report. Every end passes through finish, which drops the machine connections, stops the one
 * deadline timer and emits finished.
 */
#include "accuracycheckrun.h"

#include "machine.h"
#include "mirabel.h"

AccuracyCheckRun::AccuracyCheckRun(QObject* parent)
    : QObject(parent)
{
    // A single timer guards every wait. requestFrame restarts it for a minute and the burn step
    // for ten; at timeout the step picks the message, with Before and After both giving the frame
    // message.
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, this, [this] {
        if (step == Step::Burning && machine)
            machine->stop();
        fail(step == Step::Burning ? QStringLiteral("the marks' job did not end within 10 minutes")
                                   : QStringLiteral("no frame came from the camera within a minute"));
    });
}

// Cancelling here stops a burn still running when the run is destroyed.
AccuracyCheckRun::~AccuracyCheckRun()
{
    if (isRunning())
        cancel();
}

// The checks run in order and the first refusal is returned. Refusing while running comes first,
// so the running check's targets and program are never overwritten.
QString AccuracyCheckRun::problem(
    Machine* m, const WorkAreaSettings& settings, const QRectF& area, const SvgJobSettings& burning)
{
    if (isRunning())
        return QStringLiteral("a check is under way");
    if (!m || !m->isConnected())
        return QStringLiteral("no machine is attached");
    if (m->machineFamily() != MachineFamily::Kestrel)
        return QStringLiteral("the machine attached has no camera");
    if (m->isRunningProgram() || m->machineState().job() == JobState::Program)
        return QStringLiteral("a job is running");
    if (m->isOriginOffsetEnabled())
        return QStringLiteral("the origin offset is on, which would move the marks from where they are looked "
                              "for: turn it off in the console");
    QString why;
    // An empty list means markPositions refused, with its reason in why.
    targets = AccuracyCheck::markPositions(
        area, settings, AccuracyCheck::kDefaultColumns, AccuracyCheck::kDefaultRows, &why);
    if (targets.empty())
        return why;
    marksProgram = AccuracyCheck::program(targets, burning, &why);
    if (marksProgram.isEmpty())
        return why;
    const QString settingsProblem = settings.problem();
    if (!settingsProblem.isEmpty())
        return settingsProblem;
    return QString();
}

bool AccuracyCheckRun::start(Machine* m, const WorkAreaSettings& settings, const LensModel& lens, const QRectF& area,
    const SvgJobSettings& burning)
{
    // The marks are rebuilt from these arguments, so they match this call even if problem was last
    // asked with others.
    if (!problem(m, settings, area, burning).isEmpty())
        return false;
    machine = m;
    // Each check builds a fresh correction from its own settings and lens.
    correction = std::make_unique<WorkAreaCorrection>(settings, lens, AccuracyCheck::kViewScale);
    before.release();
    jobSeenRunning = false;
    // The connections are kept so that finish drops exactly these, leaving other links to the
    // machine alone.
    connections.push_back(connect(machine, &Machine::captured, this, &AccuracyCheckRun::frameArrived));
    connections.push_back(connect(machine, &Machine::processRateUpdated, this,
        [this](qreal processRate, qreal) { jobProgress(processRate); }));
    connections.push_back(connect(machine, &Machine::jobFailed, this, [this](const QString& reason) {
        if (step == Step::Burning)
            fail(QStringLiteral("the marks' job failed: %1").arg(reason));
    }));
    connections.push_back(connect(machine, &Machine::disconnected, this,
        [this] { fail(QStringLiteral("the machine went away")); }));
    // The step must be Before before the frame is requested, because frameArrived ignores frames
    // in any other step.
    step = Step::Before;
    emit progress(QStringLiteral("Taking a frame before the marks are burnt…"));
    requestFrame();
    return true;
}

void AccuracyCheckRun::requestFrame()
{
    // The deadline starts before the request, so a frame delivered during requestCapture itself is
    // not followed by a restart that would replace the job's deadline.
    deadline.start(kFrameTimeoutMs);
    machine->requestCapture();
}

void AccuracyCheckRun::frameArrived(const QImage& frame)
{
    if (step != Step::Before && step != Step::After)
        return; // a frame of the capture loop while the marks burn: not wanted
    if (frame.isNull()) {
        fail(QStringLiteral("the camera sent an empty frame"));
        return;
    }
    const cv::Mat raw = Mirabel::QImageToCvMat(frame.convertToFormat(QImage::Format_RGB32), true);
    if (step == Step::Before) {
        // The view is fixed from this frame, and a failed adopt ends the check with the fit's
        // reason when it has one.
        const WorkAreaFit fit = correction->measure(raw);
        if (!correction->adopt(fit)) {
            fail(fit.problem.isEmpty() ? QStringLiteral("the view could not be made") : fit.problem);
            return;
        }
        before = correction->apply(raw);
        if (before.empty()) {
            fail(QStringLiteral("the frame could not be corrected into the work area"));
            return;
        }
        // These are what finish writes back once the step has reached Burning or After.
        savedProgram = machine->programText();
        savedSource = machine->programSource();
        savedPlacement = machine->placement();
        machine->setPlacement(JobPlacement());
        machine->setProgram(marksProgram, QStringLiteral("the accuracy check's marks"));
        if (!machine->runProgram()) {
            fail(QStringLiteral("the marks' job was not started: %1").arg(machine->programRefusal()));
            return;
        }
        step = Step::Burning;
        // The job deadline is 600000 ms, the ten minutes the timeout message names.
        deadline.start(kJobTimeoutMs);
        emit progress(QStringLiteral("Burning %1 marks…").arg(targets.size()));
        return;
    }
    deadline.stop();
    const cv::Mat after = correction->apply(raw);
    if (after.empty()) {
        fail(QStringLiteral("the frame after the burn could not be corrected into the work area"));
        return;
    }
    const AccuracyReport report = AccuracyCheck::measure(before, after, *correction, targets);
    QString why;
    // The picture is drawn only for a report without a problem.
    const QImage picture = report.problem.isEmpty()
        ? AccuracyCheck::picture(report, after, *correction, 10.0, &why)
        : QImage();
    // A report problem is passed as the failure, so the dialog shows it as a failed check.
    finish(report, picture, report.problem);
}

// Negative rates are ignored. For example, updates of 0.4 and then 1.0 during Burning move the
// check to After and request a frame under the frame deadline.
void AccuracyCheckRun::jobProgress(double processRate)
{
    if (step != Step::Burning || processRate < 0)
        return;
    if (processRate > 0)
        jobSeenRunning = true;
    if (!(jobSeenRunning && processRate >= 1.0))
        return;
    step = Step::After;
    emit progress(QStringLiteral("Taking a frame of the marks…"));
    requestFrame();
}

void AccuracyCheckRun::cancel()
{
    if (!isRunning())
        return;
    if (step == Step::Burning && machine)
        machine->stop();
    fail(QStringLiteral("stopped"));
}

// Ignoring calls while idle gives one finished per check, even when a timeout and a disconnect
// both follow.
void AccuracyCheckRun::fail(const QString& why)
{
    if (!isRunning())
        return;
    AccuracyReport none;
    none.problem = why;
    finish(none, QImage(), why);
}

void AccuracyCheckRun::finish(const AccuracyReport& report, const QImage& picture, const QString& failure)
{
    // This must be read before the step is reset.
    const bool burnt = step == Step::Burning || step == Step::After;
    // The step is reset and the cleanup done before the emit, so handlers of finished see an idle
    // run and may start another check.
    step = Step::Idle;
    deadline.stop();
    for (const QMetaObject::Connection& connection : connections)
        disconnect(connection);
    connections.clear();
    if (burnt && machine) {
        machine->setProgram(savedProgram, savedSource);
        machine->setPlacement(savedPlacement);
    }
    emit finished(report, picture, failure);
}
