// Data-path ciphers and the secret ring.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comm/fabrpc_lib/security_layer/aes_gcm.h"
#include "comm/fabrpc_lib/security_layer/hmac_sha256.h"
#include "comm/fabrpc_lib/security_layer/secret_data.h"
#include "comm/fabrpc_lib/security_layer/security_config.h"
#include "support/log_capture.h"

namespace ryx::rpc {
namespace {

using Bytes = std::vector<unsigned char>;

// A 32-byte key of 0x5A, shared by the AES and HMAC tests.
const Bytes KEY(32, 0x5A);

AesGcm256 TagCipher()
{
    // Only the tag switch is on, giving the tag-only layout checked in the first AesGcm test.
    AesGcm256 cipher;
    cipher.EnableUseTag();
    return cipher;
}

// Runs fn on a fresh thread, so it gets a fresh cipher context (and suite).
template <typename F>
void OnNewThread(F fn)
{
    // Joined at once. Callers capture by reference, so results written on the thread are visible
    // after the join.
    std::thread(fn).join();
}

class HmacSwitch {
public:
    // Saves the process-wide HMAC flag and restores it in the destructor, also when an ASSERT
    // leaves the test early.
    explicit HmacSwitch(bool on) : mOld(SecurityConfig::GetInstance().mHmacEnabled)
    {
        SecurityConfig::GetInstance().mHmacEnabled = on;
    }
    ~HmacSwitch() { SecurityConfig::GetInstance().mHmacEnabled = mOld; }

private:
    bool mOld;
};

TEST(AesGcm, TagOnlyBlockLayoutAndRoundTrip)
{
    AesGcm256 cipher = TagCipher();
    // The header is 12 IV bytes, 16 reserved bytes from offset 12, then a 16-byte tag at 28; 28 +
    // 16 = 44. A 5-byte message becomes 44 + 5 = 49 bytes.
    EXPECT_EQ(cipher.mTagOffset, 28u);
    EXPECT_EQ(cipher.mHeaderLen, 44u);
    const unsigned char plain[5] = {'h', 'e', 'l', 'l', 'o'};
    // Filling with 0xEE shows which bytes Encrypt leaves untouched.
    Bytes block(64, 0xEE);
    uint64_t blockLen = 0;
    ASSERT_TRUE(cipher.Encrypt(KEY.data(), plain, 5, block.data(), blockLen));
    EXPECT_EQ(blockLen, 49u);
    // The reserved field is not written by Encrypt.
    EXPECT_TRUE(std::all_of(block.begin() + 12, block.begin() + 28, [](unsigned char b) { return b == 0xEE; }));
    // The payload starts at offset 44 and is the same length as the plaintext.
    EXPECT_NE(std::memcmp(block.data() + 44, plain, 5), 0);
    Bytes out(5);
    uint64_t outLen = 0;
    ASSERT_TRUE(cipher.Decrypt(KEY.data(), block.data(), blockLen, out.data(), outLen));
    EXPECT_EQ(outLen, 5u);
    EXPECT_EQ(std::memcmp(out.data(), plain, 5), 0);
    // A block of only the header holds nothing to decrypt.
    EXPECT_FALSE(cipher.Decrypt(KEY.data(), block.data(), 44, out.data(), outLen));
    // GetRawLen subtracts the 44-byte header: a 44-byte block has 0 payload bytes.
    EXPECT_EQ(cipher.GetRawLen(44), 0u);
}

TEST(AesGcm, SwitchOrderGivesSameLayout)
{
    AesGcm256 a;
    a.EnableUseAad();
    a.EnableUseTag();
    AesGcm256 b;
    b.EnableUseTag();
    b.EnableUseAad();
    // With both AAD and tag on, the header is still 44, whichever switch comes first.
    EXPECT_EQ(a.mHeaderLen, 44u);
    EXPECT_EQ(b.mHeaderLen, 44u);
    EXPECT_EQ(a.mTagOffset, b.mTagOffset);
    EXPECT_EQ(a.mAadOffset, b.mAadOffset);
}

TEST(AesGcm, AnyChangedAuthenticatedByteFails)
{
    struct Case {
        const char *name;
        size_t offset;
    };
    // Offset 3 lies in the IV, 30 in the tag (28..43) and 46 in the ciphertext (44..48).
    const Case cases[] = {{"iv", 3}, {"tag", 30}, {"ciphertext", 46}};
    AesGcm256 cipher = TagCipher();
    const unsigned char plain[5] = {1, 2, 3, 4, 5};
    for (const auto &c : cases) {
        // A fresh 49-byte block per case means only the one flipped bit differs from a valid
        // block.
        Bytes block(49);
        uint64_t blockLen = 0;
        ASSERT_TRUE(cipher.Encrypt(KEY.data(), plain, 5, block.data(), blockLen));
        block[c.offset] ^= 0x01;
        test::LogCapture capture;
        Bytes out(5);
        uint64_t outLen = 0;
        EXPECT_FALSE(cipher.Decrypt(KEY.data(), block.data(), blockLen, out.data(), outLen)) << c.name;
        EXPECT_TRUE(capture.HasLineEndingWith("EVP_DecryptFinal_ex() cipher data failed")) << c.name;
    }
}

TEST(AesGcm, Aes256BlockDoesNotDecryptOnAes128Thread)
{
    AesGcm256 cipher = TagCipher();
    // The first byte is 7 and the other 15 are zero. A 16-byte message gives a 44 + 16 = 60-byte
    // block.
    const unsigned char plain[16] = {7};
    Bytes block(60);
    uint64_t blockLen = 0;
    // A thread's cipher context takes the suite in force when that thread first uses the cipher.
    // The first thread therefore works under AES-256.
    SecurityConfig::GetInstance().mCipherSuite = CIPHER_SUITE_AES_256_GCM;
    bool encrypted = false;
    bool sameSuiteDecrypts = false;
    OnNewThread([&]() {
        encrypted = cipher.Encrypt(KEY.data(), plain, 16, block.data(), blockLen);
        Bytes out(16);
        uint64_t outLen = 0;
        sameSuiteDecrypts = cipher.Decrypt(KEY.data(), block.data(), blockLen, out.data(), outLen);
    });
    // Set before the second thread starts, so that thread's fresh context is AES-128.
    SecurityConfig::GetInstance().mCipherSuite = CIPHER_SUITE_AES_128_GCM;
    ASSERT_TRUE(encrypted);
    EXPECT_TRUE(sameSuiteDecrypts);
    bool otherSuiteDecrypts = true;
    OnNewThread([&]() {
        Bytes out(16);
        uint64_t outLen = 0;
        otherSuiteDecrypts = cipher.Decrypt(KEY.data(), block.data(), blockLen, out.data(), outLen);
    });
    EXPECT_FALSE(otherSuiteDecrypts);
}

TEST(AesGcm, InvalidArgumentsAreRefused)
{
    AesGcm256 cipher = TagCipher();
    Bytes block(64);
    uint64_t len = 0;
    const unsigned char plain[1] = {1};
    test::LogCapture capture;
    // The calls are refused for a null key, a zero plaintext length and a null block.
    EXPECT_FALSE(cipher.Encrypt(nullptr, plain, 1, block.data(), len));
    EXPECT_FALSE(cipher.Encrypt(KEY.data(), plain, 0, block.data(), len));
    // The cast picks the Decrypt overload that takes a const unsigned char pointer.
    EXPECT_FALSE(cipher.Decrypt(KEY.data(), static_cast<const unsigned char *>(nullptr), 50, block.data(), len));
    EXPECT_TRUE(capture.HasLineEndingWith("Invalid params"));
}

// Encrypts one byte and returns the first 12 bytes of the block, which hold the IV. If Encrypt
// fails, the array stays all zero.
std::array<unsigned char, 12> IvOf(const AesGcm256 &cipher)
{
    const unsigned char plain[1] = {0};
    Bytes block(cipher.mHeaderLen + 1);
    uint64_t len = 0;
    std::array<unsigned char, 12> iv{};
    if (cipher.Encrypt(KEY.data(), plain, 1, block.data(), len)) {
        std::memcpy(iv.data(), block.data(), iv.size());
    }
    return iv;
}

TEST(AesGcm, IvCarriesThreadNumberAndCounter)
{
    AesGcm256 cipher = TagCipher();
    auto first = IvOf(cipher);
    auto second = IvOf(cipher);
    // Bytes 0..3 are the same for two IVs made on one thread.
    EXPECT_EQ(std::memcmp(first.data(), second.data(), 4), 0);
    uint64_t c1 = 0;
    uint64_t c2 = 0;
    // Bytes 4..11, read as a host-order uint64, rise by exactly 1 from one message to the next.
    std::memcpy(&c1, first.data() + 4, 8);
    std::memcpy(&c2, second.data() + 4, 8);
    EXPECT_EQ(c2, c1 + 1);
    std::array<unsigned char, 12> other{};
    OnNewThread([&]() { other = IvOf(cipher); });
    // A different thread gets different leading 4 bytes.
    EXPECT_NE(std::memcmp(first.data(), other.data(), 4), 0);
}

// Both ends of one connection encrypt under the same keys. Two processes
// forked from one state draw the same thread numbers; the side bit keeps
// their nonces apart.
TEST(AesGcm, IvsOfBothEndsNeverRepeat)
{
    constexpr int THREADS = 3;
    constexpr int PER_THREAD = 200;
    auto collect = [](bool accepting) {
        AesGcm256 cipher = TagCipher();
        cipher.SetIvSide(accepting);
        // Each thread writes only its own range t*200 .. t*200+199 of the vector, so no locking is
        // needed.
        std::vector<std::array<unsigned char, 12>> ivs(THREADS * PER_THREAD);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t]() {
                for (int i = 0; i < PER_THREAD; ++i) {
                    ivs[t * PER_THREAD + i] = IvOf(cipher);
                }
            });
        }
        for (auto &thread : threads) {
            thread.join();
        }
        return ivs;
    };
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        auto ivs = collect(true);
        // 600 IVs of 12 bytes make 7200 bytes. The child exits 1 on a short write, but the parent
        // checks the byte count it read, not the exit status.
        ssize_t n = write(fds[1], ivs.data(), ivs.size() * 12);
        _exit(n == static_cast<ssize_t>(ivs.size() * 12) ? 0 : 1);
    }
    close(fds[1]);
    auto mine = collect(false);
    std::vector<std::array<unsigned char, 12>> theirs(THREADS * PER_THREAD);
    size_t got = 0;
    auto *raw = reinterpret_cast<unsigned char *>(theirs.data());
    while (got < theirs.size() * 12) {
        ssize_t n = read(fds[0], raw + got, theirs.size() * 12 - got);
        // EOF or a read error ends the loop; the ASSERT on got then catches the shortfall.
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(got, theirs.size() * 12);
    // The set drops duplicates, so equal sizes mean all 1200 IVs are distinct, both within and
    // across the two processes.
    std::set<std::array<unsigned char, 12>> all(mine.begin(), mine.end());
    all.insert(theirs.begin(), theirs.end());
    EXPECT_EQ(all.size(), mine.size() + theirs.size());
}

