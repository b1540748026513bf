/*
 * Memory and string functions that take the size of their destination.
 *
 * Every function returns CHKMEM_EOK (0) on success, except the printf family,
 * which returns the number of characters written (without the NUL), and
 * sscanf_s, which returns the number of fields assigned. A failure never
 * leaves truncated output behind:
 *   - null pointers, a destination size of 0 or above CHKMEM_MAX_DEST:
 *     CHKMEM_EINVAL (printf family: -1); the destination is left alone when
 *     it is null or its size unusable;
 *   - a count above the destination size, or output that does not fit:
 *     CHKMEM_ERANGE (printf family: -1);
 *   - overlapping source and destination: CHKMEM_EOVERLAP.
 * On CHKMEM_ERANGE and CHKMEM_EOVERLAP the memory functions zero the whole
 * destination and the string and printf functions store an empty string, so a
 * caller that ignores the result never reads half-copied data.
 *
 * sscanf_s: each %s, %c and %[ conversion takes, after its pointer, the size
 * of that buffer as a size_t; input that does not fit fails the conversion
 * (the buffer gets an empty string) instead of being cut.
 *
 * All functions are reentrant and keep no state.
 */
#ifndef CHKMEM_H
#define CHKMEM_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CHKMEM_API __attribute__((visibility("default")))

#define CHKMEM_EOK 0
#define CHKMEM_EINVAL 22
#define CHKMEM_ERANGE 34
#define CHKMEM_EOVERLAP 54
#define CHKMEM_MAX_DEST ((size_t)1 << 40)

CHKMEM_API int memcpy_s(void *dest, size_t destMax, const void *src, size_t count);
CHKMEM_API int memmove_s(void *dest, size_t destMax, const void *src, size_t count);
CHKMEM_API int memset_s(void *dest, size_t destMax, int c, size_t count);
CHKMEM_API int strcpy_s(char *dest, size_t destMax, const char *src);
CHKMEM_API int strncpy_s(char *dest, size_t destMax, const char *src, size_t count);
CHKMEM_API int strcat_s(char *dest, size_t destMax, const char *src);
CHKMEM_API int sprintf_s(char *dest, size_t destMax, const char *format, ...) __attribute__((format(printf, 3, 4)));
/* count: at most this many characters are written (besides the NUL); output
 * longer than count or than destMax - 1 fails with -1. */
CHKMEM_API int snprintf_s(char *dest, size_t destMax, size_t count, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
CHKMEM_API int vsnprintf_s(char *dest, size_t destMax, size_t count, const char *format, va_list ap)
    __attribute__((format(printf, 4, 0)));
CHKMEM_API int sscanf_s(const char *buffer, const char *format, ...);
CHKMEM_API int vsscanf_s(const char *buffer, const char *format, va_list ap);

#ifdef __cplusplus
}
#endif

#endif /* CHKMEM_H */
