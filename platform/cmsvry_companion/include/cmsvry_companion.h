/* The outside layers of the CMS verification library: platform functions,
 * the OID table, the DER decoder with its record templates, and the list
 * functions. Plain C; compiles as C and C++.
 *
 * The decoder is strict DER as far as the library reads it: definite lengths
 * only, every length checked against its enclosing element, and the record
 * capacities of cmsvry.h never exceeded (input beyond them is refused). */
#ifndef CMSVRY_COMPANION_H
#define CMSVRY_COMPANION_H

#include <stddef.h>
#include <stdint.h>

#include "cmsvry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest buffer a caller may hand the library, and largest file read. */
#define CMSVRY_MAX_BUF_LEN (16u * 1024u * 1024u)

/* Platform functions. */
CMSVRY_API uint32_t CmsvryMalloc(void **out, uint32_t size);
CMSVRY_API void CmsvryFree(void *ptr);
CMSVRY_API int CmsvryMemCmp(const void *a, const void *b, uint32_t len);
CMSVRY_API int CmsvryStrCmp(const char *a, const char *b);
CMSVRY_API int CmsvryStrNCmp(const char *a, const char *b, uint32_t n);
CMSVRY_API char *CmsvryStrStr(const char *text, const char *pattern);
CMSVRY_API uint32_t CmsvryStrlen(const char *text);
/* 0 for 1 .. CMSVRY_MAX_BUF_LEN, else 0x88100001. */
CMSVRY_API uint32_t CmsvryCheckBufLen(uint32_t len);
/* Regular files of at most CMSVRY_MAX_BUF_LEN bytes; the buffer comes from
 * CmsvryMalloc. */
CMSVRY_API uint32_t CmsvryReadFile(const char *path, uint8_t **out, uint32_t *len);

/* One log record. Written to standard error as one line, "<level> <log>
 * <function>:<line> 0x<code> <text>", unless a capture function is set;
 * the text is never used as a format. */
typedef void (*CmsvryLogCapture)(int level, const char *logName, int line, const char *function, uint32_t code,
                                 const char *text);
CMSVRY_API void CmsvryLogPrint(int level, const char *logName, int line, const char *function, uint32_t code,
                               const char *text);
/* Null restores standard error. Not synchronised with concurrent logging. */
CMSVRY_API void CmsvrySetLogCapture(CmsvryLogCapture capture);

/* OID table: identifier and the object identifier's content bytes. */
typedef struct {
    uint32_t aoid;
    CmsvryAsnOcts oid;
} CmsvryOidEntry;
CMSVRY_API uint32_t GetWrxOidCount(void);
CMSVRY_API const CmsvryOidEntry *GetWrxOIDTable(void);

/* Identifiers of the further name attribute types (read as "X="). */
#define CMSVRY_AOID_AT_SERIAL_NUMBER 900u
#define CMSVRY_AOID_AT_TITLE 901u
#define CMSVRY_AOID_AT_GIVEN_NAME 902u
#define CMSVRY_AOID_AT_SURNAME 903u
#define CMSVRY_AOID_AT_DOMAIN_COMPONENT 904u
#define CMSVRY_AOID_AT_STREET 905u
#define CMSVRY_AOID_AT_POSTAL_CODE 906u
#define CMSVRY_AOID_AT_ORGANIZATION_ID 907u

/* DER decoder. A template names the record and its outermost tag. */
typedef struct {
    uint32_t kind;
    CmsvryTag tag;
} CmsvryTemplate;
CMSVRY_API const CmsvryTemplate *CmsvryGetCmsvryX509Cert(void);
CMSVRY_API const CmsvryTemplate *CmsvryGetCmsvryX509Crl(void);
CMSVRY_API const CmsvryTemplate *CmsvryGetCmsvryPkcs7Content(void);
CMSVRY_API const CmsvryTemplate *CmsvryGetCmsvryTimestampInfo(void);
CMSVRY_API const CmsvryTemplate *CmsvryGetCmsvryAsnOcts(void);
CMSVRY_API const CmsvryTemplate *CmsvryGetCmsvryEccSign(void);
/* Decodes the one element at der into a new zeroed record of the template's
 * type (freed with CmsvryFreeWithNullCheck); *consumed is the element's
 * whole length. 0x88100001 for bad arguments, 0x88200312 for input that
 * does not fit the template or the record. */
CMSVRY_API uint32_t CmsvryAsnDecode(const uint8_t *der, uint32_t len, const CmsvryTemplate *tmpl, uint32_t flags,
                                    void **out, uint32_t *consumed);

/* 0, or 0x88100001 for a null argument or a list already holding 16. */
CMSVRY_API uint32_t CmsvryListAdd(CmsvryList *list, void *item);
/* Releases every item with release (when not null) and empties the list. */
CMSVRY_API uint32_t CmsvryListFree(CmsvryList *list, void (*release)(void *));

/* Cryptographic adapter over OpenSSL: RSA PKCS #1 v1.5 and RSASSA-PSS,
 * ECDSA on the six curves, SM2 with SM3 (distinguishing identifier
 * "1234567812345678"); SHA-256, SHA-384, SHA-512 and SM3. Init builds the
 * key from the record's big integers. Final sets *result to 1 for a valid
 * signature; an invalid one is result 0 and code 0. */
