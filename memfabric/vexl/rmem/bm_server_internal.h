/* Steps the server functions share with the object operations that take id
 * texts. */
#ifndef BM_SERVER_INTERNAL_H
#define BM_SERVER_INTERNAL_H

#include <stdint.h>

#include "memfabric/vexl/rmem/bmobj_meta.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the text is 60 characters ending in "=". */
int BmIdTextWellFormed(const char *text);
/* Decodes a well-formed text; -9999 with "Param invalid, bmId(%s), len(%d)."
 * otherwise. */
int BmIdTextDecode(const char *text, BmInnerId *innerId);
/* The length of a valid object of this node; the id check's code else. */
int BmObjMappedLength(const BmInnerId *innerId, uint64_t *length);
int BmObj_ResAttri(int32_t attri, uint64_t *value);

#ifdef __cplusplus
}
#endif

#endif
