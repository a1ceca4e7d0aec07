// The work area's two worker pipelines by themselves, with no window: the markers looked for in the emulated
// camera's frames one at a time (a frame during a look only counted, a look under a replaced correction
// dropped and the latest frame looked at again, a fit adopted only when due or asked), and a program's path
// drawn (a newer text stops the drawing under way, a newer rectangle stops only a drawing of a path already
// read, stop() ends a drawing of millions of lines at once).

#include "camerascene.h"
#include "markermeasuring.h"
#include "programdrawing.h"
#include "rasterprogram.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtTest>
#include <algorithm>
#include <cstdio>

class PipelinesTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void measuring_framesDuringALook_areCountedNotLookedAt();
    void measuring_lookUnderAReplacedCorrection_isDroppedAndTheLatestLookedAtAgain_data();
    void measuring_lookUnderAReplacedCorrection_isDroppedAndTheLatestLookedAtAgain();
    void measuring_adoptsAFitOnlyWhenDueOrAsked();

    void drawing_newerText_stopsTheOneUnderWayAndOnlyItIsDelivered();
    void drawing_newerRectangle_data();
    void drawing_newerRectangle();
    void drawing_stop_endsTheDrawingAtOnce_data();
    void drawing_stop_endsTheDrawingAtOnce();

private:
    cv::Mat sceneFrame; // the plain camera's picture of the work area, six markers in view
    cv::Mat greyFrame; // the same size, no markers
};

namespace {
constexpr int kWaitMs = 15000;
// A stopped drawing ends within this; drawing on would take many times longer (see crossingLines).
constexpr qint64 kStopBoundMs = 2000;

std::shared_ptr<const WorkAreaCorrection> correctionFor(double cornerX)
{
    WorkAreaSettings placement;
    placement.cornerX = cornerX;
    placement.lens = QStringLiteral("none");
    return std::make_shared<const WorkAreaCorrection>(placement, LensModel::none(), 3.0);
}

MarkerMeasurement measurementAt(const QSignalSpy& spy, int i) { return spy.at(i).at(0).value<MarkerMeasurement>(); }

const QString& millionLines()
{
    static const QString text = rasterprogram::crossingLines(1000000);
    return text;
}

// The window's picture of the work area: 300 x 198 mm at 3 px/mm after its rulers, machine Y up; the same
// area at 2 px/mm.
const QRectF kArea(0, 0, 300, 198);
DrawingTarget targetAt(double scale)
{
    const QRectF rect(46, 22, 300 * scale, 198 * scale);
    return { rect, QTransform(scale, 0, 0, -scale, rect.left(), rect.top() + 198 * scale), kArea, QTransform() };
}

// The same rectangle and area with machine X to the left (the axes' placement changed).
DrawingTarget mirrored(DrawingTarget target)
{
    target.fromMachine = QTransform(-1, 0, 0, 1, 300, 0) * target.fromMachine;
    return target;
}

QRectF rectAt(const QSignalSpy& spy, int i) { return spy.at(i).at(0).value<DrawnProgram>().rect; }
DrawnProgram drawnAt(const QSignalSpy& spy, int i) { return spy.at(i).at(0).value<DrawnProgram>(); }
}

void PipelinesTest::initTestCase()
{
    const CameraScene scene;
    sceneFrame = scene.render(0.0);
    greyFrame = cv::Mat(sceneFrame.size(), sceneFrame.type(), cv::Scalar::all(128));
    QVERIFY(correctionFor(0)->measure(sceneFrame).ok);
    QVERIFY(!correctionFor(0)->measure(greyFrame).ok);
}

