#pragma once

// The logging category of the windows and the program's start-up: lensmark.ui.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcUi)
