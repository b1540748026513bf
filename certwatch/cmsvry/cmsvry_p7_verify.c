/* CMS signature verification with timestamps: per signer the algorithm
 * policy, the timestamp, the certificate and the signed attributes; content
 * is left to the verification process entries. */
#include "chkmem.h"
#include "cmsvry_log.h"
#include "cmsvry_verify.h"

/* Capacity in bytes of every digest buffer in this file, also passed to CmsvryMdFinal as the
   output capacity. */
#define HASH_BUFFER 64u

/* Maps a hash algorithm identifier to its policy bit. Several identifiers share a bit, rows with
   0x7 carry three bits at once, and no identifier appears twice, so the first match is the only
   match. */
static const struct {
    uint32_t aoid;
    uint32_t bit;
} kHashBits[] = {{63, 0x1},  {412, 0x1}, {64, 0x2}, {413, 0x2}, {65, 0x4}, {414, 0x4},
                 {505, 0x8}, {53, 0x7},  {62, 0x7}, {400, 0x7}, {500, 0x8}};

/* One bit per key family (RSA, RSASSA-PSS, EC, SM2), tested against allowedSignAlgos in
   CheckPolicy. */
static const struct {
    uint32_t aoid;
    uint32_t bit;
} kSignBits[] = {{CMSVRY_AOID_RSA, 0x1},
                 {CMSVRY_AOID_RSASSA_PSS, 0x2},
                 {CMSVRY_AOID_EC_PUBLIC_KEY, 0x4},
                 {CMSVRY_AOID_SM2_PUBLIC_KEY, 0x8}};

/* One allowed key size or curve together with its bit in allowedKeys. */
typedef struct {
    uint32_t value; /* key length in bits, or curve identifier */
    uint32_t bit;
} KeyRow;

/* The families use disjoint bit ranges (RSA 0x1–0x4, PSS 0x10–0x40, EC 0x100–0x400 and
   0x10000–0x40000, SM2 0x100000), so one allowedKeys mask can name sizes and curves of every
   family at once. Values are compared exactly: a 2560-bit RSA key matches no row. */
static const KeyRow kRsaKeys[] = {{2048, 0x1}, {3072, 0x2}, {4096, 0x4}};
static const KeyRow kPssKeys[] = {{2048, 0x10}, {3072, 0x20}, {4096, 0x40}};
static const KeyRow kEcKeys[] = {{CMSVRY_AOID_P256, 0x100},
                                 {CMSVRY_AOID_P384, 0x200},
                                 {CMSVRY_AOID_P521, 0x400},
                                 {CMSVRY_AOID_BRAINPOOL_P256R1, 0x10000},
                                 {CMSVRY_AOID_BRAINPOOL_P384R1, 0x20000},
                                 {CMSVRY_AOID_BRAINPOOL_P512R1, 0x40000}};
static const KeyRow kSm2Keys[] = {{CMSVRY_AOID_SM2_CURVE, 0x100000}};

/* Element count of a static array, cast to uint32_t to match the loop counters. */
#define ROWS(table) (uint32_t)(sizeof(table) / sizeof((table)[0]))

/* Succeeds only for an identifier listed in kHashBits; bit may be NULL to test membership alone.
   Example: 64 yields 0x2, 53 yields 0x7. */
uint32_t CmsVryCheckAlgoSpecifiedAndGetHashBit(uint32_t aoid, uint32_t *bit)
{
    for (uint32_t i = 0; i < ROWS(kHashBits); ++i) {
        if (kHashBits[i].aoid == aoid) {
            if (bit != NULL) {
                *bit = kHashBits[i].bit;
            }
            return CMSVRY_OK;
        }
    }
    return CMSVRY_ERR_NOT_IN_TABLE;
}

/* Same lookup over kSignBits; a key identifier outside the four families returns
   CMSVRY_ERR_NOT_IN_TABLE and leaves *bit untouched. */
