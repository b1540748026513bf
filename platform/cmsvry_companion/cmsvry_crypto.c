/* The cryptographic and digest adapters over OpenSSL 3's EVP interface. */
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <string.h>

#include "cmsvry_companion.h"

/* The ID set on every SM2 verification context; its length, 16, excludes the terminator. */
static const char kSm2Id[] = "1234567812345678";

/* Filled by CmsvryCryptoVerifyInit and freed together by CmsvryCryptoVerifyDestroyCtx. A null md
   means the context has not been initialised; sm2 is set only for SM2 keys. */
typedef struct {
    EVP_MD_CTX *md;
    EVP_PKEY *key;
    EVP_PKEY_CTX *sm2; /* owned here: the digest context only borrows it */
} VerifyCtx;

/* Unknown algorithm ids give NULL, and each caller maps that to its own error: Init to
   CMS_PK_ALGO, MdInit to DIGEST_ALGO, and SetPss fails. */
static const EVP_MD *Hash(uint32_t aoid)
{
    switch (aoid) {
        case CMSVRY_AOID_SHA256:
            return EVP_sha256();
        case CMSVRY_AOID_SHA384:
            return EVP_sha384();
        case CMSVRY_AOID_SHA512:
            return EVP_sha512();
        case CMSVRY_AOID_SM3:
            return EVP_sm3();
        default:
            return NULL;
    }
}

static const char *CurveName(uint32_t aoid)
{
    switch (aoid) {
        case CMSVRY_AOID_P256:
            return "prime256v1";
        case CMSVRY_AOID_P384:
            return "secp384r1";
        case CMSVRY_AOID_P521:
            return "secp521r1";
        case CMSVRY_AOID_BRAINPOOL_P256R1:
            return "brainpoolP256r1";
        case CMSVRY_AOID_BRAINPOOL_P384R1:
            return "brainpoolP384r1";
        case CMSVRY_AOID_BRAINPOOL_P512R1:
            return "brainpoolP512r1";
        case CMSVRY_AOID_SM2_CURVE:
            return "SM2";
        default:
            return NULL;
    }
}

/* Builds a public key only; any failure in creating the context, initialising it or importing
   yields NULL. */
static EVP_PKEY *FromData(const char *type, OSSL_PARAM *params)
{
    EVP_PKEY *key = NULL;
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(NULL, type, NULL);
    if (pctx != NULL && EVP_PKEY_fromdata_init(pctx) == 1) {
        (void)EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    }
    EVP_PKEY_CTX_free(pctx);
    return key;
}

static EVP_PKEY *RsaKey(const CmsvryVerifyInfo *info)
{
    EVP_PKEY *key = NULL;
    /* first is the modulus and second the public exponent, both as big-endian bytes; lengths are
       cast to int for BN_bin2bn. */
    BIGNUM *n = BN_bin2bn(info->first->data, (int)info->first->len, NULL);
    BIGNUM *e = BN_bin2bn(info->second->data, (int)info->second->len, NULL);
    OSSL_PARAM_BLD *build = OSSL_PARAM_BLD_new();
    OSSL_PARAM *params = NULL;
    if (n != NULL && e != NULL && build != NULL && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
        (params = OSSL_PARAM_BLD_to_param(build)) != NULL) {
        key = FromData("RSA", params);
    }
    /* Everything built here is freed on every path, after FromData has run. */
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(n);
    BN_free(e);
    return key;
}

static EVP_PKEY *CurveKey(const CmsvryVerifyInfo *info)
{
    const char *curve = CurveName(info->curveAoid);
    /* An unknown curve id, or an empty public point in third, is refused before OpenSSL is called. */
    if (curve == NULL || info->third->len == 0) {
        return NULL;
    }
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, (char *)curve, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, info->third->data, info->third->len),
        OSSL_PARAM_construct_end(),
    };
    /* SM2 public keys are imported as type SM2 so they verify with SM2; every other curve key is
       imported as EC. */
    return FromData(info->keyAoid == CMSVRY_AOID_SM2_PUBLIC_KEY ? "SM2" : "EC", params);
}

/* Zeroed, so md starts null and marks the context as not yet initialised. */
uint32_t CmsvryCryptoVerifyCreateCtx(void **ctx)
{
    if (ctx == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    *ctx = calloc(1, sizeof(VerifyCtx));
    return *ctx == NULL ? CMSVRY_ERR_PARAM : CMSVRY_OK;
}

static int SetPss(EVP_PKEY_CTX *pctx, const CmsvryVerifyInfo *info)
{
    const EVP_MD *mask = Hash(info->maskHashAoid);
    /* PSS is accepted only with trailerField 1, a known mask hash and a salt length that fits in
       int. */
    return info->trailerField == 1 && mask != NULL && info->saltLength <= 0x7fffffffu &&
           EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, (int)info->saltLength) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, mask) == 1;
}

