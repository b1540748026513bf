// A shared library that carries its own copy of the cryptor, as libsafewire,
// libzkglue and libcertwatch do.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "security/encryption/vyq_cryptor.h"

// Exported with default visibility so the test can reach each function by its C name; pasting goes
// through two levels so RYX_CARRIER_PREFIX is expanded first, e.g. a prefix of CryptorCarrierA
// yields CryptorCarrierA_Initialize.
#define RYX_CARRIER_EXPORT extern "C" __attribute__((visibility("default")))
#define RYX_CARRIER_CAT2(a, b) a##b
#define RYX_CARRIER_CAT(a, b) RYX_CARRIER_CAT2(a, b)

namespace {
// Copies the result's message into the caller's buffer, cut to size by snprintf, and hands back
// the result's code.
int Report(const ryx::security::AuthResult &result, char *message, size_t size)
{
    std::snprintf(message, size, "%s", result.message.c_str());
    return result.code;
}

std::shared_ptr<ryx::security::Cryptor> Carried()
{
    // Each exported call looks the cryptor up again instead of keeping one.
    return ryx::security::Cryptor::GetCryptor(ryx::security::Cryptor::GetGVYQ());
}
}  // namespace

RYX_CARRIER_EXPORT int RYX_CARRIER_CAT(RYX_CARRIER_PREFIX, Initialize)(const char *primary, const char *standby,
                                                                       const char *backup, char *message, size_t size)
{
    // The count argument is fixed at 4, the value the cryptor tests use.
    return Report(Carried()->Initialize(primary, standby, backup, 4), message, size);
}

RYX_CARRIER_EXPORT int RYX_CARRIER_CAT(RYX_CARRIER_PREFIX, UnInitialize)(char *message, size_t size)
{
    return Report(Carried()->UnInitialize(), message, size);
}

RYX_CARRIER_EXPORT int RYX_CARRIER_CAT(RYX_CARRIER_PREFIX, Count)()
{
    // The test expects the same value through either carrier, since both report one shared count.
    return ryx::security::VyqCryptor::mCount.load();
}

// Encrypts text in domain 0 and decrypts it again; 0 when it comes back whole.
RYX_CARRIER_EXPORT int RYX_CARRIER_CAT(RYX_CARRIER_PREFIX, RoundTrip)(const char *text, int length)
{
    auto cryptor = Carried();
    char *cipher = nullptr;
    if (!cryptor->Encrypt(0, text, length, &cipher).Ok()) {
        return 1;
    }
    char *plain = nullptr;
    int plainLength = 0;
    // ok is settled before anything is freed, so cleanup below runs whether the round trip matched
    // or not.
    bool ok = cryptor->Decrypt(0, cipher, &plain, &plainLength).Ok() && plainLength == length &&
              std::string(plain, static_cast<size_t>(plainLength)) == std::string(text, static_cast<size_t>(length));
    free(cipher);
    if (plain != nullptr) {
        // The plaintext is overwritten five times before its memory goes back.
        ryx::security::Cryptor::EraseSensitiveDataSafely(plain, 5, plainLength);
        free(plain);
    }
    return ok ? 0 : 1;
}
