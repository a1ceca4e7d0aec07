// A drawing on the emulated camera machine's bed (--sheet): where the camera shows it, through the pinhole
// and the fisheye lens, flat on the bed and on a raised sheet's top; its place and size to a fraction of a
// millimetre; its colours and alpha; what it leaves alone; the sample star; and the refusals of the scene, of
// the file and of lensmark-sim's option.

#include "camerascene.h"
#include "kestrelemulator.h"
#include "simulatedmachine.h"
#include "starshape.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

Q_DECLARE_METATYPE(cv::Rect2d)
Q_DECLARE_METATYPE(cv::Size)
Q_DECLARE_METATYPE(cv::Point2d)

namespace {

const QString kStar = QStringLiteral(LENSMARK_SAMPLES "/star.png");

cv::Mat grey(const cv::Mat& picture)
{
    cv::Mat out;
    cv::cvtColor(picture, out, cv::COLOR_BGR2GRAY);
    return out;
}

// The grey of the picture's pixel nearest to p; -1 outside the picture.
int greyAt(const cv::Mat& greyPicture, cv::Point2d p)
{
    const cv::Point at(cvRound(p.x), cvRound(p.y));
    if (!cv::Rect(0, 0, greyPicture.cols, greyPicture.rows).contains(at))
        return -1;
    return greyPicture.at<uchar>(at);
}

// A point of the star, in the picture's own millimetres at 70 mm wide, r from its centre at `degrees`
// (counter-clockwise from +x, as the picture shows it).
cv::Point2d starPoint(double r, double degrees)
{
    const double a = degrees * CV_PI / 180.0;
    return cv::Point2d(starshape::centreXMm + r * std::cos(a), starshape::centreYMm - r * std::sin(a));
}

// White with a black rectangle over columns 0.2 to 0.7 and rows 1/6 to 2/3 of a picture n x 0.6 n.
cv::Mat blackRectangle(int n)
{
    cv::Mat picture(cvRound(0.6 * n), n, CV_8UC3, cv::Scalar::all(255));
    picture(cv::Range(cvRound(0.1 * n), cvRound(0.4 * n)), cv::Range(cvRound(0.2 * n), cvRound(0.7 * n)))
        .setTo(cv::Scalar::all(0));
    return picture;
}

} // namespace

class SceneDrawingTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void star_showsOnItsPlaneWhereProjected_data();
    void star_showsOnItsPlaneWhereProjected();
    void placement_darkRectangleCentredAndSizedToTheMillimetre_data();
    void placement_darkRectangleCentredAndSizedToTheMillimetre();
    void placement_drawingTallerThanTheBoardDrawnWhereItLies();
    void alpha_laidOverWhatLiesBeneathInItsOwnColours();
    void alpha_transparentDrawingChangesNoPixel_data();
    void alpha_transparentDrawingChangesNoPixel();
    void sample_starFileIsItsNumbers();
    void problems_data();
    void problems();
    void file_readOrRefusedWithTheReason_data();
    void file_readOrRefusedWithTheReason();
    void simulatedMachine_laysTheDrawingOnItsBed();
    void simulator_refusesBadSheet_data();
    void simulator_refusesBadSheet();

private:
    cv::Mat star;
};

