/*
 * Defines the four declared categories, each enabled from info level upward.
 */
#include "services/logging.h"

Q_LOGGING_CATEGORY(lcServices, "tessarn.services", QtInfoMsg)
Q_LOGGING_CATEGORY(lcSync, "tessarn.sync", QtInfoMsg)
Q_LOGGING_CATEGORY(lcScreens, "tessarn.screens", QtInfoMsg)
Q_LOGGING_CATEGORY(lcApp, "tessarn.app", QtInfoMsg)
