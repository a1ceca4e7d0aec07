/*
 * Runs one marker look at a time on a worker thread and keeps the correction in use up to date
 * from its result. Each look carries copies of the correction, the latest frame, the current
 * generation and the refit flag. On the worker it measures, then builds and adopts a new
 * correction when the fit qualifies. Back on the owner's thread, ended() drops a look whose
 * generation is out of date and starts another, or installs its adopted correction and emits
 * measured.
 */
#include "markermeasuring.h"

#include <QtConcurrent/QtConcurrentRun>

// One look, with the correction's generation it was made under.
struct MarkerMeasuring::Look {
    int generation = 0;
    bool forced = false;
    MarkerMeasurement measurement;
};

MarkerMeasuring::MarkerMeasuring(QObject* parent)
    : QObject(parent)
    , current(std::make_shared<const WorkAreaCorrection>(WorkAreaSettings(), LensModel::none()))
{
    qRegisterMetaType<MarkerMeasurement>();
    connect(&watcher, &QFutureWatcherBase::finished, this, &MarkerMeasuring::ended);
}

MarkerMeasuring::~MarkerMeasuring() { watcher.waitForFinished(); }

void MarkerMeasuring::setCorrection(std::shared_ptr<const WorkAreaCorrection> correction)
{
    current = std::move(correction);
    // A look already running keeps the old generation, so ended() drops its result and looks again
    // under this correction.
    ++generation;
    refitAsked = false;
    if (!latest.empty() && !underWay)
        start();
}

void MarkerMeasuring::submit(const cv::Mat& frame)
{
    latest = frame;
    if (underWay)
        ++skippedFrames;
    else
        start();
}

void MarkerMeasuring::start()
{
    // Everything the worker uses is copied here, so the owner can change its members while the
    // look runs.
    const std::shared_ptr<const WorkAreaCorrection> correction = current;
    const cv::Mat frame = latest;
    const int forGeneration = generation;
    const bool forced = refitAsked;
    underWay = true;
    watcher.setFuture(QtConcurrent::run([correction, frame, forGeneration, forced] {
        auto look = std::make_shared<Look>();
        look->generation = forGeneration;
        look->forced = forced;
        MarkerMeasurement& result = look->measurement;
        result.fit = correction->measure(frame);
        result.drift = correction->errorAgainst(result.fit);
        // A new correction is built only from a good fit, and only when a refit was asked, none is
        // fitted yet, or the drift exceeds kDriftPx.
        if (result.fit.ok && (forced || !correction->hasFit() || result.drift > WorkAreaCorrection::kDriftPx)) {
            // A correction of its own: the one in use stays untouched while the owner applies it.
            auto next = std::make_shared<WorkAreaCorrection>(
                correction->settings(), correction->lens(), correction->scale());
            if (next->adopt(result.fit))
                result.adopted = next;
        }
        return look;
    }));
}

void MarkerMeasuring::ended()
{
    underWay = false;
    const std::shared_ptr<Look> look = watcher.result();
    if (!look || look->generation != generation) {
        if (!latest.empty())
            start(); // the correction changed meanwhile: look again under the new one
        return;
    }
    if (look->measurement.adopted) {
        current = look->measurement.adopted;
        ++generation;
        // Only a look that carried the refit request clears it; a refit asked after a look started
        // without one stays asked.
        if (look->forced)
            refitAsked = false;
    }
    emit measured(look->measurement);
}
