#include "linkwait.h"

#include <QElapsedTimer>
#include <QIODevice>
#include <QThread>
#include <algorithm>

namespace {
// Longest single wait: how late a stop request may be seen.
constexpr int kSliceMs = 20;

template <typename Wait> bool sliced(QIODevice* device, int ms, Wait wait)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (LinkWait::interrupted() || !device->isOpen())
            return false;
        const qint64 left = ms - clock.elapsed();
        const int slice = int(std::max<qint64>(0, std::min<qint64>(kSliceMs, left)));
        QElapsedTimer sliceClock;
        sliceClock.start();
        if (wait(slice))
            return true;
        // A wait that gives up well before its time ran out met an error (a port that hung up, say): waiting
        // on would only spin.
        if (clock.elapsed() >= ms || sliceClock.elapsed() < slice / 2)
            return false;
    }
}
}

namespace LinkWait {

bool interrupted()
{
    QThread* thread = QThread::currentThread();
    return thread && thread->isInterruptionRequested();
}

bool readyRead(QIODevice* device, int ms)
{
    return sliced(device, ms, [device](int slice) { return device->waitForReadyRead(slice); });
}

bool bytesWritten(QIODevice* device, int ms)
{
    if (device->bytesToWrite() == 0)
        return false; // nothing to wait for, as with QIODevice::waitForBytesWritten
    return sliced(device, ms, [device](int slice) { return device->waitForBytesWritten(slice); });
}

bool untilQuiet(QIODevice* device, int quietMs, int limitMs, qint64* dropped)
{
    QElapsedTimer total;
    total.start();
    QElapsedTimer silence;
    silence.start();
    for (;;) {
        if (device->bytesAvailable() > 0) {
            const qint64 n = device->skip(device->bytesAvailable());
            if (dropped && n > 0)
                *dropped += n;
            silence.restart();
        }
        const qint64 quietLeft = quietMs - silence.elapsed();
        if (quietLeft <= 0)
            return true;
        const qint64 totalLeft = limitMs - total.elapsed();
        if (totalLeft <= 0)
            return false;
        if (readyRead(device, int(std::min(quietLeft, totalLeft))))
            continue;
        // No byte: either the quiet time has run out (seen above on the next turn) or the wait gave up
        // early, on a stop request or a port that failed; waiting on would only spin.
        if (interrupted() || !device->isOpen())
            return false;
        if (silence.elapsed() < quietMs && total.elapsed() < limitMs && device->bytesAvailable() == 0)
            return false;
    }
}

}
