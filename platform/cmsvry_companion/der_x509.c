/* Certificates and CRLs (RFC 5280) into their records. */
#include "der_reader.h"

static const uint8_t kOidRsa[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
static const uint8_t kOidPss[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a};
static const uint8_t kOidExtKeyUsage[] = {0x55, 0x1d, 0x25};
static const uint8_t kOidCrlNumber[] = {0x55, 0x1d, 0x14};

/* Each entry's len gives how many of the 13 oid bytes are compared; a match ORs bit into the
   certificate's extKeyUsage. */
static const struct {
    uint8_t oid[13];
    uint32_t len;
    uint32_t bit;
} kPurposes[] = {
    {{0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x03}, 8, CMSVRY_EKU_CODE_SIGNING},
    {{0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x08}, 8, CMSVRY_EKU_TIME_STAMPING},
    {{0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0xfb, 0x09, 0x81, 0x49, 0x01, 0x03, 0x02}, 13, CMSVRY_EKU_PRIVATE_3_2},
    {{0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0xfb, 0x09, 0x81, 0x49, 0x01, 0x03, 0x01}, 13, CMSVRY_EKU_PRIVATE_3_1},
};

/* Extension { extnID, critical DEFAULT FALSE, extnValue }: the id and the
 * value's content. */
static int ReadExtension(DerSpan *exts, CmsvryAsnOcts *id, DerSpan *value)
{
    DerTlv ext, oid, octets;
    if (DerExpect(exts, DER_UNIVERSAL, 1, DER_SEQUENCE, &ext) != 0) {
        return -1;
    }
    DerSpan inner = DerInner(&ext);
    if (DerExpect(&inner, DER_UNIVERSAL, 0, DER_OID, &oid) != 0) {
        return -1;
    }
    /* A critical BOOLEAN (universal tag 1) is skipped without looking at its value, so criticality
       is not recorded. */
    if (DerPeek(&inner, DER_UNIVERSAL, 0, 1)) {
        DerTlv critical;
        (void)DerRead(&inner, &critical);
    }
    /* value becomes the OCTET STRING's content, which is the extension's own DER encoding. */
    if (DerExpect(&inner, DER_UNIVERSAL, 0, DER_OCTET_STRING, &octets) != 0 || inner.len != 0) {
        return -1;
    }
    *id = DerContent(&oid);
    *value = DerInner(&octets);
    return 0;
}

static int ReadExtKeyUsage(DerSpan value, CmsvryX509Cert *cert)
{
    DerTlv seq;
    if (DerExpect(&value, DER_UNIVERSAL, 1, DER_SEQUENCE, &seq) != 0 || value.len != 0) {
        return -1;
    }
    /* The flag is set as soon as the SEQUENCE parses, even when it lists no purposes or only
       unknown ones. Purposes not in kPurposes are ignored. A later malformed purpose fails the
       call but leaves the flag and earlier bits set. */
    cert->extFlags |= CMSVRY_EXT_FLAG_EXT_KEY_USAGE;
    DerSpan purposes = DerInner(&seq);
    while (purposes.len != 0) {
        DerTlv purpose;
        if (DerExpect(&purposes, DER_UNIVERSAL, 0, DER_OID, &purpose) != 0) {
            return -1;
        }
        CmsvryAsnOcts id = DerContent(&purpose);
        for (uint32_t i = 0; i < sizeof(kPurposes) / sizeof(kPurposes[0]); ++i) {
            if (DerOidIs(&id, kPurposes[i].oid, kPurposes[i].len)) {
                cert->extKeyUsage |= kPurposes[i].bit;
            }
        }
    }
    return 0;
}

static int ReadPublicKey(DerSpan *span, CmsvryPubKeyInfo *key)
{
    DerTlv seq, bits;
    if (DerExpect(span, DER_UNIVERSAL, 1, DER_SEQUENCE, &seq) != 0) {
        return -1;
    }
    DerSpan inner = DerInner(&seq);
    CmsvryAsnOcts keyBits;
    if (DerReadAlgo(&inner, &key->algorithm) != 0 || DerExpect(&inner, DER_UNIVERSAL, 0, DER_BIT_STRING, &bits) != 0 ||
        inner.len != 0 || DerBitString(&bits, &keyBits) != 0) {
        return -1;
    }
    const CmsvryAsnOcts *algo = &key->algorithm.algorithm;
    /* For an RSA or PSS key, the key bits hold a SEQUENCE of modulus and exponent, both kept as
       INTEGER content, and publicKey is left unset. */
    if (DerOidIs(algo, DER_OID_BYTES(kOidRsa)) || DerOidIs(algo, DER_OID_BYTES(kOidPss))) {
        DerSpan rsa = {keyBits.data, keyBits.len};
        DerTlv pair, modulus, exponent;
        if (DerExpect(&rsa, DER_UNIVERSAL, 1, DER_SEQUENCE, &pair) != 0 || rsa.len != 0) {
            return -1;
        }
        DerSpan numbers = DerInner(&pair);
        if (DerExpect(&numbers, DER_UNIVERSAL, 0, DER_INTEGER, &modulus) != 0 ||
            DerExpect(&numbers, DER_UNIVERSAL, 0, DER_INTEGER, &exponent) != 0 || numbers.len != 0) {
            return -1;
        }
        key->modulus = DerContent(&modulus);
        key->publicExponent = DerContent(&exponent);
        return 0;
    }
    /* For other keys, parameters that are a universal OID are recorded as namedCurve, and the raw
       key bits are kept as publicKey. */
    if (key->algorithm.parameters.tag.tagNum == DER_OID && key->algorithm.parameters.tag.tagClass == DER_UNIVERSAL) {
        key->namedCurve = key->algorithm.parameters;
    }
    key->publicKey = keyBits;
    return 0;
}

/* The extensions inside [n] EXPLICIT SEQUENCE; an empty span when absent. */
static int OpenExtensions(DerSpan *tbs, uint32_t n, DerSpan *exts)
{
    DerTlv tagged, seq;
    /* Reset first, so callers see an empty span whenever the extensions are absent. */
    exts->p = NULL;
    exts->len = 0;
    if (!DerPeek(tbs, DER_CONTEXT, 1, n)) {
        return 0;
    }
    if (DerExpect(tbs, DER_CONTEXT, 1, n, &tagged) != 0) {
        return -1;
    }
    DerSpan inner = DerInner(&tagged);
    if (DerExpect(&inner, DER_UNIVERSAL, 1, DER_SEQUENCE, &seq) != 0 || inner.len != 0) {
        return -1;
    }
    *exts = DerInner(&seq);
    return 0;
}

static int ReadCertExtensions(DerSpan *tbs, CmsvryX509Cert *cert)
{
    DerSpan exts;
    /* Certificate extensions sit in [3]. Only extended key usage is interpreted; every other
       extension is checked for form and skipped. */
    if (OpenExtensions(tbs, 3, &exts) != 0) {
        return -1;
    }
    while (exts.len != 0) {
        CmsvryAsnOcts id;
        DerSpan value;
        if (ReadExtension(&exts, &id, &value) != 0) {
            return -1;
        }
        if (DerOidIs(&id, DER_OID_BYTES(kOidExtKeyUsage)) && ReadExtKeyUsage(value, cert) != 0) {
            return -1;
        }
    }
    return 0;
}

static int ReadTbsCert(DerSpan tbs, CmsvryX509Cert *cert)
{
    DerTlv tlv, validity;
    CmsvrySignAlgo inner;
    /* The optional [0] version is skipped without reading its value. */
    if (DerPeek(&tbs, DER_CONTEXT, 1, 0) && DerRead(&tbs, &tlv) != 0) {
        return -1;
    }
    if (DerExpect(&tbs, DER_UNIVERSAL, 0, DER_INTEGER, &tlv) != 0) {
        return -1;
    }
    cert->serial = DerContent(&tlv);
    /* The inner signature algorithm is parsed into a local and discarded; it is not compared with
       the outer signatureAlgorithm. */
    if (DerReadAlgo(&tbs, &inner) != 0 || DerReadName(&tbs, &cert->issuer) != 0 ||
        DerExpect(&tbs, DER_UNIVERSAL, 1, DER_SEQUENCE, &validity) != 0) {
        return -1;
    }
    DerSpan times = DerInner(&validity);
    if (DerReadTime(&times, &cert->notBefore) != 0 || DerReadTime(&times, &cert->notAfter) != 0 || times.len != 0 ||
        DerReadName(&tbs, &cert->subject) != 0 || ReadPublicKey(&tbs, &cert->pubKey) != 0) {
        return -1;
    }
    /* issuerUniqueID [1] and subjectUniqueID [2] are skipped in either primitive or constructed
       form. */
    for (uint32_t unique = 1; unique <= 2; ++unique) {
        if ((DerPeek(&tbs, DER_CONTEXT, 0, unique) || DerPeek(&tbs, DER_CONTEXT, 1, unique)) &&
            DerRead(&tbs, &tlv) != 0) {
            return -1;
        }
    }
    if (ReadCertExtensions(&tbs, cert) != 0) {
        return -1;
    }
    /* Anything left after the extensions fails the certificate. */
    return tbs.len == 0 ? 0 : -1;
}

/* { tbs, signatureAlgorithm, signatureValue }, the frame of both. */
static int ReadSignedFrame(DerSpan *span, DerTlv *whole, DerTlv *tbs, CmsvrySignAlgo *algo, CmsvryAsnOcts *signature)
{
    DerTlv bits;
    if (DerExpect(span, DER_UNIVERSAL, 1, DER_SEQUENCE, whole) != 0) {
        return -1;
    }
    DerSpan inner = DerInner(whole);
    if (DerExpect(&inner, DER_UNIVERSAL, 1, DER_SEQUENCE, tbs) != 0 || DerReadAlgo(&inner, algo) != 0 ||
        DerExpect(&inner, DER_UNIVERSAL, 0, DER_BIT_STRING, &bits) != 0 || inner.len != 0) {
        return -1;
    }
    /* signature receives the BIT STRING bytes after the unused-bits octet, which must be 0. */
    return DerBitString(&bits, signature);
}

int DerDecodeCert(DerSpan *span, CmsvryX509Cert *cert)
{
    DerTlv whole, tbs;
    if (ReadSignedFrame(span, &whole, &tbs, &cert->signAlgo, &cert->signature) != 0) {
        return -1;
    }
    /* tbs keeps the whole TBS element, tag and length included, and encoded spans the entire
       certificate; both point into the input. */
    cert->tbs = DerWhole(&tbs);
    cert->encoded = (uint8_t *)whole.start;
    cert->encodedLen = whole.total;
    return ReadTbsCert(DerInner(&tbs), cert);
}

static int ReadCrlExtensions(DerSpan *tbs, CmsvryX509Crl *crl)
{
    DerSpan exts;
    /* CRL extensions sit in [0] inside the TBSCertList, and only the CRL number is interpreted. */
    if (OpenExtensions(tbs, 0, &exts) != 0) {
        return -1;
    }
    while (exts.len != 0) {
        CmsvryAsnOcts id;
        DerSpan value;
        if (ReadExtension(&exts, &id, &value) != 0) {
            return -1;
        }
        if (DerOidIs(&id, DER_OID_BYTES(kOidCrlNumber))) {
            DerTlv number;
            /* A CRL number must fit in 32 bits; a larger or negative one rejects the whole CRL. */
            if (DerExpect(&value, DER_UNIVERSAL, 0, DER_INTEGER, &number) != 0 || value.len != 0 ||
                DerUint32(&number, &crl->crlNumber) != 0) {
                return -1;
            }
        }
    }
    return 0;
}

int DerDecodeCrl(DerSpan *span, CmsvryX509Crl *crl)
{
    DerTlv whole, tbsTlv, tlv;
    CmsvryAsnOcts signature;
    CmsvrySignAlgo inner;
    /* The CRL's signature bits are checked for form by ReadSignedFrame but not stored in the
       record. */
    if (ReadSignedFrame(span, &whole, &tbsTlv, &crl->signAlgo, &signature) != 0) {
        return -1;
    }
    crl->tbs = DerWhole(&tbsTlv);
    crl->encoded = (uint8_t *)whole.start;
    crl->encodedLen = whole.total;
    DerSpan tbs = DerInner(&tbsTlv);
    /* The optional version INTEGER is skipped. */
    if (DerPeek(&tbs, DER_UNIVERSAL, 0, DER_INTEGER) && DerRead(&tbs, &tlv) != 0) {
        return -1;
    }
    if (DerReadAlgo(&tbs, &inner) != 0 || DerReadName(&tbs, &crl->issuer) != 0 ||
        DerReadTime(&tbs, &crl->thisUpdate) != 0) {
        return -1;
    }
    /* nextUpdate is optional and is recognized by either time tag. */
    if ((DerPeek(&tbs, DER_UNIVERSAL, 0, CMSVRY_TAG_UTC_TIME) ||
         DerPeek(&tbs, DER_UNIVERSAL, 0, CMSVRY_TAG_GENERALIZED_TIME)) &&
        DerReadTime(&tbs, &crl->nextUpdate) != 0) {
        return -1;
    }
    /* revokedCertificates, when present, is skipped whole; its entries are not read. */
    if (DerPeek(&tbs, DER_UNIVERSAL, 1, DER_SEQUENCE) && DerRead(&tbs, &tlv) != 0) {
        return -1;
    }
    if (ReadCrlExtensions(&tbs, crl) != 0) {
        return -1;
    }
    /* Anything after the extensions fails the CRL. */
    return tbs.len == 0 ? 0 : -1;
}
