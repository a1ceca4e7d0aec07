#include "machinedebug.h"

#include <QTime>

MachineDebug* MachineDebug::instance()
{
    // Created on first use and never deleted: it lives until the process ends.
    static MachineDebug* hub = new MachineDebug;
    return hub;
}

void MachineDebug::logConsole(const QString&) { }
void MachineDebug::logRead(const QString&) { }
void MachineDebug::logWrite(const QString&) { }
void MachineDebug::logStatus(const QString&, const QString&) { }
void MachineDebug::logUpdate() { }

void MachineDebug::append(QStringList& log, const QString& text)
{
    if (!enabled)
        return;
    log.prepend(text);
    if (log.size() > kLogLimit)
        log.removeLast();
}

void MachineDebug::appendConsoleLog(const QString& text) { append(m_consoleLog, text); }
void MachineDebug::appendReadLog(const QString& text) { append(m_readLog, text); }
void MachineDebug::appendWriteLog(const QString& text) { append(m_writeLog, text); }

void MachineDebug::setStatusValue(const QString& key, const QString& value)
{
    if (enabled)
        statusValues.insert(key, value);
}

void MachineDebug::publish()
{
    if (!enabled)
        return;
    emit updateConsole();
    emit updateReadWriteConsole();
    QStringList lines;
    lines << QStringLiteral("[update :") + QTime::currentTime().toString(QStringLiteral("HH:mm:ss:zzz"))
            + QStringLiteral("]");
    for (auto it = statusValues.cbegin(); it != statusValues.cend(); ++it)
        lines << it.key() + QStringLiteral(" \t ") + it.value();
    emit updateStatus(lines);
}

void MachineDebug::clearLogs()
{
    m_consoleLog.clear();
    m_writeLog.clear();
    m_readLog.clear();
}
