#include "debugwindow.h"

#include "debugwindowform.h"
#include "gcodeprogram.h"
#include "machine.h"
#include "machinedebug.h"
#include "uilog.h"

#include <QAbstractTextDocumentLayout>
#include <QCheckBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <memory>

DebugWindow::DebugWindow(QWidget* parent)
    : QMainWindow(parent)
    , ui(new DebugWindowForm)
{
    ui->setupUi(this);
    setAcceptDrops(true);
    // The console accompanies the main window: closing the main window ends the program though the console is
    // still open (a top-level window counts towards the last window closed unless told otherwise).
    setAttribute(Qt::WA_QuitOnClose, false);
    monotonic.start();
    clock = [this] { return monotonic.elapsed(); };

    connect(ui->startButton, &QPushButton::clicked, this, &DebugWindow::onStartButtonPushed);
    connect(ui->stopButton, &QPushButton::clicked, this, &DebugWindow::onStopButtonPushed);
    connect(ui->originButton, &QPushButton::clicked, this, &DebugWindow::onOriginButtonPushed);
    connect(ui->consoleEnableCheckBox, &QCheckBox::toggled, this, &DebugWindow::onConsoleEnableCheckBoxChanged);
    connect(ui->resetConsoleButton, &QPushButton::clicked, this, &DebugWindow::onResetConsoleButtonPushed);
    elapsedTimer = new QTimer(this);
    connect(elapsedTimer, &QTimer::timeout, this, &DebugWindow::onUpdateTimerLabel);
    connect(ui->updateConsoleButton, &QPushButton::clicked, this, &DebugWindow::onUpdateConsoleButtonPushed);
    MachineDebug* hub = MachineDebug::instance();
    connect(hub, &MachineDebug::updateConsole, this, &DebugWindow::onUpdateConsoleButtonPushed);
    connect(hub, &MachineDebug::updateReadWriteConsole, this, &DebugWindow::onUpdateReadWriteConsole);
    connect(hub, &MachineDebug::updateStatus, this, &DebugWindow::onUpdateStatusView);

    // Typing changes the program with each key; those who follow it hear of it once the typing pauses. The
    // pause is the text box's own timer.
    programSettled = new QTimer(ui->gcodeTextBox);
    programSettled->setSingleShot(true);
    programSettled->setInterval(300);
    connect(programSettled, &QTimer::timeout, this, &DebugWindow::programChanged);
    connect(ui->gcodeTextBox, &QTextEdit::textChanged, programSettled, QOverload<>::of(&QTimer::start));

    hub->setEnabled(ui->consoleEnableCheckBox->isChecked());
    MachineDebug::logConsole(QStringLiteral("--- Console Log ---"));
    onUpdateConsoleButtonPushed();
}

DebugWindow::~DebugWindow() { delete ui; }

void DebugWindow::setMachine(Machine* m)
{
    if (machine) {
        disconnect(machine, nullptr, this, nullptr);
        disconnect(this, nullptr, machine, nullptr);
    }
    machine = m;
    if (machine) {
        connect(machine, &Machine::processRateUpdated, this, &DebugWindow::onProcessRateUpdated);
        connect(machine, &Machine::jobFailed, this, &DebugWindow::onJobFailed);
        // One program: what is typed or dropped here becomes the facade's, and what another door gives the
        // facade shows here.
        connect(machine, &Machine::programChanged, this, &DebugWindow::showFacadeProgram);
        connect(this, &DebugWindow::programChanged, machine,
            [this] { machine->setProgram(program(), QStringLiteral("The console's program")); });
        if (!machine->programText().isEmpty())
            showFacadeProgram();
        else
            showPlacement();
    }
}

// Start here runs the job as placed: where, in words.
void DebugWindow::showPlacement()
{
    const JobPlacement placed = machine->placement();
    ui->placementLabel->setText(placed.isIdentity()
            ? QStringLiteral("Runs as designed.")
            : QStringLiteral("Runs placed: the program's point (%1, %2) at X %3 Y %4 mm, turned %5%6.")
                  .arg(placed.anchor.x(), 0, 'f', 1)
                  .arg(placed.anchor.y(), 0, 'f', 1)
                  .arg(placed.target.x(), 0, 'f', 1)
                  .arg(placed.target.y(), 0, 'f', 1)
                  .arg(placed.angleDegrees, 0, 'f', 1)
                  .arg(QChar(0x00B0)));
}

