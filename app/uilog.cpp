/*
 * Defines the lensmark.ui logging category that uilog.h declares.
 */
#include "uilog.h"

Q_LOGGING_CATEGORY(lcUi, "lensmark.ui")