uint32_t CmsVryCheckSigAlgoAndGetBit(uint32_t keyAoid, uint32_t *bit)
{
    for (uint32_t i = 0; i < ROWS(kSignBits); ++i) {
        if (kSignBits[i].aoid == keyAoid) {
            if (bit != NULL) {
                *bit = kSignBits[i].bit;
            }
            return CMSVRY_OK;
        }
    }
    return CMSVRY_ERR_NOT_IN_TABLE;
}

/* Picks the table by key family, then matches lengthOrCurve exactly. An unknown family gives
   CMSVRY_ERR_SIGN_ALGO, a known family with an unlisted size or curve gives
   CMSVRY_ERR_NOT_IN_TABLE. Example: CMSVRY_AOID_RSASSA_PSS with 3072 yields 0x20. */
uint32_t CmsVryCheckSubAlgoAndGetBit(uint32_t keyAoid, uint32_t lengthOrCurve, uint32_t *bit)
{
    const KeyRow *rows = NULL;
    uint32_t count = 0;
    switch (keyAoid) {
        case CMSVRY_AOID_RSA:
            rows = kRsaKeys, count = ROWS(kRsaKeys);
            break;
        case CMSVRY_AOID_RSASSA_PSS:
            rows = kPssKeys, count = ROWS(kPssKeys);
            break;
        case CMSVRY_AOID_EC_PUBLIC_KEY:
            rows = kEcKeys, count = ROWS(kEcKeys);
            break;
        case CMSVRY_AOID_SM2_PUBLIC_KEY:
            rows = kSm2Keys, count = ROWS(kSm2Keys);
            break;
        default:
            return CMSVRY_ERR_SIGN_ALGO;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (rows[i].value == lengthOrCurve) {
            if (bit != NULL) {
                *bit = rows[i].bit;
            }
            return CMSVRY_OK;
        }
    }
    return CMSVRY_ERR_NOT_IN_TABLE;
}

/* Key length (RSA: the signature's length) or curve of one signer. */
static uint32_t SubAlgoOfSigner(const CmsvryPkcs7Content *content, const CmsvrySignerInfo *signer, uint32_t keyAoid,
                                uint32_t *lengthOrCurve)
{
    /* EC and SM2 are measured by curve, which only the certificate carries, so it is looked up in
       the SignedData's own certificate list, not the verify object's store. Every other family
       falls through to the signature length: bytes times 8, so a 384-byte RSA signature gives
       3072. */
    if (keyAoid == CMSVRY_AOID_EC_PUBLIC_KEY || keyAoid == CMSVRY_AOID_SM2_PUBLIC_KEY) {
        const CmsvryX509Cert *cert =
            CmsvryFindCertByIssuerSnInCerts(&content->certList, &signer->issuer, &signer->serial);
        if (cert == NULL) {
            return CMSVRY_ERR_SIGNER_CERT;
        }
        uint32_t curve = CmsvryFindAoid(&cert->pubKey.namedCurve);
        if (curve == 0) {
            return CMSVRY_ERR_CURVE;
        }
        *lengthOrCurve = curve;
        return CMSVRY_OK;
    }
    *lengthOrCurve = signer->signature.len * 8;
    return CMSVRY_OK;
}

