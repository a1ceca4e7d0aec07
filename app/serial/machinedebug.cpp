#include "machinedebug.h"

#include <QMetaObject>
#include <QTime>
#include <QTimer>
#include <algorithm>

namespace {
std::atomic<MachineDebug*> theHub { nullptr };

MachineDebug* recordingHub()
{
    MachineDebug* hub = theHub.load(std::memory_order_acquire);
    return hub && hub->isEnabled() ? hub : nullptr;
}
}

MachineDebug::MachineDebug() = default;

MachineDebug* MachineDebug::instance()
{
    // Created on first use and never deleted: it lives until the process ends.
    static MachineDebug* hub = [] {
        auto* created = new MachineDebug;
        theHub.store(created, std::memory_order_release);
        return created;
    }();
    return hub;
}

bool MachineDebug::recording() { return recordingHub() != nullptr; }

void MachineDebug::logConsole(const QString& text)
{
    if (MachineDebug* hub = recordingHub())
        hub->appendConsoleLog(text);
}

void MachineDebug::logRead(const QString& text)
{
    if (MachineDebug* hub = recordingHub())
        hub->appendReadLog(text);
}

void MachineDebug::logWrite(const QString& text)
{
    if (MachineDebug* hub = recordingHub())
        hub->appendWriteLog(text);
}

void MachineDebug::logStatus(const QString& key, const QString& value)
{
    if (MachineDebug* hub = recordingHub())
        hub->setStatusValue(key, value);
}

void MachineDebug::logUpdate()
{
    if (MachineDebug* hub = recordingHub())
        hub->requestPublish();
}

// One queued publication at a time, and none sooner than 50 ms after the last: the console redraws three
// text views for each, and the link polls every 5 ms. A request inside the 50 ms is held for the rest of
// them, so the last state is always shown. A request with nothing new to show is dropped; the link asks
// again at its next poll step, so a change made after this look is shown by the next request.
void MachineDebug::requestPublish()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!changed)
            return;
    }
    if (publishQueued.exchange(true))
        return;
    qint64 wait = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (published && sincePublish.isValid())
            wait = std::max<qint64>(0, kPublishIntervalMs - sincePublish.elapsed());
    }
    QMetaObject::invokeMethod(
        this,
        [this, wait] {
            QTimer::singleShot(int(wait), this, [this] {
                publishQueued = false;
                publish();
            });
        },
        Qt::QueuedConnection);
}

void MachineDebug::append(QStringList& log, const QString& text)
{
    if (!enabled)
        return;
    std::lock_guard<std::mutex> guard(lock);
    log.prepend(text);
    if (log.size() > kLogLimit)
        log.removeLast();
    changed = true;
}

void MachineDebug::appendConsoleLog(const QString& text) { append(m_consoleLog, text); }
void MachineDebug::appendReadLog(const QString& text) { append(m_readLog, text); }
void MachineDebug::appendWriteLog(const QString& text) { append(m_writeLog, text); }

void MachineDebug::setStatusValue(const QString& key, const QString& value)
{
    if (!enabled)
        return;
    std::lock_guard<std::mutex> guard(lock);
    auto it = statusValues.find(key);
    if (it == statusValues.end()) {
        statusValues.insert(key, value);
        changed = true;
    } else if (it.value() != value) {
        it.value() = value;
        changed = true;
    }
}

void MachineDebug::publish()
{
    if (!enabled)
        return;
    QStringList lines;
    lines << QStringLiteral("[update :") + QTime::currentTime().toString(QStringLiteral("HH:mm:ss:zzz"))
            + QStringLiteral("]");
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = statusValues.cbegin(); it != statusValues.cend(); ++it)
            lines << it.key() + QStringLiteral(" \t ") + it.value();
        sincePublish.start();
        published = true;
        changed = false;
    }
    emit updateConsole();
    emit updateReadWriteConsole();
    emit updateStatus(lines);
}

QStringList MachineDebug::consoleLog() const
{
    std::lock_guard<std::mutex> guard(lock);
    return m_consoleLog;
}

QStringList MachineDebug::writeLog() const
{
    std::lock_guard<std::mutex> guard(lock);
    return m_writeLog;
}

QStringList MachineDebug::readLog() const
{
    std::lock_guard<std::mutex> guard(lock);
    return m_readLog;
}

void MachineDebug::clearLogs()
{
    std::lock_guard<std::mutex> guard(lock);
    if (!m_consoleLog.isEmpty() || !m_writeLog.isEmpty() || !m_readLog.isEmpty())
        changed = true;
    m_consoleLog.clear();
    m_writeLog.clear();
    m_readLog.clear();
}