TEST(Hmac, SwitchOffTouchesNothing)
{
    HmacSwitch off(false);
    unsigned char sig[32];
    // The 0xAB fill and sigLen of 99 show that Hmac writes nothing when the switch is off.
    std::memset(sig, 0xAB, sizeof(sig));
    uint64_t sigLen = 99;
    const char data[] = "abc";
    EXPECT_TRUE(HmacSha256::Hmac(static_cast<const void *>(KEY.data()), data, 3, static_cast<void *>(sig), sigLen));
    EXPECT_EQ(sigLen, 99u);
    EXPECT_TRUE(std::all_of(sig, sig + 32, [](unsigned char b) { return b == 0xAB; }));
    unsigned char other[32] = {0};
    // With the switch off, HmacCheck accepts even buffers that differ.
    EXPECT_TRUE(HmacSha256::HmacCheck(sig, other, 32));
}

TEST(Hmac, SwitchOnMatchesOpenSslAndChecks)
{
    HmacSwitch on(true);
    const char data[] = "the quick brown fox";
    unsigned char sig[32] = {0};
    uint64_t sigLen = 0;
    // sizeof(data) - 1 leaves out the NUL, so 19 bytes are signed, the same bytes EVP_Q_mac gets.
    ASSERT_TRUE(HmacSha256::Hmac(static_cast<const void *>(KEY.data()), data, sizeof(data) - 1,
                                 static_cast<void *>(sig), sigLen));
    EXPECT_EQ(sigLen, 32u);
    unsigned char expected[32] = {0};
    size_t expectedLen = 0;
    ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, KEY.data(), KEY.size(),
                        reinterpret_cast<const unsigned char *>(data), sizeof(data) - 1, expected, sizeof(expected),
                        &expectedLen),
              nullptr);
    EXPECT_EQ(std::memcmp(sig, expected, 32), 0);
    EXPECT_TRUE(HmacSha256::HmacCheck(sig, expected, 32));
    expected[31] ^= 1;
    EXPECT_FALSE(HmacSha256::HmacCheck(sig, expected, 32));
    test::LogCapture capture;
    // A length other than 32 is refused and logged, even for two identical buffers.
    EXPECT_FALSE(HmacSha256::HmacCheck(sig, sig, 31));
    EXPECT_TRUE(capture.HasLineEndingWith("Invalid length."));
}