// Frames that come while the markers are looked for on one are kept as the latest and counted, and not looked
// at: the result is the first frame's, and no look follows it.
void PipelinesTest::measuring_framesDuringALook_areCountedNotLookedAt()
{
    MarkerMeasuring measuring;
    measuring.setCorrection(correctionFor(0));
    QSignalSpy measured(&measuring, &MarkerMeasuring::measured);
    QVERIFY(!measuring.isMeasuring());
    measuring.submit(sceneFrame);
    QVERIFY(measuring.isMeasuring());
    measuring.submit(greyFrame);
    measuring.submit(greyFrame);
    QCOMPARE(measuring.skipped(), 2);
    QVERIFY(measuring.latestFrame().data == greyFrame.data);

    QVERIFY(measured.wait(kWaitMs));
    QCOMPARE(measured.count(), 1);
    const MarkerMeasurement result = measurementAt(measured, 0);
    QVERIFY2(result.fit.ok, qPrintable(result.fit.problem)); // the scene's frame, not the grey ones after it
    QVERIFY(result.adopted); // there was no fit yet
    QCOMPARE(measuring.correction(), result.adopted);
    QVERIFY(!measuring.isMeasuring()); // the frames counted are not looked at afterwards
    QCOMPARE(measuring.skipped(), 2);
}

void PipelinesTest::measuring_lookUnderAReplacedCorrection_isDroppedAndTheLatestLookedAtAgain_data()
{
    QTest::addColumn<bool>("greyAfter"); // a grey frame comes after the correction is replaced
    QTest::newRow("the same frame, looked at again") << false;
    QTest::newRow("a newer frame, looked at instead") << true;
}

// The correction is replaced (a new placement) while a look under the old one is under way: that look's
// result is never delivered, and the latest frame is looked at under the new correction, whose placement
// the adopted fit then has.
void PipelinesTest::measuring_lookUnderAReplacedCorrection_isDroppedAndTheLatestLookedAtAgain()
{
    QFETCH(bool, greyAfter);
    MarkerMeasuring measuring;
    measuring.setCorrection(correctionFor(0));
    QSignalSpy measured(&measuring, &MarkerMeasuring::measured);
    measuring.submit(sceneFrame);
    const auto replaced = correctionFor(40);
    measuring.setCorrection(replaced);
    QVERIFY(measuring.isMeasuring());
    if (greyAfter)
        measuring.submit(greyFrame);

    QVERIFY(measured.wait(kWaitMs));
    QCOMPARE(measured.count(), 1);
    QVERIFY(!measuring.isMeasuring());
    const MarkerMeasurement result = measurementAt(measured, 0);
    if (greyAfter) {
        QCOMPARE(result.fit.ok, false);
        QCOMPARE(result.fit.problem, QStringLiteral("Markers not found: 0 of the six seen"));
        QCOMPARE(measuring.correction(), replaced); // no fit adopted: the correction set stays in use
        QCOMPARE(measuring.skipped(), 1);
    } else {
        QVERIFY2(result.adopted, qPrintable(result.fit.problem));
        QCOMPARE(result.adopted->settings().cornerX, 40.0);
        QCOMPARE(measuring.correction(), result.adopted);
        QCOMPARE(measuring.skipped(), 0);
    }
}

// A fit is adopted when there is none; the markers where they were keep it; a refit asked adopts the next
// good fit whatever the drift, once; replacing the correction forgets a refit asked.
void PipelinesTest::measuring_adoptsAFitOnlyWhenDueOrAsked()
{
    MarkerMeasuring measuring;
    measuring.setCorrection(correctionFor(0));
    QSignalSpy measured(&measuring, &MarkerMeasuring::measured);
    // Each step: whether a refit is asked before the frame, and whether the look adopts its fit.
    const struct {
        const char* step;
        bool refit;
        bool adopted;
    } steps[] = {
        { "no fit yet", false, true },
        { "the markers where they were", false, false },
        { "a refit asked", true, true },
        { "the refit done", false, false },
    };
    for (const auto& step : steps) {
        if (step.refit)
            measuring.refit();
        const auto before = measuring.correction();
        measuring.submit(sceneFrame);
        QVERIFY2(measured.wait(kWaitMs), step.step);
        const MarkerMeasurement result = measurementAt(measured, measured.count() - 1);
        QVERIFY2(result.fit.ok, step.step);
        QVERIFY2(bool(result.adopted) == step.adopted, step.step);
        QVERIFY2((measuring.correction() != before) == step.adopted, step.step);
        QVERIFY2(measuring.correction()->hasFit(), step.step);
    }
    QVERIFY(measured.last().at(0).value<MarkerMeasurement>().drift < WorkAreaCorrection::kDriftPx);

    // Replacing the correction forgets a refit asked: under one that fits already, the next look keeps it.
    const auto fitted = measuring.correction();
    measuring.refit();
    measuring.setCorrection(fitted);
    measuring.submit(sceneFrame);
    QVERIFY(measured.wait(kWaitMs));
    QVERIFY(!measurementAt(measured, measured.count() - 1).adopted);
    QCOMPARE(measuring.correction(), fitted);
}

