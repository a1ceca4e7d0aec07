#pragma once

// Collects what goes to Qt's message log while it lives, so that a test can check which lines were
// written and how often. Thread-safe: the worker thread logs too.

#include <QStringList>
#include <QtGlobal>
#include <mutex>

class LogCapture {
public:
    LogCapture()
    {
        current() = this;
        previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(previous);
        current() = nullptr;
    }

    QStringList lines() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return captured;
    }
    int count(const QString& text) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const QString& line : captured)
            n += line.contains(text);
        return n;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        captured.clear();
    }

private:
    static LogCapture*& current()
    {
        static LogCapture* capture = nullptr;
        return capture;
    }
    static void handler(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        if (LogCapture* capture = current()) {
            std::lock_guard<std::mutex> lock(capture->mutex);
            capture->captured << message;
        }
    }

    mutable std::mutex mutex;
    QStringList captured;
    QtMessageHandler previous = nullptr;
};