CMSVRY_API uint32_t CmsvryCryptoVerifyCreateCtx(void **ctx);
CMSVRY_API uint32_t CmsvryCryptoVerifyInit(void *ctx, const CmsvryVerifyInfo *info);
CMSVRY_API uint32_t CmsvryCryptoVerifyUpdate(void *ctx, const uint8_t *data, uint32_t len);
CMSVRY_API uint32_t CmsvryCryptoVerifyFinal(void *ctx, const uint8_t *signature, uint32_t len, uint32_t *result);
CMSVRY_API void CmsvryCryptoVerifyDestroyCtx(void *ctx);

/* Digest adapter for the same four hashes. */
CMSVRY_API uint32_t CmsvryMdCreateCtx(void **ctx);
CMSVRY_API uint32_t CmsvryMdInit(void *ctx, uint32_t hashAoid);
CMSVRY_API uint32_t CmsvryMdUpdate(void *ctx, const uint8_t *data, uint32_t len);
CMSVRY_API uint32_t CmsvryMdFinal(void *ctx, uint8_t *out, uint32_t *outLen, uint32_t size);
CMSVRY_API void CmsvryMdDestoryCtx(void *ctx);

/* Verification object: the library's fields, then the store. Only the
 * caller's trust set anchors a path; certificates that come with data are
 * untrusted intermediates, even self-signed ones. Not for concurrent use. */
CMSVRY_API uint32_t CmsvryCreateVerifyObject(CmsvryVerifyObject **out);
/* Releases the store, remaining process entries and the buffer list. */
CMSVRY_API void CmsvryDestroyVerifyObject(CmsvryVerifyObject *object);
/* Root certificates as PEM (one or more blocks) or DER (one or more
 * certificates back to back); added to the trust set. */
CMSVRY_API uint32_t CmsvrySetTrustedCerts(CmsvryVerifyObject *object, const uint8_t *data, uint32_t len);
CMSVRY_API uint32_t CmsvrySetUsageType(CmsvryVerifyObject *object, uint32_t usageType);
CMSVRY_API uint32_t CmsvrySetAlgoPolicy(CmsvryVerifyObject *object, uint8_t allowedSignAlgos, uint32_t allowedKeys);
CMSVRY_API uint32_t CmsvryCheckVerifyOjbect(const CmsvryVerifyObject *object);

/* The store keeps its own copy of every certificate and CRL. Flag 1 adds to
 * the trust set, flag 0 as certificates that came with data. */
CMSVRY_API uint32_t CmsvryAddCertToStore(CmsvryVerifyObject *object, const CmsvryList *certs, uint32_t flag);
CMSVRY_API uint32_t CmsvryAddCrlToStore(CmsvryVerifyObject *object, const CmsvryList *crls);
/* A stored certificate (owned by the store) or null. */
CMSVRY_API CmsvryX509Cert *CmsvryPkiFindCertByIssuerSn(CmsvryVerifyObject *object, const CmsvryX509Name *issuer,
                                                       const CmsvryAsnOcts *serial);
CMSVRY_API CmsvryX509Cert *CmsvryFindCertByIssuerSnInCerts(const CmsvryList *certs, const CmsvryX509Name *issuer,
                                                           const CmsvryAsnOcts *serial);
/* *result 1 when a path to the trust set verifies at the object's timestamp
 * time (or now, without one) and no stored CRL of an issuer on the path
 * revokes a certificate of it. */
CMSVRY_API uint32_t CmsvryPkiVerifyCert(CmsvryVerifyObject *object, const CmsvryX509Cert *cert, uint32_t flag,
                                        uint32_t timeStamping, uint32_t *result);
/* 0 when every certificate that came with data has a verified path. */
CMSVRY_API uint32_t CmsvryPkiVerifyCertList(CmsvryVerifyObject *object);
/* Flag 0 removes the certificates that came with data, any other flag the
 * trust set too. Neither reset touches the buffer list. */
CMSVRY_API uint32_t CmsvryResetCert(CmsvryVerifyObject *object, uint32_t flag);
CMSVRY_API uint32_t CmsvryResetCrl(CmsvryVerifyObject *object);
/* Sets info's authored flag when a stored certificate whose subject is the
 * CRL's issuer verifies its signature and has a verified path now; only
 * then fills the issuer certificate's serial and the revoked serials
 * (allocated with CmsvryMalloc, released with the summary). An unknown
 * issuer is flag 0 and code 0. */
CMSVRY_API uint32_t CmsvryGetCrlIsAuthored(CmsvryVerifyObject *object, CmsvryCrlInfo *info, const CmsvryX509Crl *crl);
/* Test read-outs. */
CMSVRY_API uint32_t CmsvryStoreCertCount(const CmsvryVerifyObject *object);
CMSVRY_API uint32_t CmsvryStoreCrlCount(const CmsvryVerifyObject *object);

/* Verifies a decoded SignedData against its content: clears the process
 * list, runs CmsvryVerifyCms, feeds the content to every entry and finishes
 * them. 0 and *valid 1 only when every digest and signature matches; an
 * empty process list is never a success. The entries are released. */
CMSVRY_API uint32_t CmsvryVerifyCmsContent(CmsvryVerifyObject *object, const CmsvryPkcs7Content *content,
                                           const uint8_t *data, uint32_t len, uint32_t *valid);

#ifdef __cplusplus
}
#endif

#endif
