// The debug console: its form, default program and slots offscreen, drag and drop of program files, and a
// job run from it against the emulated machine with the hub recording the traffic.

#include "debugwindow.h"
#include "kestrelemulator.h"
#include "logcapture.h"
#include "machine.h"
#include "machinedebug.h"
#include "portcatalog.h"
#include "rig.h"

#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextEdit>
#include <QtMath>
#include <QtTest>

// Registers QMargins with Qt's meta-type system, so it can serve as a QTest data column through
// addColumn<QMargins> and be read back with QFETCH in the form test.
Q_DECLARE_METATYPE(QMargins)

class DebugWindowTest : public QObject {
    Q_OBJECT
private slots:
    // QtTest calls initTestCase once before the first test, and cleanup after each test function
    // and each of its data rows. State left in the shared hub or the port catalog by one test
    // therefore does not reach the next.
    void initTestCase();
    void cleanup();

    void form_namesClassesAndSettings_data();
    void form_namesClassesAndSettings();
    void defaultProgram_139LinesAroundTheCircle();
    void timeLabel_data();
    void timeLabel();
    void progress_data();
    void progress();
    void dragEnter_acceptsOnlyGcode_data();
    void dragEnter_acceptsOnlyGcode();
    void drop_replacesProgramFromFirstFile();
    void drop_refusesWhatIsNotAProgram_data();
    void drop_refusesWhatIsNotAProgram();
    void drop_largeProgram_readInBackgroundAndShownInPart();
    void programChanged_handsOverWhatStartWouldSend();
    void placement_besideOrOverTheMainWindow_data();
    void placement_besideOrOverTheMainWindow();
    void placeBeside_frameOnTheScreen_data();
    void placeBeside_frameOnTheScreen();
    void closingMainWindow_endsProgramWithConsoleOpen();
    void resetAndEnable();
    void logView_followsNewestOrKeepsReadersPlace_data();
    void logView_followsNewestOrKeepsReadersPlace();
    void machineButtonsWithoutFacadeDoNothing();
    void startAndStop_runAndStopTheClockAndStartClearsTheLogs();
    void jobFromConsole_reachesMachineInOrderWithTrafficShown();

private:
    // Looks up a child by object name anywhere below the window. findChild returns null when no
    // child of that name and type exists, and the tests dereference the result at once, so a
    // renamed widget ends the run rather than failing a single check.
    template <class T>
    T* child(const DebugWindow& window, const char* name)
    {
        return window.findChild<T*>(QLatin1String(name));
    }
};

