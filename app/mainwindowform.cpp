/*
 * Builds the main window's widgets in code on a given window. At the top is a fixed-height status
 * strip with a connection colour dot, the state text and a checkable capture button. Below it a
 * splitter puts the whole-frame preview on the left and the zoom and Laplacian panes on the right,
 * and a last row holds the work-area button and the version text. setupUi parents every widget
 * into the window and fills the form's pointers. It then sets the starting texts through
 * retranslateUi and connects slots by object name, which is why each object name set here matters.
 */
#include "mainwindowform.h"

#include "aspectratiopixmaplabel.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QSplitter>
#include <QVBoxLayout>

namespace {
// Set on the status strip, this style reaches every push button inside it: green with white text,
// lighter on hover and while pressed, and silver when disabled.
const char* const kStatusFrameStyle = "\nQPushButton\n{\n\tbackground-color:green;\n\tborder-width:1px;\n"
                                      "\tborder-radius:3px;\n\tcolor:white;\n\tfont-size: 24px;\n}\n"
                                      "QPushButton:hover\n{\n\tbackground-color:#5cbf5d;\n\tborder-width:1px;\n"
                                      "\tborder-radius:3px;\n\tcolor:white;\n}\n"
                                      "QPushButton:pressed\n{\n\tbackground-color:#7dd17e;\n\tborder-width:1px;\n"
                                      "\tborder-radius:3px;\n\tcolor:white;\n}\n"
                                      "QPushButton::checked\n{\n\tbackground-color:#bd4040;\n\tborder-width:1px;\n"
                                      "\tborder-radius:3px;\n\tcolor:white;\n}\n"
                                      "QPushButton:disabled\n{\nbackground-color:silver;\n}";

// Each call returns a new spacer because a layout owns the item it is given and one item cannot
// sit in two layouts; it asks for 20x40 and grows only vertically.
QSpacerItem* verticalSpacerItem() { return new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding); }
}

