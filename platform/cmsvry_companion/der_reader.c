/* DER element reading and the parts that certificates, CRLs and SignedData
 * share: algorithm identifiers, names and times. */
#include "der_reader.h"

#include <string.h>

/* Parameters under this OID are broken down further by DerReadAlgo. */
static const uint8_t kOidPss[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a};

int DerRead(DerSpan *span, DerTlv *tlv)
{
    /* The shortest element is one tag byte and one length byte, as in 05 00. */
    if (span->len < 2) {
        return -1;
    }
    const uint8_t *p = span->p;
    uint32_t left = span->len;
    uint32_t at = 0;
    uint8_t byte = p[at++];
    /* The identifier byte splits into class (top two bits), the constructed flag (bit 5) and the
       number (low five bits). For example, 0x30 is universal, constructed, 16, and 0xA0 is
       context, constructed, 0. */
    tlv->tag.tagClass = byte >> 6;
    tlv->tag.tagForm = (byte >> 5) & 1u;
    uint32_t number = byte & 0x1fu;
    /* Number 31 means the tag continues in base-128 bytes, with the top bit as a continuation
       flag. The check before each shift refuses numbers that would overflow 32 bits. */
    if (number == 0x1fu) {
        number = 0;
        do {
            if (at >= left || number > (UINT32_MAX >> 7)) {
                return -1;
            }
            byte = p[at++];
            number = (number << 7) | (byte & 0x7fu);
        } while ((byte & 0x80u) != 0);
    }
    tlv->tag.tagNum = number;
    if (at >= left) {
        return -1;
    }
    byte = p[at++];
    uint32_t len = byte;
    /* In the long form, the low seven bits count the big-endian length bytes that follow; e.g. 82
       01 00 gives 256. Indefinite length (0x80) and more than four length bytes are refused. */
    if (byte >= 0x80u) {
        uint32_t octets = byte & 0x7fu;
        if (octets == 0 || octets > 4) { /* indefinite, or beyond 32 bits */
            return -1;
        }
        len = 0;
        for (uint32_t i = 0; i < octets; ++i) {
            if (at >= left) {
                return -1;
            }
            len = (len << 8) | p[at++];
        }
    }
    /* at never exceeds left here, so left - at cannot wrap. The content must fit in what remains,
       so an element never reaches past its enclosing one. */
    if (len > left - at) {
        return -1;
    }
    tlv->start = p;
    tlv->content = p + at;
    tlv->len = len;
    tlv->total = at + len;
    span->p += tlv->total;
    span->len -= tlv->total;
    return 0;
}

int DerExpect(DerSpan *span, uint32_t tagClass, uint32_t tagForm, uint32_t tagNum, DerTlv *tlv)
{
    /* Works on a copy, so a failed read or a tag mismatch leaves the span where it was. Optional
       fields are probed this way, and DerReadTime can try a second tag on the same element. */
    DerSpan probe = *span;
    if (DerRead(&probe, tlv) != 0 || tlv->tag.tagClass != tagClass || tlv->tag.tagForm != tagForm ||
        tlv->tag.tagNum != tagNum) {
        return -1;
    }
    *span = probe;
    return 0;
}

int DerPeek(const DerSpan *span, uint32_t tagClass, uint32_t tagForm, uint32_t tagNum)
{
    DerSpan probe = *span;
    DerTlv tlv;
    return DerExpect(&probe, tagClass, tagForm, tagNum, &tlv) == 0;
}

DerSpan DerInner(const DerTlv *tlv)
{
    DerSpan span = {tlv->content, tlv->len};
    return span;
}

CmsvryAsnOcts DerContent(const DerTlv *tlv)
{
    CmsvryAsnOcts value = {tlv->len, tlv->tag, (uint8_t *)tlv->content};
    return value;
}

CmsvryAsnOcts DerWhole(const DerTlv *tlv)
{
    CmsvryAsnOcts value = {tlv->total, tlv->tag, (uint8_t *)tlv->start};
    return value;
}

int DerOidIs(const CmsvryAsnOcts *oid, const uint8_t *bytes, uint32_t len)
{
    return oid->len == len && memcmp(oid->data, bytes, len) == 0;
}

