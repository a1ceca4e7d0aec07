#pragma once

// One line from the machine read by the status grammar: flag letters, the head position and the firmware
// version, or a console line, or a line to ignore. Reading changes nothing; the serial manager applies what
// a line says to its report.

#include <QString>

struct StatusLine {
    enum Kind { Report, Console, Ignored };
    Kind kind = Report;
    bool exception = false; // "!" without "R": the machine dropped the job
    // Letters present in the line; N, E and U only ever set their flags, the others set or clear theirs.
    bool badNumberError = false; // N
    bool commandLetterError = false; // E
    bool unsupportedError = false; // U
    bool bufferOverflow = false; // B
    bool transmissionError = false; // T
    bool powerOff = false; // P
    bool limitHit = false; // L
    bool stopRequest = false; // R
    bool doorOpen = false; // D
    bool chillerOff = false; // C
    bool hasX = false;
    bool hasY = false;
    bool hasVersion = false;
    double x = 0.0; // text that is no number reads as 0.0
    double y = 0.0;
    QString version;
};

StatusLine decodeStatusLine(const QString& line);
