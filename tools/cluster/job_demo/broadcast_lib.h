// The broadcast client library of the node's install tree, opened as an
// engine's task opens it and bound by name; the block layout and byte
// pattern the demo's writer and readers share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ryx::tools {

struct BroadcastLib {
    uint32_t (*Initialize)(const char *, const char *, const char *, uint32_t) = nullptr;
    uint32_t (*Uninitialize)() = nullptr;
    const char *(*LastError)() = nullptr;
    uint32_t (*RegisterApp)(const char *, bool, const char *, bool *) = nullptr;
    uint32_t (*MarkCompleted)(const char *) = nullptr;
    uint32_t (*CreateVar)(const char *, uint32_t, uint32_t) = nullptr;
    uint32_t (*DeleteVar)(const char *, uint32_t) = nullptr;
    uint32_t (*CreateBatch)(const char *, uint32_t, const uint64_t *, uint32_t) = nullptr;
    uint32_t (*FetchBatch)(const char *, uint32_t, uint64_t *) = nullptr;
    uint32_t (*Obtain)(const char *, uint32_t, uint32_t, uint64_t *) = nullptr;
    uint32_t (*Release)(const char *, uint32_t, uint32_t, uint64_t) = nullptr;

    // Opens lib/libryx_broadcast.so of RYX_HOME's tree; false with why.
    bool Open(std::string *why);
    // BroadcastInitialize with the node's environment (flag 0 driver, 1 executor).
    uint32_t Start(uint32_t flag);
    // The calling thread's last error, or "" when there is none.
    std::string Error() const;
};

// The variable's blocks: BLOCK_MIB MiB each, the last one the rest.
std::vector<uint64_t> BroadcastBlockSizes(uint64_t mib);

// The byte at offset off of the whole variable, so a misplaced block shows.
inline uint8_t BroadcastPattern(uint64_t off)
{
    return static_cast<uint8_t>((off * 131 + (off >> 12) * 7) & 0xFF);
}

// The namespace token the demo's processes share (RYX_DEMO_TOKEN, given by
// the environment so it shows in no command line).
std::string BroadcastDemoToken();

}  // namespace ryx::tools
