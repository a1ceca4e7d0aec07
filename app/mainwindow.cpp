#include "mainwindow.h"

#include "downloadmark.h"

#include "aspectratiopixmaplabel.h"
#include "machine.h"
#include "mainwindowform.h"
#include "productversion.h"
#include "uilog.h"
#include "workareawindow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

const QVersionNumber MainWindow::kAppVersion = productVersion();

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
    , ui(new MainWindowForm)
{
    ui->setupUi(this);

    placeholderImage = QImage(kImageWidth, kImageHeight, QImage::Format_Indexed8);
    placeholderImage.setColor(0, 0xff202020);
    placeholderImage.fill(0);

    zoomX = 800;
    zoomY = 600;

    ui->versionLabel->setText(QStringLiteral("Version ") + kAppVersion.toString());
    addStatusLines();
    showInitialImage();
    setUiState(Disconnected);

    machine = new Machine;
    setupConnections();
    showConnectionDetail();
}

// Beside the state text, which machine is attached or why none is, in the room up to the button (the strip
// keeps its 60 px; the whole text is also the label's tooltip). Under the panes, the focus figures and the
// frame figures on rows of their own, so that at the window's default width neither cuts the other off: the
// focus line alone is about 540 px wide in a 10 pt font (it wraps between its words where a larger font
// needs it), the frame figures two lines, the last frame's and the one on its way.
void MainWindow::addStatusLines()
{
    connectionDetailLabel = new QLabel(ui->stateLabelsFrame);
    connectionDetailLabel->setObjectName(QStringLiteral("connectionDetailLabel"));
    connectionDetailLabel->setStyleSheet(QStringLiteral("font-size: 10px; color: #666;"));
    connectionDetailLabel->setWordWrap(true);
    connectionDetailLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    ui->horizontalLayout_2->addWidget(connectionDetailLabel, 1);
    ui->horizontalLayout_3->setStretchFactor(ui->stateLabelsFrame, 1);

    auto* figures = new QWidget(this);
    figures->setObjectName(QStringLiteral("statusFigures"));
    // Status-bar figures in at most 10 pt: the window's 480 px of height have room for three lines of them
    // under the panes, not for four of a larger font.
    QFont small = figures->font();
    if (small.pointSizeF() > 10)
        small.setPointSizeF(10);
    auto* rows = new QVBoxLayout(figures);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    focusScoreLabel = new QLabel(figures);
    focusScoreLabel->setObjectName(QStringLiteral("focusScoreLabel"));
    focusScoreLabel->setWordWrap(true);
    focusScoreLabel->setFont(small); // set on each label: the window's style sheet stops a parent's font
    focusScoreLabel->setMinimumHeight(focusScoreLabel->fontMetrics().lineSpacing()); // a line before the first frame
    rows->addWidget(focusScoreLabel);
    frameStatusLabel = new QLabel(figures);
    frameStatusLabel->setObjectName(QStringLiteral("frameStatusLabel"));
    frameStatusLabel->setFont(small);
    // Two lines always, so that the panes above do not jump as the second comes and goes with each frame.
    frameStatusLabel->setMinimumHeight(2 * frameStatusLabel->fontMetrics().lineSpacing());
    frameStatusLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    rows->addWidget(frameStatusLabel);
    statusBar()->addWidget(figures, 1);
}

MainWindow::~MainWindow()
{
    delete workArea; // before the facade it points at
    workArea = nullptr;
    delete machine;
    machine = nullptr;
    delete ui;
}

void MainWindow::setupConnections()
{
    connect(ui->captureButton, SIGNAL(clicked(bool)), this, SLOT(onCaptureButtonPushed(bool)));
    connect(ui->workAreaButton, &QPushButton::clicked, this, &MainWindow::showWorkArea);
    connect(ui->previewLabel, SIGNAL(mousePressed(QMouseEvent*)), this, SLOT(onPreviewLabelPressed(QMouseEvent*)));
    connect(machine, SIGNAL(connected()), this, SLOT(connectionChanged()));
    connect(machine, SIGNAL(disconnected()), this, SLOT(connectionChanged()));
    connect(machine, SIGNAL(captured(QImage)), this, SLOT(onCaptureFinished(QImage)));
    connect(machine, &Machine::captureProgress, this, &MainWindow::onCaptureProgress);
    connect(machine, &Machine::portStateChanged, this, &MainWindow::onPortStateChanged);
    connect(machine, &Machine::machineStateDidUpdated, this, &MainWindow::resumeCaptureAfterJob);
}

