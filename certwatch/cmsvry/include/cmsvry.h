/* The CMS verification library: decoded certificates, CRLs and CMS SignedData
 * over caller-kept DER bytes, and the base services every part uses.
 *
 * Plain C; compiles as C and C++. Every function returns a 32-bit result code
 * (0 success, failures from 0x88000000) unless stated otherwise, and logs its
 * failures through CmsvryLogCallback under the log name "cmsvry_log.log".
 *
 * Decoded records never copy their input: they point into the DER buffer
 * they came from, which the caller keeps alive for as long as the records.
 * Functions that make DER buffers of their own (PEM and stream input) hand
 * them to the caller's buffer list; release the records first, then free the
 * buffers with CmsvryListFree(list, CmsvryFree).
 *
 * No function keeps state between calls; any thread may call any function
 * on records it owns. */
#ifndef CMSVRY_H
#define CMSVRY_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CMSVRY_API __attribute__((visibility("default")))

/* Result codes. */
#define CMSVRY_OK 0x00000000u
#define CMSVRY_ERR_NOT_IN_TABLE 0x88000000u
#define CMSVRY_ERR_LOG_ALLOC 0x88000001u
#define CMSVRY_ERR_DIGEST_TOO_LONG 0x88000002u
#define CMSVRY_ERR_TIME_FORMAT 0x88000301u
#define CMSVRY_ERR_BASE64 0x88000302u
#define CMSVRY_WARN_NAME_TOO_LONG 0x880004ffu
#define CMSVRY_ERR_REVOKED_SLOTS 0x88000501u
#define CMSVRY_ERR_PARAM 0x88100001u
#define CMSVRY_ERR_RESET 0x88100005u
#define CMSVRY_ERR_KEY_USAGE 0x88200007u
#define CMSVRY_ERR_NAME_OR_TAG 0x88200008u
#define CMSVRY_ERR_CERT_PATH 0x88200009u
#define CMSVRY_ERR_DIGEST_ALGO 0x88200015u
#define CMSVRY_ERR_SIGN_ALGO 0x88200016u
#define CMSVRY_ERR_KEY_LENGTH 0x88200020u
#define CMSVRY_ERR_CRL_DECODE 0x88200102u
#define CMSVRY_ERR_CRL_EMPTY 0x88200105u
#define CMSVRY_ERR_CRL_COMPARE 0x88200106u
#define CMSVRY_ERR_CRL_COUNT 0x88200108u
#define CMSVRY_ERR_CRL_DUPLICATE 0x88200109u
#define CMSVRY_ERR_CRL_ISSUER_MISSING 0x88200110u
#define CMSVRY_ERR_CRL_SIGN_ALGO 0x88200111u
#define CMSVRY_ERR_SIGNATURE_LENGTH 0x88200201u
#define CMSVRY_ERR_SIGNER_CERT 0x88200301u
#define CMSVRY_ERR_DIGEST_CONFLICT 0x88200303u
#define CMSVRY_ERR_PEM 0x88200305u
#define CMSVRY_ERR_SIGNER_DIGEST_ALGO 0x88200306u
#define CMSVRY_ERR_NO_SIGNATURE 0x88200308u
#define CMSVRY_ERR_CMS_CHECK 0x88200309u
#define CMSVRY_ERR_CMS_PK_ALGO 0x88200310u
#define CMSVRY_ERR_FIRST_SIGNER_ALGO 0x88200311u
#define CMSVRY_ERR_CMS_STRUCTURE 0x88200312u
#define CMSVRY_ERR_PSS_PARAMS 0x88200314u
#define CMSVRY_ERR_VOUCHER_CONTENT 0x88200316u
#define CMSVRY_ERR_VOUCHER_TYPE 0x88200317u
#define CMSVRY_ERR_CURVE 0x88200318u
#define CMSVRY_ERR_TSA_CERT 0x88200401u
#define CMSVRY_ERR_TIMESTAMP_TARGET 0x88200402u
#define CMSVRY_ERR_CONTENT_MISMATCH 0x88200403u
#define CMSVRY_ERR_VOUCHER_DIGEST 0x88200405u
#define CMSVRY_ERR_TIMESTAMP_TYPE 0x88200406u

