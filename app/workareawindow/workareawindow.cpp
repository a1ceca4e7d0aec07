/*
 * Ties the work-area view to the machine facade, the marker measuring pipeline and the program
 * drawing worker, and keeps the job in hand: its text, its design box and its placement. Camera
 * frames from the facade go to measuring and, through the correction in use, become the view's
 * picture; fits come back through measured, and problems are joined into notes shown over the
 * picture. Programs from a G-code file, an SVG design made into G-code, or the facade itself go
 * through setProgram to the facade, return through takeFacadeJob and adoptProgram, and are read
 * and drawn off the GUI thread, reaching the view in programDrawn. The placement is pushed to the
 * facade on every change by placeAndPush, while the view only reports drags, turns and nudges.
 * Work-area settings are held twice: inUse for this session and stored for what is saved.
 */
#include "workareawindow.h"

#include "accuracycheckdialog.h"

#include "gcodeprogram.h"
#include "jobplacement.h"
#include "lensmodel.h"
#include "machine.h"
#include "mirabel.h"
#include "workareaview.h"
#include "workareawindowform.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <cmath>

namespace {
// No problem text is asked for; lens starts as LensModel::none() and is returned as fromSetting
// leaves it.
LensModel lensFor(const QString& setting)
{
    LensModel lens = LensModel::none();
    LensModel::fromSetting(setting, nullptr, &lens);
    return lens;
}

QString mm(double value) { return QString::number(value, 'f', 1); }

// A time in whole seconds as m:ss, or h:mm:ss from an hour.
QString clockText(qint64 seconds)
{
    // Negative times show as 0:00. For example, 75 s gives "1:15"; 3725 s gives minutes and
    // seconds "2:05", padded to "02:05", so "1:02:05".
    seconds = std::max<qint64>(seconds, 0);
    const QString minutesAndSeconds
        = QStringLiteral("%1:%2").arg((seconds / 60) % 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    if (seconds < 3600)
        return minutesAndSeconds;
    return QStringLiteral("%1:%2").arg(seconds / 3600).arg(minutesAndSeconds.rightJustified(5, QLatin1Char('0')));
}

bool isSvgName(const QString& path) { return path.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive); }

// The design's box corners in the order the view takes them: bottom-left, bottom-right, top-right,
// top-left, as designed (machine Y up).
QPolygonF placedCorners(const QRectF& box, const JobPlacement& placement)
{
    // The design rectangle's top-left is its smallest Y, which with machine Y up is the
    // bottom-left corner, so the order comes out bottom-left, bottom-right, top-right, top-left.
    return QPolygonF() << placement.map(box.topLeft()) << placement.map(box.topRight())
                       << placement.map(box.bottomRight()) << placement.map(box.bottomLeft());
}

// Shown to the user as 1 % to 10000 %.
constexpr double kSmallestScale = 0.01;
constexpr double kLargestScale = 100.0;
}

