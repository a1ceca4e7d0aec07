#pragma once

// The process-wide collection point for diagnostics about the serial link: a console log, logs of the bytes
// read and written, and a table of named status values. It displays nothing; the debug console reads it.
//
// The serial link reports from the worker thread through the static entry points; the hub lives in the
// thread that first asked for it (the GUI thread, through the console). Its data is guarded by a lock, and
// publishing is passed to the hub's thread as a queued call, at most 20 times a second however often the
// link polls, and only when a log or a status value has changed since the last publication: an idle link
// polls all the time and changes a value about once a second. With recording off an entry point is one
// atomic load.

#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <atomic>
#include <mutex>

class MachineDebug : public QObject {
    Q_OBJECT
public:
    static MachineDebug* instance();

    // The calls the serial link makes, from any thread. They record only while recording is on; they never
    // create the hub.
    static void logConsole(const QString& text);
    static void logRead(const QString& text);
    static void logWrite(const QString& text);
    static void logStatus(const QString& key, const QString& value);
    static void logUpdate();
    // True while a hub exists and records: callers may skip building a text nobody keeps.
    static bool recording();

    void setEnabled(bool on) { enabled = on; }
    bool isEnabled() const { return enabled; }
    void appendConsoleLog(const QString& text);
    void appendReadLog(const QString& text);
    void appendWriteLog(const QString& text);
    void setStatusValue(const QString& key, const QString& value);
    void publish();
    QStringList consoleLog() const;
    QStringList writeLog() const;
    QStringList readLog() const;
    void clearLogs();

    static constexpr int kLogLimit = 32;
    static constexpr int kPublishIntervalMs = 50; // at most 20 publications a second from the link

signals:
    void showConsole(QString);
    void updateStatus(QStringList);
    void updateConsole();
    void updateReadWriteConsole();

private:
    MachineDebug();
    void append(QStringList& log, const QString& text);
    void requestPublish();

    mutable std::mutex lock;
    QStringList m_consoleLog;
    QStringList m_writeLog;
    QStringList m_readLog;
    std::atomic<bool> enabled { false };
    QMap<QString, QString> statusValues;

    // Coalescing of the link's publication requests.
    std::atomic<bool> publishQueued { false };
    QElapsedTimer sincePublish; // guarded by lock
    bool published = false; // guarded by lock
    bool changed = false; // since the last publication; guarded by lock
};
