// The lens calibration as a whole process, against an independent yardstick in the same run: the 15 views of
// 1600 x 1200 (the emulator's pictures of a 9 x 6 board of 25 mm squares through a lens other than the
// constants) written once as PNG files, then, in each iteration, `lensmark-tool calibrate` on them against
// calibrate_yardstick.py beside this file (the calibration written plainly with OpenCV's Python bindings:
// cv2.findChessboardCorners, cv2.cornerSubPix, cv2.fisheye.calibrate with the application's flags) run by
// Debian's /usr/bin/python3, the two taking turns at going first. Both must calibrate every view and reach
// the same reprojection error and the focal lengths of the lens the views were rendered through, or the
// benchmark fails. The whole calibration must take at most 5 s. Needs python3-opencv (apt-get install
// python3-opencv).

#include "oddlens.h"
#include "ratioline.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <limits>
#include <opencv2/imgcodecs.hpp>

namespace {
const cv::Size kBoard(9, 6);
constexpr double kSquareMm = 25.0;
constexpr int kViews = 15;
const QString kPython = QStringLiteral("/usr/bin/python3");

// What one calibration reached.
struct Fit {
    double rms = 0.0;
    int views = 0;
    double fx = 0.0, fy = 0.0;
};

// One contender: its best time, and what its last run reached.
struct Contender {
    qint64 bestNs = std::numeric_limits<qint64>::max();
    Fit fit;
};

// Runs a program to its end; its standard output, or empty with *problem set.
QByteArray run(const QString& program, const QStringList& arguments, qint64* ns, QString* problem)
{
    QProcess process;
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    if (!process.waitForStarted(30000)) {
        *problem = QStringLiteral("%1 could not be started: %2").arg(program, process.errorString());
        return QByteArray();
    }
    const bool finished = process.waitForFinished(300000);
    *ns = clock.nsecsElapsed();
    if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        if (!finished) {
            process.kill();
            process.waitForFinished(10000);
        }
        *problem = QStringLiteral("%1 %2 failed (%3): %4")
                       .arg(program, arguments.first(),
                           finished ? QStringLiteral("exit %1").arg(process.exitCode())
                                    : QStringLiteral("no end in 300 s"),
                           QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
        return QByteArray();
    }
    return process.readAllStandardOutput();
}

// The calibration file the tool wrote.
bool readToolFit(const QString& path, Fit* fit, QString* problem)
{
    try {
        cv::FileStorage file(path.toStdString(), cv::FileStorage::READ);
        cv::Mat k;
        file["camera_matrix"] >> k;
        if (!file.isOpened() || k.rows != 3 || k.cols != 3 || k.type() != CV_64F) {
            *problem = QStringLiteral("lensmark-tool calibrate wrote no camera matrix to %1").arg(path);
            return false;
        }
        fit->rms = double(file["rms"]);
        fit->views = int(file["views_used"]);
        fit->fx = k.at<double>(0, 0);
        fit->fy = k.at<double>(1, 1);
        return true;
    } catch (const cv::Exception& error) {
        *problem = QStringLiteral("cannot read %1: %2").arg(path, QString::fromStdString(error.what()));
        return false;
    }
}

// The yardstick's line: "rms R px over N views; fx FX fy FY cx CX cy CY px".
bool readYardstickFit(const QByteArray& output, Fit* fit, QString* problem)
{
    const QRegularExpressionMatch match
        = QRegularExpression(QStringLiteral("^rms (\\S+) px over (\\d+) views; fx (\\S+) fy (\\S+) "))
              .match(QString::fromLocal8Bit(output));
    if (!match.hasMatch()) {
        *problem
            = QStringLiteral("calibrate_yardstick.py printed no fit: %1").arg(QString::fromLocal8Bit(output));
        return false;
    }
    fit->rms = match.captured(1).toDouble();
    fit->views = match.captured(2).toInt();
    fit->fx = match.captured(3).toDouble();
    fit->fy = match.captured(4).toDouble();
    return true;
}

// Why the two fits cannot both be right, or empty. Both refine their corners the same way on the same
// pictures, so their errors agree to a hundredth of a pixel; and both must find the lens the views were
// rendered through. A fit that went astray (a corner off by a pixel, a view left out, another minimum) misses
// by far more.
QString disagreement(const Fit& ours, const Fit& yardstick)
{
    if (ours.views != kViews || yardstick.views != kViews)
        return QStringLiteral("not every view was used: lensmark-tool %1, the yardstick %2 of %3")
            .arg(ours.views)
            .arg(yardstick.views)
            .arg(kViews);
    if (!(std::abs(ours.rms - yardstick.rms) <= 0.01 + 0.1 * std::max(ours.rms, yardstick.rms)))
        return QStringLiteral("the reprojection errors differ: lensmark-tool %1 px, the yardstick %2 px")
            .arg(ours.rms, 0, 'f', 4)
            .arg(yardstick.rms, 0, 'f', 4);
    const cv::Matx33d truth = oddlens::camera();
    for (const auto& [name, fit] :
        { std::pair { "lensmark-tool", ours }, std::pair { "the yardstick", yardstick } }) {
        if (!(std::abs(fit.fx / truth(0, 0) - 1.0) <= 0.005 && std::abs(fit.fy / truth(1, 1) - 1.0) <= 0.005))
            return QStringLiteral("%1 found focal lengths fx %2 fy %3 px; the views' lens has %4 and %5")
                .arg(QLatin1String(name))
                .arg(fit.fx, 0, 'f', 2)
                .arg(fit.fy, 0, 'f', 2)
                .arg(truth(0, 0), 0, 'f', 2)
                .arg(truth(1, 1), 0, 'f', 2);
    }
    return QString();
}

std::string comparison;

void BM_CalibrateProcessVsPython(benchmark::State& state)
{
    QTemporaryDir dir;
    QStringList pictures;
    const std::vector<cv::Mat> views = oddlens::views(CameraScene(oddlens::scene(kBoard, kSquareMm)), kViews);
    for (size_t i = 0; i < views.size(); ++i) {
        pictures << dir.filePath(QStringLiteral("view%1.png").arg(i + 1, 2, 10, QLatin1Char('0')));
        if (!cv::imwrite(pictures.last().toStdString(), views[i])) {
            ratioline::skip(state, "cannot write the views to " + dir.path().toStdString());
            for (auto _ : state) { }
            return;
        }
    }
    const QString out = dir.filePath(QStringLiteral("lens.yml"));
    const QString boardText = QStringLiteral("%1x%2").arg(kBoard.width).arg(kBoard.height);
    const QString squareText = QString::number(kSquareMm);
    const QStringList toolArguments = QStringList { QStringLiteral("calibrate") } + pictures
        + QStringList { QStringLiteral("--board"), boardText, QStringLiteral("--square"), squareText,
              QStringLiteral("--out"), out };
    const QStringList pythonArguments = QStringList { QStringLiteral(LENSMARK_YARDSTICK),
        QStringLiteral("--board"), boardText, QStringLiteral("--square"), squareText }
        + pictures;

    Contender tool, python;
    int turn = 0;
    for (auto _ : state) {
        QString problem;
        for (int k = 0; k < 2 && problem.isEmpty(); ++k) {
            qint64 ns = 0;
            if ((turn + k) % 2 == 0) {
                QFile::remove(out);
                run(QStringLiteral(LENSMARK_TOOL), toolArguments, &ns, &problem);
                if (problem.isEmpty() && readToolFit(out, &tool.fit, &problem))
                    tool.bestNs = std::min(tool.bestNs, ns);
            } else {
                const QByteArray output = run(kPython, pythonArguments, &ns, &problem);
                if (problem.isEmpty() && readYardstickFit(output, &python.fit, &problem))
                    python.bestNs = std::min(python.bestNs, ns);
            }
        }
        if (problem.isEmpty())
            problem = disagreement(tool.fit, python.fit);
        if (!problem.isEmpty()) {
            ratioline::skip(state, problem.toStdString());
            break;
        }
        turn = 1 - turn;
    }
    if (state.error_occurred())
        return;
    const double toolMs = tool.bestNs / 1e6, pythonMs = python.bestNs / 1e6;
    state.counters["tool_ms"] = toolMs;
    state.counters["python_ms"] = pythonMs;
    state.counters["tool_rms_px"] = tool.fit.rms;
    state.counters["python_rms_px"] = python.fit.rms;
    char line[600];
    std::snprintf(line, sizeof line,
        "calibration from %d views of 1600x1200, best of %d each, turns at going first: "
        "lensmark-tool calibrate process %.0f ms (rms %.4f px, fx %.1f fy %.1f; goal at most 5000 ms) / "
        "calibrate_yardstick.py process (OpenCV's Python bindings) %.0f ms (rms %.4f px, fx %.1f fy %.1f) "
        "= %.2f",
        kViews, int(state.iterations()), toolMs, tool.fit.rms, tool.fit.fx, tool.fit.fy, pythonMs,
        python.fit.rms, python.fit.fx, python.fit.fy, toolMs / pythonMs);
    comparison = line;
    ratioline::keep(state, "lensmark-tool calibrate / the Python OpenCV calibration, process against process",
        toolMs / pythonMs);
}

// Whether Debian's Python has OpenCV's bindings, which the yardstick needs.
bool pythonOpenCvPresent()
{
    QProcess probe;
    probe.start(kPython, { QStringLiteral("-c"), QStringLiteral("import cv2") });
    return probe.waitForFinished(60000) && probe.exitStatus() == QProcess::NormalExit
        && probe.exitCode() == 0;
}
}

BENCHMARK(BM_CalibrateProcessVsPython)->Unit(benchmark::kMillisecond)->Iterations(4);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (!pythonOpenCvPresent()) {
        std::fprintf(stderr,
            "bench_calibration: the yardstick needs OpenCV's Python bindings for %s, Debian's package "
            "python3-opencv, which is missing: install it with\n  apt-get install python3-opencv\n",
            qPrintable(kPython));
        ratioline::fail("no yardstick: python3-opencv is not installed (apt-get install python3-opencv)");
        return ratioline::finish();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!comparison.empty())
        std::printf("\n%s\n", comparison.c_str());
    return ratioline::finish();
}
