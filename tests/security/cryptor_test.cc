// The cryptor over real key stores made by keystore_fixture. Every case runs
// in a forked child, since the cryptor's count and the key layer are
// process-wide; checks inside children end them with status 1.
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "keymgmt/ke_api.h"
#include "security/encryption/vyq_cryptor.h"
#include "security/keystore_support.h"
#include "support/log_capture.h"
#include "support/run_process.h"

namespace ryx::test {
namespace {

using ryx::security::Cryptor;

// Inside a death-test child a failed gtest assertion does not reach the parent, so failures print
// where they happened and end the child with status 1, which IN_CHILD reports.
#define CHILD_CHECK(cond)                                                           \
    do {                                                                            \
        if (!(cond)) {                                                              \
            fprintf(stderr, "CHECK FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            exit(1);                                                                \
        }                                                                           \
    } while (0)
// The result is evaluated once into r_, and both code and message must match exactly.
#define CHILD_RESULT(result, wantCode, wantText)                                                                \
    do {                                                                                                        \
        auto r_ = (result);                                                                                     \
        if (r_.code != (wantCode) || r_.message != (wantText)) {                                                \
            fprintf(stderr, "CHECK FAILED %s:%d: (%d, %s)\n", __FILE__, __LINE__, r_.code, r_.message.c_str()); \
            exit(1);                                                                                            \
        }                                                                                                       \
    } while (0)
// Runs the body in a forked child through EXPECT_EXIT; the case passes only if the body reaches
// exit(0), and the empty pattern accepts any stderr.
#define IN_CHILD(...)    \
    EXPECT_EXIT(         \
        {                \
            __VA_ARGS__; \
            exit(0);     \
        },               \
        ::testing::ExitedWithCode(0), "")

// Two key store sets per suite; the short set, made with 10 as the second argument, gives a root
// key the tests find ending within 30 days but not within 5.
class CryptorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sStores = new KeyStores();
        ASSERT_TRUE(sStores->Make());
        sShortStores = new KeyStores();
        ASSERT_TRUE(sShortStores->Make({}, 10));
    }
    static void TearDownTestSuite()
    {
        delete sStores;
        delete sShortStores;
    }
    // Looks the cryptor up by the GVYQ name each time; the plain name "VYQ" yields null.
    static std::shared_ptr<Cryptor> Make() { return Cryptor::GetCryptor(Cryptor::GetGVYQ()); }
    // A count of 4 is the default; the tests show 3 refused as an input error.
    static ryx::security::AuthResult Init(const std::shared_ptr<Cryptor> &c, const KeyStores &s, uint32_t count = 4)
    {
        return c->Initialize(s.Primary().c_str(), s.Standby().c_str(), s.Backup().c_str(), count);
    }

    static KeyStores *sStores;
    static KeyStores *sShortStores;
};
KeyStores *CryptorTest::sStores = nullptr;
KeyStores *CryptorTest::sShortStores = nullptr;

TEST_F(CryptorTest, CountsInitializationsAndFinalisesAtTheLastMatch)
{
    // Two Initialize calls need two releases: the first returns "still working", the second
    // finalises with the key layer's own message, and a third returns 1. The semaphore key is the
    // fixed base plus the effective uid modulo 34435, so uid 1000 gives base + 1000 and uid 34436
    // wraps to base + 1.
    IN_CHILD({
        auto c = Make();
        CHILD_CHECK(c != nullptr);
        CHILD_CHECK(Init(c, *sStores).Ok());
        CHILD_RESULT(Init(c, *sStores), 0, "Ok: Initialize successfully");
        CHILD_RESULT(c->UnInitialize(), 0, "Ok: Initialize still working");
        // The set is this user's, the one the key tool of the same user shares.
        CHILD_CHECK(semget(static_cast<key_t>(0x20161317u + geteuid() % 34435u), 0, 0600) >= 0);
        CHILD_RESULT(c->UnInitialize(), 0,
                     "If UnInitialize succeeds, return KE_RET_SUCCESS(0), else return KE_RET_FAILURE(1)");
        CHILD_RESULT(c->UnInitialize(), 1, "Error: Already unInitialized");
        CHILD_CHECK(ryx::security::VyqCryptor::mCount.load() == 0);
    });
}

TEST_F(CryptorTest, RefusesBadInputBeforeTheKeyLayer)
{
    // Bad input is refused before the key layer: count 3, a missing primary path, domain 4 (only 0
    // to 3 pass), and a Decrypt output pointer that is not null, which is left pointing at marker.
    // A well-formed Decrypt without Initialize does reach the key layer and returns 1001.
    IN_CHILD({
        auto c = Make();
        CHILD_CHECK(Cryptor::GetCryptor("VYQ") == nullptr);
        CHILD_RESULT(Init(c, *sStores, 3), 1, "Error: input param error");
        CHILD_RESULT(c->Initialize("/nonexistent/primary.ksf", sStores->Standby().c_str(), "b", 4), 1,
                     "Failed to direct ksfPrimaryPath.");
        // Not initialised: a domain out of range is refused before the key layer would say 1001.
        char *out = nullptr;
        CHILD_RESULT(c->Encrypt(4, "x", 1, &out), 1, "Error: domainID is not in the specified range");
        char marker = 'm';
        char *set = &marker;
        int length = 0;
        CHILD_RESULT(c->Decrypt(0, "abcd", &set, &length), 1,
                     "Error: plainText pointer isn't initialized with nullptr");
        CHILD_CHECK(set == &marker);
        CHILD_RESULT(c->Decrypt(0, "abcd", &out, &length), 1001, "Failed to refresh mk mask.");
    });
}

// Each domain 0 to 3 goes through encrypt, re-encrypt and decrypt of the renewed text, then the
// original cipher is tried in the next domain, which must fail.
TEST_F(CryptorTest, RoundTripsInEveryDomainAndRefusesTheWrongOne)
{
    IN_CHILD({
        auto c = Make();
        CHILD_CHECK(Init(c, *sStores).Ok());
        for (uint32_t domain = 0; domain < 4; ++domain) {
            const std::string secret = "secret of domain " + std::to_string(domain);
            char *cipher = nullptr;
            CHILD_RESULT(c->Encrypt(domain, secret.c_str(), static_cast<int>(secret.size()), &cipher), 0,
                         "Encrypt successfully.");
            char *renewed = nullptr;
            CHILD_RESULT(c->ReEncrypt(domain, cipher, &renewed), 0, "Re-encrypt successfully.");
            char *plain = nullptr;
            int length = 0;
            CHILD_RESULT(c->Decrypt(domain, renewed, &plain, &length), 0, "Decrypt successfully.");
            CHILD_CHECK(std::string(plain, static_cast<size_t>(length)) == secret);
            // Erasing the decrypted text leaves its first byte NUL, which the next check reads
            // before the memory is freed.
            CHILD_CHECK(Cryptor::EraseSensitiveDataSafely(plain, 5, length).Ok());
            CHILD_CHECK(plain[0] == '\0');
            free(plain);
            char *wrong = nullptr;
            // The next domain wraps, so domain 3 tries its cipher in domain 0.
            auto r = c->Decrypt((domain + 1) % 4, cipher, &wrong, &length);
            CHILD_CHECK(r.code != 0 && r.message == "Failed to decrypt.");
            // wrong may still be null after the failed Decrypt; free on a null pointer does
            // nothing.
            free(wrong);
            free(cipher);
            free(renewed);
        }
        CHILD_CHECK(c->UnInitialize().Ok());
    });
}

TEST_F(CryptorTest, RootKeyExpiryAgainstTheLeadDays)
{
    // Before Initialize the flag is set true with code 1; with the short stores, a lead of 30 days
    // gives "Close Expired" and a lead of 5 gives "Effective", both with code 0 and the flag
    // false; a null flag pointer is refused.
    IN_CHILD({
        auto c = Make();
        bool expired = true;
        // No key layer: a zero expiry date, which counts as expired.
        CHILD_RESULT(c->IsRootKeyExpired(&expired, 30), 1, "Expired");
        CHILD_CHECK(expired);
        CHILD_CHECK(Init(c, *sShortStores).Ok());
        CHILD_RESULT(c->IsRootKeyExpired(&expired, 30), 0, "Close Expired");
        CHILD_CHECK(!expired);
        CHILD_RESULT(c->IsRootKeyExpired(&expired, 5), 0, "Effective");
        CHILD_RESULT(c->IsRootKeyExpired(nullptr, 5), 1, "Error: isRkExpired ptr isn't initialized with nullptr");
        c->UnInitialize();
    });
}

// Runs in the test process itself: each refusal returns before touching the buffer, so its first
// byte stays 'a'.
TEST_F(CryptorTest, EraseRefusals)
{
    char buffer[4] = {'a', 'b', 'c', 'd'};
    auto r = Cryptor::EraseSensitiveDataSafely(buffer, 5, 0);
    EXPECT_EQ(r.message, "Error: plainText length is not as expected, please check input plainText length");
    r = Cryptor::EraseSensitiveDataSafely(buffer, 0, 4);
    EXPECT_EQ(r.message, "Error: overwriteTimes is not as expected, please check input overwtrieTimes");
    r = Cryptor::EraseSensitiveDataSafely(nullptr, 5, 4);
    EXPECT_EQ(r.message, "Error: no content for plainText");
    EXPECT_EQ(buffer[0], 'a');
}

// A failed first Initialize counts nothing: once the store is back, the next
// one initialises for real and decryption works.
TEST_F(CryptorTest, FailedFirstInitializeIsRetried)
{
    KeyStores stores;
    // The extra entry has Make encrypt the plain file in domain 1 into dir/cipher, as the child's
    // domain-1 decrypt shows.
    ASSERT_TRUE(stores.Make({{1, WriteFile(stores.Dir() + "/plain", "whitelist text"), stores.Dir() + "/cipher"}}));
    // The standby store is kept in memory so the child can put it back after the failed
    // Initialize.
    std::string standby = ReadFile(stores.Standby());
    ASSERT_EQ(0, std::remove(stores.Standby().c_str()));
    // The failed Initialize must leave the count at 0; otherwise the retry would only count and
    // never set up the key layer, and decryption would fail.
    IN_CHILD({
        auto c = Make();
        CHILD_RESULT(Init(c, stores), 1, "Failed to direct ksfStandbyPath.");
        CHILD_CHECK(ryx::security::VyqCryptor::mCount.load() == 0);
        WriteFile(stores.Standby(), standby);
        CHILD_CHECK(Init(c, stores).Ok());
        std::string cipher = ReadFile(stores.Dir() + "/cipher");
        char *plain = nullptr;
        int length = 0;
        CHILD_CHECK(c->Decrypt(1, cipher.c_str(), &plain, &length).Ok());
        CHILD_CHECK(std::string(plain) == "whitelist text");
        free(plain);
        c->UnInitialize();
    });
}

// A root key close to its end makes the key library warn through the
// cryptor's log callback.
TEST_F(CryptorTest, KeyLibraryWarningsReachTheLogAtWarn)
{
    // The capture is set up before Initialize so warnings raised during it are recorded.
    IN_CHILD({
        LogCapture capture(0, true);
        auto c = Make();
        CHILD_CHECK(Init(c, *sShortStores).Ok());
        bool warned = false;
        for (auto &line : capture.Lines()) {
            // rfind with position 0 matches only a line that starts with "vyq_cryption:", and only
            // at level 3.
            warned = warned || (line.first == 3 && line.second.rfind("vyq_cryption:", 0) == 0);
        }
        if (!warned) {
            // On a miss every captured line is printed to stderr before the check ends the child.
            for (auto &line : capture.Lines()) {
                fprintf(stderr, "%d %s\n", line.first, line.second.c_str());
            }
        }
        CHILD_CHECK(warned);
        c->UnInitialize();
    });
}

TEST_F(CryptorTest, WithoutUserEveryOperationRefuses)
{
    // The environment holds only PATH, so USER is absent; exit status 0 means the probe's output
    // pointer stayed null through all four calls.
    auto result = RunProcess({CRYPTOR_PROBE}, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out,
              "Failed to obtain user name.\nFailed to obtain user name.\nFailed to obtain user name.\n"
              "Failed to obtain user name.\n");
}

}  // namespace
}  // namespace ryx::test
