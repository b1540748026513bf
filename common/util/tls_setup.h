// The one TLS policy of every TLS end in the project: TLS 1.3 only with
// "TLS_AES_256_GCM_SHA384"; certificate, key and CA given as paths of 1 to
// 4096 characters that resolve to real paths; a key password read only up
// to its stated length and wiped once the key is loaded.
//
// Each step returns which part failed (NONE on success) and logs nothing:
// every caller writes its own log and audit lines. Stateless; safe on any
// thread as far as the context handed in is not shared during the call.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <string>

namespace ryx::common {

enum class OpenSslInitStep { NONE, SSL_LIBRARY, ERROR_STRINGS, ALGORITHMS };

// Initialises libssl, its error strings, then all ciphers and digests.
OpenSslInitStep InitOpenSsl();

enum class TlsSetupStep {
    NONE,
    CONTEXT,       // no context could be made
    PROTOCOL,      // the TLS 1.3 floor was refused
    CIPHER_SUITE,  // the one cipher suite was refused
    CA_FILE,       // the CA file did not load
    CERTIFICATE,   // the own certificate did not load
    PRIVATE_KEY,   // the key did not load (wrong password, bad file)
    KEY_MISMATCH,  // certificate and key do not belong together
};

// A new context for one end, restricted to the policy. On failure context
// is nullptr and nothing is left to free. Options of one end only (tickets,
// end-of-file handling) are the caller's.
TlsSetupStep NewTlsContext(bool server, SSL_CTX *&context);

// A certificate, key or CA path must be 1 to 4096 characters without a NUL
// and resolve to a real path, which replaces it. False leaves it unchanged.
bool ResolveTlsFilePath(std::string &path);

// Trusts the CA file and hands the chain check to verify(store, verifyArg),
// which replaces OpenSSL's own. requirePeerCertificate (a server verifying
// its clients) refuses a peer that shows none.
TlsSetupStep LoadTlsCa(SSL_CTX *context, const std::string &caPath, bool requirePeerCertificate,
                       int (*verify)(X509_STORE_CTX *, void *), void *verifyArg);

// Loads the own certificate, then the key, decrypted with at most
// passwordLength bytes of password (fewer when a NUL comes first; nullptr
// for a key without one), then checks that both belong together. No pointer
// to the password stays in the context.
TlsSetupStep LoadTlsCertificateAndKey(SSL_CTX *context, const std::string &certPath, const std::string &keyPath,
                                      const void *password, int passwordLength);

// The bounded read behind LoadTlsCertificateAndKey: copies password into buf
// up to size, length or the first NUL, whichever comes first; the count.
int CopyKeyPassword(char *buf, int size, const void *password, int length);

// Wipes a password handed out by a key callback: with the callback's erase
// function when it gave one, else by overwriting its length in place.
void WipeKeyPassword(void *password, int length, const std::function<void(void *, int)> &erase);

}  // namespace ryx::common
