#pragma once

// A mark left on disk while a firmware download is under way and taken away when it has ended, so that a
// download cut short (the process stopped or killed mid-image) is known afterwards: a controller left in its
// download takes whatever comes as image bytes and answers nothing else, and the next look for the machine
// can say why it finds none and what to do. One mark per user, beside the application's data.

#include <QDateTime>
#include <QString>

class DownloadMark {
public:
    // The mark's file: $XDG_DATA_HOME/Lensmark/firmware-download-under-way on Linux.
    static QString path();
    // Made before the first image byte goes out. False when it cannot be written (the download still may go).
    static bool set();
    // Taken away once the download has ended, well or with the machine's refusal.
    static void clear();
    // When the download that was cut short began; invalid when no mark is there.
    static QDateTime left();
    // What to tell the operator who finds no machine while a mark is there; empty without a mark.
    static QString advice();
};