/* Algorithm identifiers (AOIDs) of the OID table; 0 is "not in the table". */
#define CMSVRY_AOID_SHA256 43u
#define CMSVRY_AOID_SHA384 44u
#define CMSVRY_AOID_SHA512 45u
#define CMSVRY_AOID_SM3 46u
#define CMSVRY_AOID_RSA 53u
#define CMSVRY_AOID_RSASSA_PSS 62u
#define CMSVRY_AOID_SHA256_RSA 63u
#define CMSVRY_AOID_SHA384_RSA 64u
#define CMSVRY_AOID_SHA512_RSA 65u
#define CMSVRY_AOID_AT_COMMON_NAME 161u
#define CMSVRY_AOID_AT_LOCALITY 162u
#define CMSVRY_AOID_AT_STATE 163u
#define CMSVRY_AOID_AT_ORGANIZATION 164u
#define CMSVRY_AOID_AT_ORG_UNIT 165u
#define CMSVRY_AOID_AT_COUNTRY 168u
#define CMSVRY_AOID_AT_EMAIL 172u
#define CMSVRY_AOID_SM2_SIGNED_DATA 263u
#define CMSVRY_AOID_SIGNED_DATA 264u
#define CMSVRY_AOID_TST_INFO 265u
#define CMSVRY_AOID_JSON_VOUCHER 266u
#define CMSVRY_AOID_EC_PUBLIC_KEY 400u
#define CMSVRY_AOID_BRAINPOOL_P256R1 407u
#define CMSVRY_AOID_P256 408u
#define CMSVRY_AOID_ECDSA_SHA256 412u
#define CMSVRY_AOID_ECDSA_SHA384 413u
#define CMSVRY_AOID_ECDSA_SHA512 414u
#define CMSVRY_AOID_BRAINPOOL_P384R1 420u
#define CMSVRY_AOID_BRAINPOOL_P512R1 421u
#define CMSVRY_AOID_P384 422u
#define CMSVRY_AOID_P521 423u
#define CMSVRY_AOID_SM2_PUBLIC_KEY 500u
#define CMSVRY_AOID_SM2_CURVE 503u
#define CMSVRY_AOID_SM2_SM3 505u

/* Extension flag and extended key usage bits of a certificate. */
#define CMSVRY_EXT_FLAG_EXT_KEY_USAGE 0x80u
#define CMSVRY_EKU_CODE_SIGNING 0x08u
#define CMSVRY_EKU_TIME_STAMPING 0x40u
#define CMSVRY_EKU_PRIVATE_3_2 0x200u /* 1.3.6.1.4.1.48521.201.1.3.2 */
#define CMSVRY_EKU_PRIVATE_3_1 0x400u /* 1.3.6.1.4.1.48521.201.1.3.1 */

/* Tag numbers of the two encoded time forms. */
#define CMSVRY_TAG_UTC_TIME 23u
#define CMSVRY_TAG_GENERALIZED_TIME 24u

/* Capacities of the decoded records. */
#define CMSVRY_LIST_MAX 16
#define CMSVRY_NAME_MAX_RDNS 10
#define CMSVRY_RDN_MAX_ATTRS 10
#define CMSVRY_EMBEDDED_MAX 5
#define CMSVRY_SIGNER_INFO_MAX 8

/* Tag description: class 0 universal, 1 application, 2 context-specific,
 * 3 private; form 0 primitive, 1 constructed. */
typedef struct {
    uint32_t tagClass;
    uint32_t tagForm;
    uint32_t tagNum;
} CmsvryTag;

/* An encoded value; data points into a decoded buffer (not owned). */
typedef struct {
    uint32_t len;
    CmsvryTag tag;
    uint8_t *data;
} CmsvryAsnOcts;

/* Calendar time; a year of at most 1900 is an offset from 1900. */
typedef struct {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t reserved[2];
    uint8_t second;
} CmsvryDatetime;

typedef struct {
    uint32_t count;
    void *items[CMSVRY_LIST_MAX];
} CmsvryList;