WorkAreaWindow::WorkAreaWindow(QWidget* parent)
    : QMainWindow(parent)
    , ui(new WorkAreaWindowForm)
    , drawing([this]() -> std::optional<DrawingTarget> {
        if (!isVisible())
            return std::nullopt; // a hidden window draws nothing: drawn when shown
        // The rectangle, mapping, area and placement of the moment; programDrawn checks a result's
        // area against the one in use, so a drawing made for an old area is not shown.
        return DrawingTarget { ui->view->pictureRect(), ui->view->widgetFromMachine(), correction().machineRect(),
            placed.transform() };
    })
{
    ui->setupUi(this);
    // The window accompanies the main window: closing the main window ends the program though this one is open.
    setAttribute(Qt::WA_QuitOnClose, false);

    QString problem;
    bool untrusted = false;
    // A store that is not trusted is reported below; a trusted record that fails its own check is
    // replaced by defaults and its problem reported.
    stored = WorkAreaSettings::loadStored(&problem, &untrusted);
    if (!untrusted && !stored.problem().isEmpty()) {
        problem = stored.problem();
        stored = WorkAreaSettings();
    }
    inUse = stored;
    // Not saved: it is what was just loaded, or the defaults.
    applyPlacement(inUse, false);
    if (untrusted)
        setStatus(QStringLiteral("%1; the defaults are used, and a change is not stored over it.").arg(problem));
    else if (!problem.isEmpty())
        setStatus(QStringLiteral("The stored work-area setting could not be read: %1; the default is used.").arg(problem));

    QString svgProblem;
    svgSettings = SvgJobSettings::loadStored(&svgProblem);
    // Only when no status was set above, so a problem with the store is not reported twice.
    if (!svgProblem.isEmpty() && ui->statusLabel->text().isEmpty()) // an untrusted store is named once
        setStatus(svgProblem + QLatin1Char('.'));
    {
        // Blocked so that filling the fields does not fire toggled and write the settings back
        // through readSvgFields.
        const QSignalBlocker power(ui->powerSpin), feed(ui->feedSpin), passes(ui->passesSpin),
            mode(ui->dynamicPowerCheck);
        ui->powerSpin->setValue(svgSettings.power);
        ui->feedSpin->setValue(svgSettings.feed);
        ui->passesSpin->setValue(svgSettings.passes);
        ui->dynamicPowerCheck->setChecked(svgSettings.dynamicPower);
    }
    showJobPlacement();

    connect(&measuring, &MarkerMeasuring::measured, this, &WorkAreaWindow::measured);
    connect(&drawing, &ProgramDrawing::drawn, this, &WorkAreaWindow::programDrawn);
    connect(ui->view, &WorkAreaView::pictureRectChanged, this, &WorkAreaWindow::drawProgram);
    connect(ui->refitButton, &QPushButton::clicked, this, &WorkAreaWindow::refit);
    connect(ui->checkButton, &QPushButton::clicked, this, &WorkAreaWindow::openAccuracyCheck);
    connect(ui->outlineButton, &QPushButton::toggled, ui->view, &WorkAreaView::setPicking);
    connect(ui->view, &WorkAreaView::pickedAt, this, &WorkAreaWindow::outlineShapeAt);
    connect(ui->view, &WorkAreaView::boxPicked, this, &WorkAreaWindow::outlineShapesIn);
    connect(ui->savePictureButton, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getSaveFileName(
            this, QStringLiteral("Save picture"), QStringLiteral("work-area.png"), QStringLiteral("PNG (*.png)"));
        if (!path.isEmpty())
            saveViewPicture(path);
    });
    connect(ui->startButton, &QPushButton::clicked, this, &WorkAreaWindow::startJob);
    connect(ui->stopButton, &QPushButton::clicked, this, &WorkAreaWindow::stopJob);
    connect(ui->frameButton, &QPushButton::clicked, this, &WorkAreaWindow::frameJob);
    connect(ui->openProgramButton, &QPushButton::clicked, this, &WorkAreaWindow::chooseProgramFile);
    connect(ui->cornerXSpin, &QDoubleSpinBox::editingFinished, this, &WorkAreaWindow::readPlacementFields);
    connect(ui->cornerYSpin, &QDoubleSpinBox::editingFinished, this, &WorkAreaWindow::readPlacementFields);
    connect(ui->materialSpin, &QDoubleSpinBox::editingFinished, this, &WorkAreaWindow::readPlacementFields);
    // activated fires only on the user's choice, not when showPlacement sets the index.
    for (QComboBox* combo : { ui->xAxisCombo, ui->yAxisCombo, ui->lensCombo })
        connect(combo, QOverload<int>::of(&QComboBox::activated), this, &WorkAreaWindow::readPlacementFields);
    connect(ui->view, &WorkAreaView::pointerAt, this, &WorkAreaWindow::showPointer);
    connect(ui->view, &WorkAreaView::pointerLeft, ui->pointerLabel, &QLabel::clear);
    connect(ui->view, &WorkAreaView::doubleClickedAt, this, &WorkAreaWindow::moveHeadTo);

    for (QDoubleSpinBox* spin : { ui->placeXSpin, ui->placeYSpin, ui->angleSpin })
        connect(spin, &QDoubleSpinBox::editingFinished, this, &WorkAreaWindow::readJobFields);
    connect(ui->anchorCombo, QOverload<int>::of(&QComboBox::activated), this, &WorkAreaWindow::showJobPlacement);
    connect(ui->scaleSpin, &QDoubleSpinBox::editingFinished, this, [this] {
        if (design && std::abs(ui->scaleSpin->value() / 100.0 - designScale) > 1e-9)
            setDesignScale(ui->scaleSpin->value() / 100.0);
    });
    connect(ui->asDesignedButton, &QPushButton::clicked, this, [this] {
        const QPointF centre = designBox.isNull() ? QPointF() : designBox.center();
        setJobPlacement(JobPlacement { 0.0, centre, centre });
    });
    for (QSpinBox* spin : { ui->powerSpin, ui->feedSpin, ui->passesSpin })
        connect(spin, &QSpinBox::editingFinished, this, &WorkAreaWindow::readSvgFields);
    connect(ui->dynamicPowerCheck, &QCheckBox::toggled, this, &WorkAreaWindow::readSvgFields);
    // A drag moves the box and the path drawn for the last placement at once; the path is drawn anew for
    // where the job lies when the button is released.
    connect(ui->view, &WorkAreaView::jobDragged, this, [this](QPointF by) {
        // Not redrawn while the drag goes on: the view moves the last drawing, and dragEnded
        // redraws.
        JobPlacement next = placed;
        next.target += by;
        placeAndPush(next, false);
    });
    connect(ui->view, &WorkAreaView::jobTurned, this, [this](double degrees) {
        JobPlacement next = placed;
        next.angleDegrees = degrees;
        placeAndPush(next, false);
    });
    connect(ui->view, &WorkAreaView::dragEnded, this, &WorkAreaWindow::drawProgram);
    connect(ui->view, &WorkAreaView::jobNudged, this, [this](QPointF by) {
        JobPlacement next = placed;
        next.target += by;
        // A key press has no release to wait for, so the path is drawn again at once.
        placeAndPush(next, true);
    });
    // Once a second while a job runs, the time gone and left are refreshed with the last share
    // known.
    connect(&jobTick, &QTimer::timeout, this, [this] { showJobProgress(jobShare); });
}

// The pipelines stop the drawing under way, and wait for a look at the markers, as they go.
WorkAreaWindow::~WorkAreaWindow() { delete ui; }

WorkAreaView* WorkAreaWindow::view() const { return ui->view; }