void DebugWindow::showFacadeProgram()
{
    showPlacement();
    const QString text = machine->programText();
    if (text == program())
        return;
    ++loadGeneration; // a file still being read here is overtaken
    loading = false;
    ui->startButton->setEnabled(true);
    if (text.size() > editableProgramBytes) {
        // As a large dropped file is shown: its first lines, read-only; Start sends it whole.
        loadedProgram = text;
        ui->gcodeTextBox->setPlainText(text.section(QLatin1Char('\n'), 0, kPreviewLines - 1));
        ui->gcodeTextBox->setReadOnly(true);
    } else {
        loadedProgram.clear();
        ui->gcodeTextBox->setPlainText(text);
        ui->gcodeTextBox->setReadOnly(false);
    }
    programSettled->stop(); // shown, not edited: it is the facade's already
}

QRect DebugWindow::placement(const QRect& mainFrame, QSize frame, const QRect& available)
{
    constexpr int gap = 20;
    frame = frame.boundedTo(available.size());
    const auto clamped = [](int value, int low, int high) { return std::max(low, std::min(value, high)); };
    const int top = clamped(mainFrame.top(), available.top(), available.bottom() + 1 - frame.height());
    const int right = mainFrame.right() + 1 + gap;
    if (right + frame.width() <= available.right() + 1)
        return QRect(QPoint(right, top), frame);
    const int left = mainFrame.left() - gap - frame.width();
    if (left >= available.left())
        return QRect(QPoint(left, top), frame);
    // No room on either side: over the main window, against the screen's edge farther from it, so that as
    // much of the main window shows as can.
    const bool mainOnTheLeft
        = mainFrame.center().x() - available.left() < available.right() - mainFrame.center().x();
    const int x = mainOnTheLeft ? available.right() + 1 - frame.width() : available.left();
    return QRect(QPoint(x, top), frame);
}

void DebugWindow::placeBeside(const QWidget* mainWindow)
{
    QScreen* screen = mainWindow->screen();
    if (!screen)
        return;
    // The frame's decorations are the window manager's; those of the main window stand for ours until shown.
    const QSize decorations = isVisible() ? frameGeometry().size() - size()
                                          : mainWindow->frameGeometry().size() - mainWindow->size();
    const QRect frame
        = placement(mainWindow->frameGeometry(), size() + decorations, screen->availableGeometry());
    resize(frame.size() - decorations);
    move(frame.topLeft());
}

void DebugWindow::setClock(std::function<qint64()> c) { clock = std::move(c); }

QString DebugWindow::program() const
{
    return loadedProgram.isEmpty() ? ui->gcodeTextBox->toPlainText() : loadedProgram;
}

