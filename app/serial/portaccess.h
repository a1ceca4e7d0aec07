#pragma once

// Whether a serial port can be opened, and if not why, in words an operator can act on: QSerialPort's error,
// a port held by another program told apart from one the user may not open, and for the latter on Linux the
// group to join.

#include <QSerialPort>
#include <QString>

namespace PortAccess {

// The reason from the facts alone: QSerialPort's error and its text, whether the file system denies this
// user the device (accessDenied), and the group that owns the device file when the fix is to join it (empty:
// no fix is told).
QString failureReason(QSerialPort::SerialPortError error, const QString& errorText, bool accessDenied,
    const QString& owningGroup, const QString& location);

// The reason for a port that has just failed to open at location, with what the file system says about it.
QString failureReason(const QSerialPort& port, const QString& location);

// The group that owns the file at location (the device behind a link), by name; empty if it cannot be told.
QString owningGroup(const QString& location);

// Opens the port read and write for a moment and closes it again: empty when it opened, else the reason.
QString probe(const QString& location);

}
