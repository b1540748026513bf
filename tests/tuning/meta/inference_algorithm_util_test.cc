// Typed reads of inference inputs: conversion, range, and what a refusal
// leaves in the output.
#include <cmath>

#include "support/log_capture.h"
#include "tuning/meta/inference/model/inference_algorithm_util.h"
#include <gtest/gtest.h>

namespace ryx::tuning {
namespace {

// An out value no case produces, so finding it afterwards shows the read stored nothing.
constexpr double UNTOUCHED = -7.5;

TEST(InferenceAlgorithmUtil, DoubleReads)
{
    struct Case {
        std::string text;
        int result;
        double out;  // UNTOUCHED: not stored
        std::string line;
    };
    // "0" is stored yet fails the range check with result 1, so a range refusal still writes out.
    // "12abc" reads its leading 12, and "nan" is accepted. "1e400" overflows a double and is
    // refused before storing.
    const std::vector<Case> cases = {
        {"0", 1, 0, "variable k is not in threshold [0, 1e+15]"},
        {"0.000001", 0, 0.000001, ""},
        {"nan", 0, NAN, ""},
        {"12abc", 0, 12, ""},
        {"abc", 1, UNTOUCHED, "Incorrect type to convert , param is: abc target type is double "},
        {"1e400", 1, UNTOUCHED, "Incorrect type to convert , param is: 1e400 target type is double "},
    };
    for (const auto &c : cases) {
        test::LogCapture log;
        double out = UNTOUCHED;
        EXPECT_EQ(InferenceAlgorithmUtil::GetDoubleParam({{"k", c.text}}, "k", out, 0, 1e15), c.result) << c.text;
        // NaN never equals itself, so it is checked with isnan.
        if (std::isnan(c.out)) {
            EXPECT_TRUE(std::isnan(out)) << c.text;
        } else {
            EXPECT_EQ(out, c.out) << c.text;
        }
        if (!c.line.empty()) {
            EXPECT_TRUE(log.HasLineEndingWith(c.line)) << c.text;
        }
    }
}

TEST(InferenceAlgorithmUtil, Int64Reads)
{
    struct Case {
        std::string text;
        int64_t min;
        int64_t max;
        int result;
        int64_t out;
        std::string line;
    };
    const int64_t untouched = -99;
    // "6" is stored even though it is over the maximum of 5. Leading space, a plus sign and
    // trailing text are accepted (" +42x" gives 42). "9223372036854775808" is one past the int64
    // maximum and is refused without storing.
    const std::vector<Case> cases = {
        {"-1", -1, 5, 0, -1, ""},
        {"6", -1, 5, 1, 6, "variable k is not in threshold [-1, 5]"},
        {"3000000000", -1, 1000000000000000, 0, 3000000000, ""},
        {" +42x", 0, 100, 0, 42, ""},
        {"9223372036854775808", -1, 5, 1, untouched,
         "Incorrect type to convert , param is: 9223372036854775808 target type is int64_t"},
        {"x1", -1, 5, 1, untouched, "Incorrect type to convert , param is: x1 target type is int64_t"},
    };
    for (const auto &c : cases) {
        test::LogCapture log;
        int64_t out = untouched;
        EXPECT_EQ(InferenceAlgorithmUtil::GetInt64Param({{"k", c.text}}, "k", out, c.min, c.max), c.result) << c.text;
        EXPECT_EQ(out, c.out) << c.text;
        if (!c.line.empty()) {
            EXPECT_TRUE(log.HasLineEndingWith(c.line)) << c.text;
        }
    }
}

TEST(InferenceAlgorithmUtil, ListReadsAndMissingKeys)
{
    std::vector<std::string> out = {"old"};
    // The list is split on ';' and each piece is trimmed. Empty pieces between separators stay,
    // but the trailing empty piece is dropped, giving a, b, "", c.
    EXPECT_EQ(InferenceAlgorithmUtil::GetStringVectorParam({{"k", " a ; b;;c;"}}, "k", out), 0);
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "", "c"}));
    // Empty text gives an empty list, replacing the old contents.
    EXPECT_EQ(InferenceAlgorithmUtil::GetStringVectorParam({{"k", ""}}, "k", out), 0);
    EXPECT_TRUE(out.empty());

    test::LogCapture log;
    out = {"old"};
    double d = UNTOUCHED;
    int64_t n = -99;
    // A missing key returns 1 from all three reads and leaves every output unchanged. The two log
    // lines differ by caller.
    EXPECT_EQ(InferenceAlgorithmUtil::GetStringVectorParam({}, "k", out), 1);
    EXPECT_EQ(InferenceAlgorithmUtil::GetDoubleParam({}, "k", d, 0, 1), 1);
    EXPECT_EQ(InferenceAlgorithmUtil::GetInt64Param({}, "k", n, 0, 1), 1);
    EXPECT_EQ(out, std::vector<std::string>{"old"});
    EXPECT_EQ(d, UNTOUCHED);
    EXPECT_EQ(n, -99);
    EXPECT_TRUE(log.HasLineEndingWith("Param k not found."));
    EXPECT_TRUE(log.HasLineEndingWith("Runtime param k not found in infer input"));
}

}  // namespace
}  // namespace ryx::tuning
