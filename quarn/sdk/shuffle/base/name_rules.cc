/*
 * Explains why a task key or bag name would be misread by the servers that parse it, and returns
 * an empty string when the name passes.
 */
#include "quarn/sdk/shuffle/base/name_rules.h"

#include <cstdint>

#include "common/util/task_key.h"

namespace ryx::quarn {

namespace {

constexpr size_t SHUFFLE_ID_AFTER = 4;   // the shuffle id follows the 4th "_"
constexpr size_t APP_PREFIX_LENGTH = 6;  // "Spark_"
constexpr size_t APP_ENDS_AT = 4;        // the application ends at the 4th "_"

// Position of the n-th "_" (from 1), or npos.
size_t NthUnderscore(const std::string &text, size_t n)
{
    // For example, "a_b_c" with n = 2 finds index 1 and then index 3; when there are too few
    // underscores, the result is npos.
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

}  // namespace

std::string TaskKeyProblem(const std::string &taskKey)
{
    const std::string rule =
        "the shuffle server reads the shuffle id of task key " + taskKey + " between its 4th and 5th \"_\"";
    // Five underscores are needed so that a field exists between the 4th and the 5th; the count is
    // shown in the message.
    if (Underscores(taskKey) < SHUFFLE_ID_AFTER + 1) {
        return rule + ", and the key has only " + std::to_string(Underscores(taskKey)) + " \"_\"";
    }
    uint32_t shuffleId = 0;
    if (common::ParseShuffleIdFromTaskName(taskKey, shuffleId)) {
        return "";
    }
    // The key has enough underscores but its field does not parse, so the message quotes the field
    // as found.
    const std::string field = common::ShuffleIdField(taskKey);
    return rule + ", and finds \"" + field + "\", not a decimal number up to 4294967295 without leading zeros";
}

std::string BagNameProblem(const std::string &bagName, const std::string &ns)
{
    size_t end = NthUnderscore(bagName, APP_ENDS_AT);
    // The application runs from index 6 up to the 4th underscore; for example, "Spark_my_app_7_x"
    // gives "my_app_7". With fewer than four underscores, or the 4th at index 6 or earlier, it is
    // empty.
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
