#pragma once

// Reading a machine's identification reply: "# <name> <major.minor>" from the machines on a virtual COM
// port, "# KestrelLaser <x.y.z>" from the camera machine. The result is always a name of the fixed list.

#include <QByteArray>
#include <QString>

struct Identification {
    bool found = false;
    QString machineName;
    QString firmwareVersion;
};

Identification identifyVirtualComReply(const QByteArray& bytes);
Identification identifyUsbSerialReply(const QByteArray& bytes);
