/* Signature, certificate and CRL information, decoded into temporary
 * buffers and handed out as plain records. */
#include <stdbool.h>
#include <string.h>

#include "chkmem.h"
#include "cmsvry_log.h"
#include "cmsvry_verify.h"

/* Pairs each extended key usage value with the dotted OID text that is handed out as the signature
   type. */
static const struct {
    uint32_t bit;
    const char *text;
} kSignatureTypes[] = {{CMSVRY_EKU_CODE_SIGNING, "1.3.6.1.5.5.7.3.3"},
                       {CMSVRY_EKU_TIME_STAMPING, "1.3.6.1.5.5.7.3.8"},
                       {CMSVRY_EKU_PRIVATE_3_2, "1.3.6.1.4.1.48521.201.1.3.2"},
                       {CMSVRY_EKU_PRIVATE_3_1, "1.3.6.1.4.1.48521.201.1.3.1"}};

/* A copy of text with its NUL; *len counts the NUL. */
static uint32_t CopyText(const char *text, char **out, uint32_t *len)
{
    uint32_t size = (uint32_t)strlen(text) + 1;
    uint32_t ret = CmsvryMallocWith0((void **)out, size);
    if (ret == CMSVRY_OK) {
        (void)memcpy_s(*out, size, text, size);
        *len = size;
    }
    return ret;
}

/* The converted name is copied into a buffer from CmsvryMallocWith0, whose length counts the NUL.
   The converted text is freed either way. */
static uint32_t ReadableName(const CmsvryX509Name *name, char **out, uint32_t *len)
{
    char *text = NULL;
    uint32_t textLen = 0;
    uint32_t ret = CmsvryConvertFromX509Name(name, &text, &textLen);
    if (ret == CMSVRY_OK) {
        ret = CopyText(text, out, len);
    }
    CmsvryFreeWithNullCheck(text);
    return ret;
}

/* NULL is ignored, and the type text is freed before the record. */
void CmsvrySignatureInfoFree(CmsvrySignatureInfo *info)
{
    if (info == NULL) {
        return;
    }
    CmsvryFreeWithNullCheck(info->signatureType);
    CmsvryFree(info);
}

/* The signing time is the genTime of the signer's timestamp token. The token starts with all three
   members NULL and is freed on both paths. */
static uint32_t SigningTime(const CmsvrySignerInfo *signer, int64_t *out)
{
    CmsvryTimestampToken token = {NULL, NULL, NULL};
    uint32_t ret = CmsvryDecodeTimestampToken(signer, &token);
    if (ret == CMSVRY_OK) {
        ret = CmsvryConvertDatetimeToTime(&token.tst->genTime, out);
    }
    CmsvryFreeTimestampToken(&token);
    return ret;
}

/* The signer's certificate is looked up in certList by the signer's issuer and serial, and a
   missing certificate gives CMSVRY_ERR_SIGNER_CERT. */
static uint32_t SignatureType(const CmsvryPkcs7Content *content, const CmsvrySignerInfo *signer,
                              CmsvrySignatureInfo *info)
{
    const CmsvryX509Cert *cert = CmsvryFindCertByIssuerSnInCerts(&content->certList, &signer->issuer, &signer->serial);
    if (cert == NULL) {
        return CMSVRY_ERR_SIGNER_CERT;
    }
    for (uint32_t i = 0; i < sizeof(kSignatureTypes) / sizeof(kSignatureTypes[0]); ++i) {
        /* The certificate's extended key usage must equal one table value exactly. The test is
           equality, not a bit test, and a value equal to none of them gives CMSVRY_ERR_KEY_USAGE. */
        if (cert->extKeyUsage == kSignatureTypes[i].bit) {
            return CopyText(kSignatureTypes[i].text, &info->signatureType, &info->signatureTypeLen);
        }
    }
    return CMSVRY_ERR_KEY_USAGE;
}

/* Describes only the first signer, in this order: hash, signature algorithm, key algorithm, key
   length or curve, signing time, then signature type. A failing step stops the rest and leaves the
   earlier fields set, for the caller to free. */