// The thread's context is kept across messages: each one is signed under its
// own key, also right after the context was dropped and made again.
TEST(Hmac, KeysChangeFromMessageToMessageOnOneThread)
{
    HmacSwitch on(true);
    const Bytes otherKey(32, 0x3C);
    const std::string longText(70000, 'm');
    struct Case {
        const Bytes *key;
        std::string data;
        bool dropFirst;
    };
    // The keys alternate between cases, a 70000-byte message is included, and two cases drop the
    // thread's context first. A signature that follows an earlier key or a stale context would not
    // match EVP_Q_mac's result.
    const Case cases[] = {{&KEY, "first", false}, {&otherKey, "first", false}, {&KEY, longText, false},
                          {&otherKey, "x", true}, {&KEY, "first", false},      {&otherKey, longText, true}};
    for (const auto &c : cases) {
        if (c.dropFirst) {
            HmacContext::Drop();
        }
        unsigned char sig[32] = {0};
        uint64_t sigLen = 0;
        ASSERT_TRUE(HmacSha256::Hmac(c.key->data(), reinterpret_cast<const unsigned char *>(c.data.data()),
                                     c.data.size(), sig, sigLen));
        unsigned char expected[32] = {0};
        size_t expectedLen = 0;
        ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, c.key->data(), c.key->size(),
                            reinterpret_cast<const unsigned char *>(c.data.data()), c.data.size(), expected,
                            sizeof(expected), &expectedLen),
                  nullptr);
        EXPECT_EQ(std::memcmp(sig, expected, 32), 0)
            << "key " << (c.key == &KEY ? "KEY" : "other") << ", " << c.data.size() << " bytes";
    }
}