namespace {
// Wraps each path as a local-file URL in a new QMimeData, as a file manager's drag would carry
// them. The caller owns and deletes the object. An empty list gives data with no URLs, which the
// "nothing" drag row relies on.
QMimeData* filesData(const QStringList& paths)
{
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls << QUrl::fromLocalFile(path);
    data->setUrls(urls);
    return data;
}

// The window's drag-and-drop handlers, reached as the drag manager reaches them.
class DropTarget : public DebugWindow {
public:
    using DebugWindow::dragEnterEvent;
    using DebugWindow::dropEvent;
};

// Builds a drag-enter event around the files and hands it straight to the window's handler, with
// no real drag, then reports whether the handler accepted it. The mime data lives in a unique_ptr
// because the event only points at it.
bool dragAccepted(DropTarget& window, const QStringList& paths)
{
    std::unique_ptr<QMimeData> data(filesData(paths));
    QDragEnterEvent event(QPoint(10, 10), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    // Cleared first, so the result reflects only the handler's decision and not the event's
    // starting state.
    event.setAccepted(false);
    window.dragEnterEvent(&event);
    return event.isAccepted();
}

// Does for the drop what dragAccepted does for the drag. True means the window took the drop,
// which for a large program happens before its reading is done.
bool drop(DropTarget& window, const QStringList& paths)
{
    std::unique_ptr<QMimeData> data(filesData(paths));
    QDropEvent event(QPointF(10, 10), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    event.setAccepted(false);
    window.dropEvent(&event);
    return event.isAccepted();
}

// Writes the bytes into the temporary directory and returns the full path. The QFile is closed and
// its data flushed when it goes out of scope on return, before the caller uses the path. A failed
// open is not reported here; it shows later as a missing or empty file.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    QFile file(dir.filePath(name));
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return file.fileName();
}
}

// Stops the catalog from listing the system's own ports for the whole run; the job test adds the
// emulator's port by hand instead.
void DebugWindowTest::initTestCase() { PortCatalog::setSystemPortsListed(false); }

// MachineDebug is a single instance shared by every window and test. After each test its recording
// is switched off, its logs are emptied and any extra ports the job test added are removed.
void DebugWindowTest::cleanup()
{
    MachineDebug::instance()->setEnabled(false);
    MachineDebug::instance()->clearLogs();
    PortCatalog::clearExtraPorts();
}

namespace {
// One widget of the form as drawn: where it sits, its size policy ("" where the form leaves the class's own),
// its explicit minimum and maximum sizes, its frame (-1 where the form leaves the class's own) and the box
// layout it carries, with that layout's margins and spacing (-1: the style's).
struct FormRow {
    const char* name;
    const char* className;
    const char* parentName;
    const char* policy = ""; // "horizontal/vertical horizontal-stretch/vertical-stretch"
    QSize minimum = QSize(0, 0);
    QSize maximum = QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    int frameShape = -1;
    const char* layout = "";
    QMargins margins = {};
    int spacing = -1;
};

// Renders a size policy in the form rows' notation: the enum key names of both policies, then both
// stretches. For example, horizontal Preferred, vertical Preferred and stretches 0 and 2 give
// "Preferred/Preferred 0/2".
QString policyText(const QSizePolicy& p)
{
    const QMetaEnum policies = QMetaEnum::fromType<QSizePolicy::Policy>();
    return QStringLiteral("%1/%2 %3/%4")
        .arg(QLatin1String(policies.valueToKey(p.horizontalPolicy())))
        .arg(QLatin1String(policies.valueToKey(p.verticalPolicy())))
        .arg(p.horizontalStretch())
        .arg(p.verticalStretch());
}
}

// Turns the table of form rows into one data row per widget, named after the widget so that a
// failure names it.
void DebugWindowTest::form_namesClassesAndSettings_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QString>("policy");
    QTest::addColumn<QSize>("minimum");
    QTest::addColumn<QSize>("maximum");
    QTest::addColumn<int>("frameShape");
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QMargins>("margins");
    QTest::addColumn<int>("spacing");
    // Short names for values the table repeats: a frame shape of none, no maximum size, and the
    // three margin sets the layouts use.
    const int none = QFrame::NoFrame;
    const QSize any(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    const QMargins zero(0, 0, 0, 0);
    const QMargins eleven(11, 11, 11, 11);
    const QMargins six(6, 6, 6, 6);
    // Rows left short take FormRow's defaults: no policy check, a 0 x 0 minimum, no maximum, no
    // frame check and no layout. The rows follow the form's nesting from centralWidget down.
    const FormRow rows[] = {
        { "centralWidget", "QWidget", "DebugWindow", "", QSize(0, 0), any, -1, "verticalLayout",
            { 30, 30, 30, 20 }, -1 },
        { "frame_4", "QFrame", "centralWidget", "Preferred/Preferred 0/2", QSize(0, 0), any, none,
            "horizontalLayout_4", zero, 6 },
        { "frame_6", "QFrame", "frame_4", "Preferred/Preferred 2/0", QSize(0, 0), { 200, QWIDGETSIZE_MAX },
            QFrame::StyledPanel, "verticalLayout_3", zero, 6 },
        { "statusListView", "QTextEdit", "frame_6", "Expanding/Expanding 0/0", QSize(0, 0), any, none },
        { "frame_5", "QFrame", "frame_4", "Preferred/Preferred 5/0", QSize(0, 0), any, none,
            "verticalLayout_2", zero, 6 },
        { "frame_7", "QFrame", "frame_5", "Preferred/Preferred 0/7", QSize(0, 0), any, none,
            "horizontalLayout_7", zero, 6 },
        { "writeConsole", "QTextEdit", "frame_7" },
        { "readConsole", "QTextEdit", "frame_7" },
        { "console", "QTextEdit", "frame_5", "Expanding/Expanding 0/3" },
        { "gcodeTextBox", "QTextEdit", "frame_5", "Expanding/Expanding 0/3", QSize(0, 0),
            { QWIDGETSIZE_MAX, 100 } },
        { "frame_3", "QFrame", "frame_5", "", QSize(0, 0), any, none, "horizontalLayout_3", six, 6 },
        { "updateConsoleButton", "QPushButton", "frame_3", "Minimum/Fixed 6/0" },
        { "resetConsoleButton", "QPushButton", "frame_3", "Minimum/Fixed 1/0" },
        { "consoleEnableCheckBox", "QCheckBox", "frame_3", "", { 80, 0 }, { 80, QWIDGETSIZE_MAX } },
        { "frame_2", "QFrame", "centralWidget", "", { 0, 40 }, any, none, "horizontalLayout_2", zero, 6 },
        { "timeFrame", "QFrame", "frame_2", "", { 130, 0 }, any, none, "horizontalLayout_5", { 12, 0, 12, 0 },
            6 },
        { "label", "QLabel", "timeFrame" },
        { "processTimeLabel", "QLabel", "timeFrame" },
        { "progressFrame", "QFrame", "frame_2", "", QSize(0, 0), any, none, "horizontalLayout_6", eleven, 6 },
        { "timeLabel", "QLabel", "progressFrame", "", { 65, 0 } },
        { "ProcessRateProgressBar", "QProgressBar", "progressFrame" },
        { "processRateLabel", "QLabel", "progressFrame", "", { 50, 0 } },
        { "frame", "QFrame", "centralWidget", "", { 0, 60 }, any, none, "horizontalLayout", eleven, 6 },
        { "startButton", "QPushButton", "frame", "Minimum/Fixed 0/0", { 0, 50 } },
        { "stopButton", "QPushButton", "frame", "", { 0, 50 } },
        { "originButton", "QPushButton", "frame", "", { 0, 50 } },
    };
    for (const FormRow& row : rows) {
        QTest::newRow(row.name) << QString::fromLatin1(row.name) << QString::fromLatin1(row.className)
                                << QString::fromLatin1(row.parentName) << QString::fromLatin1(row.policy)
                                << row.minimum << row.maximum << row.frameShape
                                << QString::fromLatin1(row.layout) << row.margins << row.spacing;
    }
}

// For one widget, checks its class, parent, policy, sizes, frame and layout against its row. The
// policy, frame shape and spacing checks are skipped where the row holds "" or -1, and the layout
// checks where the row names no layout.
void DebugWindowTest::form_namesClassesAndSettings()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    QFETCH(QString, policy);
    QFETCH(QSize, minimum);
    QFETCH(QSize, maximum);
    QFETCH(int, frameShape);
    QFETCH(QString, layout);
    QFETCH(QMargins, margins);
    QFETCH(int, spacing);
    DebugWindow window;
    // A null here means the form has no widget of that name, so the test stops before
    // dereferencing it.
    QWidget* widget = window.findChild<QWidget*>(name);
    QVERIFY(widget);
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
    QCOMPARE(widget->parentWidget()->objectName(), parentName);
    if (!policy.isEmpty())
        QCOMPARE(policyText(widget->sizePolicy()), policy);
    QCOMPARE(widget->minimumSize(), minimum);
    QCOMPARE(widget->maximumSize(), maximum);
    // The frame checks apply to any QFrame subclass, a QTextEdit included, but only plain QFrame
    // rows must also have a raised shadow.
    if (frameShape >= 0) {
        auto* frame = qobject_cast<QFrame*>(widget);
        QVERIFY(frame);
        QCOMPARE(int(frame->frameShape()), frameShape);
        if (className == QLatin1String("QFrame"))
            QCOMPARE(frame->frameShadow(), QFrame::Raised);
    }
    if (!layout.isEmpty()) {
        QVERIFY(widget->layout());
        QCOMPARE(widget->layout()->objectName(), layout);
        QCOMPARE(widget->layout()->contentsMargins(), margins);
        if (spacing >= 0)
            QCOMPARE(widget->layout()->spacing(), spacing);
    }

