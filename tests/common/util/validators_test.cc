/*
 * Tests RyxStol and the Validator classes. RyxStol reads a signed decimal into an int64_t and
 * reports whether the text was an acceptable number; it stores the value read even on failure,
 * clamped to the int64 range. Each validator is built through Create or new and must pass
 * Initialize, which checks its bounds or enum text. Validate then takes a string, int32_t or
 * int64_t and sets mMessage when it refuses the value. The tables fix both the verdict and the
 * exact message, with the key k shown in angle brackets.
 */
#include "common/util/validators.h"

#include <gtest/gtest.h>

#include <climits>

using namespace ryx::common;

namespace {

// The bounds follow this prefix as start-end, e.g. BETWEEN + "3000-65535".
const std::string BETWEEN = "Invalid value for <k>, it should be between ";

TEST(RyxStolTest, StrictDecimalWithValueAlwaysStored)
{
    // Leading zeros and signs on zero are refused, though the value is still 0. A leading space is
    // skipped, and a trailing 'a' or '\r' fails while keeping the digits before it. One digit too
    // many clamps to INT64_MAX or INT64_MIN.
    struct {
        const char *text;
        bool ok;
        int64_t value;
    } cases[] = {
        {"0", true, 0},
        {"00", false, 0},
        {"+0", false, 0},
        {"-0", false, 0},
        {"", false, 0},
        {"abc", false, 0},
        {"12a", false, 12},
        {" 42", true, 42},
        {"-17", true, -17},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"92233720368547758070", false, INT64_MAX},
        {"-92233720368547758080", false, INT64_MIN},
        {"5\r", false, 5},
    };
    for (const auto &c : cases) {
        // out starts at -1, so a case that expects 0 shows that RyxStol wrote the value.
        int64_t out = -1;
        EXPECT_EQ(RyxStol(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
    }
}

// One validator, one value (string, int or long), the outcome and message.
struct Case {
    Ref<Validator> validator;
    std::string text;
    // number is read for 'i' and 'l' cases, text for 's' cases.
    int64_t number;
    char type;  // 's', 'i' or 'l'
    bool ok;
    std::string message;
};

TEST(ValidatorTest, ValuesAreCheckedWithTheirMessages)
{
    // With INT_MAX as the top, the message reads ">= 0" instead of a range; timeout likewise shows
    // ">= -1" with INT64_MAX.
    Ref<Validator> positive = VIntRange::Create("k", 0, INT_MAX);
    Ref<Validator> port = VIntRange::Create("k", 3000, 65535);
    Ref<Validator> timeout = VLongRange::Create("k", -1, INT64_MAX);
    Ref<Validator> bounded = VLongRange::Create("k", 5, 10);
    // VStrRange reads text such as 60000-61000: both ends must lie within 40000 to 61000, in
    // either order, and text that is not a number, a hyphen and a number gets the range-like
    // message. The last flag lets the empty text pass, as cpus shows.
    Ref<Validator> range = VStrRange::Create("k", 40000, 61000, false);
    Ref<Validator> cpus = VStrRange::Create("k", 0, 256, true);
    // The allowed values are split at ||, and the text must equal one of them exactly, so "rc_"
    // and "rc||tcp" both fail.
    Ref<Validator> transport(new VStrEnum("k", "rc||rc_v||tcp"));
    // Wants exactly 3 comma-separated integers, each from 1 to 16. "03" passes but "00" does not,
    // matching RyxStol; a count of 0 accepts the empty text, and a true last flag lets the empty
    // text pass even with count 3.
    Ref<Validator> groups(new VStrArray("k", 1, 16, 3, false));
    Ref<Validator> none(new VStrArray("k", 1, 16, 0, false));
    Ref<Validator> notNull = VStrNotNull::Create("k");
    const std::string rangeLike = "Invalid value for <k>, it should be range like 1000-2000";
    const std::string oneOf = "Invalid value for <k>, it should be one of rc||rc_v||tcp";
    const Case cases[] = {
        {positive, "", -1, 'i', false, "Invalid value for <k>, it should be >= 0"},
        {positive, "", 0, 'i', true, ""},
        {port, "", 70000, 'i', false, BETWEEN + "3000-65535"},
        {port, "", 2999, 'i', false, BETWEEN + "3000-65535"},
        {port, "", 65535, 'i', true, ""},
        {timeout, "", -1, 'l', true, ""},
        {timeout, "", -2, 'l', false, "Invalid value for <k>, it should be >= -1"},
        {bounded, "", 11, 'l', false, BETWEEN + "5-10"},
        {bounded, "", 4, 'l', false, BETWEEN + "5-10"},
        {range, "60000-61000", 0, 's', true, ""},
        {range, "61000-60000", 0, 's', true, ""},
        {range, "39999-41000", 0, 's', false, BETWEEN + "40000-61000"},
        {range, "40000-61001", 0, 's', false, BETWEEN + "40000-61000"},
        {range, "60000", 0, 's', false, rangeLike},
        {range, "-60000", 0, 's', false, rangeLike},
        {range, "60000-", 0, 's', false, rangeLike},
        {range, "", 0, 's', false, rangeLike},
        {range, "x-60000", 0, 's', false, rangeLike},
        {range, "50000x-60000", 0, 's', true, ""},  // read by its leading number
        {cpus, "", 0, 's', true, ""},
        {cpus, "0-7", 0, 's', true, ""},
        {transport, "rc", 0, 's', true, ""},
        {transport, "tcp", 0, 's', true, ""},
        {transport, "rc_", 0, 's', false, oneOf},
        {transport, "", 0, 's', false, oneOf},
        {transport, "rc||tcp", 0, 's', false, oneOf},
        {groups, "1,3,3", 0, 's', true, ""},
        {groups, "1,3", 0, 's', false, "Invalid value for <k>, there should be 3 items"},
        {groups, "1,x,3", 0, 's', false, "Invalid value for <k>, all items must be integer"},
        {groups, "1,03,3", 0, 's', true, ""},
        {groups, "1,00,3", 0, 's', false, "Invalid value for <k>, all items must be integer"},
        {groups, "1,17,3", 0, 's', false, BETWEEN + "1-16"},
        {groups, "", 0, 's', false, "Invalid value for <k>, there should be 3 items"},
        {none, "", 0, 's', true, ""},
        {notNull, "", 0, 's', false, "Invalid value for <k>, it should not be empty"},
        {notNull, "x", 0, 's', true, ""},
        // Each class checks only its own type.
        {port, "anything", 0, 's', true, ""},
        {notNull, "", 5, 'i', true, ""},
        {positive, "", -5, 'l', true, ""},
    };
    for (const auto &c : cases) {
        ASSERT_NE(c.validator, nullptr);
        ASSERT_TRUE(c.validator->Initialize());
        // The validators are shared across cases, so mMessage is cleared before each call, and a
        // passing case must leave it empty.
        c.validator->mMessage.clear();
        // The type letter picks the overload. A validator given a type it does not check returns
        // true with no message, as the last three cases show.
        bool ok = c.type == 's'   ? c.validator->Validate(c.text)
                  : c.type == 'i' ? c.validator->Validate(static_cast<int32_t>(c.number))
                                  : c.validator->Validate(static_cast<int64_t>(c.number));
        EXPECT_EQ(ok, c.ok) << c.text << c.number;
        EXPECT_EQ(c.validator->mMessage, c.message) << c.text << c.number;
    }
    EXPECT_EQ(Ref<Validator>(new VStrArray("k", 1, 16, 3, false))->Validate(std::string("1,3")), false);
    EXPECT_TRUE(Ref<Validator>(new VStrArray("k", 1, 16, 3, true))->Validate(std::string("")));
}

TEST(ValidatorTest, InitializeRefusesInvertedBounds)
{
    // VIntRange and VStrRange refuse equal bounds 5-5, while VLongRange accepts them and refuses
    // 6-5; an empty enum text is refused with its own message.
    const std::string endFirst = "Failed to initialize validator for <k>, because end should be bigger than start";
    struct {
        Ref<Validator> validator;
        bool ok;
        std::string message;
    } cases[] = {
        {VIntRange::Create("k", 5, 5), false, endFirst},
        {VIntRange::Create("k", 4, 5), true, ""},
        {VLongRange::Create("k", 5, 5), true, ""},
        {VLongRange::Create("k", 6, 5), false, endFirst},
        {VStrRange::Create("k", 5, 5, true), false, endFirst},
        {Ref<Validator>(new VStrArray("k", 2, 1, 3, false)), false, endFirst},
        {Ref<Validator>(new VStrEnum("k", "")), false,
         "Failed to initialize validator for <k>, because enum string is not correct"},
        {Ref<Validator>(new VStrEnum("k", "kv||local")), true, ""},
        {VStrNotNull::Create("k"), true, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.validator->Initialize(), c.ok) << c.message;
        EXPECT_EQ(c.validator->mMessage, c.message);
    }
}

}  // namespace
