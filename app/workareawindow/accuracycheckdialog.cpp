/*
 * Runs one burn-and-check from a dialog. The operator's area and burning fields go to an
 * AccuracyCheckRun that the dialog owns, and the run's progress lines stream into the report box.
 * When the run finishes, ended shows the arrow picture and the report, composes the fit with the
 * correction the view already used, and either reports the result or emits correctionFound.
 * setContext must supply the machine first, because with none the run refuses to start. The Start
 * and Stop buttons are kept opposite while a check runs, and checkEnded follows every end.
 */
#include "accuracycheckdialog.h"

#include "accuracycheckrun.h"
#include "machine.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {
// The range is set before the value because a QDoubleSpinBox's default maximum is 99.99, so a
// value of 100 set first would be clamped.
QDoubleSpinBox* millimetres(const char* name, double low, double high, double value, QWidget* parent)
{
    auto* spin = new QDoubleSpinBox(parent);
    spin->setObjectName(QLatin1String(name));
    spin->setRange(low, high);
    spin->setDecimals(1);
    spin->setSuffix(QStringLiteral(" mm"));
    spin->setValue(value);
    return spin;
}
}

// The run is a child of the dialog, so it is deleted with the dialog, and its destructor cancels a
// check still under way.
AccuracyCheckDialog::AccuracyCheckDialog(QWidget* parent)
    : QDialog(parent)
    , run(new AccuracyCheckRun(this))
{
    setObjectName(QStringLiteral("AccuracyCheckDialog"));
    setWindowTitle(QStringLiteral("Check accuracy"));
    auto* layout = new QHBoxLayout(this);
    auto* left = new QVBoxLayout;
    // The counts are the same defaults the run passes to AccuracyCheck::markPositions, so the text
    // matches the number of crosses burnt.
    auto* explain = new QLabel(QStringLiteral("Lay scrap material in the area: %1 x %2 crosses are burnt into it, "
                                              "found by the camera, and the error of each is measured in "
                                              "millimetres.")
                                   .arg(AccuracyCheck::kDefaultColumns)
                                   .arg(AccuracyCheck::kDefaultRows),
        this);
    explain->setWordWrap(true);
    left->addWidget(explain);
    auto* form = new QFormLayout;
    // The default area is 100 x 80 mm at (100, 60). A width or height of 0 is allowed here and
    // left for the marks' placement to refuse.
    xSpin = millimetres("checkXSpin", -2000, 2000, 100, this);
    ySpin = millimetres("checkYSpin", -2000, 2000, 60, this);
    widthSpin = millimetres("checkWidthSpin", 0, 2000, 100, this);
    heightSpin = millimetres("checkHeightSpin", 0, 2000, 80, this);
    powerSpin = new QSpinBox(this);
    powerSpin->setObjectName(QStringLiteral("checkPowerSpin"));
    powerSpin->setRange(1, 1000);
    // Power and feed start at a default SvgJobSettings' values.
    powerSpin->setValue(SvgJobSettings().power);
    feedSpin = new QSpinBox(this);
    feedSpin->setObjectName(QStringLiteral("checkFeedSpin"));
    feedSpin->setRange(1, 100000);
    feedSpin->setSuffix(QStringLiteral(" mm/min"));
    feedSpin->setValue(SvgJobSettings().feed);
    form->addRow(QStringLiteral("Area X"), xSpin);
    form->addRow(QStringLiteral("Y"), ySpin);
    form->addRow(QStringLiteral("Width"), widthSpin);
    form->addRow(QStringLiteral("Height"), heightSpin);
    form->addRow(QStringLiteral("Power S"), powerSpin);
    form->addRow(QStringLiteral("Feed F"), feedSpin);
    left->addLayout(form);
    storeCheck = new QCheckBox(QStringLiteral("Store the correction"), this);
    storeCheck->setObjectName(QStringLiteral("storeCheck"));
    storeCheck->setChecked(true);
    storeCheck->setToolTip(QStringLiteral("Off: measure only"));
    left->addWidget(storeCheck);
    auto* buttons = new QHBoxLayout;
    startButton = new QPushButton(QStringLiteral("Burn and check"), this);
    startButton->setObjectName(QStringLiteral("checkStartButton"));
    stopButton = new QPushButton(QStringLiteral("Stop"), this);
    stopButton->setObjectName(QStringLiteral("checkStopButton"));
    // Stop is enabled only while a check runs: startCheck turns it on and ended turns it off.
    stopButton->setEnabled(false);
    buttons->addWidget(startButton);
    buttons->addWidget(stopButton);
    left->addLayout(buttons);
    reportEdit = new QPlainTextEdit(this);
    reportEdit->setObjectName(QStringLiteral("reportEdit"));
    reportEdit->setReadOnly(true);
    reportEdit->setMinimumWidth(420);
    left->addWidget(reportEdit, 1);
    layout->addLayout(left);
    pictureLabel = new QLabel(this);
    pictureLabel->setObjectName(QStringLiteral("pictureLabel"));
    pictureLabel->setMinimumSize(420, 320);
    pictureLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(pictureLabel, 1);

    // A refusal replaces the whole report text, not an appended line.
    connect(startButton, &QPushButton::clicked, this, [this] {
        const QString why = startCheck();
        if (!why.isEmpty())
            reportEdit->setPlainText(QStringLiteral("The check was not started: %1.").arg(why));
    });
    // Cancel stops the machine when it is burning and ends the check through finished, so ended
    // restores the buttons.
    connect(stopButton, &QPushButton::clicked, run, &AccuracyCheckRun::cancel);
    connect(run, &AccuracyCheckRun::progress, reportEdit, &QPlainTextEdit::appendPlainText);
    connect(run, &AccuracyCheckRun::finished, this, &AccuracyCheckDialog::ended);
}

