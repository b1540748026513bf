/* CMS SignedData (RFC 5652), RFC 3161 TSTInfo and ECDSA signature values,
 * the templates, and the decoder's entry. */
#include <stdlib.h>
#include <string.h>

#include "der_reader.h"

/* Kinds start at 1, so a zeroed template matches no case and CmsvryAsnDecode refuses it. */
enum { KIND_CERT = 1, KIND_CRL, KIND_PKCS7, KIND_TST_INFO, KIND_ASN_OCTS, KIND_ECC_SIGN };

static const uint8_t kOidContentType[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x03};
static const uint8_t kOidMessageDigest[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x04};
static const uint8_t kOidTimeStampToken[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x10, 0x02, 0x0e};

/* Attribute { attrType, attrValues SET }: the type and the first value. */
static int ReadAttribute(DerSpan *attrs, CmsvryAsnOcts *type, DerTlv *first)
{
    DerTlv seq, oid, values;
    if (DerExpect(attrs, DER_UNIVERSAL, 1, DER_SEQUENCE, &seq) != 0) {
        return -1;
    }
    DerSpan inner = DerInner(&seq);
    if (DerExpect(&inner, DER_UNIVERSAL, 0, DER_OID, &oid) != 0 ||
        DerExpect(&inner, DER_UNIVERSAL, 1, DER_SET, &values) != 0 || inner.len != 0) {
        return -1;
    }
    /* Only the first element of attrValues is read; further values in the SET are neither decoded
       nor rejected, and an empty SET fails in DerRead. */
    DerSpan valueSpan = DerInner(&values);
    if (DerRead(&valueSpan, first) != 0) {
        return -1;
    }
    *type = DerContent(&oid);
    return 0;
}

/* One attribute value the signer info keeps; -1 for a value of the wrong
 * form. */
static int KeepAttribute(const CmsvryAsnOcts *type, const DerTlv *value, int isSigned, CmsvrySignerInfo *signer)
{
    /* Only the recognized attribute types are checked. Any other type, or a known type in the
       wrong attribute set, is accepted and ignored. A repeated attribute overwrites the earlier
       value, so the last one wins. */
    int universal = value->tag.tagClass == DER_UNIVERSAL;
    if (isSigned && DerOidIs(type, DER_OID_BYTES(kOidContentType))) {
        if (!universal || value->tag.tagNum != DER_OID) {
            return -1;
        }
        signer->contentType = DerContent(value);
    } else if (isSigned && DerOidIs(type, DER_OID_BYTES(kOidMessageDigest))) {
        /* The message digest must be a primitive OCTET STRING (tagForm 0), and only its content
           bytes are kept. */
        if (!universal || value->tag.tagNum != DER_OCTET_STRING || value->tag.tagForm != 0) {
            return -1;
        }
        signer->messageDigest = DerContent(value);
    } else if (!isSigned && DerOidIs(type, DER_OID_BYTES(kOidTimeStampToken))) {
        /* Unlike the two signed values, the timestamp token is kept whole, with its tag and length
           included. */
        signer->timestampToken = DerWhole(value);
    }
    return 0;
}

/* [0] signed attributes (kept whole, described as the SET they are signed
 * as) or [1] unsigned attributes. */
static int ReadAttributes(DerSpan *span, uint32_t n, CmsvrySignerInfo *signer)
{
    DerTlv tagged;
    /* Both attribute sets are optional. When the next element is not a constructed [n], nothing is
       consumed and the signer keeps its zeroed fields. */
    if (!DerPeek(span, DER_CONTEXT, 1, n)) {
        return 0;
    }
    if (DerExpect(span, DER_CONTEXT, 1, n, &tagged) != 0) {
        return -1;
    }
    /* RFC 5652 computes the signature over the attributes encoded as a universal SET OF, not the
       [0] IMPLICIT form found in the message. The recorded tag is therefore replaced with SET,
       while data and len still cover the original bytes, starting at the [0] tag byte. */
    if (n == 0) {
        CmsvryTag set = {DER_UNIVERSAL, 1, DER_SET};
        signer->signedAttrs = DerWhole(&tagged);
        signer->signedAttrs.tag = set;
    }
    DerSpan attrs = DerInner(&tagged);
    while (attrs.len != 0) {
        CmsvryAsnOcts type;
        DerTlv value;
        /* n == 0 tells KeepAttribute that it is reading signed attributes, which decides the types
           it recognizes. */
        if (ReadAttribute(&attrs, &type, &value) != 0 || KeepAttribute(&type, &value, n == 0, signer) != 0) {
            return -1;
        }
    }
    return 0;
}

