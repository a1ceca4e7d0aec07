#pragma once

// The markers looked for in camera frames on a worker thread, one frame at a time, keeping the work area's
// correction up to date with them: a frame that comes while one is looked at is kept as the latest and only
// counted; a look made under a correction that has been replaced meanwhile is dropped, and the latest frame
// looked at again under the new one. A good fit is adopted (its table built on the worker thread too) when
// there is no fit yet, when the markers have drifted from the fit in use, or when a refit was asked.

#include "workareacorrection.h"

#include <QFutureWatcher>
#include <QMetaType>
#include <QObject>
#include <memory>
#include <opencv2/core.hpp>

// What one look at the markers found.
struct MarkerMeasurement {
    WorkAreaFit fit;
    double drift = 0; // the correction in use against the markers found (WorkAreaCorrection::errorAgainst)
    // The correction built from the fit when it was adopted (it is then correction()); null otherwise.
    std::shared_ptr<const WorkAreaCorrection> adopted;
};
Q_DECLARE_METATYPE(MarkerMeasurement)

class MarkerMeasuring : public QObject {
    Q_OBJECT
public:
    // Starts with a correction of the default placement and no lens, without a fit.
    explicit MarkerMeasuring(QObject* parent = nullptr);
    // Waits for a look under way: it ends by itself within a fraction of a second.
    ~MarkerMeasuring() override;

    // Frames are looked at under this correction from now on (a new placement or lens): a look under way is
    // dropped when it ends, and a refit asked is forgotten. The latest frame is looked at under it at once,
    // or as soon as the look under way ends.
    void setCorrection(std::shared_ptr<const WorkAreaCorrection> correction);
    // The correction in use: the one set, or the one adopted from a fit since.
    const std::shared_ptr<const WorkAreaCorrection>& correction() const { return current; }
    // The next look adopts a good fit whatever the drift; asked until a fit is adopted.
    void refit() { refitAsked = true; }

    // A raw frame, as WorkAreaCorrection::measure() takes it, kept as the latest: looked at at once, or, while
    // a look is under way, only counted.
    void submit(const cv::Mat& frame);
    const cv::Mat& latestFrame() const { return latest; }

    // True from the start of a look until its result is taken: a look that has ended on its thread but not
    // yet been taken still counts, so that a new one cannot replace its result.
    bool isMeasuring() const { return underWay; }
    // Frames that came while a look was under way and were not looked at.
    int skipped() const { return skippedFrames; }

signals:
    // A look under the correction still in use has ended; when its fit was adopted, correction() is the
    // adopted one already.
    void measured(const MarkerMeasurement& result);

private:
    struct Look;

    void start();
    void ended();

    std::shared_ptr<const WorkAreaCorrection> current;
    int generation = 0; // raised with each new correction; a look under an older one is dropped
    bool refitAsked = false;
    cv::Mat latest; // shared with a look running on it
    bool underWay = false;
    int skippedFrames = 0;
    QFutureWatcher<std::shared_ptr<Look>> watcher;
};
