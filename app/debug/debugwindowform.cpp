/*
 * Builds the debug window's widgets in code and hands them out as public pointers, which
 * DebugWindow connects and updates; the pointers are set only once setupUi has run. setupUi stacks
 * three rows: the status list beside the write and read logs, the console and the program box with
 * its log buttons; then the elapsed time and progress; then Start, Stop, Origin and the placement
 * text. defaultProgram generates a G-code circle, and defaultProgramHtml wraps it as rich text for
 * the program box's starting content.
 */
#include "debugwindowform.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QtMath>

namespace {
// Every frame starts borderless; a frame that needs a border changes its shape afterwards, as
// frame_6 does.
QFrame* makeFrame(const char* name, QWidget* parent)
{
    auto* f = new QFrame(parent);
    f->setObjectName(QLatin1String(name));
    f->setFrameShape(QFrame::NoFrame);
    f->setFrameShadow(QFrame::Raised);
    return f;
}

// The layout is built on `on`, so it becomes that widget's layout; a negative spacing keeps the
// style's default, while margins are always set.
template <class Layout>
Layout* boxLayout(const char* name, QWidget* on, int spacing, int left, int top, int right, int bottom)
{
    auto* layout = new Layout(on);
    layout->setObjectName(QLatin1String(name));
    if (spacing >= 0)
        layout->setSpacing(spacing);
    layout->setContentsMargins(left, top, right, bottom);
    return layout;
}

// Stretch 0 leaves sharing to the policy alone; nonzero stretches divide spare room in proportion,
// so frame_6 at 2 beside frame_5 at 5 would get 2/7 of the extra width, were it not capped at 200.
QSizePolicy policy(QSizePolicy::Policy h, QSizePolicy::Policy v, int hStretch = 0, int vStretch = 0)
{
    QSizePolicy p(h, v);
    p.setHorizontalStretch(hStretch);
    p.setVerticalStretch(vStretch);
    return p;
}

QTextEdit* textEdit(const char* name, QWidget* parent)
{
    auto* edit = new QTextEdit(parent);
    edit->setObjectName(QLatin1String(name));
    return edit;
}
}

// A fixed start block, then 128 moves around a circle of radius 5 centred on (5, 5) and starting
// from (10, 5), then a closing block that returns to X0 Y0. Step 32 is a quarter turn: X 5.00 Y
// 10.00.
QString DebugWindowForm::defaultProgram()
{
    QStringList lines { "G30", "G90", "M80", "S0", "G1F6000", "G0F5500", "G0X10.00Y5.00" };
    for (int step = 1; step <= 128; ++step) {
        const double angle = 2.0 * M_PI * step / 128.0;
        double x = 5.0 + 5.0 * std::cos(angle);
        double y = 5.0 + 5.0 * std::sin(angle);
        if (step == 128) {
            x = 10.0; // exactly back at the start
            y = 5.0;
        }
        // Two decimals each; a coordinate just below zero, such as -0.001, would print as -0.00,
        // and the replace turns that into 0.00.
        lines << QStringLiteral("G1X%1Y%2").arg(x, 0, 'f', 2).arg(y, 0, 'f', 2).replace(QLatin1String("-0.00"), QLatin1String("0.00"));
    }
    lines << "M81" << "S0" << "G0X0Y0" << "F5500";
    return lines.join(QLatin1Char('\n'));
}

// Each program line becomes its own zero-margin paragraph, and so its own text block, so the box
// shows one G-code line per row.
QString DebugWindowForm::defaultProgramHtml()
{
    QString html = QStringLiteral(
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0//EN\" \"http://www.w3.org/TR/REC-html40/strict.dtd\">\n"
        "<html><head><meta name=\"qrichtext\" content=\"1\" /><style type=\"text/css\">\n"
        "p, li { white-space: pre-wrap; }\n"
        "</style></head><body style=\" font-family:'.SF NS Text'; font-size:13pt; font-weight:400; "
        "font-style:normal;\">\n");
    for (const QString& line : defaultProgram().split(QLatin1Char('\n'))) {
        html += QStringLiteral("<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; "
                               "-qt-block-indent:0; text-indent:0px;\">")
            + line + QStringLiteral("</p>\n");
    }
    return html + QStringLiteral("</body></html>");
}

