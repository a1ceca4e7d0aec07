#pragma once

// The work-area window's widget tree: a plain record of pointers to its buttons, placement fields, view and
// status labels, built on the window by setupUi. The widgets belong to the window through Qt parenting.

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QMainWindow;
class QPushButton;
class WorkAreaView;

struct WorkAreaWindowForm {
    QPushButton* openProgramButton = nullptr;
    QPushButton* refitButton = nullptr;
    QPushButton* startButton = nullptr; // runs the program through the facade
    QPushButton* stopButton = nullptr;
    QPushButton* frameButton = nullptr; // runs the head around the program's box, laser off
    QLabel* jobLabel = nullptr; // the job's progress
    QDoubleSpinBox* cornerXSpin = nullptr;
    QDoubleSpinBox* cornerYSpin = nullptr;
    QComboBox* xAxisCombo = nullptr; // "right", "left"
    QComboBox* yAxisCombo = nullptr; // "up", "down"
    QComboBox* lensCombo = nullptr; // "none", "constants", the file in use, "Calibration file…" (the last)
    WorkAreaView* view = nullptr;
    QLabel* pointerLabel = nullptr;
    QLabel* statusLabel = nullptr;
    QLabel* programLabel = nullptr;

    void setupUi(QMainWindow* window);
};
