#pragma once

// The logging category of the serial link: lensmark.serial, for the port, discovery and the serial manager.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcSerial)
