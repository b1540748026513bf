/*
 * Prepares OpenSSL for the TLS code, and turns certificate, key and CA paths into resolved real
 * paths before they are opened.
 */
#include "comm/tcp/tls_util.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <climits>
#include <cstdlib>

namespace ryx::rpc {

OpenSslInitStep InitOpenSsl()
{
    // Each step runs only after the one before succeeded, so the value returned names the first
    // step that failed.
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

bool ResolveTlsFilePath(std::string &path)
{
    constexpr size_t maxLength = 4096;
    // An embedded NUL is refused because c_str would cut the path short and realpath would then
    // resolve a different file.
    if (path.empty() || path.size() > maxLength || path.find('\0') != std::string::npos) {
        return false;
    }
    char resolved[PATH_MAX + 1] = {};
    if (realpath(path.c_str(), resolved) == nullptr) {
        return false;
    }
    path = resolved;
    return true;
}

}  // namespace ryx::rpc
