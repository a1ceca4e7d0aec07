#pragma once

// The debug console: a window for driving the machine by hand and watching the serial link. A G-code
// program typed or dropped into it is started, stopped or sent to the origin through the facade; it shows
// the job's progress and elapsed time, the hub's status table and its three logs (console, written, read).
// Whoever opens it gives it the facade with setMachine(); without one its machine buttons do nothing.

#include "gcodeprogram.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QStringList>
#include <functional>

class Machine;
class QProgressDialog;
class QTextEdit;
class QTimer;
struct DebugWindowForm;

class DebugWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit DebugWindow(QWidget* parent = nullptr);
    ~DebugWindow() override;

    void setMachine(Machine* machine);

    // Puts the console on the screen of the given main window: beside it where the screen has room, over it
    // where it has not, made smaller where the screen is smaller than the console.
    void placeBeside(const QWidget* mainWindow);
    // Where a window frame of the given size goes by that rule, beside a main window's frame in an area.
    static QRect placement(const QRect& mainFrame, QSize frame, const QRect& available);

    // The elapsed-time label's text: hours, minutes and seconds, each at least two digits.
    static QString elapsedText(qint64 seconds);
    // Largest program file taken by drop.
    static constexpr qint64 kMaxProgramBytes = GcodeProgram::kMaxFileBytes;
    // Program files up to this size are read at once and shown whole, to be edited. A larger one is read and
    // checked on a thread of its own while a progress dialog shows, and the text box shows its first lines
    // only, read-only: a text view holding millions of lines takes seconds and many times the file's size.
    static constexpr qint64 kEditableProgramBytes = 1024 * 1024;
    static constexpr int kPreviewLines = 500;
    void setEditableProgramBytes(qint64 bytes) { editableProgramBytes = bytes; }
    // True while a dropped program is being read.
    bool isLoadingProgram() const { return loading; }
    // The clock the elapsed time is read from, in milliseconds; monotonic (tests give their own).
    void setClock(std::function<qint64()> clock);
    // The program Start sends: a large loaded file whole, or else the text box's text.
    QString program() const;

signals:
    // The program changed: a file was loaded, or the text box was edited and then left alone for a moment.
    void programChanged();

public slots:
    void onStartButtonPushed();
    void onStopButtonPushed();
    void onOriginButtonPushed();
    void onProcessRateUpdated(qreal processRate, qreal sendingRate);
    // The job failed (it ended before the machine answered all its lines, or the machine flagged lines of it
    // with an error): the progress says "Failed", its tip and the console log say why, and the clock stops.
    void onJobFailed(const QString& reason);
    void onUpdateConsoleButtonPushed();
    void onUpdateReadWriteConsole();
    void onResetConsoleButtonPushed();
    void onConsoleEnableCheckBoxChanged(bool enable);
    void onUpdateTimerLabel();
    void onUpdateStatusView(QStringList stringList);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void loadInBackground(const QString& path, int lineLimit);
    // The facade's program, shown here when it came through another door (the work-area window).
    void showFacadeProgram();
    void showPlacement();
    void showLog(QTextEdit* view, QStringList& shown, const QStringList& entries);

    DebugWindowForm* ui;
    Machine* machine = nullptr;
    QTimer* elapsedTimer = nullptr;
    qint64 startTime = -1; // clock reading when Start was last pressed; -1 before
    qreal shownRate = 0; // the job's progress as shown: it only rises until the next job starts
    std::function<qint64()> clock;
    QElapsedTimer monotonic;
    // The log entries each log view shows, newest first, as the hub gave them.
    QStringList shownConsole;
    QStringList shownRead;
    QStringList shownWrite;
    // A program too large to show whole: Start sends this instead of the text box's preview.
    QString loadedProgram;
    qint64 editableProgramBytes = kEditableProgramBytes;
    bool loading = false;
    int loadGeneration = 0; // a load whose number is no longer this one was cancelled or overtaken
    QProgressDialog* loadProgress = nullptr;
    QTimer* programSettled = nullptr;
};
