/* Update lists of CRLs and certificates: built from CRL data, checked, and
 * two merged into the newest set. */
#include <string.h>

#include "chkmem.h"
#include "cmsvry_log.h"

/* Logs code at error level and returns it. */
static uint32_t Bad(uint32_t code)
{
    CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, code);
    return code;
}

/* count holds entries of both kinds and certCount only certificates, so their difference is the
   CRL count. This relies on certCount never exceeding count. */
static uint32_t CrlCount(const CmsvryCrlUpdateList *list)
{
    return list->count - list->certCount;
}

/* Writes the name's text into out, which must hold CMSVRY_NAME_TEXT_SIZE bytes. A text that does
   not fit gives CMSVRY_ERR_PARAM, and the converted text is freed either way. */
static uint32_t Name(const CmsvryX509Name *name, char *out)
{
    char *text = NULL;
    uint32_t len = 0;
    uint32_t ret = CmsvryConvertFromX509Name(name, &text, &len);
    if (ret == CMSVRY_OK && strcpy_s(out, CMSVRY_NAME_TEXT_SIZE, text) != 0) {
        ret = CMSVRY_ERR_PARAM;
    }
    CmsvryFreeWithNullCheck(text);
    return ret;
}

/* Makes a zeroed CRL entry holding the CRL's encoding, number, this-update and issuer name. The
   encoding pointer is shared with the CRL, not copied, and serial stays zero here. On failure
   nothing is written to *out. */
