#pragma once

// Bounded waits on the port that give way to a stop request. Every blocking wait of the worker thread goes
// through here, in short slices, so that closing the program ends a 30 s announcement wait or a frame
// transfer within moments instead of when the wait runs out.

#include <QtGlobal>

class QIODevice;

namespace LinkWait {

// Whether the thread running the wait has been asked to stop (QThread::requestInterruption).
bool interrupted();

// Like QIODevice::waitForReadyRead and waitForBytesWritten, but ending early when the thread is asked to
// stop; false then, as on a timeout.
bool readyRead(QIODevice* device, int ms);
bool bytesWritten(QIODevice* device, int ms);

// Reads and drops what the device is still sending until it has gone quietMs without a byte, for at most
// limitMs in all. True when it went quiet; false when it was still sending at the limit, on a stop request,
// or when the device closed or failed. dropped, when given, counts the bytes thrown away.
bool untilQuiet(QIODevice* device, int quietMs, int limitMs, qint64* dropped = nullptr);

}
