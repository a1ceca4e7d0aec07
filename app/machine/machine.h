#pragma once

// The one object through which the user interface talks to the machine. Lives in the GUI thread.

#include "machinefamily.h"

#include <QImage>
#include <QObject>

class Machine : public QObject {
    Q_OBJECT
public:
    Machine();
    ~Machine() override;

    bool isConnected() const { return family != MachineFamily::None; }
    MachineFamily machineFamily() const { return family; }

signals:
    void capture();
    void captured(QImage);
    void connected();
    void disconnected();

private:
    MachineFamily family = MachineFamily::None;
};
