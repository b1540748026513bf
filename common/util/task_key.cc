/*
 * Extracts and checks the shuffle id field of a task key by counting underscores. FieldStart finds
 * where the field begins, ShuffleIdField cuts it out, and ParseShuffleIdFromTaskName also demands
 * a closing underscore and a plain decimal value.
 */
#include "common/util/task_key.h"

#include <limits>

namespace ryx::common {

namespace {

constexpr int SHUFFLE_ID_AFTER = 4;  // the shuffle id follows the 4th "_"
constexpr size_t SHUFFLE_ID_DIGITS = 10;

// Position just past the 4th "_", or npos.
size_t FieldStart(const std::string &taskKey)
{
    size_t pos = 0;
    for (int seen = 0; seen < SHUFFLE_ID_AFTER; ++seen) {
        pos = taskKey.find('_', pos);
        if (pos == std::string::npos) {
            return pos;
        }
        // Steps past the '_' just found, so the next search starts after it; for
        // "Spark_a_b_c_42_9" the loop ends at index 12, the "4".
        ++pos;
    }
    return pos;
}

}  // namespace

std::string ShuffleIdField(const std::string &taskKey)
{
    size_t start = FieldStart(taskKey);
    if (start == std::string::npos) {
        return std::string();
    }
    size_t end = taskKey.find('_', start);
    return taskKey.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool ParseShuffleIdFromTaskName(const std::string &taskKey, uint32_t &shuffleId)
{
    size_t start = FieldStart(taskKey);
    if (start == std::string::npos || taskKey.find('_', start) == std::string::npos) {
        return false;
    }
    const std::string text = ShuffleIdField(taskKey);
    // At most ten digits keep value well below 2^64 in the loop; the range check below then caps
    // it at 4294967295.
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
    if (value > std::numeric_limits<uint32_t>::max()) {
        return false;
    }
    shuffleId = static_cast<uint32_t>(value);
    return true;
}

}  // namespace ryx::common
