/* PEM blocks, bundles and DER streams of certificates, CRLs and SignedData.
 * Every DER buffer made here goes to the caller's buffer list, since the
 * decoded records point into it. */
#include <string.h>

#include "chkmem.h"
#include "cmsvry_log.h"

/* The ten characters that open any PEM marker line; input starting with them is treated as PEM,
   anything else as DER. */
#define PEM_BEGIN "-----BEGIN"
#define PEM_BEGIN_LEN 10u
/* Inputs of PEM_MIN_LEN bytes or fewer are rejected before the format is even detected. */
#define PEM_MIN_LEN 37u
/* Number of undecodable bytes a DER stream may end with. */
#define STREAM_SLACK 32u

/* One PEM block type: its marker line, the body offset counted from the start of the marker, and
   its end line. For certificates the offset is 28, one more than the 27-character marker. */
typedef struct {
    const char *begin;   /* marker line */
    uint32_t bodyOffset; /* where the base64 body starts */
    const char *end;     /* end line */
} PemForm;

/* base64 body to a new DER buffer; 0x88200305 for an empty body. */
static uint32_t BodyToDer(const char *body, uint32_t bodyLen, uint8_t **der, uint32_t *derLen)
{
    /* Two passes: the first, with no output buffer, only reports the decoded size; a zeroed buffer
       of that size is then decoded into. The caller owns *der on success. */
    uint32_t size = 0;
    uint32_t ret = CmsvryBase64Decode(body, bodyLen, NULL, &size);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    if (size == 0) {
        return CMSVRY_ERR_PEM;
    }
    uint8_t *buffer = NULL;
    ret = CmsvryMallocWith0((void **)&buffer, size);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    ret = CmsvryBase64Decode(body, bodyLen, buffer, &size);
    if (ret != CMSVRY_OK) {
        CmsvryFree(buffer);
        return ret;
    }
    *der = buffer;
    *derLen = size;
    return CMSVRY_OK;
}

/* The body of one block: 0x88200305 without the marker (not logged) or the
 * end line, or for a body longer than the limit (an end line before the body
 * counts as longer, the difference being unsigned). */
static uint32_t FindBody(const char *pem, const PemForm *form, uint32_t maxBodyLen, const char **body,
                         uint32_t *bodyLen)
{
    if (pem == NULL || CmsvryStrNCmp(pem, form->begin, CmsvryStrlen(form->begin)) != 0) {
        return CMSVRY_ERR_PEM;
    }
    /* The end line is searched from the start of the block, so the first end line of that type in
       the remaining text counts. Example: body offset 28 and an end line at offset 1000 give a
       972-byte body. */
    const char *end = CmsvryStrStr(pem, form->end);
    if (end == NULL) {
        return CMSVRY_ERR_PEM;
    }
    const char *start = pem + form->bodyOffset;
    uint32_t len = (uint32_t)((uintptr_t)end - (uintptr_t)start);
    if (len > maxBodyLen) {
        return CMSVRY_ERR_PEM;
    }
    *body = start;
    *bodyLen = len;
    return CMSVRY_OK;
}

static const PemForm kCertForm = {"-----BEGIN CERTIFICATE-----", 28, "-----END CERTIFICATE-----"};
static const PemForm kCrlForm = {"-----BEGIN X509 CRL-----", 24, "-----END X509 CRL-----"};
static const PemForm kCmsForm = {"-----BEGIN CMS-----", 19, "-----END CMS-----"};
static const PemForm kPkcs7Form = {"-----BEGIN PKCS7-----", 21, "-----END PKCS7-----"};

/* One DER element into its record: the adapters keep one block decoder for
 * certificates and CRLs. */
typedef uint32_t (*DecodeDer)(uint8_t *der, uint32_t len, void **out);

/* The consumed length is dropped: only the first element of the DER is decoded. */
static uint32_t DecodeCertDer(uint8_t *der, uint32_t len, void **out)
{
    CmsvryX509Cert *cert = NULL;
    uint32_t used = 0;
    uint32_t ret = CmsvryX509DecodeCert(der, len, &cert, &used);
    *out = cert;
    return ret;
}

static uint32_t DecodeCrlDer(uint8_t *der, uint32_t len, void **out)
{
    CmsvryX509Crl *crl = NULL;
    uint32_t used = 0;
    uint32_t ret = CmsvryX509DecodeCrl(der, len, &crl, &used);
    *out = crl;
    return ret;
}

/* Turns one block into a record and a DER buffer. The buffer joins buffers only after the record
   decoded, because the record points into it; if decoding or adding fails, both are released and
   buffers gains nothing. Every base64 error becomes CMSVRY_ERR_PEM. */
