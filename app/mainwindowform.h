#pragma once

// The main window's widget tree: a plain record of pointers to the widgets, layouts and spacers, built on
// the window by setupUi. The widgets belong to the window through Qt parenting.

class AspectRatioPixmapLabel;
class QFrame;
class QHBoxLayout;
class QLabel;
class QMainWindow;
class QMenuBar;
class QPushButton;
class QSpacerItem;
class QSplitter;
class QVBoxLayout;
class QWidget;

struct MainWindowForm {
    QWidget* centralWidget = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QFrame* statusFrame = nullptr;
    QHBoxLayout* horizontalLayout_3 = nullptr;
    QFrame* stateLabelsFrame = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QLabel* connectionColorLabel = nullptr;
    QLabel* connectionStateLabel = nullptr;
    QSpacerItem* horizontalSpacer = nullptr;
    QPushButton* captureButton = nullptr;
    QWidget* widget = nullptr;
    QHBoxLayout* horizontalLayout_4 = nullptr;
    QSplitter* splitter = nullptr;
    QFrame* frame_5 = nullptr;
    QVBoxLayout* verticalLayout_2 = nullptr;
    QSpacerItem* verticalSpacer_2 = nullptr;
    AspectRatioPixmapLabel* previewLabel = nullptr;
    QSpacerItem* verticalSpacer_3 = nullptr;
    QFrame* frame_4 = nullptr;
    QVBoxLayout* verticalLayout_3 = nullptr;
    QSpacerItem* verticalSpacer_4 = nullptr;
    AspectRatioPixmapLabel* zoomImageLabel = nullptr;
    AspectRatioPixmapLabel* laplacianLabel = nullptr;
    QSpacerItem* verticalSpacer_5 = nullptr;
    QSpacerItem* verticalSpacer = nullptr;
    QHBoxLayout* versionRow = nullptr;
    QPushButton* workAreaButton = nullptr;
    QLabel* versionLabel = nullptr;
    QMenuBar* menuBar = nullptr;

    void setupUi(QMainWindow* window);

private:
    void retranslateUi(QMainWindow* window);
};
