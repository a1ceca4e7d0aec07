#pragma once

// The logging category of the machine emulator: lensmark.sim.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcSim)