typedef struct {
    CmsvryAsnOcts type;  /* object identifier */
    CmsvryAsnOcts value; /* the string, with its tag */
} CmsvryAttribute;

typedef struct {
    uint32_t count;
    CmsvryAttribute attrs[CMSVRY_RDN_MAX_ATTRS];
} CmsvryRdn;

typedef struct {
    uint32_t count;
    CmsvryRdn rdns[CMSVRY_NAME_MAX_RDNS];
} CmsvryX509Name;

/* Algorithm identifier; the RSASSA-PSS fields stay empty for other
 * algorithms, and a salt length or trailer field of 0 means absent. */
typedef struct {
    CmsvryAsnOcts algorithm;
    CmsvryAsnOcts parameters;
    CmsvryAsnOcts hashAlgorithm;
    CmsvryAsnOcts hashParameters;
    CmsvryAsnOcts maskGenAlgorithm;
    CmsvryAsnOcts maskGenHash;
    CmsvryAsnOcts maskGenHashParameters;
    uint32_t saltLength;
    uint32_t trailerField;
} CmsvrySignAlgo;

/* RSA keys: modulus and exponent as the INTEGER contents (a leading zero
 * octet included). Elliptic-curve keys: the named curve and the point. */
typedef struct {
    CmsvrySignAlgo algorithm;
    CmsvryAsnOcts namedCurve;
    CmsvryAsnOcts modulus;
    CmsvryAsnOcts publicExponent;
    CmsvryAsnOcts publicKey;
} CmsvryPubKeyInfo;

typedef struct CmsvryX509Cert {
    CmsvryAsnOcts tbs; /* the signed bytes, tag and length included */
    CmsvryAsnOcts serial;
    CmsvryX509Name issuer;
    CmsvryAsnOcts notBefore; /* tag 23 or 24 */
    CmsvryAsnOcts notAfter;
    CmsvryX509Name subject;
    CmsvryPubKeyInfo pubKey;
    uint32_t extFlags;
    uint32_t extKeyUsage;
    CmsvrySignAlgo signAlgo;
    CmsvryAsnOcts signature; /* the bit string's bytes */
    struct CmsvryX509Cert *issuerCert;
    uint8_t *encoded;
    uint32_t encodedLen;
    uint32_t refCount;
} CmsvryX509Cert;

typedef struct {
    CmsvryAsnOcts tbs;
    CmsvryX509Name issuer;
    CmsvryAsnOcts thisUpdate;
    CmsvryAsnOcts nextUpdate; /* length 0 when absent */
    uint32_t crlNumber;       /* 0 when absent */
    CmsvrySignAlgo signAlgo;
    uint8_t *encoded;
    uint32_t encodedLen;
    uint32_t refCount;
} CmsvryX509Crl;

typedef struct {
    CmsvryAsnOcts algorithm;
    CmsvryAsnOcts parameters;
} CmsvryAlgoId;

typedef struct {
    uint32_t version;
    CmsvryX509Name issuer; /* signer identifier: issuer and serial */
    CmsvryAsnOcts serial;
    CmsvryAlgoId digestAlgo;
    CmsvryAsnOcts signedAttrs; /* the whole [0] element, tagged as a SET */
    CmsvryAsnOcts contentType;
    CmsvryAsnOcts messageDigest;
    CmsvrySignAlgo signAlgo;
    CmsvryAsnOcts signature;
    CmsvryAsnOcts timestampToken; /* encoded ContentInfo, or length 0 */
} CmsvrySignerInfo;

typedef struct {
    CmsvryAsnOcts contentType;
    uint32_t version;
    struct {
        uint32_t count;
        CmsvryAlgoId first;
    } digestAlgos;
    CmsvryAsnOcts eContentType;
    CmsvryAsnOcts eContent; /* the whole OCTET STRING; length 0 when detached */
    struct {
        uint32_t count;
        CmsvryAsnOcts items[CMSVRY_EMBEDDED_MAX]; /* whole elements, as found */
    } certs;
    CmsvryList certList;
    struct {
        uint32_t count;
        CmsvryAsnOcts items[CMSVRY_EMBEDDED_MAX];
    } crls;
    CmsvryList crlList;
    struct {
        uint32_t count;
        CmsvrySignerInfo items[CMSVRY_SIGNER_INFO_MAX];
    } signerInfos;
} CmsvryPkcs7Content;

