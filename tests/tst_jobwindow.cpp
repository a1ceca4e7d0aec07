// The job on the work-area window's picture: placed by hand (typed centre or corner, typed turn, arrow keys,
// a drag of the box, a drag of its handle, back as designed), an SVG design opened, scaled and burnt with
// settings that are remembered, and a running job's burnt part and times.

#include "kestrelemulator.h"
#include "machine.h"
#include "portcatalog.h"
#include "rig.h"
#include "workareaview.h"
#include "workareawindow.h"

#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>
#include <memory>

class JobWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void placement_followsTheOperatorsHands_data();
    void placement_followsTheOperatorsHands();
    void svgDesign_scaledAndBurntWithRememberedSettings();
    void storedSvgSettings_problemsInWords();
    void runningJob_drawsTheBurntPartAndTheTimes();

private:
    WorkAreaWindow* openWindow();
    QString text(const char* name) const { return window->findChild<QLabel*>(QLatin1String(name))->text(); }

    std::unique_ptr<WorkAreaWindow> window;
};

namespace {
// A 20 mm square from (10, 10) to (30, 30): its box's centre is (20, 20).
const QString kSquare = QStringLiteral("G21 G90\nG0 X10 Y10\nM3 S300\nG1 X30 Y10 F3000\nG1 X30 Y30\nG1 X10 Y30\n"
                                       "G1 X10 Y10\nM5\n");
const QPointF kSquareCentre(20, 20);

QString settingsFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/Lensmark/Lensmark.conf");
}

void sendMouse(QWidget* widget, QEvent::Type type, QPointF at, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, at, widget->mapToGlobal(at.toPoint()), button, held, modifiers);
    QApplication::sendEvent(widget, &event);
}

// A press, three moves and a release: what a hand does.
void drag(QWidget* widget, QPointF from, QPointF to, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    sendMouse(widget, QEvent::MouseButtonPress, from);
    for (int step = 1; step <= 3; ++step)
        sendMouse(widget, QEvent::MouseMove, from + (to - from) * step / 3.0, modifiers);
    sendMouse(widget, QEvent::MouseButtonRelease, to);
}

QPointF turned(QPointF v, double degrees)
{
    const double a = degrees * M_PI / 180.0;
    return { v.x() * std::cos(a) - v.y() * std::sin(a), v.x() * std::sin(a) + v.y() * std::cos(a) };
}

bool near(QPointF a, QPointF b, double tolerance) { return std::hypot(a.x() - b.x(), a.y() - b.y()) <= tolerance; }

QString describe(QPointF p) { return QStringLiteral("(%1, %2)").arg(p.x(), 0, 'f', 4).arg(p.y(), 0, 'f', 4); }
}

void JobWindowTest::initTestCase() { PortCatalog::setSystemPortsListed(false); }

void JobWindowTest::cleanup()
{
    window.reset();
    QFile::remove(settingsFile());
}

WorkAreaWindow* JobWindowTest::openWindow()
{
    window = std::make_unique<WorkAreaWindow>();
    window->resize(1100, 800);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        return nullptr;
    return window.get();
}

void JobWindowTest::placement_followsTheOperatorsHands_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QPointF>("centre"); // where the box's centre lands
    QTest::addColumn<double>("angle");
    QTest::newRow("centre typed") << "centre 150 90" << QPointF(150, 90) << 0.0;
    // The corner that was bottom-left at (50, 60): the centre 10 mm up and right of it.
    QTest::newRow("corner typed") << "corner 50 60" << QPointF(60, 70) << 0.0;
    QTest::newRow("turn typed") << "angle 30" << kSquareCentre << 30.0;
    QTest::newRow("arrow key: 1 mm") << "key right" << QPointF(21, 20) << 0.0;
    QTest::newRow("Shift and an arrow: 10 mm") << "key shift up" << QPointF(20, 30) << 0.0;
    QTest::newRow("Ctrl and an arrow: 0.1 mm") << "key ctrl left" << QPointF(19.9, 20) << 0.0;
    QTest::newRow("the box dragged") << "drag box" << QPointF(120, 75) << 0.0;
    // The handle points along the design's up: dragged to the right of the centre, the design is turned a
    // quarter clockwise; with Shift a pointer 50 degrees round from the right snaps to -45.
    QTest::newRow("the handle dragged") << "drag handle" << kSquareCentre << -90.0;
    QTest::newRow("the handle dragged with Shift") << "drag handle shift" << kSquareCentre << -45.0;
    QTest::newRow("back as designed") << "as designed" << kSquareCentre << 0.0;
}

