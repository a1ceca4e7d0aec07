#pragma once

// The vocabulary of the serial link shared by discovery, the serial manager and the behaviors: the
// flow-control and command-mode bytes, the port descriptions the machines' drivers report, how received
// bytes become text, and the command-mode switch that brackets every direct exchange with the camera machine.

#include <QByteArray>
#include <QString>

class QSerialPort;

namespace Protocol {

// Flow control: the machine grants buffer space with READY; the host asks for a grant with REQUEST_READY.
constexpr char Ready = 0x12;
constexpr char RequestReady = 0x14;
// The camera machine's command mode: on for streaming and polling, off for direct commands; each switch is
// acknowledged with Ack.
constexpr char CommandModeOn = 0x11;
constexpr char CommandModeOff = 0x13;
constexpr char Ack = 0x06;

// Port descriptions reported by the machines' USB drivers.
inline QString virtualComPortDescription() { return QStringLiteral("STMicroelectronics Virtual COM Port"); }
inline QString usbSerialPortDescription() { return QStringLiteral("USB Serial Port"); }

// Received bytes as text: UTF-8 up to the first zero byte.
QString textOf(const QByteArray& bytes);

// Switches the camera machine's command mode: writes the switch byte, then reads until the acknowledgement
// arrives or waitMs pass. Every other byte read on the way (a status line owed from polling, a READY grant)
// is appended to others when given, and dropped otherwise. Returns whether the acknowledgement came.
bool switchCommandMode(QSerialPort* port, bool on, int waitMs, QByteArray* others);

}
