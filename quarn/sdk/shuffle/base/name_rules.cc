#include "quarn/sdk/shuffle/base/name_rules.h"

#include <cstdint>

namespace ryx::quarn {

namespace {

constexpr size_t SHUFFLE_ID_AFTER = 4;    // the shuffle id follows the 4th "_"
constexpr size_t SHUFFLE_ID_DIGITS = 10;  // 4294967295
constexpr uint64_t SHUFFLE_ID_MAX = 4294967295ULL;
constexpr size_t APP_PREFIX_LENGTH = 6;  // "Spark_"
constexpr size_t APP_ENDS_AT = 4;        // the application ends at the 4th "_"

// Position of the n-th "_" (from 1), or npos.
size_t NthUnderscore(const std::string &text, size_t n)
{
    size_t at = std::string::npos;
    for (size_t seen = 0; seen < n; ++seen) {
        at = text.find('_', at == std::string::npos ? 0 : at + 1);
        if (at == std::string::npos) {
            break;
        }
    }
    return at;
}

size_t Underscores(const std::string &text)
{
    size_t count = 0;
    for (char c : text) {
        count += c == '_' ? 1 : 0;
    }
    return count;
}

bool IsShuffleId(const std::string &text)
{
    if (text.empty() || text.size() > SHUFFLE_ID_DIGITS || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value <= SHUFFLE_ID_MAX;
}

}  // namespace

std::string TaskKeyProblem(const std::string &taskKey)
{
    const std::string rule =
        "the shuffle server reads the shuffle id of task key " + taskKey + " between its 4th and 5th \"_\"";
    if (Underscores(taskKey) < SHUFFLE_ID_AFTER + 1) {
        return rule + ", and the key has only " + std::to_string(Underscores(taskKey)) + " \"_\"";
    }
    size_t start = NthUnderscore(taskKey, SHUFFLE_ID_AFTER) + 1;
    std::string field = taskKey.substr(start, NthUnderscore(taskKey, SHUFFLE_ID_AFTER + 1) - start);
    if (IsShuffleId(field)) {
        return "";
    }
    return rule + ", and finds \"" + field + "\", not a decimal number up to 4294967295 without leading zeros";
}

std::string BagNameProblem(const std::string &bagName, const std::string &ns)
{
    size_t end = NthUnderscore(bagName, APP_ENDS_AT);
    std::string app = end == std::string::npos || end <= APP_PREFIX_LENGTH
                          ? std::string()
                          : bagName.substr(APP_PREFIX_LENGTH, end - APP_PREFIX_LENGTH);
    if (app == ns) {
        return "";
    }
    const std::string where = " after its first 6 characters, up to its 4th \"_\", as \"";
    return "the metadata leader reads the application of bag " + bagName + where + app + "\", not " + ns;
}

}  // namespace ryx::quarn
