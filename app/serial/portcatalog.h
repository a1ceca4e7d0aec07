#pragma once

// The serial ports discovery may try: the system's ports plus extra ones registered at start-up (the
// emulator's pseudo-terminal, or a port named on the command line with the description its driver would
// report). Extra ports are registered before the worker thread exists, so no lock guards them.

#include <QList>
#include <QString>

struct PortEntry {
    QString location; // what QSerialPort::setPortName takes: a system location or a path
    QString description;
};

class PortCatalog {
public:
    static QList<PortEntry> availablePorts();
    static void addExtraPort(const QString& location, const QString& description);
    static void clearExtraPorts();
    // Whether the system's own ports are listed (on by default).
    static void setSystemPortsListed(bool on);
};
