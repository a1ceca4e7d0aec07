// check-accuracy: marks burnt at known machine points on scrap material, found by the camera, and the
// camera-to-laser correction fitted to them and stored.

#include "toolsupport.h"

#include "accuracycheck.h"
#include "machine.h"
#include "workareacorrection.h"
#include "workareasettings.h"

#include <QFileInfo>

namespace Tool {
namespace {
// The error picture's file when --out is not given.
const char* const kDefaultPicture = "accuracy-check.png";

// A frame from the camera under the correction, as a view; empty after saying why.
cv::Mat viewOf(Machine& machine, WorkAreaCorrection& correction, bool fit, const QString& when)
{
    // correctedFrame leaves the view empty and the reason in problem when no frame can be had. The
    // complaint joins that reason with when, so callers only test for an empty view and return 1.
    QString problem;
    const cv::Mat view = correctedFrame(machine, correction, fit, &problem);
    if (view.empty())
        complain(QStringLiteral("Check failed: %1 %2.").arg(problem, when));
    return view;
}
}

// Everything check-accuracy can refuse without the machine is refused here: --area, the job
// settings, the picture's path and the work area. Then the marks and their program are computed
// into invocation, so checkAccuracy only burns and measures.
int checkAccuracyChecks(Invocation& invocation)
{
    const QCommandLineParser& parser = invocation.parser;
    const ToolOptions& options = invocation.options;
    const QString areaText = parser.value(options.area);
    const QStringList parts = areaText.split(QLatin1Char(','));
    double values[4] = {};
    // read starts false unless there are exactly four parts, and any part that is not a number
    // stops the loop. "10,20,80,60" gives an 80 x 60 mm area from (10, 20), while "10,20,80" is
    // refused without being parsed.
    bool read = parts.size() == 4;
    for (int i = 0; read && i < 4; ++i)
        values[i] = parts[i].trimmed().toDouble(&read);
    if (!read)
        return usage(QStringLiteral("--area takes X,Y,W,H in millimetres, not %1.").arg(areaText));
    invocation.checkArea = QRectF(values[0], values[1], values[2], values[3]);
    const int burning = readJobSettings(invocation);
    if (burning != kGoOn)
        return burning;
    invocation.jobSettings.passes = 1; // a mark burnt twice is wider, not truer
    // This is the same default path as checkAccuracy's picturePath, so the path checked here is
    // the one written there.
    const QString picture = parser.isSet(options.out) ? parser.value(options.out) : QLatin1String(kDefaultPicture);
    const int output = checkOutput(picture, true);
    if (output != kGoOn)
        return output;
    const int workArea = readWorkArea(invocation);
    if (workArea != kGoOn)
        return workArea;
    QString problem;
    // markPositions reads invocation.placement, so the work area is read before it. An empty list
    // means the area is refused, and problem says why.
    invocation.marks = AccuracyCheck::markPositions(invocation.checkArea, invocation.placement,
        AccuracyCheck::kDefaultColumns, AccuracyCheck::kDefaultRows, &problem);
    if (invocation.marks.empty())
        return usage(QStringLiteral("--area %1 is refused: %2.").arg(areaText, problem));
    invocation.program = AccuracyCheck::program(invocation.marks, invocation.jobSettings, &problem);
    if (invocation.program.isEmpty())
        return usage(QStringLiteral("The marks cannot be burnt: %1.").arg(problem));
    return kGoOn;
}

int checkAccuracy(Machine& machine, const Invocation& invocation)
{
    const QCommandLineParser& parser = invocation.parser;
    const ToolOptions& options = invocation.options;
    const QString picturePath
        = parser.isSet(options.out) ? parser.value(options.out) : QLatin1String(kDefaultPicture);
    WorkAreaCorrection correction(invocation.placement, invocation.lens, AccuracyCheck::kViewScale);
    // Only this first view passes fit as true. The after view passes false and is read through the
    // correction fitted here.
    const cv::Mat before = viewOf(machine, correction, true, QStringLiteral("before the marks were burnt"));
    if (before.empty())
        return 1;
    say(QStringLiteral("Burning %1 marks in X %2 to %3, Y %4 to %5 mm (S%6, F%7).")
            .arg(invocation.marks.size())
            .arg(invocation.checkArea.left())
            .arg(invocation.checkArea.right())
            .arg(invocation.checkArea.top())
            .arg(invocation.checkArea.bottom())
            .arg(invocation.jobSettings.power)
            .arg(invocation.jobSettings.feed));
    // A failed send returns its own status before the after view is taken, so nothing is measured
    // or stored.
    const int sent = sendProgram(machine, invocation.program);
    if (sent != 0)
        return sent;
    // The same fit for both views, so that only what was burnt differs between them.
    const cv::Mat after = viewOf(machine, correction, false, QStringLiteral("after the marks were burnt"));
    if (after.empty())
        return 1;
    const AccuracyReport report = AccuracyCheck::measure(before, after, correction, invocation.marks);
    if (!report.problem.isEmpty()) {
        complain(QStringLiteral("Check failed: %1.").arg(report.problem));
        return 1;
    }
    for (const QString& line : AccuracyCheck::describe(report))
        say(line);
    QString problem;
    const QImage arrows = AccuracyCheck::picture(report, after, correction, 10.0, &problem);
    // Neither a picture that cannot be drawn nor one that is not saved stops the run; the
    // correction below is still judged.
    if (arrows.isNull())
        complain(QStringLiteral("The error picture could not be drawn: %1.").arg(problem));
    else if (saveImage(arrows, picturePath))
        say(QStringLiteral("The error picture: %1").arg(QFileInfo(picturePath).absoluteFilePath()));
    // The errors and the picture are already out when the fit fails, so a run that stores nothing
    // still shows what was measured.
    if (!report.fit.ok) {
        complain(QStringLiteral("No correction: %1. Nothing was stored.").arg(report.fit.problem));
        return 1;
    }
    // The view was corrected by the stored correction: what the marks show is what is left of it.
    WorkAreaSettings next = invocation.placement;
    // then composes the stored laser correction with the residual just fitted. problem() on the
    // result refuses a correction outside what a laser's may be, before anything is stored.
    next.laser = invocation.placement.laser.then(report.fit.correction);
    const QString beyond = next.laser.problem();
    if (!beyond.isEmpty()) {
        complain(QStringLiteral("The correction %1 cannot be a laser's: %2. Nothing was stored.")
                     .arg(next.laser.describe(), beyond));
        return 1;
    }
    // With --dry-run the run ends with 0 after measuring, and the stored record is not touched.
    if (parser.isSet(options.dryRun)) {
        say(QStringLiteral("Measured only (--dry-run): the correction would be %1.").arg(next.laser.describe()));
        return 0;
    }
    // Stored over the record as it is stored: this run's --lens and --height stay out of it.
    QString unreadable;
    bool untrusted = false;
    // A record that is untrusted or could not be read is not overwritten. Otherwise only its laser
    // field is replaced, and the rest is saved as it was loaded.
    WorkAreaSettings record = WorkAreaSettings::loadStored(&unreadable, &untrusted);
    if (untrusted || !unreadable.isEmpty()) {
        complain(QStringLiteral("The correction was not stored: %1.").arg(unreadable));
        return 1;
    }
    record.laser = next.laser;
    if (!record.saveStored(&problem)) {
        complain(QStringLiteral("%1. The correction was not stored.").arg(problem));
        return 1;
    }
    say(QStringLiteral("Stored the laser correction %1: the view, placement and head moves use it from now on.")
            .arg(record.laser.describe()));
    return 0;
}
}
