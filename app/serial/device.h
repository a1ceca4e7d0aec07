#pragma once

// The machine's serial port. A fatal port error is recorded rather than acted on inside the error signal,
// and the port is closed at the next guarded read or write; closing clears what identification learned,
// so a closed Device never carries a stale machine name or firmware version.

#include <QSerialPort>
#include <QSerialPortInfo>
#include <QVersionNumber>

class Device : public QSerialPort {
    Q_OBJECT
public:
    Device(const QSerialPortInfo& info, QObject* parent);
    ~Device() override;

    // Opens the port; a failure is left to the caller to report, with QSerialPort's error and text.
    bool open(OpenMode mode) override;
    void close() override;

    // Guarded traffic: on a port that has had a fatal error these close it and return nothing.
    QByteArray read(qint64 maxSize);
    QByteArray readAll();
    qint64 write(const char* data);
    // Any bytes, zero bytes included.
    qint64 write(const QByteArray& data);
    using QSerialPort::write;

    QString machineName() const { return m_machineName; }
    void setMachineName(const QString& name) { m_machineName = name; }
    QString firmwareVersion() const { return m_firmwareVersion; }
    void setFirmwareVersion(const QString& text);
    QVersionNumber firmwareVersionNumber() const { return m_firmwareVersionNumber; }

    bool hasFatalError() const { return fatalErrorOccurred; }

public slots:
    void onErrorOccurred(QSerialPort::SerialPortError error);

private:
    bool hasHungUp() const;

    bool fatalErrorOccurred = false;
    QString m_machineName;
    QString m_firmwareVersion;
    QVersionNumber m_firmwareVersionNumber;
    bool hangUpReported = false;
    bool opening = false;
};
