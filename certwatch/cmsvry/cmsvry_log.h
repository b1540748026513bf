/* The library's log records: every one through CmsvryLogCallback under one
 * log name, with the caller's line and function. */
#ifndef CMSVRY_LOG_H
#define CMSVRY_LOG_H

#include "cmsvry.h"
#include "cmsvry_companion.h"

#define CMSVRY_LOG_NAME "cmsvry_log.log"
#define CMSVRY_LOG_ERROR 0
#define CMSVRY_LOG_WARN 1

/* A record that carries only its code. */
#define CMSVRY_LOG_CODE(level, code) \
    CmsvryLogCallback((level), CMSVRY_LOG_NAME, __LINE__, __func__, (code), (const char *)0)
#define CMSVRY_LOG_TEXT(level, code, ...) \
    CmsvryLogCallback((level), CMSVRY_LOG_NAME, __LINE__, __func__, (code), __VA_ARGS__)

#endif
