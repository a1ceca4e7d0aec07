#pragma once

// A raster engraving as programs that engrave pictures are written: rows 0.1 mm apart, burnt back and forth,
// each row a run of short G1 moves whose S follows the picture's grey (S0 where it is white), and a G0 step
// to the next row. The same text for the same arguments, so that tests and benchmarks compare like with like.
// And lines that cross each other everywhere, which no drawing can merge.

#include <QByteArray>
#include <QString>
#include <cstdio>
#include <cmath>

namespace rasterprogram {

// Burning lines between points scattered over the work area: every line crosses hundreds of others, which no
// drawing can merge, so that a large number of them takes far longer to draw than any bound a test sets. The
// same text for the same count.
inline QString crossingLines(int lines)
{
    QByteArray text("G90 G21\nM3 S500\n");
    text.reserve(lines * 20);
    quint32 state = 12345;
    const auto next = [&state](int range) {
        state = state * 1664525u + 1013904223u;
        return int((state >> 8) % quint32(range));
    };
    char line[40];
    for (int i = 0; i < lines; ++i) {
        std::snprintf(line, sizeof line, "G1 X%d.%d Y%d.%d\n", next(300), next(10), next(198), next(10));
        text += line;
    }
    return QString::fromLatin1(text);
}


// About `lines` lines over a width x height mm rectangle whose bottom-left corner is at (left, bottom).
inline QString make(int lines, double left = 20, double bottom = 20, double width = 150, double height = 100)
{
    const int rows = std::max(1, int(std::lround(height / 0.1)));
    const int perRow = std::max(1, lines / rows - 1);
    const double step = width / perRow;
    QString text;
    text.reserve(lines * 18);
    text += QStringLiteral("G90 G21\nM4 S0\nG0 X%1 Y%2\n").arg(left).arg(bottom);
    for (int r = 0; r < rows; ++r) {
        const double y = bottom + r * 0.1;
        if (r > 0)
            text += QStringLiteral("G0 Y%1\n").arg(y, 0, 'f', 2);
        const bool forward = r % 2 == 0;
        for (int k = 1; k <= perRow; ++k) {
            const int column = forward ? k : perRow - k;
            const double x = left + column * step;
            // A picture of rings and a white band: grey levels, with white stretches the head crosses unlit.
            const double u = (x - left) / width - 0.5, v = (y - bottom) / height - 0.5;
            const double grey = 0.5 + 0.5 * std::cos(40 * std::hypot(u, v));
            const int s = std::abs(v) < 0.05 || grey < 0.2 ? 0 : int(std::lround(1000 * grey));
            text += QStringLiteral("G1 X%1 S%2\n").arg(x, 0, 'f', 3).arg(s);
        }
    }
    text += QStringLiteral("M5\nG0 X0 Y0\n");
    return text;
}

}
