/*
 * Reads a binary PBM header and expands packed bit rows to one byte a pixel. readHeader stops at
 * the first fault and records it in the returned header. RowUnpacker builds an eight-byte pattern
 * for every byte value once, so unpack only copies.
 */
#include "bitmapfile.h"

#include <cctype>
#include <cstring>

namespace BitmapFile {

Header readHeader(const std::function<bool(char&)>& next)
{
    Header header;
    const auto fail = [&](HeaderFault fault) {
        header.fault = fault;
        return header;
    };
    char c = 0;
    if (!next(c) || c != 'P' || !next(c) || c != '4')
        return fail(HeaderFault::NotBinaryPbm);
    if (!next(c))
        return fail(HeaderFault::CutShort);
    // One loop reads width, then height; c carries the character after the width on into the
    // height's search.
    for (long long* side : { &header.width, &header.height }) {
        for (;;) { // whitespace and comments before the number
            if (c == '#') {
                while (c != '\n' && c != '\r') {
                    if (!next(c))
                        return fail(HeaderFault::CutShort);
                }
            } else if (!std::isspace(static_cast<unsigned char>(c))) {
                break;
            }
            if (!next(c))
                return fail(HeaderFault::CutShort);
        }
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return fail(HeaderFault::NoSize);
        while (std::isdigit(static_cast<unsigned char>(c))) {
            *side = *side * 10 + (c - '0');
            // Checked after each digit, so the number never passes seven digits and cannot
            // overflow.
            if (*side > kMaxSide)
                return fail(HeaderFault::SideTooLong);
            if (!next(c))
                return fail(HeaderFault::CutShort);
        }
    }
    // That whitespace is already consumed into c, so the next read gives the first row byte.
    if (!std::isspace(static_cast<unsigned char>(c)))
        return fail(HeaderFault::NoEnd);
    if (header.width == 0 || header.height == 0)
        return fail(HeaderFault::Empty);
    return header;
}

RowUnpacker::RowUnpacker(unsigned char zero, unsigned char one, bool lsbFirst)
{
    for (int byte = 0; byte < 256; ++byte) {
        for (int bit = 0; bit < 8; ++bit)
            expand[byte][bit] = (byte >> (lsbFirst ? bit : 7 - bit)) & 1 ? one : zero;
    }
}

void RowUnpacker::unpack(const unsigned char* bits, int width, unsigned char* out) const
{
    // Example: width 13 copies one whole byte's 8 pixels, then the second byte's first 5.
    const int whole = width / 8, rest = width % 8;
    for (int i = 0; i < whole; ++i)
        std::memcpy(out + 8 * i, expand[bits[i]], 8);
    if (rest > 0)
        std::memcpy(out + 8 * whole, expand[bits[whole]], size_t(rest));
}

}
