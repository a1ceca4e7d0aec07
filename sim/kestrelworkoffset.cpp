/*
 * Keeps a committed and a pending work offset: "P06"/"P07" change only the pending pair, "S02"
 * copies it into the committed one that "G14"/"G15" read back.
 */
#include "kestrelworkoffset.h"

KestrelWorkOffset::KestrelWorkOffset(Machine m)
    : KestrelExchange(std::move(m))
{
}

void KestrelWorkOffset::setOffset(double x, double y)
{
    offsetX = pendingX = x;
    offsetY = pendingY = y;
}

bool KestrelWorkOffset::handle(const QString& command, const QString& line)
{
    if (command == QLatin1String("G14")) {
        // Read back with two decimals: an X offset of 3.5 replies "3.50".
        reply(KestrelStep::OffsetReadX, QByteArray::number(offsetX, 'f', 2) + "\n");
    } else if (command == QLatin1String("G15")) {
        reply(KestrelStep::OffsetReadY, QByteArray::number(offsetY, 'f', 2) + "\n");
    } else if (command == QLatin1String("P06") || command == QLatin1String("P07")) {
        const bool isX = command == QLatin1String("P06");
        const KestrelStep step = isX ? KestrelStep::OffsetSetX : KestrelStep::OffsetSetY;
        bool ok = false;
        // Everything after the first comma is parsed; a failing value or a refused step leaves the
        // pending value and replies NG.
        const double value = line.section(',', 1).toDouble(&ok);
        if (ok && !refused(step))
            (isX ? pendingX : pendingY) = value;
        reply(step, "OK\n", ok);
    } else if (command == QLatin1String("S02")) {
        if (!refused(KestrelStep::OffsetCommit)) {
            offsetX = pendingX;
            offsetY = pendingY;
        }
        reply(KestrelStep::OffsetCommit, "OK\n");
    } else {
        return false;
    }
    return true;
}