int DerUint32(const DerTlv *tlv, uint32_t *out)
{
    /* Empty content and negative values (top bit of the first byte set) are refused. Leading zeros
       are skipped but one byte is kept, so 00 FF gives 255 and 00 00 gives 0. More than four
       significant bytes fail. */
    if (tlv->len == 0 || (tlv->content[0] & 0x80u) != 0) {
        return -1;
    }
    uint32_t at = 0;
    while (at + 1 < tlv->len && tlv->content[at] == 0) {
        ++at;
    }
    if (tlv->len - at > 4) {
        return -1;
    }
    uint32_t value = 0;
    for (; at < tlv->len; ++at) {
        value = (value << 8) | tlv->content[at];
    }
    *out = value;
    return 0;
}

int DerBitString(const DerTlv *tlv, CmsvryAsnOcts *out)
{
    /* Only a zero unused-bits count is accepted, so the value is whole bytes; e.g. content 00 AB
       CD yields the two bytes AB CD. */
    if (tlv->len < 1 || tlv->content[0] != 0) {
        return -1;
    }
    out->len = tlv->len - 1;
    out->tag = tlv->tag;
    out->data = (uint8_t *)tlv->content + 1;
    return 0;
}

/* AlgorithmIdentifier inside an explicit [n] of the RSASSA-PSS parameters. */
static int ReadTaggedAlgo(DerSpan *span, uint32_t n, CmsvryAsnOcts *oid, CmsvryAsnOcts *params)
{
    DerTlv tagged, seq, id;
    /* Each field is optional. When it is absent, nothing is consumed and the outputs keep what the
       record already held. */
    if (!DerPeek(span, DER_CONTEXT, 1, n)) {
        return 0;
    }
    if (DerExpect(span, DER_CONTEXT, 1, n, &tagged) != 0) {
        return -1;
    }
    DerSpan inner = DerInner(&tagged);
    if (DerExpect(&inner, DER_UNIVERSAL, 1, DER_SEQUENCE, &seq) != 0 || inner.len != 0) {
        return -1;
    }
    DerSpan algo = DerInner(&seq);
    if (DerExpect(&algo, DER_UNIVERSAL, 0, DER_OID, &id) != 0) {
        return -1;
    }
    *oid = DerContent(&id);
    /* AlgorithmIdentifier parameters are optional; when present, exactly one element must follow
       the OID. */
    if (algo.len != 0) {
        DerTlv rest;
        if (DerRead(&algo, &rest) != 0 || algo.len != 0) {
            return -1;
        }
        *params = DerContent(&rest);
    }
    return 0;
}

static int ReadTaggedUint(DerSpan *span, uint32_t n, uint32_t *out)
{
    DerTlv tagged, value;
    if (!DerPeek(span, DER_CONTEXT, 1, n)) {
        return 0;
    }
    if (DerExpect(span, DER_CONTEXT, 1, n, &tagged) != 0) {
        return -1;
    }
    DerSpan inner = DerInner(&tagged);
    if (DerExpect(&inner, DER_UNIVERSAL, 0, DER_INTEGER, &value) != 0 || inner.len != 0) {
        return -1;
    }
    return DerUint32(&value, out);
}

static int ReadPssParams(const CmsvryAsnOcts *params, CmsvrySignAlgo *algo)
{
    DerSpan span = {params->data, params->len};
    /* Starts empty, so the MGF breakdown below is skipped when [1] is absent or carries no
       parameters. */
    CmsvryAsnOcts maskGenParams = {0, {0, 0, 0}, NULL};
    /* The fields must come in the order [0] hash, [1] mask generation, [2] salt length, [3]
       trailer field, each optional, with nothing after. Absent fields receive no default value. */
    if (ReadTaggedAlgo(&span, 0, &algo->hashAlgorithm, &algo->hashParameters) != 0 ||
        ReadTaggedAlgo(&span, 1, &algo->maskGenAlgorithm, &maskGenParams) != 0 ||
        ReadTaggedUint(&span, 2, &algo->saltLength) != 0 || ReadTaggedUint(&span, 3, &algo->trailerField) != 0 ||
        span.len != 0) {
        return -1;
    }
    if (maskGenParams.len != 0) {
        /* MGF1's parameter: the mask hash's AlgorithmIdentifier. */
        if (maskGenParams.tag.tagNum != DER_SEQUENCE || maskGenParams.tag.tagForm != 1) {
            return -1;
        }
        DerSpan hash = {maskGenParams.data, maskGenParams.len};
        DerTlv id;
        if (DerExpect(&hash, DER_UNIVERSAL, 0, DER_OID, &id) != 0) {
            return -1;
        }
        algo->maskGenHash = DerContent(&id);
        if (hash.len != 0) {
            DerTlv rest;
            if (DerRead(&hash, &rest) != 0 || hash.len != 0) {
                return -1;
            }
            algo->maskGenHashParameters = DerContent(&rest);
        }
    }
    return 0;
}

