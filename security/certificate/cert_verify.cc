/*
 * Loads certificates and CRLs through canonical paths and OpenSSL's PEM readers, reporting each
 * step through CertGlog. The two verify entry points differ only in the CRL. VerifyCertificate1
 * falls back to VerifyCertificate for a null or empty path; otherwise ProcessCertificate1 adds the
 * CRL to the handshake's store and turns on CRL checking before verifying the chain. Once a chain
 * is verified, AfterVerified only logs the certificate's dates. The expiry checks load the file
 * afresh on each call and free the certificate before returning.
 */
#include "security/certificate/cert_verify.h"

#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <openssl/pem.h>

#include "chkmem.h"
#include "ylog.h"

// Passes the calling function, line and file name, which CertGlog places in front of each message.
#define CERT_LOG(level, ...) CertGlog(level, __func__, __LINE__, __FILE_NAME__, __VA_ARGS__)

namespace {

constexpr size_t CERT_LINE_MAX = 512;
// Indexed by a CERT_LOG_* level to give the level handed to YLOG_LogMessage. CertGlog rejects
// levels outside the table before indexing.
constexpr int YLOG_LEVEL_OF[] = {2, 3, 4, 0};

// Returns null for a null path, an unresolvable one or a failed open, with nothing logged; LoadCrl
// does the logging.
FILE *OpenResolved(const char *path)
{
    if (path == nullptr) {
        return nullptr;
    }
    char resolved[PATH_MAX + 1] = {};
    if (realpath(path, resolved) == nullptr) {
        return nullptr;
    }
    return fopen(resolved, "rb");
}

}  // namespace

