/* What the two big-memory libraries share with the object server interface
 * that libmemobj forwards to: the default namespace token and the records of
 * the gather and swap-in calls (the callers' layouts, fixed 64-bit
 * little-endian). Compiles as C and C++. */
#ifndef BM_API_TYPES_H
#define BM_API_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define BM_API_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define BM_API_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

/* The namespace token every request carries while multi-user isolation is
 * off; the object service compares with the same value. */
#define BM_DEFAULT_TOKEN "8305172946qzxwbyrmktnhgfpdlcjsoe"

/* One piece of an object: length bytes at offset. */
typedef struct {
    uint64_t length;
    uint64_t offset;
} BmSliceDesc;

/* Locations of a gather group: an object in memory, or a swapped-out one
 * (any location other than 0 is handled as a file). */
#define BM_SLICE_LOC_MEM 0U
#define BM_SLICE_LOC_FILE 1U

/* One group of a default gather: slices of an object in memory (location 0)
 * or of a swapped-out object (any other location). */
typedef struct {
    uint8_t location;
    uint8_t pad[7];
    union {
        const char *bmId; /* location 0 */
        uint64_t nodeId;  /* swap file */
    } src;
    const char *ns;     /* location 0 */
    const char *textA;  /* location 0: the 32-byte token; swap file: the file name, up to 63 characters */
    const char *textB;  /* swap file: the file mode, up to 31 characters */
    uint64_t values[2]; /* swap file, carried unread */
    uint64_t buckId;    /* swap file */
    uint64_t sliceNum;
    BmSliceDesc *slices;
} BmSliceGroup;

/* A u64 count and that many groups. */
typedef struct {
    uint64_t groupNum;
    BmSliceGroup groups[];
} BmSlicesGroupInfo;

/* Where a specific swap-in reads from: seven 8-byte words. */
typedef struct {
    uint64_t nodeId;
    const char *unread;
    const char *fileName;
    const char *fileMode;
    uint64_t offset;
    uint64_t length;
    uint64_t buckId;
} DiskFileDesc;

BM_API_STATIC_ASSERT(sizeof(BmSliceDesc) == 16, "slice");
BM_API_STATIC_ASSERT(sizeof(BmSliceGroup) == 80, "slice group is 80 bytes");
BM_API_STATIC_ASSERT(offsetof(BmSliceGroup, src) == 8 && offsetof(BmSliceGroup, ns) == 16, "group id, namespace");
BM_API_STATIC_ASSERT(offsetof(BmSliceGroup, textA) == 24 && offsetof(BmSliceGroup, textB) == 32, "group texts");
BM_API_STATIC_ASSERT(offsetof(BmSliceGroup, values) == 40 && offsetof(BmSliceGroup, buckId) == 56, "group values");
BM_API_STATIC_ASSERT(offsetof(BmSliceGroup, sliceNum) == 64 && offsetof(BmSliceGroup, slices) == 72, "group slices");
BM_API_STATIC_ASSERT(offsetof(BmSlicesGroupInfo, groups) == 8, "groups follow the count");
BM_API_STATIC_ASSERT(sizeof(DiskFileDesc) == 56, "swap source is seven words");
BM_API_STATIC_ASSERT(offsetof(DiskFileDesc, fileName) == 16 && offsetof(DiskFileDesc, fileMode) == 24,
                     "swap source texts");
BM_API_STATIC_ASSERT(offsetof(DiskFileDesc, offset) == 32 && offsetof(DiskFileDesc, buckId) == 48,
                     "swap source values");

#ifdef __cplusplus
}
#endif

#endif
