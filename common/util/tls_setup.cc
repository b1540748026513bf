/*
 * Builds TLS contexts step by step with OpenSSL. InitOpenSsl prepares the library, NewTlsContext
 * makes a restricted context, ResolveTlsFilePath normalises each file path, and LoadTlsCa and
 * LoadTlsCertificateAndKey load that context. Each step returns the first part that failed.
 */
#include "common/util/tls_setup.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdlib>

namespace ryx::common {

namespace {
constexpr size_t MAX_TLS_PATH = 4096;
constexpr const char *CIPHER_SUITE = "TLS_AES_256_GCM_SHA384";

struct KeyPassword {
    const void *text;
    int length;
};

// The rwflag argument is ignored; a null userdata yields 0 password bytes.
int BoundedPasswordCb(char *buf, int size, int, void *userdata)
{
    const auto *password = static_cast<const KeyPassword *>(userdata);
    return password == nullptr ? 0 : CopyKeyPassword(buf, size, password->text, password->length);
}
}  // namespace

OpenSslInitStep InitOpenSsl()
{
    // The steps run in order and stop at the first refusal, so the returned value names the one
    // that failed.
    if (OPENSSL_init_ssl(0, nullptr) != 1) {
        return OpenSslInitStep::SSL_LIBRARY;
    }
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
        return OpenSslInitStep::ERROR_STRINGS;
    }
    if (OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) != 1) {
        return OpenSslInitStep::ALGORITHMS;
    }
    return OpenSslInitStep::NONE;
}

TlsSetupStep NewTlsContext(bool server, SSL_CTX *&context)
{
    context = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (context == nullptr) {
        return TlsSetupStep::CONTEXT;
    }
    TlsSetupStep failed = TlsSetupStep::NONE;
    // The else-if skips the cipher suite once the protocol floor is refused; either failure frees
    // the new context.
    if (SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) != 1) {
        failed = TlsSetupStep::PROTOCOL;
    } else if (SSL_CTX_set_ciphersuites(context, CIPHER_SUITE) != 1) {
        failed = TlsSetupStep::CIPHER_SUITE;
    }
    if (failed != TlsSetupStep::NONE) {
        SSL_CTX_free(context);
        context = nullptr;
    }
    return failed;
}

bool ResolveTlsFilePath(std::string &path)
{
    // An embedded NUL would make c_str() name a shorter path than the one checked, so such a path
    // is refused.
    if (path.empty() || path.size() > MAX_TLS_PATH || path.find('\0') != std::string::npos) {
        return false;
    }
    // Zeroed and one byte larger than PATH_MAX, which bounds what realpath writes; realpath also
    // fails for a path that does not exist.
    char resolved[PATH_MAX + 1] = {};
    if (realpath(path.c_str(), resolved) == nullptr) {
        return false;
    }
    path = resolved;
    return true;
}

TlsSetupStep LoadTlsCa(SSL_CTX *context, const std::string &caPath, bool requirePeerCertificate,
                       int (*verify)(X509_STORE_CTX *, void *), void *verifyArg)
{
    int mode = requirePeerCertificate ? (SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT) : SSL_VERIFY_PEER;
    // The verify mode and callback are set before the CA loads, so they stay on the context even
    // when the load fails.
    SSL_CTX_set_verify(context, mode, nullptr);
    SSL_CTX_set_cert_verify_callback(context, verify, verifyArg);
    if (SSL_CTX_load_verify_locations(context, caPath.c_str(), nullptr) != 1) {
        return TlsSetupStep::CA_FILE;
    }
    return TlsSetupStep::NONE;
}

TlsSetupStep LoadTlsCertificateAndKey(SSL_CTX *context, const std::string &certPath, const std::string &keyPath,
                                      const void *password, int passwordLength)
{
    if (SSL_CTX_use_certificate_file(context, certPath.c_str(), SSL_FILETYPE_PEM) != 1) {
        return TlsSetupStep::CERTIFICATE;
    }
    // OpenSSL's own reader runs to a NUL; this one stops at the stated length.
    KeyPassword bounded{password, passwordLength};
    // bounded lives in this stack frame, so the callback and its userdata are cleared right after
    // the load, before the frame ends.
    SSL_CTX_set_default_passwd_cb(context, BoundedPasswordCb);
    SSL_CTX_set_default_passwd_cb_userdata(context, &bounded);
    int loaded = SSL_CTX_use_PrivateKey_file(context, keyPath.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_default_passwd_cb(context, nullptr);
    SSL_CTX_set_default_passwd_cb_userdata(context, nullptr);
    if (loaded != 1) {
        return TlsSetupStep::PRIVATE_KEY;
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        return TlsSetupStep::KEY_MISMATCH;
    }
    return TlsSetupStep::NONE;
}

int CopyKeyPassword(char *buf, int size, const void *password, int length)
{
    if (buf == nullptr || password == nullptr) {
        return 0;
    }
    const char *text = static_cast<const char *>(password);
    int copied = 0;
    // With size 10, length 4 and "abcd", 4 bytes are copied and no NUL is added; a size or length
    // of 0 or less copies nothing.
    while (copied < size && copied < length && text[copied] != '\0') {
        buf[copied] = text[copied];
        ++copied;
    }
    return copied;
}

void WipeKeyPassword(void *password, int length, const std::function<void(void *, int)> &erase)
{
    if (password == nullptr) {
        return;
    }
    // Without erase, OPENSSL_cleanse is used because a plain memset may be optimised away; a
    // length of 0 or less wipes nothing.
    if (erase) {
        erase(password, length);
    } else if (length > 0) {
        OPENSSL_cleanse(password, static_cast<size_t>(length));
    }
}

}  // namespace ryx::common