uint32_t CmsVryGetSubAlgoWithEncryptedDigest(const CmsvryPkcs7Content *content, uint32_t keyAoid,
                                             uint32_t *lengthOrCurve)
{
    if (content == NULL || lengthOrCurve == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    /* Only the first signer is measured; an empty signer list yields CMSVRY_ERR_NO_SIGNATURE
       rather than a success with no value. */
    if (content->signerInfos.count == 0) {
        return CMSVRY_ERR_NO_SIGNATURE;
    }
    return SubAlgoOfSigner(content, &content->signerInfos.items[0], keyAoid, lengthOrCurve);
}

/* Every signer is held to the masks, not only the first. */
static uint32_t CheckPolicy(const CmsvryVerifyObject *object, const CmsvryPkcs7Content *content,
                            const CmsvrySignerInfo *signer)
{
    /* Both masks zero means no policy. Once either is non-zero both are applied, and a zero mask
       then rejects every signer on its check, since any bit ANDed with 0 is 0. */
    if (object->allowedSignAlgos == 0 && object->allowedKeys == 0) {
        return CMSVRY_OK;
    }
    /* The key family comes from the signature algorithm identifier; 0 means it is not recognised. */
    uint32_t keyAoid = CmsvryGetEncAoidFromSign(&signer->signAlgo.algorithm);
    if (keyAoid == 0) {
        return CMSVRY_ERR_SIGN_ALGO;
    }
    uint32_t lengthOrCurve = 0;
    /* Any failure to find the size or curve is reported as CMSVRY_ERR_FIRST_SIGNER_ALGO, whatever
       the cause. */
    if (SubAlgoOfSigner(content, signer, keyAoid, &lengthOrCurve) != CMSVRY_OK) {
        return CMSVRY_ERR_FIRST_SIGNER_ALGO;
    }
    uint32_t bit = 0;
    /* Example: an EC signer on P-384 needs 0x4 in allowedSignAlgos here and 0x200 in allowedKeys
       below. */
    if (CmsVryCheckSigAlgoAndGetBit(keyAoid, &bit) != CMSVRY_OK || (bit & object->allowedSignAlgos) == 0) {
        return CMSVRY_ERR_SIGN_ALGO;
    }
    if (CmsVryCheckSubAlgoAndGetBit(keyAoid, lengthOrCurve, &bit) != CMSVRY_OK || (bit & object->allowedKeys) == 0) {
        return CMSVRY_ERR_KEY_LENGTH;
    }
    return CMSVRY_OK;
}

/* Copies the SignedData's certificates and CRLs into the verify object's store, so later lookups
   by issuer and serial through CmsvryPkiFindCertByIssuerSn can find them; empty lists are not
   passed on. */
uint32_t CmsvryStoreSignedData(CmsvryVerifyObject *object, const CmsvryPkcs7Content *content)
{
    uint32_t ret;
    if (content->certList.count != 0 && (ret = CmsvryAddCertToStore(object, &content->certList, 0)) != CMSVRY_OK) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, ret);
        return ret;
    }
    if (content->crlList.count != 0) {
        /* crlsPresent is set as soon as the content carries any CRL, before the CRLs are added. */
        object->crlsPresent = 1;
        if ((ret = CmsvryAddCrlToStore(object, &content->crlList)) != CMSVRY_OK) {
            CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, ret);
            return ret;
        }
    }
    return CMSVRY_OK;
}

/* Compares the signer's digest algorithm with the first entry of the digestAlgorithms set only;
   algorithm and parameters must both compare equal. An empty set yields 0. */
int CmsvryDigestAlgoInSet(const CmsvryPkcs7Content *content, const CmsvrySignerInfo *signer)
{
    return content->digestAlgos.count != 0 &&
           CmsvryCompareAsnOcts(&content->digestAlgos.first.algorithm, &signer->digestAlgo.algorithm) == 0 &&
           CmsvryCompareAsnOcts(&content->digestAlgos.first.parameters, &signer->digestAlgo.parameters) == 0;
}

/* One-shot hash of data into out, at most HASH_BUFFER bytes; once created, the context is
   destroyed on every path. */
static uint32_t Digest(uint32_t hashAoid, const uint8_t *data, uint32_t len, uint8_t *out, uint32_t *outLen)
{
    void *ctx = NULL;
    uint32_t ret = CmsvryMdCreateCtx(&ctx);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    ret = CmsvryMdInit(ctx, hashAoid);
    if (ret == CMSVRY_OK) {
        ret = CmsvryMdUpdate(ctx, data, len);
    }
    if (ret == CMSVRY_OK) {
        ret = CmsvryMdFinal(ctx, out, outLen, HASH_BUFFER);
    }
    CmsvryMdDestoryCtx(ctx);
    return ret;
}

/* The certificate must carry an extended key usage extension containing the given bit, and a bit
   of 0 always fails. Only then is the path verified; success needs both a CMSVRY_OK return and
   result equal to 1, anything else becoming CMSVRY_ERR_CERT_PATH. */
