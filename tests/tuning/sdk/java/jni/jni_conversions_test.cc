// The UTF-8 and UTF-16 conversions of the Java bridges, byte for byte.
#include "tuning/sdk/java/jni/jni_conversions.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace ryx::common {
namespace {

// One UTF-16 input with its expected UTF-8 bytes; a nullptr expectation means the conversion must
// throw std::range_error.
struct Utf16Case {
    const char *name;
    std::u16string units;
    const char *utf8;  // nullptr: range error
};

// A high surrogate at the very end is dropped silently. A lone low surrogate, or a high surrogate
// followed by anything other than a low one, throws instead.
TEST(JniConversions, Utf16ToUtf8)
{
    const Utf16Case cases[] = {
        {"ascii", u"abc", "abc"},
        {"two bytes", u"\u00E9", "\xC3\xA9"},
        {"three bytes", u"\u20AC", "\xE2\x82\xAC"},
        {"pair", std::u16string{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {"high at the end dropped", std::u16string{u'a', 0xD83D}, "a"},
        {"lone low", std::u16string{0xDE00}, nullptr},
        {"high before a letter", std::u16string{0xD83D, u'a'}, nullptr},
        {"high before high", std::u16string{0xD83D, 0xD83D, 0xDE00}, nullptr},
    };
    for (const auto &c : cases) {
        // SCOPED_TRACE tags any failing expectation with the case name, since all cases share one
        // loop.
        SCOPED_TRACE(c.name);
        if (c.utf8 == nullptr) {
            EXPECT_THROW(UTF16StringToUTF8String(c.units.data(), c.units.size()), std::range_error);
        } else {
            EXPECT_EQ(UTF16StringToUTF8String(c.units.data(), c.units.size()), c.utf8);
        }
    }
    // A null buffer is accepted only with length 0, where it gives "". With a nonzero length it
    // throws std::logic_error rather than std::range_error.
    EXPECT_EQ(UTF16StringToUTF8String(nullptr, 0), "");
    EXPECT_THROW(UTF16StringToUTF8String(nullptr, 1), std::logic_error);
}

// One UTF-8 input and its expected UTF-16 units. When fails is set, the conversion must throw
// std::range_error and units is not compared.
struct Utf8Case {
    const char *name;
    std::string bytes;
    std::u16string units;
    bool fails;
};

// A sequence cut short at the end of the input is dropped, like a trailing high surrogate on the
// other side. Invalid lead bytes, overlong forms, code points above the maximum and missing
// continuations throw, even after valid text. The JVM's three-byte surrogate forms are accepted
// and come back as the pair.
TEST(JniConversions, Utf8ToUtf16)
{
    const Utf8Case cases[] = {
        {"empty", "", u"", false},
        {"two bytes", "\xC3\xA9", u"\u00E9", false},
        {"four bytes", "\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}, false},
        {"largest", "\xF4\x8F\xBF\xBF", std::u16string{0xDBFF, 0xDFFF}, false},
        {"surrogate forms as the JVM writes them", "\xED\xA0\xBD\xED\xB8\x80", std::u16string{0xD83D, 0xDE00}, false},
        {"trailing lone E2 dropped", "a\xE2", u"a", false},
        {"cut four-byte form dropped", "a\xF0\x9F\x98", u"a", false},
        {"C0 80", std::string("\xC0\x80", 2), u"", true},
        {"C1", "\xC1\x81", u"", true},
        {"F5", "\xF5\x80\x80\x80", u"", true},
        {"FF", "\xFF", u"", true},
        {"continuation as lead", "\x80", u"", true},
        {"missing continuation",
         "\xC3"
         "a",
         u"", true},
        {"overlong three bytes", "\xE0\x9F\xBF", u"", true},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", u"", true},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"", true},
        {"error after good text", "ok\xFF", u"", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fails) {
            EXPECT_THROW(UTF8StringToUTF16String(c.bytes), std::range_error);
        } else {
            EXPECT_EQ(UTF8StringToUTF16String(c.bytes), c.units);
        }
    }
}

// CheckParamsEmpty returns true when no string in the list is empty, an empty list included, and
// false as soon as one is empty.
TEST(JniConversions, CheckParamsEmpty)
{
    EXPECT_TRUE(CheckParamsEmpty({}));
    EXPECT_TRUE(CheckParamsEmpty({"a", "b"}));
    EXPECT_FALSE(CheckParamsEmpty({"a", "", "b"}));
}

// Each conversion accepts a null JNIEnv and returns an empty result instead of calling into a JVM.
TEST(JniConversions, NullJniInputGivesEmptyResults)
{
    EXPECT_EQ(JavaStringToString(nullptr, nullptr, nullptr), "");
    EXPECT_EQ(StringToJavaString(nullptr, "x"), nullptr);
    EXPECT_TRUE(ParseJavaMapToMap(nullptr, nullptr).empty());
}

}  // namespace
}  // namespace ryx::common
