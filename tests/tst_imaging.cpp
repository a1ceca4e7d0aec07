// Conversions between Qt images and OpenCV matrices; bitmap files read without Qt's decoder.

#include "mirabel.h"
#include "picturefile.h"

#include <QImageReader>
#include <QtTest>

// Each private slot is run by QtTest as a test; a slot ending in _data only fills a table, and the
// slot of the same name without that ending runs once for each of its rows.
class ImagingTest : public QObject {
    Q_OBJECT
private slots:
    void formatTable_data();
    void formatTable();
    void rgb32_firstElementIsBlueGreenRed();
    void argb32_sharesWithoutCloneAndCopiesWithClone();
    void indexed8_sharesWithoutClone();
    void noCloneForCopyingFormats_warns_data();
    void noCloneForCopyingFormats_warns();
    void grayscale8_givesEqualChannels();
    void nullImage_givesEmptyMatrix();
    void unsupportedMatrixType_warnsAndGivesNullImage();
    void matrixToImage_ownsItsPixels_data();
    void matrixToImage_ownsItsPixels();
    void binaryBitmap_readsAsQtDecodesIt_data();
    void binaryBitmap_readsAsQtDecodesIt();
    void binaryBitmap_brokenFileIsRefused_data();
    void binaryBitmap_brokenFileIsRefused();
};

namespace {
// Builds a w x h image whose every pixel differs, so that a swapped channel or a shifted row shows
// up: pixel (2, 1) is qRgba(12, 101, 197, 255), or index 2*7 + 1*13 = 27 when indexed. With the
// sizes used here (at most 7 x 4), every channel stays within 0..255.
QImage filled(QImage::Format format, int w, int h)
{
    QImage image(w, h, format);
    // For Indexed8, setPixel takes a palette index rather than a colour, so a grey palette is set
    // first; index i then reads back as (i, i, i).
    if (format == QImage::Format_Indexed8) {
        for (int i = 0; i < 256; ++i)
            image.setColor(i, qRgb(i, i, i));
    }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y,
                format == QImage::Format_Indexed8 ? uint((x * 7 + y * 13) & 0xff)
                                                  : qRgba(10 + x, 100 + y, 200 - x - y, 255));
    return image;
}
}

// The expected matrix type for each image format: only Indexed8 keeps one channel; Grayscale8,
// RGB16 and RGB30 all become three-channel BGR, and both ARGB formats become four channels.
void ImagingTest::formatTable_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("matType");
    QTest::newRow("Indexed8") << int(QImage::Format_Indexed8) << CV_8UC1;
    QTest::newRow("RGB32") << int(QImage::Format_RGB32) << CV_8UC3;
    QTest::newRow("ARGB32") << int(QImage::Format_ARGB32) << CV_8UC4;
    QTest::newRow("ARGB32_Premultiplied") << int(QImage::Format_ARGB32_Premultiplied) << CV_8UC4;
    QTest::newRow("RGB888") << int(QImage::Format_RGB888) << CV_8UC3;
    QTest::newRow("Grayscale8") << int(QImage::Format_Grayscale8) << CV_8UC3;
    QTest::newRow("RGB16") << int(QImage::Format_RGB16) << CV_8UC3;
    QTest::newRow("RGB30") << int(QImage::Format_RGB30) << CV_8UC3;
}

