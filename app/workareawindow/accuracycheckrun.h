#pragma once

// One burn-and-check on the attached machine, step by step without blocking the window: a frame before, the
// marks burnt as a job, a frame after the machine has carried out the last line, the marks found and the
// report made. The facade's own job (program, source and placement) is put back at the end, however it ends.
// It stores nothing: the owner decides what to do with the fit.

#include "accuracycheck.h"
#include "jobplacement.h"
#include "lensmodel.h"
#include "svgdesign.h"
#include "workareacorrection.h"
#include "workareasettings.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QTimer>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

class Machine;

class AccuracyCheckRun : public QObject {
    Q_OBJECT
public:
    // How long a step may take before the check gives up: a frame, and the marks' job.
    static constexpr int kFrameTimeoutMs = 60000;
    static constexpr int kJobTimeoutMs = 600000;

    explicit AccuracyCheckRun(QObject* parent = nullptr);
    ~AccuracyCheckRun() override;

    // Why a check of area on machine with these settings cannot start (no machine, not the camera machine, a
    // job running, the origin offset on, an area or burning settings the marks refuse), or empty; the marks
    // and their program are made when it can.
    QString problem(Machine* machine, const WorkAreaSettings& settings, const QRectF& area,
        const SvgJobSettings& burning);
    // Starts a check that problem() allowed for the same arguments; false when it did not.
    bool start(Machine* machine, const WorkAreaSettings& settings, const LensModel& lens, const QRectF& area,
        const SvgJobSettings& burning);
    bool isRunning() const { return step != Step::Idle; }
    // Stops the machine and ends the check (failed with "stopped").
    void cancel();

    const std::vector<QPointF>& marks() const { return targets; }

signals:
    // What it is doing, in words.
    void progress(const QString& text);
    // The check ended: the report (its problem, or fit.problem, say what went wrong when it did) and the error
    // picture (null when none could be drawn); failure is non-empty when the check could not measure at all.
    void finished(const AccuracyReport& report, const QImage& picture, const QString& failure);

private:
    enum class Step { Idle, Before, Burning, After };
    void frameArrived(const QImage& frame);
    void jobProgress(double processRate);
    void fail(const QString& why);
    void finish(const AccuracyReport& report, const QImage& picture, const QString& failure);
    void requestFrame();

    Step step = Step::Idle;
    QPointer<Machine> machine;
    std::unique_ptr<WorkAreaCorrection> correction;
    std::vector<QPointF> targets;
    QString marksProgram;
    cv::Mat before;
    bool jobSeenRunning = false;
    QTimer deadline;
    // The facade's job, put back at the end.
    QString savedProgram;
    QString savedSource;
    JobPlacement savedPlacement;
    std::vector<QMetaObject::Connection> connections;
};
