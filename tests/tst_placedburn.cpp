// Jobs placed in the work-area window and burnt by an emulated machine that runs as a process of its own
// (lensmark-sim with a sheet of material on its bed), then found in the camera's picture of the bed, corrected
// in the window, where the window placed them: a rectangle designed at the origin, a circle and a star drawn in SVG, each moved and turned. A placement
// that leaves the travel by a tenth of a millimetre is refused with the point named and starts no job.

#include "burnprofile.h"
#include "machine.h"
#include "mirabel.h"
#include "portcatalog.h"
#include "rig.h"
#include "workareaview.h"
#include "workareawindow.h"

#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QSignalSpy>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>
#include <memory>
#include <opencv2/imgproc.hpp>

class PlacedBurnTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void placedJobs_burnWhereTheWindowPutThem();
};

namespace {
constexpr double kToleranceMm = 0.2;

QPointF turned(QPointF v, double degrees)
{
    const double a = degrees * M_PI / 180.0;
    return { v.x() * std::cos(a) - v.y() * std::sin(a), v.x() * std::sin(a) + v.y() * std::cos(a) };
}

double distance(QPointF a, QPointF b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); }

// A 40 x 25 mm rectangle with a corner at the origin.
const QString kRectangle = QStringLiteral(
    "G21 G90\nG0 X0 Y0\nM3 S600\nG1 X40 Y0 F3000\nG1 X40 Y25\nG1 X0 Y25\nG1 X0 Y0\nM5\n");

// A 40 mm document: a circle of radius 15 about its middle, and a five-pointed star (tips 18 mm from the
// middle, the first straight up; inner corners 8 mm) as a polygon. The document's Y grows downwards.
const QByteArray kCircleSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="40mm" height="40mm" viewBox="0 0 40 40">
<circle cx="20" cy="20" r="15" fill="none" stroke="black" stroke-width="0.2"/></svg>)";
constexpr double kTip = 18, kInner = 8;
std::vector<QPointF> starCorners(QPointF centre, double turn)
{
    std::vector<QPointF> corners; // tips at even indices, machine Y up
    for (int i = 0; i < 10; ++i)
        corners.push_back(centre + turned(QPointF(0, i % 2 ? kInner : kTip), turn + i * 36.0));
    return corners;
}
QByteArray starSvg()
{
    QStringList points;
    for (const QPointF& p : starCorners(QPointF(20, 20), 0)) // the document's Y down: flipped about its middle
        points << QStringLiteral("%1,%2").arg(p.x(), 0, 'f', 4).arg(40 - p.y(), 0, 'f', 4);
    return QStringLiteral(R"(<svg xmlns="http://www.w3.org/2000/svg" width="40mm" height="40mm" viewBox="0 0 40 40">
<polygon points="%1" fill="none" stroke="black" stroke-width="0.2"/></svg>)")
        .arg(points.join(QLatin1Char(' ')))
        .toUtf8();
}

// The corners of a burnt closed polygon, found from the picture: for each edge expected from one corner to
// the next, profiles across it from margin millimetres after its start to margin before its end give where
// the burn lies; a straight line through them is the edge, and consecutive edges meet at a corner. Empty when
// an edge shows no burn.
std::vector<QPointF> burntCorners(const cv::Mat& grey, const WorkAreaCorrection& correction,
    const std::vector<QPointF>& expected, double margin)
{
    struct Line {
        QPointF point, direction;
    };
    std::vector<Line> edges;
    for (size_t i = 0; i < expected.size(); ++i) {
        const QPointF from = expected[i], to = expected[(i + 1) % expected.size()];
        const double length = distance(from, to);
        const QPointF along = (to - from) / length;
        const QPointF normal(-along.y(), along.x());
        // The offset across, as a straight function of the distance along: least squares.
        double n = 0, sumD = 0, sumO = 0, sumDD = 0, sumDO = 0;
        for (double d = margin; d <= length - margin + 1e-9; d += 0.5) {
            const std::optional<double> offset = burnprofile::offsetAcross(grey, correction, from + along * d, normal);
            if (!offset)
                return {};
            n += 1;
            sumD += d;
            sumO += *offset;
            sumDD += d * d;
            sumDO += d * *offset;
        }
        if (n < 3)
            return {};
        const double slope = (n * sumDO - sumD * sumO) / (n * sumDD - sumD * sumD);
        const double atStart = (sumO - slope * sumD) / n;
        const QPointF start = from + normal * atStart;
        const QPointF end = from + along * length + normal * (atStart + slope * length);
        edges.push_back({ start, (end - start) / distance(end, start) });
    }
    std::vector<QPointF> corners;
    for (size_t i = 0; i < edges.size(); ++i) {
        const Line& before = edges[(i + edges.size() - 1) % edges.size()];
        const Line& after = edges[i];
        // before.point + a * before.direction = after.point + b * after.direction
        const double cross = before.direction.x() * after.direction.y() - before.direction.y() * after.direction.x();
        const QPointF gap = after.point - before.point;
        const double a = (gap.x() * after.direction.y() - gap.y() * after.direction.x()) / cross;
        corners.push_back(before.point + before.direction * a);
    }
    return corners;
}