void JobWindowTest::placement_followsTheOperatorsHands()
{
    QFETCH(QString, action);
    QFETCH(QPointF, centre);
    QFETCH(double, angle);
    QVERIFY(openWindow());
    window->setProgram(kSquare, QStringLiteral("square.gcode"));
    QTRY_VERIFY(!window->jobDesignBox().isNull());
    QCOMPARE(window->jobDesignBox(), QRectF(10, 10, 20, 20));
    WorkAreaView* view = window->view();
    const auto spin = [&](const char* name) { return window->findChild<QDoubleSpinBox*>(QLatin1String(name)); };
    const auto type = [&](const char* name, double value) {
        spin(name)->setValue(value);
        emit spin(name)->editingFinished();
    };
    const QStringList words = action.split(QLatin1Char(' '));
    if (words[0] == QLatin1String("centre") || words[0] == QLatin1String("corner")) {
        window->findChild<QComboBox*>(QStringLiteral("anchorCombo"))->setCurrentIndex(words[0] == QLatin1String("centre") ? 0 : 1);
        type("placeXSpin", words[1].toDouble());
        type("placeYSpin", words[2].toDouble());
    } else if (words[0] == QLatin1String("angle")) {
        type("angleSpin", words[1].toDouble());
    } else if (words[0] == QLatin1String("key")) {
        const Qt::KeyboardModifiers modifiers = words[1] == QLatin1String("shift") ? Qt::ShiftModifier
            : words[1] == QLatin1String("ctrl")                                    ? Qt::ControlModifier
                                                                                   : Qt::NoModifier;
        const QString key = words.last();
        QTest::keyClick(view,
            key == QLatin1String("right") ? Qt::Key_Right
                : key == QLatin1String("up") ? Qt::Key_Up
                                             : Qt::Key_Left,
            modifiers);
    } else if (action == QLatin1String("drag box")) {
        // From a point inside the box to where that point should land: the box moves by the same distance.
        drag(view, view->widgetAt(QPointF(25, 15)), view->widgetAt(QPointF(125, 70)));
        // The pointer moves in whole pixels: the distance is that of the pixels the events carried.
        const QPointF from = view->machineAt(view->widgetAt(QPointF(25, 15)));
        const QPointF to = view->machineAt(view->widgetAt(QPointF(125, 70)));
        centre = kSquareCentre + (to - from);
    } else if (words[0] == QLatin1String("drag") && words[1] == QLatin1String("handle")) {
        const bool shift = words.size() > 2;
        const QPointF towards = shift ? turned(QPointF(40, 0), 50) : QPointF(40, 0);
        drag(view, view->handleAt(), view->widgetAt(kSquareCentre + towards), shift ? Qt::ShiftModifier : Qt::NoModifier);
    } else if (action == QLatin1String("as designed")) {
        window->setJobPlacement(JobPlacement { 45, kSquareCentre, QPointF(200, 100) });
        QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("asDesignedButton")), Qt::LeftButton);
    }

    const JobPlacement placement = window->jobPlacement();
    QVERIFY2(near(placement.map(kSquareCentre), centre, 1e-6), qPrintable(describe(placement.map(kSquareCentre))));
    if (words[0] == QLatin1String("drag") && words[1] == QLatin1String("handle") && words.size() == 2) {
        QVERIFY2(std::abs(placement.angleDegrees - angle) < 0.5, qPrintable(QString::number(placement.angleDegrees)));
    } else {
        QCOMPARE(placement.angleDegrees, angle);
    }
    // The box over the picture is the design's box placed so: its first corner the one bottom-left as
    // designed, independently turned here.
    const QPolygonF box = view->jobBox();
    QCOMPARE(box.size(), 4);
    const QPointF corner = centre + turned(QPointF(-10, -10), placement.angleDegrees);
    QVERIFY2(near(box[0], corner, 1e-6), qPrintable(describe(box[0]) + QStringLiteral(" vs ") + describe(corner)));
    // The fields show where it now lies.
    window->findChild<QComboBox*>(QStringLiteral("anchorCombo"))->setCurrentIndex(0);
    emit window->findChild<QComboBox*>(QStringLiteral("anchorCombo"))->activated(0);
    QVERIFY(std::abs(spin("placeXSpin")->value() - centre.x()) < 0.006);
    QVERIFY(std::abs(spin("placeYSpin")->value() - centre.y()) < 0.006);
    // A placement that is no placement says nothing of one.
    QCOMPARE(text("programLabel").contains(QStringLiteral("Placed:")), !placement.isIdentity());
}

