#include "workareawindow.h"

#include "gcodeprogram.h"
#include "jobplacement.h"
#include "lensmodel.h"
#include "machine.h"
#include "mirabel.h"
#include "workareaview.h"
#include "workareawindowform.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>

namespace {
LensModel lensFor(const QString& setting)
{
    LensModel lens = LensModel::none();
    LensModel::fromSetting(setting, nullptr, &lens);
    return lens;
}

QString mm(double value) { return QString::number(value, 'f', 1); }
}

WorkAreaWindow::WorkAreaWindow(QWidget* parent)
    : QMainWindow(parent)
    , ui(new WorkAreaWindowForm)
    , drawing([this]() -> std::optional<DrawingTarget> {
        if (!isVisible())
            return std::nullopt; // a hidden window draws nothing: drawn when shown
        return DrawingTarget { ui->view->pictureRect(), ui->view->widgetFromMachine(), correction().machineRect() };
    })
{
    ui->setupUi(this);
    // The window accompanies the main window: closing the main window ends the program though this one is open.
    setAttribute(Qt::WA_QuitOnClose, false);

    QString problem;
    bool untrusted = false;
    stored = WorkAreaSettings::loadStored(&problem, &untrusted);
    if (!untrusted && !stored.problem().isEmpty()) {
        problem = stored.problem();
        stored = WorkAreaSettings();
    }
    inUse = stored;
    applyPlacement(inUse, false);
    if (untrusted)
        setStatus(QStringLiteral("%1; the defaults are used, and a change is not stored over it.").arg(problem));
    else if (!problem.isEmpty())
        setStatus(QStringLiteral("The stored work-area setting could not be read: %1; the default is used.").arg(problem));

    connect(&measuring, &MarkerMeasuring::measured, this, &WorkAreaWindow::measured);
    connect(&drawing, &ProgramDrawing::drawn, this, &WorkAreaWindow::programDrawn);
    connect(ui->view, &WorkAreaView::pictureRectChanged, this, &WorkAreaWindow::drawProgram);
    connect(ui->refitButton, &QPushButton::clicked, this, &WorkAreaWindow::refit);
    connect(ui->startButton, &QPushButton::clicked, this, &WorkAreaWindow::startJob);
    connect(ui->stopButton, &QPushButton::clicked, this, &WorkAreaWindow::stopJob);
    connect(ui->frameButton, &QPushButton::clicked, this, &WorkAreaWindow::frameJob);
    connect(ui->openProgramButton, &QPushButton::clicked, this, &WorkAreaWindow::chooseProgramFile);
    connect(ui->cornerXSpin, &QDoubleSpinBox::editingFinished, this, &WorkAreaWindow::readPlacementFields);
    connect(ui->cornerYSpin, &QDoubleSpinBox::editingFinished, this, &WorkAreaWindow::readPlacementFields);
    for (QComboBox* combo : { ui->xAxisCombo, ui->yAxisCombo, ui->lensCombo })
        connect(combo, QOverload<int>::of(&QComboBox::activated), this, &WorkAreaWindow::readPlacementFields);
    connect(ui->view, &WorkAreaView::pointerAt, this, &WorkAreaWindow::showPointer);
    connect(ui->view, &WorkAreaView::pointerLeft, ui->pointerLabel, &QLabel::clear);
    connect(ui->view, &WorkAreaView::doubleClickedAt, this, &WorkAreaWindow::moveHeadTo);
}

// The pipelines stop the drawing under way, and wait for a look at the markers, as they go.
WorkAreaWindow::~WorkAreaWindow() { delete ui; }

WorkAreaView* WorkAreaWindow::view() const { return ui->view; }