uint32_t CmsvryCryptoVerifyInit(void *ctx, const CmsvryVerifyInfo *info)
{
    VerifyCtx *verify = (VerifyCtx *)ctx;
    /* A context whose md is already set is refused, so each context is initialised once. */
    if (verify == NULL || info == NULL || info->first == NULL || info->second == NULL || info->third == NULL ||
        verify->md != NULL) {
        return CMSVRY_ERR_PARAM;
    }
    const EVP_MD *hash = Hash(info->hashAoid);
    if (hash == NULL) {
        return CMSVRY_ERR_CMS_PK_ALGO;
    }
    int rsa = info->keyAoid == CMSVRY_AOID_RSA || info->keyAoid == CMSVRY_AOID_RSASSA_PSS;
    int curve = info->keyAoid == CMSVRY_AOID_EC_PUBLIC_KEY || info->keyAoid == CMSVRY_AOID_SM2_PUBLIC_KEY;
    if (!rsa && !curve) {
        return CMSVRY_ERR_CMS_PK_ALGO;
    }
    verify->key = rsa ? RsaKey(info) : CurveKey(info);
    verify->md = EVP_MD_CTX_new();
    /* On a failure here, a key or md already created stays in the context and is freed by
       CmsvryCryptoVerifyDestroyCtx. */
    if (verify->key == NULL || verify->md == NULL) {
        ERR_clear_error();
        return CMSVRY_ERR_PARAM;
    }
    int ok;
    if (info->keyAoid == CMSVRY_AOID_SM2_PUBLIC_KEY) {
        verify->sm2 = EVP_PKEY_CTX_new(verify->key, NULL);
        ok = verify->sm2 != NULL && EVP_PKEY_CTX_set1_id(verify->sm2, kSm2Id, sizeof(kSm2Id) - 1) == 1;
        if (ok) {
            /* The SM2 context carrying the ID is attached before DigestVerifyInit, so verification
               uses that context and ID; no pctx is asked back. */
            EVP_MD_CTX_set_pkey_ctx(verify->md, verify->sm2);
            ok = EVP_DigestVerifyInit(verify->md, NULL, hash, NULL, verify->key) == 1;
        }
    } else {
        EVP_PKEY_CTX *pctx = NULL;
        /* Here the returned pctx belongs to md, and PSS settings are applied to it only for
           RSASSA-PSS keys. */
        ok = EVP_DigestVerifyInit(verify->md, &pctx, hash, NULL, verify->key) == 1 &&
             (info->keyAoid != CMSVRY_AOID_RSASSA_PSS || SetPss(pctx, info));
    }
    if (!ok) {
        ERR_clear_error();
        return CMSVRY_ERR_CMS_PK_ALGO;
    }
    return CMSVRY_OK;
}

uint32_t CmsvryCryptoVerifyUpdate(void *ctx, const uint8_t *data, uint32_t len)
{
    VerifyCtx *verify = (VerifyCtx *)ctx;
    if (verify == NULL || verify->md == NULL || (data == NULL && len != 0)) {
        return CMSVRY_ERR_PARAM;
    }
    /* A zero length is accepted without calling OpenSSL. */
    return len == 0 || EVP_DigestVerifyUpdate(verify->md, data, len) == 1 ? CMSVRY_OK : CMSVRY_ERR_PARAM;
}

uint32_t CmsvryCryptoVerifyFinal(void *ctx, const uint8_t *signature, uint32_t len, uint32_t *result)
{
    VerifyCtx *verify = (VerifyCtx *)ctx;
    if (verify == NULL || verify->md == NULL || signature == NULL || len == 0 || result == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    *result = EVP_DigestVerifyFinal(verify->md, signature, len) == 1 ? 1u : 0u;
    ERR_clear_error();
    return CMSVRY_OK;
}

void CmsvryCryptoVerifyDestroyCtx(void *ctx)
{
    VerifyCtx *verify = (VerifyCtx *)ctx;
    if (verify == NULL) {
        return;
    }
    /* md is freed before the sm2 context it borrows. */
    EVP_MD_CTX_free(verify->md);
    EVP_PKEY_CTX_free(verify->sm2);
    EVP_PKEY_free(verify->key);
    free(verify);
}

uint32_t CmsvryMdCreateCtx(void **ctx)
{
    if (ctx == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    *ctx = EVP_MD_CTX_new();
    return *ctx == NULL ? CMSVRY_ERR_PARAM : CMSVRY_OK;
}

uint32_t CmsvryMdInit(void *ctx, uint32_t hashAoid)
{
    const EVP_MD *hash = Hash(hashAoid);
    if (ctx == NULL) {
        return CMSVRY_ERR_PARAM;
    }
    if (hash == NULL) {
        return CMSVRY_ERR_DIGEST_ALGO;
    }
    return EVP_DigestInit_ex((EVP_MD_CTX *)ctx, hash, NULL) == 1 ? CMSVRY_OK : CMSVRY_ERR_DIGEST_ALGO;
}

uint32_t CmsvryMdUpdate(void *ctx, const uint8_t *data, uint32_t len)
{
    if (ctx == NULL || (data == NULL && len != 0)) {
        return CMSVRY_ERR_PARAM;
    }
    return len == 0 || EVP_DigestUpdate((EVP_MD_CTX *)ctx, data, len) == 1 ? CMSVRY_OK : CMSVRY_ERR_PARAM;
}

uint32_t CmsvryMdFinal(void *ctx, uint8_t *out, uint32_t *outLen, uint32_t size)
{
    /* The digest must already be initialised and must fit in size; SHA-384, for example, needs at
       least 48 bytes. */
    if (ctx == NULL || out == NULL || outLen == NULL || EVP_MD_CTX_get0_md((EVP_MD_CTX *)ctx) == NULL ||
        (uint32_t)EVP_MD_CTX_get_size((EVP_MD_CTX *)ctx) > size) {
        return CMSVRY_ERR_PARAM;
    }
    unsigned int len = 0;
    if (EVP_DigestFinal_ex((EVP_MD_CTX *)ctx, out, &len) != 1) {
        return CMSVRY_ERR_PARAM;
    }
    *outLen = len;
    return CMSVRY_OK;
}

void CmsvryMdDestoryCtx(void *ctx)
{
    EVP_MD_CTX_free((EVP_MD_CTX *)ctx);
}