static uint32_t CertCheck(CmsvryVerifyObject *object, const CmsvryX509Cert *cert, uint32_t bit, uint32_t timeStamping)
{
    if ((cert->extFlags & CMSVRY_EXT_FLAG_EXT_KEY_USAGE) == 0 || (cert->extKeyUsage & bit) == 0 || bit == 0) {
        return CMSVRY_ERR_KEY_USAGE;
    }
    uint32_t result = 0;
    uint32_t ret = CmsvryPkiVerifyCert(object, cert, 1, timeStamping, &result);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    return result == 1 ? CMSVRY_OK : CMSVRY_ERR_CERT_PATH;
}

/* The signature over the signed attributes, fed as a SET (RFC 5652 5.4). */
static uint32_t CheckSignedAttrs(const CmsvrySignerInfo *signer, const CmsvryX509Cert *cert, uint32_t *valid)
{
    /* *valid is cleared before any work, so every failure path leaves the signature reported
       invalid. */
    CmsvryVerifyInfo *info = NULL;
    void *ctx = NULL;
    *valid = 0;
    uint32_t ret = CmsvryCreateVerifyInfo(&info);
    if (ret == CMSVRY_OK) {
        ret = CmsvryGetCmsVerifyInfo(signer, cert, info);
    }
    if (ret == CMSVRY_OK) {
        ret = CmsvryCryptoVerifyCreateCtx(&ctx);
    }
    if (ret == CMSVRY_OK) {
        ret = CmsvryCryptoVerifyInit(ctx, info);
    }
    if (ret != CMSVRY_OK) {
        CMSVRY_LOG_TEXT(CMSVRY_LOG_ERROR, ret, "Failed to init verify context .");
    } else {
        const CmsvryTag *tag = &signer->signedAttrs.tag;
        /* The first identifier byte is rebuilt from the decoded tag as class*64, plus 0x20 when
           constructed, plus the tag number: class 0, constructed, number 17 gives 0x20+17 = 0x31.
           The remaining len-1 bytes are fed unchanged; callers check that signedAttrs.len is
           non-zero first. */
        uint8_t first = (uint8_t)(tag->tagClass * 64 + (tag->tagForm != 0 ? 0x20u : 0u) + tag->tagNum);
        ret = CmsvryCryptoVerifyUpdate(ctx, &first, 1);
        if (ret == CMSVRY_OK) {
            ret = CmsvryCryptoVerifyUpdate(ctx, signer->signedAttrs.data + 1, signer->signedAttrs.len - 1);
        }
        if (ret == CMSVRY_OK) {
            ret = CmsvryCryptoVerifyFinal(ctx, signer->signature.data, signer->signature.len, valid);
        }
        if (ret != CMSVRY_OK) {
            CMSVRY_LOG_TEXT(CMSVRY_LOG_ERROR, ret, "Failed to init verify context.");
        }
    }
    /* Both objects are released on every path, however far setup got. */
    CmsvryCryptoVerifyDestroyCtx(ctx);
    CmsvryDestoryVerifyInfo(info);
    return ret;
}

/* Verifies one signer whose signed attributes are mandatory: certificate and usage, the signature
   over the attributes, then the digest of data against the messageDigest attribute and the
   contentType attribute against eContentType. With use CMSVRY_SIGNER_TIMESTAMP, data is a token's
   TSTInfo encoding. */
