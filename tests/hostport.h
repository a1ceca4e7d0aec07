#pragma once

// The host side of an emulated machine in tests: a real QSerialPort on the emulator's port, with bounded
// blocking reads.

#include <QElapsedTimer>
#include <QSerialPort>
#include <QVector>
#include <functional>

class HostPort {
public:
    explicit HostPort(const QString& location, qint32 baud = 921600)
    {
        port.setPortName(location);
        port.setBaudRate(baud);
    }

    bool open() { return port.open(QIODevice::ReadWrite); }
    void close() { port.close(); }
    QSerialPort& serial() { return port; }

    void write(const QByteArray& bytes)
    {
        port.write(bytes);
        port.waitForBytesWritten(1000);
    }

    // Reads until the predicate holds for what came so far, or until timeoutMs pass. Returns what came.
    QByteArray readUntil(const std::function<bool(const QByteArray&)>& done, int timeoutMs = 3000)
    {
        QByteArray got;
        QElapsedTimer clock;
        clock.start();
        while (!done(got) && clock.elapsed() < timeoutMs) {
            if (port.bytesAvailable() == 0)
                port.waitForReadyRead(int(std::max<qint64>(1, std::min<qint64>(50, timeoutMs - clock.elapsed()))));
            const QByteArray chunk = port.readAll();
            if (!chunk.isEmpty()) {
                got += chunk;
                ++pieces;
                arrivals.push_back(int(chunk.size()));
            }
            if (port.error() != QSerialPort::NoError && port.error() != QSerialPort::TimeoutError) {
                // The last bytes before a hang-up can still be taken after it is reported.
                port.waitForReadyRead(100);
                got += port.readAll();
                break;
            }
        }
        return got;
    }

    QByteArray readLine(int timeoutMs = 3000)
    {
        return readUntil([](const QByteArray& b) { return b.endsWith('\n'); }, timeoutMs);
    }
    QByteArray readBytes(int count, int timeoutMs = 3000)
    {
        return readUntil([count](const QByteArray& b) { return b.size() >= count; }, timeoutMs);
    }
    // Everything that arrives within the given time.
    QByteArray readFor(int ms)
    {
        return readUntil([](const QByteArray&) { return false; }, ms);
    }

    int pieces = 0; // separate arrivals seen by readUntil
    QVector<int> arrivals; // their sizes, in order

private:
    QSerialPort port;
};
