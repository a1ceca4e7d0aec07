#pragma once

// Pictures and outline files as the image commands read and write them. Reading looks at a file's stated
// size before decoding it (a small compressed file can unpack to gigabytes), and brings every pixel format
// Qt loads (palette, 1-bit, 16-bit, grey with alpha) to one the image routines take, with the colours the
// file shows rather than palette indices. Writing goes through a temporary file that replaces the target
// only when everything was written, so a failed write is reported and leaves no half picture behind.

#include "bitmapfile.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <opencv2/core.hpp>

class PictureFile {
public:
    // The largest picture read, in pixels: 8192 x 8192. Four times the largest sensor of a usual camera; a
    // picture that size takes 256 MB as 32-bit pixels before any routine has made its own copies.
    static constexpr qint64 kMaxPixels = BitmapFile::kMaxPixels;

    // The picture in path, in a form the routines take: a 1-bit picture of two greys as it is (toMat unpacks
    // it), Format_Grayscale8 when every pixel is grey and there is no alpha, else Format_ARGB32 (with alpha)
    // or Format_RGB32. A null image on failure, with problem
    // set to a sentence naming the file and the reason; unreadable is set when the file cannot be opened or
    // holds no picture Qt can decode (and left false for a picture refused for its size or for memory).
    static QImage load(const QString& path, QString* problem, bool* unreadable = nullptr);
    // The conversion load applies, for a picture already in memory. Null when the conversion could not
    // allocate its pixels.
    static QImage forRoutines(const QImage& image);
    // A matrix owning its pixels: one channel for a grey or two-grey picture, else as Mirabel converts. Empty
    // on failure.
    static cv::Mat toMat(const QImage& image);

    // Writes a picture in the format its suffix names. False with problem set when it could not.
    static bool save(const QImage& image, const QString& path, QString* problem);
    // Writes bytes to path. False with problem set when they could not all be written.
    static bool write(const QByteArray& bytes, const QString& path, QString* problem);
};