uint32_t CmsvryCheckSigner(CmsvryVerifyObject *object, const CmsvryPkcs7Content *content,
                           const CmsvrySignerInfo *signer, const CmsvryAsnOcts *data, CmsvrySignerUse use)
{
    /* The certificate comes from the verify object's store, so the SignedData's certificates must
       be stored first, as CheckTokenSigners does. */
    const CmsvryX509Cert *cert = CmsvryPkiFindCertByIssuerSn(object, &signer->issuer, &signer->serial);
    if (cert == NULL) {
        return CMSVRY_ERR_TSA_CERT;
    }
    int timeStamping = use == CMSVRY_SIGNER_TIMESTAMP;
    /* Timestamp signers need the time-stamping usage and are path-checked in time-stamping mode;
       other signers need CMSVRY_EKU_PRIVATE_3_2. */
    uint32_t ret = CertCheck(object, cert, timeStamping ? CMSVRY_EKU_TIME_STAMPING : CMSVRY_EKU_PRIVATE_3_2,
                             timeStamping ? 1u : 0u);
    if (ret == CMSVRY_OK) {
        ret = CmsvryCheckAlgoPara(&cert->pubKey.algorithm, &signer->signAlgo);
    }
    if (ret != CMSVRY_OK) {
        return ret;
    }
    if (signer->signedAttrs.len == 0 || signer->messageDigest.len == 0) {
        return CMSVRY_ERR_CMS_STRUCTURE;
    }
    uint32_t valid = 0;
    if (CheckSignedAttrs(signer, cert, &valid) != CMSVRY_OK || valid != 1) {
        return CMSVRY_ERR_CMS_CHECK;
    }
    uint32_t hash = CmsvryGetHashAoidFromSign(&signer->digestAlgo.algorithm);
    if (hash == 0) {
        return CMSVRY_ERR_SIGNER_DIGEST_ALGO;
    }
    /* An oversized messageDigest attribute is rejected before any hashing. */
    if (signer->messageDigest.len > CMSVRY_MD_MAX) {
        return CMSVRY_ERR_DIGEST_TOO_LONG;
    }
    uint8_t digest[HASH_BUFFER];
    uint32_t digestLen = 0;
    ret = Digest(hash, data->data, data->len, digest, &digestLen);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    CmsvryAsnOcts computed = {digestLen, {0, 0, 4}, digest};
    /* A mismatch means the content differs from what was signed; the error code tells timestamp
       signers from others. */
    if (CmsvryCompareAsnOcts(&computed, &signer->messageDigest) != 0) {
        return timeStamping ? CMSVRY_ERR_CONTENT_MISMATCH : CMSVRY_ERR_VOUCHER_DIGEST;
    }
    /* Last check: the contentType attribute must equal the SignedData's eContentType. */
    return CmsvryCompareAsnOcts(&signer->contentType, &content->eContentType) == 0 ? CMSVRY_OK : CMSVRY_ERR_CMS_CHECK;
}

/* Stores the token's certificates and CRLs first, so the TSA certificate can be found, then checks
   every token signer against the TSTInfo bytes; the first failure stops the loop. A token with no
   signers passes once storing succeeds. */
static uint32_t CheckTokenSigners(CmsvryVerifyObject *object, const CmsvryPkcs7Content *token,
                                  const CmsvryAsnOcts *tstInfo)
{
    uint32_t ret = CmsvryStoreSignedData(object, token);
    for (uint32_t i = 0; ret == CMSVRY_OK && i < token->signerInfos.count; ++i) {
        const CmsvrySignerInfo *signer = &token->signerInfos.items[i];
        ret = CmsvryDigestAlgoInSet(token, signer)
                  ? CmsvryCheckSigner(object, token, signer, tstInfo, CMSVRY_SIGNER_TIMESTAMP)
                  : CMSVRY_ERR_CMS_CHECK;
    }
    return ret;
}

/* Ties the token to this signer: the TSTInfo's message imprint must equal the hash, under the
   TSTInfo's own hash algorithm, of the outer signer's signature bytes. On success genTime is
   written to object->timestampTime. */