// The machine is held by a QPointer, so a deleted machine reads as null and the run refuses. The
// settings are also what ended composes the fit with.
void AccuracyCheckDialog::setContext(Machine* m, const WorkAreaSettings& s, const LensModel& l)
{
    machine = m;
    settings = s;
    lens = l;
}

void AccuracyCheckDialog::setArea(const QRectF& area)
{
    xSpin->setValue(area.x());
    ySpin->setValue(area.y());
    widthSpin->setValue(area.width());
    heightSpin->setValue(area.height());
}

QRectF AccuracyCheckDialog::area() const
{
    return QRectF(xSpin->value(), ySpin->value(), widthSpin->value(), heightSpin->value());
}

void AccuracyCheckDialog::setStoring(bool store) { storeCheck->setChecked(store); }

// Each check burns a single pass. problem is asked first, so a refusal leaves the previous report
// and picture shown.
QString AccuracyCheckDialog::startCheck()
{
    SvgJobSettings burning;
    burning.power = powerSpin->value();
    burning.feed = feedSpin->value();
    burning.passes = 1;
    // Besides answering, problem builds the marks and their program inside the run.
    const QString why = run->problem(machine, settings, area(), burning);
    if (!why.isEmpty())
        return why;
    picture = QImage();
    pictureLabel->clear();
    reportEdit->clear();
    // start asks problem again with the same arguments, so a false here means that second check
    // refused.
    if (!run->start(machine, settings, lens, area(), burning))
        return QStringLiteral("it could not be started");
    startButton->setEnabled(false);
    stopButton->setEnabled(true);
    return QString();
}

QString AccuracyCheckDialog::reportText() const { return reportEdit->toPlainText(); }

// The buttons are restored first, whatever the outcome. picture becomes null after a failure, and
// reportPicture then returns null.
void AccuracyCheckDialog::ended(const AccuracyReport& report, const QImage& arrows, const QString& failure)
{
    startButton->setEnabled(true);
    stopButton->setEnabled(false);
    picture = arrows;
    // The pixmap is scaled to the label's size at this moment and is not redrawn if the label is
    // resized later.
    if (!arrows.isNull())
        pictureLabel->setPixmap(QPixmap::fromImage(arrows).scaled(
            pictureLabel->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    // A failure shows only its reason: no report lines and no correction. checkEnded is still
    // emitted before returning.
    if (!failure.isEmpty()) {
        reportEdit->appendPlainText(QStringLiteral("Check failed: %1.").arg(failure));
        emit checkEnded();
        return;
    }
    for (const QString& line : AccuracyCheck::describe(report))
        reportEdit->appendPlainText(line);
    // With no fit, the fit's reason is shown and nothing is emitted.
    if (!report.fit.ok) {
        reportEdit->appendPlainText(QStringLiteral("No correction: %1. Nothing was stored.").arg(report.fit.problem));
    } else {
        // The view was corrected by the correction in use: the marks show what is left of it.
        const LaserCorrection whole = settings.laser.then(report.fit.correction);
        // The composed correction is what must pass LaserCorrection::problem, not the measured
        // remainder alone, so a small remainder on top of a large stored correction can still be
        // refused.
        const QString beyond = whole.problem();
        if (!beyond.isEmpty())
            reportEdit->appendPlainText(
                QStringLiteral("The correction %1 cannot be a laser's: %2. Nothing was stored.").arg(whole.describe(), beyond));
        else if (!storeCheck->isChecked())
            reportEdit->appendPlainText(QStringLiteral("Measured only: the correction would be %1.").arg(whole.describe()));
        else
            emit correctionFound(whole);
    }
    // Reached on every path that did not fail, so checkEnded is emitted once per ended call.
    emit checkEnded();
}
