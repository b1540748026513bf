/* Public-key verification: the verification record for the cryptographic
 * adapter, the RSASSA-PSS parameter check and the self-signed check. */
#include "chkmem.h"
#include "cmsvry_log.h"

/* Builds the verification record that the CmsvryCryptoVerify calls consume, then runs one
   verification with it. A record is created with CmsvryCreateVerifyInfo and filled by
   CmsvryGetCertVerifyInfo or CmsvryGetCmsVerifyInfo, which set the key type, the PSS or curve
   settings, the key and signature numbers, and the hash. It is then passed to
   CmsvryCryptoVerifyQuick and released with CmsvryDestoryVerifyInfo. CmsvryX509PubKeyVerify runs
   that whole sequence for one signature. The self-signed check combines a name comparison, that
   verification and the RSASSA-PSS parameter comparison, and caches a positive answer in the
   certificate's issuerCert. */
#define DEFAULT_SALT_LENGTH 20u
#define DEFAULT_TRAILER_FIELD 1u
#define NOT_PSS 0xFFFFFFFFu

uint32_t CmsvryCreateVerifyInfo(CmsvryVerifyInfo **out)
{
    if (out == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    CmsvryVerifyInfo *info = NULL;
    CmsvryBigInt *block = NULL;
    uint32_t ret = CmsvryMallocWith0((void **)&info, sizeof(*info));
    if (ret != CMSVRY_OK) {
        return ret;
    }
    /* The three big integers share one zeroed block. RSA keys use first for the modulus and second
       for the exponent. Curve keys use third for the public key, and first and second for r and s. */
    ret = CmsvryMallocWith0((void **)&block, 3 * sizeof(CmsvryBigInt));
    if (ret != CMSVRY_OK) {
        CmsvryFree(info);
        return ret;
    }
    /* first must stay at the start of the block, because destroying the record frees the whole
       block through it. */
    info->first = &block[0];
    info->second = &block[1];
    info->third = &block[2];
    info->saltLength = DEFAULT_SALT_LENGTH;
    info->trailerField = DEFAULT_TRAILER_FIELD;
    *out = info;
    return CMSVRY_OK;
}

void CmsvryDestoryVerifyInfo(CmsvryVerifyInfo *info)
{
    if (info == NULL) {
        return;
    }
    CmsvryFreeWithNullCheck(info->first); /* the block of all three */
    CmsvryFree(info);
}

static int IsCurveKey(uint32_t keyAoid)
{
    return keyAoid == CMSVRY_AOID_EC_PUBLIC_KEY || keyAoid == CMSVRY_AOID_SM2_PUBLIC_KEY;
}

static int IsCurve(uint32_t aoid)
{
    return aoid == CMSVRY_AOID_P256 || aoid == CMSVRY_AOID_P384 || aoid == CMSVRY_AOID_P521 ||
           aoid == CMSVRY_AOID_BRAINPOOL_P256R1 || aoid == CMSVRY_AOID_BRAINPOOL_P384R1 ||
           aoid == CMSVRY_AOID_BRAINPOOL_P512R1 || aoid == CMSVRY_AOID_SM2_CURVE;
}

/* Copies an integer's magnitude: a leading sign octet is not part of the key
 * length. */
static uint32_t CopyBigInt(CmsvryBigInt *dst, const CmsvryAsnOcts *src)
{
    const uint8_t *data = src->data;
    uint32_t len = src->len;
    /* Leading zero octets are skipped, but at least one octet is kept. A 257-octet modulus
       beginning with 0x00 counts as 256 octets, while a lone zero octet stays a one-octet value. */
    while (len > 1 && data[0] == 0) {
        ++data;
        --len;
    }
    /* The stripped length must fit CMSVRY_BIG_INT_MAX; the log reports the length in bits. */
    if (len > CMSVRY_BIG_INT_MAX) {
        CMSVRY_LOG_TEXT(CMSVRY_LOG_ERROR, 0xFFFFFFFFu, "Unsupported key length %d", (int)(len * 8));
        return CMSVRY_ERR_PARAM;
    }
    dst->len = len;
    if (len != 0) {
        (void)memcpy_s(dst->data, sizeof(dst->data), data, len);
    }
    return CMSVRY_OK;
}

uint32_t CmsvryVerifyInfoInit(const CmsvryPubKeyInfo *key, uint32_t keyAoid, const CmsvrySignAlgo *signAlgo,
                              CmsvryVerifyInfo *info)
{
    if (signAlgo == NULL || info == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    info->keyAoid = keyAoid;
    /* RSASSA-PSS needs a mask generation hash that can be mapped. A zero salt length or trailer
       field falls back to 20 and 1, so an absent saltLength gives 20. */
    if (keyAoid == CMSVRY_AOID_RSASSA_PSS) {
        info->maskHashAoid = CmsvryGetHashAoidFromSign(&signAlgo->maskGenHash);
        if (info->maskHashAoid == 0) {
            CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_CMS_PK_ALGO);
            return CMSVRY_ERR_CMS_PK_ALGO;
        }
        info->saltLength = signAlgo->saltLength != 0 ? signAlgo->saltLength : DEFAULT_SALT_LENGTH;
        info->trailerField = signAlgo->trailerField != 0 ? signAlgo->trailerField : DEFAULT_TRAILER_FIELD;
    } else if (IsCurveKey(keyAoid)) {
        /* Curve keys need a named curve from the listed set. A NULL key yields curve 0, which is
           rejected. */
        info->curveAoid = key == NULL ? 0 : CmsvryFindAoid(&key->namedCurve);
        if (!IsCurve(info->curveAoid)) {
            CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_CURVE);
            return CMSVRY_ERR_CURVE;
        }
    } else {
        /* Keys that are neither PSS nor curve keys get no mask hash and the NOT_PSS marker in both
           PSS fields. */
        info->maskHashAoid = 0;
        info->saltLength = NOT_PSS;
        info->trailerField = NOT_PSS;
    }
    return CMSVRY_OK;
}

