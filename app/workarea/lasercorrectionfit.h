#pragma once

// The camera-to-laser correction fitted to marks burnt by a check: where the head was sent (targets) against
// where the camera saw each mark, by least squares, about a fixed centre. Shift and turn always; the scale
// only when the marks show it, by this rule:
//
//   the scale is fitted when (1) it differs from 1 by more than three of its standard errors (the noise the
//   marks' residual gives it, over their spread about their middle), (2) fitting it lowers the root mean
//   square residual by at least a tenth, and (3) it moves the mark furthest from the marks' middle by at
//   least 0.02 mm, about what a view of 8 px/mm can locate; otherwise the scale is 1.
//
// (1) alone would take a scale off noise-free marks that changes nothing a user could see; (2) keeps a scale
// that only trades one mark's error for another's.

#include "lasercorrection.h"

#include <QPointF>
#include <QString>
#include <vector>

// One fit and what it leaves.
struct LaserFit {
    bool ok = false;
    QString problem; // why there is no correction, in words; empty when ok
    // Head at target burns at correction.burntAt(target); about the centre given. Filled in when the marks
    // could be fitted at all, also when it is refused as beyond any laser's error (see problem).
    LaserCorrection correction;
    bool scaleFitted = false;
    double scaleStandardError = 0; // of the scale that was fitted or tried
    double rigidRmsMm = 0; // residual of shift and turn alone
    double similarityRmsMm = 0; // residual with the scale too
    // What the correction chosen leaves: the largest and the root mean square distance between where each
    // mark was seen and where the correction says the head burns.
    double residualLargestMm = 0;
    double residualRmsMm = 0;
};

class LaserCorrectionFit {
public:
    // The least a scale must move the furthest mark to be fitted (rule (3) above).
    static constexpr double kScaleVisibleMm = 0.02;
    // Marks closer together than this (root mean square distance from their middle) cannot tell a turn.
    static constexpr double kMinSpreadMm = 5.0;

    // targets and seen pair up by index (machine mm); at least three pairs, all finite.
    static LaserFit fit(
        const std::vector<QPointF>& targets, const std::vector<QPointF>& seen, QPointF centre);
};
