/*
 * Defines the logging category that seriallog.h declares, once for the whole program.
 */
#include "seriallog.h"

Q_LOGGING_CATEGORY(lcSerial, "lensmark.serial")
