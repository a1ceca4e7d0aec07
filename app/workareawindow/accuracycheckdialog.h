#pragma once

// The work-area window's burn-and-check: the area of scrap material and the marks' burning settings, then the
// report as it comes (every mark's error, the largest and the 95th percentile in millimetres, the fit) beside
// the picture of the error arrows. "Store the correction" is on unless the operator only wants to measure; the
// owner stores the fit when the check reports one (correctionFound).

#include "accuracycheck.h"
#include "lensmodel.h"
#include "workareasettings.h"

#include <QDialog>
#include <QPointer>

class AccuracyCheckRun;
class Machine;
class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

class AccuracyCheckDialog : public QDialog {
    Q_OBJECT
public:
    explicit AccuracyCheckDialog(QWidget* parent = nullptr);

    // The machine, the work-area setting and the lens the next check runs with.
    void setContext(Machine* machine, const WorkAreaSettings& settings, const LensModel& lens);
    void setArea(const QRectF& area);
    QRectF area() const;
    void setStoring(bool store);
    // Starts a check with the fields as they are; the reason it cannot start, or empty.
    QString startCheck();
    QString reportText() const;
    QImage reportPicture() const { return picture; }

signals:
    // A check found a correction (already composed with the one the view was corrected by) and storing is on.
    void correctionFound(const LaserCorrection& correction);
    // A check ended, well or not.
    void checkEnded();

private:
    void ended(const AccuracyReport& report, const QImage& picture, const QString& failure);

    AccuracyCheckRun* run;
    QPointer<Machine> machine;
    WorkAreaSettings settings;
    LensModel lens;
    QImage picture;
    QDoubleSpinBox* xSpin;
    QDoubleSpinBox* ySpin;
    QDoubleSpinBox* widthSpin;
    QDoubleSpinBox* heightSpin;
    QSpinBox* powerSpin;
    QSpinBox* feedSpin;
    QCheckBox* storeCheck;
    QPushButton* startButton;
    QPushButton* stopButton;
    QPlainTextEdit* reportEdit;
    QLabel* pictureLabel;
};