static int ReadSignerInfo(DerSpan *span, CmsvrySignerInfo *signer)
{
    DerTlv seq, tlv, sid;
    if (DerExpect(span, DER_UNIVERSAL, 1, DER_SEQUENCE, &seq) != 0) {
        return -1;
    }
    DerSpan inner = DerInner(&seq);
    /* The version must be a non-negative INTEGER that fits in 32 bits. */
    if (DerExpect(&inner, DER_UNIVERSAL, 0, DER_INTEGER, &tlv) != 0 || DerUint32(&tlv, &signer->version) != 0) {
        return -1;
    }
    /* Only issuer and serial can be represented; a subject key identifier
     * is refused. */
    if (DerExpect(&inner, DER_UNIVERSAL, 1, DER_SEQUENCE, &sid) != 0) {
        return -1;
    }
    DerSpan sidSpan = DerInner(&sid);
    /* IssuerAndSerialNumber is the issuer Name, then the serial INTEGER, with nothing after. The
       serial keeps its raw content bytes, including any leading zero. */
    if (DerReadName(&sidSpan, &signer->issuer) != 0 || DerExpect(&sidSpan, DER_UNIVERSAL, 0, DER_INTEGER, &tlv) != 0 ||
        sidSpan.len != 0) {
        return -1;
    }
    signer->serial = DerContent(&tlv);
    CmsvrySignAlgo digest;
    /* Zeroed first so that fields DerReadAlgo leaves unset hold no stack garbage; only the
       algorithm OID and its parameters are copied into the signer. */
    memset(&digest, 0, sizeof(digest));
    if (DerReadAlgo(&inner, &digest) != 0) {
        return -1;
    }
    signer->digestAlgo.algorithm = digest.algorithm;
    signer->digestAlgo.parameters = digest.parameters;
    /* The field order is fixed: optional [0] signed attributes, the signature algorithm, the
       signature OCTET STRING, then optional [1] unsigned attributes. */
    if (ReadAttributes(&inner, 0, signer) != 0 || DerReadAlgo(&inner, &signer->signAlgo) != 0 ||
        DerExpect(&inner, DER_UNIVERSAL, 0, DER_OCTET_STRING, &tlv) != 0) {
        return -1;
    }
    signer->signature = DerContent(&tlv);
    if (ReadAttributes(&inner, 1, signer) != 0) {
        return -1;
    }
    /* Any element left inside the SignerInfo fails the whole decode. */
    return inner.len == 0 ? 0 : -1;
}

/* [n] IMPLICIT SET of certificates or CRLs, each kept whole with its tag. */
static int ReadEmbedded(DerSpan *span, uint32_t n, uint32_t *count, CmsvryAsnOcts *items)
{
    DerTlv tagged;
    /* An absent [n] leaves *count unchanged, so the list stays empty in a freshly zeroed record. */
    if (!DerPeek(span, DER_CONTEXT, 1, n)) {
        return 0;
    }
    if (DerExpect(span, DER_CONTEXT, 1, n, &tagged) != 0) {
        return -1;
    }
    DerSpan inner = DerInner(&tagged);
    while (inner.len != 0) {
        DerTlv item;
        /* Past CMSVRY_EMBEDDED_MAX items, the whole SignedData is refused rather than truncated.
           Each item is stored whole, and its inner structure is not checked here. */
        if (*count >= CMSVRY_EMBEDDED_MAX || DerRead(&inner, &item) != 0) {
            return -1;
        }
        items[(*count)++] = DerWhole(&item);
    }
    return 0;
}