void WorkAreaWindow::setMachine(Machine* m)
{
    // Every connection from the old facade to this window goes, so its signals cannot reach this
    // window after the switch.
    if (machine)
        disconnect(machine, nullptr, this, nullptr);
    machine = m;
    if (machine) {
        connect(machine, &Machine::captured, this, &WorkAreaWindow::showFrame);
        connect(machine, &Machine::machineStateDidUpdated, this, &WorkAreaWindow::refreshProgramIfOffsetChanged);
        connect(machine, &Machine::disconnected, this, &WorkAreaWindow::refreshProgramIfOffsetChanged);
        // One job: the facade's program and placement are the ones drawn here, whichever door they came through.
        connect(machine, &Machine::programChanged, this, &WorkAreaWindow::takeFacadeJob);
        connect(machine, &Machine::jobStarted, this, &WorkAreaWindow::jobBegan);
        connect(machine, &Machine::processRateUpdated, this, [this](qreal processRate, qreal) {
            if (processRate >= 0)
                showJobProgress(processRate);
        });
        connect(machine, &Machine::jobFailed, this, [this](const QString& reason) {
            if (jobRunning)
                jobEnded(QStringLiteral("Failed after"));
            else
                ui->jobLabel->setText(QStringLiteral("Failed"));
            setStatus(reason);
        });
        connect(machine, &Machine::disconnected, this, [this] {
            if (jobRunning)
                jobEnded(QStringLiteral("The machine went away after"));
        });
        // A facade holding a job wins over this window's; otherwise this window's job is handed to
        // it with its placement.
        if (!machine->programText().isEmpty() || !machine->programSource().isEmpty()) {
            // The facade's job is the one in hand; a job of this window's own is given to it.
            takeFacadeJob();
        } else if (!programText.isEmpty()) {
            machine->setPlacement(placed);
            machine->setProgram(programText, programSource);
        }
    }
    showProgram();
}

void WorkAreaWindow::startJob()
{
    if (!machine || !machine->isConnected()) {
        setStatus(QStringLiteral("The job was not started: no machine is attached."));
        return;
    }
    if (programText.isEmpty()) {
        setStatus(QStringLiteral("The job was not started: there is no program. Open one, or load one in the console."));
        return;
    }
    // The facade reports a running program; a second start is refused.
    if (machine->machineState().job() == JobState::Program) {
        setStatus(QStringLiteral("The job was not started: a job is running."));
        return;
    }
    // The program and placement shown here are given to the facade just before it runs, so it runs
    // what is drawn.
    machine->setProgram(programText, programSource);
    machine->setPlacement(placed);
    if (!machine->runProgram()) {
        setStatus(QStringLiteral("The job was not started: %1.").arg(machine->programRefusal()));
        return;
    }
    setStatus(QStringLiteral("Running %1.").arg(programSource));
}

void WorkAreaWindow::frameJob()
{
    QRectF box;
    // On success the facade fills box with the design's box, which is placed here to report the
    // four corners framed.
    const QString refused = machine ? machine->frameJob(&box) : QStringLiteral("no machine is attached");
    if (!refused.isEmpty()) {
        setStatus(QStringLiteral("The job was not framed: %1.").arg(refused));
        return;
    }
    QStringList corners;
    for (const QPointF& corner : placedCorners(box, placed))
        corners << QStringLiteral("(%1, %2)").arg(mm(corner.x()), mm(corner.y()));
    setStatus(QStringLiteral("Framing %1, the laser off: %2 mm.").arg(programSource, corners.join(QStringLiteral(", "))));
}

void WorkAreaWindow::stopJob()
{
    if (!machine)
        return;
    machine->stop();
    setStatus(QStringLiteral("Stop sent."));
}

QString WorkAreaWindow::setSessionLens(const QString& lens)
{
    QString problem;
    if (!LensModel::fromSetting(lens, &problem))
        return problem;
    // Used for the session only: save is false, so the stored record keeps its lens.
    WorkAreaSettings next = inUse;
    next.lens = lens;
    applyPlacement(next, false);
    return QString();
}

QString WorkAreaWindow::setPlacement(const WorkAreaSettings& placement)
{
    const QString problem = placement.problem();
    // The fields go back to the values in use, undoing the rejected edit.
    if (!problem.isEmpty()) {
        setStatus(QStringLiteral("Placement not changed: %1").arg(problem));
        showPlacement();
        return problem;
    }
    applyPlacement(placement, true);
    return QString();
}

QString WorkAreaWindow::chooseLensFile(const QString& path)
{
    QString problem;
    if (!LensModel::fromSetting(path, &problem)) {
        setStatus(QStringLiteral("Lens not changed: %1").arg(problem));
        showPlacement();
        return problem;
    }
    WorkAreaSettings next = inUse;
    // Stored by its absolute path, so that it is the same file whatever the working folder.
    next.lens = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    return setPlacement(next);
}

// The fields as a placement: only what the user changed is written over the stored record, so that a
// session's lens is saved only when it is chosen here.
void WorkAreaWindow::readPlacementFields()
{
    // The last lens entry opens a file dialog; cancelling it puts the combo back on the lens in
    // use.
    if (ui->lensCombo->currentIndex() == ui->lensCombo->count() - 1) {
        const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Calibration file"), QString(),
            QStringLiteral("Lens calibration (*.yaml *.yml);;All files (*)"));
        if (path.isEmpty())
            showPlacement();
        else
            chooseLensFile(path);
        return;
    }
    WorkAreaSettings next = inUse;
    next.cornerX = ui->cornerXSpin->value();
    next.cornerY = ui->cornerYSpin->value();
    next.xRight = ui->xAxisCombo->currentIndex() == 0;
    next.yUp = ui->yAxisCombo->currentIndex() == 0;
    next.lens = ui->lensCombo->currentText();
    next.materialMm = ui->materialSpin->value();
    // Applied and stored only when something changed, so leaving a field untouched writes nothing.
    if (next != inUse)
        setPlacement(next);
}

