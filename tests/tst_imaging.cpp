// Conversions between Qt images and OpenCV matrices.

#include "mirabel.h"

#include <QtTest>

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
};

namespace {
QImage filled(QImage::Format format, int w, int h)
{
    QImage image(w, h, format);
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
            const QRgb px = image.pixel(x, y);
            if (matType == CV_8UC1) {
                QCOMPARE(int(mat.at<uchar>(y, x)), int(image.pixelIndex(x, y)));
            } else if (matType == CV_8UC3) {
                const cv::Vec3b v = mat.at<cv::Vec3b>(y, x);
                QCOMPARE(int(v[0]), qBlue(px));
                QCOMPARE(int(v[1]), qGreen(px));
                QCOMPARE(int(v[2]), qRed(px));
            } else {
                const cv::Vec4b v = mat.at<cv::Vec4b>(y, x);
                QCOMPARE(int(v[0]), qBlue(px));
                QCOMPARE(int(v[2]), qRed(px));
                QCOMPARE(int(v[3]), qAlpha(px));
            }
        }
    }
    if (matType != CV_8UC1) {
        const QImage back = Mirabel::cvMatToQImage(mat);
        QCOMPARE(back.convertToFormat(QImage::Format_RGB32), image.convertToFormat(QImage::Format_RGB32));
    }
}

void ImagingTest::rgb32_firstElementIsBlueGreenRed()
{
    QImage image(4, 2, QImage::Format_RGB32);
    image.fill(qRgb(30, 20, 10));
    image.setPixel(0, 0, qRgb(3, 2, 1));
    const cv::Mat mat = Mirabel::QImageToCvMat(image, true);
    QCOMPARE(mat.type(), CV_8UC3);
    QVERIFY(mat.isContinuous());
    QCOMPARE(mat.rows, 2);
    QCOMPARE(mat.cols, 4);
    QCOMPARE(mat.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
    QCOMPARE(mat.at<cv::Vec3b>(1, 3), cv::Vec3b(10, 20, 30));
}

void ImagingTest::argb32_sharesWithoutCloneAndCopiesWithClone()
{
    const QImage image = filled(QImage::Format_ARGB32, 6, 4);
    const cv::Mat shared = Mirabel::QImageToCvMat(image, false);
    QCOMPARE(static_cast<const void*>(shared.data), static_cast<const void*>(image.constBits()));
    QCOMPARE(shared.step[0], size_t(image.bytesPerLine()));

    const cv::Mat owned = Mirabel::QImageToCvMat(image, true);
    QVERIFY(owned.data != image.constBits());
    QCOMPARE(cv::norm(owned, shared, cv::NORM_INF), 0.0);
}

void ImagingTest::indexed8_sharesWithoutClone()
{
    const QImage image = filled(QImage::Format_Indexed8, 7, 3); // odd width: rows are padded
    const cv::Mat shared = Mirabel::QImageToCvMat(image, false);
    QCOMPARE(static_cast<const void*>(shared.data), static_cast<const void*>(image.constBits()));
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
    QTest::ignoreMessage(QtWarningMsg,
        "Mirabel::QImageToCvMat() - Conversion requires cloning so we don't modify the original QImage data");
    const cv::Mat mat = Mirabel::QImageToCvMat(image, false);
    QVERIFY(mat.data != image.constBits());
    QCOMPARE(mat.type(), CV_8UC3);
}

void ImagingTest::grayscale8_givesEqualChannels()
{
    QImage image(3, 3, QImage::Format_Grayscale8);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            image.scanLine(y)[x] = uchar(40 * x + 10 * y);
    const cv::Mat mat = Mirabel::QImageToCvMat(image, false); // no warning: it goes through the cloning path
    QCOMPARE(mat.type(), CV_8UC3);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 3; ++x) {
            const cv::Vec3b v = mat.at<cv::Vec3b>(y, x);
            QCOMPARE(int(v[0]), 40 * x + 10 * y);
            QCOMPARE(v[1], v[0]);
            QCOMPARE(v[2], v[0]);
        }
    }
}

void ImagingTest::nullImage_givesEmptyMatrix()
{
    QVERIFY(Mirabel::QImageToCvMat(QImage(), true).empty());
    QVERIFY(Mirabel::QImageToCvMat(QImage(), false).empty());
}

void ImagingTest::unsupportedMatrixType_warnsAndGivesNullImage()
{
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
        cv::Mat mat(3, 5, type, cv::Scalar(50, 100, 150, 255));
        image = Mirabel::cvMatToQImage(mat);
        QVERIFY(image.constBits() != mat.data);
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

QTEST_APPLESS_MAIN(ImagingTest)
#include "tst_imaging.moc"
