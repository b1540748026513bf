/* Voucher verification: the signers of an attached JSON SignedData checked
 * like CMS signers, the JSON hashed itself, and copies handed out. */
#include "chkmem.h"
#include "cmsvry_log.h"
#include "cmsvry_verify.h"

/* Verifies a SignedData whose encapsulated content type must be the JSON voucher. The file entry
   point reads the file and passes the bytes to the buffer entry point, which decodes them. The
   SignedData's certificates and CRLs are then stored and each signer is checked in turn: digest
   algorithm in the set, then the time-stamp, then the content decoded as an octet string and
   checked against the signer. Zero signers gives CMSVRY_ERR_NO_SIGNATURE. On success the type and
   JSON are copied into a caller-owned CmsvryVoucherContent; the file entry point then resets the
   object, and a failed reset discards that output. */
static uint32_t CopyBytes(const uint8_t *data, uint32_t len, uint8_t **out)
{
    uint32_t ret = CmsvryMallocWith0((void **)out, len);
    if (ret == CMSVRY_OK) {
        (void)memcpy_s(*out, len, data, len);
    }
    return ret;
}

void CmsvryDestoryVoucherContent(CmsvryVoucherContent *content)
{
    if (content == NULL) {
        return;
    }
    CmsvryFreeWithNullCheck(content->contentType);
    CmsvryFreeWithNullCheck(content->json);
    CmsvryFree(content);
}

static uint32_t HandOut(const CmsvryAsnOcts *type, const CmsvryAsnOcts *json, CmsvryVoucherContent **out)
{
    CmsvryVoucherContent *voucher = NULL;
    uint32_t ret = CmsvryMallocWith0((void **)&voucher, sizeof(*voucher));
    if (ret != CMSVRY_OK) {
        return ret;
    }
    ret = CopyBytes(type->data, type->len, &voucher->contentType);
    if (ret == CMSVRY_OK) {
        voucher->contentTypeLen = type->len;
        ret = CopyBytes(json->data, json->len, &voucher->json);
    }
    if (ret != CMSVRY_OK) {
        CmsvryDestoryVoucherContent(voucher);
        return ret;
    }
    voucher->jsonLen = json->len;
    *out = voucher;
    return CMSVRY_OK;
}

static uint32_t VerifySigner(CmsvryVerifyObject *object, const CmsvryPkcs7Content *content,
                             const CmsvrySignerInfo *signer, CmsvryAsnOcts **json)
{
    if (!CmsvryDigestAlgoInSet(content, signer)) {
        return CMSVRY_ERR_CMS_CHECK;
    }
    uint32_t ret = CmsvryVerifyTimestamp(object, signer);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    if (content->eContent.len == 0 || content->eContent.data == NULL) {
        return CMSVRY_ERR_VOUCHER_CONTENT;
    }
    CmsvryFreeWithNullCheck(*json);
    *json = NULL;
    uint32_t used = 0;
    ret = CmsvryAsnDecode(content->eContent.data, content->eContent.len, CmsvryGetCmsvryAsnOcts(), 0, (void **)json,
                          &used);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    return CmsvryCheckSigner(object, content, signer, *json, CMSVRY_SIGNER_VOUCHER);
}

uint32_t CmsvryVerifyVoucherSignature(CmsvryVerifyObject *object, const CmsvryPkcs7Content *content,
                                      CmsvryVoucherContent **out)
{
    if (object == NULL || content == NULL || out == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    if (CmsvryFindAoid(&content->eContentType) != CMSVRY_AOID_JSON_VOUCHER) {
        CMSVRY_LOG_TEXT(CMSVRY_LOG_ERROR, CMSVRY_ERR_VOUCHER_TYPE, "the voucher eContentType is not JSON.");
        return CMSVRY_ERR_VOUCHER_TYPE;
    }
    uint32_t ret = CmsvryStoreSignedData(object, content);
    CmsvryAsnOcts *json = NULL;
    for (uint32_t i = 0; ret == CMSVRY_OK && i < content->signerInfos.count; ++i) {
        ret = VerifySigner(object, content, &content->signerInfos.items[i], &json);
    }
    if (ret == CMSVRY_OK && json == NULL) {
        ret = CMSVRY_ERR_NO_SIGNATURE;
    }
    if (ret == CMSVRY_OK) {
        ret = HandOut(&content->eContentType, json, out);
    }
    if (ret != CMSVRY_OK) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, ret);
    }
    CmsvryFreeWithNullCheck(json);
    return ret;
}

uint32_t CmsvryVerifyVoucherSignatureQuick(CmsvryVerifyObject *object, uint8_t *data, uint32_t len,
                                           CmsvryVoucherContent **out)
{
    uint32_t ret = CmsvryCheckVerifyOjbect(object);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    if (data == NULL || len == 0 || out == NULL) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_PARAM);
        return CMSVRY_ERR_PARAM;
    }
    ret = CmsvryCheckBufLen(len);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    CmsvryPkcs7Content *content = NULL;
    ret = CmsvryDecodeSignature(&object->buffers, data, len, &content);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    ret = CmsvryVerifyVoucherSignature(object, content, out);
    CmsvryPkcs7FreeSigned(content);
    return ret;
}

uint32_t CmsvryVerifyVoucherSignatureQuickFile(CmsvryVerifyObject *object, const char *path, CmsvryVoucherContent **out)
{
    uint32_t ret = CmsvryCheckVerifyOjbect(object);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    if (path == NULL || out == NULL) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_PARAM);
        return CMSVRY_ERR_PARAM;
    }
    uint8_t *data = NULL;
    uint32_t len = 0;
    ret = CmsvryReadFile(path, &data, &len);
    if (ret == CMSVRY_OK) {
        ret = CmsvryVerifyVoucherSignatureQuick(object, data, len, out);
    }
    if (ret != CMSVRY_OK) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, ret);
    }
    if (CmsvryResetCert(object, 0) != CMSVRY_OK || CmsvryResetCrl(object) != CMSVRY_OK) {
        CMSVRY_LOG_TEXT(CMSVRY_LOG_ERROR, CMSVRY_ERR_RESET, "reset failed!");
        if (ret == CMSVRY_OK) {
            CmsvryDestoryVoucherContent(*out);
            *out = NULL;
        }
        ret = CMSVRY_ERR_RESET;
    }
    CmsvryFreeWithNullCheck(data);
    return ret;
}