void SceneDrawingTest::initTestCase()
{
    const QString problem = readSheetPicture(kStar, star);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

// Points of the star through the lens at the height of the plane it lies on: dark in its arms and its ring,
// white in its hole and between its arms; with the star's points up, so that a drawing laid upside down
// shows white where the top arm should be. On a raised sheet the hole's centre as the board plane would show
// it lands on the black ring: the drawing rises with the sheet. Beyond the drawing the picture is the one
// without it.
void SceneDrawingTest::star_showsOnItsPlaneWhereProjected_data()
{
    QTest::addColumn<bool>("fisheye");
    QTest::addColumn<cv::Rect2d>("material");
    QTest::addColumn<double>("thickness");
    QTest::addColumn<cv::Point2d>("corner");
    QTest::addColumn<double>("width");
    QTest::newRow("pinhole, on the bed") << false << cv::Rect2d() << 0.0 << cv::Point2d(30, 185) << 70.0;
    QTest::newRow("fisheye, on the bed, smaller")
        << true << cv::Rect2d() << 0.0 << cv::Point2d(200, 90) << 55.0;
    QTest::newRow("pinhole, on a flat sheet, larger")
        << false << cv::Rect2d(20, 20, 260, 160) << 0.0 << cv::Point2d(120, 170) << 90.0;
    QTest::newRow("pinhole, on a 40 mm sheet")
        << false << cv::Rect2d(10, 10, 285, 185) << 40.0 << cv::Point2d(220, 190) << 70.0;
    QTest::newRow("fisheye, on a 40 mm sheet")
        << true << cv::Rect2d(10, 10, 285, 185) << 40.0 << cv::Point2d(10, 75) << 70.0;
}

void SceneDrawingTest::star_showsOnItsPlaneWhereProjected()
{
    QFETCH(bool, fisheye);
    QFETCH(cv::Rect2d, material);
    QFETCH(double, thickness);
    QFETCH(cv::Point2d, corner);
    QFETCH(double, width);
    CameraSceneOptions options;
    options.fisheye = fisheye;
    options.material = material;
    options.materialThicknessMm = thickness;
    const cv::Mat without = grey(CameraScene(options).render(0.0));
    options.sheetPicture = star;
    options.sheetTopLeftMm = corner;
    options.sheetWidthMm = width;
    const CameraScene scene(options);
    const cv::Mat with = grey(scene.render(0.0));

    const auto seen = [&](double r, double degrees, double height) {
        return scene.imagePointOfMachine(
            starshape::machineOf(starPoint(r, degrees), corner.x, corner.y, width), height);
    };
    const auto check = [&](double r, double degrees, bool dark) {
        const int value = greyAt(with, seen(r, degrees, thickness));
        QVERIFY2(dark ? value >= 0 && value < 80 : value > 180,
            qPrintable(QStringLiteral("%1 mm from the centre at %2 degrees: grey %3, should be %4")
                           .arg(r)
                           .arg(degrees)
                           .arg(value)
                           .arg(dark ? "dark" : "white")));
    };
    check(0.0, 0.0, false);
    if (QTest::currentTestFailed())
        return;
    for (int i = 0; i < 5; ++i) {
        const double point = starshape::firstPointDegrees + 72.0 * i;
        check(20.0, point, true); // in the arm
        check(10.0, point + 36.0, true); // in the ring, toward an inner corner
        check(20.0, point + 36.0, false); // between two arms
        if (QTest::currentTestFailed())
            return;
    }
    if (thickness > 0.0) {
        const int underneath = greyAt(with, seen(0.0, 0.0, 0.0));
        QVERIFY2(underneath >= 0 && underneath < 80,
            qPrintable(QStringLiteral("the hole's centre in the board plane shows grey %1, not the ring")
                           .arg(underneath)));
    }

    // Every pixel the drawing changed lies where its rectangle shows, at its plane's height.
    cv::Mat changed;
    cv::compare(with, without, changed, cv::CMP_NE);
    const cv::Rect changes = cv::boundingRect(changed);
    const cv::Rect2d area = CameraScene::sheetPictureArea(star.size(), corner, width);
    std::vector<cv::Point2d> outline;
    for (int i = 0; i <= 20; ++i)
        for (const cv::Point2d& p : { cv::Point2d(area.x + area.width * i / 20, area.y),
                 cv::Point2d(area.x + area.width * i / 20, area.y + area.height),
                 cv::Point2d(area.x, area.y + area.height * i / 20),
                 cv::Point2d(area.x + area.width, area.y + area.height * i / 20) })
            outline.push_back(scene.imagePointOfMachine(p, thickness));
    std::vector<cv::Point2f> outlinePoints(outline.begin(), outline.end());
    const cv::Rect expected = cv::boundingRect(outlinePoints) + cv::Size(2, 2) - cv::Point(1, 1);
    QVERIFY(!changes.empty());
    QVERIFY2((changes & expected) == changes,
        qPrintable(QStringLiteral("changes at %1,%2 %3 x %4 beyond the drawing's %5,%6 %7 x %8")
                       .arg(changes.x)
                       .arg(changes.y)
                       .arg(changes.width)
                       .arg(changes.height)
                       .arg(expected.x)
                       .arg(expected.y)
                       .arg(expected.width)
                       .arg(expected.height)));
}

// The board from above (flat) shows the rectangle's darkness centred where the picture puts it and as large:
// half a texture pixel off (0.125 mm) or the picture's height taken from its bottom would show. Shrunk a
// little, shrunk a lot, and enlarged.
void SceneDrawingTest::placement_darkRectangleCentredAndSizedToTheMillimetre_data()
{
    QTest::addColumn<int>("pixels"); // the picture's width
    QTest::addColumn<cv::Point2d>("corner");
    QTest::addColumn<double>("width");
    QTest::newRow("shrunk, 100 px into 17.3 mm") << 100 << cv::Point2d(100.3, 120.7) << 17.3;
    QTest::newRow("shrunk, 4000 px into 23.7 mm") << 4000 << cv::Point2d(31.05, 60.93) << 23.7;
    QTest::newRow("enlarged, 20 px into 37.9 mm") << 20 << cv::Point2d(211.62, 187.11) << 37.9;
}

void SceneDrawingTest::placement_darkRectangleCentredAndSizedToTheMillimetre()
{
    QFETCH(int, pixels);
    QFETCH(cv::Point2d, corner);
    QFETCH(double, width);
    CameraSceneOptions options;
    options.sheetPicture = blackRectangle(pixels);
    options.sheetTopLeftMm = corner;
    options.sheetWidthMm = width;
    constexpr double scale = 4.0;
    const cv::Mat above = grey(CameraScene(options).workAreaFromAbove(scale));
    const double height = width * options.sheetPicture.rows / pixels;
    // Inside the picture's white margin only: pixel (i, j) of the view from above is machine (i, 198 - j)
    // divided by the scale.
    const int left = cvCeil((corner.x + 0.1 * width) * scale),
              right = cvFloor((corner.x + 0.9 * width) * scale);
    const int top = cvCeil((198.0 - corner.y + 0.05 * height) * scale);
    const int bottom = cvFloor((198.0 - corner.y + 0.75 * height) * scale);
    double mass = 0.0, sumX = 0.0, sumY = 0.0;
    for (int j = top; j <= bottom; ++j)
        for (int i = left; i <= right; ++i) {
            const double dark = 255.0 - above.at<uchar>(j, i);
            mass += dark;
            sumX += dark * i / scale;
            sumY += dark * (198.0 - j / scale);
        }
    QVERIFY(mass > 0.0);
    const cv::Point2d centre(sumX / mass, sumY / mass);
    const cv::Point2d expected(corner.x + 0.45 * width, corner.y - height * 0.25 / 0.6);
    QVERIFY2(cv::norm(centre - expected) < 0.03,
        qPrintable(QStringLiteral("centred at %1, %2 mm, not %3, %4")
                       .arg(centre.x, 0, 'f', 3)
                       .arg(centre.y, 0, 'f', 3)
                       .arg(expected.x, 0, 'f', 3)
                       .arg(expected.y, 0, 'f', 3)));
    const double area = mass / 255.0 / (scale * scale);
    const double expectedArea = 0.5 * width * 0.5 * height;
    QVERIFY2(std::abs(area - expectedArea) < 0.01 * expectedArea,
        qPrintable(QStringLiteral("%1 mm² dark, not %2").arg(area).arg(expectedArea)));
}

// Only the part on the board is resampled, wherever the rest lies.
void SceneDrawingTest::placement_drawingTallerThanTheBoardDrawnWhereItLies()
{
    CameraSceneOptions options;
    const cv::Mat without = grey(CameraScene(options).workAreaFromAbove(1.0));
    options.sheetPicture = cv::Mat(1000, 10, CV_8UC1, cv::Scalar(0));
    options.sheetTopLeftMm = cv::Point2d(140.0, 1000.0); // 2000 mm high, down to Y -1000
    options.sheetWidthMm = 20.0;
    const cv::Mat above = grey(CameraScene(options).workAreaFromAbove(1.0));
    for (int y = 0; y < above.rows; ++y) {
        QVERIFY2(above.at<uchar>(y, 150) < 10, qPrintable(QStringLiteral("row %1").arg(y)));
        QCOMPARE(above.at<uchar>(y, 130), without.at<uchar>(y, 130));
    }
}

// Three bands of 10 mm: opaque red, red at half alpha, and green at no alpha. Blue-green-red order and the
// alpha both count: the first is red, the second half red over the sheet, the third the sheet alone.
void SceneDrawingTest::alpha_laidOverWhatLiesBeneathInItsOwnColours()
{
    cv::Mat bands(30, 90, CV_8UC4);
    bands.colRange(0, 30).setTo(cv::Scalar(0, 0, 255, 255));
    bands.colRange(30, 60).setTo(cv::Scalar(0, 0, 255, 128));
    bands.colRange(60, 90).setTo(cv::Scalar(0, 255, 0, 0));
    CameraSceneOptions options;
    options.material = cv::Rect2d(40, 40, 200, 120);
    const cv::Mat beneath = CameraScene(options).workAreaFromAbove(4.0);
    options.sheetPicture = bands;
    options.sheetTopLeftMm = cv::Point2d(100.0, 120.0);
    options.sheetWidthMm = 30.0;
    const cv::Mat above = CameraScene(options).workAreaFromAbove(4.0);
    // A 6 x 6 mm window in the middle of a band, 10 mm high.
    const auto window
        = [](int band) { return cv::Rect((100 + 10 * band + 2) * 4, (198 - 120 + 2) * 4, 24, 24); };
    const cv::Scalar red = cv::mean(above(window(0)));
    QVERIFY2(red[0] < 3 && red[1] < 3 && red[2] > 252,
        qPrintable(QStringLiteral("%1 %2 %3").arg(red[0]).arg(red[1]).arg(red[2])));
    const cv::Scalar half = cv::mean(above(window(1)));
    const cv::Scalar under = cv::mean(beneath(window(1)));
    for (int c = 0; c < 3; ++c) {
        const double expected = (c == 2 ? 128.0 : 0.0) + under[c] * 127.0 / 255.0;
        QVERIFY2(std::abs(half[c] - expected) < 2.0,
            qPrintable(QStringLiteral("channel %1: %2, not %3").arg(c).arg(half[c]).arg(expected)));
    }
    QCOMPARE(cv::norm(above(window(2)), beneath(window(2)), cv::NORM_INF), 0.0);
}

// A drawing with no alpha anywhere leaves every pixel of the camera's picture as it is without one: nothing
// of its resampling or its edge leaks into the board.
void SceneDrawingTest::alpha_transparentDrawingChangesNoPixel_data()
{
    QTest::addColumn<bool>("fisheye");
    QTest::addColumn<double>("thickness");
    QTest::newRow("pinhole, flat") << false << 0.0;
    QTest::newRow("fisheye, 6 mm sheet") << true << 6.0;
}

void SceneDrawingTest::alpha_transparentDrawingChangesNoPixel()
{
    QFETCH(bool, fisheye);
    QFETCH(double, thickness);
    CameraSceneOptions options;
    options.fisheye = fisheye;
    options.material = cv::Rect2d(30, 30, 200, 130);
    options.materialThicknessMm = thickness;
    const cv::Mat without = CameraScene(options).render(0.0);
    options.sheetPicture = cv::Mat(300, 500, CV_8UC4, cv::Scalar(0, 255, 0, 0));
    options.sheetTopLeftMm = cv::Point2d(20.3, 140.7);
    options.sheetWidthMm = 230.1;
    QCOMPARE(cv::norm(CameraScene(options).render(0.0), without, cv::NORM_INF), 0.0);
}

// The sample file is what its numbers draw, so that a test that knows the star by them knows the file.
void SceneDrawingTest::sample_starFileIsItsNumbers()
{
    QCOMPARE(star.type(), CV_8UC1);
    QCOMPARE(star.cols, starshape::picturePixels);
    const QImage drawn = starshape::picture();
    const cv::Mat numbers(drawn.height(), drawn.width(), CV_8UC1, const_cast<uchar*>(drawn.constBits()),
        size_t(drawn.bytesPerLine()));
    QVERIFY(cv::norm(star, numbers, cv::NORM_INF) <= 2.0);
}

void SceneDrawingTest::problems_data()
{
    QTest::addColumn<cv::Size>("pixels");
    QTest::addColumn<cv::Point2d>("corner");
    QTest::addColumn<double>("width");
    QTest::addColumn<QString>("problem"); // empty: accepted
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const cv::Size square(100, 100);
    QTest::newRow("in the work area") << square << cv::Point2d(40, 180) << 70.0 << QString();
    QTest::newRow("partly beyond the work area, clear of the markers")
        << square << cv::Point2d(-10, 150) << 20.0 << QString();
    QTest::newRow("no pixels") << cv::Size(0, 0) << cv::Point2d(40, 180) << 70.0 << "it has no pixels";
    QTest::newRow("more than 100 megapixels")
        << cv::Size(12000, 9000) << cv::Point2d(40, 180) << 70.0
        << "it has 12000 x 9000 pixels, more than the 100 million the emulator takes";
    QTest::newRow("width 0") << square << cv::Point2d(40, 180) << 0.0
                             << "its width must be a finite number of millimetres above 0, not 0";
    QTest::newRow("negative width") << square << cv::Point2d(40, 180) << -70.0 << "not -70";
    QTest::newRow("width not a number") << square << cv::Point2d(40, 180) << nan << "not nan";
    QTest::newRow("endless width") << square << cv::Point2d(40, 180) << inf << "not inf";
    QTest::newRow("X not a number") << square << cv::Point2d(nan, 180) << 70.0
                                    << "its corner X, Y must be finite numbers, not nan, 180";
    QTest::newRow("endless Y") << square << cv::Point2d(40, -inf) << 70.0 << "not 40, -inf";
    QTest::newRow("too tall to lie anywhere") << cv::Size(1, 100000000) << cv::Point2d(40, 180) << 1e301
                                              << "1e+301 mm wide, it would be too tall to lie anywhere";
    QTest::newRow("left of the work area") << square << cv::Point2d(-100, 100) << 50.0
                                           << "it would lie at X -100 to -50 and Y 50 to 100 mm, wholly "
                                              "outside the work area (X 0 to 300, Y 0 to "
                                              "198 mm)";
    QTest::newRow("above the work area")
        << square << cv::Point2d(100, 260) << 50.0 << "wholly outside the work area";
    QTest::newRow("touching the work area's edge")
        << square << cv::Point2d(300, 100) << 5.0 << "wholly outside the work area";
    QTest::newRow("over a marker") << square << cv::Point2d(-40, 110) << 45.0
                                   << "it would cover the marker at X -30, Y 99 mm or come within 8 mm of it";
    QTest::newRow("within 8 mm of a marker")
        << square << cv::Point2d(290, 30) << 22.0 << "it would cover the marker at X 330, Y 0 mm";
}

// Refused alike by the check and by the scene, which draws nothing it refuses.
void SceneDrawingTest::problems()
{
    QFETCH(cv::Size, pixels);
    QFETCH(cv::Point2d, corner);
    QFETCH(double, width);
    QFETCH(QString, problem);
    const QString said = CameraScene::sheetPictureProblem(pixels, corner, width);
    if (problem.isEmpty())
        QVERIFY2(said.isEmpty(), qPrintable(said));
    else
        QVERIFY2(said.contains(problem), qPrintable(said));
    if (pixels.area() == 0 || pixels.area() > 1000000)
        return;
    CameraSceneOptions options;
    options.sheetPicture = cv::Mat(pixels, CV_8UC1, cv::Scalar(0));
    options.sheetTopLeftMm = corner;
    options.sheetWidthMm = width;
    bool thrown = false;
    try {
        CameraScene scene(options);
    } catch (const cv::Exception& e) {
        thrown = true;
        QVERIFY2(QString::fromStdString(e.err).contains(problem), e.what());
    }
    QCOMPARE(thrown, !problem.isEmpty());
}

// Read by path into the form the scene takes, or refused with a message naming the option, the value and the
// reason; "@/" stands for a fresh folder.
void SceneDrawingTest::file_readOrRefusedWithTheReason_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QPointF>("corner");
    QTest::addColumn<int>("type"); // of the picture read; -1: refused
    QTest::addColumn<QString>("message");
    const QPointF good(40, 180);
    QTest::newRow("the sample star, grey") << kStar << good << CV_8UC1 << QString();
    QTest::newRow("transparent parts") << "@/alpha.png" << good << CV_8UC4 << QString();
    QTest::newRow("colour") << "@/colour.png" << good << CV_8UC3 << QString();
    QTest::newRow("no such file")
        << "@/missing.png" << good << -1
        << "The drawing @/missing.png,40,180,70 (--sheet) cannot be read: there is no "
           "such file";
    QTest::newRow("a folder") << "@/sub.png" << good << -1 << "(--sheet) cannot be read: it is a folder";
    QTest::newRow("empty file") << "@/empty.png" << good << -1
                                << "(--sheet) cannot be read: it is not a picture that can be read";
    QTest::newRow("text under a picture's name")
        << "@/text.png" << good << -1 << "(--sheet) cannot be read: it is not a picture that can be read";
    QTest::newRow("header of 20000 x 20000 pixels") << "@/huge.pgm" << good << -1
                                                    << "(--sheet) cannot be read: it has 20000 x 20000 "
                                                       "pixels, more than the 100 million the emulator takes";
    QTest::newRow("over a marker") << kStar << QPointF(-40, 110) << -1
                                   << "The drawing " LENSMARK_SAMPLES
                                      "/star.png,-40,110,70 (--sheet) cannot lie on the bed: "
                                      "it would cover the marker";
}