static uint32_t DecodePemBlock(CmsvryList *buffers, const char *pem, uint32_t maxBodyLen, const PemForm *form,
                               DecodeDer decode, void (*release)(void *), void **out)
{
    const char *body = NULL;
    uint32_t bodyLen = 0;
    uint8_t *der = NULL;
    uint32_t derLen = 0;
    if (buffers == NULL || out == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    uint32_t ret = FindBody(pem, form, maxBodyLen, &body, &bodyLen);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    if (BodyToDer(body, bodyLen, &der, &derLen) != CMSVRY_OK) {
        return CMSVRY_ERR_PEM;
    }
    void *record = NULL;
    ret = decode(der, derLen, &record);
    if (ret == CMSVRY_OK) {
        ret = CmsvryListAdd(buffers, der);
    }
    if (ret != CMSVRY_OK) {
        release(record);
        CmsvryFree(der);
        return ret;
    }
    *out = record;
    return CMSVRY_OK;
}

/* *out is written only on success. */
uint32_t CmsvryPemDecodeCert(CmsvryList *buffers, const char *pem, uint32_t maxBodyLen, CmsvryX509Cert **out)
{
    void *cert = NULL;
    uint32_t ret = DecodePemBlock(buffers, pem, maxBodyLen, &kCertForm, DecodeCertDer, CmsvryX509FreeCert, &cert);
    if (ret == CMSVRY_OK) {
        *out = (CmsvryX509Cert *)cert;
    }
    return ret;
}

uint32_t CmsvryPemDecodeCrl(CmsvryList *buffers, const char *pem, uint32_t maxBodyLen, CmsvryX509Crl **out)
{
    void *crl = NULL;
    uint32_t ret = DecodePemBlock(buffers, pem, maxBodyLen, &kCrlForm, DecodeCrlDer, CmsvryX509FreeCrl, &crl);
    if (ret == CMSVRY_OK) {
        *out = (CmsvryX509Crl *)crl;
    }
    return ret;
}

/* Takes back what one call appended to a list, so a failed call leaves the
 * caller's lists as they were. */
static void Rollback(CmsvryList *list, uint32_t count, void (*release)(void *))
{
    /* Pops from the tail down to the saved count, releasing each record: a saved count of 3 and a
       list grown to 5 releases items 4, then 3. */
    if (list == NULL) {
        return;
    }
    while (list->count > count) {
        list->count--;
        release(list->items[list->count]);
        list->items[list->count] = NULL;
    }
}

/* Certificate blocks that fail are skipped; CRL blocks fail the bundle,
 * since a dropped CRL would let revoked certificates pass. */
static uint32_t DecodePemBundle(CmsvryList *buffers, const char *text, uint32_t textLen, CmsvryList *certs,
                                CmsvryList *crls)
{
    /* Scans NUL-terminated text block by block. A block runs from "-----BEGIN" to the "-----" that
       closes the next END line, and the scan resumes after it; blocks of other types are passed
       over. */
    const char *at = text;
    for (;;) {
        const char *begin = CmsvryStrStr(at, PEM_BEGIN);
        if (begin == NULL) {
            return CMSVRY_OK;
        }
        const char *endLine = CmsvryStrStr(begin, "-----END");
        /* endLine + 8 skips the eight characters of "-----END", so the closing dashes are found
           rather than the opening ones. */
        const char *close = endLine == NULL ? NULL : CmsvryStrStr(endLine + 8, "-----");
        if (close == NULL) {
            CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_PEM);
            return CMSVRY_ERR_PEM;
        }
        at = close + 5;
        /* The type is the word right after "-----BEGIN ", at offset PEM_BEGIN_LEN + 1. */
        if (CmsvryStrNCmp(begin + PEM_BEGIN_LEN + 1, "CERTIFICATE", 11) == 0) {
            CmsvryX509Cert *cert = NULL;
            /* The whole text length is the body limit, so every block that fits in the text passes
               the size check. */
            if (CmsvryPemDecodeCert(buffers, begin, textLen, &cert) != CMSVRY_OK) {
                continue;
            }
            /* A certificate that cannot be kept is freed, and the scan goes on. */
            if (certs == NULL || CmsvryListAdd(certs, cert) != CMSVRY_OK) {
                CmsvryX509FreeCert(cert);
            }
        } else if (CmsvryStrNCmp(begin + PEM_BEGIN_LEN + 1, "X509 CRL", 8) == 0) {
            CmsvryX509Crl *crl = NULL;
            if (CmsvryPemDecodeCrl(buffers, begin, textLen, &crl) != CMSVRY_OK) {
                CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_CRL_DECODE);
                return CMSVRY_ERR_CRL_DECODE;
            }
            if (crls == NULL) {
                CmsvryX509FreeCrl(crl);
            } else if (CmsvryListAdd(crls, crl) != CMSVRY_OK) {
                CmsvryX509FreeCrl(crl);
                CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_CRL_DECODE);
                return CMSVRY_ERR_CRL_DECODE;
            }
        }
    }
}

