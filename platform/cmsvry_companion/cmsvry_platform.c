/* Platform functions of the CMS verification library: memory, strings,
 * files and the log sink. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "cmsvry_companion.h"

/* Log sink installed by CmsvrySetLogCapture; while it is non-NULL, it receives every
   CmsvryLogPrint call instead of stderr. */
static CmsvryLogCapture gCapture = NULL;

uint32_t CmsvryMalloc(void **out, uint32_t size)
{
    /* A zero size is refused, so a successful call yields a block of at least one byte. If
       allocation fails, *out is left NULL and the same parameter error code is returned. */
    if (out == NULL || size == 0) {
        return CMSVRY_ERR_PARAM;
    }
    *out = malloc(size);
    return *out == NULL ? CMSVRY_ERR_PARAM : CMSVRY_OK;
}

void CmsvryFree(void *ptr)
{
    free(ptr);
}

int CmsvryMemCmp(const void *a, const void *b, uint32_t len)
{
    return memcmp(a, b, len);
}

int CmsvryStrCmp(const char *a, const char *b)
{
    return strcmp(a, b);
}

int CmsvryStrNCmp(const char *a, const char *b, uint32_t n)
{
    return strncmp(a, b, n);
}

char *CmsvryStrStr(const char *text, const char *pattern)
{
    return strstr(text, pattern);
}

uint32_t CmsvryStrlen(const char *text)
{
    return (uint32_t)strlen(text);
}

/* Valid lengths run from 1 to CMSVRY_MAX_BUF_LEN inclusive; 0 and anything larger both give
   CMSVRY_ERR_PARAM. */
uint32_t CmsvryCheckBufLen(uint32_t len)
{
    return len == 0 || len > CMSVRY_MAX_BUF_LEN ? CMSVRY_ERR_PARAM : CMSVRY_OK;
}

uint32_t CmsvryReadFile(const char *path, uint8_t **out, uint32_t *len)
{
    if (path == NULL || out == NULL || len == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    FILE *file = fopen(path, "rb");
    if (file == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    struct stat info;
    /* The size comes from fstat before any reading. Empty files, non-regular files such as pipes
       or directories, and files above CMSVRY_MAX_BUF_LEN are refused without allocating, which
       also keeps the cast to uint32_t below lossless. */
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
        (uint64_t)info.st_size > CMSVRY_MAX_BUF_LEN) {
        fclose(file);
        return CMSVRY_ERR_PARAM;
    }
    uint32_t size = (uint32_t)info.st_size;
    void *buffer = NULL;
    if (CmsvryMalloc(&buffer, size) != CMSVRY_OK) {
        fclose(file);
        return CMSVRY_ERR_PARAM;
    }
    size_t got = fread(buffer, 1, size, file);
    fclose(file);
    /* A short read, such as a file that shrank between fstat and fread, discards the buffer. On
       success the caller owns *out and releases it with CmsvryFree. */
    if (got != size) {
        CmsvryFree(buffer);
        return CMSVRY_ERR_PARAM;
    }
    *out = (uint8_t *)buffer;
    *len = size;
    return CMSVRY_OK;
}

void CmsvryLogPrint(int level, const char *logName, int line, const char *function, uint32_t code, const char *text)
{
    if (gCapture != NULL) {
        gCapture(level, logName, line, function, code, text != NULL ? text : "");
        return;
    }
    /* Without a capture, level 0 prints as ERROR and every other level as WARN; NULL strings print
       as empty. */
    fprintf(stderr, "%s %s %s:%d 0x%08x %s\n", level == 0 ? "ERROR" : "WARN", logName != NULL ? logName : "",
            function != NULL ? function : "", line, code, text != NULL ? text : "");
}

void CmsvrySetLogCapture(CmsvryLogCapture capture)
{
    /* Passing NULL restores output to stderr. */
    gCapture = capture;
}

uint32_t CmsvryListAdd(CmsvryList *list, void *item)
{
    /* The list holds at most CMSVRY_LIST_MAX entries and refuses NULL items, so every slot below
       count is non-NULL. */
    if (list == NULL || item == NULL || list->count >= CMSVRY_LIST_MAX) {
        return CMSVRY_ERR_PARAM;
    }
    list->items[list->count++] = item;
    return CMSVRY_OK;
}

uint32_t CmsvryListFree(CmsvryList *list, void (*release)(void *))
{
    if (list == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    /* Bounding the loop by CMSVRY_LIST_MAX as well as count keeps it inside items. The list itself
       is not freed and can be filled again after count returns to 0. */
    for (uint32_t i = 0; i < list->count && i < CMSVRY_LIST_MAX; ++i) {
        if (release != NULL) {
            release(list->items[i]);
        }
        list->items[i] = NULL;
    }
    list->count = 0;
    return CMSVRY_OK;
}
