#pragma once

// The logging category of the image routines and conversions: lensmark.imaging.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcImaging)
