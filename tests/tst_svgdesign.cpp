// SVG designs in millimetres: each outline checked against the shape worked out here (corners, a circle's
// radius to within the flattening's 0.02 mm), in every unit the document may give its size in, through group
// transforms and viewBox scaling; what cannot be used is named; and the program burns each outline once a pass.

#include "svgdesign.h"
#include "toolpath.h"

#include <QtTest>
#include <cmath>

namespace {
QByteArray document(const QString& size, const QString& body)
{
    return QStringLiteral("<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" %1>%2</svg>")
        .arg(size, body)
        .toUtf8();
}

}

class SvgDesignTest : public QObject {
    Q_OBJECT
private slots:
    void outlines_inMillimetres_data();
    void outlines_inMillimetres();
    void circle_flattenedWithinTolerance();
    void refused_data();
    void refused();
    void program_burnsEachOutlineEachPass();
};

// A square drawn at the user coordinates (10, 10) to (30, 30) of a document 100 user units wide: where its
// corners land in millimetres (machine Y up, the document 100 units high) for each way of giving the size.
void SvgDesignTest::outlines_inMillimetres_data()
{
    QTest::addColumn<QString>("size");
    QTest::addColumn<QString>("body");
    QTest::addColumn<double>("mmPerUnit");
    const QString square = QStringLiteral("<rect x=\"10\" y=\"10\" width=\"20\" height=\"20\" fill=\"none\" stroke=\"black\"/>");
    QTest::newRow("mm") << "width=\"100mm\" height=\"100mm\" viewBox=\"0 0 100 100\"" << square << 1.0;
    QTest::newRow("cm, the viewBox half as wide") << "width=\"10cm\" height=\"10cm\" viewBox=\"0 0 100 100\"" << square << 1.0;
    QTest::newRow("in") << "width=\"2in\" height=\"2in\" viewBox=\"0 0 100 100\"" << square << 50.8 / 100;
    QTest::newRow("px at 96 to the inch, no viewBox") << "width=\"100px\" height=\"100px\"" << square << 25.4 / 96;
    QTest::newRow("no unit is px") << "width=\"100\" height=\"100\"" << square << 25.4 / 96;
    QTest::newRow("viewBox alone: px") << "viewBox=\"0 0 100 100\"" << square << 25.4 / 96;
    QTest::newRow("a group moved and a path in it")
        << "width=\"100mm\" height=\"100mm\" viewBox=\"0 0 100 100\""
        << "<g transform=\"translate(5,5)\"><path d=\"M 5 5 H 25 V 25 H 5 Z\" fill=\"none\" stroke=\"black\"/></g>" << 1.0;
}

void SvgDesignTest::outlines_inMillimetres()
{
    QFETCH(QString, size);
    QFETCH(QString, body);
    QFETCH(double, mmPerUnit);
    QString problem;
    const SvgDesign design = SvgDesign::fromData(document(size, body), &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(design.outlines().size(), 1);
    const QRectF box = design.bounds();
    const double height = 100 * mmPerUnit;
    // The square from (10, 10) to (30, 30) units, Y turned up.
    QVERIFY2(std::abs(box.left() - 10 * mmPerUnit) < 1e-6 && std::abs(box.right() - 30 * mmPerUnit) < 1e-6
            && std::abs(box.top() - (height - 30 * mmPerUnit)) < 1e-6 && std::abs(box.bottom() - (height - 10 * mmPerUnit)) < 1e-6,
        qPrintable(QStringLiteral("%1,%2 to %3,%4").arg(box.left()).arg(box.top()).arg(box.right()).arg(box.bottom())));
    const QVector<QPointF>& stroke = design.outlines().first();
    QCOMPARE(stroke.first(), stroke.last()); // closed
    QVERIFY(!design.hadFills());
}

void SvgDesignTest::circle_flattenedWithinTolerance()
{
    QString problem;
    // A circle of 10 mm, and one of 40 mm turned in a group scaled by a half: both 10 mm and 20 mm off centre.
    const SvgDesign design = SvgDesign::fromData(
        document(QStringLiteral("width=\"200mm\" height=\"100mm\" viewBox=\"0 0 200 100\""),
            QStringLiteral("<circle cx=\"50\" cy=\"50\" r=\"10\" fill=\"red\"/>"
                           "<g transform=\"scale(0.5) rotate(30 300 100)\"><circle cx=\"300\" cy=\"100\" r=\"40\" fill=\"none\" stroke=\"black\"/></g>")),
        &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(design.outlines().size(), 2);
    const double small = [&] {
        double worst = 0;
        for (const QPointF& p : design.outlines()[0])
            worst = std::max(worst, std::abs(std::hypot(p.x() - 50, p.y() - 50) - 10));
        return worst;
    }();
    const double large = [&] {
        double worst = 0;
        for (const QPointF& p : design.outlines()[1])
            worst = std::max(worst, std::abs(std::hypot(p.x() - 150, p.y() - 50) - 20));
        return worst;
    }();
    QVERIFY2(small <= SvgDesign::kToleranceMm && large <= SvgDesign::kToleranceMm,
        qPrintable(QStringLiteral("%1 and %2 mm off").arg(small).arg(large)));
    // Enough points that no chord strays: more than a handful for a 10 mm circle.
    QVERIFY(design.outlines()[0].size() > 20);
    QVERIFY(design.hadFills()); // the red one was filled: it is outlined
}

void SvgDesignTest::refused_data()
{
    QTest::addColumn<QByteArray>("svg");
    QTest::addColumn<QString>("problem");
    QTest::newRow("not SVG") << QByteArray("<html><body/></html>") << "is no SVG document";
    QTest::newRow("not XML") << QByteArray("\x89PNG\r\n") << "is no SVG document";
    QTest::newRow("no size") << document(QString(), QStringLiteral("<rect width=\"1\" height=\"1\"/>"))
                             << "gives neither a size (width and height) nor a viewBox";
    QTest::newRow("nothing drawn") << document(QStringLiteral("width=\"10mm\" height=\"10mm\""), QString()) << "draws nothing";
    QTest::newRow("a size no bed holds") << document(QStringLiteral("width=\"1e9mm\" height=\"10mm\""), QStringLiteral("<rect width=\"1\" height=\"1\"/>"))
                                         << "which no bed holds";
}

void SvgDesignTest::refused()
{
    QFETCH(QByteArray, svg);
    QFETCH(QString, problem);
    QString why;
    const SvgDesign design = SvgDesign::fromData(svg, &why);
    QVERIFY2(why.contains(problem), qPrintable(why));
    QVERIFY(design.outlines().isEmpty());
}

// Read back by the separate G-code reader: every outline burnt once a pass, at the feed and power given, and
// nothing burnt between outlines.
void SvgDesignTest::program_burnsEachOutlineEachPass()
{
    QString problem;
    const SvgDesign design = SvgDesign::fromData(document(QStringLiteral("width=\"100mm\" height=\"100mm\" viewBox=\"0 0 100 100\""),
                                                     QStringLiteral("<rect x=\"10\" y=\"10\" width=\"20\" height=\"20\" fill=\"none\" stroke=\"black\"/>"
                                                                    "<line x1=\"50\" y1=\"50\" x2=\"90\" y2=\"50\" stroke=\"black\"/>")),
        &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    SvgJobSettings settings;
    settings.passes = 2;
    settings.power = 450;
    settings.feed = 900;
    settings.dynamicPower = false;
    QCOMPARE(SvgDesign::settingsProblem(settings), QString());
    const QString program = design.program(settings);
    QVERIFY(program.contains(QStringLiteral("M3 S450")));
    QVERIFY(program.contains(QStringLiteral("F900")));
    const ToolPath path = ToolPath::fromProgram(program);
    QCOMPARE(path.unreadableLineCount(), 0);
    // A square of 4 strokes and a line of 1, twice.
    QCOMPARE(path.burningMoveCount(), 10);
    QCOMPARE(path.burnBounds(), QRectF(10, 50, 80, 40));
    settings.passes = 0;
    QVERIFY(SvgDesign::settingsProblem(settings).contains(QStringLiteral("0 passes")));
}

QTEST_MAIN(SvgDesignTest)
#include "tst_svgdesign.moc"
