#pragma once

// The behavior of the camera machine: a command-mode switch brackets every direct exchange (capture here),
// status polling sleeps while command mode is off, every G-code job ends with a "G30" line, and the start-up
// check compares the firmware's major.minor with 1.1. Whatever an exchange reads that belongs to polling (an
// owed status line, a READY grant) is handed to the serial manager, so polling's state stays true.

#include "machinebehavior.h"

class KestrelMachineBehavior : public MachineBehavior {
    Q_OBJECT
public:
    explicit KestrelMachineBehavior(Device* device);

    int checkMachine() override;
    void configureSerialManager() override;

public slots:
    void start() override;
    void update() override;
    void executeGCode(QString gcode) override;
    void captureRequest() override;

protected:
    void setCommandMode(bool on);
    QString readReplyLine();
    QString readReplyField();

private:
    QString readReplyUntil(char delimiter);
    bool waitForData(int ms);
    QByteArray readFrame(qint64 count);
    void drain();

    char commandModeOffChar;
    char commandModeOnChar;
    int commandMode = 0;
};
