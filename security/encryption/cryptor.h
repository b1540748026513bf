// The one interface through which the security services decrypt and encrypt
// stored secrets (TLS key passwords, whitelists, keytabs) and ask whether the
// key store's root key is about to expire.
//
// Every operation returns a result pair: 0 on success, 1 for the cryptor's
// own refusals, otherwise the key-management code. Buffers handed out belong
// to the caller; plain text is wiped with EraseSensitiveDataSafely before it
// is freed. Several libraries carry this code and export the same names, so a
// process has one cryptor state whichever was loaded first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "security/kerberos/auth_result.h"

#define RYX_CRYPTOR_API __attribute__((visibility("default")))

namespace ryx::security {

using ryx::security::AuthResult;

// Value of USER when the library was loaded; null when it was unset.
RYX_CRYPTOR_API extern const char *g_userName;

class RYX_CRYPTOR_API Cryptor {
public:
    virtual ~Cryptor() = default;
    virtual AuthResult Initialize(const char *primaryPath, const char *standbyPath, const char *backupPath,
                                  uint32_t domainCount) = 0;
    virtual AuthResult UnInitialize() = 0;
    // *cipherText must be null on entry; receives a NUL-terminated base64 text.
    virtual AuthResult Encrypt(uint32_t domain, const char *plainText, int length, char **cipherText) = 0;
    // *plainText must be null on entry; receives NUL-terminated plain bytes.
    virtual AuthResult Decrypt(uint32_t domain, const char *cipherText, char **plainText, int *length) = 0;
    virtual AuthResult ReEncrypt(uint32_t domain, const char *cipherText, char **newCipherText) = 0;
    virtual AuthResult IsRootKeyExpired(bool *expired, uint32_t leadDays) = 0;
    virtual AuthResult RefreshMkMask() = 0;

    // A new cryptor for the exact name GetGVYQ returns, else empty.
    static std::shared_ptr<Cryptor> GetCryptor(const std::string &name);
    static const std::string &GetGVYQ();
    // Sets length bytes to zero overwriteTimes times.
    static AuthResult EraseSensitiveDataSafely(char *buffer, uint32_t overwriteTimes, int length);
};

}  // namespace ryx::security