    // A few settings that show the form was built as drawn.
    QCOMPARE(window.objectName(), QStringLiteral("DebugWindow"));
    // These window-wide checks repeat in every data row, so a changed window setting fails all the
    // rows, not one.
    QCOMPARE(window.size(), QSize(1200, 800));
    QCOMPARE(window.windowTitle(), QStringLiteral("MainWindow"));
    QVERIFY(window.acceptDrops());
    auto* status = child<QTextEdit>(window, "statusListView");
    // Drops are off in both the status view and the program box, so a file dragged over either is
    // offered to the window, which accepts drops. The program box keeps undo, while the status
    // view has none.
    QVERIFY(status->isReadOnly() && !status->acceptDrops() && !status->isUndoRedoEnabled() && status->acceptRichText());
    auto* console = child<QTextEdit>(window, "console");
    QVERIFY(console->isReadOnly() && !console->acceptRichText());
    auto* program = child<QTextEdit>(window, "gcodeTextBox");
    QVERIFY(program->isUndoRedoEnabled() && !program->acceptDrops() && !program->acceptRichText());
    QCOMPARE(child<QTextEdit>(window, "writeConsole")->lineWrapMode(), QTextEdit::NoWrap);
    QCOMPARE(child<QPushButton>(window, "updateConsoleButton")->text(), QStringLiteral("Update Console Log"));
    QCOMPARE(child<QPushButton>(window, "resetConsoleButton")->text(), QStringLiteral("Reset"));
    auto* enable = child<QCheckBox>(window, "consoleEnableCheckBox");
    QCOMPARE(enable->text(), QStringLiteral("enable"));
    QVERIFY(!enable->isChecked());
    QCOMPARE(child<QFrame>(window, "timeFrame")->styleSheet(), QStringLiteral("background-color:#ddd"));
    QCOMPARE(child<QLabel>(window, "label")->text(), QStringLiteral("Time:"));
    QCOMPARE(child<QLabel>(window, "processTimeLabel")->text(), QStringLiteral("00:00"));
    QCOMPARE(child<QLabel>(window, "timeLabel")->text(), QStringLiteral("00:00:00"));
    QCOMPARE(child<QLabel>(window, "processRateLabel")->text(), QStringLiteral("0%"));
    QCOMPARE(child<QLabel>(window, "processRateLabel")->font().pointSize(), 14);
    QCOMPARE(child<QLabel>(window, "processRateLabel")->alignment(), Qt::AlignRight | Qt::AlignVCenter);
    auto* bar = child<QProgressBar>(window, "ProcessRateProgressBar");
    QVERIFY(bar->value() == 0 && bar->minimum() == 0 && bar->maximum() == 100 && !bar->isTextVisible());
    QCOMPARE(child<QPushButton>(window, "startButton")->text(), QStringLiteral("Start"));
    // The window's first console entry, shown at once.
    QCOMPARE(console->toPlainText(), QString());
}

void DebugWindowTest::defaultProgram_139LinesAroundTheCircle()
{
    DebugWindow window;
    const QStringList lines = child<QTextEdit>(window, "gcodeTextBox")->toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 139);
    QCOMPARE(lines.mid(0, 7), QStringList({ "G30", "G90", "M80", "S0", "G1F6000", "G0F5500", "G0X10.00Y5.00" }));
    QCOMPARE(lines.mid(135), QStringList({ "M81", "S0", "G0X0Y0", "F5500" }));
    QCOMPARE(lines[134], QStringLiteral("G1X10.00Y5.00"));
    // Each coordinate has exactly two decimals; the 0.01 tolerance on the radius covers that
    // rounding.
    const QRegularExpression move(QStringLiteral("^G1X(-?\\d+\\.\\d\\d)Y(-?\\d+\\.\\d\\d)$"));
    double lastAngle = 0;
    for (int i = 7; i < 135; ++i) {
        const auto m = move.match(lines[i]);
        QVERIFY2(m.hasMatch(), qPrintable(lines[i]));
        const double x = m.captured(1).toDouble() - 5, y = m.captured(2).toDouble() - 5;
        QVERIFY(qAbs(std::hypot(x, y) - 5) < 0.01);
        // atan2 gives angles in (-π, π], so once the path passes π the raw angle drops, and a drop
        // of more than 1e-9 is unwrapped by adding 2π. For example, a point just below the centre
        // after (0, 5) reads near -π and becomes just over π. The angles must then rise strictly
        // all the way around.
        double angle = std::atan2(y, x);
        if (angle <= lastAngle - 1e-9)
            angle += 2 * M_PI;
        QVERIFY2(angle > lastAngle, qPrintable(lines[i])); // counter-clockwise
        lastAngle = angle;
    }
    // The last move, lines[134], is back at (10, 5). atan2 gives 0 there, unwrapped to 2π, so one
    // full turn and no more.
    QVERIFY(qAbs(lastAngle - 2 * M_PI) < 1e-6);
    // The program box's rich text carries the form's own font family.
    QVERIFY(child<QTextEdit>(window, "gcodeTextBox")->toHtml().contains(QStringLiteral(".SF NS Text")));
}

// Each row sets the clock at Start and again at the label update. The label shows the difference
// as hours, minutes and seconds, and the hours do not wrap. For example, 3726000 - 1000 = 3725000
// ms = 3725 s = 1 h 2 min 5 s, shown as "01:02:05".
void DebugWindowTest::timeLabel_data()
{
    QTest::addColumn<qint64>("startMs");
    QTest::addColumn<qint64>("nowMs");
    QTest::addColumn<QString>("text");
    QTest::newRow("59 s") << qint64(0) << qint64(59000) << "00:00:59";
    QTest::newRow("3725 s") << qint64(1000) << qint64(3726000) << "01:02:05";
    QTest::newRow("36000 s") << qint64(0) << qint64(36000000) << "10:00:00";
    QTest::newRow("100 hours in full") << qint64(0) << qint64(360000000) << "100:00:00";
    // Read as time of day these are 23:59:30 and 00:00:30 the next day: the clock is monotonic, so a minute.
    QTest::newRow("across midnight") << qint64(86370000) << qint64(86430000) << "00:01:00";
}

// A machine is set because without one Start leaves the clock alone, as
// machineButtonsWithoutFacadeDoNothing shows. The injected clock returns whatever now holds,
// captured by reference, so the test moves time by plain assignment.
void DebugWindowTest::timeLabel()
{
    QFETCH(qint64, startMs);
    QFETCH(qint64, nowMs);
    DebugWindow window;
    Machine machine;
    window.setMachine(&machine);
    qint64 now = startMs;
    window.setClock([&] { return now; });
    // Start takes the clock's reading as the job's start and shows zero time.
    window.onStartButtonPushed();
    QCOMPARE(child<QLabel>(window, "timeLabel")->text(), QStringLiteral("00:00:00"));
    now = nowMs;
    // Called by hand instead of waiting for the window's one-second timer.
    window.onUpdateTimerLabel();
    QTEST(child<QLabel>(window, "timeLabel")->text(), "text");
}

