/*
 * Bounded copies, fills, concatenation and formatting for callers that pass their destination's
 * size. Every function first checks that the destination is usable, and that failure leaves the
 * destination untouched. Later failures go through MemFail, which zeroes all destMax bytes, or
 * StrFail, which stores an empty string, so no partial result survives. Overlap is tested on
 * half-open byte ranges. The printf wrappers format once with vsnprintf and throw away output that
 * was cut.
 */
#include "chkmem.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Non-null, non-zero and at most CHKMEM_MAX_DEST. */
static int DestUsable(const void *dest, size_t destMax)
{
    return dest != NULL && destMax != 0 && destMax <= CHKMEM_MAX_DEST;
}

/* Half-open ranges. For a=100 with aLen 10: b=105 overlaps (100<115 and 105<110), while b=110 does
   not (110<110 is false), so adjacent buffers pass. */
static int Overlaps(const void *a, size_t aLen, const void *b, size_t bLen)
{
    uintptr_t pa = (uintptr_t)a;
    uintptr_t pb = (uintptr_t)b;
    return pa < pb + bLen && pb < pa + aLen;
}

static int MemFail(void *dest, size_t destMax, int err)
{
    memset(dest, 0, destMax);
    return err;
}

static int StrFail(char *dest, int err)
{
    dest[0] = '\0';
    return err;
}

int memcpy_s(void *dest, size_t destMax, const void *src, size_t count)
{
    if (!DestUsable(dest, destMax)) {
        return CHKMEM_EINVAL;
    }
    if (src == NULL) {
        return MemFail(dest, destMax, CHKMEM_EINVAL);
    }
    if (count > destMax) {
        return MemFail(dest, destMax, CHKMEM_ERANGE);
    }
    /* A zero count copies nothing and skips the overlap test. */
    if (count != 0 && Overlaps(dest, count, src, count)) {
        return MemFail(dest, destMax, CHKMEM_EOVERLAP);
    }
    memcpy(dest, src, count);
    return CHKMEM_EOK;
}

int memmove_s(void *dest, size_t destMax, const void *src, size_t count)
{
    if (!DestUsable(dest, destMax)) {
        return CHKMEM_EINVAL;
    }
    if (src == NULL) {
        return MemFail(dest, destMax, CHKMEM_EINVAL);
    }
    if (count > destMax) {
        return MemFail(dest, destMax, CHKMEM_ERANGE);
    }
    /* memmove permits overlap, so memmove_s has no overlap check. */
    memmove(dest, src, count);
    return CHKMEM_EOK;
}

int memset_s(void *dest, size_t destMax, int c, size_t count)
{
    if (!DestUsable(dest, destMax)) {
        return CHKMEM_EINVAL;
    }
    if (count > destMax) {
        return MemFail(dest, destMax, CHKMEM_ERANGE);
    }
    memset(dest, c, count);
    return CHKMEM_EOK;
}

int strncpy_s(char *dest, size_t destMax, const char *src, size_t count)
{
    if (!DestUsable(dest, destMax)) {
        return CHKMEM_EINVAL;
    }
    if (src == NULL) {
        return StrFail(dest, CHKMEM_EINVAL);
    }
    /* At most count characters of src are read. A src longer than count is copied cut to count
       characters without error; only the result's fit is checked. */
    size_t len = strnlen(src, count);
    /* Room is needed for the NUL. With destMax 8, "abcdefg" fits and "abcdefgh" gives ERANGE. */
    if (len >= destMax) {
        return StrFail(dest, CHKMEM_ERANGE);
    }
    if (Overlaps(dest, len + 1, src, len + 1)) {
        return StrFail(dest, CHKMEM_EOVERLAP);
    }
    memcpy(dest, src, len);
    dest[len] = '\0';
    return CHKMEM_EOK;
}

int strcpy_s(char *dest, size_t destMax, const char *src)
{
    return strncpy_s(dest, destMax, src, SIZE_MAX);
}

int strcat_s(char *dest, size_t destMax, const char *src)
{
    if (!DestUsable(dest, destMax)) {
        return CHKMEM_EINVAL;
    }
    if (src == NULL) {
        return StrFail(dest, CHKMEM_EINVAL);
    }
    size_t have = strnlen(dest, destMax);
    if (have == destMax) {
        return StrFail(dest, CHKMEM_EINVAL); /* destination not terminated */
    }
    size_t add = strlen(src);
    /* With destMax 8 and 3 characters held, 5 bytes remain, one of them for the NUL, so src may
       add at most 4. */
    if (add >= destMax - have) {
        return StrFail(dest, CHKMEM_ERANGE);
    }
    if (Overlaps(dest, have + add + 1, src, add + 1)) {
        return StrFail(dest, CHKMEM_EOVERLAP);
    }
    memcpy(dest + have, src, add + 1);
    return CHKMEM_EOK;
}

int vsnprintf_s(char *dest, size_t destMax, size_t count, const char *format, va_list ap)
{
    if (!DestUsable(dest, destMax)) {
        return -1;
    }
    if (format == NULL) {
        dest[0] = '\0';
        return -1;
    }
    int n = vsnprintf(dest, destMax, format, ap);
    /* vsnprintf has already written cut output when n reaches destMax, so the string is emptied. n
       equal to destMax - 1 still fits. */
    if (n < 0 || (size_t)n >= destMax || (size_t)n > count) {
        dest[0] = '\0';
        return -1;
    }
    return n;
}

int snprintf_s(char *dest, size_t destMax, size_t count, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf_s(dest, destMax, count, format, ap);
    va_end(ap);
    return n;
}

int sprintf_s(char *dest, size_t destMax, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    /* SIZE_MAX leaves destMax as the only bound. */
    int n = vsnprintf_s(dest, destMax, SIZE_MAX, format, ap);
    va_end(ap);
    return n;
}