uint32_t CmsvrySetCrlAddrInfo(const CmsvryX509Crl *crl, CmsvryCrlAddrInfo **out)
{
    if (crl == NULL || out == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    CmsvryCrlAddrInfo *entry = NULL;
    uint32_t ret = CmsvryMallocWith0((void **)&entry, sizeof(*entry));
    if (ret != CMSVRY_OK) {
        return ret;
    }
    entry->type = CMSVRY_ENTRY_CRL;
    entry->encoded = crl->encoded;
    entry->encodedLen = crl->encodedLen;
    entry->crlNumber = crl->crlNumber;
    ret = CmsvryConvertDatetimeToTime(&crl->thisUpdate, &entry->thisUpdate);
    if (ret == CMSVRY_OK) {
        ret = Name(&crl->issuer, entry->name);
    }
    if (ret != CMSVRY_OK) {
        CmsvryFree(entry);
        return ret;
    }
    *out = entry;
    return CMSVRY_OK;
}

/* Stores a copy of the summary's revoked serials in the first empty slot of the list. A summary
   with none changes nothing, and a list whose CMSVRY_REVOKED_SLOTS slots are all taken gives
   CMSVRY_ERR_REVOKED_SLOTS. */
uint32_t CmsvryCopyRevokeList(CmsvryCrlUpdateList *list, const CmsvryCrlInfo *info)
{
    if (list == NULL || info == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    if (info->revokedCount == 0) {
        return CMSVRY_OK;
    }
    for (uint32_t i = 0; i < CMSVRY_REVOKED_SLOTS; ++i) {
        CmsvryRevokedSlot *slot = &list->revoked[i];
        if (slot->serials != NULL) {
            continue;
        }
        /* The copy spans revokedCount serials; for example, 3 serials take 3 *
           sizeof(CmsvrySerial) bytes. */
        uint32_t size = info->revokedCount * (uint32_t)sizeof(CmsvrySerial);
        uint32_t ret = CmsvryMallocWith0((void **)&slot->serials, size);
        if (ret != CMSVRY_OK) {
            return ret;
        }
        (void)memcpy_s(slot->serials, size, info->revoked, size);
        slot->count = info->revokedCount;
        return CMSVRY_OK;
    }
    return CMSVRY_ERR_REVOKED_SLOTS;
}

/* True when any revoked slot of the list holds serial. A NULL list or an empty serial never
   matches, so entries without a serial are never dropped as revoked. */
static int NamedRevoked(const CmsvryCrlUpdateList *list, const CmsvrySerial *serial)
{
    for (uint32_t i = 0; list != NULL && i < CMSVRY_REVOKED_SLOTS; ++i) {
        for (uint32_t j = 0; j < list->revoked[i].count; ++j) {
            const CmsvrySerial *revoked = &list->revoked[i].serials[j];
            if (serial->len != 0 && revoked->len == serial->len &&
                memcmp(revoked->data, serial->data, serial->len) == 0) {
                return 1;
            }
        }
    }
    return 0;
}

/* The limit is that of the entry's own type: a list of 16 CRLs still takes
 * certificates. */
uint32_t CmsvryAddCertCrlToUpdateList(CmsvryCrlUpdateList *list, const CmsvryCrlAddrInfo *entry,
                                      const CmsvryCrlUpdateList *source)
{
    if (list == NULL || entry == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    int isCert = entry->type == CMSVRY_ENTRY_CERT;
    /* The total is capped at CMSVRY_UPDATE_LIST_MAX and each kind at CMSVRY_LIST_MAX. The caps are
       checked before the revocation test, so a full list refuses even an entry that would have
       been skipped. */
    if (list->count >= CMSVRY_UPDATE_LIST_MAX || (isCert ? list->certCount : CrlCount(list)) >= CMSVRY_LIST_MAX) {
        return CMSVRY_ERR_CRL_COMPARE;
    }
    /* An entry whose serial is revoked in source is left out but still reports success, and a NULL
       source drops nothing. */
    if (NamedRevoked(source, &entry->serial)) {
        return CMSVRY_OK;
    }
    CmsvryCrlAddrInfo *copy = NULL;
    uint32_t ret = CmsvryMallocWith0((void **)&copy, sizeof(*copy));
    if (ret != CMSVRY_OK) {
        return ret;
    }
    *copy = *entry;
    list->entries[list->count++] = copy;
    list->certCount += isCert ? 1u : 0u;
    return CMSVRY_OK;
}

/* Appends one certificate entry per certificate, holding its encoding, subject name and serial. At
   most CMSVRY_LIST_MAX certificates are read, and running out of room gives CMSVRY_ERR_PARAM with
   the earlier entries kept. */
uint32_t CmsvryAddCertsToUpdateList(CmsvryCrlUpdateList *list, const CmsvryList *certs)
{
    if (list == NULL || certs == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    for (uint32_t i = 0; i < certs->count && i < CMSVRY_LIST_MAX; ++i) {
        const CmsvryX509Cert *cert = (const CmsvryX509Cert *)certs->items[i];
        if (list->certCount >= CMSVRY_LIST_MAX || list->count >= CMSVRY_UPDATE_LIST_MAX) {
            return Bad(CMSVRY_ERR_PARAM);
        }
        CmsvryCrlAddrInfo *entry = NULL;
        uint32_t ret = CmsvryMallocWith0((void **)&entry, sizeof(*entry));
        if (ret != CMSVRY_OK) {
            return ret;
        }
        entry->type = CMSVRY_ENTRY_CERT;
        entry->encoded = cert->encoded;
        entry->encodedLen = cert->encodedLen;
        ret = Name(&cert->subject, entry->name);
        /* A serial longer than entry->serial.data makes memcpy_s fail, and its nonzero result is
           returned as the error. An empty serial is not copied and leaves len at 0. */
        if (ret == CMSVRY_OK && cert->serial.len != 0) {
            ret =
                (uint32_t)memcpy_s(entry->serial.data, sizeof(entry->serial.data), cert->serial.data, cert->serial.len);
        }
        if (ret != CMSVRY_OK) {
            CmsvryFree(entry);
            return ret;
        }
        entry->serial.len = cert->serial.len;
        list->entries[list->count++] = entry;
        list->certCount++;
    }
    return CMSVRY_OK;
}

/* Refuses a list whose counts break their limits or each other, and frees nothing in that case.
   Otherwise it frees each entry, each revoked slot and then the list. */
uint32_t CmsvryCrlUpdateListFree(CmsvryCrlUpdateList *list)
{
    if (list == NULL || list->certCount > CMSVRY_LIST_MAX || list->count > CMSVRY_UPDATE_LIST_MAX ||
        list->certCount > list->count || CrlCount(list) > CMSVRY_LIST_MAX) {
        return CMSVRY_ERR_PARAM;
    }
    for (uint32_t i = 0; i < list->count; ++i) {
        CmsvryFreeWithNullCheck(list->entries[i]);
    }
    for (uint32_t i = 0; i < CMSVRY_REVOKED_SLOTS; ++i) {
        CmsvryFreeWithNullCheck(list->revoked[i].serials);
    }
    CmsvryFree(list);
    return CMSVRY_OK;
}

/* One CRL's entry; with verification its summary must be authored. */
static uint32_t AddCrlEntry(CmsvryVerifyObject *object, CmsvryCrlUpdateList *list, const CmsvryX509Crl *crl, int verify)
{
    /* Only the CRL count is checked against CMSVRY_LIST_MAX before the entry is made. */
    if (CrlCount(list) >= CMSVRY_LIST_MAX) {
        return Bad(CMSVRY_ERR_PARAM);
    }
    CmsvryCrlAddrInfo *entry = NULL;
    CmsvryCrlInfo *info = NULL;
    uint32_t ret = CmsvrySetCrlAddrInfo(crl, &entry);
    /* Without verification the entry is added with a zero serial, and no revoked list is copied. */
    if (ret == CMSVRY_OK && verify) {
        /* A summary that fails fails the list, as for bundles. */
        ret = CmsvryGetCrlInfo(object, crl, &info) != CMSVRY_OK ? CMSVRY_ERR_CRL_DECODE
              : info->authored != 1                             ? CMSVRY_ERR_CRL_COMPARE
                                                                : CMSVRY_OK;
        if (ret == CMSVRY_OK) {
            /* The entry takes the issuer serial from the summary, so it can later be dropped when
               some list revokes that serial. The summary's revoked serials go into a slot of this
               list. */
            entry->serial = info->issuerSerial;
            ret = CmsvryCopyRevokeList(list, info);
        }
    }
    if (ret == CMSVRY_OK) {
        list->entries[list->count++] = entry;
    } else {
        /* A failed entry is freed and its code is logged here, and the summary is freed on every
           path. */
        CmsvryFreeWithNullCheck(entry);
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, ret);
    }
    CmsvryCrlInfoFree(info);
    return ret;
}

/* Checks object, input and out. Setting includeCerts to 1 requires verifyCrls to be on, and the
   data length must pass CmsvryCheckBufLen. */
static uint32_t CheckInput(CmsvryVerifyObject *object, const CmsvryCrlInput *input, CmsvryCrlUpdateList **out)
{
    uint32_t ret = CmsvryCheckVerifyOjbect(object);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    if (input == NULL || out == NULL || input->data == NULL || input->len == 0 ||
        (input->verifyCrls == 0 && input->includeCerts == 1)) {
        return Bad(CMSVRY_ERR_PARAM);
    }
    return CmsvryCheckBufLen(input->len);
}

/* Decodes CRL data into a new update list: CRL entries first, then certificate entries when asked
   for, so certificates follow CRLs in entries. Only with verification do the CRLs and certificates
   go into the object's store first. *out is set only on success. */
uint32_t CmsvryDecodeCrlToList(CmsvryVerifyObject *object, const CmsvryCrlInput *input, CmsvryCrlUpdateList **out)
{
    uint32_t ret = CheckInput(object, input, out);
    if (ret != CMSVRY_OK || (ret = CmsvryResetCrl(object)) != CMSVRY_OK) {
        return ret;
    }
    CmsvryList lists[2]; /* certificates, CRLs */
    (void)memset_s(lists, sizeof(lists), 0, sizeof(lists));
    CmsvryCrlUpdateList *list = NULL;
    ret = CmsvryDecodeAndCheckCrl(&object->buffers, input->data, input->len, &lists[0], &lists[1]);
    if (ret == CMSVRY_OK && CmsvryMallocWith0((void **)&list, sizeof(*list)) != CMSVRY_OK) {
        ret = Bad(CMSVRY_ERR_CRL_DECODE);
    }
    if (ret == CMSVRY_OK && input->verifyCrls != 0 &&
        (CmsvryAddCrlToStore(object, &lists[1]) != CMSVRY_OK ||
         CmsvryAddCertToStore(object, &lists[0], 0) != CMSVRY_OK)) {
        ret = Bad(CMSVRY_ERR_CRL_DECODE);
    }
    /* Stops at the first CRL whose entry fails, and the partly filled list is then freed below. */
    for (uint32_t i = 0; ret == CMSVRY_OK && i < lists[1].count; ++i) {
        ret = AddCrlEntry(object, list, (const CmsvryX509Crl *)lists[1].items[i], input->verifyCrls != 0);
    }
    if (ret == CMSVRY_OK && input->includeCerts != 0) {
        ret = CmsvryAddCertsToUpdateList(list, &lists[0]);
    }
    (void)CmsvryListFree(&lists[0], CmsvryX509FreeCert);
    (void)CmsvryListFree(&lists[1], CmsvryX509FreeCrl);
    if (ret != CMSVRY_OK) {
        if (list != NULL) {
            (void)CmsvryCrlUpdateListFree(list);
        }
        return ret;
    }
    *out = list;
    return CMSVRY_OK;
}

/* Encodings match only when their length and their bytes are both equal. */
static int SameEncoding(const CmsvryCrlAddrInfo *a, const CmsvryCrlAddrInfo *b)
{
    return a->encodedLen == b->encodedLen && memcmp(a->encoded, b->encoded, a->encodedLen) == 0;
}

/* Validates a list before merging: it must be non-empty, hold at most CMSVRY_UPDATE_LIST_MAX
   entries, and contain only non-NULL entries of the two known types. */
uint32_t CmsvryCheckCrlUpdateList(const CmsvryCrlUpdateList *list)
{
    if (list == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    if (list->count == 0) {
        return Bad(CMSVRY_ERR_CRL_EMPTY);
    }
    if (list->count > CMSVRY_UPDATE_LIST_MAX) {
        return CMSVRY_ERR_PARAM;
    }
    for (uint32_t i = 0; i < list->count; ++i) {
        const CmsvryCrlAddrInfo *a = list->entries[i];
        if (a == NULL || (a->type != CMSVRY_ENTRY_CRL && a->type != CMSVRY_ENTRY_CERT)) {
            return CMSVRY_ERR_PARAM;
        }
        for (uint32_t j = i + 1; j < list->count; ++j) {
            const CmsvryCrlAddrInfo *b = list->entries[j];
            /* Two CRL entries with the same issuer name are duplicates. Two certificate entries
               are duplicates only if both their subject names and their encodings match, so
               different certificates with one subject are allowed. */
            if (b != NULL && a->type == b->type && strcmp(a->name, b->name) == 0 &&
                (a->type == CMSVRY_ENTRY_CRL || SameEncoding(a, b))) {
                return Bad(CMSVRY_ERR_CRL_DUPLICATE);
            }
        }
    }
    return CMSVRY_OK;
}

/* Returns the first entry of the same type and name, or NULL. */
static CmsvryCrlAddrInfo *FindEntry(const CmsvryCrlUpdateList *list, const CmsvryCrlAddrInfo *like)
{
    for (uint32_t i = 0; i < list->count; ++i) {
        if (list->entries[i]->type == like->type && strcmp(list->entries[i]->name, like->name) == 0) {
            return list->entries[i];
        }
    }
    return NULL;
}

/* True when the list holds an entry of the same type with the same encoding. */
static int InList(const CmsvryCrlUpdateList *list, const CmsvryCrlAddrInfo *entry)
{
    for (uint32_t i = 0; i < list->count; ++i) {
        if (list->entries[i]->type == entry->type && SameEncoding(list->entries[i], entry)) {
            return 1;
        }
    }
    return 0;
}

/* The first list's entries over the merged copy of the second's. */
uint32_t CmsvryCrlListCompare(CmsvryCrlUpdateList *merged, const CmsvryCrlUpdateList *first,
                              const CmsvryCrlUpdateList *second)
{
    if (merged == NULL || first == NULL || second == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    /* Entries whose serial is revoked in either list are skipped. */
    for (uint32_t i = 0; i < first->count; ++i) {
        const CmsvryCrlAddrInfo *entry = first->entries[i];
        if (NamedRevoked(first, &entry->serial) || NamedRevoked(second, &entry->serial)) {
            continue;
        }
        const CmsvryCrlAddrInfo *match = FindEntry(second, entry);
        /* A match left out as revoked counts as no match. */
        CmsvryCrlAddrInfo *copy = match == NULL || !InList(merged, match) ? NULL : FindEntry(merged, match);
        /* A first-list entry with no usable match is appended as it is. No revocation filter is
           passed, since that test was already done above. */
        if (copy == NULL) {
            uint32_t ret = CmsvryAddCertCrlToUpdateList(merged, entry, NULL);
            if (ret != CMSVRY_OK) {
                return ret;
            }
            continue;
        }
        /* For certificates, any difference in encoding lets the first list's entry replace the
           merged one. */
        if (entry->type == CMSVRY_ENTRY_CRL) {
            /* A CRL counts as newer or older only when its number and its this-update move the
               same way. For example, number 5 against 4 with an earlier this-update is neither,
               and fails with CMSVRY_ERR_CRL_COMPARE. */
            int newer = entry->crlNumber > copy->crlNumber && entry->thisUpdate > copy->thisUpdate;
            int same = entry->crlNumber == copy->crlNumber && entry->thisUpdate == copy->thisUpdate;
            int older = entry->crlNumber < copy->crlNumber && entry->thisUpdate < copy->thisUpdate;
            if (!newer && !same && !older) {
                return CMSVRY_ERR_CRL_COMPARE;
            }
            /* A newer CRL overwrites the merged entry in place, while an older or equal one leaves
               it as it is. */
            if (newer) {
                *copy = *entry;
            }
        } else if (!SameEncoding(entry, copy)) {
            *copy = *entry;
        }
    }
    return CMSVRY_OK;
}

/* Merges two checked update lists into a new one. The second list's entries go in first, less
   those whose serial the first list revokes, and CmsvryCrlListCompare then folds in the first
   list's entries. The merged list gets no revoked slots of its own, and *out is set only on
   success. */
uint32_t CmsvryCrlUpdateListCompare(CmsvryVerifyObject *object, const CmsvryCrlUpdateList *first,
                                    const CmsvryCrlUpdateList *second, CmsvryCrlUpdateList **out)
{
    uint32_t ret = CmsvryCheckVerifyOjbect(object);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    if (first == NULL || second == NULL || out == NULL) {
        return Bad(CMSVRY_ERR_PARAM);
    }
    if ((ret = CmsvryCheckCrlUpdateList(first)) != CMSVRY_OK || (ret = CmsvryCheckCrlUpdateList(second)) != CMSVRY_OK) {
        return ret;
    }
    CmsvryCrlUpdateList *merged = NULL;
    ret = CmsvryMallocWith0((void **)&merged, sizeof(*merged));
    if (ret != CMSVRY_OK) {
        return ret;
    }
    /* Stops at the first entry that cannot be added, for example when one kind reaches
       CMSVRY_LIST_MAX. */
    for (uint32_t i = 0; ret == CMSVRY_OK && i < second->count; ++i) {
        ret = CmsvryAddCertCrlToUpdateList(merged, second->entries[i], first);
    }
    if (ret == CMSVRY_OK) {
        ret = CmsvryCrlListCompare(merged, first, second);
    }
    if (ret != CMSVRY_OK) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, ret);
        (void)CmsvryCrlUpdateListFree(merged);
        return ret;
    }
    *out = merged;
    return CMSVRY_OK;
}