TEST(SecretRing, FreshRingHasNoUsableSlot)
{
    SecretData ring;
    // 65 = 1 leading byte + 32 + 32 for the two secrets; the length test below gives 1 + 256 + 32
    // after a resize.
    EXPECT_EQ(ring.GetSerilizeLen(), 65u);
    test::LogCapture capture;
    EXPECT_EQ(ring.FindSecret1(0), nullptr);
    EXPECT_TRUE(capture.HasLineEndingWith("Find secret failed! Please check sn"));
    uint8_t index = 77;
    // With no filled slot, GetSecretIndex returns -1 and leaves the out index unchanged.
    EXPECT_EQ(ring.GetSecretIndex(index), -1);
    EXPECT_EQ(index, 77);
}

TEST(SecretRing, SerializedSlotBecomesReceiversCurrent)
{
    SecretData sender;
    ASSERT_TRUE(sender.Update());
    unsigned char wire[65];
    ASSERT_TRUE(sender.Serialize(wire));
    // The first Update fills slot 1 with index 1, and the serialized form starts with that index.
    EXPECT_EQ(wire[0], 1);
    SecretData receiver;
    ASSERT_TRUE(receiver.Deserialize(wire));
    EXPECT_EQ(receiver.mCurrent.load(), 1);
    uint8_t index = 0;
    EXPECT_EQ(receiver.GetSecretIndex(index), 1);
    EXPECT_EQ(index, 1);
    // FindSecret looks up by index number, GetSecret by slot number; here index 1 sits in slot 1.
    EXPECT_EQ(std::memcmp(receiver.FindSecret1(1), sender.GetSecret1(1), 32), 0);
    EXPECT_EQ(std::memcmp(receiver.FindSecret2(1), sender.GetSecret2(1), 32), 0);
    // A second refresh keeps both received slots findable.
    ASSERT_TRUE(sender.Update());
    ASSERT_TRUE(sender.Serialize(wire));
    ASSERT_TRUE(receiver.Deserialize(wire));
    EXPECT_NE(receiver.FindSecret1(1), nullptr);
    // The second Update fills slot 0 with index 2, so index 2 on the receiver matches the sender's
    // slot 0.
    EXPECT_EQ(std::memcmp(receiver.FindSecret1(2), sender.GetSecret1(0), 32), 0);
}

