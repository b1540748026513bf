/* The companion's verification object behind the library's fields. */
#ifndef CMSVRY_OBJECT_H
#define CMSVRY_OBJECT_H

#include <openssl/x509.h>

#include "cmsvry_companion.h"

#define STORE_CERT_MAX 64
#define STORE_CRL_MAX 32

typedef struct {
    uint8_t *der;
    CmsvryX509Cert *record; /* decoded over der */
    X509 *x509;
    int trusted;
} StoreCert;

typedef struct {
    uint8_t *der;
    CmsvryX509Crl *record;
    X509_CRL *x509;
} StoreCrl;

typedef struct {
    CmsvryVerifyObject base; /* first, so the library's pointer is ours */
    uint32_t magic;
    StoreCert certs[STORE_CERT_MAX];
    uint32_t certCount;
    StoreCrl crls[STORE_CRL_MAX];
    uint32_t crlCount;
} CompanionObject;

/* *result 1 when leaf has a path to the trust set at atTime (0: now) with no
 * certificate on it revoked by a stored CRL of its issuer. */
uint32_t CompanionVerifyPath(CompanionObject *companion, X509 *leaf, int64_t atTime, uint32_t *result);

#endif
