#pragma once

// Where a burnt stroke lies in the work-area view, found from the picture alone: the grey values along a
// short line across the stroke, and the centre of their darkness against the material around them.

#include "workareacorrection.h"

#include <QPointF>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <utility>
#include <vector>

namespace burnprofile {
inline float greyAt(const cv::Mat& grey, QPointF view)
{
    cv::Mat one;
    cv::getRectSubPix(grey, cv::Size(1, 1), cv::Point2f(float(view.x()), float(view.y())), one, CV_32F);
    return one.at<float>(0, 0);
}

// How far along the unit normal, in millimetres, the darkness of a stroke across the point lies (within 2 mm
// either way); none when the profile shows no burn (nothing darker by far than the material 1.5 mm out).
inline std::optional<double> offsetAcross(const cv::Mat& grey, const WorkAreaCorrection& correction, QPointF at,
    QPointF normal)
{
    std::vector<std::pair<double, float>> profile;
    float ground = 0;
    for (double s = -2.0; s <= 2.0001; s += 0.05) {
        const float g = greyAt(grey, correction.viewFromMachine(at + normal * s));
        profile.emplace_back(s, g);
        if (std::abs(s) > 1.5)
            ground = std::max(ground, g);
    }
    double sum = 0, weighted = 0;
    float darkest = 255;
    for (const auto& [s, g] : profile) {
        darkest = std::min(darkest, g);
        const double w = std::max(0.0, double(ground - g) - 40.0);
        sum += w;
        weighted += w * s;
    }
    if (darkest > ground - 80 || sum <= 0)
        return std::nullopt;
    return weighted / sum;
}
} // namespace burnprofile
