#pragma once

// The picture of a burn-and-check's errors, for the user to judge at a glance: the after view around the
// marks, where the head was sent (a blue cross), each error drawn as an orange arrow from there, exaggerated
// by a stated factor, the largest in red with a ring, the marks not found crossed out in magenta, and a
// legend under the picture with the factor, the largest and the 95th-percentile error. Text is 14 px high.

#include <QColor>
#include <QImage>
#include <QString>
#include <opencv2/core.hpp>

struct AccuracyReport;
class WorkAreaCorrection;

class AccuracyPicture {
public:
    static constexpr int kTextPx = 14;
    // The picture is enlarged to at least this width, so that the legend has room.
    static constexpr int kMinWidth = 640;
    static constexpr double kMaxExaggeration = 1000.0;

    static QColor targetColour() { return QColor(0, 110, 255); }
    static QColor arrowColour() { return QColor(255, 140, 0); }
    static QColor largestColour() { return QColor(230, 0, 0); }
    static QColor notFoundColour() { return QColor(255, 0, 255); }

    // afterView as AccuracyCheck::measure() took it, under the same correction; exaggeration above 0, at most
    // kMaxExaggeration. Null, with the reason in problem, for a report without marks, a view of another size
    // or type, an exaggeration out of range, or without a GUI application (text needs its fonts; the
    // offscreen platform is enough).
    static QImage draw(const AccuracyReport& report, const cv::Mat& afterView,
        const WorkAreaCorrection& correction, double exaggeration, QString* problem);

    // The picture's pixel where a view pixel lands, for a picture draw() made of that report, correction and
    // exaggeration (the crop, which holds every arrow, and the enlargement it chose).
    static QPointF pictureFromView(const AccuracyReport& report, const WorkAreaCorrection& correction,
        QPointF viewPx, double exaggeration);
};