// A program given while a million lines are read or drawn stops them: the new program's path is the only one
// delivered, and the thread pool is idle again within moments.
void PipelinesTest::drawing_newerText_stopsTheOneUnderWayAndOnlyItIsDelivered()
{
    const QString& large = millionLines();
    DrawingTarget where = targetAt(3);
    ProgramDrawing drawing([&where]() -> std::optional<DrawingTarget> { return where; });
    QSignalSpy drawn(&drawing, &ProgramDrawing::drawn);
    QVERIFY(drawing.setText(large));
    drawing.request();
    QVERIFY(drawing.isDrawing());

    QElapsedTimer bound;
    bound.start();
    QVERIFY(drawing.setText(QStringLiteral("G0 X50 Y40\nM3 S500\nG1 X150 Y120 F1000\nM5\n")));
    QVERIFY(!drawing.path());
    drawing.request();
    QVERIFY(drawn.wait(kWaitMs));
    QVERIFY2(QThreadPool::globalInstance()->waitForDone(int(std::max<qint64>(0, kStopBoundMs - bound.elapsed()))),
        qPrintable(QStringLiteral("still drawing %1 ms after").arg(bound.elapsed())));
    qInfo("the new program drawn and the pool idle %lld ms after it was given", bound.elapsed());
    QCOMPARE(drawn.count(), 1);
    QVERIFY(!drawing.isDrawing());

    const DrawnProgram result = drawnAt(drawn, 0);
    QCOMPARE(result.path, drawing.path());
    QCOMPARE(int(result.path->moves().size()), 2);
    QCOMPARE(result.path->burningMoveCount(), 1);
    QCOMPARE(result.rect, where.rect);
    QCOMPARE(result.overlay.size(), QSize(900, 594));
    // The burning move's middle, machine (100, 80), in red on the overlay.
    const QPoint middle = (where.fromMachine.map(QPointF(100, 80)) - where.rect.topLeft()).toPoint();
    const QRgb pixel = result.overlay.pixel(middle);
    QVERIFY2(qRed(pixel) > 180 && qGreen(pixel) < 90, qPrintable(QString::number(pixel, 16)));

    // The same text again changes nothing; the large one again is read afresh.
    QVERIFY(!drawing.setText(QStringLiteral("G0 X50 Y40\nM3 S500\nG1 X150 Y120 F1000\nM5\n")));
    QVERIFY(drawing.setText(large));
    QVERIFY(!drawing.path());
}

void PipelinesTest::drawing_newerRectangle_data()
{
    QTest::addColumn<bool>("pathRead"); // the drawing under way draws a path already read
    QTest::addColumn<bool>("sameRect"); // the newer request is for the same rectangle, mirrored
    QTest::addColumn<int>("drawings"); // whole drawings delivered: the first one too, or not
    QTest::newRow("while the text is read: finished, then drawn again") << false << false << 2;
    QTest::newRow("while a path already read is drawn: stopped, drawn again") << true << false << 1;
    QTest::newRow("mirrored in the same rectangle while the text is read: drawn again") << false << true << 2;
}