WorkAreaWindow* MainWindow::workAreaWindow()
{
    if (!workArea) {
        workArea = new WorkAreaWindow;
        workArea->setMachine(machine);
    }
    return workArea;
}

void MainWindow::showWorkArea()
{
    WorkAreaWindow* window = workAreaWindow();
    window->show();
    window->raise();
    window->activateWindow();
}

void MainWindow::showInitialImage()
{
    const QPixmap pixmap = QPixmap::fromImage(placeholderImage);
    ui->previewLabel->setPixmap(pixmap);
    ui->zoomImageLabel->setPixmap(pixmap);
    ui->laplacianLabel->setPixmap(pixmap);
    currentImage = placeholderImage.copy();
}

void MainWindow::setUiState(int state)
{
    switch (state) {
    case Connected:
        ui->connectionStateLabel->setText(QStringLiteral("Connected"));
        ui->connectionColorLabel->setStyleSheet(QStringLiteral("background-color:green"));
        ui->captureButton->setText(QStringLiteral("Start"));
        ui->captureButton->setChecked(false);
        ui->captureButton->setEnabled(true);
        break;
    case Disconnected:
        ui->connectionStateLabel->setText(QStringLiteral("Disconnected"));
        ui->connectionColorLabel->setStyleSheet(QStringLiteral("background-color:red"));
        ui->captureButton->setText(QStringLiteral("Start"));
        ui->captureButton->setChecked(false);
        ui->captureButton->setEnabled(false);
        break;
    case Capturing:
        ui->connectionStateLabel->setText(QStringLiteral("Capturing"));
        ui->connectionColorLabel->setStyleSheet(QStringLiteral("background-color:yellow"));
        ui->captureButton->setText(QStringLiteral("Stop"));
        ui->captureButton->setChecked(true);
        break;
    default:
        break;
    }
}

void MainWindow::connectionChanged()
{
    // A request made to a machine that has gone is never answered.
    captureLoopBusy = false;
    captureWaitsForJob = false;
    captureFailed = false;
    lastFrameText.clear();
    transferText.clear();
    showFrameStatus();
    if (machine->isConnected()) {
        setUiState(Connected);
    } else {
        ui->captureButton->setChecked(false);
        setUiState(Disconnected);
    }
    showConnectionDetail();
}

void MainWindow::onPortStateChanged(QString location, QString state, QString reason)
{
    if (state == portStateText(PortState::NotTried))
        portNotes.remove(location);
    else
        portNotes.insert(location, PortNote { state, reason });
    showConnectionDetail();
}

// The state text says only "Connected" or "Disconnected"; this says which machine, or why there is none:
// no port of a known kind, a port that cannot be opened (with the reason and, where the fix is known, the
// fix), or a port on which no machine identified itself.
void MainWindow::showConnectionDetail()
{
    const QString identified = portStateText(PortState::Identified);
    if (machine->isConnected()) {
        QString location;
        QString name;
        for (auto note = portNotes.cbegin(); note != portNotes.cend(); ++note) {
            if (note->state == identified) {
                location = note.key();
                name = note->reason.section(QLatin1Char(' '), 0, 0);
            }
        }
        const QString firmware = machine->firmwareVersion().isEmpty()
            ? QStringLiteral("firmware unknown")
            : QStringLiteral("firmware ") + machine->firmwareVersion();
        const QString port = location.isEmpty() ? QString() : QStringLiteral(" on ") + location;
        const QString what = name.isEmpty() ? QString() : QStringLiteral(" ") + name;
        setConnectionDetail(machine->machineFamily() == MachineFamily::Kestrel
                ? QStringLiteral("Camera machine%1, %2%3").arg(what, firmware, port)
                : QStringLiteral("Machine of the older family%1, %2%3. This machine has no camera")
                      .arg(what, firmware, port));
        return;
    }
    // A port that cannot be opened is what the operator must act on, so it comes first.
    QStringList cannotOpen;
    QStringList notIdentified;
    for (auto note = portNotes.cbegin(); note != portNotes.cend(); ++note) {
        if (note->state == portStateText(PortState::CannotOpen))
            cannotOpen << QStringLiteral("Port %1 cannot be opened: %2").arg(note.key(), note->reason);
        else if (note->state == portStateText(PortState::NotIdentified))
            notIdentified << QStringLiteral("No machine identified itself on port %1 (%2)").arg(note.key(), note->reason);
    }
    // A port that takes bytes but answers nothing may be a machine left waiting in a firmware download.
    if (!notIdentified.isEmpty()) {
        if (const QString advice = DownloadMark::advice(); !advice.isEmpty())
            notIdentified << advice;
    }
    const QStringList lines = cannotOpen + notIdentified;
    setConnectionDetail(lines.isEmpty()
            ? QStringLiteral("No port of a known kind: connect the machine by USB and switch it on")
            : lines.join(QLatin1Char('\n')));
}