void SceneDrawingTest::file_readOrRefusedWithTheReason()
{
    QFETCH(QString, file);
    QFETCH(QPointF, corner);
    QFETCH(int, type);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub.png")));
    QImage alpha(40, 20, QImage::Format_ARGB32);
    alpha.fill(QColor(255, 0, 0, 0));
    alpha.setPixelColor(5, 5, QColor(255, 0, 0, 200));
    QVERIFY(alpha.save(dir.filePath(QStringLiteral("alpha.png"))));
    QImage colour(40, 20, QImage::Format_RGB32);
    colour.fill(QColor(255, 0, 0));
    QVERIFY(colour.save(dir.filePath(QStringLiteral("colour.png"))));
    const auto write = [&](const char* name, const QByteArray& bytes) {
        QFile out(dir.filePath(QLatin1String(name)));
        return out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size();
    };
    QVERIFY(write("empty.png", QByteArray()));
    QVERIFY(write("text.png", "not a picture at all\n"));
    QVERIFY(write("huge.pgm", "P5 20000 20000 255\n" + QByteArray(64, '\0')));

    SimulatedCamera camera;
    camera.sheetFile = QString(file).replace(QStringLiteral("@/"), dir.path() + QLatin1Char('/'));
    camera.sheetTopLeftMm = corner;
    camera.sheetWidthMm = 70.0;
    const QString said = readSimulatedSheet(camera);
    if (type < 0) {
        QVERIFY2(said.contains(QString(message).replace(QStringLiteral("@/"), dir.path() + QLatin1Char('/'))),
            qPrintable(said));
        QVERIFY(camera.sheetPicture.empty());
        return;
    }
    QVERIFY2(said.isEmpty(), qPrintable(said));
    QCOMPARE(camera.sheetPicture.type(), type);
    if (type == CV_8UC4) {
        QCOMPARE(camera.sheetPicture.at<cv::Vec4b>(5, 5), cv::Vec4b(0, 0, 255, 200));
        QCOMPARE(int(camera.sheetPicture.at<cv::Vec4b>(0, 0)[3]), 0);
    }
    if (type == CV_8UC3)
        QCOMPARE(camera.sheetPicture.at<cv::Vec3b>(3, 3), cv::Vec3b(0, 0, 255));
}

