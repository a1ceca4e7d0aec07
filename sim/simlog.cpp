/*
 * Defines the emulator's logging category that simlog.h declares.
 */
#include "simlog.h"

Q_LOGGING_CATEGORY(lcSim, "lensmark.sim")
