// The CMS library's base services: times, the OID table and algorithm
// relations, encoded-value comparison, the log callback and allocation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmsvry_test_support.h"

namespace {

using cmsvry_test::LogCapture;

// Wraps text as an encoded value whose data points into the string's own buffer, so the string
// must outlive the result; the length is the text size and the tag triple is {0, 0, tag}.
CmsvryAsnOcts Time(uint32_t tag, const std::string &text)
{
    return {
        static_cast<uint32_t>(text.size()), {0, 0, tag}, reinterpret_cast<uint8_t *>(const_cast<char *>(text.data()))};
}

TEST(CmsvryBase, TimesConvert)
{
    struct Case {
        uint32_t tag;
        std::string text;
        uint32_t code;
        CmsvryDatetime want;
    };
    // Each case pairs a tag and text with the expected code and fields: UTC years 99 and 49 land
    // in 1999 and 2049, a UTC tag on fifteen characters or a generalized tag on a two-digit year
    // fails, and tag 4 fails even with valid UTC text.
    std::vector<Case> cases = {
        {CMSVRY_TAG_UTC_TIME, "991231235959Z", 0, {1999, 12, 31, 23, 59, {0, 0}, 59}},
        {CMSVRY_TAG_UTC_TIME, "491231235959Z", 0, {2049, 12, 31, 23, 59, {0, 0}, 59}},
        {CMSVRY_TAG_GENERALIZED_TIME, "20500101000102Z", 0, {2050, 1, 1, 0, 1, {0, 0}, 2}},
        {CMSVRY_TAG_UTC_TIME, "20500101000102Z", CMSVRY_ERR_TIME_FORMAT, {}},
        {CMSVRY_TAG_GENERALIZED_TIME, "500101000102Z", CMSVRY_ERR_TIME_FORMAT, {}},
        {4, "991231235959Z", CMSVRY_ERR_TIME_FORMAT, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        CmsvryAsnOcts time = Time(c.tag, c.text);
        CmsvryDatetime got{};
        // ASSERT ends the test on a wrong code, so the field checks below never read a result the
        // call did not fill.
        ASSERT_EQ(CmsvryConvertFromTime(&time, &got), c.code);
        if (c.code == 0) {
            EXPECT_EQ(got.year, c.want.year);
            EXPECT_EQ(got.month, c.want.month);
            EXPECT_EQ(got.day, c.want.day);
            EXPECT_EQ(got.hour, c.want.hour);
            EXPECT_EQ(got.minute, c.want.minute);
            EXPECT_EQ(got.second, c.want.second);
            int64_t seconds = 0;
            // Converting the same encoded value straight to seconds must agree with CmsvryMktime
            // on the decoded fields, which ties the two conversion paths together.
            ASSERT_EQ(CmsvryConvertDatetimeToTime(&time, &seconds), 0u);
            EXPECT_EQ(seconds, CmsvryMktime(&got));
        }
    }
    CmsvryDatetime epoch{1970, 1, 1, 0, 0, {0, 0}, 0};
    CmsvryDatetime march{2000, 3, 1, 0, 0, {0, 0}, 0};
    CmsvryDatetime offset{100, 3, 1, 0, 0, {0, 0}, 0};  // years up to 1900 count from 1900
    EXPECT_EQ(CmsvryMktime(&epoch), 0);
    // 2000-03-01 is 10957 days to the start of 2000 plus 31 + 29 days, 11017 days, and 11017 ×
    // 86400 = 951868800, so the leap day of 2000 is counted.
    EXPECT_EQ(CmsvryMktime(&march), 951868800);
    // Worked: year 100 becomes 1900 + 100 = 2000, giving the same seconds as the line above.
    EXPECT_EQ(CmsvryMktime(&offset), 951868800);
    // A null datetime yields 0, the same as the epoch, so 0 alone does not signal failure.
    EXPECT_EQ(CmsvryMktime(nullptr), 0);
    // A nonzero length with a null data pointer is refused as a parameter error rather than read.
    CmsvryAsnOcts noData{13, {0, 0, CMSVRY_TAG_UTC_TIME}, nullptr};
    CmsvryDatetime out{};
    EXPECT_EQ(CmsvryConvertFromTime(&noData, &out), CMSVRY_ERR_PARAM);
    EXPECT_EQ(CmsvryConvertFromTime(nullptr, &out), CMSVRY_ERR_PARAM);
}

// The table's identifiers with their standard object identifiers, as the
// openssl command encodes them.
TEST(CmsvryBase, OidTableRoundTripsStandardEncodings)
{
    const std::vector<std::pair<uint32_t, std::string>> oids = {
        {43, "2.16.840.1.101.3.4.2.1"},
        {44, "2.16.840.1.101.3.4.2.2"},
        {45, "2.16.840.1.101.3.4.2.3"},
        {46, "1.2.156.10197.1.401"},
        {53, "1.2.840.113549.1.1.1"},
        {62, "1.2.840.113549.1.1.10"},
        {63, "1.2.840.113549.1.1.11"},
        {64, "1.2.840.113549.1.1.12"},
        {65, "1.2.840.113549.1.1.13"},
        {161, "2.5.4.3"},
        {162, "2.5.4.7"},
        {163, "2.5.4.8"},
        {164, "2.5.4.10"},
        {165, "2.5.4.11"},
        {168, "2.5.4.6"},
        {172, "1.2.840.113549.1.9.1"},
        {263, "1.2.156.10197.6.1.4.2.2"},
        {264, "1.2.840.113549.1.7.2"},
        {265, "1.2.840.113549.1.9.16.1.4"},
        {266, "1.2.840.113549.1.9.16.1.40"},
        {400, "1.2.840.10045.2.1"},
        {407, "1.3.36.3.3.2.8.1.1.7"},
        {408, "1.2.840.10045.3.1.7"},
        {412, "1.2.840.10045.4.3.2"},
        {413, "1.2.840.10045.4.3.3"},
        {414, "1.2.840.10045.4.3.4"},
        {420, "1.3.36.3.3.2.8.1.1.11"},
        {421, "1.3.36.3.3.2.8.1.1.13"},
        {422, "1.3.132.0.34"},
        {423, "1.3.132.0.35"},
        {500, "1.2.156.10197.1.301.1"},
        {503, "1.2.156.10197.1.301"},
        {505, "1.2.156.10197.1.501"},
    };
    for (const auto &[aoid, dotted] : oids) {
        SCOPED_TRACE(dotted);
        // asn1parse -genstr writes the complete DER of the OID: its tag, one length byte, then the
        // content.
        std::string der = cmsvry_test::Openssl("asn1parse -genstr OID:" + dotted + " -noout -out /dev/stdout");
        ASSERT_GT(der.size(), 2u);
        // Dropping two bytes keeps only the content, which is what the table stores; this works
        // because every OID here has under 128 content bytes, so its length takes one byte.
        std::vector<uint8_t> want(der.begin() + 2, der.end());
        const CmsvryAsnOcts *oid = CmsvryFindOid(aoid);
        ASSERT_NE(oid, nullptr);
        EXPECT_EQ(cmsvry_test::Of(*oid), want);
        // A copy in the test's own buffer makes the reverse lookup match by bytes, not by the
        // table's pointer; 6 is the OID tag number.
        CmsvryAsnOcts copy{static_cast<uint32_t>(want.size()), {0, 0, 6}, want.data()};
        EXPECT_EQ(CmsvryFindAoid(&copy), aoid);
    }
    // Identifier 1 has no entry; the reverse lookup answers 0 for no match, whether given null or
    // bytes absent from the table.
    EXPECT_EQ(CmsvryFindOid(1), nullptr);
    EXPECT_EQ(CmsvryFindAoid(nullptr), 0u);
    uint8_t unknown[] = {0x2a, 0x03, 0x04};
    CmsvryAsnOcts other{sizeof(unknown), {0, 0, 6}, unknown};
    EXPECT_EQ(CmsvryFindAoid(&other), 0u);
    EXPECT_STREQ(CmsvryGetVersion(), "Signature Verify XQB Library 23.1.0");
}

TEST(CmsvryBase, AlgorithmRelations)
{
    struct Row {
        uint32_t sign;
        uint32_t hash;
        uint32_t enc;
    };
    // Each row gives a signature identifier and the hash and encryption identifiers it should map
    // to, 0 meaning none; rows where sign equals hash expect no encryption, rows where sign equals
    // enc expect no hash, and 161, 408 and 264 map to nothing.
    std::vector<Row> rows = {{43, 43, 0}, {63, 43, 53},  {412, 43, 400}, {44, 44, 0}, {64, 44, 53},   {413, 44, 400},
                             {45, 45, 0}, {65, 45, 53},  {414, 45, 400}, {46, 46, 0}, {505, 46, 500}, {53, 0, 53},
                             {62, 0, 62}, {400, 0, 400}, {500, 0, 500},  {161, 0, 0}, {408, 0, 0},    {264, 0, 0}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.sign);
        const CmsvryAsnOcts *oid = CmsvryFindOid(row.sign);
        ASSERT_NE(oid, nullptr);
        EXPECT_EQ(CmsvryGetHashAoidFromSign(oid), row.hash);
        EXPECT_EQ(CmsvryGetEncAoidFromSign(oid), row.enc);
        // The lookup by identifier must agree with the lookup by encoded value for every row.
        EXPECT_EQ(CmsvryGetEncAoidFromSigAlgoAoid(row.sign), row.enc);
    }
    EXPECT_EQ(CmsvryGetHashAoidFromSign(nullptr), 0u);
    EXPECT_EQ(CmsvryGetEncAoidFromSigAlgoAoid(0), 0u);
}

TEST(CmsvryBase, EncodedValuesCompareByBytesOnly)
{
    uint8_t a[] = {1, 2, 3};
    uint8_t b[] = {1, 2, 3};
    uint8_t c[] = {1, 2, 4};
    CmsvryAsnOcts x{3, {0, 0, 4}, a};
    // y has its own storage and a different tag triple but the same three bytes, and compares
    // equal to x, so tags take no part.
    CmsvryAsnOcts y{3, {2, 1, 9}, b};
    CmsvryAsnOcts z{3, {0, 0, 4}, c};
    // shorter shares a's first two bytes, so only its length tells it apart from x.
    CmsvryAsnOcts shorter{2, {0, 0, 4}, a};
    // Equality is 0; every mismatch, including a null operand, gives nonzero.
    EXPECT_EQ(CmsvryCompareAsnOcts(&x, &y), 0u);
    EXPECT_EQ(CmsvryCompareAsnOcts(&x, &x), 0u);
    EXPECT_NE(CmsvryCompareAsnOcts(&x, &z), 0u);
    EXPECT_NE(CmsvryCompareAsnOcts(&x, &shorter), 0u);
    EXPECT_NE(CmsvryCompareAsnOcts(&x, nullptr), 0u);
}

TEST(CmsvryBase, LogCallbackFormatsOrPassesTheFormatOn)
{
    LogCapture log;
    // Nothing is passed on for level 2, for a null log name or for a null function, so the capture
    // stays empty after these three calls.
    CmsvryLogCallback(2, "cmsvry_log.log", 1, "f", 1, "level two");
    CmsvryLogCallback(0, nullptr, 1, "f", 1, "no log name");
    CmsvryLogCallback(0, "cmsvry_log.log", 1, nullptr, 1, "no function");
    EXPECT_TRUE(log.All().empty());

    // At level 1 the format is expanded with the variadic arguments: "value %d of %s" with 3 and
    // "x" gives "value 3 of x".
    CmsvryLogCallback(1, "cmsvry_log.log", 7, "caller", 0x88200305u, "value %d of %s", 3, "x");
    ASSERT_EQ(log.All().size(), 1u);
    EXPECT_EQ(log.All()[0].level, 1);
    EXPECT_EQ(log.All()[0].function, "caller");
    EXPECT_EQ(log.All()[0].text, "value 3 of x");

    // Too long to format within 2047 characters: the fixed notice, then the
    // caller's record with its unformatted format.
    std::string big(3000, 'a');
    CmsvryLogCallback(0, "cmsvry_log.log", 9, "caller", 5, "%s", big.c_str());
    ASSERT_EQ(log.All().size(), 3u);
    // The notice carries code 0, while the record after it keeps the caller's code 5.
    EXPECT_EQ(log.All()[1].code, 0u);
    EXPECT_EQ(log.All()[1].text, "format log message failed.");
    EXPECT_EQ(log.All()[2].code, 5u);
    EXPECT_EQ(log.All()[2].text, "%s");

    // A null format still produces a record, with empty text and the caller's code.
    CmsvryLogCallback(0, "cmsvry_log.log", 9, "caller", 6, nullptr);
    ASSERT_EQ(log.All().size(), 4u);
    EXPECT_EQ(log.All()[3].text, "");
    EXPECT_EQ(log.All()[3].code, 6u);
}

TEST(CmsvryBase, ZeroingAllocation)
{
    // A null out-pointer is refused before anything is allocated.
    EXPECT_EQ(CmsvryMallocWith0(nullptr, 8), CMSVRY_ERR_PARAM);
    uint8_t *block = nullptr;
    // On success the pointer receives 64 bytes, each of which must read zero.
    ASSERT_EQ(CmsvryMallocWith0(reinterpret_cast<void **>(&block), 64), 0u);
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(block[i], 0);
    }
    CmsvryFreeWithNullCheck(block);
    // Freeing null is accepted, so cleanup paths can call it unconditionally.
    CmsvryFreeWithNullCheck(nullptr);
}

}  // namespace
