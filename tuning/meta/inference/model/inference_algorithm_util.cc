/*
 * Converts the text values of a parameter map into typed values. Both numeric readers follow the
 * same steps: clear errno, then parse with the C library. They refuse text with no leading number
 * or an out-of-range magnitude, and only then write out and test the bounds.
 */
#include "tuning/meta/inference/model/inference_algorithm_util.h"

#include <cerrno>
#include <cstdlib>

#include "common/util/functions.h"
#include "common/util/log_line.h"

namespace ryx::tuning {

namespace {

// Built from a float literal, so it is the float nearest 1e-6 widened to double, not the double
// 1e-6.
constexpr double RANGE_EPSILON = static_cast<double>(1e-6f);

// The value of a runtime parameter; null (logged) when it is absent.
const std::string *RuntimeParam(const InferenceAlgorithmUtil::ParamMap &params, const std::string &key)
{
    auto found = params.find(key);
    if (found == params.end()) {
        RYX_LOG_ERROR("Runtime param " << key << " not found in infer input");
        return nullptr;
    }
    return &found->second;
}

}  // namespace

int InferenceAlgorithmUtil::ParseDouble(const std::string &text, double &out, double min, double max)
{
    // Cleared first so an ERANGE left by an earlier call is not taken as this parse's failure.
    errno = 0;
    char *end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // Only an empty parse is refused: trailing text is ignored, so "12abc" gives 12.
    if (end == text.c_str() || errno == ERANGE) {
        return 1;
    }
    out = value;
    // Written so that "nan", for which both tests are false, passes.
    if (value - min < RANGE_EPSILON || max - value < RANGE_EPSILON) {
        // With min 0 and max 1, the value 1.0 lands here since max - value is 0; the value 0.5
        // returns 0.
        return 2;
    }
    return 0;
}

int InferenceAlgorithmUtil::GetDoubleParam(const ParamMap &params, const std::string &key, double &out, double min,
                                           double max)
{
    const std::string *found = RuntimeParam(params, key);
    if (found == nullptr) {
        return 1;
    }
    int parsed = ParseDouble(*found, out, min, max);
    if (parsed == 1) {
        RYX_LOG_ERROR("Incorrect type to convert , param is: " << *found << " target type is double ");
    } else if (parsed == 2) {
        RYX_LOG_WARN("variable " << key << " is not in threshold [" << min << ", " << max << "]");
    }
    // Folds the out-of-range 2 into 1; out still holds the parsed value in that case.
    return parsed == 0 ? 0 : 1;
}

int InferenceAlgorithmUtil::GetInt64Param(const ParamMap &params, const std::string &key, int64_t &out, int64_t min,
                                          int64_t max)
{
    const std::string *found = RuntimeParam(params, key);
    if (found == nullptr) {
        return 1;
    }
    const std::string &text = *found;
    errno = 0;
    char *end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE) {
        RYX_LOG_ERROR("Incorrect type to convert , param is: " << text << " target type is int64_t");
        return 1;
    }
    out = static_cast<int64_t>(value);
    // Bounds are inclusive here, unlike the double reader, and out keeps the value even when it is
    // refused.
    if (out < min || out > max) {
        RYX_LOG_WARN("variable " << key << " is not in threshold [" << min << ", " << max << "]");
        return 1;
    }
    return 0;
}

int InferenceAlgorithmUtil::GetStringVectorParam(const ParamMap &params, const std::string &key,
                                                 std::vector<std::string> &out)
{
    auto found = params.find(key);
    if (found == params.end()) {
        RYX_LOG_ERROR("Param " << key << " not found.");
        return 1;
    }
    try {
        // Split into a local first and swapped in, so out changes only when splitting succeeds.
        std::vector<std::string> items = common::SplitString(found->second, ';');
        out.swap(items);
    } catch (...) {
        RYX_LOG_ERROR("Incorrect vector type to convert , key is: " << key << " type is String vector");
        return 1;
    }
    return 0;
}

}  // namespace ryx::tuning