// A newer request (the view resized, the axes turned) during a drawing: one that reads the text is worth
// finishing and is delivered, one that only draws a path already read is out of date and stopped; either
// way the newer request is drawn after it, from the same path, also when its rectangle is the same.
void PipelinesTest::drawing_newerRectangle()
{
    QFETCH(bool, pathRead);
    QFETCH(bool, sameRect);
    QFETCH(int, drawings);
    DrawingTarget where = targetAt(3);
    ProgramDrawing drawing([&where]() -> std::optional<DrawingTarget> { return where; });
    QSignalSpy drawn(&drawing, &ProgramDrawing::drawn);
    drawing.setText(pathRead ? rasterprogram::crossingLines(200000) : rasterprogram::make(200000));
    if (pathRead) {
        where.rect.setSize(QSizeF()); // read only: no picture to draw
        drawing.request();
        QVERIFY(drawn.wait(kWaitMs));
        QVERIFY(drawnAt(drawn, 0).overlay.isNull());
        QVERIFY(drawing.path());
        drawn.clear();
        where = targetAt(3);
    }
    const std::shared_ptr<const ToolPath> read = drawing.path();
    drawing.request();
    QVERIFY(drawing.isDrawing());
    const QRectF first = where.rect;
    where = sameRect ? mirrored(where) : targetAt(2);
    drawing.request();

    QVERIFY(QTest::qWaitFor([&] { return drawn.count() >= drawings && !drawing.isDrawing(); }, kWaitMs));
    QCOMPARE(drawn.count(), drawings);
    if (drawings == 2)
        QCOMPARE(rectAt(drawn, 0), first);
    const DrawnProgram last = drawnAt(drawn, drawings - 1);
    QCOMPARE(last.rect, where.rect);
    QCOMPARE(last.overlay.size(), where.rect.size().toSize());
    QCOMPARE(last.path, drawnAt(drawn, 0).path); // drawn again from the path read, not read again
    if (pathRead)
        QCOMPARE(last.path, read);
}

void PipelinesTest::drawing_stop_endsTheDrawingAtOnce_data()
{
    QTest::addColumn<bool>("pathRead");
    QTest::newRow("while the text is read") << false;
    QTest::newRow("while a path already read is drawn") << true;
}

// stop() ends a drawing of a million crossing lines within moments, delivers nothing, starts nothing after it
// and leaves the drawing due: the next request draws it.
void PipelinesTest::drawing_stop_endsTheDrawingAtOnce()
{
    QFETCH(bool, pathRead);
    DrawingTarget where = targetAt(3);
    ProgramDrawing drawing([&where]() -> std::optional<DrawingTarget> { return where; });
    QSignalSpy drawn(&drawing, &ProgramDrawing::drawn);
    drawing.setText(millionLines());
    if (pathRead) {
        where.rect.setSize(QSizeF());
        drawing.request();
        QVERIFY(drawn.wait(kWaitMs));
        drawn.clear();
        where = targetAt(3);
    }
    drawing.request();
    QVERIFY(drawing.isDrawing());
    QVERIFY(!drawing.isDue());

    QElapsedTimer bound;
    bound.start();
    drawing.stop();
    QVERIFY2(QThreadPool::globalInstance()->waitForDone(int(kStopBoundMs)),
        qPrintable(QStringLiteral("still drawing %1 ms after").arg(bound.elapsed())));
    qInfo("idle %lld ms after", bound.elapsed());
    QTRY_VERIFY_WITH_TIMEOUT(!drawing.isDrawing(), kWaitMs); // its end taken
    QCOMPARE(drawn.count(), 0);
    QVERIFY(drawing.isDue());
    QCOMPARE(bool(drawing.path()), pathRead);

    drawing.request();
    QVERIFY(drawing.isDrawing());
    QVERIFY(!drawing.isDue());
    drawing.stop();
}

// A QGuiApplication, since the overlay's size label is drawn in a font (which needs one), but no widget and no
// window: the pipelines link no widgets.
QTEST_MAIN(PipelinesTest)
#include "tst_pipelines.moc"