// Each row follows two earlier updates, a reset to 0 and then a rate of 0.1, so the label starts
// at "10%". The label shows rate x 100 to six significant digits, so 0.12345678 gives "12.3457%".
// The bar truncates: 12 there, and 99 rather than 100 for 0.999.
void DebugWindowTest::progress_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<double>("sending");
    QTest::addColumn<QString>("label");
    QTest::addColumn<int>("bar");
    // After a job at 10 %.
    QTest::newRow("0.5") << 0.5 << 1.0 << "50%" << 50;
    QTest::newRow("0.12345678") << 0.12345678 << 0.5 << "12.3457%" << 12;
    QTest::newRow("0.999") << 0.999 << 1.0 << "99.9%" << 99;
    QTest::newRow("-1 changes nothing") << -1.0 << 0.0 << "10%" << 10;
    // The rates restart when a status request goes out or the queue runs empty: the progress does not.
    QTest::newRow("a lower rate keeps the higher") << 0.05 << 1.0 << "10%" << 10;
    // Unlike the 0.05 row, a rate of 0 with nothing being sent brings both the label and the bar
    // back to zero.
    QTest::newRow("a fresh start shows zero") << 0.0 << 0.0 << "0%" << 0;
}

// The first two calls put every row at the same 10 % start, so only the third call's effect is
// checked.
void DebugWindowTest::progress()
{
    QFETCH(double, rate);
    QFETCH(double, sending);
    DebugWindow window;
    window.onProcessRateUpdated(0.0, 0.0);
    window.onProcessRateUpdated(0.1, 0.5);
    window.onProcessRateUpdated(rate, sending);
    QTEST(child<QLabel>(window, "processRateLabel")->text(), "label");
    QTEST(child<QProgressBar>(window, "ProcessRateProgressBar")->value(), "bar");
}

// Only the exact lowercase ".gcode" suffix is expected to pass, and only the first file counts.
// "job.old.gcode" is refused though it ends in .gcode, a second file never makes up for a refused
// first one, and an empty list is refused.
void DebugWindowTest::dragEnter_acceptsOnlyGcode_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("job.gcode") << QStringList { "job.gcode" } << true;
    QTest::newRow("job.GCODE") << QStringList { "job.GCODE" } << false;
    QTest::newRow("job.nc") << QStringList { "job.nc" } << false;
    QTest::newRow("job.old.gcode") << QStringList { "job.old.gcode" } << false;
    QTest::newRow("several, first a program") << QStringList { "a.gcode", "b.nc" } << true;
    QTest::newRow("several, first not a program") << QStringList { "a.nc", "b.gcode" } << false;
    QTest::newRow("nothing") << QStringList() << false;
}

// The paths need not exist: the drag is judged on the file names alone, before any file is read.
void DebugWindowTest::dragEnter_acceptsOnlyGcode()
{
    QFETCH(QStringList, files);
    QFETCH(bool, accepted);
    DropTarget window;
    QStringList paths;
    for (const QString& file : files)
        paths << QStringLiteral("/tmp/") + file;
    QCOMPARE(dragAccepted(window, paths), accepted);
}

// Two programs are dropped together. The box takes the first file's text, trailing newline
// included, and the second file is ignored.
void DebugWindowTest::drop_replacesProgramFromFirstFile()
{
    QTemporaryDir dir;
    const QString first = writeFile(dir, QStringLiteral("first.gcode"), "G0X1\nG0X2\n");
    const QString second = writeFile(dir, QStringLiteral("second.gcode"), "G0X3\n");
    DropTarget window;
    QVERIFY(drop(window, { first, second }));
    QCOMPARE(child<QTextEdit>(window, "gcodeTextBox")->toPlainText(), QStringLiteral("G0X1\nG0X2\n"));
}

// Each row names a file the drop must refuse, with the text expected once in the log. The
// wrong-suffix and missing-file rows expect no "Program not loaded" entry at all.
void DebugWindowTest::drop_refusesWhatIsNotAProgram_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("logged");
    QTest::newRow("wrong suffix") << "suffix" << QString();
    QTest::newRow("missing file") << "missing" << QString();
    QTest::newRow("binary file") << "binary" << "is not text";
    QTest::newRow("larger than 64 MiB") << "large" << "is larger than 64 MiB";
    // The same rule as lensmark-tool send: nothing replaced, nothing that cannot run whole.
    QTest::newRow("Latin-1 text") << "latin1" << "is not text: no UTF-8 at byte offset 12 (line 2)";
    QTest::newRow("nothing to send") << "blank" << "holds nothing to send";
    QTest::newRow("line no machine takes") << "long" << "line 2 is 4001 bytes with its line end";
    QTest::newRow("stop outside a comment") << "realtime" << "has \"!\" outside a comment at line 2, column 6";
}

