#pragma once

// The logging category of the machine library: lensmark.machine for the facade, the behaviors and the
// firmware images (the serial link has its own, lensmark.serial).

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcMachine)
