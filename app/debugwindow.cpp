#include "debugwindow.h"

#include "debugwindowform.h"
#include "gcodeprogram.h"
#include "machine.h"
#include "machinedebug.h"
#include "uilog.h"

#include <QCheckBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>

DebugWindow::DebugWindow(QWidget* parent)
    : QMainWindow(parent)
    , ui(new DebugWindowForm)
{
    ui->setupUi(this);
    setAcceptDrops(true);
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

    hub->setEnabled(ui->consoleEnableCheckBox->isChecked());
    MachineDebug::logConsole(QStringLiteral("--- Console Log ---"));
    onUpdateConsoleButtonPushed();
}

DebugWindow::~DebugWindow() { delete ui; }

void DebugWindow::setMachine(Machine* m)
{
    machine = m;
    if (machine)
        connect(machine, &Machine::processRateUpdated, this, &DebugWindow::onProcessRateUpdated);
}

void DebugWindow::setClock(std::function<qint64()> c) { clock = std::move(c); }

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
    machine->setProgram(ui->gcodeTextBox->toPlainText());
    machine->runProgram();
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
    if (processRate == 0 && sendingRate == 0)
        shownRate = 0;
    shownRate = std::max(shownRate, processRate);
    const qreal percent = shownRate * 100;
    ui->processRateLabel->setText(QString::number(percent, 'g', 6) + QLatin1Char('%'));
    ui->ProcessRateProgressBar->setValue(int(percent));
}

void DebugWindow::onUpdateConsoleButtonPushed()
{
    ui->console->setPlainText(MachineDebug::instance()->consoleLog().join(QLatin1Char('\n')));
}

void DebugWindow::onUpdateReadWriteConsole()
{
    MachineDebug* hub = MachineDebug::instance();
    ui->readConsole->setPlainText(hub->readLog().join(QLatin1Char('\n')));
    ui->writeConsole->setPlainText(hub->writeLog().join(QLatin1Char('\n')));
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

void DebugWindow::onUpdateStatusView(QStringList stringList)
{
    ui->statusListView->setText(stringList.join(QLatin1Char('\n')));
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
// nothing, with one log line saying why.
void DebugWindow::dropEvent(QDropEvent* event)
{
    const QMimeData* data = event->mimeData();
    if (!data->hasUrls() || data->urls().isEmpty())
        return;
    const QString path = QDir::toNativeSeparators(data->urls().first().toLocalFile());
    if (QFileInfo(path).completeSuffix() != QLatin1String("gcode"))
        return;
    // The same rule as every other door a program comes through; the limit is the attached machine's.
    const GcodeProgram program = GcodeProgram::fromFile(
        path, Machine::lineLimit(machine ? machine->machineFamily() : MachineFamily::None), kMaxProgramBytes);
    if (program.problem() == GcodeProgram::Problem::Unreadable)
        return;
    if (!program.isValid()) {
        qCWarning(lcUi).noquote() << "Program not loaded:" << path << program.reason();
        return;
    }
    ui->gcodeTextBox->setPlainText(program.text());
    event->acceptProposedAction();
}
