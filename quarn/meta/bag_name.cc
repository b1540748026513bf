/*
 * Builds and parses the name strings and the packed key used for bags and stage attempts.
 */
#include "quarn/meta/bag_name.h"

#include <cerrno>
#include <cstdlib>

#include "common/util/functions.h"

namespace ryx::quarn {

std::string BagNamePrefix(const std::string &name)
{
    // Takes the text before the fifth '_', so a name like "a_b_c_d_e_7" gives "a_b_c_d_e".
    return common::GetStrPrefix(name, '_', 5);
}

bool ParsePartitionId(const std::string &text, int64_t &partition)
{
    const char *begin = text.c_str();
    char *end = nullptr;
    // errno is cleared so that an ERANGE seen below comes from this strtoll call only.
    errno = 0;
    long long value = std::strtoll(begin, &end, 10);
    if (end == begin || *end != '\0' || errno == ERANGE) {
        return false;
    }
    // strtoll returns 0 both for a real zero and for some texts, so only the exact text "0" may
    // yield 0: "00", "+0", "-0" and " 0" all fail.
    if (value == 0 && text != "0") {
        return false;
    }
    // A NUL inside the text ends the number early.
    if (static_cast<size_t>(end - begin) != text.size()) {
        return false;
    }
    partition = value;
    return true;
}

std::string StageAttemptName(const std::string &prefix, uint32_t stageId, uint32_t attempt)
{
    return prefix + "_" + std::to_string(stageId) + "_" + std::to_string(attempt);
}

std::string BagWordKey(uint32_t bagId, uint32_t stageId, uint32_t attempt)
{
    // The low 16 bits of bagId go to the top half; stage and attempt share the low half, with
    // attempt in the lowest 4 bits. Example: bag 3, stage 2, attempt 1 gives 196608 + 32 + 1 =
    // 0x00030021.
    uint32_t word = (bagId & 0xFFFFu) * 65536u + stageId * 16u + attempt;
    std::string key(4, '\0');
    // Highest byte first, so bag 3, stage 2, attempt 1 becomes the bytes 00 03 00 21.
    key[0] = static_cast<char>(word >> 24);
    key[1] = static_cast<char>(word >> 16);
    key[2] = static_cast<char>(word >> 8);
    key[3] = static_cast<char>(word);
    return key;
}

}  // namespace ryx::quarn