void JobWindowTest::svgDesign_scaledAndBurntWithRememberedSettings()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ring.svg"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // A ring of radius 10 mm about (20, 20) of a 40 mm document, filled: its outline is burnt, and that is said.
    file.write(R"(<svg xmlns="http://www.w3.org/2000/svg" width="40mm" height="40mm" viewBox="0 0 40 40">
<circle cx="20" cy="20" r="10" fill="black"/></svg>)");
    file.close();

    QVERIFY(openWindow());
    QVERIFY(window->openProgramFile(path));
    QVERIFY(window->hasSvgDesign());
    QVERIFY2(text("statusLabel").contains(QStringLiteral("their areas are not engraved")), qPrintable(text("statusLabel")));
    QTRY_VERIFY(!window->jobDesignBox().isNull());
    const QRectF box = window->jobDesignBox();
    QVERIFY2(std::abs(box.width() - 20) < 0.05 && std::abs(box.height() - 20) < 0.05, qPrintable(QString::number(box.width())));
    QVERIFY(window->program().contains(QStringLiteral("M4")));

    // Burnt with settings of the operator's: the program made again with them.
    SvgJobSettings settings;
    settings.power = 450;
    settings.feed = 900;
    settings.passes = 2;
    settings.dynamicPower = false;
    QCOMPARE(window->setSvgSettings(settings), QString());
    QVERIFY(window->program().contains(QStringLiteral("S450")));
    QVERIFY(window->program().contains(QStringLiteral("F900")));
    QVERIFY(window->program().contains(QStringLiteral("M3")));
    QVERIFY(!window->program().contains(QStringLiteral("M4")));
    SvgJobSettings unusable = settings;
    unusable.power = 5000;
    QVERIFY(!window->setSvgSettings(unusable).isEmpty());
    QCOMPARE(window->svgJobSettings().power, 450);

    // Placed and turned, then drawn twice as large: the centre stays where it was put, and the turn.
    window->setJobPlacement(JobPlacement { 30, box.center(), QPointF(100, 80) });
    QCOMPARE(window->setDesignScale(2.0), QString());
    QTRY_VERIFY(!window->jobDesignBox().isNull());
    QVERIFY(std::abs(window->jobDesignBox().width() - 40) < 0.1);
    QVERIFY(near(window->jobPlacement().map(window->jobDesignBox().center()), QPointF(100, 80), 1e-6));
    QCOMPARE(window->jobPlacement().angleDegrees, 30.0);
    QVERIFY(!window->setDesignScale(0).isEmpty());
    QVERIFY(!window->setDesignScale(std::nan("")).isEmpty());

    // The next window burns with the same settings; a G-code program is not scaled.
    window.reset();
    QVERIFY(openWindow());
    QCOMPARE(window->svgJobSettings().power, 450);
    QCOMPARE(window->svgJobSettings().feed, 900);
    QCOMPARE(window->svgJobSettings().passes, 2);
    QCOMPARE(window->svgJobSettings().dynamicPower, false);
    window->setProgram(kSquare, QStringLiteral("square.gcode"));
    QVERIFY(window->setDesignScale(2.0).contains(QStringLiteral("only an SVG design is scaled")));
}