/* Decodes back-to-back DER certificates and CRLs. The data is copied because the records point
   into it; the copy joins buffers only on success, otherwise the records appended here are taken
   back and the copy is freed. */
uint32_t CmsvryDecodeStreamCertCrl(CmsvryList *buffers, const uint8_t *data, uint32_t len, CmsvryList *certs,
                                   CmsvryList *crls)
{
    if (buffers == NULL || data == NULL || len == 0) {
        return CMSVRY_ERR_PARAM;
    }
    uint8_t *copy = NULL;
    uint32_t ret = CmsvryMallocWith0((void **)&copy, len);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    (void)memcpy_s(copy, len, data, len);
    uint32_t certCount = certs == NULL ? 0 : certs->count;
    uint32_t crlCount = crls == NULL ? 0 : crls->count;
    uint32_t at = 0;
    uint32_t decodeRet = CMSVRY_OK;
    while (at < len && ret == CMSVRY_OK) {
        CmsvryX509Cert *cert = NULL;
        CmsvryX509Crl *crl = NULL;
        uint32_t used = 0;
        /* Each element is tried first as a certificate, then as a CRL, and the offset advances by
           what the decoder consumed. The first element neither accepts ends the loop, with
           decodeRet holding the CRL decoder's error. */
        if (CmsvryX509DecodeCert(copy + at, len - at, &cert, &used) == CMSVRY_OK) {
            if (certs == NULL) {
                CmsvryX509FreeCert(cert);
            } else if ((ret = CmsvryListAdd(certs, cert)) != CMSVRY_OK) {
                CmsvryX509FreeCert(cert);
                CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, ret);
            }
        } else if ((decodeRet = CmsvryX509DecodeCrl(copy + at, len - at, &crl, &used)) == CMSVRY_OK) {
            if (crls == NULL) {
                CmsvryX509FreeCrl(crl);
            } else if ((ret = CmsvryListAdd(crls, crl)) != CMSVRY_OK) {
                CmsvryX509FreeCrl(crl);
                CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, ret);
            }
        } else {
            break;
        }
        at += used;
    }
    /* Up to 32 undecodable trailing bytes are ignored. */
    if (ret == CMSVRY_OK && at < len && len - at > STREAM_SLACK) {
        /* Example: with len 1000, stopping at 980 leaves 20 bytes and succeeds, while stopping at
           900 leaves 100 and returns decodeRet. Likewise a stream of 32 bytes or fewer that
           decodes nothing succeeds with no records. */
        ret = decodeRet;
    }
    /* The copy must outlive the records, so it goes to buffers instead of being freed. */
    if (ret == CMSVRY_OK) {
        ret = CmsvryListAdd(buffers, copy);
    }
    if (ret != CMSVRY_OK) {
        /* The records appended here point into the copy: take them back. */
        Rollback(certs, certCount, CmsvryX509FreeCert);
        Rollback(crls, crlCount, CmsvryX509FreeCrl);
        CmsvryFree(copy);
        return ret;
    }
    return CMSVRY_OK;
}

/* Picks the format from the first ten bytes. PEM text is copied into a zeroed buffer one byte
   longer, so the string searches stop at a NUL; the copy is freed afterwards because each block
   keeps its own DER buffer. On failure the records appended to certs and crls are taken back. */