static uint32_t CheckTstInfo(CmsvryVerifyObject *object, const CmsvrySignerInfo *signer,
                             const CmsvryPkcs7Content *token, const CmsvryTimestampInfo *tst)
{
    if (CmsvryFindAoid(&token->eContentType) != CMSVRY_AOID_TST_INFO) {
        CMSVRY_LOG_TEXT(CMSVRY_LOG_ERROR, CMSVRY_ERR_TIMESTAMP_TYPE, "the timestamp eContentType not TSTInfo.");
        return CMSVRY_ERR_TIMESTAMP_TYPE;
    }
    uint32_t hash = CmsvryGetHashAoidFromSign(&tst->hashAlgo.algorithm);
    if (hash == 0) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_SIGN_ALGO);
        return CMSVRY_ERR_SIGN_ALGO;
    }
    uint8_t digest[HASH_BUFFER];
    uint32_t digestLen = 0;
    uint32_t ret = Digest(hash, signer->signature.data, signer->signature.len, digest, &digestLen);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    CmsvryAsnOcts computed = {digestLen, {0, 0, 4}, digest};
    if (CmsvryCompareAsnOcts(&computed, &tst->hashedMessage) != 0) {
        CMSVRY_LOG_TEXT(CMSVRY_LOG_ERROR, CMSVRY_ERR_TIMESTAMP_TARGET, "the timestamp not match with target cms.");
        return CMSVRY_ERR_TIMESTAMP_TARGET;
    }
    return CmsvryConvertDatetimeToTime(&tst->genTime, &object->timestampTime);
}

/* Three decoding stages: the token bytes as SignedData, its eContent as an octet string into
   tstDer, and those octets as TSTInfo. Partial results stay in out on failure, so the caller frees
   it with CmsvryFreeTimestampToken either way. */
uint32_t CmsvryDecodeTimestampToken(const CmsvrySignerInfo *signer, CmsvryTimestampToken *out)
{
    uint32_t used = 0;
    uint32_t ret = CmsvryPkcs7DecodeSigned(signer->timestampToken.data, signer->timestampToken.len, &out->token, &used);
    if (ret == CMSVRY_OK) {
        ret = CmsvryAsnDecode(out->token->eContent.data, out->token->eContent.len, CmsvryGetCmsvryAsnOcts(), 0,
                              (void **)&out->tstDer, &used);
    }
    if (ret == CMSVRY_OK) {
        ret = CmsvryAsnDecode(out->tstDer->data, out->tstDer->len, CmsvryGetCmsvryTimestampInfo(), 0,
                              (void **)&out->tst, &used);
    }
    return ret;
}

/* Frees in reverse order of decoding and clears the pointers, leaving the struct as it was
   initialised. */
void CmsvryFreeTimestampToken(CmsvryTimestampToken *token)
{
    CmsvryFreeWithNullCheck(token->tst);
    CmsvryFreeWithNullCheck(token->tstDer);
    CmsvryPkcs7FreeSigned(token->token);
    token->tst = NULL;
    token->tstDer = NULL;
    token->token = NULL;
}

/* The imprint and genTime are checked and stored before the token signers are verified, so
   object->timestampTime is already set when the TSA certificate is path-checked. */
uint32_t CmsvryVerifyTimestamp(CmsvryVerifyObject *object, const CmsvrySignerInfo *signer)
{
    CmsvryTimestampToken token = {NULL, NULL, NULL};
    uint32_t ret = CmsvryDecodeTimestampToken(signer, &token);
    if (ret == CMSVRY_OK) {
        ret = CheckTstInfo(object, signer, token.token, token.tst);
    }
    if (ret == CMSVRY_OK) {
        ret = CheckTokenSigners(object, token.token, token.tstDer);
    }
    if (ret != CMSVRY_OK) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, ret);
    }
    CmsvryFreeTimestampToken(&token);
    return ret;
}

/* Tolerates NULL. Entries are zero-allocated and each kind creates only one of the two contexts,
   so either may be unset. */
void CmsvryFreeMdInfo(CmsvryMdInfo *entry)
{
    if (entry == NULL) {
        return;
    }
    CmsvryMdDestoryCtx(entry->mdCtx);
    CmsvryCryptoVerifyDestroyCtx(entry->verifyCtx);
    CmsvryFree(entry);
}

/* On success the entry belongs to object->processes and the caller frees it only on failure; a
   full list gives CMSVRY_ERR_PARAM. */
