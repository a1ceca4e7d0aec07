#pragma once

// The product's version: shown in the main window and answered by --version of the app and the tool.

#include <QVersionNumber>

inline QVersionNumber productVersion() { return QVersionNumber(0, 0, 2); }