void DebugWindowForm::setupUi(QMainWindow* window)
{
    // A name the caller has already given the window is kept.
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("DebugWindow"));
    // Starting size only; DebugWindow::placeBeside may shrink it to fit the screen.
    window->resize(1200, 800);
    window->setWindowTitle(QStringLiteral("MainWindow"));

    centralWidget = new QWidget(window);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));
    verticalLayout = new QVBoxLayout(centralWidget);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setContentsMargins(30, 30, 30, 20);

    frame_4 = makeFrame("frame_4", centralWidget);
    // Only this row has vertical stretch, so it takes all the spare height while the time and
    // button rows keep their own sizes.
    frame_4->setSizePolicy(policy(QSizePolicy::Preferred, QSizePolicy::Preferred, 0, 2));
    horizontalLayout_4 = boxLayout<QHBoxLayout>("horizontalLayout_4", frame_4, 6, 0, 0, 0, 0);

    frame_6 = makeFrame("frame_6", frame_4);
    frame_6->setSizePolicy(policy(QSizePolicy::Preferred, QSizePolicy::Preferred, 2, 0));
    // The status column never grows past 200 pixels, and it is the one frame drawn with a border.
    frame_6->setMaximumWidth(200);
    frame_6->setFrameShape(QFrame::StyledPanel);
    verticalLayout_3 = boxLayout<QVBoxLayout>("verticalLayout_3", frame_6, 6, 0, 0, 0, 0);
    statusListView = textEdit("statusListView", frame_6);
    statusListView->setSizePolicy(policy(QSizePolicy::Expanding, QSizePolicy::Expanding));
    statusListView->setFrameShape(QFrame::NoFrame);
    // Read-only and without undo: DebugWindow rewrites it on each status update.
    statusListView->setAcceptDrops(false);
    statusListView->setUndoRedoEnabled(false);
    statusListView->setReadOnly(true);
    statusListView->setAcceptRichText(true);
    verticalLayout_3->addWidget(statusListView);
    horizontalLayout_4->addWidget(frame_6);

    frame_5 = makeFrame("frame_5", frame_4);
    frame_5->setSizePolicy(policy(QSizePolicy::Preferred, QSizePolicy::Preferred, 5, 0));
    verticalLayout_2 = boxLayout<QVBoxLayout>("verticalLayout_2", frame_5, 6, 0, 0, 0, 0);
    frame_7 = makeFrame("frame_7", frame_5);
    // The write and read logs weigh 7 against 3 each for the console and the program box below.
    frame_7->setSizePolicy(policy(QSizePolicy::Preferred, QSizePolicy::Preferred, 0, 7));
    horizontalLayout_7 = boxLayout<QHBoxLayout>("horizontalLayout_7", frame_7, 6, 0, 0, 0, 0);
    writeConsole = textEdit("writeConsole", frame_7);
    // Log lines are not wrapped, so a long serial line stays one visual row and scrolls sideways.
    writeConsole->setLineWrapMode(QTextEdit::NoWrap);
    writeConsole->setAcceptRichText(false);
    horizontalLayout_7->addWidget(writeConsole);
    readConsole = textEdit("readConsole", frame_7);
    readConsole->setLineWrapMode(QTextEdit::NoWrap);
    readConsole->setAcceptRichText(false);
    horizontalLayout_7->addWidget(readConsole);
    verticalLayout_2->addWidget(frame_7);

    console = textEdit("console", frame_5);
    console->setSizePolicy(policy(QSizePolicy::Expanding, QSizePolicy::Expanding, 0, 3));
    // The console is rewritten from the hub's log rather than typed into, so it takes no drops,
    // keeps no undo history and is read-only.
    console->setAcceptDrops(false);
    console->setUndoRedoEnabled(false);
    console->setReadOnly(true);
    console->setAcceptRichText(false);
    verticalLayout_2->addWidget(console);

    gcodeTextBox = textEdit("gcodeTextBox", frame_5);
    gcodeTextBox->setSizePolicy(policy(QSizePolicy::Expanding, QSizePolicy::Expanding, 0, 3));
    // Capped at 100 pixels whatever its stretch, so the program box never crowds the logs.
    gcodeTextBox->setMaximumHeight(100);
    // With drops off here, a file dragged onto the box goes up to DebugWindow, whose dropEvent
    // checks and loads it.
    gcodeTextBox->setAcceptDrops(false);
    gcodeTextBox->setUndoRedoEnabled(true);
    // setHtml comes before rich text is turned off, because that switch only limits what the user
    // pastes or drops; the HTML starting program still loads.
    gcodeTextBox->setHtml(defaultProgramHtml());
    gcodeTextBox->setAcceptRichText(false);
    verticalLayout_2->addWidget(gcodeTextBox);

    frame_3 = makeFrame("frame_3", frame_5);
    horizontalLayout_3 = boxLayout<QHBoxLayout>("horizontalLayout_3", frame_3, 6, 6, 6, 6, 6);
    updateConsoleButton = new QPushButton(QStringLiteral("Update Console Log"), frame_3);
    updateConsoleButton->setObjectName(QStringLiteral("updateConsoleButton"));
    // Spare width goes six parts to the update button for each part that goes to Reset.
    updateConsoleButton->setSizePolicy(policy(QSizePolicy::Minimum, QSizePolicy::Fixed, 6, 0));
    updateConsoleButton->setMinimumSize(0, 0);
    horizontalLayout_3->addWidget(updateConsoleButton);
    resetConsoleButton = new QPushButton(QStringLiteral("Reset"), frame_3);
    resetConsoleButton->setObjectName(QStringLiteral("resetConsoleButton"));
    resetConsoleButton->setSizePolicy(policy(QSizePolicy::Minimum, QSizePolicy::Fixed, 1, 0));
    horizontalLayout_3->addWidget(resetConsoleButton);
    consoleEnableCheckBox = new QCheckBox(QStringLiteral("enable"), frame_3);
    consoleEnableCheckBox->setObjectName(QStringLiteral("consoleEnableCheckBox"));
    consoleEnableCheckBox->setMinimumSize(80, 0);
    // 16777215 is Qt's largest widget size; together with the minimum, this fixes the width at 80
    // and leaves the height free.
    consoleEnableCheckBox->setMaximumSize(80, 16777215);
    // Unchecked at start, so DebugWindow's constructor starts the hub with logging off.
    consoleEnableCheckBox->setChecked(false);
    horizontalLayout_3->addWidget(consoleEnableCheckBox);
    verticalLayout_2->addWidget(frame_3);
    horizontalLayout_4->addWidget(frame_5);
    verticalLayout->addWidget(frame_4);

    frame_2 = makeFrame("frame_2", centralWidget);
    frame_2->setMinimumHeight(40);
    horizontalLayout_2 = boxLayout<QHBoxLayout>("horizontalLayout_2", frame_2, 6, 0, 0, 0, 0);
    timeFrame = makeFrame("timeFrame", frame_2);
    timeFrame->setMinimumWidth(130);
    timeFrame->setStyleSheet(QStringLiteral("background-color:#ddd"));
    horizontalLayout_5 = boxLayout<QHBoxLayout>("horizontalLayout_5", timeFrame, 6, 12, 0, 12, 0);
    label = new QLabel(QStringLiteral("Time:"), timeFrame);
    label->setObjectName(QStringLiteral("label"));
    horizontalLayout_5->addWidget(label);
    processTimeLabel = new QLabel(QStringLiteral("00:00"), timeFrame);
    processTimeLabel->setObjectName(QStringLiteral("processTimeLabel"));
    horizontalLayout_5->addWidget(processTimeLabel);
    horizontalLayout_2->addWidget(timeFrame);

    progressFrame = makeFrame("progressFrame", frame_2);
    horizontalLayout_6 = boxLayout<QHBoxLayout>("horizontalLayout_6", progressFrame, 6, 11, 11, 11, 11);
    timeLabel = new QLabel(QStringLiteral("00:00:00"), progressFrame);
    timeLabel->setObjectName(QStringLiteral("timeLabel"));
    timeLabel->setMinimumWidth(65);
    horizontalLayout_6->addWidget(timeLabel);
    ProcessRateProgressBar = new QProgressBar(progressFrame);
    ProcessRateProgressBar->setObjectName(QStringLiteral("ProcessRateProgressBar"));
    // 0 to 100, because DebugWindow sets it to the whole percent of the shown rate.
    ProcessRateProgressBar->setRange(0, 100);
    ProcessRateProgressBar->setValue(0);
    ProcessRateProgressBar->setTextVisible(false);
    ProcessRateProgressBar->setInvertedAppearance(false);
    horizontalLayout_6->addWidget(ProcessRateProgressBar);
    processRateLabel = new QLabel(QStringLiteral("0%"), progressFrame);
    processRateLabel->setObjectName(QStringLiteral("processRateLabel"));
    processRateLabel->setMinimumWidth(50);
    QFont font = processRateLabel->font();
    font.setPointSize(14);
    processRateLabel->setFont(font);
    processRateLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    horizontalLayout_6->addWidget(processRateLabel);
    horizontalLayout_2->addWidget(progressFrame);
    verticalLayout->addWidget(frame_2);

    frame = makeFrame("frame", centralWidget);
    frame->setMinimumHeight(60);
    horizontalLayout = boxLayout<QHBoxLayout>("horizontalLayout", frame, 6, 11, 11, 11, 11);
    startButton = new QPushButton(QStringLiteral("Start"), frame);
    startButton->setObjectName(QStringLiteral("startButton"));
    startButton->setSizePolicy(policy(QSizePolicy::Minimum, QSizePolicy::Fixed));
    startButton->setMinimumHeight(50);
    horizontalLayout->addWidget(startButton);
    stopButton = new QPushButton(QStringLiteral("Stop"), frame);
    stopButton->setObjectName(QStringLiteral("stopButton"));
    stopButton->setMinimumHeight(50);
    horizontalLayout->addWidget(stopButton);
    originButton = new QPushButton(QStringLiteral("Origin"), frame);
    originButton->setObjectName(QStringLiteral("originButton"));
    originButton->setMinimumHeight(50);
    horizontalLayout->addWidget(originButton);
    // Left empty here; DebugWindow fills it with where Start runs the job. Stretch 1 gives it the
    // width the buttons leave, and word wrap lets a long placement text wrap.
    placementLabel = new QLabel(frame);
    placementLabel->setObjectName(QStringLiteral("placementLabel"));
    placementLabel->setWordWrap(true);
    horizontalLayout->addWidget(placementLabel, 1);
    verticalLayout->addWidget(frame);

    // The window takes ownership of the whole widget tree through its central widget.
    window->setCentralWidget(centralWidget);
}