typedef struct {
    CmsvryAlgoId hashAlgo;
    CmsvryAsnOcts hashedMessage;
    CmsvryAsnOcts genTime;
} CmsvryTimestampInfo;

typedef struct {
    CmsvryAsnOcts r;
    CmsvryAsnOcts s;
} CmsvryEccSign;

/* Verification record: key and algorithm for the cryptographic adapter. The
 * three big integers share one block: modulus or r, exponent or s, and the
 * elliptic-curve point. Lengths count the magnitude (no sign octet). */
#define CMSVRY_BIG_INT_MAX 512
typedef struct {
    uint32_t len;
    uint8_t data[CMSVRY_BIG_INT_MAX];
} CmsvryBigInt;

typedef struct {
    CmsvryBigInt *first;
    CmsvryBigInt *second;
    CmsvryBigInt *third;
    uint32_t hashAoid;
    uint32_t keyAoid; /* 53, 62, 400 or 500 */
    uint32_t maskHashAoid;
    uint32_t saltLength;
    uint32_t trailerField;
    uint32_t curveAoid;
} CmsvryVerifyInfo;

/* Verification process entry: a digest to compare (signers with signed
 * attributes) or a signature check to finish (signers without). */
#define CMSVRY_MD_MAX 64
#define CMSVRY_SIGNATURE_MAX 516
typedef struct {
    void *mdCtx;
    uint32_t hashAoid;
    uint8_t expectedDigest[CMSVRY_MD_MAX];
    uint32_t expectedDigestLen;
    void *verifyCtx;
    uint8_t signature[CMSVRY_SIGNATURE_MAX];
    uint32_t signatureLen;
} CmsvryMdInfo;

/* Usage types of a verification object. */
#define CMSVRY_USAGE_CODE_SIGNING 1u
#define CMSVRY_USAGE_PRIVATE_3_1 2u

/* The verification object as the library sees it: the companion layer makes
 * it (CmsvryCreateVerifyObject) and keeps its store after these fields. The
 * buffer list holds 16 buffers, so one object serves a bounded number of
 * decodes; it lives until the object is destroyed. */
#define CMSVRY_PROCESS_MAX 16
typedef struct {
    CmsvryList buffers;
    struct {
        CmsvryMdInfo *items[CMSVRY_PROCESS_MAX];
        uint32_t count;
    } processes;
    uint32_t crlsPresent;
    int64_t timestampTime;
    uint32_t usageType;
    uint8_t allowedSignAlgos;
    uint32_t allowedKeys;
} CmsvryVerifyObject;

/* A verified voucher: copies of its content type's object identifier bytes
 * and of its JSON (exact lengths, no terminating NUL). */
typedef struct {
    uint8_t *contentType;
    uint32_t contentTypeLen;
    uint8_t *json;
    uint32_t jsonLen;
} CmsvryVoucherContent;

/* What a signature, a certificate or a CRL holds. Names and the signature
 * type are NUL-terminated; their lengths count the NUL. */
typedef struct {
    uint16_t version;
    uint32_t hashAoid;
    uint32_t signAlgoAoid;
    uint32_t keyLengthOrCurve;
    int64_t signingTime;
    char *signatureType;
    uint32_t signatureTypeLen;
} CmsvrySignatureInfo;

typedef struct {
    uint32_t signAlgoAoid;
    char *issuer;
    uint32_t issuerLen;
    int64_t thisUpdate;
    int64_t nextUpdate; /* 0 when absent */
    uint32_t crlNumber;
} CmsvryCrlBaseInfo;

#define CMSVRY_SERIAL_MAX 32
typedef struct {
    uint8_t serial[CMSVRY_SERIAL_MAX];
    uint32_t serialLen;
    uint32_t signAlgoAoid;
    char *issuer;
    uint32_t issuerLen;
    int64_t notBefore;
    int64_t notAfter;
    char *subject;
    uint32_t subjectLen;
    uint64_t keySize;
} CmsvryCertBaseInfo;

