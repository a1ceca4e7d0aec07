#include "workareawindowform.h"

#include "workareasettings.h"
#include "workareaview.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
template <class Widget>
Widget* named(Widget* widget, const char* name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

QDoubleSpinBox* cornerSpin(const char* name, QWidget* parent)
{
    auto* spin = named(new QDoubleSpinBox(parent), name);
    spin->setRange(-WorkAreaSettings::kMaxCornerMm, WorkAreaSettings::kMaxCornerMm);
    spin->setDecimals(3); // as finely as the setting is stored, so that showing a value does not round it
    spin->setSuffix(QStringLiteral(" mm"));
    spin->setKeyboardTracking(false);
    return spin;
}

QComboBox* choice(const char* name, const QStringList& items, QWidget* parent)
{
    auto* combo = named(new QComboBox(parent), name);
    combo->addItems(items);
    return combo;
}

QLabel* caption(const QString& text, QWidget* parent) { return new QLabel(text, parent); }
}

void WorkAreaWindowForm::setupUi(QMainWindow* window)
{
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("WorkAreaWindow"));
    window->setWindowTitle(QStringLiteral("Lensmark work area"));
    window->resize(1000, 720);

    auto* central = named(new QWidget(window), "centralWidget");
    auto* rows = new QVBoxLayout(central);
    rows->setContentsMargins(8, 8, 8, 8);
    rows->setSpacing(6);

    auto* controls = new QHBoxLayout;
    controls->setSpacing(6);
    openProgramButton = named(new QPushButton(QStringLiteral("Open program…"), central), "openProgramButton");
    refitButton = named(new QPushButton(QStringLiteral("Refit"), central), "refitButton");
    refitButton->setToolTip(QStringLiteral("Find the six markers again on the next frame"));
    startButton = named(new QPushButton(QStringLiteral("Start"), central), "startButton");
    startButton->setToolTip(QStringLiteral("Run the program drawn over the view"));
    stopButton = named(new QPushButton(QStringLiteral("Stop"), central), "stopButton");
    frameButton = named(new QPushButton(QStringLiteral("Frame"), central), "frameButton");
    frameButton->setToolTip(QStringLiteral("Run the head around the program's box with the laser off"));
    jobLabel = named(new QLabel(central), "jobLabel");
    controls->addWidget(openProgramButton);
    controls->addWidget(startButton);
    controls->addWidget(stopButton);
    controls->addWidget(frameButton);
    controls->addWidget(jobLabel);
    controls->addWidget(refitButton);
    controls->addStretch(1);
    cornerXSpin = cornerSpin("cornerXSpin", central);
    cornerYSpin = cornerSpin("cornerYSpin", central);
    xAxisCombo = choice("xAxisCombo", { QStringLiteral("right"), QStringLiteral("left") }, central);
    yAxisCombo = choice("yAxisCombo", { QStringLiteral("up"), QStringLiteral("down") }, central);
    lensCombo = choice("lensCombo", { QStringLiteral("none"), QStringLiteral("constants") }, central);
    // As wide as for "constants" whatever file is chosen: the view keeps its room.
    lensCombo->setMinimumWidth(lensCombo->sizeHint().width());
    lensCombo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    lensCombo->addItem(QString::fromUtf8("Calibration file\u2026"));
    controls->addWidget(caption(QStringLiteral("Corner X"), central));
    controls->addWidget(cornerXSpin);
    controls->addWidget(caption(QStringLiteral("Y"), central));
    controls->addWidget(cornerYSpin);
    controls->addWidget(caption(QStringLiteral("X axis"), central));
    controls->addWidget(xAxisCombo);
    controls->addWidget(caption(QStringLiteral("Y axis"), central));
    controls->addWidget(yAxisCombo);
    controls->addWidget(caption(QStringLiteral("Lens"), central));
    controls->addWidget(lensCombo);
    rows->addLayout(controls);

    view = named(new WorkAreaView(central), "workAreaView");
    rows->addWidget(view, 1);

    auto* status = new QHBoxLayout;
    pointerLabel = named(new QLabel(central), "pointerLabel");
    pointerLabel->setMinimumWidth(pointerLabel->fontMetrics().horizontalAdvance(QStringLiteral("X -0000.0  Y -0000.0 mm")));
    statusLabel = named(new QLabel(central), "statusLabel");
    statusLabel->setWordWrap(true);
    statusLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    status->addWidget(pointerLabel);
    status->addWidget(statusLabel, 1);
    rows->addLayout(status);
    programLabel = named(new QLabel(central), "programLabel");
    programLabel->setWordWrap(true);
    rows->addWidget(programLabel);

    window->setCentralWidget(central);
}
