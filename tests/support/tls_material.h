// TLS material of the encrypted tests: the shared throw-away PKI plus an
// empty CRL, and the class-side callbacks a server or client gets.
//   - the key callback hands out a fresh copy of the password per load
//     (the erase function wipes and frees it) and counts erasures;
//   - the verify function runs X509_verify_cert with the CRL checked.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comm/fabrpc_lib/netstack/netstack.h"
#include "support/test_pki.h"

namespace ryx::test {

// Paths of the PEM files MakeTlsFiles writes, plus the password that protects the server key; the
// client key is issued without one.
struct TlsFiles {
    std::string ca;
    std::string crl;
    std::string serverCert;
    std::string serverKey;
    std::string clientCert;
    std::string clientKey;
    std::string password;
};

// An empty CRL signed by the CA key.
inline bool WriteEmptyCrl(const std::string &caCert, const std::string &caKey, const std::string &out)
{
    // Both files are opened before either check, so one missing file still lets the other be read
    // and closed; the combined check below then fails with ok false.
    FILE *certFile = std::fopen(caCert.c_str(), "r");
    FILE *keyFile = std::fopen(caKey.c_str(), "r");
    X509 *ca = certFile != nullptr ? PEM_read_X509(certFile, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY *key = keyFile != nullptr ? PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr) : nullptr;
    if (certFile != nullptr) {
        std::fclose(certFile);
    }
    if (keyFile != nullptr) {
        std::fclose(keyFile);
    }
    bool ok = false;
    X509_CRL *crl = X509_CRL_new();
    ASN1_TIME *now = X509_gmtime_adj(nullptr, 0);
    // The next update is 30 days ahead: 30 * 24 * 3600 = 2592000 seconds from now.
    ASN1_TIME *next = X509_gmtime_adj(nullptr, 30L * 24 * 3600);
    // Version value 1 selects a v2 CRL in OpenSSL's zero-based numbering; any failed step skips
    // writing and leaves ok false.
    if (ca != nullptr && key != nullptr && crl != nullptr && now != nullptr && next != nullptr &&
        X509_CRL_set_version(crl, 1) == 1 && X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca)) == 1 &&
        X509_CRL_set1_lastUpdate(crl, now) == 1 && X509_CRL_set1_nextUpdate(crl, next) == 1 &&
        X509_CRL_sign(crl, key, EVP_sha256()) > 0) {
        FILE *outFile = std::fopen(out.c_str(), "w");
        ok = outFile != nullptr && PEM_write_X509_CRL(outFile, crl) == 1;
        if (outFile != nullptr) {
            std::fclose(outFile);
        }
    }
    // Cleanup runs on every path; OpenSSL's free functions accept null, so partial failures need
    // no separate branches.
    ASN1_TIME_free(now);
    ASN1_TIME_free(next);
    X509_CRL_free(crl);
    X509_free(ca);
    EVP_PKEY_free(key);
    return ok;
}

// Files are filled in even on failure; only the return value tells whether the server, the client
// and the CRL all succeeded.
inline bool MakeTlsFiles(const std::string &dir, TlsFiles &files)
{
    TestPki pki(dir);
    if (!pki.Ok()) {
        return false;
    }
    // Twelve random bytes become twelve password characters; 256 is a multiple of 32, so c % 32
    // picks each of the 32 characters equally often.
    unsigned char raw[12];
    FILE *urandom = std::fopen("/dev/urandom", "r");
    if (urandom == nullptr || std::fread(raw, 1, sizeof(raw), urandom) != sizeof(raw)) {
        if (urandom != nullptr) {
            std::fclose(urandom);
        }
        return false;
    }
    std::fclose(urandom);
    files.password.clear();
    for (unsigned char c : raw) {
        files.password += "0123456789abcdefghijklmnopqrstuv"[c % 32];
    }
    // Only the server key gets the password, matching KeyCallback's rule that an empty password
    // means an unencrypted key.
    auto server = pki.Issue("server", "127.0.0.1", files.password);
    auto client = pki.Issue("client", "client");
    files.ca = pki.CaCert();
    files.crl = dir + "/ca.crl";
    files.serverCert = server.cert;
    files.serverKey = server.key;
    files.clientCert = client.cert;
    files.clientKey = client.key;
    return server.ok && client.ok && WriteEmptyCrl(pki.CaCert(), pki.CaKey(), files.crl);
}

// A function-local static shared by every erase function KeyCallback makes; atomic so erasures
// from different threads are all counted.
inline std::atomic<int> &EraseCount()
{
    static std::atomic<int> count{0};
    return count;
}

// 0 accepts, -1 rejects: the chain against the loaded CA, with the CRL.
inline int VerifyWithCrl(void *storeCtx, const char *crlPath)
{
    auto *ctx = static_cast<X509_STORE_CTX *>(storeCtx);
    if (ctx == nullptr || crlPath == nullptr) {
        return -1;
    }
    FILE *file = std::fopen(crlPath, "r");
    if (file == nullptr) {
        return -1;
    }
    X509_CRL *crl = PEM_read_X509_CRL(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (crl == nullptr) {
        return -1;
    }
    X509_STORE *store = X509_STORE_CTX_get0_store(ctx);
    // The store keeps its own reference to the CRL, so the local one is freed right away.
    X509_STORE_add_crl(store, crl);
    X509_CRL_free(crl);
    // This checks revocation for the leaf certificate only, not the whole chain.
    X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_CRL_CHECK);
    return X509_verify_cert(ctx) == 1 ? 0 : -1;
}

inline rpc::TlsCertCallback CertCallback(const std::string &path)
{
    // The requested name is ignored; every request gets the same path.
    return [path](const std::string &, std::string &out) {
        out = path;
        return true;
    };
}

// password empty: a key without password.
inline rpc::TlsKeyCallback KeyCallback(const std::string &path, const std::string &password)
{
    return [path, password](const std::string &, std::string &out, void *&pass, int &len,
                            std::function<void(void *, int)> &erase) {
        out = path;
        // Without a password, pass, len and erase are left untouched.
        if (password.empty()) {
            return true;
        }
        // Each load gets its own heap copy, so erasing one never affects a later load or the
        // captured password.
        char *copy = strdup(password.c_str());
        if (copy == nullptr) {
            return false;
        }
        pass = copy;
        len = static_cast<int>(password.size());
        erase = [](void *secret, int) {
            if (secret != nullptr) {
                // The length comes from strlen rather than the len argument; the generated
                // passwords contain no NUL, so both agree.
                OPENSSL_cleanse(secret, std::strlen(static_cast<char *>(secret)));
                std::free(secret);
                EraseCount().fetch_add(1);
            }
        };
        return true;
    };
}

// The verify function is handed over unchanged, VerifyWithCrl unless the caller passes another.
inline rpc::TlsCaCallback CaCallback(const std::string &ca, const std::string &crl,
                                     std::function<int(void *, const char *)> verify = VerifyWithCrl)
{
    return [ca, crl, verify](const std::string &, std::string &caPath, std::string &crlPath,
                             std::function<int(void *, const char *)> &verifyOut) {
        caPath = ca;
        crlPath = crl;
        verifyOut = verify;
        return true;
    };
}

}  // namespace ryx::test