extern "C" {

// realpath fails for a file that does not exist, so such a path returns null without a log line.
// The returned certificate belongs to the caller, who releases it with X509_free.
X509 *LoadCertificateInner(const char *path)
{
    if (path == nullptr) {
        return nullptr;
    }
    char resolved[PATH_MAX + 1] = {};
    if (realpath(path, resolved) == nullptr) {
        return nullptr;
    }
    FILE *file = fopen(resolved, "rb");
    if (file == nullptr) {
        CERT_LOG(CERT_LOG_ERROR, "can not open cert file.");
        return nullptr;
    }
    X509 *cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    if (cert == nullptr) {
        CERT_LOG(CERT_LOG_ERROR, "Pem read cert file failed.");
    }
    return cert;
}

X509 *LoadCertificate(const char *path)
{
    // The readability check runs on the path as given, before LoadCertificateInner resolves it.
    if (path == nullptr || access(path, R_OK) != 0) {
        CERT_LOG(CERT_LOG_ERROR, "cert is not access.");
        return nullptr;
    }
    CERT_LOG(CERT_LOG_DEBUG, "cert access success.");
    X509 *cert = LoadCertificateInner(path);
    if (cert == nullptr) {
        CERT_LOG(CERT_LOG_ERROR, "failed to load cert.");
        return nullptr;
    }
    CERT_LOG(CERT_LOG_DEBUG, "cert load cert to x509 success.");
    return cert;
}

X509_CRL *LoadCrl(const char *path)
{
    FILE *file = OpenResolved(path);
    if (file == nullptr) {
        if (path != nullptr) {
            CERT_LOG(CERT_LOG_ERROR, "Can not open cert file (%s).", path);
        }
        return nullptr;
    }
    X509_CRL *crl = PEM_read_X509_CRL(file, nullptr, nullptr, nullptr);
    fclose(file);
    if (crl == nullptr) {
        CERT_LOG(CERT_LOG_ERROR, "Pem read crl cert file (%s) failed.", path);
    }
    return crl;
}

X509_CRL *LoadCertRevokListFile(const char *path)
{
    // An absent or unreadable CRL file is logged only at info level, and the caller gets null.
    if (path == nullptr || access(path, R_OK) != 0) {
        CERT_LOG(CERT_LOG_INFO, "crl file(%s) is not access.", path == nullptr ? "" : path);
        return nullptr;
    }
    CERT_LOG(CERT_LOG_INFO, "cert crl file access success, (%s).", path);
    X509_CRL *crl = LoadCrl(path);
    if (crl == nullptr) {
        CERT_LOG(CERT_LOG_ERROR, "failed to load cert revocation list(%s).", path);
        return nullptr;
    }
    CERT_LOG(CERT_LOG_INFO, "cert load crl to get x509_crl success.");
    return crl;
}

// Yields 0 only when notBefore compares as earlier than now and notAfter does not. A notAfter
// already past gives -103 before notBefore is even read, and a notBefore not yet reached also
// gives -103.
int GetExpireAndEarlyDayFromCert(X509 *cert)
{
    const ASN1_TIME *notAfter = cert == nullptr ? nullptr : X509_get0_notAfter(cert);
    if (notAfter == nullptr) {
        CERT_LOG(CERT_LOG_ERROR, "Failed to get expire time.");
        return -1;
    }
    if (X509_cmp_time(notAfter, nullptr) == -1) {
        return -103;
    }
    const ASN1_TIME *notBefore = X509_get0_notBefore(cert);
    if (notBefore == nullptr) {
        CERT_LOG(CERT_LOG_ERROR, "Failed to get early time.");
        return -1;
    }
    if (X509_cmp_time(notBefore, nullptr) == -1) {
        return 0;
    }
    return -103;
}

// Any argument may be null. The store context is cleaned up before it is freed.
void FreeCertificateRes(X509 *first, X509 *second, X509_CRL *crl, X509_STORE_CTX *storeCtx, X509_STORE *store)
{
    if (first != nullptr) {
        X509_free(first);
    }
    if (second != nullptr) {
        X509_free(second);
    }
    if (crl != nullptr) {
        X509_CRL_free(crl);
    }
    if (storeCtx != nullptr) {
        X509_STORE_CTX_cleanup(storeCtx);
        X509_STORE_CTX_free(storeCtx);
    }
    if (store != nullptr) {
        X509_STORE_free(store);
    }
}

// Logs what the verified certificate looks like; the verdict is already made.
static int AfterVerified(X509_STORE_CTX *ctx)
{
    X509 *cert = X509_STORE_CTX_get_current_cert(ctx);
    if (cert == nullptr) {
        CERT_LOG(CERT_LOG_WARNING, "get cert failed.");
    } else if (GetExpireAndEarlyDayFromCert(cert) != 0) {
        CERT_LOG(CERT_LOG_WARNING, "certficate has been expired.");
    }
    CERT_LOG(CERT_LOG_INFO, "cert verify cert success.");
    // The verdict of X509_verify_cert is final here: an expired or unreadable certificate only
    // adds a warning, and the result stays 0.
    return 0;
}

int ProcessCertificate(X509_STORE_CTX *ctx)
{
    // A null context and a refused chain both give -105; for the null context the logged error
    // code is 0.
    if (ctx == nullptr || X509_verify_cert(ctx) != 1) {
        CERT_LOG(CERT_LOG_WARNING, "verify cert file failed, ret(%d).",
                 ctx == nullptr ? 0 : X509_STORE_CTX_get_error(ctx));
        return -105;
    }
    return AfterVerified(ctx);
}

int ProcessCertificate1(X509_STORE_CTX *ctx, const char *crlPath)
{
    X509_CRL *crl = LoadCertRevokListFile(crlPath);
    if (crl == nullptr) {
        CERT_LOG(CERT_LOG_WARNING, "load crl file failed, file(%s).", crlPath);
        return -101;
    }
    CERT_LOG(CERT_LOG_INFO, "cert get X509 crl struct success.");
    if (ctx == nullptr) {
        X509_CRL_free(crl);
        return -105;
    }
    // The flag is set on the caller's context and the CRL is added to its store, so both remain
    // for any later verification through them.
    X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_CRL_CHECK);
    int added = X509_STORE_add_crl(X509_STORE_CTX_get0_store(ctx), crl);
    if (added != 1) {
        CERT_LOG(CERT_LOG_ERROR, "store add crl failed, file(%s) ret(%d).", crlPath, added);
        X509_CRL_free(crl);
        return -1;
    }
    int verified = X509_verify_cert(ctx);
    // The local CRL pointer is released whether or not the chain verified.
    X509_CRL_free(crl);
    if (verified != 1) {
        CERT_LOG(CERT_LOG_WARNING, "verify cert file failed, ret(%d).", X509_STORE_CTX_get_error(ctx));
        return -105;
    }
    return AfterVerified(ctx);
}