static int ReadSignedData(DerSpan sd, CmsvryPkcs7Content *content)
{
    DerTlv tlv, digests, encap, signers;
    if (DerExpect(&sd, DER_UNIVERSAL, 0, DER_INTEGER, &tlv) != 0 || DerUint32(&tlv, &content->version) != 0 ||
        DerExpect(&sd, DER_UNIVERSAL, 1, DER_SET, &digests) != 0) {
        return -1;
    }
    DerSpan algos = DerInner(&digests);
    while (algos.len != 0) {
        CmsvrySignAlgo algo;
        memset(&algo, 0, sizeof(algo));
        if (DerReadAlgo(&algos, &algo) != 0) {
            return -1;
        }
        /* Every digest algorithm in the SET is parsed and counted, but only the first is stored.
           For example, a SET of two identifiers gives count 2, with first holding the earlier one. */
        if (content->digestAlgos.count++ == 0) {
            content->digestAlgos.first.algorithm = algo.algorithm;
            content->digestAlgos.first.parameters = algo.parameters;
        }
    }
    if (DerExpect(&sd, DER_UNIVERSAL, 1, DER_SEQUENCE, &encap) != 0) {
        return -1;
    }
    DerSpan encapSpan = DerInner(&encap);
    if (DerExpect(&encapSpan, DER_UNIVERSAL, 0, DER_OID, &tlv) != 0) {
        return -1;
    }
    content->eContentType = DerContent(&tlv);
    /* eContent is optional. With a detached signature the encapsulated info holds only the type
       OID, and eContent stays zero-length. */
    if (encapSpan.len != 0) {
        DerTlv tagged, octets;
        /* eContent is [0] EXPLICIT: the context tag wraps exactly one OCTET STRING, and nothing
           may follow either of them. */
        if (DerExpect(&encapSpan, DER_CONTEXT, 1, 0, &tagged) != 0 || encapSpan.len != 0) {
            return -1;
        }
        DerSpan explicitSpan = DerInner(&tagged);
        if (DerExpect(&explicitSpan, DER_UNIVERSAL, 0, DER_OCTET_STRING, &octets) != 0 || explicitSpan.len != 0) {
            return -1;
        }
        content->eContent = DerWhole(&octets); /* decoded further as one octet string */
    }
    /* certificates [0] and crls [1] are optional but must come in that order. signerInfos is
       required and must close the SignedData. */
    if (ReadEmbedded(&sd, 0, &content->certs.count, content->certs.items) != 0 ||
        ReadEmbedded(&sd, 1, &content->crls.count, content->crls.items) != 0 ||
        DerExpect(&sd, DER_UNIVERSAL, 1, DER_SET, &signers) != 0 || sd.len != 0) {
        return -1;
    }
    DerSpan signerSpan = DerInner(&signers);
    /* Signer infos fill items in order. The limit is checked before each decode, so no signer is
       written at index CMSVRY_SIGNER_INFO_MAX or beyond; count grows only after a signer decodes. */
    while (signerSpan.len != 0) {
        if (content->signerInfos.count >= CMSVRY_SIGNER_INFO_MAX ||
            ReadSignerInfo(&signerSpan, &content->signerInfos.items[content->signerInfos.count]) != 0) {
            return -1;
        }
        content->signerInfos.count++;
    }
    return 0;
}

int DerDecodeSigned(DerSpan *span, CmsvryPkcs7Content *content)
{
    DerTlv info, oid, tagged, sd;
    if (DerExpect(span, DER_UNIVERSAL, 1, DER_SEQUENCE, &info) != 0) {
        return -1;
    }
    DerSpan inner = DerInner(&info);
    /* ContentInfo is the content type OID followed by [0] EXPLICIT content. The OID is recorded
       but not compared here, so any type whose content parses as SignedData is accepted. */
    if (DerExpect(&inner, DER_UNIVERSAL, 0, DER_OID, &oid) != 0 || DerExpect(&inner, DER_CONTEXT, 1, 0, &tagged) != 0 ||
        inner.len != 0) {
        return -1;
    }
    content->contentType = DerContent(&oid);
    DerSpan explicitSpan = DerInner(&tagged);
    if (DerExpect(&explicitSpan, DER_UNIVERSAL, 1, DER_SEQUENCE, &sd) != 0 || explicitSpan.len != 0) {
        return -1;
    }
    /* ReadSignedData receives the content of the SEQUENCE and requires its fields to fill that
       content exactly. */
    return ReadSignedData(DerInner(&sd), content);
}

