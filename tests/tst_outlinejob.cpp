// A shape lying on the bed outlined into a job and burnt around: the emulator's camera machine with a star
// drawn on a sheet of material 4 mm thick (70 mm wide, a round hole in its middle), the sheet's height set.
// A box drawn around the star outlines what a click on it outlines, and a box across it or on plain material is
// refused. A click in the work-area window outlines the star with a 1 mm margin, the job runs, and every burnt stroke
// lies within 0.3 mm of the true star's outline offset by 1 mm, all the way round it and round its hole.
// lensmark-tool outline writes the same outline as SVG, from a point or a box around the star, and refuses a
// point on plain material in words.

#include "machine.h"
#include "mirabel.h"
#include "portcatalog.h"
#include "rig.h"
#include "starshape.h"
#include "workareasettings.h"
#include "workareaview.h"
#include "workareawindow.h"

#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <polyclipping/clipper.hpp>

class OutlineJobTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void star_outlinedWithItsMarginBurntAllRound();
};

namespace {
const cv::Rect2d kMaterial(40, 20, 220, 140);
constexpr double kThickness = 4.0;
const cv::Point2d kStarTopLeft(110, 140);
constexpr double kStarWidth = 70.0;
constexpr double kMargin = 1.0;
constexpr double kToleranceMm = 0.3;

// The true star offset by the margin (round joins, as a cut around it runs), with its hole, as closed
// polylines in machine millimetres.
std::vector<std::vector<QPointF>> trueCut()
{
    constexpr double units = 10000.0;
    ClipperLib::Path star, hole;
    for (const cv::Point2d& p : starshape::outlineInMachine(kStarTopLeft.x, kStarTopLeft.y, kStarWidth))
        star.emplace_back(ClipperLib::cInt(p.x * units), ClipperLib::cInt(p.y * units));
    const cv::Point2d centre = starshape::centreInMachine(kStarTopLeft.x, kStarTopLeft.y, kStarWidth);
    const double radius = starshape::holeRadiusInMachine(kStarWidth);
    for (int i = 0; i < 720; ++i) {
        const double a = -2 * M_PI * i / 720; // clockwise: a hole
        hole.emplace_back(ClipperLib::cInt((centre.x + radius * std::cos(a)) * units),
            ClipperLib::cInt((centre.y + radius * std::sin(a)) * units));
    }
    if (!ClipperLib::Orientation(star))
        ClipperLib::ReversePath(star);
    ClipperLib::ClipperOffset offset(2.0, 0.001 * units);
    offset.AddPaths({ star, hole }, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
    ClipperLib::Paths out;
    offset.Execute(out, kMargin * units);
    std::vector<std::vector<QPointF>> lines;
    for (const ClipperLib::Path& path : out) {
        std::vector<QPointF> line;
        for (const ClipperLib::IntPoint& p : path)
            line.emplace_back(p.X / units, p.Y / units);
        line.push_back(line.front());
        lines.push_back(line);
    }
    return lines;
}

double distanceToSegment(QPointF p, QPointF a, QPointF b)
{
    const QPointF ab = b - a;
    const double length2 = QPointF::dotProduct(ab, ab);
    const double t = length2 > 0 ? std::clamp(QPointF::dotProduct(p - a, ab) / length2, 0.0, 1.0) : 0.0;
    const QPointF d = p - (a + ab * t);
    return std::hypot(d.x(), d.y());
}

double distanceToLines(QPointF p, const std::vector<std::vector<QPointF>>& lines)
{
    double best = HUGE_VAL;
    for (const std::vector<QPointF>& line : lines)
        for (size_t i = 1; i < line.size(); ++i)
            best = std::min(best, distanceToSegment(p, line[i - 1], line[i]));
    return best;
}

// Points every half millimetre along polylines.
std::vector<QPointF> along(const std::vector<std::vector<QPointF>>& lines)
{
    std::vector<QPointF> points;
    for (const std::vector<QPointF>& line : lines) {
        for (size_t i = 1; i < line.size(); ++i) {
            const QPointF a = line[i - 1], b = line[i];
            const int steps = std::max(1, int(std::ceil(std::hypot(b.x() - a.x(), b.y() - a.y()) / 0.5)));
            for (int s = 0; s < steps; ++s)
                points.push_back(a + (b - a) * (double(s) / steps));
        }
    }
    return points;
}
}

void OutlineJobTest::initTestCase() { PortCatalog::setSystemPortsListed(false); }

void OutlineJobTest::star_outlinedWithItsMarginBurntAllRound()
{
    QTemporaryDir configHome;
    QVERIFY(configHome.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome.path()));
    WorkAreaSettings stored;
    stored.materialMm = kThickness;
    QVERIFY(stored.saveStored());