uint32_t CmsvryDecodeCertCrl(CmsvryList *buffers, const uint8_t *data, uint32_t len, CmsvryList *certs,
                             CmsvryList *crls)
{
    if (buffers == NULL || data == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    if (len <= PEM_MIN_LEN) {
        return CMSVRY_ERR_PEM;
    }
    if (CmsvryMemCmp(data, PEM_BEGIN, PEM_BEGIN_LEN) != 0) {
        return CmsvryDecodeStreamCertCrl(buffers, data, len, certs, crls);
    }
    char *text = NULL;
    uint32_t ret = CmsvryMallocWith0((void **)&text, len + 1);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    (void)memcpy_s(text, len + 1, data, len);
    uint32_t certCount = certs == NULL ? 0 : certs->count;
    uint32_t crlCount = crls == NULL ? 0 : crls->count;
    ret = DecodePemBundle(buffers, text, len, certs, crls);
    if (ret != CMSVRY_OK) {
        Rollback(certs, certCount, CmsvryX509FreeCert);
        Rollback(crls, crlCount, CmsvryX509FreeCrl);
    }
    CmsvryFree(text);
    return ret;
}

/* Any failure of CmsvryDecodeCertCrl is reported as CMSVRY_ERR_CRL_DECODE. The count check covers
   the whole crls list, including entries it held before this call, and needs at least one CRL. */
uint32_t CmsvryDecodeAndCheckCrl(CmsvryList *buffers, const uint8_t *data, uint32_t len, CmsvryList *certs,
                                 CmsvryList *crls)
{
    uint32_t ret = CmsvryDecodeCertCrl(buffers, data, len, certs, crls);
    if (ret != CMSVRY_OK) {
        CMSVRY_LOG_TEXT(CMSVRY_LOG_ERROR, CMSVRY_ERR_CRL_DECODE, "Decode CRL failed or crlList is empty");
        return CMSVRY_ERR_CRL_DECODE;
    }
    if (crls == NULL || crls->count == 0 || crls->count > CMSVRY_LIST_MAX) {
        CMSVRY_LOG_TEXT(CMSVRY_LOG_ERROR, CMSVRY_ERR_CRL_COUNT, "Decode CRL failed.");
        return CMSVRY_ERR_CRL_COUNT;
    }
    return CMSVRY_OK;
}

/* Accepts the CMS or the PKCS7 marker. For the PKCS7 form, a missing end line is logged and
   returned with its own code before FindBody runs; for the CMS form, FindBody reports it as
   CMSVRY_ERR_PEM. */
uint32_t CmsvryPemDecodeCms(CmsvryList *buffers, const char *pem, uint32_t maxBodyLen, CmsvryPkcs7Content **out)
{
    if (buffers == NULL || pem == NULL || out == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    const PemForm *form = NULL;
    if (CmsvryStrNCmp(pem, kCmsForm.begin, CmsvryStrlen(kCmsForm.begin)) == 0) {
        form = &kCmsForm;
    } else if (CmsvryStrNCmp(pem, kPkcs7Form.begin, CmsvryStrlen(kPkcs7Form.begin)) == 0) {
        form = &kPkcs7Form;
    } else {
        return CMSVRY_ERR_PEM;
    }
    if (form == &kPkcs7Form && CmsvryStrStr(pem, form->end) == NULL) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, 0xFFFFFFFFu);
        return 0xFFFFFFFFu;
    }
    const char *body = NULL;
    uint32_t bodyLen = 0;
    uint32_t ret = FindBody(pem, form, maxBodyLen, &body, &bodyLen);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    uint8_t *der = NULL;
    uint32_t derLen = 0;
    ret = BodyToDer(body, bodyLen, &der, &derLen);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    CmsvryPkcs7Content *content = NULL;
    uint32_t used = 0;
    ret = CmsvryPkcs7DecodeSigned(der, derLen, &content, &used);
    if (ret == CMSVRY_OK) {
        /* The DER buffer joins buffers only after the SignedData decoded, since the content points
           into it; on failure *out is set to NULL. */
        ret = CmsvryListAdd(buffers, der);
    }
    if (ret != CMSVRY_OK) {
        CmsvryPkcs7FreeSigned(content);
        CmsvryFree(der);
        *out = NULL;
        return ret;
    }
    *out = content;
    return CMSVRY_OK;
}

/* DER input is decoded directly from data and nothing is added to buffers. PEM input goes through
   a NUL-terminated copy that is freed at once, since CmsvryPemDecodeCms keeps its own DER buffer.
   Any decoding failure, including a PEM block of another type, becomes CMSVRY_ERR_NO_SIGNATURE. */
uint32_t CmsvryDecodeSignature(CmsvryList *buffers, uint8_t *data, uint32_t len, CmsvryPkcs7Content **out)
{
    if (buffers == NULL || data == NULL || out == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    if (len <= PEM_MIN_LEN) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_PEM);
        return CMSVRY_ERR_PEM;
    }
    CmsvryPkcs7Content *content = NULL;
    uint32_t ret;
    if (CmsvryMemCmp(data, PEM_BEGIN, PEM_BEGIN_LEN) != 0) {
        uint32_t used = 0;
        ret = CmsvryPkcs7DecodeSigned(data, len, &content, &used);
    } else {
        char *text = NULL;
        ret = CmsvryMallocWith0((void **)&text, len + 1);
        if (ret != CMSVRY_OK) {
            return ret;
        }
        (void)memcpy_s(text, len + 1, data, len);
        ret = CmsvryPemDecodeCms(buffers, text, len, &content);
        CmsvryFree(text);
    }
    if (content == NULL || ret != CMSVRY_OK) {
        CmsvryPkcs7FreeSigned(content);
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_NO_SIGNATURE);
        return CMSVRY_ERR_NO_SIGNATURE;
    }
    *out = content;
    return CMSVRY_OK;
}
