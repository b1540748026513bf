/* CRL summaries and bundles: loading CRL data into the verification object,
 * summarising each CRL, and comparing two bundles. */
#include <string.h>

#include "chkmem.h"
#include "cmsvry_log.h"

/* Logs code at error level and hands it back, so a failing path can log and return in one
   statement. */
static uint32_t Bad(uint32_t code)
{
    CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, code);
    return code;
}

/* NULL is ignored, and the revoked serial array is freed before the summary that holds it. */
void CmsvryCrlInfoFree(CmsvryCrlInfo *info)
{
    if (info == NULL) {
        return;
    }
    CmsvryFreeWithNullCheck(info->revoked);
    CmsvryFree(info);
}

/* Builds a zeroed summary of one CRL: the issuer text, this and next update as times, and whether
   CmsvryGetCrlIsAuthored judges it authored for the verify object. *out is set only on success,
   and the caller frees it with CmsvryCrlInfoFree. */
uint32_t CmsvryGetCrlInfo(CmsvryVerifyObject *object, const CmsvryX509Crl *crl, CmsvryCrlInfo **out)
{
    if (object == NULL || crl == NULL || out == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    CmsvryCrlInfo *info = NULL;
    uint32_t ret = CmsvryMallocWith0((void **)&info, sizeof(*info));
    if (ret != CMSVRY_OK) {
        return ret;
    }
    char *name = NULL;
    uint32_t nameLen = 0;
    /* An issuer name that cannot be converted, or does not fit info->issuer, is only logged as a
       warning and does not stop the summary. */
    if (CmsvryConvertFromX509Name(&crl->issuer, &name, &nameLen) != CMSVRY_OK ||
        strcpy_s(info->issuer, sizeof(info->issuer), name) != 0) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_WARN, CMSVRY_ERR_NAME_OR_TAG);
    }
    CmsvryFreeWithNullCheck(name);
    /* The two times and the authored check run in order, and each runs only if the ones before
       succeeded. */
    ret = CmsvryConvertDatetimeToTime(&crl->thisUpdate, &info->thisUpdate);
    if (ret == CMSVRY_OK) {
        ret = CmsvryConvertDatetimeToTime(&crl->nextUpdate, &info->nextUpdate);
    }
    if (ret == CMSVRY_OK) {
        ret = CmsvryGetCrlIsAuthored(object, info, crl);
    }
    if (ret != CMSVRY_OK) {
        CmsvryCrlInfoFree(info);
        return ret;
    }
    *out = info;
    return CMSVRY_OK;
}

/* Counts above CMSVRY_LIST_MAX are refused before anything is freed, so infos is never read past
   its limit. object is only checked for NULL. */
uint32_t CmsvryCrlFree(CmsvryVerifyObject *object, CmsvryCrlBundle *bundle)
{
    if (object == NULL || bundle == NULL || bundle->count > CMSVRY_LIST_MAX) {
        return CMSVRY_ERR_PARAM;
    }
    for (uint32_t i = 0; i < bundle->count; ++i) {
        CmsvryCrlInfoFree(bundle->infos[i]);
    }
    CmsvryFree(bundle);
    return CMSVRY_OK;
}

/* A summary that cannot be made fails the bundle: a CRL the caller handed
 * in must not disappear while the load reports success. */