static uint32_t DescribeSigner(const CmsvryPkcs7Content *content, CmsvrySignatureInfo *info)
{
    const CmsvrySignerInfo *signer = &content->signerInfos.items[0];
    info->hashAoid = CmsvryGetHashAoidFromSign(&signer->digestAlgo.algorithm);
    if (info->hashAoid == 0) {
        return CMSVRY_ERR_DIGEST_ALGO;
    }
    info->signAlgoAoid = CmsvryFindAoid(&signer->signAlgo.algorithm);
    /* The signature algorithm must be both known and accepted by
       CmsVryCheckAlgoSpecifiedAndGetHashBit. */
    if (info->signAlgoAoid == 0 || CmsVryCheckAlgoSpecifiedAndGetHashBit(info->signAlgoAoid, NULL) != CMSVRY_OK) {
        return CMSVRY_ERR_SIGN_ALGO;
    }
    /* The key algorithm is derived from the signature algorithm, and its length or curve is read
       from the encrypted digest. CmsVryCheckSubAlgoAndGetBit must then accept that pair. */
    uint32_t keyAoid = CmsvryGetEncAoidFromSigAlgoAoid(info->signAlgoAoid);
    if (keyAoid == 0) {
        return CMSVRY_ERR_SIGN_ALGO;
    }
    uint32_t ret = CmsVryGetSubAlgoWithEncryptedDigest(content, keyAoid, &info->keyLengthOrCurve);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    if (CmsVryCheckSubAlgoAndGetBit(keyAoid, info->keyLengthOrCurve, NULL) != CMSVRY_OK) {
        return CMSVRY_ERR_KEY_LENGTH;
    }
    ret = SigningTime(signer, &info->signingTime);
    return ret != CMSVRY_OK ? ret : SignatureType(content, signer, info);
}

/* Decodes a signature and returns a new record of its first signer's details. The caller frees it
   with CmsvrySignatureInfoFree, and *out is set only on success. */
uint32_t CmsvryGetInfoFromSignature(uint8_t *data, uint32_t len, CmsvrySignatureInfo **out)
{
    if (data == NULL || len == 0 || out == NULL) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_PARAM);
        return CMSVRY_ERR_PARAM;
    }
    uint32_t ret = CmsvryCheckBufLen(len);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    CmsvrySignatureInfo *info = NULL;
    ret = CmsvryMallocWith0((void **)&info, sizeof(*info));
    if (ret != CMSVRY_OK) {
        return ret;
    }
    info->version = 1;
    /* buffers collects the decoder's buffers for this call only, and is freed with CmsvryFree for
       each item. */
    CmsvryList buffers;
    (void)memset_s(&buffers, sizeof(buffers), 0, sizeof(buffers));
    CmsvryPkcs7Content *content = NULL;
    ret = CmsvryDecodeSignature(&buffers, data, len, &content);
    if (ret == CMSVRY_OK) {
        ret = DescribeSigner(content, info);
    }
    /* The decoded content is freed before its buffers on both paths; CmsvryPkcs7FreeSigned ignores
       the NULL left when decoding failed. */
    CmsvryPkcs7FreeSigned(content);
    (void)CmsvryListFree(&buffers, CmsvryFree);
    if (ret != CMSVRY_OK) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, ret);
        CmsvrySignatureInfoFree(info);
        return ret;
    }
    *out = info;
    return CMSVRY_OK;
}

void CmsvryCrlBaseInfoFree(CmsvryCrlBaseInfo *info)
{
    if (info == NULL) {
        return;
    }
    CmsvryFreeWithNullCheck(info->issuer);
    CmsvryFree(info);
}

void CmsvryCertBaseInfoFree(CmsvryCertBaseInfo *info)
{
    if (info == NULL) {
        return;
    }
    CmsvryFreeWithNullCheck(info->issuer);
    CmsvryFreeWithNullCheck(info->subject);
    CmsvryFree(info);
}

/* An empty time gives 0 instead of an error, so a CRL without a next update reports 0. */
static uint32_t Seconds(const CmsvryAsnOcts *time, int64_t *out)
{
    if (time->len == 0) {
        *out = 0;
        return CMSVRY_OK;
    }
    return CmsvryConvertDatetimeToTime(time, out);
}

/* Fills a zeroed CRL record. An unknown signature algorithm gives CMSVRY_ERR_CRL_SIGN_ALGO, and on
   any failure the caller releases the partly filled record. */
static uint32_t DescribeCrl(const void *item, void *out)
{
    const CmsvryX509Crl *crl = (const CmsvryX509Crl *)item;
    CmsvryCrlBaseInfo *info = (CmsvryCrlBaseInfo *)out;
    info->crlNumber = crl->crlNumber;
    info->signAlgoAoid = CmsvryFindAoid(&crl->signAlgo.algorithm);
    if (info->signAlgoAoid == 0) {
        return CMSVRY_ERR_CRL_SIGN_ALGO;
    }
    uint32_t ret = Seconds(&crl->thisUpdate, &info->thisUpdate);
    if (ret == CMSVRY_OK) {
        ret = Seconds(&crl->nextUpdate, &info->nextUpdate);
    }
    return ret != CMSVRY_OK ? ret : ReadableName(&crl->issuer, &info->issuer, &info->issuerLen);
}

