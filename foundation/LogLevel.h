/*
 * Numbers the log levels so that detail grows from LOG_ERROR to LOG_VERBOSE.
 */
#pragma once

enum LogLevel {
    LOG_NULL = 0,
    LOG_ERROR = 1,
    LOG_WARNING = 2,
    LOG_INFO = 3,
    LOG_VERBOSE = 4,
    LOG_ANY = 5,
};