    KestrelEmulator::Settings settings = rig::cameraSettings(QStringLiteral("1.1.0"), false);
    settings.scene.fisheye = true;
    settings.scene.material = kMaterial;
    settings.scene.materialThicknessMm = kThickness;
    settings.scene.sheetPicture = Mirabel::QImageToCvMat(starshape::picture(), true);
    settings.scene.sheetTopLeftMm = kStarTopLeft;
    settings.scene.sheetWidthMm = kStarWidth;
    KestrelEmulator emulator(settings);
    QVERIFY(emulator.start());
    const QString port = emulator.portLocation();

    // The tool: a point on plain material is refused in words, nothing sent; the star's outline is written.
    const auto tool = [&](const QStringList& arguments, QString* out) {
        QProcess process;
        process.start(QStringLiteral(LENSMARK_TOOL),
            QStringList { QStringLiteral("--port"), port + QLatin1Char('=') + rig::kUsbSerialPort, QStringLiteral("--wait"),
                QStringLiteral("30"), QStringLiteral("outline") }
                + arguments);
        const bool ended = process.waitForFinished(120000);
        *out = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
        if (!ended)
            return -1;
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    };
    const cv::Point2d centre = starshape::centreInMachine(kStarTopLeft.x, kStarTopLeft.y, kStarWidth);
    const QPointF onTheStar(centre.x, centre.y + 10); // in the top arm, between the hole and the inner corners
    const QString svgPath = configHome.filePath(QStringLiteral("star.svg"));
    QString said;
    QCOMPARE(tool({ QStringLiteral("60,40"), QStringLiteral("--out"), svgPath }, &said), 1);
    QVERIFY2(said.contains(QLatin1String("there is no shape at X 60.00, Y 40.00: the point lies on light material")),
        qPrintable(said));
    QVERIFY(!QFile::exists(svgPath));
    QCOMPARE(tool({ QStringLiteral("%1,%2").arg(onTheStar.x()).arg(onTheStar.y()), QStringLiteral("--out"), svgPath,
                      QStringLiteral("--margin"), QString::number(kMargin) },
                 &said),
        0);
    qInfo("%s", qPrintable(said));
    QVERIFY2(said.contains(QLatin1String("2 outlines with a margin of 1 mm")), qPrintable(said));
    QFile svg(svgPath);
    QVERIFY(svg.open(QIODevice::ReadOnly));
    QVERIFY(svg.readAll().contains("fill-rule=\"evenodd\""));
    // A box around the star outlines the same; a box whose corners are not apart is a usage error.
    const QString boxPath = configHome.filePath(QStringLiteral("star-box.svg"));
    QCOMPARE(tool({ QStringLiteral("100,150,190,60"), QStringLiteral("--out"), boxPath, QStringLiteral("--margin"),
                      QString::number(kMargin) },
                 &said),
        0);
    QVERIFY2(said.contains(QLatin1String("The shapes inside X 100.00 to 190.00, Y 60.00 to 150.00: 2 outlines with a "
                                         "margin of 1 mm")),
        qPrintable(said));
    QFile boxSvg(boxPath);
    QVERIFY(boxSvg.open(QIODevice::ReadOnly));
    QCOMPARE(boxSvg.readAll(), [&] {
        QFile point(svgPath);
        return point.open(QIODevice::ReadOnly) ? point.readAll() : QByteArray();
    }());
    QCOMPARE(tool({ QStringLiteral("100,150,100,60"), QStringLiteral("--out"), boxPath }, &said), 2);
    QVERIFY2(said.contains(QLatin1String("a box as two opposite corners X1,Y1,X2,Y2")), qPrintable(said));
    QVERIFY(emulator.burntSegments().empty()); // written, not sent

    // The window: a click on the star outlines it into the job, which runs.
    PortCatalog::addExtraPort(port, rig::kUsbSerialPort);
    auto machine = std::make_unique<Machine>();
    QVERIFY(QTest::qWaitFor([&] { return machine->isConnected() && machine->machineState().isConnected(); }, 30000));
    WorkAreaWindow window;
    QCOMPARE(window.setSessionLens(QStringLiteral("constants")), QString());
    QCOMPARE(window.placement().materialMm, kThickness);
    window.setMachine(machine.get());
    window.resize(1100, 800);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QSignalSpy adopted(&window, &WorkAreaWindow::fitAdopted);
    machine->requestCapture();
    QVERIFY(adopted.wait(60000));
    auto* margin = window.findChild<QDoubleSpinBox*>(QStringLiteral("marginSpin"));
    margin->setValue(kMargin);
    QCOMPARE(window.outlineShapeAt(QPointF(60, 40)).left(40), QStringLiteral("there is no shape at X 60.00, Y 40.00: t"));