void WorkAreaWindow::applyPlacement(const WorkAreaSettings& placement, bool save)
{
    if (save) {
        WorkAreaSettings record = placement;
        // For example, with a session lens in use and "none" stored, moving the corner saves the
        // corner and keeps "none" as the stored lens.
        if (placement.lens == inUse.lens)
            record.lens = stored.lens; // the lens was not touched: a session's lens stays out of the store
        QString why;
        if (record.saveStored(&why))
            stored = record;
        else
            setStatus(QStringLiteral("The placement is used but not stored: %1.").arg(why));
    }
    inUse = placement;
    // The frame in hand is looked at under the new correction at once, or as soon as the look under the old
    // one ends (whose result is dropped).
    measuring.setCorrection(std::make_shared<const WorkAreaCorrection>(inUse, lensFor(inUse.lens), kViewScale));
    correctionNote.clear();
    frameNote.clear();
    lensNote.clear(); // judged again by the next fit, through the new lens
    ui->view->setArea(correction().machineRect());
    // The picture shown was made through the old correction; the next frame brings one for the
    // new.
    ui->view->setPicture(QImage());
    ui->view->setOverlay(QImage(), QRectF()); // drawn for the old area: due again
    showPlacement();
    showProgram();
    drawProgram();
    // Without a frame yet, the view says where frames come from.
    if (measuring.latestFrame().empty())
        ui->view->setMessage(QStringLiteral("Waiting for a frame: start capturing in the main window."));
}

void WorkAreaWindow::showPlacement()
{
    const QSignalBlocker x(ui->cornerXSpin), y(ui->cornerYSpin), xa(ui->xAxisCombo), ya(ui->yAxisCombo),
        lens(ui->lensCombo), material(ui->materialSpin);
    ui->materialSpin->setValue(inUse.materialMm);
    ui->view->setCaption(
        (inUse.materialMm > 0 ? QStringLiteral("Surface of material %1 mm high").arg(inUse.materialMm, 0, 'f', 1)
                              : QStringLiteral("The bed (material 0 mm)"))
        + (inUse.laser.isIdentity() ? QString() : QStringLiteral(", laser corrected")));
    ui->cornerXSpin->setValue(inUse.cornerX);
    ui->cornerYSpin->setValue(inUse.cornerY);
    ui->xAxisCombo->setCurrentIndex(inUse.xRight ? 0 : 1);
    ui->yAxisCombo->setCurrentIndex(inUse.yUp ? 0 : 1);
    // A calibration file in use is shown by its path, before the entry that chooses another.
    while (ui->lensCombo->count() > 3)
        ui->lensCombo->removeItem(2);
    if (inUse.lens != QLatin1String("none") && inUse.lens != QLatin1String("constants"))
        ui->lensCombo->insertItem(2, inUse.lens);
    // findText gives -1 when no entry matches the lens, which leaves the combo with no selection.
    ui->lensCombo->setCurrentIndex(ui->lensCombo->findText(inUse.lens));
}

AccuracyCheckDialog* WorkAreaWindow::openAccuracyCheck()
{
    // Made once and reused; its context is given again at every opening, so it sees the settings
    // and lens of that moment.
    if (!accuracyDialog) {
        accuracyDialog = new AccuracyCheckDialog(this);
        connect(accuracyDialog, &AccuracyCheckDialog::correctionFound, this, [this](const LaserCorrection& found) {
            WorkAreaSettings next = inUse;
            next.laser = found;
            const QString refused = setPlacement(next);
            setStatus(refused.isEmpty()
                    ? QStringLiteral("Stored the laser correction %1: the view, placement and head moves use it.")
                          .arg(found.describe())
                    : QStringLiteral("The laser correction was not used: %1.").arg(refused));
        });
    }
    accuracyDialog->setContext(machine, inUse, lensFor(inUse.lens));
    accuracyDialog->show();
    accuracyDialog->raise();
    return accuracyDialog;
}

void WorkAreaWindow::refit()
{
    measuring.refit();
    setStatus(QStringLiteral("Refitting on the next frame."));
}

void WorkAreaWindow::showFrame(const QImage& frame)
{
    // Frames are dropped whole while hidden.
    if (!isVisible())
        return; // a hidden window costs the capture loop nothing
    if (frame.isNull()) {
        frameNote = QStringLiteral("An empty frame arrived; showing the last one.");
        renderLastFrame();
        return;
    }
    // Done before each frame, so a change of origin offset on the machine redraws the path soon
    // after.
    refreshProgramIfOffsetChanged();
    measuring.submit(Mirabel::QImageToCvMat(frame, true)); // only counted while another is looked at
    frameNote.clear();
    renderLastFrame();
}

void WorkAreaWindow::renderLastFrame()
{
    const WorkAreaCorrection& current = correction();
    const cv::Mat& lastFrame = measuring.latestFrame();
    // Without a frame or a fit the picture is left as it is, which after applyPlacement is empty.
    if (!lastFrame.empty() && current.hasFit()) {
        const cv::Mat view = current.apply(lastFrame);
        // The correction gives an empty result for a frame of another size than its fit was made
        // for.
        if (view.empty()) {
            frameNote = QStringLiteral("A frame of %1 x %2 pixels cannot be seen through the correction made for "
                                       "%3 x %4; showing the last picture.")
                            .arg(lastFrame.cols)
                            .arg(lastFrame.rows)
                            .arg(current.currentFit().frameSize.width)
                            .arg(current.currentFit().frameSize.height);
        } else {
            ui->view->setPicture(Mirabel::cvMatToQImage(view));
        }
    }
    showNotes();
    // Emitted after each render, whether or not the picture changed.
    emit frameShown();
}

