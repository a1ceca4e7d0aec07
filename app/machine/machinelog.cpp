/*
 * Defines the machine library's logging category, shared by its sources.
 */
#include "machinelog.h"

Q_LOGGING_CATEGORY(lcMachine, "lensmark.machine")
