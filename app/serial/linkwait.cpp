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

}
