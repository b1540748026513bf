/* The log callback and zeroing allocation over the platform layer. */
#include <stdarg.h>

#include "chkmem.h"
#include "cmsvry_log.h"

/* Formats log messages into a zeroed heap buffer before handing them to CmsvryLogPrint. It also
   wraps the platform allocator with zeroing and with NULL-tolerant freeing. */
#define LOG_BUFFER_SIZE 2048u

void CmsvryLogCallback(int level, const char *logName, int line, const char *function, uint32_t code,
                       const char *format, ...)
{
    /* Messages are dropped without output when their level is numerically above CMSVRY_LOG_WARN or
       when the log name or function is missing. */
    if (logName == NULL || function == NULL || level > CMSVRY_LOG_WARN) {
        return;
    }
    char *buffer = NULL;
    /* If the buffer cannot be allocated, an allocation error is logged and the format string is
       still passed through, unformatted. */
    if (CmsvryMallocWith0((void **)&buffer, LOG_BUFFER_SIZE) != CMSVRY_OK) {
        CmsvryLogPrint(CMSVRY_LOG_ERROR, CMSVRY_LOG_NAME, __LINE__, __func__, CMSVRY_ERR_LOG_ALLOC,
                       "Allocate memory for log message failed.");
        CmsvryLogPrint(level, logName, line, function, code, format);
        return;
    }
    if (format == NULL) {
        CmsvryLogPrint(level, logName, line, function, code, buffer);
        CmsvryFree(buffer);
        return;
    }
    va_list args;
    va_start(args, format);
    /* The count limit of LOG_BUFFER_SIZE - 1 (2047 characters) leaves room for the terminator in
       the zeroed buffer. */
    int written = vsnprintf_s(buffer, LOG_BUFFER_SIZE, LOG_BUFFER_SIZE - 1, format, args);
    va_end(args);
    if (written <= 0) {
        CmsvryLogPrint(CMSVRY_LOG_ERROR, CMSVRY_LOG_NAME, __LINE__, __func__, 0, "format log message failed.");
        CmsvryLogPrint(level, logName, line, function, code, format);
    } else {
        CmsvryLogPrint(level, logName, line, function, code, buffer);
    }
    CmsvryFree(buffer);
}

uint32_t CmsvryMallocWith0(void **out, uint32_t size)
{
    if (out == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    uint32_t ret = CmsvryMalloc(out, size);
    /* Zeroing happens only after a successful allocation; on failure the error code is returned
       unchanged. */
    if (ret == CMSVRY_OK) {
        (void)memset_s(*out, size, 0, size);
    }
    return ret;
}

void CmsvryFreeWithNullCheck(void *ptr)
{
    if (ptr != NULL) {
        CmsvryFree(ptr);
    }
}