// Every format comes out in the matrix type of the table, with blue, green, red in that order, and comes
// back to the same colours.
void ImagingTest::formatTable()
{
    QFETCH(int, format);
    QFETCH(int, matType);
    const QImage image = filled(QImage::Format(format), 5, 3);
    const cv::Mat mat = Mirabel::QImageToCvMat(image, true);
    QCOMPARE(mat.type(), matType);
    QCOMPARE(mat.rows, 3);
    QCOMPARE(mat.cols, 5);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) {
            // The pixel is read back rather than recomputed, because formats such as RGB16 and
            // Grayscale8 store the written colour with some loss.
            const QRgb px = image.pixel(x, y);
            // A one-channel matrix holds the palette index, not a colour.
            if (matType == CV_8UC1) {
                QCOMPARE(int(mat.at<uchar>(y, x)), int(image.pixelIndex(x, y)));
            } else if (matType == CV_8UC3) {
                const cv::Vec3b v = mat.at<cv::Vec3b>(y, x);
                QCOMPARE(int(v[0]), qBlue(px));
                QCOMPARE(int(v[1]), qGreen(px));
                QCOMPARE(int(v[2]), qRed(px));
            } else {
                // Four channels run blue, green, red, alpha, so alpha is at index 3.
                const cv::Vec4b v = mat.at<cv::Vec4b>(y, x);
                QCOMPARE(int(v[0]), qBlue(px));
                QCOMPARE(int(v[2]), qRed(px));
                QCOMPARE(int(v[3]), qAlpha(px));
            }
        }
    }
    // An indexed matrix carries no palette, so it cannot come back as the same image. The others
    // are compared after conversion to RGB32 so that images of different formats are compared by
    // colour; the alpha of 255 makes premultiplication change nothing.
    if (matType != CV_8UC1) {
        const QImage back = Mirabel::cvMatToQImage(mat);
        QCOMPARE(back.convertToFormat(QImage::Format_RGB32), image.convertToFormat(QImage::Format_RGB32));
    }
}

void ImagingTest::rgb32_firstElementIsBlueGreenRed()
{
    QImage image(4, 2, QImage::Format_RGB32);
    image.fill(qRgb(30, 20, 10));
    // A single pixel differs from the fill: qRgb(3, 2, 1) must appear as (1, 2, 3), which shows
    // the byte order.
    image.setPixel(0, 0, qRgb(3, 2, 1));
    const cv::Mat mat = Mirabel::QImageToCvMat(image, true);
    QCOMPARE(mat.type(), CV_8UC3);
    // Four 3-byte pixels make a 12-byte row, and the copy is expected to have no gaps between its
    // rows.
    QVERIFY(mat.isContinuous());
    QCOMPARE(mat.rows, 2);
    QCOMPARE(mat.cols, 4);
    QCOMPARE(mat.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
    QCOMPARE(mat.at<cv::Vec3b>(1, 3), cv::Vec3b(10, 20, 30));
}

void ImagingTest::argb32_sharesWithoutCloneAndCopiesWithClone()
{
    const QImage image = filled(QImage::Format_ARGB32, 6, 4);
    // Without cloning, ARGB32 is wrapped in place: the matrix points at the image's own bytes and
    // uses its stride.
    const cv::Mat shared = Mirabel::QImageToCvMat(image, false);
    QCOMPARE(static_cast<const void*>(shared.data), static_cast<const void*>(image.constBits()));
    QCOMPARE(shared.step[0], size_t(image.bytesPerLine()));

    const cv::Mat owned = Mirabel::QImageToCvMat(image, true);
    QVERIFY(owned.data != image.constBits());
    // The cloned copy has its own buffer but identical contents: the largest elementwise
    // difference is 0.
    QCOMPARE(cv::norm(owned, shared, cv::NORM_INF), 0.0);
}

void ImagingTest::indexed8_sharesWithoutClone()
{
    const QImage image = filled(QImage::Format_Indexed8, 7, 3); // odd width: rows are padded
    const cv::Mat shared = Mirabel::QImageToCvMat(image, false);
    QCOMPARE(static_cast<const void*>(shared.data), static_cast<const void*>(image.constBits()));
    // The step follows the image's 32-bit-aligned stride (8 bytes for 7 pixels), not the column
    // count.
    QCOMPARE(shared.step[0], size_t(image.bytesPerLine()));
    QVERIFY(Mirabel::QImageToCvMat(image, true).data != image.constBits());
}

void ImagingTest::noCloneForCopyingFormats_warns_data()
{
    QTest::addColumn<int>("format");
    QTest::newRow("RGB32") << int(QImage::Format_RGB32);
    QTest::newRow("RGB888") << int(QImage::Format_RGB888);
}

// The formats that must be converted never share memory, and say so when asked not to copy.
void ImagingTest::noCloneForCopyingFormats_warns()
{
    QFETCH(int, format);
    const QImage image = filled(QImage::Format(format), 4, 4);
    // The warning is expected word for word; any other text would not match it.
    QTest::ignoreMessage(QtWarningMsg,
        "Mirabel::QImageToCvMat() - Conversion requires cloning so we don't modify the original QImage data");
    const cv::Mat mat = Mirabel::QImageToCvMat(image, false);
    QVERIFY(mat.data != image.constBits());
    QCOMPARE(mat.type(), CV_8UC3);
}

void ImagingTest::grayscale8_givesEqualChannels()
{
    QImage image(3, 3, QImage::Format_Grayscale8);
    // Grey values are written straight into the scan lines: pixel (2, 1) holds 40*2 + 10*1 = 90.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            image.scanLine(y)[x] = uchar(40 * x + 10 * y);
    const cv::Mat mat = Mirabel::QImageToCvMat(image, false); // no warning: it goes through the cloning path
    QCOMPARE(mat.type(), CV_8UC3);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 3; ++x) {
            const cv::Vec3b v = mat.at<cv::Vec3b>(y, x);
            QCOMPARE(int(v[0]), 40 * x + 10 * y);
            // The single grey value is copied into all three channels.
            QCOMPARE(v[1], v[0]);
            QCOMPARE(v[2], v[0]);
        }
    }
}

