/*
 * Builds the work-area window's widget tree on a given main window and keeps a pointer to each
 * working widget in the form's fields, for the window code to connect. Small helpers create each
 * kind of field with its object name, range, decimals and suffix. Keyboard tracking is off, so a
 * spin box reports a new value only when editing ends, not on every keystroke. setupUi stacks, top
 * to bottom: a row of program and camera controls, a row of job placement and outline controls, a
 * hidden row of SVG burn settings, the view with all spare height, and the status and program
 * labels.
 */
#include "workareawindowform.h"

#include "shapeoutline.h"
#include "workareasettings.h"
#include "workareaview.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {
// Gives the widget its object name and returns the same pointer, so each field is created, named
// and stored in one expression.
template <class Widget>
Widget* named(Widget* widget, const char* name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

QDoubleSpinBox* cornerSpin(const char* name, QWidget* parent)
{
    auto* spin = named(new QDoubleSpinBox(parent), name);
    // Symmetric about zero: the corner may lie up to the settings' maximum offset either way.
    spin->setRange(-WorkAreaSettings::kMaxCornerMm, WorkAreaSettings::kMaxCornerMm);
    spin->setDecimals(3); // as finely as the setting is stored, so that showing a value does not round it
    spin->setSuffix(QStringLiteral(" mm"));
    spin->setKeyboardTracking(false);
    return spin;
}

// For placement, angle, scale, margin and material: two decimals, and acceleration so that holding
// an arrow steps faster the longer it is held.
QDoubleSpinBox* placeSpin(const char* name, double low, double high, const QString& suffix, QWidget* parent)
{
    auto* spin = named(new QDoubleSpinBox(parent), name);
    spin->setRange(low, high);
    spin->setDecimals(2);
    spin->setSuffix(suffix);
    spin->setKeyboardTracking(false);
    spin->setAccelerated(true);
    return spin;
}

// Integer fields for the burn settings; an empty suffix shows the bare number, as for power S and
// passes.
QSpinBox* wholeSpin(const char* name, int low, int high, const QString& suffix, QWidget* parent)
{
    auto* spin = named(new QSpinBox(parent), name);
    spin->setRange(low, high);
    spin->setSuffix(suffix);
    spin->setKeyboardTracking(false);
    return spin;
}

// Items keep the given order, so index 0 is the first string, e.g. "right" for the X axis and
// "none" for the lens.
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
    // An object name the window already has is kept; the default is set only when it has none.
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("WorkAreaWindow"));
    window->setWindowTitle(QStringLiteral("Lensmark work area"));
    window->resize(1000, 720);

    // Holds every widget and layout below; it belongs to the window once setCentralWidget is
    // called at the end.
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
    // Order of addWidget is left-to-right order, not order of creation: Refit sits after the job
    // label, and the check and save buttons follow it.
    controls->addWidget(refitButton);
    checkButton = named(new QPushButton(QString::fromUtf8("Check accuracy\u2026"), central), "checkButton");
    checkButton->setToolTip(QStringLiteral("Burn marks on scrap material, find them with the camera and correct "
                                           "where the laser burns against the picture"));
    controls->addWidget(checkButton);
    savePictureButton = named(new QPushButton(QString::fromUtf8("Save picture\u2026"), central), "savePictureButton");
    savePictureButton->setToolTip(QStringLiteral("Write the corrected picture as PNG, its scale and machine origin "
                                                 "in the file"));
    controls->addWidget(savePictureButton);
    // The stretch takes the spare width, pushing the corner, axis, lens and material fields to the
    // right end of the row.
    controls->addStretch(1);
    cornerXSpin = cornerSpin("cornerXSpin", central);
    cornerYSpin = cornerSpin("cornerYSpin", central);
    xAxisCombo = choice("xAxisCombo", { QStringLiteral("right"), QStringLiteral("left") }, central);
    yAxisCombo = choice("yAxisCombo", { QStringLiteral("up"), QStringLiteral("down") }, central);
    lensCombo = choice("lensCombo", { QStringLiteral("none"), QStringLiteral("constants") }, central);
    // As wide as for "constants" whatever file is chosen: the view keeps its room.
    lensCombo->setMinimumWidth(lensCombo->sizeHint().width());
    // With this policy the size hint no longer grows with longer item texts, so the minimum width
    // set above is what the combo keeps.
    lensCombo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // Added after the width was measured, so its longer text does not widen the combo; it stays
    // the last item.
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
    // From 0 up to the settings' maximum thickness, in half-millimetre steps.
    materialSpin = placeSpin("materialSpin", 0, WorkAreaSettings::kMaxMaterialMm, QStringLiteral(" mm"), central);
    materialSpin->setSingleStep(0.5);
    materialSpin->setToolTip(QStringLiteral("The thickness of the material on the bed: the picture, placement "
                                            "and head moves use its surface"));
    controls->addWidget(caption(QStringLiteral("Material"), central));
    controls->addWidget(materialSpin);
    rows->addLayout(controls);

    auto* job = new QHBoxLayout;
    job->setSpacing(6);
    // Placement runs from -1000 to 1000 mm on each axis.
    placeXSpin = placeSpin("placeXSpin", -1000, 1000, QStringLiteral(" mm"), central);
    placeYSpin = placeSpin("placeYSpin", -1000, 1000, QStringLiteral(" mm"), central);
    anchorCombo = choice("anchorCombo", { QStringLiteral("centre"), QStringLiteral("corner") }, central);
    anchorCombo->setToolTip(QStringLiteral("The point of the job's box that X and Y place: its centre, or its "
                                           "bottom-left corner as designed"));
    // With wrapping, stepping up past 360 comes round to -360, and down past -360 to 360.
    angleSpin = placeSpin("angleSpin", -360, 360, QString::fromUtf8("\u00b0"), central);
    angleSpin->setWrapping(true);
    // 1 % to 10000 %, i.e. one hundredth to a hundred times the design's size.
    scaleSpin = placeSpin("scaleSpin", 1, 10000, QStringLiteral(" %"), central);
    scaleSpin->setToolTip(QStringLiteral("The SVG design's size; a G-code program is burnt at its own size"));
    asDesignedButton = named(new QPushButton(QStringLiteral("As designed"), central), "asDesignedButton");
    asDesignedButton->setToolTip(QStringLiteral("Put the job back where its program puts it, unturned"));
    job->addWidget(caption(QStringLiteral("Job at X"), central));
    job->addWidget(placeXSpin);
    job->addWidget(caption(QStringLiteral("Y"), central));
    job->addWidget(placeYSpin);
    job->addWidget(anchorCombo);
    job->addWidget(caption(QStringLiteral("Turned"), central));
    job->addWidget(angleSpin);
    job->addWidget(caption(QStringLiteral("Scale"), central));
    job->addWidget(scaleSpin);
    job->addWidget(asDesignedButton);
    outlineButton = named(new QPushButton(QStringLiteral("Outline"), central), "outlineButton");
    // Checkable, so it stays down after a click; that down state is the mode the tooltip
    // describes.
    outlineButton->setCheckable(true);
    outlineButton->setToolTip(QStringLiteral("While down, a click on a shape in the picture makes its outline, with "
                                             "the margin, the job; a box drawn around shapes outlines all of them"));
    // Negative margins down to minus the outline's maximum put the outline inside the shape.
    marginSpin = placeSpin("marginSpin", -ShapeOutline::kMaxMarginMm, ShapeOutline::kMaxMarginMm,
        QStringLiteral(" mm"), central);
    marginSpin->setToolTip(QStringLiteral("How far outside the shape the outline runs (negative: inside)"));
    job->addWidget(outlineButton);
    job->addWidget(caption(QStringLiteral("Margin"), central));
    job->addWidget(marginSpin);
    job->addStretch(1);
    // A widget rather than a bare layout, so the whole burn row can be shown or hidden with one
    // call; it starts hidden.
    svgSettings = named(new QWidget(central), "svgSettings");
    auto* burn = new QHBoxLayout(svgSettings);
    burn->setContentsMargins(0, 0, 0, 0);
    // Power may be 0, but feed and passes start at 1, so neither can be zero.
    powerSpin = wholeSpin("powerSpin", 0, 1000, QString(), svgSettings);
    feedSpin = wholeSpin("feedSpin", 1, 100000, QStringLiteral(" mm/min"), svgSettings);
    passesSpin = wholeSpin("passesSpin", 1, 100, QString(), svgSettings);
    dynamicPowerCheck = named(new QCheckBox(QStringLiteral("Power follows speed (M4)"), svgSettings), "dynamicPowerCheck");
    burn->addWidget(caption(QStringLiteral("Power S"), svgSettings));
    burn->addWidget(powerSpin);
    burn->addWidget(caption(QStringLiteral("Feed"), svgSettings));
    burn->addWidget(feedSpin);
    burn->addWidget(caption(QStringLiteral("Passes"), svgSettings));
    burn->addWidget(passesSpin);
    burn->addWidget(dynamicPowerCheck);
    burn->addStretch(1);
    svgSettings->setVisible(false);
    rows->addLayout(job);
    rows->addWidget(svgSettings);

    // Added with stretch 1, so the view takes all height the other rows leave.
    view = named(new WorkAreaView(central), "workAreaView");
    rows->addWidget(view, 1);

    auto* status = new QHBoxLayout;
    pointerLabel = named(new QLabel(central), "pointerLabel");
    // Wide enough for the widest expected coordinates, so the label does not change width,
    // shifting the status text, as the pointer moves.
    pointerLabel->setMinimumWidth(pointerLabel->fontMetrics().horizontalAdvance(QStringLiteral("X -0000.0  Y -0000.0 mm")));
    statusLabel = named(new QLabel(central), "statusLabel");
    // Wrapping, an expanding policy and stretch 1 let a long message take more lines instead of
    // widening the window.
    statusLabel->setWordWrap(true);
    statusLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    status->addWidget(pointerLabel);
    status->addWidget(statusLabel, 1);
    rows->addLayout(status);
    programLabel = named(new QLabel(central), "programLabel");
    programLabel->setWordWrap(true);
    rows->addWidget(programLabel);

    // From here the window owns the central widget and, through it, every widget created above.
    window->setCentralWidget(central);
}