static uint32_t FillKey(const CmsvryPubKeyInfo *key, CmsvryVerifyInfo *info)
{
    /* Curve keys copy only their public key here, since r and s come from the signature. Other
       keys copy the exponent and then the modulus, stopping at the first failure. */
    if (IsCurveKey(info->keyAoid)) {
        return CopyBigInt(info->third, &key->publicKey);
    }
    uint32_t ret = CopyBigInt(info->second, &key->publicExponent);
    return ret != CMSVRY_OK ? ret : CopyBigInt(info->first, &key->modulus);
}

/* r and s of an ECDSA or SM2 signature value. */
static uint32_t FillSignature(const CmsvryAsnOcts *signature, CmsvryVerifyInfo *info)
{
    void *record = NULL;
    uint32_t used = 0;
    /* The signature value is decoded as DER into a temporary record. That record is freed after r
       and s are copied, on success and failure alike. */
    uint32_t ret = CmsvryAsnDecode(signature->data, signature->len, CmsvryGetCmsvryEccSign(), 0, &record, &used);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    const CmsvryEccSign *sign = (const CmsvryEccSign *)record;
    ret = CopyBigInt(info->first, &sign->r);
    if (ret == CMSVRY_OK) {
        ret = CopyBigInt(info->second, &sign->s);
    }
    CmsvryFreeWithNullCheck(record);
    return ret;
}

static uint32_t FillKeyAndSignature(const CmsvryPubKeyInfo *key, const CmsvryAsnOcts *signature, CmsvryVerifyInfo *info)
{
    uint32_t ret = FillKey(key, info);
    /* Only curve keys need the signature split into r and s; for other keys nothing is taken from
       the signature at this stage. */
    if (ret == CMSVRY_OK && IsCurveKey(info->keyAoid)) {
        ret = FillSignature(signature, info);
    }
    return ret;
}

uint32_t CmsvryGetCertVerifyInfo(const CmsvryPubKeyInfo *issuerKey, const CmsvrySignAlgo *signAlgo,
                                 const CmsvryAsnOcts *signature, CmsvryVerifyInfo *info)
{
    if (issuerKey == NULL || signAlgo == NULL || signature == NULL || info == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    /* The key type comes from the signature algorithm's OID, not from the issuer key's own
       algorithm field. */
    uint32_t keyAoid = CmsvryGetEncAoidFromSign(&signAlgo->algorithm);
    if (keyAoid == 0) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_CMS_PK_ALGO);
        return CMSVRY_ERR_CMS_PK_ALGO;
    }
    uint32_t ret = CmsvryVerifyInfoInit(issuerKey, keyAoid, signAlgo, info);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    /* For RSASSA-PSS the hash is taken from the parameters' hashAlgorithm; for other signature
       algorithms it is looked up from the signature OID itself. */
    const CmsvryAsnOcts *hashOid = keyAoid == CMSVRY_AOID_RSASSA_PSS ? &signAlgo->hashAlgorithm : &signAlgo->algorithm;
    uint32_t hash = CmsvryGetHashAoidFromSign(hashOid);
    if (hash == 0) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_CMS_PK_ALGO);
        return CMSVRY_ERR_CMS_PK_ALGO;
    }
    ret = FillKeyAndSignature(issuerKey, signature, info);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    /* hashAoid is written last, and only after every earlier step has succeeded. */
    info->hashAoid = hash;
    return CMSVRY_OK;
}

uint32_t CmsvryGetCmsVerifyInfo(const CmsvrySignerInfo *signer, const CmsvryX509Cert *cert, CmsvryVerifyInfo *info)
{
    if (signer == NULL || cert == NULL || info == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    uint32_t keyAoid = CmsvryGetEncAoidFromSign(&signer->signAlgo.algorithm);
    if (keyAoid == 0) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_CMS_PK_ALGO);
        return CMSVRY_ERR_CMS_PK_ALGO;
    }
    uint32_t ret = CmsvryVerifyInfoInit(&cert->pubKey, keyAoid, &signer->signAlgo, info);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    /* For CMS signers the hash comes from the signer's digest algorithm. Unlike the certificate
       path, this failure is returned without a log entry. */
    uint32_t hash = CmsvryGetHashAoidFromSign(&signer->digestAlgo.algorithm);
    if (hash == 0) {
        return CMSVRY_ERR_CMS_PK_ALGO;
    }
    ret = FillKeyAndSignature(&cert->pubKey, &signer->signature, info);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    info->hashAoid = hash;
    return CMSVRY_OK;
}

