#pragma once

// The logging categories of the machine library: lensmark.machine for the facade, the behaviors and the
// firmware images, lensmark.serial for the port, discovery and the serial manager.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcMachine)
Q_DECLARE_LOGGING_CATEGORY(lcSerial)