void WorkAreaWindow::showNotes()
{
    QStringList notes;
    if (!lensNote.isEmpty())
        notes << lensNote + QLatin1Char('.');
    if (!correctionNote.isEmpty())
        notes << correctionNote;
    if (!frameNote.isEmpty())
        notes << frameNote;
    ui->view->setMessage(notes.join(QLatin1Char('\n')));
}

void WorkAreaWindow::measured(const MarkerMeasurement& result)
{
    if (result.adopted) {
        correctionNote.clear();
        const WorkAreaFit& fit = correction().currentFit();
        // A lens that fits the markers worse than the camera's own would is named on the picture while used.
        lensNote = WorkAreaCorrection::lensSuspicion(fit, inUse.lens);
        setStatus(QStringLiteral("Fitted to the six markers: %1 px root mean square, %2 px at worst.")
                      .arg(fit.rmsErrorPx, 0, 'f', 2)
                      .arg(fit.worstErrorPx, 0, 'f', 2));
        renderLastFrame();
        emit fitAdopted();
        return;
    }
    if (result.fit.ok) {
        // Not adopted but the measurement fits: the note about a failed fit goes.
        correctionNote.clear(); // the fit in use still matches the markers
    } else {
        // The fit's problem, followed by what the picture shows meanwhile.
        correctionNote = result.fit.problem
            + (correction().hasFit() ? QStringLiteral(" — showing the last good correction")
                                     : QStringLiteral(" — no correction yet: the picture shows once the six markers "
                                                      "are seen"));
    }
    showNotes();
}

void WorkAreaWindow::showPointer(QPointF machinePoint)
{
    ui->pointerLabel->setText(QStringLiteral("X %1  Y %2 mm").arg(mm(machinePoint.x()), mm(machinePoint.y())));
}

void WorkAreaWindow::moveHeadTo(QPointF point)
{
    const QString target = QStringLiteral("X %1 Y %2 mm").arg(mm(point.x()), mm(point.y()));
    const QString refused = machine ? machine->moveTo(point.x(), point.y()) : QStringLiteral("no machine is attached");
    if (refused.isEmpty())
        setStatus(QStringLiteral("Moving the head to %1.").arg(target));
    else
        setStatus(QStringLiteral("The head was not moved to %1: %2.").arg(target, refused));
}

void WorkAreaWindow::setStatus(const QString& text) { ui->statusLabel->setText(text); }

void WorkAreaWindow::setProgram(const QString& text, const QString& source)
{
    // With a facade the text goes there first and comes back through programChanged and
    // takeFacadeJob; without one it is adopted here.
    if (machine)
        machine->setProgram(text, source); // shown here when the facade says it changed
    else
        adoptProgram(text, source);
}

void WorkAreaWindow::adoptProgram(const QString& text, const QString& source)
{
    if (text != programText) {
        // A new text's box is not known until its path is drawn.
        designBox = QRectF(); // known again once the new text's path is read
        // The burnt part stays while a job runs, so the progress keeps showing.
        if (!jobRunning)
            ui->view->setBurnt(nullptr, QTransform(), 0);
    }
    programText = text;
    programSource = source;
    showProgram();
    showJobPlacement();
}

void WorkAreaWindow::refreshProgramIfOffsetChanged()
{
    const bool enabled = machine && machine->isOriginOffsetEnabled();
    const QPointF offset = machine ? machine->originOffset() : QPointF();
    // showProgram records the offset it drew with, so only a change since then redraws.
    if (enabled != programOffsetEnabled || offset != programOffset)
        showProgram();
}

void WorkAreaWindow::showProgram()
{
    // Recorded so refreshProgramIfOffsetChanged and describeProgram know the offset the drawing
    // was made with.
    programOffsetEnabled = machine && machine->isOriginOffsetEnabled();
    programOffset = machine ? machine->originOffset() : QPointF();
    if (programText.isEmpty() && programSource.isEmpty()) {
        // No program: the drawing is dropped, with the overlay and its label.
        drawing.clear();
        ui->view->setOverlay(QImage(), QRectF());
        ui->programLabel->setText(QStringLiteral("No program: open one, or load one in the console."));
        return;
    }
    // The text is given with the facade's origin offset applied. A false return leaves the path in
    // hand, which is only described again.
    if (!drawing.setText(machine ? machine->applyOriginOffset(programText) : programText)) {
        describeProgram(); // the text whose path is in hand
        return;
    }
    ui->programLabel->setText(QStringLiteral("%1: reading …").arg(programSource));
    drawProgram();
}

// Read and drawn on a worker thread, so that frames keep coming meanwhile.
void WorkAreaWindow::drawProgram() { drawing.request(); }