static int DecodeTstInfo(DerSpan *span, CmsvryTimestampInfo *info)
{
    DerTlv seq, tlv, imprint;
    if (DerExpect(span, DER_UNIVERSAL, 1, DER_SEQUENCE, &seq) != 0) {
        return -1;
    }
    DerSpan inner = DerInner(&seq);
    /* The TSTInfo version and policy OID are read only to step past them; tlv is reused for each. */
    if (DerExpect(&inner, DER_UNIVERSAL, 0, DER_INTEGER, &tlv) != 0 ||
        DerExpect(&inner, DER_UNIVERSAL, 0, DER_OID, &tlv) != 0 ||
        DerExpect(&inner, DER_UNIVERSAL, 1, DER_SEQUENCE, &imprint) != 0) {
        return -1;
    }
    DerSpan imprintSpan = DerInner(&imprint);
    CmsvrySignAlgo algo;
    memset(&algo, 0, sizeof(algo));
    if (DerReadAlgo(&imprintSpan, &algo) != 0 ||
        DerExpect(&imprintSpan, DER_UNIVERSAL, 0, DER_OCTET_STRING, &tlv) != 0 || imprintSpan.len != 0) {
        return -1;
    }
    info->hashAlgo.algorithm = algo.algorithm;
    info->hashAlgo.parameters = algo.parameters;
    info->hashedMessage = DerContent(&tlv);
    /* The serial number is skipped, and genTime must follow it as a GeneralizedTime. The optional
       fields after genTime are left unread, so the SEQUENCE need not end there. */
    if (DerExpect(&inner, DER_UNIVERSAL, 0, DER_INTEGER, &tlv) != 0 ||
        DerExpect(&inner, DER_UNIVERSAL, 0, CMSVRY_TAG_GENERALIZED_TIME, &tlv) != 0) {
        return -1;
    }
    info->genTime = DerContent(&tlv);
    return 0;
}

static int DecodeEccSign(DerSpan *span, CmsvryEccSign *sign)
{
    DerTlv seq, r, s;
    if (DerExpect(span, DER_UNIVERSAL, 1, DER_SEQUENCE, &seq) != 0) {
        return -1;
    }
    DerSpan inner = DerInner(&seq);
    if (DerExpect(&inner, DER_UNIVERSAL, 0, DER_INTEGER, &r) != 0 ||
        DerExpect(&inner, DER_UNIVERSAL, 0, DER_INTEGER, &s) != 0 || inner.len != 0) {
        return -1;
    }
    /* r and s keep the INTEGER content as encoded. This includes the leading 0x00 that DER adds
       when the value's top bit is set, so a length can exceed the raw value size by one. */
    sign->r = DerContent(&r);
    sign->s = DerContent(&s);
    return 0;
}

static int DecodeAsnOcts(DerSpan *span, CmsvryAsnOcts *octets)
{
    DerTlv tlv;
    /* The result is the OCTET STRING content, pointing into the input buffer. */
    if (DerExpect(span, DER_UNIVERSAL, 0, DER_OCTET_STRING, &tlv) != 0) {
        return -1;
    }
    *octets = DerContent(&tlv);
    return 0;
}