static uint32_t AppendEntry(CmsvryVerifyObject *object, CmsvryMdInfo *entry)
{
    if (object->processes.count >= CMSVRY_PROCESS_MAX) {
        return CMSVRY_ERR_PARAM;
    }
    object->processes.items[object->processes.count++] = entry;
    return CMSVRY_OK;
}

static uint32_t AddDigestEntry(CmsvryVerifyObject *object, const CmsvrySignerInfo *signer)
{
    uint32_t hash = CmsvryGetHashAoidFromSign(&signer->digestAlgo.algorithm);
    if (hash == 0) {
        return CMSVRY_ERR_SIGNER_DIGEST_ALGO;
    }
    if (signer->messageDigest.len > CMSVRY_MD_MAX) {
        return CMSVRY_ERR_DIGEST_TOO_LONG;
    }
    /* Signers with the same hash algorithm share one digest entry, so each algorithm gets one
       digest context; their messageDigest values must then match, else CMSVRY_ERR_DIGEST_CONFLICT.
       Entries without mdCtx are signature entries and are skipped. */
    for (uint32_t i = 0; i < object->processes.count; ++i) {
        const CmsvryMdInfo *other = object->processes.items[i];
        if (other->mdCtx == NULL || other->hashAoid != hash) {
            continue;
        }
        CmsvryAsnOcts expected = {other->expectedDigestLen, {0, 0, 4}, (uint8_t *)other->expectedDigest};
        return CmsvryCompareAsnOcts(&expected, &signer->messageDigest) == 0 ? CMSVRY_OK : CMSVRY_ERR_DIGEST_CONFLICT;
    }
    CmsvryMdInfo *entry = NULL;
    uint32_t ret = CmsvryMallocWith0((void **)&entry, sizeof(*entry));
    if (ret != CMSVRY_OK) {
        return ret;
    }
    entry->hashAoid = hash;
    /* The length was checked against CMSVRY_MD_MAX above, and the destination size bounds the copy
       as well. */
    entry->expectedDigestLen = signer->messageDigest.len;
    (void)memcpy_s(entry->expectedDigest, sizeof(entry->expectedDigest), signer->messageDigest.data,
                   signer->messageDigest.len);
    ret = CmsvryMdCreateCtx(&entry->mdCtx);
    if (ret == CMSVRY_OK) {
        ret = CmsvryMdInit(entry->mdCtx, hash);
    }
    if (ret == CMSVRY_OK) {
        ret = AppendEntry(object, entry);
    }
    if (ret != CMSVRY_OK) {
        CmsvryFreeMdInfo(entry);
    }
    return ret;
}

/* Without signed attributes the signature covers the content itself, so a verify context and a
   copy of the signature are kept for the process entries to feed and finish later. */
static uint32_t AddSignatureEntry(CmsvryVerifyObject *object, const CmsvrySignerInfo *signer,
                                  const CmsvryX509Cert *cert)
{
    CmsvryMdInfo *entry = NULL;
    CmsvryVerifyInfo *info = NULL;
    uint32_t ret = CmsvryMallocWith0((void **)&entry, sizeof(*entry));
    if (ret != CMSVRY_OK) {
        return ret;
    }
    ret = CmsvryCreateVerifyInfo(&info);
    if (ret == CMSVRY_OK) {
        ret = CmsvryGetCmsVerifyInfo(signer, cert, info);
    }
    if (ret == CMSVRY_OK) {
        ret = CmsvryCryptoVerifyCreateCtx(&entry->verifyCtx);
    }
    if (ret == CMSVRY_OK) {
        ret = CmsvryCryptoVerifyInit(entry->verifyCtx, info);
    }
    /* Checked before the copy below so the signature fits entry->signature. */
    if (ret == CMSVRY_OK && signer->signature.len > CMSVRY_SIGNATURE_MAX) {
        ret = CMSVRY_ERR_SIGNATURE_LENGTH;
    }
    if (ret == CMSVRY_OK) {
        (void)memcpy_s(entry->signature, sizeof(entry->signature), signer->signature.data, signer->signature.len);
        entry->signatureLen = signer->signature.len;
        ret = AppendEntry(object, entry);
    }
    if (ret != CMSVRY_OK) {
        CmsvryFreeMdInfo(entry);
    }
    /* The verify info is only needed to initialise the context and is released on every path. */
    CmsvryDestoryVerifyInfo(info);
    return ret;
}