void WorkAreaWindow::setMachine(Machine* m)
{
    if (machine)
        disconnect(machine, nullptr, this, nullptr);
    machine = m;
    if (machine) {
        connect(machine, &Machine::captured, this, &WorkAreaWindow::showFrame);
        connect(machine, &Machine::machineStateDidUpdated, this, &WorkAreaWindow::refreshProgramIfOffsetChanged);
        connect(machine, &Machine::disconnected, this, &WorkAreaWindow::refreshProgramIfOffsetChanged);
        // One program: the facade's is the one drawn here, whichever door it came through.
        connect(machine, &Machine::programChanged, this,
            [this] { setProgram(machine->programText(), machine->programSource()); });
        connect(machine, &Machine::processRateUpdated, this, [this](qreal processRate, qreal) {
            if (processRate >= 0)
                ui->jobLabel->setText(QStringLiteral("%1 %").arg(int(std::min<qreal>(processRate, 1.0) * 100)));
        });
        connect(machine, &Machine::jobFailed, this, [this](const QString& reason) {
            ui->jobLabel->setText(QStringLiteral("Failed"));
            setStatus(reason);
        });
        if (!machine->programText().isEmpty() || !machine->programSource().isEmpty()) {
            programText = machine->programText();
            programSource = machine->programSource();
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
    if (machine->machineState().job() == JobState::Program) {
        setStatus(QStringLiteral("The job was not started: a job is running."));
        return;
    }
    machine->setProgram(programText, programSource);
    if (!machine->runProgram()) {
        setStatus(QStringLiteral("The job was not started: %1.").arg(machine->programRefusal()));
        return;
    }
    ui->jobLabel->setText(QStringLiteral("0 %"));
    setStatus(QStringLiteral("Running %1.").arg(programSource));
}

void WorkAreaWindow::frameJob()
{
    const auto refuse = [this](const QString& why) { setStatus(QStringLiteral("The job was not framed: %1.").arg(why)); };
    if (!machine || !machine->isConnected())
        return refuse(QStringLiteral("no machine is attached"));
    if (programText.isEmpty())
        return refuse(QStringLiteral("there is no program"));
    if (machine->machineState().job() != JobState::None)
        return refuse(QStringLiteral("a job is running"));
    const QRectF box = Placement::designBounds(programText);
    if (box.isNull())
        return refuse(QStringLiteral("the program moves nothing"));
    const PlacedProgram frame = Placement::frame(box, JobPlacement());
    if (!frame.problem.isEmpty())
        return refuse(frame.problem);
    machine->runMaintenance(frame.text);
    setStatus(QStringLiteral("Framing %1: X %2 to %3, Y %4 to %5 mm.")
                  .arg(programSource, mm(box.left()), mm(box.right()), mm(box.top()), mm(box.bottom())));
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
    WorkAreaSettings next = inUse;
    next.lens = lens;
    applyPlacement(next, false);
    return QString();
}

QString WorkAreaWindow::setPlacement(const WorkAreaSettings& placement)
{
    const QString problem = placement.problem();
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
    if (next != inUse)
        setPlacement(next);
}

void WorkAreaWindow::applyPlacement(const WorkAreaSettings& placement, bool save)
{
    if (save) {
        WorkAreaSettings record = placement;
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
    ui->view->setArea(correction().machineRect());
    ui->view->setPicture(QImage());
    ui->view->setOverlay(QImage(), QRectF()); // drawn for the old area: due again
    showPlacement();
    showProgram();
    drawProgram();
    if (measuring.latestFrame().empty())
        ui->view->setMessage(QStringLiteral("Waiting for a frame: start capturing in the main window."));
}

void WorkAreaWindow::showPlacement()
{
    const QSignalBlocker x(ui->cornerXSpin), y(ui->cornerYSpin), xa(ui->xAxisCombo), ya(ui->yAxisCombo),
        lens(ui->lensCombo);
    ui->cornerXSpin->setValue(inUse.cornerX);
    ui->cornerYSpin->setValue(inUse.cornerY);
    ui->xAxisCombo->setCurrentIndex(inUse.xRight ? 0 : 1);
    ui->yAxisCombo->setCurrentIndex(inUse.yUp ? 0 : 1);
    // A calibration file in use is shown by its path, before the entry that chooses another.
    while (ui->lensCombo->count() > 3)
        ui->lensCombo->removeItem(2);
    if (inUse.lens != QLatin1String("none") && inUse.lens != QLatin1String("constants"))
        ui->lensCombo->insertItem(2, inUse.lens);
    ui->lensCombo->setCurrentIndex(ui->lensCombo->findText(inUse.lens));
}

void WorkAreaWindow::refit()
{
    measuring.refit();
    setStatus(QStringLiteral("Refitting on the next frame."));
}

void WorkAreaWindow::showFrame(const QImage& frame)
{
    if (!isVisible())
        return; // a hidden window costs the capture loop nothing
    if (frame.isNull()) {
        frameNote = QStringLiteral("An empty frame arrived; showing the last one.");
        renderLastFrame();
        return;
    }
    refreshProgramIfOffsetChanged();
    measuring.submit(Mirabel::QImageToCvMat(frame, true)); // only counted while another is looked at
    frameNote.clear();
    renderLastFrame();
}

void WorkAreaWindow::renderLastFrame()
{
    const WorkAreaCorrection& current = correction();
    const cv::Mat& lastFrame = measuring.latestFrame();
    if (!lastFrame.empty() && current.hasFit()) {
        const cv::Mat view = current.apply(lastFrame);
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
    emit frameShown();
}

void WorkAreaWindow::showNotes()
{
    QStringList notes;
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
        setStatus(QStringLiteral("Fitted to the six markers: %1 px root mean square, %2 px at worst.")
                      .arg(fit.rmsErrorPx, 0, 'f', 2)
                      .arg(fit.worstErrorPx, 0, 'f', 2));
        renderLastFrame();
        emit fitAdopted();
        return;
    }
    if (result.fit.ok) {
        correctionNote.clear(); // the fit in use still matches the markers
    } else {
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
    programText = text;
    programSource = source;
    showProgram();
}

void WorkAreaWindow::refreshProgramIfOffsetChanged()
{
    const bool enabled = machine && machine->isOriginOffsetEnabled();
    const QPointF offset = machine ? machine->originOffset() : QPointF();
    if (enabled != programOffsetEnabled || offset != programOffset)
        showProgram();
}

void WorkAreaWindow::showProgram()
{
    programOffsetEnabled = machine && machine->isOriginOffsetEnabled();
    programOffset = machine ? machine->originOffset() : QPointF();
    if (programText.isEmpty() && programSource.isEmpty()) {
        drawing.clear();
        ui->view->setOverlay(QImage(), QRectF());
        ui->programLabel->setText(QStringLiteral("No program: open one, or load one in the console."));
        return;
    }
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
    if (result.area == correction().machineRect())
        ui->view->setOverlay(result.overlay, result.rect);
    describeProgram();
}

void WorkAreaWindow::closeEvent(QCloseEvent* event)
{
    drawing.stop();
    QMainWindow::closeEvent(event);
}

void WorkAreaWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (drawing.isDue())
        drawProgram();
}

void WorkAreaWindow::describeProgram()
{
    const ToolPath& path = *drawing.path();
    QString text;
    if (path.isEmpty()) {
        text = QStringLiteral("%1 moves nothing.").arg(programSource);
    } else {
        text = QStringLiteral("%1: %2 moves, %3 burning").arg(programSource).arg(path.moves().size()).arg(path.burningMoveCount());
        const QRectF box = path.burnBounds();
        if (!box.isNull()) {
            text += QStringLiteral(", within X %1 to %2, Y %3 to %4 mm")
                        .arg(mm(box.left()), mm(box.right()), mm(box.top()), mm(box.bottom()));
            if (!correction().machineRect().contains(box))
                text += QStringLiteral(" (beyond the work area)");
        }
        text += QLatin1Char('.');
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
    const int lineLimit = Machine::lineLimit(machine ? machine->machineFamily() : MachineFamily::None);
    const GcodeProgram program = GcodeProgram::fromFile(path, lineLimit, GcodeProgram::kMaxFileBytes);
    if (!program.isValid()) {
        setStatus(QStringLiteral("Program not opened: %1 %2").arg(QDir::toNativeSeparators(path), program.reason()));
        return false;
    }
    // Opened here, it is the facade's program: the console shows it and Start anywhere runs it.
    if (machine)
        machine->setProgram(program.text(), QFileInfo(path).fileName());
    else
        setProgram(program.text(), QFileInfo(path).fileName());
    setStatus(QStringLiteral("Opened %1.").arg(QDir::toNativeSeparators(path)));
    return true;
}