void WorkAreaWindow::programDrawn(const DrawnProgram& result)
{
    // Drawn for another area than the one now in use, it would show the path in the wrong place.
    if (result.area == correction().machineRect()) {
        ui->view->setOverlay(result.overlay, result.rect);
        // The placement the drawing was made for and the current one; while they differ the view
        // shows the drawing moved and turned.
        ui->view->setOverlayPlacement(result.placement, placed.transform());
    }
    // Found once per new text, since adoptProgram clears it; the burning moves' bounds are used,
    // or all moves' bounds when none burns.
    if (designBox.isNull() && result.path) {
        designBox = result.path->burnBounds().isNull() ? result.path->bounds() : result.path->burnBounds();
        if (placed.isIdentity()) // as designed, anchored at the box's centre for what the operator does next
            placed = JobPlacement { 0.0, designBox.center(), designBox.center() };
        // A centre asked for before the box was known is applied now.
        if (centreWhenKnown) {
            const auto [centre, angle] = *centreWhenKnown;
            placeCentreAt(centre, angle);
        }
    }
    // A job started before its path was read takes the first path drawn.
    if (jobRunning && !jobPath) {
        jobPath = result.path;
        showJobProgress(jobShare);
    }
    showJobPlacement();
}

void WorkAreaWindow::closeEvent(QCloseEvent* event)
{
    // The drawing under way is stopped when the window closes.
    drawing.stop();
    QMainWindow::closeEvent(event);
}

void WorkAreaWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // A drawing asked for while hidden is made now.
    if (drawing.isDue())
        drawProgram();
}

void WorkAreaWindow::describeProgram()
{
    // Callers check drawing.path() first; this needs a path in hand.
    const ToolPath& path = *drawing.path();
    QString text;
    if (path.isEmpty()) {
        text = QStringLiteral("%1 moves nothing.").arg(programSource);
    } else {
        text = QStringLiteral("%1: %2 moves, %3 burning").arg(programSource).arg(path.moves().size()).arg(path.burningMoveCount());
        const QRectF box = path.burnBounds();
        // Bounds in program coordinates mean machine coordinates only while the job is as
        // designed.
        if (!box.isNull() && placed.isIdentity()) {
            text += QStringLiteral(", within X %1 to %2, Y %3 to %4 mm")
                        .arg(mm(box.left()), mm(box.right()), mm(box.top()), mm(box.bottom()));
            if (!correction().machineRect().contains(box))
                text += QStringLiteral(" (beyond the work area)");
        }
        text += QLatin1Char('.');
    }
    if (!designBox.isNull() && !placed.isIdentity()) {
        const QPointF centre = placed.map(designBox.center());
        text += QStringLiteral(" Placed: its %1 x %2 mm box centred at X %3 Y %4, turned %5%6.")
                    .arg(mm(designBox.width()), mm(designBox.height()), mm(centre.x()), mm(centre.y()))
                    .arg(placed.angleDegrees, 0, 'f', 1)
                    .arg(QChar(0x00B0));
        // Start refuses a placed job while the offset is on, as the text says.
        if (programOffsetEnabled)
            text += QStringLiteral(" The origin offset is on: Start refuses a placed job.");
    }
    if (!designBox.isNull()) {
        // Grown by half a micrometre so a corner lying on the edge up to rounding counts as
        // inside.
        const QRectF travel = Placement::travel().adjusted(-0.0005, -0.0005, 0.0005, 0.0005);
        for (const QPointF& corner : placedCorners(designBox, placed)) {
            if (!travel.contains(corner)) {
                text += QStringLiteral(" Its box reaches X %1 Y %2 mm, outside the travel (X 0 to 300, Y 0 to 198 "
                                       "mm): Start refuses it.")
                            .arg(mm(corner.x()), mm(corner.y()));
                // Only the first corner outside is reported.
                break;
            }
        }
    }
    if (path.unreadableLineCount() > 0) {
        const int count = path.unreadableLineCount();
        text += count == 1
            ? QStringLiteral(" 1 line could not be read and moves nothing: %1.").arg(path.firstProblem())
            : QStringLiteral(" %1 lines could not be read and move nothing; the first, %2.")
                  .arg(count)
                  .arg(path.firstProblem());
    }
    ui->programLabel->setText(text);
}

void WorkAreaWindow::chooseProgramFile()
{
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Open program"), QString(),
        QStringLiteral("G-code programs (*.gcode *.nc *.ngc *.gc *.txt);;All files (*)"));
    if (!path.isEmpty())
        openProgramFile(path);
}

bool WorkAreaWindow::openProgramFile(const QString& path)
{
    if (isSvgName(path))
        return openDesign(path);
    // The line limit depends on the facade's machine family, or on no family without a facade.
    const int lineLimit = Machine::lineLimit(machine ? machine->machineFamily() : MachineFamily::None);
    const GcodeProgram program = GcodeProgram::fromFile(path, lineLimit, GcodeProgram::kMaxFileBytes);
    if (!program.isValid()) {
        setStatus(QStringLiteral("Program not opened: %1 %2").arg(QDir::toNativeSeparators(path), program.reason()));
        return false;
    }
    // A G-code program ends any design: its scale and burning fields hide.
    design.reset();
    ui->svgSettings->setVisible(false);
    // Opened here, it is the facade's program, as designed: the console shows it and Start anywhere runs it.
    placed = JobPlacement();
    if (machine)
        machine->setPlacement(placed);
    setProgram(program.text(), QFileInfo(path).fileName());
    setStatus(QStringLiteral("Opened %1.").arg(QDir::toNativeSeparators(path)));
    return true;
}