// The strip has room for about four short lines, so the label leaves out the serial port's own error name
// and text ("(PermissionError: Permission denied)"), which the reason has already said in words; the
// tooltip keeps the whole text.
void MainWindow::setConnectionDetail(const QString& text)
{
    static const QRegularExpression portError(QStringLiteral(" \\([A-Za-z]+Error: [^)]*\\)"));
    connectionDetailLabel->setText(QString(text).remove(portError));
    connectionDetailLabel->setToolTip(text);
}

void MainWindow::onCaptureButtonPushed(bool)
{
    if (!machine->isConnected()) {
        setUiState(Disconnected);
        return;
    }
    if (machine->machineFamily() == MachineFamily::Kestrel && ui->captureButton->isChecked()) {
        setUiState(Capturing);
        if (captureFailed) {
            captureFailed = false;
            showFrameStatus();
        }
        restartFocusPeak();
        sinceLastFrame.invalidate(); // a rate across a pause would say nothing
        framesPerMinute = 0;
        // Stopped and started again while a frame was still coming: that loop simply goes on.
        if (!captureLoopBusy)
            requestCapture();
        return;
    }
    setUiState(Connected);
    if (captureWaitsForJob) {
        captureWaitsForJob = false; // Stop while waiting for the job: nothing is due after it
        showFrameStatus();
    } else if (captureFailed) {
        showFrameStatus();
    }
}

// One line for each thing that is true: a failed frame, the last frame shown, a frame on its way.
void MainWindow::showFrameStatus()
{
    if (!machine->isConnected()) {
        frameStatusLabel->setText(QStringLiteral("No machine connected"));
        return;
    }
    QStringList lines;
    // After a failed frame the button still reads "Stop" (the loop has stopped, the state has not): one
    // press makes it "Start", a second starts again. The message names the presses the button needs now.
    if (captureFailed) {
        lines << QStringLiteral("The frame did not arrive whole; capturing stopped. %1")
                     .arg(ui->captureButton->isChecked() ? QStringLiteral("Press Stop, then Start to try again.")
                                                         : QStringLiteral("Press Start to try again."));
    }
    if (captureWaitsForJob)
        lines << QStringLiteral("Capture waits for the job");
    if (!lastFrameText.isEmpty())
        lines << lastFrameText;
    if (!transferText.isEmpty())
        lines << transferText;
    frameStatusLabel->setText(lines.join(QLatin1Char('\n')));
}

void MainWindow::requestCapture()
{
    if (machine->isRunningProgram()) {
        captureLoopBusy = false;
        if (!captureWaitsForJob) {
            captureWaitsForJob = true;
            showFrameStatus();
        }
        return;
    }
    if (captureWaitsForJob) {
        captureWaitsForJob = false;
        showFrameStatus();
    }
    captureLoopBusy = true;
    machine->requestCapture();
}

void MainWindow::resumeCaptureAfterJob()
{
    if (!captureWaitsForJob || machine->isRunningProgram())
        return;
    if (ui->captureButton->isChecked() && machine->isConnected()) {
        requestCapture();
    } else {
        captureWaitsForJob = false; // stopped meanwhile: nothing is due
        showFrameStatus();
    }
}

// While a frame comes (2 to 6 s at the machine's link) the status bar counts its bytes.
void MainWindow::onCaptureProgress(qint64 received, qint64 total)
{
    if (received == 0 || !transferClock.isValid())
        transferClock.start();
    if (received >= total) {
        transferBytes = total;
        transferSeconds = transferClock.elapsed() / 1000.0;
        transferClock.invalidate();
    }
    if (total > 0 && received < total) {
        transferText = QStringLiteral("Receiving a frame: %1 % (%2 of %3 KB)")
                           .arg(int(100 * received / total))
                           .arg(received / 1024)
                           .arg(total / 1024);
    } else {
        transferText.clear();
    }
    showFrameStatus();
}