// Call it once, before any of the form's pointers is used; everything made here is parented into
// window, so the window frees it and the form deletes nothing.
void MainWindowForm::setupUi(QMainWindow* window)
{
    // A name the caller already gave the window is kept; only an unnamed window gets this default.
    if (window->objectName().isEmpty())
        window->setObjectName(QString::fromUtf8("MainWindow"));
    window->resize(600, 480);
    // A base background that cascades to children without their own; the two pane frames below set
    // a lighter one.
    window->setStyleSheet(QString::fromUtf8("background-color: #e2e2e2;"));

    centralWidget = new QWidget(window);
    centralWidget->setObjectName(QString::fromUtf8("centralWidget"));
    verticalLayout = new QVBoxLayout(centralWidget);
    verticalLayout->setSpacing(6);
    verticalLayout->setContentsMargins(11, 11, 11, 11);
    verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));

    statusFrame = new QFrame(centralWidget);
    statusFrame->setObjectName(QString::fromUtf8("statusFrame"));
    // Equal minimum and maximum heights pin the strip at 60 pixels, and 16777215 is Qt's largest
    // widget size, so the width stays free.
    statusFrame->setMinimumSize(QSize(0, 60));
    statusFrame->setMaximumSize(QSize(16777215, 60));
    statusFrame->setStyleSheet(QString::fromUtf8(kStatusFrameStyle));
    statusFrame->setFrameShape(QFrame::NoFrame);
    statusFrame->setFrameShadow(QFrame::Raised);
    horizontalLayout_3 = new QHBoxLayout(statusFrame);
    horizontalLayout_3->setSpacing(0);
    // No margins or spacing, so the dot frame, the spacer and the button sit flush with the
    // strip's edges.
    horizontalLayout_3->setContentsMargins(0, 0, 0, 0);
    horizontalLayout_3->setObjectName(QString::fromUtf8("horizontalLayout_3"));

    stateLabelsFrame = new QFrame(statusFrame);
    stateLabelsFrame->setObjectName(QString::fromUtf8("stateLabelsFrame"));
    // A 10-pixel radius on a 20x20 label draws the colour label as a round dot; the rule applies
    // to every QLabel in this frame, the state text included.
    stateLabelsFrame->setStyleSheet(
        QString::fromUtf8("QLabel {\n\tborder-radius: 10px;\n\tmin-height: 20px;\n\tmin-width: 20px;\n}"));
    stateLabelsFrame->setFrameShape(QFrame::NoFrame);
    stateLabelsFrame->setFrameShadow(QFrame::Raised);
    horizontalLayout_2 = new QHBoxLayout(stateLabelsFrame);
    horizontalLayout_2->setSpacing(6);
    horizontalLayout_2->setContentsMargins(12, 0, 0, 0);
    horizontalLayout_2->setObjectName(QString::fromUtf8("horizontalLayout_2"));

    connectionColorLabel = new QLabel(stateLabelsFrame);
    connectionColorLabel->setObjectName(QString::fromUtf8("connectionColorLabel"));
    // The fixed 20x20 size keeps the rounded style a circle; red is the starting colour, matching
    // the Disconnected text that retranslateUi sets.
    connectionColorLabel->setMinimumSize(QSize(20, 20));
    connectionColorLabel->setMaximumSize(QSize(20, 20));
    connectionColorLabel->setStyleSheet(QString::fromUtf8("background-color:red;"));
    horizontalLayout_2->addWidget(connectionColorLabel);

    connectionStateLabel = new QLabel(stateLabelsFrame);
    connectionStateLabel->setObjectName(QString::fromUtf8("connectionStateLabel"));
    connectionStateLabel->setStyleSheet(QString::fromUtf8("font-size: 16px; color: #666;"));
    horizontalLayout_2->addWidget(connectionStateLabel);

    horizontalLayout_3->addWidget(stateLabelsFrame);
    // The expanding spacer pushes the capture button to the strip's right edge.
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_3->addItem(horizontalSpacer);

    captureButton = new QPushButton(statusFrame);
    captureButton->setObjectName(QString::fromUtf8("captureButton"));
    captureButton->setMinimumSize(QSize(120, 40));
    captureButton->setMaximumSize(QSize(120, 40));
    // Checkable, so a press toggles it on and off and carries the checked state, which the
    // window's slot receives as its bool.
    captureButton->setCheckable(true);
    captureButton->setFlat(true);
    horizontalLayout_3->addWidget(captureButton);

    verticalLayout->addWidget(statusFrame);

    widget = new QWidget(centralWidget);
    widget->setObjectName(QString::fromUtf8("widget"));
    horizontalLayout_4 = new QHBoxLayout(widget);
    horizontalLayout_4->setSpacing(6);
    horizontalLayout_4->setContentsMargins(0, 0, 0, 0);
    horizontalLayout_4->setObjectName(QString::fromUtf8("horizontalLayout_4"));

    // The splitter lets the user trade width between the preview pane and the zoom and Laplacian
    // pane.
    splitter = new QSplitter(widget);
    splitter->setObjectName(QString::fromUtf8("splitter"));
    splitter->setOrientation(Qt::Horizontal);

    frame_5 = new QFrame(splitter);
    frame_5->setObjectName(QString::fromUtf8("frame_5"));
    frame_5->setStyleSheet(QString::fromUtf8("background: #efefef;"));
    frame_5->setFrameShape(QFrame::Box);
    frame_5->setFrameShadow(QFrame::Raised);
    verticalLayout_2 = new QVBoxLayout(frame_5);
    verticalLayout_2->setSpacing(6);
    verticalLayout_2->setContentsMargins(11, 11, 11, 11);
    verticalLayout_2->setObjectName(QString::fromUtf8("verticalLayout_2"));
    // Spacers above and below centre the preview vertically in its pane.
    verticalSpacer_2 = verticalSpacerItem();
    verticalLayout_2->addItem(verticalSpacer_2);
    previewLabel = new AspectRatioPixmapLabel(frame_5);
    previewLabel->setObjectName(QString::fromUtf8("previewLabel"));
    // A minimum of 200x150 keeps the same 4:3 shape as the 1600x1200 camera frame when the
    // splitter squeezes the pane.
    previewLabel->setMinimumSize(QSize(200, 150));
    previewLabel->setAlignment(Qt::AlignCenter);
    verticalLayout_2->addWidget(previewLabel);
    verticalSpacer_3 = verticalSpacerItem();
    verticalLayout_2->addItem(verticalSpacer_3);
    splitter->addWidget(frame_5);

    frame_4 = new QFrame(splitter);
    frame_4->setObjectName(QString::fromUtf8("frame_4"));
    frame_4->setStyleSheet(QString::fromUtf8("background-color: #efefef;"));
    frame_4->setFrameShape(QFrame::Box);
    frame_4->setFrameShadow(QFrame::Raised);
    verticalLayout_3 = new QVBoxLayout(frame_4);
    verticalLayout_3->setSpacing(6);
    verticalLayout_3->setContentsMargins(11, 11, 11, 11);
    verticalLayout_3->setObjectName(QString::fromUtf8("verticalLayout_3"));
    verticalSpacer_4 = verticalSpacerItem();
    verticalLayout_3->addItem(verticalSpacer_4);
    zoomImageLabel = new AspectRatioPixmapLabel(frame_4);
    zoomImageLabel->setObjectName(QString::fromUtf8("zoomImageLabel"));
    zoomImageLabel->setMinimumSize(QSize(90, 120));
    zoomImageLabel->setAlignment(Qt::AlignCenter);
    verticalLayout_3->addWidget(zoomImageLabel);
    // The Laplacian label stacks under the zoom label in the same column, so both share the
    // right-hand side's width.
    laplacianLabel = new AspectRatioPixmapLabel(frame_4);
    laplacianLabel->setObjectName(QString::fromUtf8("laplacianLabel"));
    laplacianLabel->setMinimumSize(QSize(90, 120));
    laplacianLabel->setAlignment(Qt::AlignCenter);
    verticalLayout_3->addWidget(laplacianLabel);
    verticalSpacer_5 = verticalSpacerItem();
    verticalLayout_3->addItem(verticalSpacer_5);
    splitter->addWidget(frame_4);

    horizontalLayout_4->addWidget(splitter);
    verticalLayout->addWidget(widget);

    // Takes the spare height below the panes, which keeps the version row at the bottom of the
    // window.
    verticalSpacer = verticalSpacerItem();
    verticalLayout->addItem(verticalSpacer);

    versionLabel = new QLabel(centralWidget);
    versionLabel->setObjectName(QString::fromUtf8("versionLabel"));
    versionLabel->setStyleSheet(QString::fromUtf8("color: #666;"));
    versionLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The work-area window's button shares the version's line, as flat as the text beside it: the window's
    // height and the status strip's width are taken.
    workAreaButton = new QPushButton(centralWidget);
    workAreaButton->setObjectName(QString::fromUtf8("workAreaButton"));
    workAreaButton->setFlat(true);
    workAreaButton->setCursor(Qt::PointingHandCursor);
    // Styled as an underlined link with no border or padding, so it is no taller than the version
    // text beside it.
    workAreaButton->setStyleSheet(
        QString::fromUtf8("QPushButton { border: none; padding: 0px; color: #1f5fa8; text-decoration: underline; }"));
    // Made without a parent; addLayout below makes it a child of verticalLayout.
    versionRow = new QHBoxLayout();
    versionRow->setObjectName(QString::fromUtf8("versionRow"));
    versionRow->addWidget(workAreaButton);
    // The stretch pins the button to the left and the version text to the right.
    versionRow->addStretch(1);
    versionRow->addWidget(versionLabel);
    verticalLayout->addLayout(versionRow);

    window->setCentralWidget(centralWidget);
    menuBar = new QMenuBar(window);
    menuBar->setObjectName(QString::fromUtf8("menuBar"));
    // Only a starting geometry; once setMenuBar installs the menu bar, the main window lays it out
    // itself.
    menuBar->setGeometry(QRect(0, 0, 600, 22));
    window->setMenuBar(menuBar);

    // Texts come after every widget exists, since retranslateUi uses the label and button
    // pointers; connectSlotsByName comes last so that it sees every named child.
    retranslateUi(window);
    QMetaObject::connectSlotsByName(window);
}

// Every visible string goes through the translator under the MainWindow context, so a loaded
// translation replaces these starting texts.
void MainWindowForm::retranslateUi(QMainWindow* window)
{
    window->setWindowTitle(QCoreApplication::translate("MainWindow", "Lensmark", nullptr));
    connectionStateLabel->setText(QCoreApplication::translate("MainWindow", "Disconnected", nullptr));
    captureButton->setText(QCoreApplication::translate("MainWindow", "Start", nullptr));
    previewLabel->setText(QCoreApplication::translate("MainWindow", "Preview", nullptr));
    zoomImageLabel->setText(QCoreApplication::translate("MainWindow", "ZoomImage", nullptr));
    laplacianLabel->setText(QCoreApplication::translate("MainWindow", "Laplacian", nullptr));
    versionLabel->setText(QCoreApplication::translate("MainWindow", "Version 0.0.0", nullptr));
    workAreaButton->setText(QCoreApplication::translate("MainWindow", "Work area", nullptr));
}