bool WorkAreaWindow::openDesign(const QString& path)
{
    QString problem;
    const SvgDesign read = SvgDesign::fromFile(path, &problem);
    if (!problem.isEmpty()) {
        setStatus(QStringLiteral("Design not opened: %1 %2").arg(QDir::toNativeSeparators(path), problem));
        return false;
    }
    // useDesign sets design, so design is set for the lines below.
    useDesign(read, QFileInfo(path).fileName());
    const QRectF box = design->bounds();
    QString opened = QStringLiteral("Opened %1: %2 outlines, %3 x %4 mm.")
                         .arg(QDir::toNativeSeparators(path))
                         .arg(design->outlines().size())
                         .arg(mm(box.width()), mm(box.height()));
    if (design->hadFills())
        opened += QStringLiteral(" Filled shapes are burnt along their outlines; their areas are not engraved.");
    setStatus(opened);
    return true;
}

void WorkAreaWindow::useDesign(const SvgDesign& read, const QString& source)
{
    design = read;
    // A new design starts at its own size and as designed, and its program goes to the facade.
    designScale = 1.0;
    designProgram = design->program(svgSettings);
    ui->svgSettings->setVisible(true);
    placed = JobPlacement();
    if (machine)
        machine->setPlacement(placed);
    setProgram(designProgram, source);
}

// The design's program for its scale and settings, made the job's program with the placement kept.
void WorkAreaWindow::makeDesignProgram()
{
    // Always made from the design at scale 1 scaled to designScale, so repeated scalings do not
    // add up.
    designProgram = design->scaled(designScale).program(svgSettings);
    setProgram(designProgram, programSource);
}

QString WorkAreaWindow::setDesignScale(double factor)
{
    QString problem;
    if (!design)
        problem = QStringLiteral("only an SVG design is scaled; a G-code program is burnt at its own size");
    else if (!std::isfinite(factor) || factor < kSmallestScale || factor > kLargestScale)
        problem = QStringLiteral("a scale of %1 % is outside 1 % to 10000 %").arg(factor * 100.0);
    if (!problem.isEmpty()) {
        setStatus(QStringLiteral("The design was not scaled: %1.").arg(problem));
        showJobPlacement();
        return problem;
    }
    // The box's centre stays where it was placed, and the turn stays.
    const QRectF oldBox = design->scaled(designScale).bounds();
    const QPointF centre = placed.map(oldBox.center());
    const double angle = placed.angleDegrees;
    designScale = factor;
    makeDesignProgram();
    // Set from the scaled design at once, since adopting the new text clears it.
    designBox = design->scaled(designScale).bounds();
    // For example, an old box centred at (50, 40) and placed at (120, 80), doubled, has its centre
    // at (100, 80), which is placed at (120, 80), turned as before.
    placeAndPush(JobPlacement { angle, designBox.center(), centre }, true);
    setStatus(QStringLiteral("The design is drawn at %1 %: %2 x %3 mm.")
                  .arg(factor * 100.0)
                  .arg(mm(designBox.width()), mm(designBox.height())));
    return QString();
}

QString WorkAreaWindow::setSvgSettings(const SvgJobSettings& settings)
{
    const QString problem = SvgDesign::settingsProblem(settings);
    if (!problem.isEmpty()) {
        setStatus(QStringLiteral("The burning settings were not changed: %1.").arg(problem));
        return problem;
    }
    svgSettings = settings;
    {
        // Blocked so that filling the fields does not come back through readSvgFields.
        const QSignalBlocker power(ui->powerSpin), feed(ui->feedSpin), passes(ui->passesSpin),
            mode(ui->dynamicPowerCheck);
        ui->powerSpin->setValue(settings.power);
        ui->feedSpin->setValue(settings.feed);
        ui->passesSpin->setValue(settings.passes);
        ui->dynamicPowerCheck->setChecked(settings.dynamicPower);
    }
    QString why;
    // An unsaved setting is still used for this session.
    if (!svgSettings.saveStored(&why))
        setStatus(QStringLiteral("The burning settings are used but not stored: %1.").arg(why));
    if (design) {
        const QRectF box = designBox;
        makeDesignProgram();
        designBox = box; // the same outlines: the box and the placement stay
        showJobPlacement();
    }
    return QString();
}

void WorkAreaWindow::readSvgFields()
{
    SvgJobSettings next;
    next.power = ui->powerSpin->value();
    next.feed = ui->feedSpin->value();
    next.passes = ui->passesSpin->value();
    next.dynamicPower = ui->dynamicPowerCheck->isChecked();
    // Only a change makes a new program.
    if (!(next == svgSettings))
        setSvgSettings(next);
}

// The facade's job, changed through another door or by this window: its program and its placement.
void WorkAreaWindow::takeFacadeJob()
{
    if (!machine)
        return;
    const QString text = machine->programText();
    // The facade's text is no longer the design's program, so the design is dropped.
    if (design && text != designProgram) {
        design.reset(); // the design's program was replaced (typed in the console, opened elsewhere)
        ui->svgSettings->setVisible(false);
    }
    if (text != programText || machine->programSource() != programSource)
        adoptProgram(text, machine->programSource());
    const JobPlacement facade = machine->placement();
    // Two placements that both leave the job as designed count as the same, whatever their fields.
    if (facade != placed && !(facade.isIdentity() && placed.isIdentity())) {
        placed = facade;
        showJobPlacement();
        drawProgram();
    }
}

void WorkAreaWindow::setJobPlacement(const JobPlacement& placement) { placeAndPush(placement, true); }

void WorkAreaWindow::placeCentreAt(std::optional<QPointF> centre, double angleDegrees)
{
    // The box is not known until the path is drawn; the request waits for programDrawn.
    if (designBox.isNull()) {
        centreWhenKnown = std::make_pair(centre, angleDegrees);
        return;
    }
    centreWhenKnown.reset();
    // No centre keeps the design's centre where it was designed, turned only.
    setJobPlacement(JobPlacement { angleDegrees, designBox.center(), centre.value_or(designBox.center()) });
}

