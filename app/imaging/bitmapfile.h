#pragma once

// A binary PBM ("P4") as both of its readers read it, without Qt: the picture files' reader (a QImage for the
// image routines) and the tool's front (the map tracing walks). The header is "P4", then the width and the
// height, each after whitespace and '#' comments (to the end of their line), then one whitespace character;
// the rows follow, packed eight pixels a byte, the first pixel in the high bit, a set bit black.

#include <functional>

namespace BitmapFile {

// The largest picture any reader takes, in pixels: 8192 x 8192.
constexpr long long kMaxPixels = 8192LL * 8192LL;
// A header stating a side beyond this is refused while it is read, before the number can grow further.
constexpr long long kMaxSide = 1000000;

enum class HeaderFault {
    None,
    NotBinaryPbm, // the file does not start with "P4"
    CutShort, // the file ends inside the header
    NoSize, // no width and height where they belong
    SideTooLong, // a side of more than kMaxSide
    NoEnd, // no whitespace after the height
    Empty, // a side of 0
};

struct Header {
    long long width = 0, height = 0;
    HeaderFault fault = HeaderFault::None;
    long long pixels() const { return width * height; }
    long long rowBytes() const { return (width + 7) / 8; }
};

// The header read through next, which gives one character and false at the file's end; on return the next
// character is the first of the rows. The size is not checked against kMaxPixels: that is the caller's words.
Header readHeader(const std::function<bool(char&)>& next);

// Rows of bits written out as one byte a pixel: clear bits as zero, set bits as one (the high bit first, or
// the low bit first for lsbFirst), through a table of the 256 bit patterns.
class RowUnpacker {
public:
    RowUnpacker(unsigned char zero, unsigned char one, bool lsbFirst = false);
    void unpack(const unsigned char* bits, int width, unsigned char* out) const;

private:
    unsigned char expand[256][8];
};

}