typedef struct {
    uint32_t crlCount;
    uint32_t certCount;
    CmsvryCrlBaseInfo *crls[CMSVRY_LIST_MAX];
    CmsvryCertBaseInfo *certs[CMSVRY_LIST_MAX];
} CmsvryCrlCertInfoList;

/* CRL summaries, bundles and update lists. Entries and summaries point into
 * the verification object's buffer list, which lives as long as the object:
 * release them before the object. */
typedef struct {
    uint8_t data[CMSVRY_SERIAL_MAX];
    uint32_t len;
} CmsvrySerial;

#define CMSVRY_NAME_TEXT_SIZE 256
typedef struct {
    uint32_t authored; /* 1 when a trusted path vouches for the CRL's issuer */
    int64_t thisUpdate;
    int64_t nextUpdate;
    char issuer[CMSVRY_NAME_TEXT_SIZE];
    CmsvrySerial issuerSerial;
    CmsvrySerial *revoked;
    uint32_t revokedCount;
} CmsvryCrlInfo;

typedef struct {
    uint64_t size;
    CmsvryCrlInfo *infos[CMSVRY_LIST_MAX];
    uint32_t count;
} CmsvryCrlBundle;

/* Bundle comparison results. */
#define CMSVRY_CRL_EQUAL 0u
#define CMSVRY_CRL_FIRST_NEWER 1u
#define CMSVRY_CRL_SECOND_NEWER 2u
#define CMSVRY_CRL_NOT_COMPARABLE 3u

#define CMSVRY_ENTRY_CRL 1u
#define CMSVRY_ENTRY_CERT 2u
typedef struct {
    uint8_t type;
    uint8_t *encoded;
    uint32_t encodedLen;
    int64_t thisUpdate;  /* CRLs */
    uint32_t crlNumber;  /* CRLs */
    CmsvrySerial serial; /* a certificate's, or a CRL issuer certificate's */
    char name[CMSVRY_NAME_TEXT_SIZE];
} CmsvryCrlAddrInfo;

#define CMSVRY_UPDATE_LIST_MAX 32
#define CMSVRY_REVOKED_SLOTS 5
typedef struct {
    CmsvrySerial *serials;
    uint32_t count;
} CmsvryRevokedSlot;

typedef struct {
    uint32_t count;
    uint32_t certCount;
    CmsvryCrlAddrInfo *entries[CMSVRY_UPDATE_LIST_MAX];
    CmsvryRevokedSlot revoked[CMSVRY_REVOKED_SLOTS];
} CmsvryCrlUpdateList;

typedef struct {
    const uint8_t *data; /* PEM or DER */
    uint32_t len;
    uint32_t verifyCrls;
    uint32_t includeCerts;
} CmsvryCrlInput;

/* Base services. */
/* level 0 error, 1 warning; higher levels, or a null log name or function
 * name, write nothing. */
CMSVRY_API void CmsvryLogCallback(int level, const char *logName, int line, const char *function, uint32_t code,
                                  const char *format, ...) __attribute__((format(printf, 6, 7)));
CMSVRY_API uint32_t CmsvryMallocWith0(void **out, uint32_t size);
CMSVRY_API void CmsvryFreeWithNullCheck(void *ptr);
CMSVRY_API int64_t CmsvryMktime(const CmsvryDatetime *time);
CMSVRY_API uint32_t CmsvryConvertFromTime(const CmsvryAsnOcts *time, CmsvryDatetime *out);
CMSVRY_API uint32_t CmsvryConvertDatetimeToTime(const CmsvryAsnOcts *time, int64_t *out);
/* 0 when the bytes are equal; tags are not compared. */
CMSVRY_API uint32_t CmsvryCompareAsnOcts(const CmsvryAsnOcts *a, const CmsvryAsnOcts *b);
CMSVRY_API const CmsvryAsnOcts *CmsvryFindOid(uint32_t aoid);
CMSVRY_API uint32_t CmsvryFindAoid(const CmsvryAsnOcts *oid);
CMSVRY_API uint32_t CmsvryGetHashAoidFromSign(const CmsvryAsnOcts *oid);
CMSVRY_API uint32_t CmsvryGetEncAoidFromSign(const CmsvryAsnOcts *oid);
CMSVRY_API uint32_t CmsvryGetEncAoidFromSigAlgoAoid(uint32_t aoid);
CMSVRY_API const char *CmsvryGetVersion(void);