int VerifyCertificate(void *ctx, const char *crlPath)
{
    (void)crlPath;
    CERT_LOG(CERT_LOG_INFO, "verify cert begin.");
    int ret = ProcessCertificate(static_cast<X509_STORE_CTX *>(ctx));
    if (ret != 0) {
        CERT_LOG(CERT_LOG_ERROR, "process cert failed, ret(%d).", ret);
        return ret;
    }
    CERT_LOG(CERT_LOG_INFO, "verify cert succeed.");
    return 0;
}

int VerifyCertificate1(void *ctx, const char *crlPath)
{
    // A null or empty crlPath means the chain is verified without any CRL.
    if (crlPath == nullptr || crlPath[0] == '\0') {
        return VerifyCertificate(ctx, crlPath);
    }
    CERT_LOG(CERT_LOG_INFO, "verify cert begin.");
    int ret = ProcessCertificate1(static_cast<X509_STORE_CTX *>(ctx), crlPath);
    if (ret != 0) {
        CERT_LOG(CERT_LOG_ERROR, "process cert failed, ret(%d).", ret);
        return ret;
    }
    CERT_LOG(CERT_LOG_INFO, "verify cert succeed.");
    return 0;
}

int CheckCertificateIsExpired(const char *path)
{
    X509 *cert = LoadCertificate(path);
    if (cert == nullptr) {
        CERT_LOG(CERT_LOG_ERROR, "failed to load cert.");
        return -102;
    }
    CERT_LOG(CERT_LOG_DEBUG, "cert load cert to x509 success.");
    int ret = GetExpireAndEarlyDayFromCert(cert);
    X509_free(cert);
    // Every nonzero date result, including -1 for an unreadable date, comes back as -102, the same
    // code as a file that failed to load.
    if (ret == 0) {
        return 0;
    }
    CERT_LOG(CERT_LOG_WARNING, "certficate has been expired.");
    return -102;
}

int CheckCertificateCloseExpired(const char *path, int days)
{
    // The limit is now plus days times 86400 seconds, computed in double. With days = 30 it lies
    // 2,592,000 seconds ahead; a negative days puts it in the past.
    time_t limit = static_cast<time_t>(static_cast<double>(time(nullptr)) + static_cast<double>(days) * 86400.0);
    X509 *cert = LoadCertificate(path);
    if (cert == nullptr) {
        CERT_LOG(CERT_LOG_ERROR, "failed to load cert.");
        return -102;
    }
    CERT_LOG(CERT_LOG_DEBUG, "cert load cert to x509 success.");
    int ret = 0;
    const ASN1_TIME *notAfter = X509_get0_notAfter(cert);
    if (notAfter == nullptr) {
        CERT_LOG(CERT_LOG_ERROR, "Failed to get expire time.");
        ret = -1;
    } else if (X509_cmp_time(notAfter, nullptr) == -1) {
        ret = -103;
    } else if (X509_cmp_time(notAfter, &limit) == -1) {
        ret = -104;
    }
    X509_free(cert);
    return ret;
}

int CertInitGLog(void)
{
    // Opens "./cert.log" relative to the working directory and prints the result code to standard
    // output.
    int ret = YLOG_Init(1, 0, "./cert.log", 20971520, 10);
    printf("\nYLOG_Init ret %d  \n", ret);
    return ret;
}

int CertGlog(int level, const char *function, int line, const char *source, const char *format, ...)
{
    // CERT_LOG_INFO through CERT_LOG_DEBUG are 0 through 3, so after this check the level indexes
    // YLOG_LEVEL_OF directly.
    if (level < CERT_LOG_INFO || level > CERT_LOG_DEBUG) {
        return level;
    }
    char text[CERT_LINE_MAX] = {};
    // The "[file:line,function]" prefix and the formatted message share one 512-byte buffer, and
    // the body is written right after the prefix's characters. If formatting the body fails, a
    // fixed text is logged instead.
    int prefix = snprintf_s(text, sizeof(text), sizeof(text) - 1, "[%s:%d,%s]", source == nullptr ? "" : source, line,
                            function == nullptr ? "" : function);
    if (prefix < 0) {
        return prefix;
    }
    va_list args;
    va_start(args, format);
    int body = vsnprintf_s(text + prefix, sizeof(text) - static_cast<size_t>(prefix),
                           sizeof(text) - static_cast<size_t>(prefix) - 1, format, args);
    va_end(args);
    if (body < 0) {
        return YLOG_LogMessage(4, "", "vsnprintf_s failed. ");
    }
    return YLOG_LogMessage(YLOG_LEVEL_OF[level], "", text);
}

}  // extern "C"
