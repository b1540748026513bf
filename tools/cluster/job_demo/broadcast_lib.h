// The broadcast client library of the node's install tree, opened as an
// engine's task opens it and bound by name; the block layout, the byte
// pattern and the driver's and executors' steps that the demo's writer and
// readers share with the benchmarks that run them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ryx::tools {

// BroadcastInitialize's flag.
constexpr uint32_t BROADCAST_DRIVER = 0;
constexpr uint32_t BROADCAST_EXECUTOR = 1;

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

// The pattern a page at a time: it repeats every 256 pages of 4 KiB, so
// writers fill and readers compare with memcpy and memcmp at memory speed.
class BroadcastPages {
public:
    BroadcastPages();
    // The variable's bytes [off, off + size) into out.
    void Fill(uint8_t *out, uint64_t off, uint64_t size) const;
    // The offset in the variable of the first of bytes [off, off + size)
    // that differs from the pattern; UINT64_MAX when none does.
    uint64_t FirstDifference(const uint8_t *bytes, uint64_t off, uint64_t size) const;

private:
    std::vector<uint8_t> mPages;
};

// As the engine's driver starts: the library initialised as a driver and the
// application registered, waiting up to wait for the leader to know this
// node as a fabric node; 0 or the result word, with why.
uint32_t StartAsDriver(BroadcastLib &lib, const std::string &app, const std::string &token, std::chrono::seconds wait,
                       std::string &why);
// One mib MiB variable (BroadcastBlockSizes) recorded at the leader, its
// blocks made in this node's fabric and filled once through the driver's
// mappings, each released after; 0 or the result word, with why.
uint32_t WriteBroadcastVar(BroadcastLib &lib, const std::string &app, uint32_t id, uint64_t mib, std::string &why);
// As an executor starts: the library initialised as an executor and the
// application registered; 0 or the result word, with why.
uint32_t StartAsExecutor(BroadcastLib &lib, const std::string &app, const std::string &token, std::string &why);
// An executor's read of the variable: fetched through the node's shuffle
// server, every block mapped (addrs, to release) and every byte compared
// with the pattern; 0 or the result word, with why.
uint32_t MapBroadcastVar(BroadcastLib &lib, const std::string &app, uint32_t id, uint64_t mib,
                         const BroadcastPages &pages, std::vector<uint64_t> &addrs, std::string &why);
// Releases what MapBroadcastVar mapped; 0 or the first failure's result word.
uint32_t ReleaseBroadcastVar(BroadcastLib &lib, const std::string &app, uint32_t id,
                             const std::vector<uint64_t> &addrs);

// The namespace token the demo's processes share (RYX_DEMO_TOKEN, given by
// the environment so it shows in no command line).
std::string BroadcastDemoToken();

}  // namespace ryx::tools
