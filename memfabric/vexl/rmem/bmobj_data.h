/* Moving object bytes: the metadata query of every object involved (local,
 * remote by reading the owner's zones, or the first-slice shortcut), reads,
 * writes and slice reads into and out of a caller's buffer, and copies
 * between objects. Local slices are copied in the mapped pool; slices of
 * another node move by one-sided transfers. */
#ifndef BMOBJ_DATA_H
#define BMOBJ_DATA_H

#include <stdint.h>

#include "memfabric/vexl/rmem/bmobj_meta.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One piece of a slice read or slice copy. */
typedef struct {
    uint64_t length;
    uint64_t offset;
} BmSliceItem;

/* An object named by a client: its id text, namespace and 32-byte token. */
typedef struct {
    const char *idText;
    const char *ns;
    const uint8_t *token;
} BmObjHandle;

/* Fills a query whose inner id, offset and length are set. */
int BmQueryMetaInfo(BmObjQuery *query);
/* Frees an owned address list. */
void BmFreeItemMem(BmObjQuery *query);
int BmQueryLocalMetaInfo(BmObjQuery *query);
int BmQueryRemoteMetaInfo(BmObjQuery *query);

int BmObj_Read(const BmInnerId *innerId, uint64_t offset, uint64_t length, void *buffer, int32_t flags);
/* The same, with the buffer asked of place(arg) only once the object and the
 * range were found good; a null buffer fails the read with -9997. */
typedef void *(*BmReadPlace)(void *arg);
int BmObj_ReadPlaced(const BmInnerId *innerId, uint64_t offset, uint64_t length, int32_t flags, BmReadPlace place,
                     void *arg);
int BmObj_Write(const BmInnerId *innerId, uint64_t offset, uint64_t length, const void *buffer, int32_t flags);
int BmObj_ReadSlice(const BmInnerId *innerId, const BmSliceItem *items, uint64_t count, void *buffer, int32_t flags);
int BmObj_Copy(const BmInnerId *src, uint64_t srcOffset, const BmInnerId *dst, uint64_t dstOffset, uint64_t length);
int BmObj_CopySlice(const BmInnerId *src, const BmSliceItem *items, uint64_t count, const BmInnerId *dst,
                    uint64_t dstOffset);
int BmObj_CopySec(const BmObjHandle *src, uint64_t srcOffset, const BmObjHandle *dst, uint64_t dstOffset,
                  uint64_t length);

#ifdef __cplusplus
}
#endif

#endif