    // A box drawn on the picture with Outline down: around plain material, across the star, around it.
    auto* view = window.findChild<WorkAreaView*>(QStringLiteral("workAreaView"));
    auto* status = window.findChild<QLabel*>(QStringLiteral("statusLabel"));
    window.findChild<QPushButton*>(QStringLiteral("outlineButton"))->setChecked(true);
    const auto drawBox = [&](QPointF from, QPointF to) {
        const QPoint a = view->widgetAt(from).toPoint(), b = view->widgetAt(to).toPoint();
        QTest::mousePress(view, Qt::LeftButton, {}, a);
        QMouseEvent move(QEvent::MouseMove, (a + b) / 2, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view, &move);
        QMouseEvent last(QEvent::MouseMove, b, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view, &last);
        QTest::mouseRelease(view, Qt::LeftButton, {}, b);
        return status->text();
    };
    said = drawBox(QPointF(45, 25), QPointF(100, 60));
    QVERIFY2(said.startsWith(QLatin1String("Not outlined: no shape lies wholly inside the box X 45.")), qPrintable(said));
    said = drawBox(QPointF(100, 60), QPointF(150, 150)); // half the star
    QVERIFY2(said.startsWith(QLatin1String("Not outlined: no shape lies wholly inside")), qPrintable(said));
    QVERIFY(!window.hasSvgDesign());
    said = drawBox(QPointF(100, 150), QPointF(190, 60));
    QVERIFY2(said.startsWith(QLatin1String("Outlined the shapes inside X 100.")), qPrintable(said));
    QVERIFY(window.hasSvgDesign());
    const QString boxed = said.mid(said.indexOf(QLatin1Char(':')));
    // A click on the star gives the same outlines: the star is the only shape in the box.
    QTest::mouseClick(view, Qt::LeftButton, {}, view->widgetAt(onTheStar).toPoint());
    said = status->text();
    QVERIFY2(said.startsWith(QLatin1String("Outlined the shape at X ")), qPrintable(said));
    QCOMPARE(said.mid(said.indexOf(QLatin1Char(':'))), boxed);
    QVERIFY2(boxed.startsWith(QLatin1String(": 2 outlines")), qPrintable(boxed));
    window.findChild<QPushButton*>(QStringLiteral("outlineButton"))->setChecked(false);

    QCOMPARE(window.outlineShapeAt(onTheStar), QString());
    QVERIFY(window.hasSvgDesign());
    QSignalSpy finished(machine.get(), SIGNAL(sendGCodeDidFinished()));
    QVERIFY(machine->runProgram());
    QVERIFY(finished.wait(120000));
    QTRY_VERIFY_WITH_TIMEOUT(machine->machineState().processState() == 0, 30000);

    // Every burnt stroke lies on the true cut, and the true cut is burnt all round.
    const std::vector<std::vector<QPointF>> truth = trueCut();
    QCOMPARE(truth.size(), size_t(2));
    std::vector<std::vector<QPointF>> burnt;
    for (const BurnSegment& segment : emulator.burntSegments())
        burnt.push_back({ segment.from, segment.to });
    QVERIFY(burnt.size() > 50);
    double off = 0;
    QPointF worstAt;
    for (const QPointF& p : along(burnt)) {
        const double d = distanceToLines(p, truth);
        if (d > off) {
            off = d;
            worstAt = p;
        }
    }
    qInfo("the burnt stroke farthest off at X %.2f, Y %.2f", worstAt.x(), worstAt.y());
    double missed = 0;
    for (const QPointF& p : along(truth))
        missed = std::max(missed, distanceToLines(p, burnt));
    qInfo("burnt strokes: at most %.3f mm off the star's outline offset by %.1f mm; the outline at most %.3f mm "
          "from a burnt stroke",
        off, kMargin, missed);
    QVERIFY(off <= kToleranceMm);
    QVERIFY(missed <= kToleranceMm);
    PortCatalog::clearExtraPorts();
}

QTEST_MAIN(OutlineJobTest)
#include "tst_outlinejob.moc"
