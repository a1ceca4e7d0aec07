#pragma once

// The decoded content of the machine's status replies, kept by the serial manager.

#include <QString>

struct StatusReport {
    bool ready = true; // no job in progress
    bool paused = false; // the line queue is paused
    bool bufferOverflow = false; // "B"
    bool transmissionError = false; // "T"
    bool badNumberError = false; // "N", sticky
    bool commandLetterError = false; // "E", sticky
    bool unsupportedError = false; // "U", sticky
    bool powerOff = false; // "P"
    bool limitHit = false; // "L"
    bool stopRequest = false; // "R"
    bool doorOpen = false; // "D"
    bool chillerOff = false; // "C"
    double x = 0.0;
    double y = 0.0;
    QString version;
    QString note;
};