void ImagingTest::nullImage_givesEmptyMatrix()
{
    // A null image gives an empty matrix whether or not a clone was asked for.
    QVERIFY(Mirabel::QImageToCvMat(QImage(), true).empty());
    QVERIFY(Mirabel::QImageToCvMat(QImage(), false).empty());
}

void ImagingTest::unsupportedMatrixType_warnsAndGivesNullImage()
{
    // A one-channel CV_16S matrix has the type code 3, which is the number the warning reports.
    QTest::ignoreMessage(QtWarningMsg, "Mirabel::cvMatToQImage() - cv::Mat image type not handled in switch: 3");
    QVERIFY(Mirabel::cvMatToQImage(cv::Mat(2, 2, CV_16S, cv::Scalar(1))).isNull());
}

void ImagingTest::matrixToImage_ownsItsPixels_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("format");
    QTest::newRow("8UC1") << CV_8UC1 << int(QImage::Format_Grayscale8);
    QTest::newRow("8UC3") << CV_8UC3 << int(QImage::Format_RGB888);
    QTest::newRow("8UC4") << CV_8UC4 << int(QImage::Format_ARGB32);
}

void ImagingTest::matrixToImage_ownsItsPixels()
{
    QFETCH(int, type);
    QFETCH(int, format);
    QImage image;
    {
        // The scalar's channels are taken in order: one channel gets 50, three get 50, 100, 150,
        // and four also get alpha 255.
        cv::Mat mat(3, 5, type, cv::Scalar(50, 100, 150, 255));
        image = Mirabel::cvMatToQImage(mat);
        QVERIFY(image.constBits() != mat.data);
        // The matrix is zeroed and then destroyed at the end of the block, so the checks below
        // pass only if the image holds its own copy of the pixels.
        mat.setTo(cv::Scalar(0, 0, 0, 0));
    }
    QCOMPARE(int(image.format()), format);
    QCOMPARE(image.size(), QSize(5, 3));
    const QRgb px = image.pixel(4, 2);
    if (type == CV_8UC1)
        QCOMPARE(qGray(px), 50);
    else
        QCOMPARE(px, qRgba(150, 100, 50, 255)); // blue, green, red in the matrix
}

namespace {
// A binary PBM of the given size, header as given, its pixel bytes from a fixed pseudo-random sequence.
QByteArray bitmapFile(int width, int height, const QByteArray& header)
{
    QByteArray bytes = header;
    quint32 state = 12345;
    // Each row rounds up to whole bytes: 13 x 5 needs 2 bytes per row, 10 in all.
    for (int i = 0; i < (width + 7) / 8 * height; ++i) {
        // A fixed seed and a linear congruential step give the same bytes on every run; char keeps
        // bits 16 to 23 of the state.
        state = state * 1103515245u + 12345u;
        bytes += char(state >> 16);
    }
    return bytes;
}

QString written(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    // An empty path marks a failed open or a short write; callers check for it.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}
}

// The bitmap read directly gives the grey values Qt's own decoder gives: bit order, black for a set bit,
// rows padded to whole bytes (a width that is no multiple of 8), comments in the header.
void ImagingTest::binaryBitmap_readsAsQtDecodesIt_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<QByteArray>("header");
    QTest::newRow("whole bytes") << 16 << 3 << QByteArray("P4\n16 3\n");
    QTest::newRow("padded rows, comments, tabs") << 13 << 5 << QByteArray("P4 # made by hand\n13\t# wide\n5\n");
    // Only spaces separate the header fields, and the single pixel takes one whole byte.
    QTest::newRow("one pixel") << 1 << 1 << QByteArray("P4 1 1 ");
}

