#pragma once

// The process-wide collection point for diagnostics about the serial link: a console log, logs of the bytes
// read and written, and a table of named status values. It displays nothing; the debug console reads it.

#include <QMap>
#include <QObject>
#include <QStringList>

class MachineDebug : public QObject {
    Q_OBJECT
public:
    static MachineDebug* instance();

    // The calls the serial link makes. In this configuration they record nothing: the link runs on the
    // worker thread and the hub lives in the GUI thread.
    static void logConsole(const QString& text);
    static void logRead(const QString& text);
    static void logWrite(const QString& text);
    static void logStatus(const QString& key, const QString& value);
    static void logUpdate();

    void setEnabled(bool on) { enabled = on; }
    bool isEnabled() const { return enabled; }
    void appendConsoleLog(const QString& text);
    void appendReadLog(const QString& text);
    void appendWriteLog(const QString& text);
    void setStatusValue(const QString& key, const QString& value);
    void publish();
    QStringList consoleLog() const { return m_consoleLog; }
    QStringList writeLog() const { return m_writeLog; }
    QStringList readLog() const { return m_readLog; }
    void clearLogs();

    static constexpr int kLogLimit = 32;

signals:
    void showConsole(QString);
    void updateStatus(QStringList);
    void updateConsole();
    void updateReadWriteConsole();

private:
    MachineDebug() = default;
    void append(QStringList& log, const QString& text);

    QStringList m_consoleLog;
    QStringList m_writeLog;
    QStringList m_readLog;
    bool enabled = false;
    QMap<QString, QString> statusValues;
};
