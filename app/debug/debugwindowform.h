#pragma once

// The debug console's widget tree: a plain record of pointers to the frames, layouts, text views, labels,
// progress bar and buttons, built on the window by setupUi. The widgets belong to the window through Qt
// parenting.

class QCheckBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QMainWindow;
class QProgressBar;
class QPushButton;
class QString;
class QTextEdit;
class QVBoxLayout;
class QWidget;

struct DebugWindowForm {
    QWidget* centralWidget = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QFrame* frame_4 = nullptr;
    QHBoxLayout* horizontalLayout_4 = nullptr;
    QFrame* frame_6 = nullptr;
    QVBoxLayout* verticalLayout_3 = nullptr;
    QTextEdit* statusListView = nullptr;
    QFrame* frame_5 = nullptr;
    QVBoxLayout* verticalLayout_2 = nullptr;
    QFrame* frame_7 = nullptr;
    QHBoxLayout* horizontalLayout_7 = nullptr;
    QTextEdit* writeConsole = nullptr;
    QTextEdit* readConsole = nullptr;
    QTextEdit* console = nullptr;
    QTextEdit* gcodeTextBox = nullptr;
    QFrame* frame_3 = nullptr;
    QHBoxLayout* horizontalLayout_3 = nullptr;
    QPushButton* updateConsoleButton = nullptr;
    QPushButton* resetConsoleButton = nullptr;
    QCheckBox* consoleEnableCheckBox = nullptr;
    QFrame* frame_2 = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QFrame* timeFrame = nullptr;
    QHBoxLayout* horizontalLayout_5 = nullptr;
    QLabel* label = nullptr;
    QLabel* processTimeLabel = nullptr;
    QFrame* progressFrame = nullptr;
    QHBoxLayout* horizontalLayout_6 = nullptr;
    QLabel* timeLabel = nullptr;
    QProgressBar* ProcessRateProgressBar = nullptr;
    QLabel* processRateLabel = nullptr;
    QFrame* frame = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QPushButton* startButton = nullptr;
    QPushButton* stopButton = nullptr;
    QPushButton* originButton = nullptr;
    QLabel* placementLabel = nullptr; // where the job is placed (the work-area window places it)

    void setupUi(QMainWindow* window);

    // The program the console starts with: 139 lines, a circle of radius 5 around (5, 5) walked
    // counter-clockwise in 128 steps, as plain text and as the rich-text document the text box holds.
    static QString defaultProgram();
    static QString defaultProgramHtml();
};