// Builds one file per kind, drops it, and checks that the drop is refused, the program box keeps
// its text and the log holds the expected reason once.
void DebugWindowTest::drop_refusesWhatIsNotAProgram()
{
    QFETCH(QString, kind);
    QFETCH(QString, logged);
    QTemporaryDir dir;
    QString path;
    if (kind == QLatin1String("suffix"))
        path = writeFile(dir, QStringLiteral("job.nc"), "G0X1\n");
    else if (kind == QLatin1String("missing"))
        path = dir.filePath(QStringLiteral("gone.gcode"));
    else if (kind == QLatin1String("binary"))
        path = writeFile(dir, QStringLiteral("image.gcode"), QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    else if (kind == QLatin1String("latin1"))
        path = writeFile(dir, QStringLiteral("job.gcode"), "G0X1\nG0 ; Gr\xFC\xDF" "e\n");
    else if (kind == QLatin1String("blank"))
        path = writeFile(dir, QStringLiteral("job.gcode"), " \n\r\n\t");
    else if (kind == QLatin1String("long"))
        path = writeFile(dir, QStringLiteral("job.gcode"), "G0X1\nG1X" + QByteArray(3997, '1') + "\nG0X2\n");
    else if (kind == QLatin1String("realtime"))
        path = writeFile(dir, QStringLiteral("job.gcode"), "G0X1 ; careful!\nG1X5 !\n");
    else {
        // The "large" kind: a small file padded by resize to one byte past the window's limit, the
        // first size the drop must refuse.
        path = writeFile(dir, QStringLiteral("huge.gcode"), "G0X1\n");
        QFile huge(path);
        QVERIFY(huge.resize(DebugWindow::kMaxProgramBytes + 1)); // sparse: no disk taken
    }
    DropTarget window;
    const QString before = child<QTextEdit>(window, "gcodeTextBox")->toPlainText();
    // From here on LogCapture collects the log, so only messages from this drop are counted.
    LogCapture log;
    QVERIFY(!drop(window, { path }));
    QCOMPARE(child<QTextEdit>(window, "gcodeTextBox")->toPlainText(), before);
    if (logged.isEmpty())
        QCOMPARE(log.count(QStringLiteral("Program not loaded")), 0);
    else
        QCOMPARE(log.count(logged), 1);
}

// placement depends only on the main window's frame, the console's size and the screen's free
// area, so each case is checked without real windows. The console goes 20 px right of the main
// frame when it fits (0 + 400 + 20 = 420), else 20 px left (1300 - 20 - 1200 = 80), else against
// the area's far edge (1600 - 1200 = 400).
void DebugWindowTest::placement_besideOrOverTheMainWindow_data()
{
    QTest::addColumn<QRect>("mainFrame");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QRect>("expected"); // the console's frame, 1200 x 800 where it fits
    const QRect wide(0, 0, 1920, 1080);
    QTest::newRow("room on the right") << QRect(0, 0, 400, 300) << wide << QRect(420, 0, 1200, 800);
    QTest::newRow("room on the left only") << QRect(1300, 100, 600, 400) << wide << QRect(80, 100, 1200, 800);
    // 1600 wide: beside it the console would reach x = 1819, hiding Reset, enable and half of Origin.
    QTest::newRow("no room, main window on the left")
        << QRect(0, 0, 599, 400) << QRect(0, 0, 1600, 900) << QRect(400, 0, 1200, 800);
    QTest::newRow("no room, main window on the right")
        << QRect(1000, 0, 600, 400) << QRect(0, 0, 1600, 900) << QRect(0, 0, 1200, 800);
    // With its top at 600 the console's bottom would be at 1400, so it is held inside the area at
    // 900 - 800 = 100. It goes across at 400 because 400 + 20 + 1200 = 1620 passes 1600.
    QTest::newRow("low main window, panel at the top")
        << QRect(0, 600, 400, 300) << QRect(0, 30, 1600, 870) << QRect(400, 100, 1200, 800);
    // A console larger than the free area is shrunk to it, 1024 x 600 at the area's corner.
    QTest::newRow("screen smaller than the console")
        << QRect(0, 0, 300, 200) << QRect(0, 0, 1024, 600) << QRect(0, 0, 1024, 600);
    QTest::newRow("second screen") << QRect(1920, 0, 500, 500) << QRect(1920, 0, 1920, 1080)
                                   << QRect(2440, 0, 1200, 800);
}

void DebugWindowTest::placement_besideOrOverTheMainWindow()
{
    QFETCH(QRect, mainFrame);
    QFETCH(QRect, available);
    QTEST(DebugWindow::placement(mainFrame, QSize(1200, 800), available), "expected");
}

void DebugWindowTest::placeBeside_frameOnTheScreen_data()
{
    QTest::addColumn<QPoint>("mainAt");
    QTest::newRow("top left") << QPoint(0, 0);
    QTest::newRow("middle") << QPoint(200, 150);
    QTest::newRow("bottom right") << QPoint(500, 400);
}

// The window the operator gets, on the platform's own screen (smaller than the console's 1200 x 800).
void DebugWindowTest::placeBeside_frameOnTheScreen()
{
    // The three main-window positions cover both corners and the middle of a small screen.
    QFETCH(QPoint, mainAt);
    QMainWindow main;
    main.resize(300, 200);
    main.move(mainAt);
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    DebugWindow window;
    window.placeBeside(&main);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The whole frame, title bar included, must lie within the screen's free area, not only the
    // client area.
    const QRect available = main.screen()->availableGeometry();
    QVERIFY2(available.contains(window.frameGeometry()),
        qPrintable(QStringLiteral("frame %1,%2 %3x%4 in %5x%6")
                       .arg(window.frameGeometry().x())
                       .arg(window.frameGeometry().y())
                       .arg(window.frameGeometry().width())
                       .arg(window.frameGeometry().height())
                       .arg(available.width())
                       .arg(available.height())));
}

// The program's event loop ends when the main window closes, the console open beside it or not.
void DebugWindowTest::closingMainWindow_endsProgramWithConsoleOpen()
{
    QMainWindow main;
    main.show();
    DebugWindow window;
    window.placeBeside(&main);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTimer bound; // the program that lives on is ended here, with a status that says so
    bound.setSingleShot(true);
    // If the loop outlives the close, this ends it after 10 s with status 1, so the comparison
    // below fails instead of hanging.
    connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    bound.start(10000);
    // Posted with zero delay, so the close runs inside the event loop that exec starts.
    QTimer::singleShot(0, &main, &QWidget::close);
    // 0 means the loop ended because the main window closed, with the console still shown.
    QCOMPARE(QApplication::exec(), 0);
}

// A program above the editable size is read and checked on a thread of its own: the drop is taken at once,
// the text box changes when the reading is done, and shows the first lines read-only. One that fails its
// check is refused then, with its reason, and changes nothing.
// Whoever draws the program hears of each change, once typing pauses, and reads the program Start sends:
// a large file whole, not the part the text box shows.
void DebugWindowTest::programChanged_handsOverWhatStartWouldSend()
{
    QTemporaryDir dir;
    DropTarget window;
    // A 1024-byte limit makes a file of a few kilobytes count as large, read on its own thread.
    window.setEditableProgramBytes(1024);
    // programChanged is expected after each load and once per pause in typing.
    QSignalSpy changed(&window, &DebugWindow::programChanged);

    QVERIFY(drop(window, { writeFile(dir, QStringLiteral("small.gcode"), "G0X1\nG0X2\n") }));
    // Even a small drop is reported through the signal, so the test waits for it.
    QVERIFY(changed.wait(5000));
    QCOMPARE(window.program(), QStringLiteral("G0X1\nG0X2\n"));

    auto* box = child<QTextEdit>(window, "gcodeTextBox");
    box->moveCursor(QTextCursor::End);
    changed.clear();
    // Four quick key presses. The single signal that follows shows the changes are gathered until
    // typing pauses.
    QTest::keyClicks(box, QStringLiteral("G1X3"));
    QVERIFY(changed.wait(5000));
    QCOMPARE(changed.count(), 1); // once for the four keys
    QCOMPARE(window.program(), QStringLiteral("G0X1\nG0X2\nG1X3"));

    // 1200 lines add up to 10889 bytes with their newlines, far past the 1024-byte limit. The box
    // shows only part, while program() must return the whole text, which has no trailing newline.
    QStringList large;
    for (int i = 0; i < 1200; ++i)
        large << QStringLiteral("G1X%1Y2").arg(i);
    changed.clear();
    QVERIFY(drop(window, { writeFile(dir, QStringLiteral("large.gcode"), large.join('\n').toUtf8()) }));
    // Waits for both conditions: the reading has finished and the change has been reported.
    QTRY_VERIFY_WITH_TIMEOUT(!window.isLoadingProgram() && changed.count() > 0, 10000);
    QCOMPARE(window.program(), large.join('\n'));
}

void DebugWindowTest::drop_largeProgram_readInBackgroundAndShownInPart()
{
    QTemporaryDir dir;
    QStringList program;
    for (int i = 0; i < 1200; ++i)
        program << QStringLiteral("G1X%1Y2").arg(i);
    const QString large = writeFile(dir, QStringLiteral("large.gcode"), program.join('\n').toUtf8());
    // The same 1200 lines followed by a line with bytes that are not UTF-8, so the fault lies
    // beyond the first 1024 bytes and only the background check finds it.
    const QString broken = writeFile(dir, QStringLiteral("broken.gcode"),
        program.join('\n').toUtf8()
            + "\nG0 ; Gr\xFC\xDF"
              "e\n");
    DropTarget window;
    window.setEditableProgramBytes(1024);
    auto* box = child<QTextEdit>(window, "gcodeTextBox");
    const QString before = box->toPlainText();

    LogCapture log;
    QVERIFY(drop(window, { broken }));
    // The drop is accepted at once, before the check, and the window reports that it is loading.
    QVERIFY(window.isLoadingProgram());
    QTRY_VERIFY(!window.isLoadingProgram());
    QCOMPARE(log.count(QStringLiteral("is not text: no UTF-8")), 1);
    // Refused after the reading: the box keeps its old text and stays editable.
    QCOMPARE(box->toPlainText(), before);
    QVERIFY(!box->isReadOnly());

    QVERIFY(drop(window, { large }));
    QCOMPARE(box->toPlainText(), before); // not yet: the window's thread did not wait for the reading
    // Start stays disabled while the program is being read and is enabled again once the reading
    // ends.
    QVERIFY(!child<QPushButton>(window, "startButton")->isEnabled());
    QTRY_VERIFY(!window.isLoadingProgram());
    QVERIFY(child<QPushButton>(window, "startButton")->isEnabled());
    QVERIFY(box->isReadOnly());
    const QStringList shown = box->toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(shown.mid(0, DebugWindow::kPreviewLines), program.mid(0, DebugWindow::kPreviewLines));
    // The last line sums up the file. At 10889 bytes it is about 0.0104 MiB, shown to one decimal
    // as 0.0.
    QCOMPARE(shown.last(),
        QStringLiteral("(The first 500 of 1200 lines of large.gcode, 0.0 MiB: too many to show and "
                       "edit here. Start sends the whole program.)"));

    // A small program dropped while a large one is still read is shown whole, can be edited again, and the
    // large one's reading, when done, changes nothing.
    QVERIFY(drop(window, { large }));
    QVERIFY(window.isLoadingProgram());
    // The small file is read at once: loading ends and Start is enabled without waiting.
    QVERIFY(drop(window, { writeFile(dir, QStringLiteral("small.gcode"), "G0X1\n") }));
    QVERIFY(!window.isLoadingProgram());
    QVERIFY(child<QPushButton>(window, "startButton")->isEnabled());
    QCOMPARE(box->toPlainText(), QStringLiteral("G0X1\n"));
    QVERIFY(!box->isReadOnly());
    // Gives the superseded reading time to finish; the box must still show the small program
    // afterwards.
    QTest::qWait(300);
    QCOMPARE(box->toPlainText(), QStringLiteral("G0X1\n"));
}

// The enable box is tied to the shared hub: checking it turns recording on and unchecking turns it
// off. Update Console Log copies the hub's console log into its view, while the read view changes
// only on onUpdateReadWriteConsole, called here directly.
void DebugWindowTest::resetAndEnable()
{
    DebugWindow window;
    MachineDebug* hub = MachineDebug::instance();
    QVERIFY(!hub->isEnabled()); // recording starts off
    auto* enable = child<QCheckBox>(window, "consoleEnableCheckBox");
    enable->setChecked(true);
    QVERIFY(hub->isEnabled());
    hub->appendConsoleLog(QStringLiteral("a console line"));
    hub->appendReadLog(QStringLiteral("a read"));
    QTest::mouseClick(child<QPushButton>(window, "updateConsoleButton"), Qt::LeftButton);
    QCOMPARE(child<QTextEdit>(window, "console")->toPlainText(), QStringLiteral("a console line"));
    window.onUpdateReadWriteConsole();
    QCOMPARE(child<QTextEdit>(window, "readConsole")->toPlainText(), QStringLiteral("a read"));
    QTest::mouseClick(child<QPushButton>(window, "resetConsoleButton"), Qt::LeftButton);
    QCOMPARE(child<QTextEdit>(window, "console")->toPlainText(), QString()); // at once
    QCOMPARE(child<QTextEdit>(window, "readConsole")->toPlainText(), QStringLiteral("a read")); // until the hub's next
    enable->setChecked(false);
    QVERIFY(!hub->isEnabled());
}

// more is the number of entries added while reading; the rows with 12 are the cases named for
// dropping the oldest entries.
void DebugWindowTest::logView_followsNewestOrKeepsReadersPlace_data()
{
    QTest::addColumn<QString>("reader");
    QTest::addColumn<int>("more"); // entries that come in while the operator reads
    QTest::newRow("at the newest end") << "none" << 3;
    QTest::newRow("scrolled down") << "scrolled" << 3;
    QTest::newRow("scrolled down, oldest entries dropped") << "scrolled" << 12;
    QTest::newRow("selected at the top") << "selected" << 3;
    QTest::newRow("selected, oldest entries dropped") << "selected" << 12;
}

// The logs are newest first: a view at the top follows the newest entry; one the operator has scrolled down
// in or selected in keeps the same lines in sight and the same text selected while entries come in.
void DebugWindowTest::logView_followsNewestOrKeepsReadersPlace()
{
    QFETCH(QString, reader);
    QFETCH(int, more);
    DebugWindow window;
    window.show();
    MachineDebug* hub = MachineDebug::instance();
    hub->setEnabled(true);
    // next numbers the entries so that every line is unique and the newest one is next - 1.
    int next = 0;
    const auto arrive = [&](int n) {
        for (int i = 0; i < n; ++i, ++next) // entries of two lines, as a reply with its line end shows
            hub->appendReadLog(QStringLiteral("[9]reply %1\nstatus %1").arg(next));
        // The read/write update is called by hand after each batch instead of waiting for the
        // window to refresh.
        window.onUpdateReadWriteConsole();
    };
    // 25 entries of two lines each overflow the shown view, which gives the scroll bar a range.
    arrive(25);
    auto* view = child<QTextEdit>(window, "readConsole");
    QScrollBar* scroll = view->verticalScrollBar();
    QVERIFY(scroll->maximum() > 0);
    // The text of the block under the viewport's point (2, 2), which is the top line the reader
    // sees.
    const auto topLine = [&] { return view->cursorForPosition(QPoint(2, 2)).block().text(); };
    if (reader == QLatin1String("scrolled"))
        scroll->setValue(scroll->maximum() / 2);
    if (reader == QLatin1String("selected")) {
        // A cursor returned by find carries the match as its selection, so setting it selects
        // "reply 20" as an operator would.
        QTextCursor cursor = view->document()->find(QStringLiteral("reply 20"));
        QVERIFY(!cursor.isNull());
        view->setTextCursor(cursor);
    }
    const QString lineInSight = topLine();
    const QString selected = view->textCursor().selectedText();

    arrive(more);
    // With no reader, the view stays at the top (value 0) and its first line is the newest reply,
    // next - 1: 27 after 25 + 3 entries.
    if (reader == QLatin1String("none")) {
        QCOMPARE(scroll->value(), 0);
        QCOMPARE(topLine(), QStringLiteral("[9]reply %1").arg(next - 1));
        return;
    }
    // Otherwise the same line stays at the top and the selection keeps its text, though entries
    // arrived above and, with 12 more, were dropped below.
    QCOMPARE(topLine(), lineInSight);
    QCOMPARE(view->textCursor().selectedText(), selected);
    if (reader == QLatin1String("selected"))
        QCOMPARE(selected, QStringLiteral("reply 20"));
}

// No machine is set here. Start must not start the clock, so five seconds on the clock leave the
// label at zero, and Stop and Origin must return with nothing to act on.
void DebugWindowTest::machineButtonsWithoutFacadeDoNothing()
{
    DebugWindow window;
    qint64 now = 0;
    window.setClock([&] { return now; });
    QTest::mouseClick(child<QPushButton>(window, "startButton"), Qt::LeftButton);
    now = 5000;
    window.onUpdateTimerLabel();
    QCOMPARE(child<QLabel>(window, "timeLabel")->text(), QStringLiteral("00:00:00"));
    QTest::mouseClick(child<QPushButton>(window, "stopButton"), Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>(window, "originButton"), Qt::LeftButton);
}

// Start clears the hub's logs after handing the program over, so that they show the new job alone; only Stop
// stops the clock.
void DebugWindowTest::startAndStop_runAndStopTheClockAndStartClearsTheLogs()
{
    DebugWindow window;
    Machine machine;
    window.setMachine(&machine);
    // With a machine set, the window owns exactly one direct child QTimer, taken here as the job
    // clock.
    const QList<QTimer*> timers = window.findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
    QCOMPARE(timers.size(), 1);
    QTimer* clock = timers.first();
    MachineDebug* hub = MachineDebug::instance();
    hub->setEnabled(true);
    hub->appendConsoleLog(QStringLiteral("before the job"));
    hub->appendReadLog(QStringLiteral("read before the job"));
    hub->appendWriteLog(QStringLiteral("written before the job"));
    // Start hands the program over and then clears all three of the hub's logs.
    QTest::mouseClick(child<QPushButton>(window, "startButton"), Qt::LeftButton);
    QVERIFY(clock->isActive());
    QCOMPARE(clock->interval(), 1000);
    QVERIFY(!hub->consoleLog().contains(QStringLiteral("before the job")));
    QVERIFY(!hub->readLog().contains(QStringLiteral("read before the job")));
    QVERIFY(!hub->writeLog().contains(QStringLiteral("written before the job")));
    // Origin leaves the clock running; only Stop stops it.
    QTest::mouseClick(child<QPushButton>(window, "originButton"), Qt::LeftButton);
    QVERIFY(clock->isActive());
    QTest::mouseClick(child<QPushButton>(window, "stopButton"), Qt::LeftButton);
    QVERIFY(!clock->isActive());
}

// A program dropped into the console and started: every line reaches the machine once, in order, progress
// reaches 100 %, the time label counts, and with recording on the views show the traffic and the counters.
// Stop halts a second run.
void DebugWindowTest::jobFromConsole_reachesMachineInOrderWithTrafficShown()
{
    // An emulated machine reporting version 1.1.0, the text later looked for in the read view,
    // registered in the catalog as a USB serial port for Machine to find.
    KestrelEmulator emulator(rig::cameraSettings(QStringLiteral("1.1.0"), true));
    QVERIFY(emulator.start());
    PortCatalog::addExtraPort(emulator.portLocation(), rig::kUsbSerialPort);
    // The wait requires both the link and the reported machine state to show connected.
    Machine machine(rig::shortWaits());
    QTRY_VERIFY_WITH_TIMEOUT(machine.isConnected() && machine.machineState().isConnected(), 5000);

    QTemporaryDir dir;
    QStringList program;
    // 200 moves alternating between X0.00 and X0.50. Each "G1X0.00Y0F6000" is 14 bytes, 2999 in
    // all with newlines, so under a 1024-byte limit the file loads as a large program.
    for (int i = 0; i < 200; ++i)
        program << QStringLiteral("G1X%1Y0F6000").arg((i % 2) * 0.5, 0, 'f', 2);
    const QString path = writeFile(dir, QStringLiteral("job.gcode"), program.join('\n').toUtf8());
    DropTarget window;
    window.setMachine(&machine);
    window.show();
    window.setEditableProgramBytes(1024); // read as a large program is: Start sends it whole, not what shows
    QVERIFY(drop(window, { path }));
    QTRY_VERIFY(!window.isLoadingProgram());
    QVERIFY(child<QTextEdit>(window, "gcodeTextBox")->isReadOnly());
    child<QCheckBox>(window, "consoleEnableCheckBox")->setChecked(true);
    // Records from connecting are cleared, so receivedLines holds only this job.
    emulator.clearRecords();
    QTest::mouseClick(child<QPushButton>(window, "startButton"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(window, "processRateLabel")->text(), QStringLiteral("100%"), 20000);
    QCOMPARE(child<QProgressBar>(window, "ProcessRateProgressBar")->value(), 100);
    // Expected on the wire: the program in order, each line once, then G30. Lines "S0" and
    // "M96X0Y0" are removed from what was received before comparing.
    QStringList expected = program;
    expected << QStringLiteral("G30");
    QStringList received = emulator.receivedLines();
    received.removeAll(QStringLiteral("S0"));
    received.removeAll(QStringLiteral("M96X0Y0"));
    QCOMPARE(received, expected);
    QTRY_VERIFY_WITH_TIMEOUT(child<QLabel>(window, "timeLabel")->text() != QStringLiteral("00:00:00"), 3000);
    // "?" in the write view shows outgoing traffic is recorded, V1.1.0 in the read view the
    // emulator's replies, and the status view the counters.
    QTRY_VERIFY_WITH_TIMEOUT(child<QTextEdit>(window, "writeConsole")->toPlainText().contains(QStringLiteral("?")), 3000);
    QTRY_VERIFY(child<QTextEdit>(window, "readConsole")->toPlainText().contains(QStringLiteral("V1.1.0")));
    QTRY_VERIFY(child<QTextEdit>(window, "statusListView")->toPlainText().contains(QStringLiteral("3total_new_line")));

    // A long move, stopped: the machine halts where it is.
    child<QTextEdit>(window, "gcodeTextBox")->setPlainText(QStringLiteral("G1X200Y0F600"));
    // Setting the text replaces the loaded program even in the read-only box. A 200-unit move at
    // F600 is slow enough to be caught under way.
    QTest::mouseClick(child<QPushButton>(window, "startButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(emulator.isMoving(), 5000);
    QTest::mouseClick(child<QPushButton>(window, "stopButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!emulator.isMoving(), 3000);
    // The machine stopped short of X200, and the stop went out as a "!" byte in the stream.
    QVERIFY(emulator.x() < 200);
    QVERIFY(emulator.receivedBytes().contains('!'));

    // Typed programs, in a console of their own (the one above shows a loaded program, which Start sends).
    DropTarget typed;
    // A second window, with an editable box, drives the same machine.
    typed.setMachine(&machine);
    typed.show();
    QTextEdit* const box = child<QTextEdit>(typed, "gcodeTextBox");
    QLabel* const rate = child<QLabel>(typed, "processRateLabel");

    // A program the machine would act on wrongly is refused at Start, in words, and nothing goes out.
    QTRY_VERIFY_WITH_TIMEOUT(machine.machineState().processState() == 0, 5000);
    emulator.clearRecords();
    box->setPlainText(QStringLiteral("G0X1 ; fine!\nG1X5 ~"));
    // program() follows the box only after the pause that programChanged waits for, hence the
    // retrying comparison.
    QTRY_COMPARE(typed.program(), QStringLiteral("G0X1 ; fine!\nG1X5 ~"));
    QTest::mouseClick(child<QPushButton>(typed, "startButton"), Qt::LeftButton);
    QCOMPARE(rate->text(), QStringLiteral("Refused"));
    QVERIFY2(rate->toolTip().contains(QStringLiteral("has \"~\" outside a comment at line 2, column 6")),
        qPrintable(rate->toolTip()));
    QVERIFY(emulator.receivedLines().filter(QStringLiteral("G1X5")).isEmpty());

    // A job that runs to its end with a line the machine flagged is no success: the line is named.
    box->setPlainText(QStringLiteral("G0X1\nG1X2Q5"));
    QTRY_COMPARE(typed.program(), QStringLiteral("G0X1\nG1X2Q5"));
    QTest::mouseClick(child<QPushButton>(typed, "startButton"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(rate->text(), QStringLiteral("Failed"), 30000);
    QVERIFY2(rate->toolTip().contains(QStringLiteral("line 2 \"G1X2Q5\" (Command Letter Error)")), qPrintable(rate->toolTip()));
    QTRY_VERIFY_WITH_TIMEOUT(emulator.receivedLines().contains(QStringLiteral("G30")), 10000); // it ran to its end
    // The next start waits for the process state to read 0 and for the head to stand still.
    QTRY_VERIFY_WITH_TIMEOUT(machine.machineState().processState() == 0 && !emulator.isMoving(), 10000);

    // A job the machine fails on ends with its reason, not with a progress that waits for ever.
    box->setPlainText(QStringLiteral("G1X100Y0F600 ; slow!\nG1X0Y0F600"));
    // Only the new text's arrival in program() is awaited.
    QTRY_VERIFY(typed.program().startsWith(QStringLiteral("G1X100Y0F600")));
    QTest::mouseClick(child<QPushButton>(typed, "startButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(emulator.isMoving(), 5000);
    // The comment's text "slow" never reaches the machine, though the move it follows is under
    // way.
    QVERIFY(!emulator.receivedBytes().contains("slow"));
    // Switches on the emulator's fatalStatus fault during the slow move. The window is expected to
    // end the job with "Failed" and the machine's report in the tooltip.
    rig::changeFaults(emulator, [](EmulatorFaults& f) { f.fatalStatus = true; });
    QTRY_COMPARE_WITH_TIMEOUT(rate->text(), QStringLiteral("Failed"), 30000);
    QVERIFY2(rate->toolTip().startsWith(QStringLiteral("The job was ended: the machine reports an exception")),
        qPrintable(rate->toolTip()));

}

// QTEST_MAIN creates the application object and runs every private slot as a test, using the
// matching _data slot's rows where one exists.
QTEST_MAIN(DebugWindowTest)
#include "tst_debugwindow.moc"
