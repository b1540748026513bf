/*
 * Checks the bounded memory, string, formatting and scanning functions of chkmem: the error code
 * each returns for short buffers, null pointers, zero sizes and overlap, and what it leaves in the
 * destination after a failure. Each test calls the functions on stack buffers and compares both
 * results and buffer contents.
 */
#include "chkmem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(ChkmemTest, MemcpyOverDestinationSizeFailsAndZeroesDestination)
{
    char dest[8];
    std::memset(dest, 'z', sizeof(dest));
    const char src[16] = "0123456789abcde";
    // Copying 16 bytes into 8 fails and clears all 8 bytes that held 'z', so a failed copy leaves
    // no partial data; copying exactly 8 then succeeds.
    EXPECT_EQ(memcpy_s(dest, sizeof(dest), src, sizeof(src)), CHKMEM_ERANGE);
    for (char c : dest) {
        EXPECT_EQ(c, 0);
    }
    EXPECT_EQ(memcpy_s(dest, sizeof(dest), src, 8), CHKMEM_EOK);
    EXPECT_EQ(std::memcmp(dest, src, 8), 0);
}

TEST(ChkmemTest, MemoryFunctionsRefuseBadArguments)
{
    char buf[16] = "abcdefghijklmno";
    EXPECT_EQ(memcpy_s(nullptr, 4, buf, 1), CHKMEM_EINVAL);
    // A zero destination size is refused even when nothing is to be copied.
    EXPECT_EQ(memcpy_s(buf, 0, buf, 0), CHKMEM_EINVAL);
    EXPECT_EQ(memcpy_s(buf, sizeof(buf), nullptr, 1), CHKMEM_EINVAL);
    // buf+2 to buf+10 overlaps buf to buf+8, so memcpy_s refuses; memmove_s accepts overlapping
    // ranges.
    EXPECT_EQ(memcpy_s(buf + 2, 8, buf, 8), CHKMEM_EOVERLAP);
    EXPECT_EQ(memmove_s(buf + 2, 8, buf + 8, 4), CHKMEM_EOK);
    // 17 bytes exceed the 16-byte buffer; 16 fill it entirely, including the byte that held the
    // terminator.
    EXPECT_EQ(memset_s(buf, sizeof(buf), 'q', 17), CHKMEM_ERANGE);
    EXPECT_EQ(memset_s(buf, sizeof(buf), 'q', 16), CHKMEM_EOK);
    EXPECT_EQ(buf[15], 'q');
}

TEST(ChkmemTest, StringFunctionsNeverTruncate)
{
    char dest[6];
    EXPECT_EQ(strcpy_s(dest, sizeof(dest), "hello"), CHKMEM_EOK);
    EXPECT_STREQ(dest, "hello");
    // "hello!" needs 7 bytes with its terminator, one more than dest has, so the copy fails and
    // dest is left empty rather than cut short.
    EXPECT_EQ(strcpy_s(dest, sizeof(dest), "hello!"), CHKMEM_ERANGE);
    EXPECT_STREQ(dest, "");
    // strncpy_s copies at most 3 characters and terminates; appending "lo" fills all 6 bytes
    // exactly, so one more "!" fails and empties dest.
    EXPECT_EQ(strncpy_s(dest, sizeof(dest), "hello world", 3), CHKMEM_EOK);
    EXPECT_STREQ(dest, "hel");
    EXPECT_EQ(strcat_s(dest, sizeof(dest), "lo"), CHKMEM_EOK);
    EXPECT_STREQ(dest, "hello");
    EXPECT_EQ(strcat_s(dest, sizeof(dest), "!"), CHKMEM_ERANGE);
    EXPECT_STREQ(dest, "");
    EXPECT_EQ(strcpy_s(dest, sizeof(dest), nullptr), CHKMEM_EINVAL);
}

TEST(ChkmemTest, PrintfFamilyReturnsLengthOrMinusOne)
{
    char dest[8];
    EXPECT_EQ(sprintf_s(dest, sizeof(dest), "%d-%s", 42, "ab"), 5);
    EXPECT_STREQ(dest, "42-ab");
    // Count 7 cannot hold the 8-character string, so the call returns -1 and empties dest; "1234"
    // fails with count 3 and returns 4 with count 4.
    EXPECT_EQ(snprintf_s(dest, sizeof(dest), sizeof(dest) - 1, "%s", "12345678"), -1);
    EXPECT_STREQ(dest, "");
    EXPECT_EQ(snprintf_s(dest, sizeof(dest), 3, "%s", "1234"), -1);
    EXPECT_EQ(snprintf_s(dest, sizeof(dest), 4, "%s", "1234"), 4);
    EXPECT_EQ(sprintf_s(nullptr, 8, "x"), -1);
}

TEST(ChkmemTest, SscanfBoundsStringConversions)
{
    int a = 0;
    unsigned long b = 0;
    char word[6];
    char set[4];
    // Only the string conversions, %s and %[, take a buffer size after their pointer; %d and %lu
    // take the pointer alone.
    EXPECT_EQ(sscanf_s("12 34 hello ab:x", "%d %lu %s %[a-z]", &a, &b, word, sizeof(word), set, sizeof(set)), 4);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, 34ul);
    EXPECT_STREQ(word, "hello");
    EXPECT_STREQ(set, "ab");

    // A token longer than its buffer fails that conversion; nothing is cut.
    EXPECT_EQ(sscanf_s("7 toolongword", "%d %s", &a, word, sizeof(word)), 1);
    EXPECT_STREQ(word, "");

    char c[2];
    int consumed = 0;
    // %c also takes a size; %*c matches 'b' without storing it, and %n records 4 characters read
    // without counting toward the return value of 2.
    EXPECT_EQ(sscanf_s("ab:5", "%c%*c:%d%n", c, sizeof(c), &a, &consumed), 2);
    EXPECT_EQ(c[0], 'a');
    EXPECT_EQ(a, 5);
    EXPECT_EQ(consumed, 4);

    // Empty input returns -1 before any conversion, a non-digit returns 0 conversions, and %% must
    // match a literal percent after the number.
    EXPECT_EQ(sscanf_s("", "%d", &a), -1);
    EXPECT_EQ(sscanf_s("x", "%d", &a), 0);
    EXPECT_EQ(sscanf_s("100%", "%d%%", &a), 1);
    EXPECT_EQ(a, 100);
}

}  // namespace