/* Decoding. A decoded certificate or CRL starts with count 1; each free
 * takes one reference. A SignedData owns its decoded certificate and CRL
 * lists. */
CMSVRY_API uint32_t CmsvryX509DecodeCert(uint8_t *der, uint32_t len, CmsvryX509Cert **out, uint32_t *consumed);
CMSVRY_API void CmsvryX509FreeCert(void *cert);
CMSVRY_API uint32_t CmsvryX509DecodeCrl(uint8_t *der, uint32_t len, CmsvryX509Crl **out, uint32_t *consumed);
CMSVRY_API void CmsvryX509FreeCrl(void *crl);
CMSVRY_API uint32_t CmsvryPkcs7DecodeSigned(uint8_t *der, uint32_t len, CmsvryPkcs7Content **out, uint32_t *consumed);
CMSVRY_API void CmsvryPkcs7FreeSigned(CmsvryPkcs7Content *content);
/* 0 equal, 0xFFFFFFFF not equal, 0x88100001 a null argument. */
CMSVRY_API uint32_t CmsvryCompareX509Name(const CmsvryX509Name *a, const CmsvryX509Name *b);
/* The readable name ("CN=...,O=..."), at most 255 characters; the caller
 * frees it with CmsvryFreeWithNullCheck. */
CMSVRY_API uint32_t CmsvryConvertFromX509Name(const CmsvryX509Name *name, char **out, uint32_t *outLen);

/* Input forms. */
/* With a null out buffer, or one shorter than needed, stores the decoded
 * length in *len and returns 0 without decoding. */
CMSVRY_API uint32_t CmsvryBase64Decode(const char *text, uint32_t textLen, uint8_t *out, uint32_t *len);
CMSVRY_API uint32_t CmsvryPemDecodeCert(CmsvryList *buffers, const char *pem, uint32_t maxBodyLen,
                                        CmsvryX509Cert **out);
CMSVRY_API uint32_t CmsvryPemDecodeCrl(CmsvryList *buffers, const char *pem, uint32_t maxBodyLen, CmsvryX509Crl **out);
CMSVRY_API uint32_t CmsvryPemDecodeCms(CmsvryList *buffers, const char *pem, uint32_t maxBodyLen,
                                       CmsvryPkcs7Content **out);
/* PEM bundles (certificate blocks that fail are skipped; a CRL block that
 * fails, or finds the CRL list full, fails the call) or DER streams. On a
 * failure the records this call appended are released and removed again. */
CMSVRY_API uint32_t CmsvryDecodeCertCrl(CmsvryList *buffers, const uint8_t *data, uint32_t len, CmsvryList *certs,
                                        CmsvryList *crls);
CMSVRY_API uint32_t CmsvryDecodeStreamCertCrl(CmsvryList *buffers, const uint8_t *data, uint32_t len, CmsvryList *certs,
                                              CmsvryList *crls);
CMSVRY_API uint32_t CmsvryDecodeAndCheckCrl(CmsvryList *buffers, const uint8_t *data, uint32_t len, CmsvryList *certs,
                                            CmsvryList *crls);
/* DER SignedData then points into data, which the caller keeps alive. */
CMSVRY_API uint32_t CmsvryDecodeSignature(CmsvryList *buffers, uint8_t *data, uint32_t len, CmsvryPkcs7Content **out);

/* Public-key verification. */
CMSVRY_API uint32_t CmsvryCreateVerifyInfo(CmsvryVerifyInfo **out);
CMSVRY_API void CmsvryDestoryVerifyInfo(CmsvryVerifyInfo *info);
CMSVRY_API uint32_t CmsvryVerifyInfoInit(const CmsvryPubKeyInfo *key, uint32_t keyAoid, const CmsvrySignAlgo *signAlgo,
                                         CmsvryVerifyInfo *info);
