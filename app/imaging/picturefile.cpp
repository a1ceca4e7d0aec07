#include "picturefile.h"

#include "bitmapfile.h"
#include "hugepageallocator.h"
#include "mirabel.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QSaveFile>
#include <functional>
#include <new>

namespace {
QString tooLarge(const QString& path, QSize size)
{
    return QStringLiteral("Cannot use %1: it is %2 x %3 pixels (%4 megapixels); pictures up to 8192 x 8192 "
                          "(67 megapixels) are taken.")
        .arg(path)
        .arg(size.width())
        .arg(size.height())
        .arg(double(size.width()) * size.height() / 1e6, 0, 'f', 0);
}

bool fits(QSize size) { return qint64(size.width()) * size.height() <= PictureFile::kMaxPixels; }

// A 1-bit picture whose two colours are opaque greys (a bitmap: PBM, a 1-bit PNG or TIFF).
bool isTwoGreys(const QImage& image)
{
    const QVector<QRgb> table = image.colorTable();
    if (table.size() != 2)
        return false;
    for (const QRgb colour : table) {
        if (qAlpha(colour) != 255 || qRed(colour) != qGreen(colour) || qGreen(colour) != qBlue(colour))
            return false;
    }
    return true;
}

// A binary PBM ("P4") read as it is stored: its rows are packed as Format_Mono packs them, a set bit black,
// so the picture is the file's bytes, without a decoder and without looking through the image plugins for
// one (which loads several of them and their libraries). The header is read up to the single whitespace
// character that ends it; comments run from '#' to the end of their line. A null image with problem set on
// failure, and unreadable set as load sets it (not for a picture refused for its size or for memory).
QImage readBinaryBitmap(QFile& file, const QString& path, QString* problem, bool* unreadable)
{
    const auto broken = [&](const QString& why) {
        if (unreadable)
            *unreadable = true;
        *problem = QStringLiteral("Cannot read an image from %1: %2").arg(path, why);
        return QImage();
    };
    using BitmapFile::HeaderFault;
    const BitmapFile::Header header = BitmapFile::readHeader([&file](char& c) { return file.getChar(&c); });
    switch (header.fault) {
    case HeaderFault::None: break;
    case HeaderFault::NotBinaryPbm: return broken(QStringLiteral("it is not a binary PBM bitmap"));
    case HeaderFault::CutShort: return broken(QStringLiteral("its bitmap header is cut short"));
    case HeaderFault::NoSize: return broken(QStringLiteral("its bitmap header does not give a width and a height"));
    case HeaderFault::SideTooLong:
        return broken(QStringLiteral("its bitmap header gives a side of more than a million pixels"));
    case HeaderFault::NoEnd: return broken(QStringLiteral("its bitmap header does not end after its height"));
    case HeaderFault::Empty:
        return broken(
            QStringLiteral("its bitmap header gives a size of %1 x %2 pixels").arg(header.width).arg(header.height));
    }
    const QSize size { int(header.width), int(header.height) };
    if (!fits(size)) {
        *problem = tooLarge(path, size);
        return QImage();
    }
    QImage image;
    try {
        image = QImage(size, QImage::Format_Mono);
    } catch (const std::bad_alloc&) {
        image = QImage();
    }
    if (image.isNull()) {
        *problem = QStringLiteral("Cannot use %1: there is not enough memory for its %2 x %3 pixels.")
                       .arg(path)
                       .arg(size.width())
                       .arg(size.height());
        return QImage();
    }
    image.setColorTable({ qRgb(255, 255, 255), qRgb(0, 0, 0) });
    const qint64 rowBytes = header.rowBytes();
    for (int y = 0; y < size.height(); ++y) {
        if (file.read(reinterpret_cast<char*>(image.scanLine(y)), rowBytes) != rowBytes) {
            return broken(QStringLiteral("the file ends before its %1 x %2 pixels do")
                              .arg(size.width())
                              .arg(size.height()));
        }
    }
    return image;
}

// Its grey values, eight pixels a byte through a table of the 256 bit patterns.
cv::Mat unpackBits(const QImage& image)
{
    const BitmapFile::RowUnpacker unpacker(uchar(qRed(image.color(0))), uchar(qRed(image.color(1))),
        image.format() == QImage::Format_MonoLSB);
    cv::Mat out;
    out.allocator = HugePageAllocator::instance();
    out.create(image.height(), image.width(), CV_8UC1);
    for (int y = 0; y < image.height(); ++y)
        unpacker.unpack(image.constScanLine(y), image.width(), out.ptr<uchar>(y));
    return out;
}

// Runs fill on the open target and reports whether all of it arrived. A regular file (or a new one) is
// written beside itself and renamed into place only when complete; a device or a pipe (/dev/stdout,
// /dev/full) cannot be replaced by a rename and is written directly, its flush checked.
bool writeThrough(const QString& path, QString* problem, const std::function<bool(QIODevice&, QString&)>& fill)
{
    const QFileInfo info(path);
    QString why;
    if (info.exists() && !info.isFile()) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            *problem = QStringLiteral("Cannot write %1: %2").arg(path, file.errorString());
            return false;
        }
        const bool filled = fill(file, why);
        const bool flushed = filled && file.flush();
        if (!flushed || file.error() != QFileDevice::NoError) {
            *problem = QStringLiteral("Cannot write %1: %2")
                           .arg(path, file.error() != QFileDevice::NoError ? file.errorString() : why);
            return false;
        }
        file.close();
        if (file.error() != QFileDevice::NoError) {
            *problem = QStringLiteral("Cannot write %1: %2").arg(path, file.errorString());
            return false;
        }
        return true;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *problem = QStringLiteral("Cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    if (!fill(file, why)) {
        file.cancelWriting();
        *problem = QStringLiteral("Cannot write %1: %2").arg(path, why);
        return false;
    }
    if (!file.commit()) {
        *problem = QStringLiteral("Cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}
}

QImage PictureFile::load(const QString& path, QString* problem, bool* unreadable)
{
    if (unreadable)
        *unreadable = false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (unreadable)
            *unreadable = true;
        *problem = QStringLiteral("Cannot read an image from %1: %2").arg(path, file.errorString());
        return QImage();
    }
    if (file.peek(2) == "P4") {
        const QImage bitmap = readBinaryBitmap(file, path, problem, unreadable);
        return bitmap.isNull() ? QImage() : forRoutines(bitmap);
    }
    file.close();
    QImageReader reader(path);
    // A vector drawing is no camera picture, and drawing its text needs a font database that a program
    // without a display does not have: refused before it is drawn.
    const QByteArray kind = reader.format();
    if (kind == "svg" || kind == "svgz") {
        if (unreadable)
            *unreadable = true;
        *problem = QStringLiteral("Cannot use %1: it is a vector drawing (%2), not a picture of pixels")
                       .arg(path, QString::fromLatin1(kind));
        return QImage();
    }
    // The size the file states, read from its header: a picture too large is refused before it is decoded.
    const QSize stated = reader.size();
    if (stated.isValid() && !fits(stated)) {
        *problem = tooLarge(path, stated);
        return QImage();
    }
    QImage image;
    try {
        image = reader.read();
    } catch (const std::bad_alloc&) {
        image = QImage();
    }
    if (image.isNull()) {
        if (unreadable)
            *unreadable = true;
        *problem = QStringLiteral("Cannot read an image from %1: %2").arg(path, reader.errorString());
        return QImage();
    }
    if (!fits(image.size())) {
        *problem = tooLarge(path, image.size());
        return QImage();
    }
    const QImage ready = forRoutines(image);
    if (ready.isNull()) {
        *problem = QStringLiteral("Cannot use %1: there is not enough memory for its %2 x %3 pixels.")
                       .arg(path)
                       .arg(image.width())
                       .arg(image.height());
    }
    return ready;
}

QImage PictureFile::forRoutines(const QImage& image)
{
    if (image.isNull())
        return QImage();
    switch (image.format()) {
    case QImage::Format_Grayscale8:
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
        return image;
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB:
        if (isTwoGreys(image))
            return image; // toMat unpacks the bits itself, much faster than a conversion through 32 bits
        break;
    default:
        break;
    }
    // Palette and 1-bit pictures hold indices, not grey values; 16-bit ones two bytes a channel; and Qt
    // gives grey with alpha as 32-bit colour. All become what their pixels show.
    try {
        if (image.hasAlphaChannel())
            return image.convertToFormat(QImage::Format_ARGB32);
        if (image.allGray())
            return image.convertToFormat(QImage::Format_Grayscale8);
        return image.convertToFormat(QImage::Format_RGB32);
    } catch (const std::bad_alloc&) {
        return QImage();
    }
}

cv::Mat PictureFile::toMat(const QImage& image)
{
    if (image.isNull())
        return cv::Mat();
    if ((image.format() == QImage::Format_Mono || image.format() == QImage::Format_MonoLSB) && isTwoGreys(image))
        return unpackBits(image);
    if (image.format() == QImage::Format_Grayscale8) {
        return cv::Mat(image.height(), image.width(), CV_8UC1, const_cast<uchar*>(image.constBits()),
            size_t(image.bytesPerLine()))
            .clone();
    }
    return Mirabel::QImageToCvMat(image, true);
}

bool PictureFile::save(const QImage& image, const QString& path, QString* problem)
{
    if (image.isNull()) {
        *problem = QStringLiteral("Cannot write %1: there is no picture to write (out of memory?)").arg(path);
        return false;
    }
    const QByteArray format = QFileInfo(path).suffix().toLower().toLatin1();
    return writeThrough(path, problem, [&](QIODevice& device, QString& why) {
        QImageWriter writer(&device, format);
        if (writer.write(image))
            return true;
        why = writer.errorString();
        return false;
    });
}

bool PictureFile::write(const QByteArray& bytes, const QString& path, QString* problem)
{
    return writeThrough(path, problem, [&](QIODevice& device, QString& why) {
        if (device.write(bytes) == bytes.size())
            return true;
        why = device.errorString();
        return false;
    });
}