double worstDistance(const std::vector<QPointF>& found, const std::vector<QPointF>& expected)
{
    double worst = 0;
    for (size_t i = 0; i < found.size() && i < expected.size(); ++i)
        worst = std::max(worst, distance(found[i], expected[i]));
    return worst;
}

QString text(const WorkAreaWindow& window, const char* name)
{
    return window.findChild<QLabel*>(QLatin1String(name))->text();
}
}

void PlacedBurnTest::initTestCase() { PortCatalog::setSystemPortsListed(false); }

void PlacedBurnTest::placedJobs_burnWhereTheWindowPutThem()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess sim;
    sim.start(QStringLiteral(LENSMARK_SIM),
        { QStringLiteral("--material"), QStringLiteral("40,20,220,140"), QStringLiteral("--rate"), QStringLiteral("0"),
            QStringLiteral("--quiet") });
    QVERIFY(sim.waitForStarted());
    QVERIFY(QTest::qWaitFor([&] { return sim.canReadLine(); }, 30000));
    const QString port = QString::fromUtf8(sim.readLine()).trimmed();
    QVERIFY2(port.startsWith(QLatin1Char('/')), qPrintable(port));
    PortCatalog::addExtraPort(port, rig::kUsbSerialPort);

    auto machine = std::make_unique<Machine>();
    QVERIFY(QTest::qWaitFor([&] { return machine->isConnected() && machine->machineState().isConnected(); }, 30000));
    auto window = std::make_unique<WorkAreaWindow>();
    QCOMPARE(window->setSessionLens(QStringLiteral("none")), QString()); // the emulator's plain camera
    window->setMachine(machine.get());
    window->resize(1100, 800);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QPushButton* start = window->findChild<QPushButton*>(QStringLiteral("startButton"));
    const auto burn = [&](const char* what) {
        QTest::mouseClick(start, Qt::LeftButton);
        if (!text(*window, "statusLabel").startsWith(QStringLiteral("Running"))) {
            qWarning("%s: %s", what, qPrintable(text(*window, "statusLabel")));
            return false;
        }
        return QTest::qWaitFor([&] { return text(*window, "jobLabel").startsWith(QStringLiteral("Done in")); }, 120000)
            && QTest::qWaitFor([&] { return machine->machineState().job() == JobState::None; }, 30000);
    };

    // The rectangle, placed by typing: its centre at (150, 90), turned 30 degrees.
    window->setProgram(kRectangle, QStringLiteral("rectangle.gcode"));
    QTRY_VERIFY(!window->jobDesignBox().isNull());
    QCOMPARE(window->jobDesignBox(), QRectF(0, 0, 40, 25));
    for (const auto& [name, value] : { std::pair { "placeXSpin", 150.0 }, { "placeYSpin", 90.0 }, { "angleSpin", 30.0 } }) {
        auto* spin = window->findChild<QDoubleSpinBox*>(QLatin1String(name));
        spin->setValue(value);
        emit spin->editingFinished();
    }
    QVERIFY(burn("the rectangle"));

    // Its box 0.1 mm beyond the travel's right edge: refused in words naming the point, and no job starts.
    double reach = 0; // how far right of its centre the turned rectangle reaches
    for (const QPointF corner : { QPointF(0, 0), QPointF(40, 0), QPointF(40, 25), QPointF(0, 25) })
        reach = std::max(reach, turned(corner - QPointF(20, 12.5), 30).x());
    window->setJobPlacement(JobPlacement { 30, QPointF(20, 12.5), QPointF(300.1 - reach, 90) });
    QTest::mouseClick(start, Qt::LeftButton);
    QVERIFY2(text(*window, "statusLabel").contains(QStringLiteral("reaches X 300.1 Y")), qPrintable(text(*window, "statusLabel")));
    QVERIFY(text(*window, "statusLabel").startsWith(QStringLiteral("The job was not started")));
    QCOMPARE(machine->machineState().job(), JobState::None);

    // The circle and the star, opened as SVG and placed.
    const QString circlePath = dir.filePath(QStringLiteral("circle.svg"));
    const QString starPath = dir.filePath(QStringLiteral("star.svg"));
    for (const auto& [path, svg] : { std::pair { circlePath, kCircleSvg }, { starPath, starSvg() } }) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(svg);
    }
    const QPointF circleCentre(85, 125);
    QVERIFY(window->openProgramFile(circlePath));
    QTRY_VERIFY(!window->jobDesignBox().isNull());
    window->setJobPlacement(JobPlacement { 45, window->jobDesignBox().center(), circleCentre });
    QVERIFY(burn("the circle"));
    const QPointF starCentre(215, 60);
    constexpr double kStarTurn = 20;
    QVERIFY(window->openProgramFile(starPath));
    QTRY_VERIFY(!window->jobDesignBox().isNull());
    // Placed by the star's own middle, (20, 20) of its document, which is not its box's centre.
    window->setJobPlacement(JobPlacement { kStarTurn, QPointF(20, 20), starCentre });
    QVERIFY(burn("the star"));

    // The head out of the way, and a frame of the bed seen in the window, corrected.
    QCOMPARE(machine->moveTo(295, 195), QString());
    QTRY_VERIFY_WITH_TIMEOUT(machine->machineState().job() == JobState::None, 30000);
    for (int frames = 0; frames < 3 && (window->view()->picture().isNull() || !window->view()->message().isEmpty()); ++frames) {
        QSignalSpy shown(window.get(), &WorkAreaWindow::frameShown);
        machine->requestCapture();
        QVERIFY(shown.wait(30000));
        QTRY_VERIFY_WITH_TIMEOUT(window->correction().hasFit() && !window->isMeasuring(), 30000);
    }
    QVERIFY2(!window->view()->picture().isNull() && window->view()->message().isEmpty(),
        qPrintable(window->view()->message()));
    const WorkAreaCorrection& correction = window->correction();
    cv::Mat grey;
    cv::cvtColor(Mirabel::QImageToCvMat(window->view()->picture(), true), grey, cv::COLOR_BGR2GRAY);

    // The rectangle's corners: where the lines through its burnt edges meet.
    const auto rectangleAt = [](QPointF centre, double turn) {
        std::vector<QPointF> corners;
        for (const QPointF designed : { QPointF(0, 0), QPointF(40, 0), QPointF(40, 25), QPointF(0, 25) })
            corners.push_back(centre + turned(designed - QPointF(20, 12.5), turn));
        return corners;
    };
    const std::vector<QPointF> rectangle = rectangleAt(QPointF(150, 90), 30);
    const std::vector<QPointF> rectangleFound = burntCorners(grey, correction, rectangle, 3.0);
    QCOMPARE(rectangleFound.size(), rectangle.size());
    const double rectangleWorst = worstDistance(rectangleFound, rectangle);
    qInfo("the rectangle's corners: at most %.3f mm from where they were placed", rectangleWorst);
    QVERIFY(rectangleWorst <= kToleranceMm);
    // A plausible wrong answer, the rectangle turned the other way, is not what was burnt.
    QVERIFY(burntCorners(grey, correction, rectangleAt(QPointF(150, 90), -30), 3.0).size() < rectangle.size());

    // The circle: the centre and the radius of the burnt ring, from profiles across it all round.
    QPointF sum;
    std::vector<QPointF> ring;
    for (int degrees = 0; degrees < 360; degrees += 10) {
        const QPointF outward = turned(QPointF(1, 0), degrees);
        const std::optional<double> offset = burnprofile::offsetAcross(grey, correction, circleCentre + outward * 15, outward);
        QVERIFY2(offset, qPrintable(QStringLiteral("no burn found at %1 degrees round the circle").arg(degrees)));
        ring.push_back(circleCentre + outward * (15 + *offset));
        sum += ring.back();
    }
    const QPointF centre = sum / double(ring.size());
    double radius = 0;
    for (const QPointF& p : ring)
        radius += distance(p, centre) / double(ring.size());
    qInfo("the circle: centre %.3f mm from where it was placed, radius %.3f mm (drawn 15)",
        distance(centre, circleCentre), radius);
    QVERIFY(distance(centre, circleCentre) <= kToleranceMm);
    QVERIFY(std::abs(radius - 15) <= kToleranceMm);

    // The star: its ten corners (the tips and the corners between them) where its burnt edges' lines meet;
    // profiles stay 3.5 mm from the corners, where the neighbouring edge is farther than a profile reaches.
    const std::vector<QPointF> star = starCorners(starCentre, kStarTurn);
    const std::vector<QPointF> starFound = burntCorners(grey, correction, star, 3.5);
    QCOMPARE(starFound.size(), star.size());
    const double starWorst = worstDistance(starFound, star);
    qInfo("the star's corners: at most %.3f mm from where they were placed", starWorst);
    QVERIFY(starWorst <= kToleranceMm);
    QVERIFY(burntCorners(grey, correction, starCorners(starCentre, 0), 3.5).size() < star.size());

    sim.terminate();
    QVERIFY(sim.waitForFinished(10000));
    PortCatalog::clearExtraPorts();
}

QTEST_MAIN(PlacedBurnTest)
#include "tst_placedburn.moc"
