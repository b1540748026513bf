/* Namespaces: the node's table of namespaces (name, 32-byte token, swap
 * namespace id, index of object ids and lengths), their creation and
 * destruction, the list query and the two isolation checks.
 *
 * A lookup by name hashes the name and then compares the stored name, so a
 * colliding name never reaches another tenant's namespace. */
#ifndef BMOBJ_NS_H
#define BMOBJ_NS_H

#include <stdint.h>

#include "memfabric/include/bm_api_types.h"
#include "memfabric/vexl/rmem/bmobj_meta.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BM_DEFAULT_NS "default"

int NsMetaInit(void);
/* 1 once NsMetaInit made the namespace table (and until its exit), else 0. */
int BmMetaNsReady(void);
int BmObj_CreateNS(const char *name);
int BmObj_CreateNSSec(const char *name, const uint8_t *token);
int BmObj_DestroyNS(const char *name);
int BmObj_DestoryNSSec(const char *name, const uint8_t *token);
/* BmObj_DestroyNS after the namespace check with token, made under the
 * lock the destroy starts under; -2 when it fails. */
int BmObj_DestroyNSChecked(const char *name, const uint8_t *token);
/* A u64 count, then one 64-byte name field per namespace, oldest first. */
int BmObj_QueryNsCache(void *buffer, uint64_t length);

/* A malloc'd list of count 44-byte ids in index order, then count u64
 * lengths; the caller frees it. */
int BmMetaNsTraverseItem(const char *name, uint8_t **list, uint32_t *count);
/* Also put the id into (insert) or take it out of (delete) the live ids. */
int BmMetaNsInsertItem(const char *name, const BmInnerId *innerId, uint64_t length);
/* The insert into the life of the namespace a lookup gave (0: the present
 * one): -79994 once that life is over or its destroy's last step began. */
int BmMetaNsInsertItemOf(const char *name, const BmInnerId *innerId, uint64_t length, uint64_t instance);
int BmMetaNsUpdateItem(const char *name, const BmInnerId *innerId, uint64_t length);
int BmMetaNsDeleteItem(const char *name, const BmInnerId *innerId);
int BmDeleteInNs(const BmInnerId *innerId, const char *name, uint32_t nameLen);
/* The namespace's object count, or the lookup's code. */
int BmMetaNsObjectCount(const char *name, uint32_t *count);
/* A destroy is bound to the life of the namespace it was started for: a
 * creation of the name while it runs (same token) starts a new life, whose
 * objects the destroy leaves alone.
 * Begin: the present life and the listing of its objects and older ones;
 * with check, the namespace check of token first under the same lock (-2). */
int BmMetaNsBeginDestroy(const char *name, int check, const uint8_t *token, uint64_t *instance, uint8_t **list,
                         uint32_t *count);
/* The last step: the listing of the objects of instance and older lives;
 * while the name is still in that life, no object comes in any more. */
int BmMetaNsCloseInstance(const char *name, uint64_t instance, uint8_t **list, uint32_t *count);
/* Removes the record and its index when the name is still in that life
 * ("default" stays); 0 without removing when a later life took the name. */
int BmMetaNsDestoryInstance(const char *name, uint64_t instance);

/* nsDesc's first field is the namespace name. -1 while the namespace has no
 * swap namespace (the swap side was down when it was made and still is). */
int BmGetTierswapNsIdByNsName(const void *nsDesc, uint16_t *swapNsId);

int BmObjGetMultiUserSecSwitch(void);
int BmObjMultiUserSecCheck(const char *name, const uint8_t *token);
int MultiUserCheck(const BmInnerId *innerId, const char *name, const uint8_t *token, const char *opName);
/* Both heads name one namespace and carry one token digest: a copy made by
 * the node's server on a process's behalf, whose destination is that
 * process's own object. 0, -2 when they differ, -79998 without a head. */
int BmObjSameOwnerCheck(const BmInnerId *src, const BmInnerId *dst, const char *opName);

/* SHA-256 of the 32 token bytes: what a zone head holds at byte 144. */
int BmObjTokenDigest(const uint8_t *token, uint8_t *digest);
/* The digest of a namespace's token, or the lookup's code. */
int BmMetaNsGetTokenDigest(const char *name, uint8_t *digest);
/* Also the namespace's present life, for BmMetaNsInsertItemOf; -79994 once
 * its destroy's last step began. */
int BmMetaNsGetTokenDigestOf(const char *name, uint8_t *digest, uint64_t *instance);

/* The swap side's namespace calls (bmobj_swap.h). */
int BmCreateTierswapNameSpace(const char *name, uint16_t *swapNsId);
int BmCreateTierswapNameSpaceMade(const char *name, uint16_t *swapNsId, uint8_t *made);
int BmRemoveTierswapNameSpace(const char *name);

#ifdef __cplusplus
}
#endif

#endif