CMSVRY_API uint32_t CmsvryGetCertVerifyInfo(const CmsvryPubKeyInfo *issuerKey, const CmsvrySignAlgo *signAlgo,
                                            const CmsvryAsnOcts *signature, CmsvryVerifyInfo *info);
CMSVRY_API uint32_t CmsvryGetCmsVerifyInfo(const CmsvrySignerInfo *signer, const CmsvryX509Cert *cert,
                                           CmsvryVerifyInfo *info);
/* *result is 1 for a valid signature; an invalid one is result 0, code 0. */
CMSVRY_API uint32_t CmsvryCryptoVerifyQuick(const CmsvryAsnOcts *signedBytes, const CmsvryAsnOcts *signature,
                                            const CmsvryVerifyInfo *info, uint32_t *result);
CMSVRY_API uint32_t CmsvryX509PubKeyVerify(const CmsvryAsnOcts *signedBytes, const CmsvryAsnOcts *signature,
                                           const CmsvryPubKeyInfo *issuerKey, const CmsvrySignAlgo *signAlgo,
                                           uint32_t *result);
CMSVRY_API uint32_t CmsvryCheckAlgoPara(const CmsvrySignAlgo *keyAlgo, const CmsvrySignAlgo *signAlgo);
CMSVRY_API uint32_t CmsvryX509IsSelfSigned(CmsvryX509Cert *cert, uint32_t *selfSigned);

/* Signature verification with timestamps. */
CMSVRY_API uint32_t CmsvryVerifyCms(CmsvryVerifyObject *object, const CmsvryPkcs7Content *content);
CMSVRY_API void CmsvryFreeMdInfo(CmsvryMdInfo *entry);
CMSVRY_API uint32_t CmsVryCheckAlgoSpecifiedAndGetHashBit(uint32_t aoid, uint32_t *bit);
CMSVRY_API uint32_t CmsVryCheckSigAlgoAndGetBit(uint32_t keyAoid, uint32_t *bit);
CMSVRY_API uint32_t CmsVryCheckSubAlgoAndGetBit(uint32_t keyAoid, uint32_t lengthOrCurve, uint32_t *bit);
/* The first signer's key length in bits (RSA) or curve (ECDSA, SM2). */
CMSVRY_API uint32_t CmsVryGetSubAlgoWithEncryptedDigest(const CmsvryPkcs7Content *content, uint32_t keyAoid,
                                                        uint32_t *lengthOrCurve);

/* Vouchers: attached JSON, timestamped, signed for the purpose
 * 1.3.6.1.4.1.48521.201.1.3.2. The file form leaves no certificate or CRL of
 * the voucher in the store; the others leave them for the caller to reset. */
CMSVRY_API uint32_t CmsvryVerifyVoucherSignature(CmsvryVerifyObject *object, const CmsvryPkcs7Content *content,
                                                 CmsvryVoucherContent **out);
CMSVRY_API uint32_t CmsvryVerifyVoucherSignatureQuick(CmsvryVerifyObject *object, uint8_t *data, uint32_t len,
                                                      CmsvryVoucherContent **out);
CMSVRY_API uint32_t CmsvryVerifyVoucherSignatureQuickFile(CmsvryVerifyObject *object, const char *path,
                                                          CmsvryVoucherContent **out);
CMSVRY_API void CmsvryDestoryVoucherContent(CmsvryVoucherContent *content);

/* Information, nothing verified. The signature's is that of its first signer;
 * a certificate's key size follows its own key algorithm. */
