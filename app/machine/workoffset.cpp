/*
 * Reads and writes the camera machine's work offset on a direct exchange, one command and one
 * reply line at a time.
 */
#include "workoffset.h"

#include "directexchange.h"

#include "machinelog.h"

namespace {
bool readValue(DirectExchange& exchange, const QByteArray& command, double* value)
{
    exchange.send(command);
    bool ok = false;
    *value = exchange.readLine(exchange.timeouts().replySilenceMs).trimmed().toDouble(&ok);
    return ok;
}

bool writeStep(DirectExchange& exchange, const QByteArray& command, const char* failure)
{
    exchange.send(command);
    DirectExchange::Reply how = DirectExchange::Reply::Complete;
    const QString reply = exchange.readLine(exchange.timeouts().replySilenceMs, &how);
    // Any complete reply other than "NG" counts as acceptance.
    if (reply == QLatin1String("NG") || how != DirectExchange::Reply::Complete) {
        qCWarning(lcMachine) << failure;
        return false;
    }
    return true;
}
}

bool WorkOffset::read(DirectExchange& exchange, QPointF* offset)
{
    double x = 0, y = 0;
    // Y is not asked for once X fails, and *offset stays untouched on either failure.
    if (!readValue(exchange, "G14\n", &x)) {
        qCWarning(lcMachine) << "Load offset x failed.";
        return false;
    }
    if (!readValue(exchange, "G15\n", &y)) {
        qCWarning(lcMachine) << "Load offset y failed.";
        return false;
    }
    *offset = QPointF(x, y);
    return true;
}

bool WorkOffset::write(DirectExchange& exchange, QPointF offset)
{
    // An offset of 12.5 is sent as "P06,12.50".
    const QByteArray setX = "P06," + QByteArray::number(offset.x(), 'f', 2) + "\n";
    const QByteArray setY = "P07," + QByteArray::number(offset.y(), 'f', 2) + "\n";
    // Short-circuiting stops at the first failed step, so S02 commits only after both values were
    // accepted.
    if (!writeStep(exchange, setX, "Set offset x failed.") || !writeStep(exchange, setY, "Set offset y failed.")
        || !writeStep(exchange, "S02\n", "Set offset y failed."))
        return false;
    qCDebug(lcMachine) << "@ Set Offset Value Success::" << offset;
    return true;
}
