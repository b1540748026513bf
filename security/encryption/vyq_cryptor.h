// The key-management cryptor: drives the process-wide Ke API. The first
// successful Initialize of the process initialises the key-management layer
// and each later one only counts; the matching last UnInitialize finalises it.
// A failed first Initialize leaves nothing to undo and the next one retries.
#pragma once

#include <atomic>
#include <mutex>

#include "keymgmt/ke_api.h"
#include "security/encryption/cryptor.h"

namespace ryx::security {

class RYX_CRYPTOR_API VyqCryptor : public Cryptor {
public:
    AuthResult Initialize(const char *primaryPath, const char *standbyPath, const char *backupPath,
                          uint32_t domainCount) override;
    AuthResult UnInitialize() override;
    AuthResult Encrypt(uint32_t domain, const char *plainText, int length, char **cipherText) override;
    AuthResult Decrypt(uint32_t domain, const char *cipherText, char **plainText, int *length) override;
    AuthResult ReEncrypt(uint32_t domain, const char *cipherText, char **newCipherText) override;
    AuthResult IsRootKeyExpired(bool *expired, uint32_t leadDays) override;
    AuthResult RefreshMkMask() override;

    AuthResult VerifyEncryptParams(uint32_t domain, const char *plainText, int length, char **cipherText) const;
    AuthResult VerifyDecryptParams(uint32_t domain, const char *cipherText, char **plainText) const;
    AuthResult VerifyReEncryptParams(uint32_t domain, const char *cipherText, char **newCipherText) const;

    // Class-wide state, shared by every carrier library.
    static std::atomic<int> mCount;
    static std::mutex mVyqMutex;

private:
    static AuthResult InitVyqConf(const char *primaryPath, const char *standbyPath, uint32_t domainCount);
    static void FreeVyqConf();
};

// Log callback handed to the key-management layer.
RYX_CRYPTOR_API void UserDefiVyqLogCallback(int level, const char *text);

// Class-wide key-management configuration; allocated by the first Initialize.
RYX_CRYPTOR_API extern KeInitConfig *g_vyqConfig;

}  // namespace ryx::security