CMSVRY_API uint32_t CmsvryGetInfoFromSignature(uint8_t *data, uint32_t len, CmsvrySignatureInfo **out);
CMSVRY_API void CmsvrySignatureInfoFree(CmsvrySignatureInfo *info);
CMSVRY_API uint32_t CmsvryDecodeCrlCertInfoToList(const uint8_t *data, uint32_t len, CmsvryCrlCertInfoList **out);
CMSVRY_API uint32_t CmsvryCrlCertInfoListFree(CmsvryCrlCertInfoList *list);
CMSVRY_API uint32_t CmsvryAddCrlsInfoToList(CmsvryCrlCertInfoList *list, const CmsvryList *crls);
CMSVRY_API uint32_t CmsvryAddCertsInfoToList(CmsvryCrlCertInfoList *list, const CmsvryList *certs);
CMSVRY_API void CmsvryCrlBaseInfoFree(CmsvryCrlBaseInfo *info);
CMSVRY_API void CmsvryCertBaseInfoFree(CmsvryCertBaseInfo *info);

/* CRL bundles. A CRL whose summary fails fails the whole load. */
CMSVRY_API uint32_t CmsvryGetCrlInfo(CmsvryVerifyObject *object, const CmsvryX509Crl *crl, CmsvryCrlInfo **out);
CMSVRY_API void CmsvryCrlInfoFree(CmsvryCrlInfo *info);
CMSVRY_API uint32_t CmsvryDecodeCrl(CmsvryVerifyObject *object, const uint8_t *data, uint32_t len,
                                    CmsvryCrlBundle **out);
CMSVRY_API uint32_t CmsvryDecodeCrlFile(CmsvryVerifyObject *object, const char *path, CmsvryCrlBundle **out);
CMSVRY_API uint32_t CmsvryCrlFree(CmsvryVerifyObject *object, CmsvryCrlBundle *bundle);
CMSVRY_API uint32_t CmsvryCrlCompare(CmsvryVerifyObject *object, const CmsvryCrlBundle *first,
                                     const CmsvryCrlBundle *second, uint32_t *result);
/* Steps of the above. */
CMSVRY_API uint32_t CmsvryUpdateCrlBundle(CmsvryVerifyObject *object, CmsvryCrlBundle *bundle, const CmsvryList *crls);
CMSVRY_API uint32_t CmsvryCompareBundleIntercrossCrl(const CmsvryCrlBundle *first, const CmsvryCrlBundle *second);
CMSVRY_API uint32_t CmsvryFindBundleDuplicateCrlIssuer(const CmsvryCrlBundle *bundle);
CMSVRY_API uint32_t CmsvryCheckBundleCompareResult(const CmsvryCrlBundle *first, const CmsvryCrlBundle *second,
                                                   uint32_t result);

/* Update lists. */
CMSVRY_API uint32_t CmsvryDecodeCrlToList(CmsvryVerifyObject *object, const CmsvryCrlInput *input,
                                          CmsvryCrlUpdateList **out);
CMSVRY_API uint32_t CmsvryCrlUpdateListCompare(CmsvryVerifyObject *object, const CmsvryCrlUpdateList *first,
                                               const CmsvryCrlUpdateList *second, CmsvryCrlUpdateList **out);
CMSVRY_API uint32_t CmsvryCrlUpdateListFree(CmsvryCrlUpdateList *list);
/* Steps of the above. */
CMSVRY_API uint32_t CmsvrySetCrlAddrInfo(const CmsvryX509Crl *crl, CmsvryCrlAddrInfo **out);
CMSVRY_API uint32_t CmsvryAddCertCrlToUpdateList(CmsvryCrlUpdateList *list, const CmsvryCrlAddrInfo *entry,
                                                 const CmsvryCrlUpdateList *source);
CMSVRY_API uint32_t CmsvryAddCertsToUpdateList(CmsvryCrlUpdateList *list, const CmsvryList *certs);
CMSVRY_API uint32_t CmsvryCopyRevokeList(CmsvryCrlUpdateList *list, const CmsvryCrlInfo *info);
CMSVRY_API uint32_t CmsvryCheckCrlUpdateList(const CmsvryCrlUpdateList *list);
CMSVRY_API uint32_t CmsvryCrlListCompare(CmsvryCrlUpdateList *merged, const CmsvryCrlUpdateList *first,
                                         const CmsvryCrlUpdateList *second);

#ifdef __cplusplus
}
#endif

#endif