void WorkAreaWindow::placeAndPush(const JobPlacement& placement, bool redraw)
{
    placed = placement;
    if (machine)
        machine->setPlacement(placement);
    showJobPlacement();
    if (redraw)
        drawProgram();
}

// The fields as a placement: X and Y place the box's centre, or its corner that was bottom-left as designed.
void WorkAreaWindow::readJobFields()
{
    if (designBox.isNull())
        return;
    JobPlacement next = placed;
    next.angleDegrees = ui->angleSpin->value();
    const QPointF typed(ui->placeXSpin->value(), ui->placeYSpin->value());
    if (ui->anchorCombo->currentIndex() == 0) {
        // The target moves by the distance from where the anchor lands under the new turn to the
        // point typed: an anchor landing at (110, 60) with (100, 60) typed moves the target 10 mm
        // left.
        next.target = typed + (next.target - next.map(designBox.center()));
    } else {
        // topLeft has the smallest Y, which with machine Y up is the corner that was bottom-left
        // as designed.
        next.target = typed + (next.target - next.map(designBox.topLeft()));
    }
    if (next != placed)
        setJobPlacement(next);
}

void WorkAreaWindow::showJobPlacement()
{
    const bool known = !designBox.isNull();
    for (QWidget* field : { static_cast<QWidget*>(ui->placeXSpin), static_cast<QWidget*>(ui->placeYSpin),
             static_cast<QWidget*>(ui->anchorCombo), static_cast<QWidget*>(ui->angleSpin),
             static_cast<QWidget*>(ui->asDesignedButton) })
        field->setEnabled(known);
    // Only an SVG design is scaled.
    ui->scaleSpin->setEnabled(known && design.has_value());
    {
        // Blocked so that filling the fields does not fire editingFinished and be read back as a
        // change.
        const QSignalBlocker x(ui->placeXSpin), y(ui->placeYSpin), angle(ui->angleSpin), scale(ui->scaleSpin);
        const QPointF at = known
            ? placed.map(ui->anchorCombo->currentIndex() == 0 ? designBox.center() : designBox.topLeft())
            : QPointF();
        ui->placeXSpin->setValue(at.x());
        ui->placeYSpin->setValue(at.y());
        ui->angleSpin->setValue(placed.angleDegrees);
        ui->scaleSpin->setValue(designScale * 100.0);
    }
    // No box until both the design box and a program are known.
    if (!known || programText.isEmpty()) {
        ui->view->setJobBox(QPolygonF(), false);
    } else {
        const QPolygonF corners = placedCorners(designBox, placed);
        const QRectF travel = Placement::travel().adjusted(-0.0005, -0.0005, 0.0005, 0.0005);
        bool beyond = false;
        for (const QPointF& corner : corners)
            beyond = beyond || !travel.contains(corner);
        ui->view->setJobBox(corners, beyond);
    }
    ui->view->setPlacementNow(placed.transform());
    // The label is written again to say where the job now lies.
    if (drawing.path())
        describeProgram();
}

void WorkAreaWindow::jobBegan()
{
    jobRunning = true;
    jobShare = 0;
    jobClock.start();
    jobTick.start(1000);
    // The program line numbers of the lines sent, in order, so the count answered gives the line
    // reached.
    jobLines = GcodeProgram::sentLineNumbers(machine->programText());
    jobPath = drawing.path(); // null while the path is still being read: taken when it is drawn
    // Kept for the run, so a move of the box during the job does not move the burnt part.
    jobTransform = placed.transform();
    showJobProgress(0);
}

// The share of the job's lines the machine has answered: the burnt part drawn up to the line it has reached,
// the time gone, and the time left at the pace so far.
void WorkAreaWindow::showJobProgress(qreal processRate)
{
    if (!jobRunning)
        return;
    // The share never goes back, and stays in [0, 1]; the timer calls this with jobShare itself.
    jobShare = std::clamp<qreal>(std::max(processRate, jobShare), 0.0, 1.0);
    // For example, 200 lines sent at a share of 0.5 give 100 answered, so the burnt part is drawn
    // through the line number of the 100th.
    const size_t answered = std::min(jobLines.size(), size_t(jobShare * double(jobLines.size()) + 1e-9));
    ui->view->setBurnt(jobPath, jobTransform, answered == 0 ? 0 : jobLines[answered - 1]);
    // A rate of 1 or more ends the job and shows the total time.
    if (processRate >= 1.0) {
        jobEnded(QStringLiteral("Done in"));
        return;
    }
    const qint64 gone = jobClock.elapsed() / 1000;
    QString text = QStringLiteral("%1 %, %2 gone").arg(int(jobShare * 100)).arg(clockText(gone));
    // Below 1 % no estimate is given. For example, 60 s gone at 0.25 gives 60 x 0.75 / 0.25 = 180
    // s, "about 3:00 left".
    if (jobShare >= 0.01)
        text += QStringLiteral(", about %1 left").arg(clockText(qint64(gone * (1.0 - jobShare) / jobShare + 0.5)));
    ui->jobLabel->setText(text);
}

void WorkAreaWindow::jobEnded(const QString& how)
{
    jobRunning = false;
    jobTick.stop();
    // The total time, after the word given by the caller for how the job ended.
    ui->jobLabel->setText(QStringLiteral("%1 %2").arg(how, clockText(jobClock.elapsed() / 1000)));
}