uint32_t CmsvryUpdateCrlBundle(CmsvryVerifyObject *object, CmsvryCrlBundle *bundle, const CmsvryList *crls)
{
    if (object == NULL || bundle == NULL || crls == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    /* At most CMSVRY_LIST_MAX CRLs are read from crls, and each summary is appended at
       bundle->count. */
    for (uint32_t i = 0; i < crls->count && i < CMSVRY_LIST_MAX; ++i) {
        CmsvryCrlInfo *info = NULL;
        if (CmsvryGetCrlInfo(object, (const CmsvryX509Crl *)crls->items[i], &info) != CMSVRY_OK) {
            /* Summaries added before the failure stay counted in the bundle, so CmsvryCrlFree can
               still release them. */
            return Bad(CMSVRY_ERR_CRL_DECODE);
        }
        bundle->infos[bundle->count++] = info;
    }
    return CMSVRY_OK;
}

/* Decodes CRL data into a new bundle of summaries. The verify object is checked first, then the
   data, then out, and the object's CRL state is reset before decoding. */
uint32_t CmsvryDecodeCrl(CmsvryVerifyObject *object, const uint8_t *data, uint32_t len, CmsvryCrlBundle **out)
{
    uint32_t ret = CmsvryCheckVerifyOjbect(object);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    if (data == NULL || len == 0) {
        return Bad(CMSVRY_ERR_PARAM);
    }
    if (out == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    if ((ret = CmsvryCheckBufLen(len)) != CMSVRY_OK || (ret = CmsvryResetCrl(object)) != CMSVRY_OK) {
        return ret;
    }
    CmsvryList lists[2]; /* certificates, CRLs */
    (void)memset_s(lists, sizeof(lists), 0, sizeof(lists));
    CmsvryCrlBundle *bundle = NULL;
    /* The decoder fills lists[0] with certificates and lists[1] with CRLs, and keeps its buffers
       in object->buffers. */
    ret = CmsvryDecodeAndCheckCrl(&object->buffers, data, len, &lists[0], &lists[1]);
    /* The CRLs and certificates go into the object's store before any summary is made. A failure
       there, or in allocating the bundle, is reported as a CRL decode error. */
    if (ret == CMSVRY_OK && (CmsvryAddCrlToStore(object, &lists[1]) != CMSVRY_OK ||
                             CmsvryAddCertToStore(object, &lists[0], 0) != CMSVRY_OK ||
                             CmsvryMallocWith0((void **)&bundle, sizeof(*bundle)) != CMSVRY_OK)) {
        ret = Bad(CMSVRY_ERR_CRL_DECODE);
    }
    if (ret == CMSVRY_OK) {
        bundle->size = sizeof(*bundle);
        ret = CmsvryUpdateCrlBundle(object, bundle, &lists[1]);
    }
    (void)CmsvryListFree(&lists[0], CmsvryX509FreeCert);
    (void)CmsvryListFree(&lists[1], CmsvryX509FreeCrl);
    if (ret != CMSVRY_OK) {
        /* A bundle that was allocated but only partly filled is freed together with its summaries. */
        if (bundle != NULL) {
            (void)CmsvryCrlFree(object, bundle);
        }
        return ret;
    }
    *out = bundle;
    return CMSVRY_OK;
}

/* Reads the file into memory, decodes it with CmsvryDecodeCrl, and frees the file data whatever
   the result. */
uint32_t CmsvryDecodeCrlFile(CmsvryVerifyObject *object, const char *path, CmsvryCrlBundle **out)
{
    uint32_t ret = CmsvryCheckVerifyOjbect(object);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    if (path == NULL) {
        return Bad(CMSVRY_ERR_PARAM);
    }
    if (out == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    uint8_t *data = NULL;
    uint32_t len = 0;
    ret = CmsvryReadFile(path, &data, &len);
    if (ret != CMSVRY_OK) {
        return Bad(ret);
    }
    ret = CmsvryDecodeCrl(object, data, len, out);
    CmsvryFree(data);
    return ret;
}

/* Issuers are equal only when their texts match exactly. */
static int SameIssuer(const CmsvryCrlInfo *a, const CmsvryCrlInfo *b)
{
    return strcmp(a->issuer, b->issuer) == 0;
}

/* The per-issuer this-update comparison: 0, 1, 2 or 3. */
uint32_t CmsvryCompareBundleIntercrossCrl(const CmsvryCrlBundle *first, const CmsvryCrlBundle *second)
{
    /* The result starts as equal and stays so while every shared issuer has the same this-update.
       Issuers found in only one bundle do not count, so two empty or disjoint bundles give
       CMSVRY_CRL_EQUAL. */
    uint32_t result = CMSVRY_CRL_EQUAL;
    for (uint32_t i = 0; i < first->count && result != CMSVRY_CRL_NOT_COMPARABLE; ++i) {
        for (uint32_t j = 0; j < second->count; ++j) {
            /* Only the first summary in second with the same issuer is compared, because of the
               break below. */
            if (!SameIssuer(first->infos[i], second->infos[j])) {
                continue;
            }
            if (first->infos[i]->thisUpdate != second->infos[j]->thisUpdate) {
                uint32_t side = first->infos[i]->thisUpdate > second->infos[j]->thisUpdate ? CMSVRY_CRL_FIRST_NEWER
                                                                                           : CMSVRY_CRL_SECOND_NEWER;
                /* Once each side has been newer for some issuer, the result becomes not comparable
                   and the outer loop stops. For example, issuer A newer in first gives
                   CMSVRY_CRL_FIRST_NEWER, and issuer B newer in second then turns it into
                   CMSVRY_CRL_NOT_COMPARABLE. */
                result = result == CMSVRY_CRL_EQUAL || result == side ? side : CMSVRY_CRL_NOT_COMPARABLE;
            }
            break;
        }
    }
    return result;
}

/* 1 when two summaries of the bundle name the same issuer. */
uint32_t CmsvryFindBundleDuplicateCrlIssuer(const CmsvryCrlBundle *bundle)
{
    /* Compares every pair once, with i before j, and stops at the first shared issuer. */
    for (uint32_t i = 0; i < bundle->count; ++i) {
        for (uint32_t j = i + 1; j < bundle->count; ++j) {
            if (SameIssuer(bundle->infos[i], bundle->infos[j])) {
                return 1;
            }
        }
    }
    return 0;
}

/* A serial matches only when its length and its bytes are both equal. */
static int Revokes(const CmsvryCrlInfo *info, const CmsvrySerial *serial)
{
    for (uint32_t i = 0; i < info->revokedCount; ++i) {
        if (info->revoked[i].len == serial->len && memcmp(info->revoked[i].data, serial->data, serial->len) == 0) {
            return 1;
        }
    }
    return 0;
}

/* Coverage: every issuer of the older bundle is in the newer one, unless
 * the newer one revokes that issuer's certificate. 0 or 0x88200110. */
uint32_t CmsvryCheckBundleCompareResult(const CmsvryCrlBundle *first, const CmsvryCrlBundle *second, uint32_t result)
{
    /* Only CMSVRY_CRL_FIRST_NEWER makes first the newer bundle. Every other result, including
       equal and not comparable, treats second as the newer one. */
    const CmsvryCrlBundle *older = result == CMSVRY_CRL_FIRST_NEWER ? second : first;
    const CmsvryCrlBundle *newer = result == CMSVRY_CRL_FIRST_NEWER ? first : second;
    const CmsvryCrlInfo *revoking = NULL;
    /* Only the first summary of the newer bundle that lists any revoked serial is used to excuse
       missing issuers. */
    for (uint32_t i = 0; i < newer->count && revoking == NULL; ++i) {
        revoking = newer->infos[i]->revokedCount != 0 ? newer->infos[i] : NULL;
    }
    for (uint32_t i = 0; i < older->count; ++i) {
        int found = 0;
        for (uint32_t j = 0; j < newer->count && !found; ++j) {
            found = SameIssuer(older->infos[i], newer->infos[j]);
        }
        /* An issuer missing from the newer bundle passes only when that one revoking summary lists
           the older summary's issuer serial. */
        if (!found && (revoking == NULL || !Revokes(revoking, &older->infos[i]->issuerSerial))) {
            CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_CRL_ISSUER_MISSING);
            return CMSVRY_ERR_CRL_ISSUER_MISSING;
        }
    }
    return CMSVRY_OK;
}

/* A NULL summary counts as not authored, and authored must be exactly 1. */
static int AllAuthored(const CmsvryCrlBundle *bundle)
{
    for (uint32_t i = 0; i < bundle->count; ++i) {
        if (bundle->infos[i] == NULL || bundle->infos[i]->authored != 1) {
            return 0;
        }
    }
    return 1;
}

/* Compares two bundles. On the authored, duplicate and coverage failures *result is set to not
   comparable, while the earlier parameter and count errors leave it untouched. */
uint32_t CmsvryCrlCompare(CmsvryVerifyObject *object, const CmsvryCrlBundle *first, const CmsvryCrlBundle *second,
                          uint32_t *result)
{
    uint32_t ret = CmsvryCheckVerifyOjbect(object);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    if (first == NULL || second == NULL || result == NULL) {
        return Bad(CMSVRY_ERR_PARAM);
    }
    /* Each bundle must hold from 1 to CMSVRY_LIST_MAX summaries. */
    if (first->count == 0 || second->count == 0 || first->count > CMSVRY_LIST_MAX || second->count > CMSVRY_LIST_MAX) {
        return Bad(CMSVRY_ERR_CRL_EMPTY);
    }
    if (!AllAuthored(first) || !AllAuthored(second)) {
        *result = CMSVRY_CRL_NOT_COMPARABLE;
        return Bad(CMSVRY_ERR_CRL_COMPARE);
    }
    uint32_t compared = CmsvryCompareBundleIntercrossCrl(first, second);
    /* Duplicate issuers in either bundle fail the compare even though the per-issuer comparison
       has already run; its result is then dropped. */
    if (CmsvryFindBundleDuplicateCrlIssuer(first) || CmsvryFindBundleDuplicateCrlIssuer(second)) {
        *result = CMSVRY_CRL_NOT_COMPARABLE;
        return Bad(CMSVRY_ERR_CRL_DUPLICATE);
    }
    /* When the times are equal but the sizes differ, the larger bundle counts as newer. For
       example, 3 summaries against 2 gives CMSVRY_CRL_FIRST_NEWER. */
    if (compared == CMSVRY_CRL_EQUAL && first->count != second->count) {
        compared = first->count > second->count ? CMSVRY_CRL_FIRST_NEWER : CMSVRY_CRL_SECOND_NEWER;
    }
    /* Coverage is checked for every result, including not comparable, where second is taken as
       newer. When that check passes, the call returns CMSVRY_OK with *result still not comparable. */
    ret = CmsvryCheckBundleCompareResult(first, second, compared);
    *result = ret == CMSVRY_OK ? compared : CMSVRY_CRL_NOT_COMPARABLE;
    return ret;
}