int DerReadAlgo(DerSpan *span, CmsvrySignAlgo *algo)
{
    DerTlv seq, id;
    if (DerExpect(span, DER_UNIVERSAL, 1, DER_SEQUENCE, &seq) != 0) {
        return -1;
    }
    DerSpan inner = DerInner(&seq);
    if (DerExpect(&inner, DER_UNIVERSAL, 0, DER_OID, &id) != 0) {
        return -1;
    }
    /* The algorithm and parameters keep content bytes only. For example, a NULL parameter records
       tag 5 with length 0, while absent parameters leave the field as it was. */
    algo->algorithm = DerContent(&id);
    if (inner.len != 0) {
        DerTlv params;
        if (DerRead(&inner, &params) != 0 || inner.len != 0) {
            return -1;
        }
        algo->parameters = DerContent(&params);
        /* Only PSS parameters encoded as a universal SEQUENCE are broken down; other parameters
           stay as opaque content. */
        if (DerOidIs(&algo->algorithm, DER_OID_BYTES(kOidPss)) && params.tag.tagNum == DER_SEQUENCE &&
            params.tag.tagClass == DER_UNIVERSAL) {
            return ReadPssParams(&algo->parameters, algo);
        }
    }
    return 0;
}

int DerReadName(DerSpan *span, CmsvryX509Name *name)
{
    DerTlv seq;
    if (DerExpect(span, DER_UNIVERSAL, 1, DER_SEQUENCE, &seq) != 0) {
        return -1;
    }
    DerSpan rdns = DerInner(&seq);
    /* Each RDN must be a non-empty SET, with counts capped by CMSVRY_NAME_MAX_RDNS and
       CMSVRY_RDN_MAX_ATTRS. Exceeding either cap fails the name instead of truncating it. An empty
       SEQUENCE gives count 0. */
    name->count = 0;
    while (rdns.len != 0) {
        DerTlv set;
        if (name->count >= CMSVRY_NAME_MAX_RDNS || DerExpect(&rdns, DER_UNIVERSAL, 1, DER_SET, &set) != 0 ||
            set.len == 0) {
            return -1;
        }
        CmsvryRdn *rdn = &name->rdns[name->count++];
        DerSpan attrs = DerInner(&set);
        while (attrs.len != 0) {
            DerTlv pair, type, value;
            if (rdn->count >= CMSVRY_RDN_MAX_ATTRS || DerExpect(&attrs, DER_UNIVERSAL, 1, DER_SEQUENCE, &pair) != 0) {
                return -1;
            }
            DerSpan inner = DerInner(&pair);
            /* The attribute value may carry any tag, so string types are not checked here. */
            if (DerExpect(&inner, DER_UNIVERSAL, 0, DER_OID, &type) != 0 || DerRead(&inner, &value) != 0 ||
                inner.len != 0) {
                return -1;
            }
            rdn->attrs[rdn->count].type = DerContent(&type);
            rdn->attrs[rdn->count].value = DerContent(&value);
            rdn->count++;
        }
    }
    return 0;
}

int DerReadTime(DerSpan *span, CmsvryAsnOcts *time)
{
    DerTlv tlv;
    /* DerExpect consumes nothing on failure, so the second attempt reads the same element. */
    if (DerExpect(span, DER_UNIVERSAL, 0, CMSVRY_TAG_UTC_TIME, &tlv) != 0 &&
        DerExpect(span, DER_UNIVERSAL, 0, CMSVRY_TAG_GENERALIZED_TIME, &tlv) != 0) {
        return -1;
    }
    *time = DerContent(&tlv);
    return 0;
}
