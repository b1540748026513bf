// Reads a key=value file into an ordered list of pairs, expanding the
// install-tree placeholders in values from the process environment. Knows
// nothing of keys or types; the registry converts and checks the pairs.
//
// Format: lines trimmed of spaces (tabs and CR stay); empty lines, lines
// starting with '#' and lines without '=' are skipped; key and value are
// split at the first '=' and trimmed; an empty key is skipped. A key given
// twice keeps its first position and takes the later value.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ryx::common {

class KVParser {
public:
    KVParser() = default;
    ~KVParser();
    KVParser(const KVParser &) = delete;
    KVParser &operator=(const KVParser &) = delete;

    // Adds the pairs of the file. False without a message for a path of
    // 4096 characters or more or one that does not resolve; false with
    // "File <path> doesn't exist" on standard output when it cannot be
    // opened, and with a line naming the file when it is not a regular file,
    // a read fails or a line is over 64 KiB; false when a pair cannot be
    // stored (pairs read so far stay).
    bool FromFile(const std::string &path);

    // Replaces key's value in place or appends a new pair. False only when
    // memory is short.
    bool SetItem(const std::string &key, const std::string &value);
    // False (value untouched) when key is absent.
    bool GetItem(const std::string &key, std::string &value);
    // Copies the pair at position; outputs untouched past the end.
    void GetI(uint32_t position, std::string &key, std::string &value);
    uint32_t Size();
    // "key = value" lines on standard output, in position order.
    void Dump();

    // Replaces the first "${RYX_HOME}", "${RYX_BINARY_TYPE}" and
    // "${RYX_VERSION}" in value, in that order, by the set variables.
    static std::string ExpandPlaceholders(const std::string &value);

private:
    // Applies the format rules to one line; false when its pair cannot be stored.
    bool AddLine(std::string &line);

    using Item = std::pair<std::string, std::string>;

    std::map<std::string, uint32_t> mIndex;
    std::vector<std::unique_ptr<Item>> mItems;
    std::mutex mMutex;
};

}  // namespace ryx::common
