#pragma once

// A burn-and-check of the chain from camera to laser, without a window or a machine: the marks for an area
// of scrap material, the program that burns them, each mark found in the corrected views before and after the
// burn, and the report of where each was seen against where the head was sent, with the camera-to-laser
// correction fitted to them and a picture of the errors. The caller captures the views and runs the program.
//
// The marks are crosses of two strokes 3 mm long, laid on a grid of at least 4 x 3 with centres at least
// 15 mm apart, so that each mark's search window (5 mm around where the head is sent, plus the mark) holds no
// other mark. The views are best made at 8 px/mm: the camera's own 5 px/mm or so, sampled finely enough that
// a 0.4 mm stroke spans several pixels; views below 4 px/mm are refused. Finding 16 marks in two such views
// takes a few milliseconds (bench_accuracycheck).
//
// Every function only reads its inputs and holds no state: measure() may run on a worker thread.

#include "lasercorrectionfit.h"
#include "svgdesign.h"
#include "workareacorrection.h"
#include "workareasettings.h"

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <opencv2/core.hpp>
#include <vector>

// One mark: where the head was sent and where the camera saw it burnt.
struct MarkResult {
    QPointF target; // machine mm
    bool found = false;
    QPointF seen; // machine mm; only when found
    QPointF error; // seen - target, mm; only when found
    QString problem; // why it was not found, naming the mark; empty when found
    double errorMm() const;
};

// What a check measured.
struct AccuracyReport {
    // Why nothing was looked for (a view or the targets refused), naming the input; empty when the marks were
    // looked for. The rest is filled in only then.
    QString problem;
    std::vector<MarkResult> marks; // in the order of the targets
    int found = 0;
    // Over the marks found, in mm; 0 when none was found. The 95th percentile interpolates linearly between
    // the two nearest ranks (AccuracyCheck::percentile).
    double largestMm = 0;
    int largestIndex = -1; // into marks
    double percentile95Mm = 0;
    double rmsMm = 0;
    // The correction fitted to the marks found (fit.ok), about the work area's centre; with fewer than three
    // quarters of the marks found, or fewer than 6, no fit is tried and fit.problem says so.
    LaserFit fit;
};

class AccuracyCheck {
public:
    static constexpr double kMarkMm = 3.0; // each stroke of a cross
    static constexpr double kSearchMm = 5.0; // how far from where the head was sent a mark is looked for
    // Half the side of the square searched around each mark: the search, half a mark, a millimetre to spare.
    static constexpr double kWindowHalfMm = kSearchMm + kMarkMm / 2 + 1.0;
    // Mark centres at least this far apart, so that no search window reaches another mark.
    static constexpr double kMinPitchMm = 2 * kWindowHalfMm;
    // From the area's edges to the nearest mark centre: half a mark and a millimetre of material around it.
    static constexpr double kInsetMm = kMarkMm / 2 + 1.0;
    static constexpr int kDefaultColumns = 4;
    static constexpr int kDefaultRows = 4;
    static constexpr int kMaxSide = 20; // marks along either side of the grid
    static constexpr double kViewScale = 8.0; // px/mm recommended for the views
    static constexpr double kMinViewScale = 4.0;

    // Why area (machine mm: x, y its smallest X and Y, then width and height) cannot take a grid of columns x
    // rows marks: not finite, not a positive size, not inside the work area of settings, too few or too many
    // marks (at least 4 x 3 either way round, at most 20 a side), or too small for marks that far apart.
    // Empty when it can.
    static QString areaProblem(const QRectF& area, const WorkAreaSettings& settings,
        int columns = kDefaultColumns, int rows = kDefaultRows);
    // The mark centres, spread evenly from kInsetMm inside the area's edges; row by row from the area's top
    // (largest Y), each row from left to right. Empty, with the reason in problem, when areaProblem()
    // refuses.
    static std::vector<QPointF> markPositions(const QRectF& area, const WorkAreaSettings& settings,
        int columns = kDefaultColumns, int rows = kDefaultRows, QString* problem = nullptr);

    // The G-code that burns a cross at each mark, in the order given: G90 G21, then for each stroke (the
    // horizontal one left to right, then the vertical one bottom to top, each passes times) a rapid move to
    // its start, M4 (dynamic power) or M3 with the power S, a G1 at the feed F, M5; at the end the head parks
    // at the corner of the travel furthest from the marks, out of the camera's way. Empty, with the reason in
    // problem, for settings that cannot burn (power 1 to 1000, feed 1 to 100000 mm/min, passes 1 to 100), no
    // marks, more than 400, or a mark that is not finite or whose strokes leave the machine's travel.
    static QString program(
        const std::vector<QPointF>& marks, const SvgJobSettings& settings, QString* problem);

    // Each target's mark found in the views before and after the burn, both as correction.apply() gives them
    // (8-bit, 3 or 4 channels, the correction's view size); only the correction's mapping between view pixels
    // and machine millimetres is used, so it need not hold a fit. Views that cannot be used, a scale below
    // kMinViewScale, no targets or a target that is not finite: the report's problem says why.
    static AccuracyReport measure(const cv::Mat& beforeView, const cv::Mat& afterView,
        const WorkAreaCorrection& correction, const std::vector<QPointF>& targets);
    // The report's figures and fit for marks already looked for, the correction about centre (the work area's
    // centre for a check).
    static AccuracyReport summarize(const std::vector<MarkResult>& marks, QPointF centre);

    // The picture of the errors (AccuracyPicture::draw): the part of afterView around the report's marks,
    // each target marked, each error an arrow exaggerated times exaggeration, the largest highlighted, the
    // marks not found crossed out, and a legend. Null, with the reason in problem, when it cannot be drawn.
    static QImage picture(const AccuracyReport& report, const cv::Mat& afterView,
        const WorkAreaCorrection& correction, double exaggeration = 10.0, QString* problem = nullptr);

    // The report in lines of text, as a tool prints it: every mark, then the figures and the fit.
    static QStringList describe(const AccuracyReport& report);

    // The value below which fraction (0 to 1) of values lie, interpolated linearly between the two nearest
    // ranks: with v[0..n-1] sorted, h = fraction * (n - 1) and k = floor(h), it is
    //     v[k] + (h - k) * (v[k + 1] - v[k]).
    // For 16 marks the 95th percentile lies a quarter of the way from the second largest to the largest.
    // 0 for no values.
    static double percentile(std::vector<double> values, double fraction);

    // Why two views cannot be measured under correction, naming the view and the reason; empty when they can.
    static QString viewsProblem(
        const cv::Mat& beforeView, const cv::Mat& afterView, const WorkAreaCorrection& correction);
};
