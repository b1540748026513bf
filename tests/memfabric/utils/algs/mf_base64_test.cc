// Object id texts and MurmurHash32.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "memfabric/utils/algs/mf_base64.h"
#include "memfabric/utils/algs/mf_murmur.h"
#include "support/log_capture.h"

namespace {

TEST(Base64Test, IdRoundTripsThroughSixtyCharacters)
{
    // Byte values wrap modulo 256 and cover the whole range, e.g. i = 0 gives 250 and i = 1 gives
    // 287 - 256 = 31.
    uint8_t id[MF_UUID_LEN];
    for (int i = 0; i < MF_UUID_LEN; ++i) {
        id[i] = static_cast<uint8_t>(i * 37 + 250);
    }
    char text[64];
    // Filling with 'x' shows whether the encoder wrote a terminator: strlen 60 means a NUL at
    // index 60.
    memset(text, 'x', sizeof(text));
    MfBase64EncodeUuid(id, text, MF_UUID_LEN, sizeof(text));
    // The 44 id bytes are 14 full groups of three plus 2 bytes, so (14 + 1) x 4 = 60 characters
    // with one '=' of padding.
    ASSERT_EQ(strlen(text), 60U);
    EXPECT_EQ(text[59], '=');

    uint8_t back[MF_UUID_LEN];
    MfBase64DecodeUuid(text, back);
    EXPECT_EQ(memcmp(back, id, MF_UUID_LEN), 0);

    // The 60th character does not matter, nor does anything after it.
    std::string longer = std::string(text, 59) + "Q" + "trailing";
    memset(back, 0, sizeof(back));
    MfBase64DecodeUuid(longer.c_str(), back);
    EXPECT_EQ(memcmp(back, id, MF_UUID_LEN), 0);
    EXPECT_EQ(longer, std::string(text, 59) + "Qtrailing");  // the caller's text is left as it was
}

TEST(Base64Test, DecodesATextInReadOnlyMemory)
{
    uint8_t id[MF_UUID_LEN];
    for (int i = 0; i < MF_UUID_LEN; ++i) {
        id[i] = static_cast<uint8_t>(i);
    }
    long page = sysconf(_SC_PAGESIZE);
    void *mem = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    MfBase64EncodeUuid(id, static_cast<char *>(mem), MF_UUID_LEN, 64);
    // The page becomes read-only only after encoding, so any write by the decoder to its input
    // would fault.
    ASSERT_EQ(mprotect(mem, page, PROT_READ), 0);
    uint8_t back[MF_UUID_LEN];
    MfBase64DecodeUuid(static_cast<const char *>(mem), back);
    EXPECT_EQ(memcmp(back, id, MF_UUID_LEN), 0);
    munmap(mem, page);
}

TEST(Base64Test, SmallBufferGetsNothingAndShortTextsDecode)
{
    ryx::test::LogCapture log;
    uint8_t id[MF_UUID_LEN] = {1, 2, 3};
    char text[64];
    memset(text, 'x', sizeof(text));
    // 60 bytes are one short of the 61 needed (60 characters plus NUL), so nothing is written and
    // the logged line gives both lengths.
    MfBase64EncodeUuid(id, text, MF_UUID_LEN, 60);
    EXPECT_EQ(text[0], 'x');
    EXPECT_TRUE(log.HasLineEndingWith("Base64 encode uuid check len failed, dataLen 44, baseLen 60, checkLen 61."));
    MfBase64EncodeUuid(id, text, 0, 1);
    EXPECT_STREQ(text, "");
    // 4 bytes make one full group plus 1 byte, giving 8 characters ending in two '='.
    MfBase64EncodeUuid(reinterpret_cast<const uint8_t *>("hi!?"), text, 4, sizeof(text));
    EXPECT_STREQ(text, "aGkhPw==");

    uint8_t back[MF_UUID_LEN];
    // The 0xEE fill makes it visible that decoding zeroes the bytes past the 4 decoded ones.
    memset(back, 0xEE, sizeof(back));
    MfBase64DecodeUuid("aGkhPw==", back);
    EXPECT_EQ(memcmp(back, "hi!?", 4), 0);
    EXPECT_EQ(back[4], 0);  // the rest is zeroed
}

TEST(MurmurTest, KnownValues)
{
    // Fixed expected hashes; they cover empty input, a tail shorter than four bytes, a long text,
    // and bytes above 0x7F.
    EXPECT_EQ(MurmurHash32("", 0), 0U);
    EXPECT_EQ(MurmurHash32("hello", 5), 0x248bfa47U);
    const char *fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(MurmurHash32(fox, static_cast<int>(strlen(fox))), 0x2e4ff723U);
    const uint8_t high[] = {0xff, 0xfe, 0xfd};
    EXPECT_EQ(MurmurHash32(high, 3), 0xd2bef2dcU);
}

}  // namespace