void MainWindow::onCaptureFinished(QImage image)
{
    if (image.isNull()) {
        transferClock.invalidate();
        transferText.clear();
        captureLoopBusy = false;
        // A cable pull fails the frame too; then the machine's absence is what the operator needs to know.
        captureFailed = machine->isConnected();
        showFrameStatus();
        qCDebug(lcUi) << "capture failed";
        return;
    }
    transferText.clear();
    if (!ui->captureButton->isChecked()) {
        // Stopped while the frame was coming: the loop ends here.
        captureLoopBusy = false;
        showFrameStatus();
        return;
    }
    currentImage = image;
    refreshImages();
    if (sinceLastFrame.isValid()) {
        const double minutes = sinceLastFrame.elapsed() / 60000.0;
        if (minutes > 0)
            framesPerMinute = 1.0 / minutes;
    }
    sinceLastFrame.start();
    lastFrameText = QStringLiteral("Last frame: %1 KB in %2 s").arg(transferBytes / 1024).arg(transferSeconds, 0, 'f', 1);
    if (framesPerMinute > 0)
        lastFrameText += QStringLiteral(", %1 frames a minute").arg(framesPerMinute, 0, 'f', 1);
    showFrameStatus();
    QTimer::singleShot(100, Qt::PreciseTimer, machine, [this] {
        if (ui->captureButton->isChecked() && machine->isConnected())
            requestCapture();
        else
            captureLoopBusy = false;
    });
}

void MainWindow::refreshImages()
{
    ui->previewLabel->setPixmap(QPixmap::fromImage(currentImage));
    updateZoomImage();
    updateLaplacianImage();
}

void MainWindow::onPreviewLabelPressed(QMouseEvent* event)
{
    const QPoint pos = event->pos();
    const QRect before = zoomRegion();
    zoomX = static_cast<int>(static_cast<double>(kImageWidth) / ui->previewLabel->width() * pos.x());
    zoomY = static_cast<int>(static_cast<double>(kImageHeight) / ui->previewLabel->height() * pos.y());
    // Another region's best says nothing of this one: the zoom score's peak starts afresh with it.
    if (zoomRegion() != before)
        peakZoomScore = 0;
    updateZoomImage();
}

QRect MainWindow::zoomRegion() const
{
    const int top = std::min(std::max(0, zoomY - 74) + 149, kImageHeight - 1) - 149;
    const int left = std::min(std::max(0, zoomX - 99) + 199, kImageWidth - 1) - 199;
    return QRect(QPoint(left, top), QPoint(left + 199, top + 149));
}

void MainWindow::updateZoomImage()
{
    ui->zoomImageLabel->setPixmap(QPixmap::fromImage(currentImage.copy(zoomRegion())));
    if (frameShown)
        showFocusScore();
}

void MainWindow::updateLaplacianImage()
{
    // The pane's pixmap shares the focus view's image; letting go of it first lets the view be written in
    // place instead of copied.
    ui->laplacianLabel->setPixmap(QPixmap());
    ui->laplacianLabel->setPixmap(QPixmap::fromImage(focusView.render(currentImage)));
    frameShown = true;
    showFocusScore();
}

// Each Start measures afresh: the best focus since this press (the zoom's also since its region was chosen).
void MainWindow::restartFocusPeak()
{
    peakFrameScore = 0;
    peakZoomScore = 0;
}

// "Focus  frame 812.4 (best 903.1, 90 %)   zoom 1534.0 (best 1534.0, 100 %)": the current score, the best
// since Start, and how close the current one is to it.
void MainWindow::showFocusScore()
{
    const double frame = focusView.variance();
    const double zoom = focusView.variance(zoomRegion());
    peakFrameScore = std::max(peakFrameScore, frame);
    peakZoomScore = std::max(peakZoomScore, zoom);
    const auto part = [](const char* name, double score, double peak) {
        return QStringLiteral("%1 %2 (best %3, %4 %)")
            .arg(QLatin1String(name))
            .arg(score, 0, 'f', 1)
            .arg(peak, 0, 'f', 1)
            .arg(peak > 0 ? qRound(100.0 * score / peak) : 100);
    };
    focusScoreLabel->setText(QStringLiteral("Focus  ") + part("frame", frame, peakFrameScore) + QStringLiteral("   ")
        + part("zoom", zoom, peakZoomScore));
}