QString DebugWindow::elapsedText(qint64 seconds)
{
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
        .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

void DebugWindow::onStartButtonPushed()
{
    if (!machine)
        return;
    machine->setProgram(program());
    if (!machine->runProgram()) {
        ui->processRateLabel->setText(QStringLiteral("Refused"));
        ui->processRateLabel->setToolTip(QStringLiteral("The program was not run: %1").arg(machine->programRefusal()));
        MachineDebug::logConsole(ui->processRateLabel->toolTip());
        return;
    }
    startTime = clock();
    elapsedTimer->start(1000);
    onUpdateTimerLabel();
    MachineDebug::instance()->clearLogs();
}

void DebugWindow::onStopButtonPushed()
{
    if (!machine)
        return;
    machine->stop();
    elapsedTimer->stop();
}

void DebugWindow::onOriginButtonPushed()
{
    if (machine)
        machine->moveToOrigin();
}

void DebugWindow::onProcessRateUpdated(qreal processRate, qreal sendingRate)
{
    if (processRate == -1)
        return;
    // The facade announces a fresh start with both rates zero; within a job the counters restart when the queue
    // runs empty or a status request goes out, which must not take the progress back.
    if (processRate == 0 && sendingRate == 0) {
        shownRate = 0;
        ui->processRateLabel->setToolTip(QString());
    }
    shownRate = std::max(shownRate, processRate);
    const qreal percent = shownRate * 100;
    ui->processRateLabel->setText(QString::number(percent, 'g', 6) + QLatin1Char('%'));
    ui->ProcessRateProgressBar->setValue(int(percent));
}

void DebugWindow::onJobFailed(const QString& reason)
{
    elapsedTimer->stop();
    ui->processRateLabel->setText(QStringLiteral("Failed"));
    ui->processRateLabel->setToolTip(reason);
    MachineDebug::logConsole(reason);
}

namespace {
int lineCount(const QString& entry) { return entry.count(QLatin1Char('\n')) + 1; }

// How many entries were put in front of `before` to make `after`: the logs grow at the front and lose their
// oldest entries at the back, so the smallest k for which after[k..] begins like before. -1 when after does
// not continue before (the logs were cleared).
int entriesAdded(const QStringList& before, const QStringList& after)
{
    for (int k = 0; k <= after.size(); ++k) {
        const int kept = std::min(int(before.size()), int(after.size()) - k);
        if ((kept > 0 || before.isEmpty())
            && std::equal(after.begin() + k, after.begin() + k + kept, before.begin()))
            return k;
    }
    return -1;
}

struct TextPlace {
    int line = -1; // block number, or -1 for none
    int column = 0;
};

TextPlace placeOf(const QTextDocument* document, int position)
{
    const QTextBlock block = document->findBlock(position);
    return block.isValid() ? TextPlace { block.blockNumber(), position - block.position() } : TextPlace {};
}

// The position of a place shifted down by `lines`, or -1 when it has gone off the end.
int positionOf(const QTextDocument* document, TextPlace place, int lines)
{
    const QTextBlock block = document->findBlockByNumber(place.line + lines);
    if (place.line < 0 || !block.isValid())
        return -1;
    return block.position() + std::min(place.column, block.length() - 1);
}
}

// The logs are kept newest first, so a view shows its newest entry at the top and that is the end a reader
// follows: a view at the top with nothing selected is refilled and stays at the top. A view the operator has
// scrolled down in or selected in keeps the same entries in sight and the same text selected: the entries
// that came in are counted and everything is moved down by their lines. An unchanged log is not redrawn at
// all.
void DebugWindow::showLog(QTextEdit* view, QStringList& shown, const QStringList& entries)
{
    if (entries == shown && !entries.isEmpty())
        return;
    QScrollBar* vertical = view->verticalScrollBar();
    const QTextCursor cursor = view->textCursor();
    const bool following = vertical->value() == vertical->minimum() && !cursor.hasSelection();
    const int added = entriesAdded(shown, entries);
    const QString text = entries.join(QLatin1Char('\n'));
    shown = entries;
    if (following || added < 0) {
        view->setPlainText(text);
        return;
    }
    int linesAdded = 0;
    for (int i = 0; i < added; ++i)
        linesAdded += lineCount(entries[i]);
    QTextDocument* document = view->document();
    const TextPlace anchor = placeOf(document, cursor.anchor());
    const TextPlace position = placeOf(document, cursor.position());
    const QTextBlock topBlock = view->cursorForPosition(QPoint(0, 0)).block();
    const TextPlace top { topBlock.blockNumber(), 0 };
    // How far the view's top edge lies into that block (not into the document's margin above the first one).
    const int intoTop
        = std::max(0, vertical->value() - int(document->documentLayout()->blockBoundingRect(topBlock).top()));
    const int horizontal = view->horizontalScrollBar()->value();

    view->setPlainText(text);
    const int newAnchor = positionOf(document, anchor, linesAdded);
    const int newPosition = positionOf(document, position, linesAdded);
    if (newAnchor >= 0 && newPosition >= 0) {
        QTextCursor moved(document);
        moved.setPosition(newAnchor);
        moved.setPosition(newPosition, QTextCursor::KeepAnchor);
        view->setTextCursor(moved);
    }
    const QTextBlock newTop = document->findBlockByNumber(top.line + linesAdded);
    if (newTop.isValid())
        vertical->setValue(int(document->documentLayout()->blockBoundingRect(newTop).top()) + intoTop);
    else
        vertical->setValue(vertical->maximum());
    view->horizontalScrollBar()->setValue(horizontal);
}

void DebugWindow::onUpdateConsoleButtonPushed()
{
    showLog(ui->console, shownConsole, MachineDebug::instance()->consoleLog());
}

void DebugWindow::onUpdateReadWriteConsole()
{
    MachineDebug* hub = MachineDebug::instance();
    showLog(ui->readConsole, shownRead, hub->readLog());
    showLog(ui->writeConsole, shownWrite, hub->writeLog());
}

void DebugWindow::onResetConsoleButtonPushed()
{
    MachineDebug::instance()->clearLogs();
    onUpdateConsoleButtonPushed();
}

void DebugWindow::onConsoleEnableCheckBoxChanged(bool enable) { MachineDebug::instance()->setEnabled(enable); }

// Measured on a monotonic clock: the time of day jumps at midnight and when the system clock is set.
void DebugWindow::onUpdateTimerLabel()
{
    if (startTime < 0)
        return;
    ui->timeLabel->setText(elapsedText(std::max<qint64>(0, clock() - startTime) / 1000));
}

// The status list keeps its form (the time, then the same keys in the same order), so a view the operator has
// scrolled or selected in keeps its scroll position and its selection where they were.
void DebugWindow::onUpdateStatusView(QStringList stringList)
{
    QTextEdit* view = ui->statusListView;
    const QTextCursor cursor = view->textCursor();
    const int vertical = view->verticalScrollBar()->value();
    const int horizontal = view->horizontalScrollBar()->value();
    view->setText(stringList.join(QLatin1Char('\n')));
    if (cursor.hasSelection()) {
        const int end = view->document()->characterCount() - 1;
        QTextCursor kept(view->document());
        kept.setPosition(std::min(cursor.anchor(), end));
        kept.setPosition(std::min(cursor.position(), end), QTextCursor::KeepAnchor);
        view->setTextCursor(kept);
    }
    view->verticalScrollBar()->setValue(vertical);
    view->horizontalScrollBar()->setValue(horizontal);
}

void DebugWindow::dragEnterEvent(QDragEnterEvent* event)
{
    const QMimeData* data = event->mimeData();
    if (!data->hasUrls() || data->urls().isEmpty())
        return;
    const QFileInfo info(data->urls().first().path(QUrl::FullyDecoded));
    if (info.completeSuffix() == QLatin1String("gcode"))
        event->acceptProposedAction();
}

// A program file replaces the text box's program. A file that cannot be opened changes nothing; one that is
// larger than 64 MiB, is no UTF-8 text, holds nothing to send or has a line the machine cannot take changes
// nothing, with one log line saying why. A large file is read and checked off the window's thread.
void DebugWindow::dropEvent(QDropEvent* event)
{
    const QMimeData* data = event->mimeData();
    if (!data->hasUrls() || data->urls().isEmpty())
        return;
    const QString path = QDir::toNativeSeparators(data->urls().first().toLocalFile());
    if (QFileInfo(path).completeSuffix() != QLatin1String("gcode"))
        return;
    // The same rule as every other door a program comes through; the limit is the attached machine's.
    const int lineLimit = Machine::lineLimit(machine ? machine->machineFamily() : MachineFamily::None);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const qint64 size = file.size();
    file.close();
    if (size > editableProgramBytes && size <= kMaxProgramBytes) {
        event->acceptProposedAction();
        loadInBackground(path, lineLimit);
        return;
    }
    const GcodeProgram program = GcodeProgram::fromFile(path, lineLimit, kMaxProgramBytes);
    if (program.problem() == GcodeProgram::Problem::Unreadable)
        return;
    if (!program.isValid()) {
        qCWarning(lcUi).noquote() << "Program not loaded:" << path << program.reason();
        return;
    }
    if (loading) { // a larger file still being read is overtaken
        ++loadGeneration;
        loading = false;
        loadProgress->hide();
        ui->startButton->setEnabled(true);
    }
    if (machine)
        machine->setPlacement(JobPlacement()); // a file dropped is a new job: as designed
    loadedProgram.clear();
    ui->gcodeTextBox->setReadOnly(false);
    ui->gcodeTextBox->setPlainText(program.text());
    event->acceptProposedAction();
}

namespace {
struct LoadedProgram {
    GcodeProgram program;
    QString preview; // the first lines and a note of what is not shown
};

LoadedProgram loadProgram(const QString& path, int lineLimit, int previewLines)
{
    LoadedProgram loaded { GcodeProgram::fromFile(path, lineLimit, DebugWindow::kMaxProgramBytes),
        QString() };
    if (!loaded.program.isValid())
        return loaded;
    const QString text = loaded.program.text();
    int end = -1;
    for (int line = 0; line < previewLines; ++line) {
        end = text.indexOf(QLatin1Char('\n'), end + 1);
        if (end < 0)
            break;
    }
    if (end < 0)
        end = text.size();
    const int lines = GcodeProgram::lineCount(text);
    const int shown = GcodeProgram::lineCount(text.left(end));
    loaded.preview = text.left(end)
        + QStringLiteral("\n\n(The first %1 of %2 lines of %3, %4 MiB: too many to show and edit here. Start "
                         "sends the whole program.)")
              .arg(shown)
              .arg(lines)
              .arg(QFileInfo(path).fileName())
              .arg(QFileInfo(path).size() / (1024.0 * 1024.0), 0, 'f', 1);
    return loaded;
}
}

void DebugWindow::loadInBackground(const QString& path, int lineLimit)
{
    const int generation = ++loadGeneration;
    loading = true;
    if (!loadProgress) {
        loadProgress = new QProgressDialog(this);
        loadProgress->setWindowTitle(QStringLiteral("Loading program"));
        loadProgress->setRange(0, 0); // reading and checking report no steps: a busy bar
        loadProgress->setMinimumDuration(0);
        loadProgress->setAutoClose(false);
        loadProgress->setAutoReset(false);
        // Cancelling drops the result; the reading ends by itself, and the text box keeps its program.
        connect(loadProgress, &QProgressDialog::canceled, this, [this] {
            ++loadGeneration;
            loading = false;
            ui->startButton->setEnabled(true);
        });
    }
    loadProgress->setLabelText(QStringLiteral("Reading and checking %1 ...").arg(QFileInfo(path).fileName()));
    loadProgress->show();
    ui->startButton->setEnabled(false);

    auto result = std::make_shared<std::unique_ptr<LoadedProgram>>();
    QThread* reader = QThread::create([path, lineLimit, result] {
        *result = std::make_unique<LoadedProgram>(loadProgram(path, lineLimit, kPreviewLines));
    });
    connect(reader, &QThread::finished, reader, &QObject::deleteLater);
    connect(reader, &QThread::finished, this, [this, generation, path, result] {
        if (generation != loadGeneration || !*result)
            return;
        loading = false;
        loadProgress->hide();
        ui->startButton->setEnabled(true);
        const LoadedProgram& loaded = **result;
        if (loaded.program.problem() == GcodeProgram::Problem::Unreadable)
            return;
        if (!loaded.program.isValid()) {
            qCWarning(lcUi).noquote() << "Program not loaded:" << path << loaded.program.reason();
            return;
        }
        if (machine)
            machine->setPlacement(JobPlacement()); // a file dropped is a new job: as designed
        loadedProgram = loaded.program.text();
        ui->gcodeTextBox->setPlainText(loaded.preview);
        ui->gcodeTextBox->setReadOnly(true);
        programSettled->stop();
        emit programChanged();
    });
    reader->start();
}
