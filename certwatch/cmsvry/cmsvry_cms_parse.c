/* SignedData: decoding, the structure checks, and its embedded certificates
 * and CRLs. */
#include "cmsvry_log.h"

/* Rejects a SignedData record before its embedded items are decoded. It needs at least one signer,
   a known algorithm on the first signer, a content type that fits that algorithm, and version 1 or
   3 on the record and on every signer. */
static uint32_t CheckStructure(const CmsvryPkcs7Content *content)
{
    if (content->signerInfos.count == 0) {
        CMSVRY_LOG_TEXT(CMSVRY_LOG_ERROR, CMSVRY_ERR_NO_SIGNATURE, "CMS doesn't have signer info.");
        return CMSVRY_ERR_NO_SIGNATURE;
    }
    /* Only the first signer's algorithm is looked up here, and a lookup result of 0 means the OID
       is not known. */
    uint32_t signAlgo = CmsvryFindAoid(&content->signerInfos.items[0].signAlgo.algorithm);
    if (signAlgo == 0) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_FIRST_SIGNER_ALGO);
        return CMSVRY_ERR_FIRST_SIGNER_ALGO;
    }
    /* The SM2-with-SM3 algorithm expects the SM2 SignedData content type, and every other known
       algorithm expects the standard one. A record that pairs an algorithm with the other content
       type fails as a structure error. */
    uint32_t expected = signAlgo == CMSVRY_AOID_SM2_SM3 ? CMSVRY_AOID_SM2_SIGNED_DATA : CMSVRY_AOID_SIGNED_DATA;
    if (CmsvryFindAoid(&content->contentType) != expected) {
        CMSVRY_LOG_TEXT(CMSVRY_LOG_ERROR, CMSVRY_ERR_CMS_STRUCTURE, "SignedData's OID error!");
        return CMSVRY_ERR_CMS_STRUCTURE;
    }
    if (content->version != 1 && content->version != 3) {
        CMSVRY_LOG_TEXT(CMSVRY_LOG_ERROR, CMSVRY_ERR_CMS_STRUCTURE, "SignedData version error.");
        return CMSVRY_ERR_CMS_STRUCTURE;
    }
    for (uint32_t i = 0; i < content->signerInfos.count; ++i) {
        uint32_t version = content->signerInfos.items[i].version;
        if (version != 1 && version != 3) {
            CMSVRY_LOG_TEXT(CMSVRY_LOG_ERROR, CMSVRY_ERR_CMS_STRUCTURE, "signerInfos version error.");
            return CMSVRY_ERR_CMS_STRUCTURE;
        }
    }
    return CMSVRY_OK;
}

/* Tags match only when class, form and number all agree. */
static int SameTag(const CmsvryTag *a, const CmsvryTag *b)
{
    return a->tagClass == b->tagClass && a->tagForm == b->tagForm && a->tagNum == b->tagNum;
}

/* Turns each raw certificate octet string into a decoded certificate in certList. On a failure the
   loop stops, and the certificates already added stay in certList, where CmsvryPkcs7FreeSigned
   releases them. */
static uint32_t DecodeEmbeddedCerts(CmsvryPkcs7Content *content)
{
    const CmsvryTemplate *tmpl = CmsvryGetCmsvryX509Cert();
    for (uint32_t i = 0; i < content->certs.count; ++i) {
        CmsvryAsnOcts *item = &content->certs.items[i];
        CmsvryX509Cert *cert = NULL;
        uint32_t used = 0;
        /* The tag is checked against the certificate template's tag first, so an item of another
           kind is refused without any attempt to decode it. */
        if (!SameTag(&item->tag, &tmpl->tag)) {
            CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_NAME_OR_TAG);
            CMSVRY_LOG_TEXT(CMSVRY_LOG_ERROR, CMSVRY_ERR_CMS_STRUCTURE, "Can't decode cert in cms file");
            return CMSVRY_ERR_CMS_STRUCTURE;
        }
        if (CmsvryX509DecodeCert(item->data, item->len, &cert, &used) != CMSVRY_OK) {
            CMSVRY_LOG_TEXT(CMSVRY_LOG_ERROR, CMSVRY_ERR_CMS_STRUCTURE, "Can't decode cert in cms file");
            return CMSVRY_ERR_CMS_STRUCTURE;
        }
        /* The list owns the certificate only when the add succeeds; otherwise the certificate is
           freed here so it is not lost. */
        if (CmsvryListAdd(&content->certList, cert) != CMSVRY_OK) {
            CmsvryX509FreeCert(cert);
            CMSVRY_LOG_TEXT(CMSVRY_LOG_ERROR, CMSVRY_ERR_CMS_STRUCTURE, "Can't add cert to certs' list");
            return CMSVRY_ERR_CMS_STRUCTURE;
        }
    }
    return CMSVRY_OK;
}