void ImagingTest::binaryBitmap_readsAsQtDecodesIt()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QByteArray, header);
    QTemporaryDir dir;
    const QString path = written(dir, QStringLiteral("bits.pbm"), bitmapFile(width, height, header));
    QVERIFY(!path.isEmpty());
    QString problem;
    // The flag starts true so that the check below shows load cleared it.
    bool unreadable = true;
    const QImage ours = PictureFile::load(path, &problem, &unreadable);
    QVERIFY2(!ours.isNull(), qPrintable(problem));
    QVERIFY(!unreadable);
    // Qt's own PBM reader is named explicitly, so the reference never depends on guessing the
    // format from the content.
    QImageReader qt(path, "pbm");
    const QImage reference = qt.read();
    QVERIFY2(!reference.isNull(), qPrintable(qt.errorString()));
    // Both images pass through toMat, the reference after forRoutines, so the two are compared in
    // the same representation.
    const cv::Mat mine = PictureFile::toMat(ours), theirs = PictureFile::toMat(PictureFile::forRoutines(reference));
    QCOMPARE(mine.size(), cv::Size(width, height));
    QCOMPARE(theirs.size(), mine.size());
    QCOMPARE(mine.type(), theirs.type());
    // The != gives a mask of the elements that differ; none may be set.
    QCOMPARE(cv::countNonZero(mine != theirs), 0);
    // Random bytes leave some pixels clear and so not black; a one-pixel picture may happen to be
    // black.
    QVERIFY(cv::countNonZero(mine) > 0 || width * height == 1); // not all black by accident
}

// A broken bitmap is refused with the file's name and the reason; a picture too large only for its size.
void ImagingTest::binaryBitmap_brokenFileIsRefused_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("unreadable");
    // 64 pixels are 8 bytes a row, so the whole file carries 384 pixel bytes after its header.
    const QByteArray whole = bitmapFile(64, 48, "P4\n64 48\n");
    QTest::newRow("pixels cut short") << whole.left(whole.size() - 1) << "ends before its 64 x 48 pixels" << true;
    QTest::newRow("header cut short") << QByteArray("P4\n64") << "header is cut short" << true;
    QTest::newRow("no height") << QByteArray("P4\n64 x\n") << "does not give a width and a height" << true;
    QTest::newRow("no pixels wide") << QByteArray("P4\n0 48\n") << "size of 0 x 48" << true;
    QTest::newRow("a side past a million") << QByteArray("P4\n99999999 1\n") << "more than a million" << true;
    // 9000 x 9000 is 81 million pixels; a file that is too large is refused without being marked
    // unreadable.
    QTest::newRow("too large") << QByteArray("P4\n9000 9000\n") << "9000 x 9000 pixels" << false;
}

void ImagingTest::binaryBitmap_brokenFileIsRefused()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    QFETCH(bool, unreadable);
    QTemporaryDir dir;
    const QString path = written(dir, QStringLiteral("broken.pbm"), bytes);
    QVERIFY(!path.isEmpty());
    QString problem;
    // The flag starts opposite to the expected value, so the comparison shows that load set it.
    bool flagged = !unreadable;
    QVERIFY(PictureFile::load(path, &problem, &flagged).isNull());
    // The message must name both the file's path and the reason.
    QVERIFY2(problem.contains(path) && problem.contains(reason), qPrintable(problem));
    QCOMPARE(flagged, unreadable);
}

// No QApplication is created; the tests need only QImage, OpenCV and files.
QTEST_APPLESS_MAIN(ImagingTest)
#include "tst_imaging.moc"