static void ReleaseCrlInfo(void *info)
{
    CmsvryCrlBaseInfoFree((CmsvryCrlBaseInfo *)info);
}

/* What tells crls from certs as they enter the list. */
typedef struct {
    /* Byte size of the zeroed record allocated for each item. */
    uint32_t infoSize;
    /* Fills that record from one item. */
    uint32_t (*describe)(const void *item, void *info);
    /* Frees a record, whether partly filled or NULL. */
    void (*release)(void *info);
} CmsvryInfoKind;

static const CmsvryInfoKind kCrlInfo = {sizeof(CmsvryCrlBaseInfo), DescribeCrl, ReleaseCrlInfo};

/* Crls and certs enter the list alike: a zeroed description per item, freed
 * again when the item cannot be described. *full says the list had no room,
 * which the caller logs under its own name. */
static uint32_t AddInfosToList(void **slots, uint32_t *count, const CmsvryList *items, const CmsvryInfoKind *kind,
                               bool *full)
{
    /* At most CMSVRY_LIST_MAX items are read, and the list's own count is checked against
       CMSVRY_LIST_MAX before each item. Records added before the list fills stay in it. */
    for (uint32_t i = 0; i < items->count && i < CMSVRY_LIST_MAX; ++i) {
        if (*count >= CMSVRY_LIST_MAX) {
            *full = true;
            return CMSVRY_ERR_PARAM;
        }
        void *info = NULL;
        uint32_t ret = CmsvryMallocWith0(&info, kind->infoSize);
        if (ret == CMSVRY_OK) {
            ret = kind->describe(items->items[i], info);
        }
        if (ret != CMSVRY_OK) {
            /* release is also called when the allocation failed and info is still NULL, which both
               free functions ignore. */
            kind->release(info);
            return ret;
        }
        slots[(*count)++] = info;
    }
    return CMSVRY_OK;
}

/* Adds one record per CRL to list->crls, and logs the full-list case here. */
uint32_t CmsvryAddCrlsInfoToList(CmsvryCrlCertInfoList *list, const CmsvryList *crls)
{
    if (list == NULL || crls == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    bool full = false;
    uint32_t ret = AddInfosToList((void **)list->crls, &list->crlCount, crls, &kCrlInfo, &full);
    if (full) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_PARAM);
    }
    return ret;
}

/* Counts the bytes left after leading zero bytes, keeping at least one, and multiplies by 8. For a
   257-byte modulus starting with 0x00, that gives 256 * 8 = 2048. The count is in whole bytes, so
   a top byte of 0x01 still counts as 8 bits. */
static uint64_t MagnitudeBits(const CmsvryAsnOcts *value)
{
    uint32_t at = 0;
    while (at + 1 < value->len && value->data[at] == 0) {
        ++at;
    }
    return (uint64_t)(value->len - at) * 8;
}

/* By the certificate's own key algorithm, so no absent modulus or point is
 * read when the key type and the issuer's signature algorithm differ. */
static uint32_t KeySize(const CmsvryX509Cert *cert, uint64_t *size)
{
    switch (CmsvryFindAoid(&cert->pubKey.algorithm.algorithm)) {
        case CMSVRY_AOID_RSA:
        case CMSVRY_AOID_RSASSA_PSS:
            *size = MagnitudeBits(&cert->pubKey.modulus);
            return CMSVRY_OK;
        case CMSVRY_AOID_EC_PUBLIC_KEY:
        case CMSVRY_AOID_SM2_PUBLIC_KEY:
            if (cert->pubKey.publicKey.len < 1) {
                return CMSVRY_ERR_SIGN_ALGO;
            }
            *size = (uint64_t)(cert->pubKey.publicKey.len - 1) / 2 * 8;
            return CMSVRY_OK;
        default:
            return CMSVRY_ERR_SIGN_ALGO;
    }
}

/* Fills a zeroed certificate record with the validity times, signature algorithm, subject, issuer,
   serial and key size. It stops at the first failure, and the caller then releases the partial
   record. */
