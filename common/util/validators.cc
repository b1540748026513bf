/*
 * Parses integers and checks configuration values. Each validator's Initialize checks its own
 * bounds, and Validate tests one value, leaving a text in mMessage when it refuses. The base
 * accepts every value type a subclass does not check.
 */
#include "common/util/validators.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <set>
#include <vector>

#include "common/util/functions.h"

namespace ryx::common {
namespace {

std::string Invalid(const std::string &name)
{
    return "Invalid value for <" + name + ">, ";
}

std::string EndBeforeStart(const std::string &name)
{
    return "Failed to initialize validator for <" + name + ">, because end should be bigger than start";
}

template <typename T>
std::string Between(const std::string &name, T start, T end)
{
    return Invalid(name) + "it should be between " + std::to_string(start) + "-" + std::to_string(end);
}

template <typename T, typename... Args>
Ref<Validator> CreateValidator(Args &&...args)
{
    // Create does not call Initialize; a failed allocation yields an empty Ref.
    return Ref<Validator>(new (std::nothrow) T(std::forward<Args>(args)...));
}

}  // namespace

bool RyxStol(const std::string &text, int64_t &out)
{
    // errno is cleared first because strtol sets it only on overflow, and the LONG_MAX/LONG_MIN
    // test below reads it.
    errno = 0;
    char *end = nullptr;
    long value = strtol(text.c_str(), &end, 10);
    out = value;
    // Any trailing text fails, yet out still holds the leading number: "12a" gives false with out
    // set to 12.
    if (end == nullptr || *end != '\0') {
        return false;
    }
    if (value == LONG_MAX || value == LONG_MIN) {
        return errno != ERANGE;
    }
    // strtol returns 0 when it reads nothing, so a 0 counts only for the exact text "0"; "", "00"
    // and "-0" fail.
    if (value == 0) {
        return text == "0";
    }
    return true;
}

// The base overloads accept anything, so a validator refuses only values of the types it
// overrides.
bool Validator::Validate(const std::string &value)
{
    return true;
}

bool Validator::Validate(int32_t value)
{
    return true;
}

bool Validator::Validate(float value)
{
    return true;
}

bool Validator::Validate(int64_t value)
{
    return true;
}

Ref<Validator> VStrNotNull::Create(const std::string &name)
{
    return CreateValidator<VStrNotNull>(name);
}

bool VStrNotNull::Initialize()
{
    return true;
}

bool VStrNotNull::Validate(const std::string &value)
{
    if (!value.empty()) {
        return true;
    }
    mMessage = Invalid(mName) + "it should not be empty";
    return false;
}

Ref<Validator> VIntRange::Create(const std::string &name, const int32_t &start, const int32_t &end)
{
    return CreateValidator<VIntRange>(name, start, end);
}

bool VIntRange::Initialize()
{
    // The int, string-range and array validators need start strictly below end; VLongRange also
    // accepts start equal to end.
    if (mStart < mEnd) {
        return true;
    }
    mMessage = EndBeforeStart(mName);
    return false;
}

bool VIntRange::Validate(int32_t value)
{
    if (value >= mStart && value <= mEnd) {
        return true;
    }
    // A range open at the top reports only its floor: start 1, end INT32_MAX and value 0 give "it
    // should be >= 1".
    if (value < mStart && mEnd == INT32_MAX) {
        mMessage = Invalid(mName) + "it should be >= " + std::to_string(mStart);
    } else {
        mMessage = Between(mName, mStart, mEnd);
    }
    return false;
}

Ref<Validator> VLongRange::Create(const std::string &name, const int64_t &start, const int64_t &end)
{
    return CreateValidator<VLongRange>(name, start, end);
}

bool VLongRange::Initialize()
{
    if (mStart <= mEnd) {
        return true;
    }
    mMessage = EndBeforeStart(mName);
    return false;
}

bool VLongRange::Validate(int64_t value)
{
    if (value >= mStart && value <= mEnd) {
        return true;
    }
    if (value < mStart && mEnd == INT64_MAX) {
        mMessage = Invalid(mName) + "it should be >= " + std::to_string(mStart);
    } else {
        mMessage = Between(mName, mStart, mEnd);
    }
    return false;
}

Ref<Validator> VStrRange::Create(const std::string &name, int32_t start, int32_t end, bool allowEmpty)
{
    return CreateValidator<VStrRange>(name, start, end, allowEmpty);
}

bool VStrRange::Initialize()
{
    if (mStart < mEnd) {
        return true;
    }
    mMessage = EndBeforeStart(mName);
    return false;
}

bool VStrRange::Validate(const std::string &value)
{
    if (mAllowEmpty && value.empty()) {
        return true;
    }
    const std::string rangeLike = Invalid(mName) + "it should be range like 1000-2000";
    size_t dash = value.find('-');
    // The first '-' splits the text, so it may be neither the first nor the last character: "-5",
    // "5-" and "5" are refused.
    if (dash == std::string::npos || dash == 0 || dash + 1 == value.size()) {
        mMessage = rangeLike;
        return false;
    }
    const std::string parts[2] = {value.substr(0, dash), value.substr(dash + 1)};
    int64_t numbers[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        // A part is read by its leading number; only the outcomes -1 and a
        // 0 not written as "0" are refused here.
        (void)RyxStol(parts[i], numbers[i]);
        // "1000x-2000" reads as 1000 and 2000 and passes, while "abc-2000" reads as 0 and is
        // refused.
        if (numbers[i] == -1 || (numbers[i] == 0 && parts[i] != "0")) {
            mMessage = rangeLike;
            return false;
        }
    }
    // With start 1000 and end 2000, "1000-2000" passes and "999-2000" fails with the between
    // message.
    if (numbers[0] < mStart || numbers[1] > mEnd) {
        mMessage = Between(mName, mStart, mEnd);
        return false;
    }
    return true;
}

bool VStrEnum::Initialize()
{
    std::set<std::string> words;
    // Initialize only checks that splitting on "||" yields some word; Validate works on mEnumStr
    // directly.
    SplitStr(mEnumStr, "||", words);
    if (!words.empty()) {
        return true;
    }
    mMessage = "Failed to initialize validator for <" + mName + ">, because enum string is not correct";
    return false;
}

bool VStrEnum::Validate(const std::string &value)
{
    // Padding both sides with "||" matches whole entries only: with "a||bc", "b" is refused
    // because "||b||" is not in "||a||bc||". A value holding "||" could span entries, so it is
    // refused first.
    if (value.find("||") == std::string::npos &&
        ("||" + mEnumStr + "||").find("||" + value + "||") != std::string::npos) {
        return true;
    }
    mMessage = Invalid(mName) + "it should be one of " + mEnumStr;
    return false;
}

bool VStrArray::Initialize()
{
    if (mStart < mEnd) {
        return true;
    }
    mMessage = EndBeforeStart(mName);
    return false;
}

bool VStrArray::Validate(const std::string &value)
{
    if (mAllowEmpty && value.empty()) {
        return true;
    }
    std::vector<std::string> items;
    SplitStr(value, ",", items);
    // The item count must match exactly, then each item must be a whole integer within start..end;
    // "1,x" fails on its second item.
    if (items.size() != mCount) {
        mMessage = Invalid(mName) + "there should be " + std::to_string(mCount) + " items";
        return false;
    }
    for (const auto &item : items) {
        int64_t number = 0;
        if (!RyxStol(item, number)) {
            mMessage = Invalid(mName) + "all items must be integer";
            return false;
        }
        if (number < mStart || number > mEnd) {
            mMessage = Between(mName, mStart, mEnd);
            return false;
        }
    }
    return true;
}

}  // namespace ryx::common
