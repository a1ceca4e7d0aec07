#pragma once

// The application's one window: shows whether a machine is connected and, while the capture button is
// checked, asks the machine for one camera image after another and shows each whole, as a magnified region
// around the chosen point and as a Laplacian edge image for judging focus.

#include "focusview.h"

#include <QElapsedTimer>
#include <QImage>
#include <QMainWindow>
#include <QMap>
#include <QVersionNumber>

class Machine;
class QLabel;
class WorkAreaWindow;
class QMouseEvent;
struct MainWindowForm;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    enum UiState : int { Connected = 0, Disconnected = 1, Capturing = 2 };

    static constexpr int kImageWidth = 1600;
    static constexpr int kImageHeight = 1200;
    static const QVersionNumber kAppVersion;

    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // The window's facade, for a debug console opened beside it.
    Machine* machineFacade() const { return machine; }
    // The work-area window on the same facade, made hidden on first use; it goes with this window.
    WorkAreaWindow* workAreaWindow();

public slots:
    // Shows the work-area window, or brings it to the front.
    void showWorkArea();
    void onCaptureButtonPushed(bool);
    void connectionChanged();
    void onCaptureFinished(QImage image);
    void onPreviewLabelPressed(QMouseEvent* event);
    void onCaptureProgress(qint64 received, qint64 total);
    void onPortStateChanged(QString location, QString state, QString reason);

private:
    friend class MainWindowTest;

    void setUiState(int state);
    void setupConnections();
    void showInitialImage();
    void refreshImages();
    void updateZoomImage();
    void updateLaplacianImage();
    void requestCapture();
    QRect zoomRegion() const;
    void showFocusScore();
    void restartFocusPeak();
    void addStatusLines();
    void showConnectionDetail();
    void setConnectionDetail(const QString& text);
    void showFrameStatus();

    MainWindowForm* ui = nullptr;
    Machine* machine = nullptr;
    QImage placeholderImage;
    QImage currentImage;
    int zoomX = 0;
    int zoomY = 0;
    FocusView focusView;
    // Focus score under the panes: the Laplacian's variance over the frame and the zoom region, with the best
    // of each since Start.
    QLabel* focusScoreLabel = nullptr;
    double peakFrameScore = 0;
    double peakZoomScore = 0;
    bool frameShown = false;
    // Frame transfer under the panes: the last frame's size, time and the rate, and beside it the progress of
    // the frame on its way, each shown while it is true.
    QLabel* frameStatusLabel = nullptr;
    QString lastFrameText;
    QString transferText;
    QElapsedTimer transferClock;
    qint64 transferBytes = 0;
    double transferSeconds = 0;
    QElapsedTimer sinceLastFrame;
    double framesPerMinute = 0;
    // The last frame did not arrive whole and the loop stopped; cleared by the next Start.
    bool captureFailed = false;
    // Why no machine is attached, or which one is, beside the state text: from what discovery last said of
    // each port (by location) and what the facade says of the attached machine.
    QLabel* connectionDetailLabel = nullptr;
    struct PortNote {
        QString state;
        QString reason;
    };
    QMap<QString, PortNote> portNotes;
    // A capture request is on its way or its 100 ms follow-up is scheduled: the loop runs, and Start must
    // not begin a second one.
    bool captureLoopBusy = false;
    // A program runs and the loop holds its next request until it ends: a capture switches the machine's
    // command mode off, and for the seconds a frame takes no line of the job could be sent, so the head would
    // stand with the laser on. The loop goes on by itself when the job has ended.
    bool captureWaitsForJob = false;
    void resumeCaptureAfterJob();
    WorkAreaWindow* workArea = nullptr;
};