/* CmsvryAsnDecode consults only kind; the tag member is not read in this file. */
static const CmsvryTemplate kCert = {KIND_CERT, {DER_UNIVERSAL, 1, DER_SEQUENCE}};
static const CmsvryTemplate kCrl = {KIND_CRL, {DER_UNIVERSAL, 1, DER_SEQUENCE}};
static const CmsvryTemplate kPkcs7 = {KIND_PKCS7, {DER_UNIVERSAL, 1, DER_SEQUENCE}};
static const CmsvryTemplate kTstInfo = {KIND_TST_INFO, {DER_UNIVERSAL, 1, DER_SEQUENCE}};
static const CmsvryTemplate kAsnOcts = {KIND_ASN_OCTS, {DER_UNIVERSAL, 0, DER_OCTET_STRING}};
static const CmsvryTemplate kEccSign = {KIND_ECC_SIGN, {DER_UNIVERSAL, 1, DER_SEQUENCE}};

const CmsvryTemplate *CmsvryGetCmsvryX509Cert(void)
{
    return &kCert;
}

const CmsvryTemplate *CmsvryGetCmsvryX509Crl(void)
{
    return &kCrl;
}

const CmsvryTemplate *CmsvryGetCmsvryPkcs7Content(void)
{
    return &kPkcs7;
}

const CmsvryTemplate *CmsvryGetCmsvryTimestampInfo(void)
{
    return &kTstInfo;
}

const CmsvryTemplate *CmsvryGetCmsvryAsnOcts(void)
{
    return &kAsnOcts;
}

const CmsvryTemplate *CmsvryGetCmsvryEccSign(void)
{
    return &kEccSign;
}

uint32_t CmsvryAsnDecode(const uint8_t *der, uint32_t len, const CmsvryTemplate *tmpl, uint32_t flags, void **out,
                         uint32_t *consumed)
{
    (void)flags;
    if (der == NULL || len == 0 || tmpl == NULL || out == NULL || consumed == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    size_t size = 0;
    /* flags is ignored. An unknown kind is refused here before anything is allocated, so the
       default case of the second switch only ever sees KIND_ECC_SIGN. */
    switch (tmpl->kind) {
        case KIND_CERT:
            size = sizeof(CmsvryX509Cert);
            break;
        case KIND_CRL:
            size = sizeof(CmsvryX509Crl);
            break;
        case KIND_PKCS7:
            size = sizeof(CmsvryPkcs7Content);
            break;
        case KIND_TST_INFO:
            size = sizeof(CmsvryTimestampInfo);
            break;
        case KIND_ASN_OCTS:
            size = sizeof(CmsvryAsnOcts);
            break;
        case KIND_ECC_SIGN:
            size = sizeof(CmsvryEccSign);
            break;
        default:
            return CMSVRY_ERR_PARAM;
    }
    /* The record is zeroed so that every absent optional field and every list count starts at
       zero. Its fields point into der rather than copying it, so der must stay valid as long as
       the record is used. */
    void *record = calloc(1, size);
    if (record == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    DerSpan span = {der, len};
    int failed = -1;
    switch (tmpl->kind) {
        case KIND_CERT:
            failed = DerDecodeCert(&span, (CmsvryX509Cert *)record);
            break;
        case KIND_CRL:
            failed = DerDecodeCrl(&span, (CmsvryX509Crl *)record);
            break;
        case KIND_PKCS7:
            failed = DerDecodeSigned(&span, (CmsvryPkcs7Content *)record);
            break;
        case KIND_TST_INFO:
            failed = DecodeTstInfo(&span, (CmsvryTimestampInfo *)record);
            break;
        case KIND_ASN_OCTS:
            failed = DecodeAsnOcts(&span, (CmsvryAsnOcts *)record);
            break;
        default:
            failed = DecodeEccSign(&span, (CmsvryEccSign *)record);
            break;
    }
    /* On failure the partly filled record is freed, and *out and *consumed are left untouched. */
    if (failed != 0) {
        free(record);
        return CMSVRY_ERR_CMS_STRUCTURE;
    }
    *out = record;
    *consumed = len - span.len;
    /* consumed covers just the first element, and trailing bytes are allowed; e.g. len 100 with a
       90-byte element gives consumed 90. The record comes from calloc and is released with free or
       CmsvryFree. */
    return CMSVRY_OK;
}