// The built-in machine of --simulate shows the drawing it is given, on its sheet, through its lens.
void SceneDrawingTest::simulatedMachine_laysTheDrawingOnItsBed()
{
    SimulatedCamera camera;
    camera.sheetFile = kStar;
    camera.sheetTopLeftMm = QPointF(40.0, 150.0);
    camera.sheetWidthMm = 60.0;
    const QString problem = readSimulatedSheet(camera);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const std::unique_ptr<MachineEmulator> machine
        = makeSimulatedMachine(QStringLiteral("fisheye"), QRectF(20, 30, 160, 110), camera, 6.0);
    auto* fisheye = dynamic_cast<KestrelEmulator*>(machine.get());
    QVERIFY(fisheye);
    CameraSceneOptions options;
    options.fisheye = true;
    options.material = cv::Rect2d(20, 30, 160, 110);
    options.materialThicknessMm = 6.0;
    const QByteArray without = CameraScene(options).jpeg(0.0, cv::Point2d(0, 0));
    options.sheetPicture = star;
    options.sheetTopLeftMm = cv::Point2d(40.0, 150.0);
    options.sheetWidthMm = 60.0;
    const QByteArray frame = fisheye->frameAt(0.0);
    QVERIFY(frame == CameraScene(options).jpeg(0.0, cv::Point2d(0, 0)));
    QVERIFY(frame != without);
}