uint32_t CmsvryCryptoVerifyQuick(const CmsvryAsnOcts *signedBytes, const CmsvryAsnOcts *signature,
                                 const CmsvryVerifyInfo *info, uint32_t *result)
{
    if (signedBytes == NULL || signature == NULL || info == NULL || result == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    /* Once created, the context is destroyed on every path. result is written only by the final
       step. */
    void *ctx = NULL;
    uint32_t ret = CmsvryCryptoVerifyCreateCtx(&ctx);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    ret = CmsvryCryptoVerifyInit(ctx, info);
    if (ret == CMSVRY_OK) {
        ret = CmsvryCryptoVerifyUpdate(ctx, signedBytes->data, signedBytes->len);
    }
    if (ret == CMSVRY_OK) {
        ret = CmsvryCryptoVerifyFinal(ctx, signature->data, signature->len, result);
    }
    CmsvryCryptoVerifyDestroyCtx(ctx);
    return ret;
}

uint32_t CmsvryX509PubKeyVerify(const CmsvryAsnOcts *signedBytes, const CmsvryAsnOcts *signature,
                                const CmsvryPubKeyInfo *issuerKey, const CmsvrySignAlgo *signAlgo, uint32_t *result)
{
    CmsvryVerifyInfo *info = NULL;
    /* The record is created before the arguments are checked, so a single destroy call covers
       every exit. Any NULL argument gives CMSVRY_ERR_PARAM. */
    uint32_t ret = CmsvryCreateVerifyInfo(&info);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    if (signedBytes == NULL || signature == NULL || issuerKey == NULL || signAlgo == NULL || result == NULL) {
        ret = CMSVRY_ERR_PARAM;
    }
    if (ret == CMSVRY_OK) {
        ret = CmsvryGetCertVerifyInfo(issuerKey, signAlgo, signature, info);
    }
    if (ret == CMSVRY_OK) {
        ret = CmsvryCryptoVerifyQuick(signedBytes, signature, info, result);
    }
    CmsvryDestoryVerifyInfo(info);
    return ret;
}

uint32_t CmsvryCheckAlgoPara(const CmsvrySignAlgo *keyAlgo, const CmsvrySignAlgo *signAlgo)
{
    /* Nothing is compared, and CMSVRY_OK is returned, unless both algorithms are given, the key's
       algorithm is RSASSA-PSS and its parameters are present. */
    if (keyAlgo == NULL || signAlgo == NULL || CmsvryFindAoid(&keyAlgo->algorithm) != CMSVRY_AOID_RSASSA_PSS ||
        (keyAlgo->parameters.len == 0 && keyAlgo->parameters.data == NULL)) {
        return CMSVRY_OK;
    }
    /* The signature must use the key's hash, mask hash and trailer field, with a salt length no
       shorter than the key's. Key salt 32 with signature salt 20 fails; 32 with 64 passes. */
    if (CmsvryCompareAsnOcts(&keyAlgo->hashAlgorithm, &signAlgo->hashAlgorithm) != 0 ||
        CmsvryCompareAsnOcts(&keyAlgo->maskGenHash, &signAlgo->maskGenHash) != 0 ||
        signAlgo->saltLength < keyAlgo->saltLength || signAlgo->trailerField != keyAlgo->trailerField) {
        CMSVRY_LOG_CODE(CMSVRY_LOG_ERROR, CMSVRY_ERR_PSS_PARAMS);
        return CMSVRY_ERR_PSS_PARAMS;
    }
    return CMSVRY_OK;
}

uint32_t CmsvryX509IsSelfSigned(CmsvryX509Cert *cert, uint32_t *selfSigned)
{
    if (cert == NULL || selfSigned == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    *selfSigned = 0;
    /* A certificate already marked as its own issuer is reported as self-signed without being
       verified again. */
    if (cert->issuerCert == cert) {
        *selfSigned = 1;
        return CMSVRY_OK;
    }
    /* If subject and issuer names differ, the certificate is not self-signed, and CMSVRY_OK is
       still returned. */
    if (CmsvryCompareX509Name(&cert->subject, &cert->issuer) != 0) {
        return CMSVRY_OK;
    }
    uint32_t result = 0;
    /* The certificate's tbs bytes are verified with its own public key. An error here or in the
       parameter check returns with selfSigned left at 0. */
    uint32_t ret = CmsvryX509PubKeyVerify(&cert->tbs, &cert->signature, &cert->pubKey, &cert->signAlgo, &result);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    ret = CmsvryCheckAlgoPara(&cert->pubKey.algorithm, &cert->signAlgo);
    if (ret != CMSVRY_OK) {
        return ret;
    }
    /* Only a result of 1 counts as a match. It is cached in issuerCert so later calls take the
       shortcut above. */
    if (result == 1) {
        *selfSigned = 1;
        cert->issuerCert = cert;
    }
    return CMSVRY_OK;
}
