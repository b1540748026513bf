/* Certificate checks: PEM certificates and CRLs, chain verification during a
 * TLS handshake (optionally against a CRL), and expiry checks of a
 * certificate file. Stateless; any thread. Diagnostics go through CertGlog
 * into the process log (CertInitGLog opens "./cert.log" for programs that
 * have none). Compiles as C and C++.
 *
 * Results: 0 verified or valid; -1 a date unreadable or the CRL not added;
 * -101 CRL not loaded; -102 certificate not loaded (and, for
 * CheckCertificateIsExpired, outside its validity period); -103 outside its
 * validity period; -104 expires within the given days; -105 chain refused. */
#ifndef RYX_CERT_VERIFY_H
#define RYX_CERT_VERIFY_H

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CERT_VERIFY_API __attribute__((visibility("default")))

#define CERT_LOG_INFO 0
#define CERT_LOG_WARNING 1
#define CERT_LOG_ERROR 2
#define CERT_LOG_DEBUG 3

CERT_VERIFY_API X509 *LoadCertificateInner(const char *path);
CERT_VERIFY_API X509 *LoadCertificate(const char *path);
CERT_VERIFY_API X509_CRL *LoadCrl(const char *path);
CERT_VERIFY_API X509_CRL *LoadCertRevokListFile(const char *path);
CERT_VERIFY_API int GetExpireAndEarlyDayFromCert(X509 *cert);
CERT_VERIFY_API void FreeCertificateRes(X509 *first, X509 *second, X509_CRL *crl, X509_STORE_CTX *storeCtx,
                                        X509_STORE *store);
CERT_VERIFY_API int ProcessCertificate(X509_STORE_CTX *ctx);
CERT_VERIFY_API int ProcessCertificate1(X509_STORE_CTX *ctx, const char *crlPath);
/* Verify functions of the transports' CA callback: ctx is the handshake's
 * X509_STORE_CTX; 0 accepts. VerifyCertificate ignores crlPath. */
CERT_VERIFY_API int VerifyCertificate(void *ctx, const char *crlPath);
CERT_VERIFY_API int VerifyCertificate1(void *ctx, const char *crlPath);
CERT_VERIFY_API int CheckCertificateIsExpired(const char *path);
CERT_VERIFY_API int CheckCertificateCloseExpired(const char *path, int days);
CERT_VERIFY_API int CertInitGLog(void);
/* Levels CERT_LOG_*; any other level returns itself without logging. */
CERT_VERIFY_API int CertGlog(int level, const char *function, int line, const char *source, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

#ifdef __cplusplus
}
#endif

#endif
