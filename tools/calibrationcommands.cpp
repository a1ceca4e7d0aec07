// The lens calibration commands: calibrate (from pictures or the camera) and calibration-board.

#include "toolsupport.h"

#include "lenscalibration.h"
#include "mirabel.h"
#include "picturefile.h"

#include <QDir>
#include <QFileInfo>
#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>

namespace Tool {
namespace {
// Where a path leads, so that two spellings of one file (relative, with "..", through a symbolic link) compare
// equal: the canonical path of what exists, else of its folder with the name (or a dangling link's target).
QString placeOf(const QString& path)
{
    QFileInfo info(path);
    for (int links = 0; info.isSymLink() && !info.exists() && links < 40; ++links)
        info = QFileInfo(info.symLinkTarget());
    if (info.exists())
        return info.canonicalFilePath();
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    return QDir::cleanPath((folder.isEmpty() ? info.absolutePath() : folder) + QLatin1Char('/') + info.fileName());
}

}

// The board and the square of calibrate and calibration-board.
int readBoard(Invocation& invocation)
{
    const QCommandLineParser& parser = invocation.parser;
    const ToolOptions& options = invocation.options;
    const QString boardText = parser.value(options.board);
    const QStringList sides = boardText.split(QLatin1Char('x'));
    bool okColumns = false, okRows = false;
    if (sides.size() == 2) {
        invocation.board = cv::Size(sides[0].toInt(&okColumns), sides[1].toInt(&okRows));
    }
    if (!okColumns || !okRows)
        return usage(QStringLiteral("--board takes the inner corners as COLUMNSxROWS (as 9x6), not %1.").arg(boardText));
    const QString boardProblem = LensCalibration::boardProblem(invocation.board);
    if (!boardProblem.isEmpty())
        return usage(QStringLiteral("--board %1 is refused: %2.").arg(boardText, boardProblem));
    const QString squareText = parser.value(options.square);
    bool number = false;
    invocation.square = squareText.toDouble(&number);
    if (!number || !std::isfinite(invocation.square) || invocation.square <= 0 || invocation.square > 1000)
        return usage(
            QStringLiteral("--square takes the side of a square in millimetres (above 0, up to 1000), not %1.")
                .arg(squareText));
    return kGoOn;
}

int checkCalibrate(Invocation& invocation)
{
    const int board = readBoard(invocation);
    if (board != kGoOn)
        return board;
    const QString outPath = invocation.parser.value(invocation.options.out);
    const int out = checkOutput(outPath, false);
    if (out != kGoOn)
        return out;
    // No output may be written over another output or over a picture the views are read from.
    const QString outPlace = placeOf(outPath);
    for (const QString& picture : invocation.words.mid(1)) {
        if (placeOf(picture) == outPlace)
            return usage(QStringLiteral("--out %1 is refused: it is the picture %2, which calibrate reads.")
                             .arg(outPath, picture));
    }
    if (invocation.parser.isSet(invocation.options.coverage)) {
        const QString coveragePath = invocation.parser.value(invocation.options.coverage);
        const int coverage = checkOutput(coveragePath, true);
        if (coverage != kGoOn)
            return coverage;
        const QString coveragePlace = placeOf(coveragePath);
        if (coveragePlace == outPlace)
            return usage(QStringLiteral("--coverage %1 is refused: it is the file --out %2 names; the coverage "
                                        "picture would be written over the calibration.")
                             .arg(coveragePath, outPath));
        for (const QString& picture : invocation.words.mid(1)) {
            if (placeOf(picture) == coveragePlace)
                return usage(QStringLiteral("--coverage %1 is refused: it is the picture %2, which calibrate "
                                            "reads.")
                                 .arg(coveragePath, picture));
        }
    }
    invocation.filesOnly = invocation.words.size() > 1;
    return kGoOn;
}

// Views from picture files, or from the camera until they are enough; then the fit, and its file.
int calibrate(Invocation& invocation, Machine* machine)
{
    constexpr int kMaxFrames = 60;
    // A board that is not where the camera can see it, or not the board given, stops the frames early: the
    // operator moving it between views leaves it out of the picture for a frame or two, not for six.
    constexpr int kMaxMissedInARow = 6;
    const QCommandLineParser& parser = invocation.parser;
    LensCalibration calibration(invocation.board, invocation.square);
    cv::Mat last;
    LensCalibrationResult result;
    bool fitted = false; // a camera's views were fitted already while they were taken
    const auto view = [&](const QImage& image, const QString& name) {
        const cv::Mat pixels = PictureFile::toMat(image);
        if (pixels.empty()) {
            complain(QStringLiteral("calibrate failed: there is not enough memory for %1.").arg(name));
            return false;
        }
        QString problem;
        const bool found = calibration.addView(pixels, &problem);
        if (!problem.isEmpty()) {
            complain(QStringLiteral("Cannot use %1: %2.").arg(name, problem));
            return false;
        }
        last = pixels;
        const QStringList uncovered = calibration.uncoveredCells();
        say(QStringLiteral("view %1 (%2): board %3; %4")
                .arg(calibration.viewCount())
                .arg(name, found ? QStringLiteral("found") : QStringLiteral("not found"),
                    uncovered.isEmpty() ? QStringLiteral("every cell covered")
                                        : QStringLiteral("uncovered: ") + uncovered.join(QStringLiteral(", "))));
        std::fflush(stdout); // each view as it comes, also into a pipe
        return true;
    };
    if (!machine) {
        for (const QString& path : invocation.words.mid(1)) {
            QString problem;
            bool unreadable = false;
            const QImage image = PictureFile::load(path, &problem, &unreadable);
            if (image.isNull()) {
                complain(problem);
                return unreadable ? 2 : 1;
            }
            if (!view(image, path))
                return 1;
        }
    } else {
        int missed = 0; // frames in a row without the board
        // Enough views for a fit is not always enough for a fit that can be trusted (ten views of a wide lens
        // may leave its outer coefficients free to fold the picture): while frames remain, a fit that is
        // refused asks for five more views with the board, and is tried again.
        int viewsForFit = LensCalibration::kMinViews;
        for (int i = 0; i < kMaxFrames; ++i) {
            if (calibration.enough() && calibration.foundCount() >= viewsForFit) {
                QString why;
                fitted = calibration.calibrate(&result, &why);
                if (fitted)
                    break;
                say(QStringLiteral("The fit from %1 views is not trusted yet: %2; taking more views.")
                        .arg(calibration.foundCount())
                        .arg(why));
                std::fflush(stdout);
                viewsForFit = calibration.foundCount() + 5;
            }
            const QImage frame = takeFrame(*machine);
            if (frame.isNull()) {
                complain(QStringLiteral("calibrate failed: frame %1 did not come from the camera.").arg(i + 1));
                return 1;
            }
            const int found = calibration.foundCount();
            if (!view(frame.convertToFormat(QImage::Format_RGB32), QStringLiteral("frame %1").arg(i + 1)))
                return 1;
            missed = calibration.foundCount() > found ? 0 : missed + 1;
            if (missed == kMaxMissedInARow) {
                complain(QStringLiteral("The board was not found in %1 frames in a row; calibrate stops taking frames. "
                                        "Is it in view, lit evenly and sharp? --board counts its inner corners "
                                        "(9x6 for a board of 10 x 7 squares).")
                             .arg(kMaxMissedInARow));
                break;
            }
        }
    }
    // The coverage picture shows what the views reached, whether or not the fit is trusted.
    if (parser.isSet(invocation.options.coverage) && !last.empty()) {
        QImage coverage;
        try {
            coverage = Mirabel::cvMatToQImage(calibration.coveragePicture(last));
        } catch (const std::exception&) { // cv::Exception, std::bad_alloc
            complain(QStringLiteral("calibrate failed: there is not enough memory to draw the coverage picture %1.")
                         .arg(parser.value(invocation.options.coverage)));
            return 1;
        }
        if (!saveImage(coverage, parser.value(invocation.options.coverage)))
            return 1;
    }
    QString problem;
    if (!fitted && !calibration.calibrate(&result, &problem)) {
        complain(QStringLiteral("The lens was not calibrated: %1. Nothing was written.").arg(problem));
        return 1;
    }
    const cv::Matx33d& k = result.cameraMatrix;
    say(QStringLiteral("rms %1 px over %2 views; worst view %3 at %4 px%5")
            .arg(result.rms, 0, 'f', 3)
            .arg(result.viewsUsed)
            .arg(result.worstView + 1)
            .arg(result.worstRms, 0, 'f', 3)
            .arg(result.droppedViews.isEmpty() ? QString() : QStringLiteral("; left out %1, which the fit could not start from").arg([&] {
                QStringList names;
                for (int v : result.droppedViews)
                    names << QStringLiteral("view %1").arg(v + 1);
                return names.join(QStringLiteral(", "));
            }())));
    say(QStringLiteral("fx %1 fy %2 cx %3 cy %4 px; k1..k4 %5 %6 %7 %8")
            .arg(k(0, 0), 0, 'f', 2)
            .arg(k(1, 1), 0, 'f', 2)
            .arg(k(0, 2), 0, 'f', 2)
            .arg(k(1, 2), 0, 'f', 2)
            .arg(result.distortion[0], 0, 'g', 6)
            .arg(result.distortion[1], 0, 'g', 6)
            .arg(result.distortion[2], 0, 'g', 6)
            .arg(result.distortion[3], 0, 'g', 6));
    const QString path = parser.value(invocation.options.out);
    if (!LensCalibration::write(result, path, &problem)) {
        complain(problem);
        return 1;
    }
    say(QStringLiteral("written %1").arg(path));
    return 0;
}

// A board to print, written as SVG in millimetres.
int calibrationBoard(Invocation& invocation)
{
    QSizeF size;
    const QByteArray svg = LensCalibration::boardSvg(invocation.board, invocation.square, &size);
    QString problem;
    if (!PictureFile::write(svg, invocation.words[1], &problem)) {
        complain(problem);
        return 1;
    }
    const auto mm = [](double value) { return QString::number(value, 'g', 10); };
    say(QStringLiteral("%1: %2 x %3 mm").arg(invocation.words[1], mm(size.width()), mm(size.height())));
    return 0;
}
}