/* Works like the certificate pass, but for CRLs: it uses the CRL template's tag, fills crlList and
   frees with CmsvryX509FreeCrl. */
static uint32_t DecodeEmbeddedCrls(CmsvryPkcs7Content *content)
{
    const CmsvryTemplate *tmpl = CmsvryGetCmsvryX509Crl();
    for (uint32_t i = 0; i < content->crls.count; ++i) {
        CmsvryAsnOcts *item = &content->crls.items[i];
        CmsvryX509Crl *crl = NULL;
        uint32_t used = 0;
        if (!SameTag(&item->tag, &tmpl->tag)) {
            CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_NAME_OR_TAG);
            CMSVRY_LOG_TEXT(CMSVRY_LOG_ERROR, CMSVRY_ERR_CMS_STRUCTURE, "Can't decode crl in cms file");
            return CMSVRY_ERR_CMS_STRUCTURE;
        }
        if (CmsvryX509DecodeCrl(item->data, item->len, &crl, &used) != CMSVRY_OK) {
            CMSVRY_LOG_TEXT(CMSVRY_LOG_ERROR, CMSVRY_ERR_CMS_STRUCTURE, "Can't decode crl in cms file");
            return CMSVRY_ERR_CMS_STRUCTURE;
        }
        if (CmsvryListAdd(&content->crlList, crl) != CMSVRY_OK) {
            CmsvryX509FreeCrl(crl);
            CMSVRY_LOG_TEXT(CMSVRY_LOG_ERROR, CMSVRY_ERR_CMS_STRUCTURE, "Can't add crl to certs' list");
            return CMSVRY_ERR_CMS_STRUCTURE;
        }
    }
    return CMSVRY_OK;
}

/* Decodes a whole SignedData from der, checks it, and then decodes its certificates and CRLs. *out
   and *consumed are written only on success, and the caller owns *out and releases it with
   CmsvryPkcs7FreeSigned. */
uint32_t CmsvryPkcs7DecodeSigned(uint8_t *der, uint32_t len, CmsvryPkcs7Content **out, uint32_t *consumed)
{
    if (der == NULL || len == 0 || out == NULL || consumed == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    void *record = NULL;
    uint32_t used = 0;
    if (CmsvryAsnDecode(der, len, CmsvryGetCmsvryPkcs7Content(), 0, &record, &used) != CMSVRY_OK) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_CMS_STRUCTURE);
        return CMSVRY_ERR_CMS_STRUCTURE;
    }
    CmsvryPkcs7Content *content = (CmsvryPkcs7Content *)record;
    /* The structure is checked before any embedded item is decoded. Each later step runs only if
       the one before succeeded, so the code returned is that of the first failure. */
    uint32_t ret = CheckStructure(content);
    if (ret == CMSVRY_OK) {
        ret = DecodeEmbeddedCerts(content);
    }
    if (ret == CMSVRY_OK) {
        ret = DecodeEmbeddedCrls(content);
    }
    if (ret != CMSVRY_OK) {
        /* Frees the record together with whatever certificates and CRLs were already listed. */
        CmsvryPkcs7FreeSigned(content);
        return ret;
    }
    *out = content;
    *consumed = used;
    return CMSVRY_OK;
}

/* NULL is ignored. Both lists are emptied with their element free functions before the record
   itself is freed. */
void CmsvryPkcs7FreeSigned(CmsvryPkcs7Content *content)
{
    if (content == NULL) {
        return;
    }
    (void)CmsvryListFree(&content->certList, CmsvryX509FreeCert);
    (void)CmsvryListFree(&content->crlList, CmsvryX509FreeCrl);
    CmsvryFreeWithNullCheck(content);
}