// lensmark-sim refuses what it cannot lay on the bed: exit 2, the option, the value and the reason.
void SceneDrawingTest::simulator_refusesBadSheet_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("message");
    const QString form = QStringLiteral("--sheet takes FILE,X,Y,W");
    QTest::newRow("three values") << kStar + ",40,180" << form;
    QTest::newRow("no file") << ",40,180,70" << form;
    QTest::newRow("width 0") << kStar + ",40,180,0"
                             << "(W must be a finite number above 0)";
    QTest::newRow("X not a number") << kStar + ",left,180,70"
                                    << "(X and Y must be finite numbers)";
    QTest::newRow("endless Y") << kStar + ",40,inf,70"
                               << "(X and Y must be finite numbers)";
    QTest::newRow("no such file")
        << "/nonexistent/star.png,40,180,70"
        << "The drawing /nonexistent/star.png,40,180,70 (--sheet) cannot be read: there "
           "is no such file";
    QTest::newRow("wholly outside the work area") << kStar + ",400,180,70"
                                                  << "wholly outside the work area";
    QTest::newRow("over a marker") << kStar + ",-40,110,70"
                                   << "cannot lie on the bed: it would cover the marker";
}

void SceneDrawingTest::simulator_refusesBadSheet()
{
    QFETCH(QString, value);
    QFETCH(QString, message);
    QProcess sim;
    sim.start(QStringLiteral(LENSMARK_SIM), { QStringLiteral("--quiet"), QStringLiteral("--sheet"), value });
    QVERIFY(sim.waitForFinished(30000));
    const QString err = QString::fromLocal8Bit(sim.readAllStandardError());
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 2);
    QVERIFY2(err.contains(message), qPrintable(err));
}

QTEST_GUILESS_MAIN(SceneDrawingTest)
#include "tst_scenedrawing.moc"
