#pragma once

// The serial ports discovery may try: the system's ports plus extra ones registered at start-up (the
// emulator's pseudo-terminal, or a port named on the command line with the description its driver would
// report). The product registers extra ports before the worker thread exists; tests also plug ports in and
// clear them while discovery runs, so the list is guarded by a lock.

#include <QList>
#include <QString>

struct PortEntry {
    QString location; // what QSerialPort::setPortName takes: a system location or a path
    QString description; // what discovery matches: the driver's own, or the one the USB IDs stand for
    QString systemDescription = {}; // what the system reported, as it reported it
    QString classifiedBy = {}; // "description", "USB IDs", "given" (an extra port) or "" (neither scan)
    bool hasUsbIds = false;
    quint16 vendorId = 0;
    quint16 productId = 0;
};

// How a system port is taken. The Windows drivers' descriptions are matched as they are. Elsewhere the same
// adapters are described differently ("FT232R USB UART", "STM32 Virtual ComPort"), so a port whose
// description matches neither is classified by its USB IDs: FTDI's vendor 0403 is the camera machine's
// adapter ("USB Serial Port", as Windows describes every FTDI port), 0483:5740 the older family's
// ("STMicroelectronics Virtual COM Port").
PortEntry classifyPort(const QString& location, const QString& systemDescription, bool hasUsbIds, quint16 vendorId,
    quint16 productId);

class PortCatalog {
public:
    static QList<PortEntry> availablePorts();
    static void addExtraPort(const QString& location, const QString& description);
    static void clearExtraPorts();
    // Whether the system's own ports are listed (on by default).
    static void setSystemPortsListed(bool on);
};