static uint32_t DescribeCert(const void *item, void *out)
{
    const CmsvryX509Cert *cert = (const CmsvryX509Cert *)item;
    CmsvryCertBaseInfo *info = (CmsvryCertBaseInfo *)out;
    uint32_t ret = Seconds(&cert->notBefore, &info->notBefore);
    if (ret == CMSVRY_OK) {
        ret = Seconds(&cert->notAfter, &info->notAfter);
    }
    if (ret != CMSVRY_OK) {
        return ret;
    }
    info->signAlgoAoid = CmsvryFindAoid(&cert->signAlgo.algorithm);
    if (info->signAlgoAoid == 0) {
        return CMSVRY_ERR_SIGN_ALGO;
    }
    ret = ReadableName(&cert->subject, &info->subject, &info->subjectLen);
    if (ret == CMSVRY_OK) {
        ret = ReadableName(&cert->issuer, &info->issuer, &info->issuerLen);
    }
    if (ret == CMSVRY_OK && cert->serial.len != 0) {
        /* A serial longer than info->serial makes memcpy_s fail, and that result is returned as
           the error. serialLen is set only after the copy succeeds. */
        ret = (uint32_t)memcpy_s(info->serial, sizeof(info->serial), cert->serial.data, cert->serial.len);
    }
    if (ret != CMSVRY_OK) {
        return ret;
    }
    info->serialLen = cert->serial.len;
    return KeySize(cert, &info->keySize);
}

static void ReleaseCertInfo(void *info)
{
    CmsvryCertBaseInfoFree((CmsvryCertBaseInfo *)info);
}

static const CmsvryInfoKind kCertInfo = {sizeof(CmsvryCertBaseInfo), DescribeCert, ReleaseCertInfo};

/* Adds one record per certificate to list->certs, under the same rules as for CRLs. */
uint32_t CmsvryAddCertsInfoToList(CmsvryCrlCertInfoList *list, const CmsvryList *certs)
{
    if (list == NULL || certs == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    bool full = false;
    uint32_t ret = AddInfosToList((void **)list->certs, &list->certCount, certs, &kCertInfo, &full);
    if (full) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_PARAM);
    }
    return ret;
}

/* Refuses counts above CMSVRY_LIST_MAX and frees nothing in that case. Otherwise it frees every
   record and then the list. */
uint32_t CmsvryCrlCertInfoListFree(CmsvryCrlCertInfoList *list)
{
    if (list == NULL || list->crlCount > CMSVRY_LIST_MAX || list->certCount > CMSVRY_LIST_MAX) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_PARAM);
        return CMSVRY_ERR_PARAM;
    }
    for (uint32_t i = 0; i < list->certCount; ++i) {
        CmsvryCertBaseInfoFree(list->certs[i]);
    }
    for (uint32_t i = 0; i < list->crlCount; ++i) {
        CmsvryCrlBaseInfoFree(list->crls[i]);
    }
    CmsvryFree(list);
    return CMSVRY_OK;
}

/* Decodes certificates and CRLs without a verify object and returns plain records of both. CRL
   records go in before certificate records, and *out is set only on success. */
uint32_t CmsvryDecodeCrlCertInfoToList(const uint8_t *data, uint32_t len, CmsvryCrlCertInfoList **out)
{
    if (data == NULL || len == 0 || out == NULL) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_PARAM);
        return CMSVRY_ERR_PARAM;
    }
    uint32_t ret = CmsvryCheckBufLen(len);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    CmsvryCrlCertInfoList *list = NULL;
    ret = CmsvryMallocWith0((void **)&list, sizeof(*list));
    if (ret != CMSVRY_OK) {
        return ret;
    }
    CmsvryList lists[3]; /* buffers, certificates, CRLs */
    (void)memset_s(lists, sizeof(lists), 0, sizeof(lists));
    /* The decoder keeps its buffers in lists[0], the certificates in lists[1] and the CRLs in
       lists[2]. */
    ret = CmsvryDecodeCertCrl(&lists[0], data, len, &lists[1], &lists[2]);
    if (ret == CMSVRY_OK) {
        ret = CmsvryAddCrlsInfoToList(list, &lists[2]);
    }
    if (ret == CMSVRY_OK) {
        ret = CmsvryAddCertsInfoToList(list, &lists[1]);
    }
    (void)CmsvryListFree(&lists[1], CmsvryX509FreeCert);
    (void)CmsvryListFree(&lists[2], CmsvryX509FreeCrl);
    (void)CmsvryListFree(&lists[0], CmsvryFree);
    if (ret != CMSVRY_OK) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, ret);
        (void)CmsvryCrlCertInfoListFree(list);
        return ret;
    }
    *out = list;
    return CMSVRY_OK;
}
