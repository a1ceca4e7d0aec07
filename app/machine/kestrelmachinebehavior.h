#pragma once

// The behavior of the camera machine: a command-mode switch brackets every direct exchange (capture, the
// work offset, the firmware download), status polling sleeps while command mode is off, every G-code job ends
// with a "G30" line, and the start-up check compares the firmware's major.minor with 1.1. Whatever an
// exchange reads that belongs to polling (an owed status line, a READY grant) is handed to the serial
// manager, so polling's state stays true.

#include "machinebehavior.h"

class KestrelMachineBehavior : public MachineBehavior {
    Q_OBJECT
public:
    explicit KestrelMachineBehavior(Device* device);

    // The camera machine's link: grants of 256 characters into an input buffer of four grants.
    static constexpr int kGrantBytes = 256;
    static constexpr int kInputBufferBytes = 1024;

    int checkMachine() override;
    void configureSerialManager() override;

public slots:
    void start() override;
    void update() override;
    void executeGCode(QString gcode) override;
    void captureRequest() override;
    void loadMachineConfig() override;
    void setMachineConfig(MachineConfig config) override;
    void firmwareUpdate() override;
    // Image files used in place of the ones carried in the program's resources; empty: the resource.
    void setFirmwareImages(QString stmPath, QString espPath);

public:
    bool updateStmFirmware();
    bool updateEspFirmware();
    static QString stmFirmwarePath();
    static QString espFirmwarePath();

protected:
    void setCommandMode(bool on);
    QString readReplyLine();
    QString readReplyField();

private:
    // A reply line; *silent tells a machine that said nothing for silenceMs from an empty line.
    QString readReplyUntil(char delimiter, int silenceMs, bool* silent = nullptr);
    // Writes, waits until every byte has left (reporting progress for image bytes), then reads the reply line
    // within the firmware reply bound. False when the machine refused ("NG") or stayed silent; the failure
    // text, if any, is logged.
    bool firmwareExchange(const QByteArray& bytes, bool imageBytes, const char* failure);
    bool firmwareReply(const char* failure);
    bool writeAll(const QByteArray& bytes, bool imageBytes);
    void reportProgress();
    bool failedDownload();
    bool writeOffsetValue(const QByteArray& command, const char* failure);
    bool waitForData(int ms);
    QByteArray readFrame(qint64 count);
    void drain();

    char commandModeOffChar;
    char commandModeOnChar;
    int commandMode = 0;
    QString stmImage;
    QString espImage;
    qint64 progressSent = 0;
    qint64 progressTotal = 0;
    qint64 progressReported = 0;
};
