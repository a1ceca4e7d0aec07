/*
 * Defines the category object that the imaging code logs warnings through.
 */
#include "imaginglog.h"

Q_LOGGING_CATEGORY(lcImaging, "lensmark.imaging")