/* Maps the configured usage type to the extended key usage bit required of content signers; any
   other type yields 0, which CertCheck always rejects. */
static uint32_t UsageBit(uint32_t usageType)
{
    switch (usageType) {
        case CMSVRY_USAGE_CODE_SIGNING:
            return CMSVRY_EKU_CODE_SIGNING;
        case CMSVRY_USAGE_PRIVATE_3_1:
            return CMSVRY_EKU_PRIVATE_3_1;
        default:
            return 0;
    }
}

/* Per signer: policy, digest algorithm, timestamp, certificate, then either a signature entry or
   the signed attributes and a digest entry. The timestamp runs before the certificate lookup, so
   the token's certificates are already in the store. */
static uint32_t VerifySigner(CmsvryVerifyObject *object, const CmsvryPkcs7Content *content,
                             const CmsvrySignerInfo *signer)
{
    uint32_t ret = CheckPolicy(object, content, signer);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    if (!CmsvryDigestAlgoInSet(content, signer)) {
        return CMSVRY_ERR_CMS_CHECK;
    }
    ret = CmsvryVerifyTimestamp(object, signer);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    const CmsvryX509Cert *cert = CmsvryPkiFindCertByIssuerSn(object, &signer->issuer, &signer->serial);
    if (cert == NULL) {
        return CMSVRY_ERR_SIGNER_CERT;
    }
    /* Content signers are path-checked with timeStamping 0 and need the usage bit chosen by
       object->usageType. */
    ret = CertCheck(object, cert, UsageBit(object->usageType), 0);
    if (ret == CMSVRY_OK) {
        ret = CmsvryCheckAlgoPara(&cert->pubKey.algorithm, &signer->signAlgo);
    }
    if (ret != CMSVRY_OK) {
        return ret;
    }
    /* The path is chosen by messageDigest alone: without it the signature covers the content and
       is checked later through a signature entry. */
    if (signer->messageDigest.len == 0) {
        return AddSignatureEntry(object, signer, cert);
    }
    if (signer->signedAttrs.len == 0) {
        return CMSVRY_ERR_CMS_STRUCTURE;
    }
    uint32_t valid = 0;
    if (CheckSignedAttrs(signer, cert, &valid) != CMSVRY_OK || valid != 1) {
        return CMSVRY_ERR_CMS_CHECK;
    }
    /* Each signer's contentType must equal the single eContentType, checked before its digest
       entry is added. */
    if (CmsvryCompareAsnOcts(&signer->contentType, &content->eContentType) != 0) {
        CMSVRY_LOG_TEXT(CMSVRY_LOG_ERROR, CMSVRY_ERR_CMS_CHECK, "eContentType is not Uniform.");
        return CMSVRY_ERR_CMS_CHECK;
    }
    return AddDigestEntry(object, signer);
}

/* Stores the SignedData's certificates and CRLs, then verifies signers in order and stops at the
   first failure; entries added for earlier signers stay in object->processes.
   CmsvryPkiVerifyCertList runs only when every signer passes, and with no signers it runs straight
   away. */
uint32_t CmsvryVerifyCms(CmsvryVerifyObject *object, const CmsvryPkcs7Content *content)
{
    if (object == NULL || content == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    uint32_t ret = CmsvryStoreSignedData(object, content);
    for (uint32_t i = 0; ret == CMSVRY_OK && i < content->signerInfos.count; ++i) {
        ret = VerifySigner(object, content, &content->signerInfos.items[i]);
        if (ret != CMSVRY_OK) {
            CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, ret);
        }
    }
    if (ret == CMSVRY_OK && (ret = CmsvryPkiVerifyCertList(object)) != CMSVRY_OK) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, ret);
    }
    return ret;
}
