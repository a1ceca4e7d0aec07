#include "machinelog.h"

Q_LOGGING_CATEGORY(lcMachine, "lensmark.machine")
Q_LOGGING_CATEGORY(lcSerial, "lensmark.serial")