TEST(SecretRing, SendingSlotSwitchesWhenActivationPasses)
{
    SecretData ring;
    ASSERT_TRUE(ring.Update());
    uint8_t index = 0;
    // The only filled slot is used even before its activation time.
    EXPECT_EQ(ring.GetSecretIndex(index), 1);
    ASSERT_TRUE(ring.Update());
    // Slot 0 is now filled, but its activation time has not passed, so slot 1 with index 1 is
    // still chosen.
    EXPECT_EQ(ring.GetSecretIndex(index), 1);
    EXPECT_EQ(index, 1);
    // Moving slot 0's activation 1 ms into the past makes it the sending slot, with index 2.
    ring.mActivateTime[0].store(SecretNowMs() - 1);
    EXPECT_EQ(ring.GetSecretIndex(index), 0);
    EXPECT_EQ(index, 2);
}

TEST(SecretRing, IndexWrapsAndLengthsAreBounded)
{
    SecretData ring;
    ring.mIndex[0] = 255;
    ASSERT_TRUE(ring.Update());
    // The index is an 8-bit counter: slot 0 holds 255, so the new slot 1 gets 0.
    EXPECT_EQ(ring.mIndex[1], 0);
    EXPECT_NE(ring.FindSecret1(0), nullptr);
    test::LogCapture capture;
    // Secret lengths above 256 are refused; 256 is accepted, and the serialized length becomes 1 +
    // 256 + 32 = 289.
    EXPECT_FALSE(ring.SetSecret1Length(257));
    EXPECT_FALSE(ring.SetSecret2Length(1000));
    EXPECT_TRUE(ring.SetSecret1Length(256));
    EXPECT_EQ(ring.GetSerilizeLen(), 1u + 256 + 32);
}

}  // namespace
}  // namespace ryx::rpc