void JobWindowTest::storedSvgSettings_problemsInWords()
{
    QDir().mkpath(QFileInfo(settingsFile()).absolutePath());
    QFile file(settingsFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[svgJob]\npower=lots\nfeed=900\npasses=0\ndynamicPower=maybe\n");
    file.close();
    QVERIFY(openWindow());
    // Each value that cannot be used is named and keeps its default; the usable one is taken.
    for (const char* named : { "svgJob/power = lots", "svgJob/passes = 0", "svgJob/dynamicPower = maybe" })
        QVERIFY2(text("statusLabel").contains(QLatin1String(named)), qPrintable(text("statusLabel")));
    QCOMPARE(window->svgJobSettings().power, SvgJobSettings().power);
    QCOMPARE(window->svgJobSettings().passes, SvgJobSettings().passes);
    QCOMPARE(window->svgJobSettings().dynamicPower, SvgJobSettings().dynamicPower);
    QCOMPARE(window->svgJobSettings().feed, 900);
}

// A job of three strokes at 10 mm/s placed away from where it was designed: while it runs, the first stroke
// is drawn burnt and the last not yet, with the time gone and the time left; at its end, all of it.
void JobWindowTest::runningJob_drawsTheBurntPartAndTheTimes()
{
    KestrelEmulator emulator(rig::cameraSettings());
    QVERIFY(emulator.start());
    PortCatalog::addExtraPort(emulator.portLocation(), rig::kUsbSerialPort);
    Machine machine;
    QVERIFY(QTest::qWaitFor([&] { return machine.isConnected() && machine.machineState().isConnected(); }, 30000));
    QVERIFY(openWindow());
    window->setMachine(&machine);
    const QString strokes = QStringLiteral("G21 G90\nG0 X0 Y0\nM3 S300\nG1 X30 Y0 F600\nM5\nG0 X0 Y10\nM3 S300\n"
                                           "G1 X30 Y10 F600\nM5\nG0 X0 Y20\nM3 S300\nG1 X30 Y20 F600\nM5\n");
    window->setProgram(strokes, QStringLiteral("strokes.gcode"));
    QTRY_VERIFY(!window->jobDesignBox().isNull());
    // Its box's centre (15, 10) placed at (150, 100): the strokes run from X 135 to 165 at Y 90, 100 and 110.
    window->setJobPlacement(JobPlacement { 0, QPointF(15, 10), QPointF(150, 100) });
    QTRY_VERIFY(!window->isDrawingProgram());
    const auto burntGreenAt = [&](QPointF machinePoint) {
        const QImage shown = window->view()->grab().toImage();
        const QPoint at = window->view()->widgetAt(machinePoint).toPoint() * shown.devicePixelRatio();
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const QRgb p = shown.pixel(at + QPoint(dx, dy));
                if (qGreen(p) > 180 && qRed(p) < 120 && qBlue(p) < 150)
                    return true;
            }
        }
        return false;
    };
    QVERIFY(!burntGreenAt(QPointF(150, 90)));

    QSignalSpy rates(&machine, &Machine::processRateUpdated);
    QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("startButton")), Qt::LeftButton);
    QVERIFY2(text("statusLabel").startsWith(QStringLiteral("Running strokes.gcode")), qPrintable(text("statusLabel")));
    // Past the first stroke, before the last: the first drawn burnt, the last not.
    QVERIFY(QTest::qWaitFor([&] {
        return machine.machineState().job() == JobState::Program && emulator.burntSegments().size() >= 1
            && emulator.burntSegments().size() < 3 && !rates.isEmpty() && rates.last().at(0).toDouble() > 0.3;
    }, 30000));
    QTRY_VERIFY_WITH_TIMEOUT(burntGreenAt(QPointF(150, 90)), 5000);
    if (emulator.burntSegments().size() < 3)
        QVERIFY(!burntGreenAt(QPointF(150, 110)));
    QVERIFY2(text("jobLabel").contains(QStringLiteral(" gone")) && text("jobLabel").contains(QStringLiteral(" left")),
        qPrintable(text("jobLabel")));

    QTRY_VERIFY_WITH_TIMEOUT(text("jobLabel").startsWith(QStringLiteral("Done in")), 60000);
    QVERIFY(burntGreenAt(QPointF(150, 110)));
    QVERIFY(burntGreenAt(QPointF(140, 100)));
    // Only burning moves are drawn burnt: the travel back between the strokes is not.
    QVERIFY(!burntGreenAt(QPointF(150, 95)));
    window.reset();
    PortCatalog::clearExtraPorts();
}

QTEST_MAIN(JobWindowTest)
#include "tst_jobwindow.moc"
