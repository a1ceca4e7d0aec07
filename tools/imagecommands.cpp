// The image commands: undistort, rectify, binarize and trace, files in and files out, no machine.

#include "toolsupport.h"

#include "fisheye.h"
#include "lensmodel.h"
#include "mirabel.h"
#include "outlines.h"
#include "picturefile.h"
#include "rectify.h"
#include "shapetracing.h"
#include "workareacorrection.h"

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <opencv2/core.hpp>

namespace Tool {
namespace {
// Above this reprojection error (root mean square over the six markers, camera pixels) a rectification is
// judged wrong: a good fit of a corrected picture stays well under 1 px, and the common faults land far
// above (a raw fisheye frame about 4 px, rows mixed by a rolled camera hundreds).
constexpr double kPoorFitPx = 2.0;

// The image commands: files in, files out, no machine. The options are checked before the picture is read,
// the picture before any routine runs, and every output is written whole or reported.
int imageCommand(const Invocation& invocation, const LensModel* lens)
{
    const QCommandLineParser& parser = invocation.parser;
    const ToolOptions& options = invocation.options;
    const QStringList& words = invocation.words;
    const QString command = words.first();
    const QString out = words[2];
    double scale = 0, height = 0, mmPerPixel = 0;
    int levels = 0;
    if (command == QLatin1String("rectify")) {
        bool okScale = false, okHeight = false;
        scale = parser.value(options.scale).toDouble(&okScale);
        height = parser.value(options.height).toDouble(&okHeight);
        if (!okScale || !okHeight || !std::isfinite(height))
            return usage(QStringLiteral("--scale and --height take numbers."));
        if (!std::isfinite(scale) || scale <= 0)
            return usage(QStringLiteral("--scale takes a positive number of pixels per millimetre."));
        // The sides as rectification computes them.
        const int width = int(std::trunc(300.0f * float(scale)));
        const int rows = int(std::trunc(198.0f * float(scale)));
        if (width < 1 || rows < 1) {
            return usage(QStringLiteral("--scale %1 is refused: it gives a %2 x %3 picture of the 300 x 198 mm work "
                                        "area; at least 1/198 pixel per millimetre (0.00506) is needed for one row.")
                             .arg(parser.value(options.scale))
                             .arg(width)
                             .arg(rows));
        }
        if (double(width) * rows > Rectification::kMaxOutputPixels) {
            return usage(QStringLiteral("--scale %1 is refused: it gives a %2 x %3 picture, beyond the 100 megapixels "
                                        "rectification makes.")
                             .arg(parser.value(options.scale))
                             .arg(width)
                             .arg(rows));
        }
    } else if (command == QLatin1String("trace")) {
        bool okLevels = false;
        levels = parser.value(options.levels).toInt(&okLevels);
        bool okMm = true;
        if (parser.isSet(options.mm))
            mmPerPixel = parser.value(options.mm).toDouble(&okMm);
        if (!okLevels || !okMm || !std::isfinite(mmPerPixel) || mmPerPixel < 0)
            return usage(QStringLiteral("--levels takes a whole number and --mm-per-pixel a positive number."));
    }

    QString problem;
    bool unreadable = false;
    const QImage input = PictureFile::load(words[1], &problem, &unreadable);
    if (input.isNull()) {
        complain(problem);
        return unreadable ? 2 : 1;
    }
    const auto outOfMemory = [&] {
        complain(QStringLiteral("%1 failed: there is not enough memory for %2 (%3 x %4 pixels).")
                     .arg(command, words[1])
                     .arg(input.width())
                     .arg(input.height()));
        return 1;
    };
    try {
        if (command == QLatin1String("undistort") || command == QLatin1String("binarize")) {
            const cv::Mat pixels = PictureFile::toMat(input);
            if (pixels.empty())
                return outOfMemory();
            if (lens && command == QLatin1String("undistort")) {
                const QString why = lens->frameProblem(pixels);
                if (!why.isEmpty()) {
                    complain(QStringLiteral("Cannot undistort %1: %2.").arg(words[1], why));
                    return 1;
                }
            }
            const QImage result = Mirabel::cvMatToQImage(command == QLatin1String("undistort")
                    ? (lens ? lens->undistort(pixels).clone() : undistortFisheye(pixels))
                    : binarizeOtsu(pixels));
            if (result.isNull())
                return outOfMemory();
            return saveImage(result, out) ? 0 : 1;
        }
        if (command == QLatin1String("rectify")) {
            const QImage colour = input.convertToFormat(QImage::Format_RGB32);
            if (colour.isNull())
                return outOfMemory();
            bool ok = false;
            RectificationReport report;
            const QImage result = rectifyImage(colour, scale, height, ok, &report);
            if (!ok) {
                // Rectification's own line ("Failed.. Detected marker count:N") has no line end.
                std::cout << std::endl;
                complain(QStringLiteral("Rectification failed: %1 of 6 markers found; %2 shows the candidates.")
                             .arg(report.markersFound)
                             .arg(out));
                saveImage(result, out);
                return 1;
            }
            if (result.isNull())
                return outOfMemory();
            say(QStringLiteral("markers: 6, reprojection error rms %1 px, worst %2 px")
                    .arg(report.rmsErrorPx, 0, 'f', 3)
                    .arg(report.worstErrorPx, 0, 'f', 3));
            say(QStringLiteral("pose: rotation (%1, %2, %3), translation (%4, %5, %6)")
                    .arg(report.rvec[0], 0, 'f', 4).arg(report.rvec[1], 0, 'f', 4).arg(report.rvec[2], 0, 'f', 4)
                    .arg(report.tvec[0], 0, 'f', 1).arg(report.tvec[1], 0, 'f', 1).arg(report.tvec[2], 0, 'f', 1));
            if (!saveImage(result, out))
                return 1;
            if (report.rmsErrorPx > kPoorFitPx) {
                complain(QStringLiteral("The fit is poor: the markers lie %1 px (rms) from where the found pose puts "
                                        "them, more than %2 px, so %3 does not show the work area true to scale. "
                                        "The markers may have been taken in the wrong order (a camera rolled by more "
                                        "than about 15 degrees mixes their rows), or the picture was not undistorted "
                                        "first (run undistort on a raw camera frame).")
                             .arg(report.rmsErrorPx, 0, 'f', 1)
                             .arg(kPoorFitPx, 0, 'f', 1)
                             .arg(out));
                return 1;
            }
            return 0;
        }
        // trace
        const cv::Mat pixels = PictureFile::toMat(input);
        if (pixels.empty())
            return outOfMemory();
        // --tolerance is millimetres at the picture's scale: --mm-per-pixel when given, else the rectified
        // work area's default scale (the pictures traced are mostly rectified or scanned ones). The front's
        // quick trace of a bitmap reads it at the same scale.
        static_assert(EdgeTracing::kDefaultPixelsPerMm == WorkAreaCorrection::kDefaultScale,
            "trace reads --tolerance at one scale on both of its paths");
        const double pixelMm = mmPerPixel > 0 ? mmPerPixel : 1.0 / WorkAreaCorrection::kDefaultScale;
        const std::vector<ShapeTracing::Outline> outlines
            = ShapeTracing(invocation.toleranceMm / pixelMm, levels).trace(pixels);
        if (!PictureFile::write(ShapeTracing::toSvg(outlines, input.size(), mmPerPixel), out, &problem)) {
            complain(problem);
            return 1;
        }
        const int shapes = ShapeTracing::shapeCount(outlines);
        say(QStringLiteral("%1 shapes, %2 holes").arg(shapes).arg(int(outlines.size()) - shapes));
        return 0;
    } catch (const cv::Exception& e) {
        if (e.code == cv::Error::StsNoMem)
            return outOfMemory();
        // The lens's undistortion is described in our words; the other routines' messages stay their own.
        complain(command == QLatin1String("undistort")
                ? QStringLiteral("undistort failed: %1 could not be undistorted through the lens.").arg(words[1])
                : QStringLiteral("%1 failed: %2").arg(command, QString::fromStdString(e.msg)));
        return 1;
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    } catch (const std::invalid_argument& e) {
        complain(QStringLiteral("%1 failed: %2: %3.").arg(command, words[1], QString::fromUtf8(e.what())));
        return 1;
    }
}
}

int runImageCommand(Invocation& invocation, Machine*)
{
    const bool lens
        = invocation.words.first() == QLatin1String("undistort") && invocation.parser.isSet(invocation.options.lens);
    return imageCommand(invocation, lens ? &invocation.lens : nullptr);
}

// undistort's checks: the output, and the lens when one is named.
int checkUndistort(Invocation& invocation)
{
    const QCommandLineParser& parser = invocation.parser;
    const QCommandLineOption& lens = invocation.options.lens;
    QString problem;
    if (parser.isSet(lens) && !LensModel::fromSetting(parser.value(lens), &problem, &invocation.lens))
        return usage(QStringLiteral("--lens %1 is refused: %2.").arg(parser.value(lens), problem));
    return checkOutput(invocation.words[2], true);
}
}
