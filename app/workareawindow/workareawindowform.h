#pragma once

// The work-area window's widget tree: a plain record of pointers to its buttons, placement fields, view and
// status labels, built on the window by setupUi. The widgets belong to the window through Qt parenting.

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QMainWindow;
class QPushButton;
class QSpinBox;
class QWidget;
class WorkAreaView;

struct WorkAreaWindowForm {
    QPushButton* openProgramButton = nullptr;
    QPushButton* refitButton = nullptr;
    QPushButton* checkButton = nullptr; // "Check accuracy…"
    QPushButton* savePictureButton = nullptr; // "Save picture…"
    QPushButton* outlineButton = nullptr; // checkable: a click on the picture outlines the shape there
    QDoubleSpinBox* marginSpin = nullptr; // the outline's margin, mm
    QPushButton* startButton = nullptr; // runs the program through the facade
    QPushButton* stopButton = nullptr;
    QPushButton* frameButton = nullptr; // runs the head around the program's box, laser off
    QLabel* jobLabel = nullptr; // the job's progress
    QDoubleSpinBox* cornerXSpin = nullptr;
    QDoubleSpinBox* cornerYSpin = nullptr;
    QComboBox* xAxisCombo = nullptr; // "right", "left"
    QComboBox* yAxisCombo = nullptr; // "up", "down"
    QComboBox* lensCombo = nullptr; // "none", "constants", the file in use, "Calibration file…" (the last)
    QDoubleSpinBox* materialSpin = nullptr; // the material's height, mm
    // The job's placement: where its box's centre or bottom-left corner lies (machine mm), its turn and, for
    // an SVG design, its scale; "As designed" puts it back.
    QDoubleSpinBox* placeXSpin = nullptr;
    QDoubleSpinBox* placeYSpin = nullptr;
    QComboBox* anchorCombo = nullptr; // "centre", "corner"
    QDoubleSpinBox* angleSpin = nullptr; // degrees, counter-clockwise
    QDoubleSpinBox* scaleSpin = nullptr; // per cent; an SVG design only
    QPushButton* asDesignedButton = nullptr;
    // How an SVG design burns; shown while one is open.
    QWidget* svgSettings = nullptr;
    QSpinBox* powerSpin = nullptr; // S
    QSpinBox* feedSpin = nullptr; // F, mm/min
    QSpinBox* passesSpin = nullptr;
    QCheckBox* dynamicPowerCheck = nullptr; // M4, else M3
    WorkAreaView* view = nullptr;
    QLabel* pointerLabel = nullptr;
    QLabel* statusLabel = nullptr;
    QLabel* programLabel = nullptr;

    void setupUi(QMainWindow* window);
};
