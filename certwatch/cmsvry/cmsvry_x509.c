/* Certificates, CRLs and names: decoding with reference counts, name
 * comparison and the readable name. */
#include <string.h>

#include "chkmem.h"
#include "cmsvry_log.h"

/* Decodes certificates and CRLs into records that point at the caller's DER, so the DER must
   outlive them. Each record starts with one reference, and the free functions release it once at
   most one reference remains. Names are compared by the first attribute of each relative name, and
   rendered as labelled attributes joined by commas, capped at 255 characters. */
#define NAME_TEXT_SIZE 256u
#define NAME_PIECE_SIZE 128u
#define NAME_TEXT_MAX 255u

/* out and consumed are only checked for NULL here; the callers fill them after decoding. */
static uint32_t DecodeRecord(uint8_t *der, uint32_t len, const CmsvryTemplate *tmpl, const void *out,
                             const uint32_t *consumed, void **record, uint32_t *used)
{
    if (der == NULL || len == 0 || out == NULL || consumed == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    return CmsvryAsnDecode(der, len, tmpl, 0, record, used);
}

/* Takes one reference; 1 when the record is to be freed. */
static int DropReference(uint32_t *refCount)
{
    /* A count of 0 or 1 marks the last holder, so the record is freed instead of decremented. */
    if (*refCount <= 1) {
        return 1;
    }
    (*refCount)--;
    return 0;
}

uint32_t CmsvryX509DecodeCert(uint8_t *der, uint32_t len, CmsvryX509Cert **out, uint32_t *consumed)
{
    void *record = NULL;
    uint32_t used = 0;
    uint32_t ret = DecodeRecord(der, len, CmsvryGetCmsvryX509Cert(), out, consumed, &record, &used);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    CmsvryX509Cert *cert = (CmsvryX509Cert *)record;
    cert->encoded = der;
    cert->encodedLen = used;
    cert->refCount = 1;
    *out = cert;
    *consumed = used;
    return CMSVRY_OK;
}

void CmsvryX509FreeCert(void *cert)
{
    CmsvryX509Cert *record = (CmsvryX509Cert *)cert;
    if (record != NULL && DropReference(&record->refCount)) {
        CmsvryFreeWithNullCheck(record);
    }
}

uint32_t CmsvryX509DecodeCrl(uint8_t *der, uint32_t len, CmsvryX509Crl **out, uint32_t *consumed)
{
    void *record = NULL;
    uint32_t used = 0;
    uint32_t ret = DecodeRecord(der, len, CmsvryGetCmsvryX509Crl(), out, consumed, &record, &used);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    CmsvryX509Crl *crl = (CmsvryX509Crl *)record;
    crl->encoded = der;
    crl->encodedLen = used;
    crl->refCount = 1;
    *out = crl;
    *consumed = used;
    return CMSVRY_OK;
}

void CmsvryX509FreeCrl(void *crl)
{
    CmsvryX509Crl *record = (CmsvryX509Crl *)crl;
    if (record != NULL && DropReference(&record->refCount)) {
        CmsvryFreeWithNullCheck(record);
    }
}

/* Returns CMSVRY_OK for equal names and 0xFFFFFFFFu for any difference. Differing relative-name
   counts, or counts above CMSVRY_NAME_MAX_RDNS, also count as a difference. */
uint32_t CmsvryCompareX509Name(const CmsvryX509Name *a, const CmsvryX509Name *b)
{
    if (a == NULL || b == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    if (a->count != b->count || a->count > CMSVRY_NAME_MAX_RDNS) {
        return 0xFFFFFFFFu;
    }
    /* Only the first attribute of each relative name is compared. */
    for (uint32_t i = 0; i < a->count; ++i) {
        const CmsvryRdn *x = &a->rdns[i];
        const CmsvryRdn *y = &b->rdns[i];
        /* An empty relative name equals only another empty one. */
        if (x->count == 0 || y->count == 0) {
            if (x->count != y->count) {
                return 0xFFFFFFFFu;
            }
            continue;
        }
        if (CmsvryCompareAsnOcts(&x->attrs[0].type, &y->attrs[0].type) != 0 ||
            CmsvryCompareAsnOcts(&x->attrs[0].value, &y->attrs[0].value) != 0) {
            return 0xFFFFFFFFu;
        }
    }
    return CMSVRY_OK;
}

/* An OID that is not found (0) gives NULL, which makes the readable name fail. Other OIDs missing
   from this list are shown as X=. */
static const char *NameLabel(uint32_t aoid)
{
    switch (aoid) {
        case 0:
            return NULL;
        case CMSVRY_AOID_AT_COMMON_NAME:
            return "CN=";
        case CMSVRY_AOID_AT_LOCALITY:
            return "L=";
        case CMSVRY_AOID_AT_STATE:
            return "S=";
        case CMSVRY_AOID_AT_ORGANIZATION:
            return "O=";
        case CMSVRY_AOID_AT_ORG_UNIT:
            return "OU=";
        case CMSVRY_AOID_AT_COUNTRY:
            return "C=";
        case CMSVRY_AOID_AT_EMAIL:
            return "E=";
        default:
            return "X=";
    }
}

/* label and value in a zeroed piece; a value too long is cut, with a warning. */
static void BuildPiece(char *piece, const char *label, const CmsvryAsnOcts *value)
{
    /* room leaves space for the terminator. With CN= (3 characters) room is 125, so a 200-octet
       value is cut to 124, and the piece holds 127 characters plus a zero byte. */
    uint32_t labelLen = (uint32_t)strlen(label);
    uint32_t room = NAME_PIECE_SIZE - labelLen;
    uint32_t valueLen = value->len;
    if (valueLen >= room) {
        CMSVRY_LOG_TEXT(CMSVRY_LOG_WARN, CMSVRY_WARN_NAME_TOO_LONG, "attribute name too long, which is invalid.");
        valueLen = room - 1;
    }
    (void)memcpy_s(piece, NAME_PIECE_SIZE, label, labelLen);
    if (valueLen != 0 && value->data != NULL) {
        (void)memcpy_s(piece + labelLen, room, value->data, valueLen);
    }
}

/* The caller owns the returned text. Only the first CMSVRY_NAME_MAX_RDNS relative names, and
   CMSVRY_RDN_MAX_ATTRS attributes of each, are read. An attribute without a label frees the text
   and fails. */
uint32_t CmsvryConvertFromX509Name(const CmsvryX509Name *name, char **out, uint32_t *outLen)
{
    if (name == NULL || out == NULL || outLen == NULL) {
        return 0xFFFFFFFFu;
    }
    char *text = NULL;
    uint32_t ret = CmsvryMallocWith0((void **)&text, NAME_TEXT_SIZE);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    for (uint32_t i = 0; i < name->count && i < CMSVRY_NAME_MAX_RDNS; ++i) {
        const CmsvryRdn *rdn = &name->rdns[i];
        for (uint32_t j = 0; j < rdn->count && j < CMSVRY_RDN_MAX_ATTRS; ++j) {
            const char *label = NameLabel(CmsvryFindAoid(&rdn->attrs[j].type));
            if (label == NULL) {
                CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_NAME_OR_TAG);
                CmsvryFreeWithNullCheck(text);
                return CMSVRY_ERR_NAME_OR_TAG;
            }
            char piece[NAME_PIECE_SIZE];
            (void)memset_s(piece, sizeof(piece), 0, sizeof(piece));
            BuildPiece(piece, label, &rdn->attrs[j].value);
            size_t textLen = strlen(text);
            size_t pieceLen = strlen(piece);
            /* The +1 counts the comma. With 200 characters already in text, a 60-character piece
               gives 261, which is above 255, so the piece is not appended; this keeps the result
               inside the 256-byte buffer. */
            if (textLen + pieceLen + 1 > NAME_TEXT_MAX) {
                break; /* the rest of this relative name is dropped */
            }
            if (textLen != 0) {
                (void)strcat_s(text, NAME_TEXT_SIZE, ",");
            }
            (void)strcat_s(text, NAME_TEXT_SIZE, piece);
        }
    }
    *out = text;
    *outLen = (uint32_t)strlen(text);
    return CMSVRY_OK;
}
