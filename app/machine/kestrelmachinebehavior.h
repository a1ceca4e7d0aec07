#pragma once

// The behavior of the camera machine: a command-mode switch brackets every direct exchange (capture here),
// status polling sleeps while command mode is off, every G-code job ends with a "G30" line, and the start-up
// check compares the firmware's major.minor with 1.1.

#include "machinebehavior.h"

class KestrelMachineBehavior : public MachineBehavior {
    Q_OBJECT
public:
    explicit KestrelMachineBehavior(Device* device);

    int checkMachine() override;
    void configureSerialManager() override;

    // How long a reply may go without a byte before it is given up (the machine is there but silent).
    void setReplyTimeout(int ms) { replyTimeoutMs = ms; }

    // Largest frame accepted; a count above it is refused.
    static constexpr qint64 kMaxFrameBytes = 16 * 1024 * 1024;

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
    void drain();

    char commandModeOffChar;
    char commandModeOnChar;
    int commandMode = 0;
    int replyTimeoutMs = 3000;
};
