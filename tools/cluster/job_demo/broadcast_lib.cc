/*
 * Loads the broadcast client library at run time and binds its entry points into BroadcastLib,
 * whose Open must succeed before any other member is used. On it sit both sides of a broadcast: a
 * driver starts and registers the application, retrying until the leader treats this node as a
 * fabric node, then creates a variable of fixed-size blocks and fills each through its mapping; an
 * executor starts, fetches the variable, maps and checks each block against the same byte pattern,
 * and later releases the mappings. Each step returns 0, or a nonzero result word with a reason
 * carrying the library's last error.
 */
#include "tools/cluster/job_demo/broadcast_lib.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tools/cluster/job_demo/job_demo.h"

namespace ryx::tools {

namespace {

constexpr uint64_t MIB = 1ULL << 20;
constexpr uint64_t BLOCK_MIB = 4;
constexpr uint64_t PAGE = 4096;
// 256 pages of 4096 bytes make a 1 MiB buffer; BroadcastPattern has exactly that period, since
// adding 2^20 to off adds a multiple of 256 to both of its terms.
constexpr uint64_t PATTERN_PAGES = 256;

std::string Env(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

template <typename F>
bool Bind(void *handle, F &slot, const char *name, std::string *why)
{
    slot = reinterpret_cast<F>(dlsym(handle, name));
    if (slot == nullptr) {
        *why = std::string("libryx_broadcast.so lacks ") + name;
    }
    return slot != nullptr;
}

// what, with the library's last error after it; word, or 1 for a failure
// the library did not report.
uint32_t Failed(const BroadcastLib &lib, uint32_t word, const std::string &what, std::string &why)
{
    std::string error = lib.Error();
    why = what + (error.empty() ? "" : " (" + error + ")");
    // Never 0, so callers can treat any nonzero return as failure even when the library call
    // itself returned 0, as with an Obtain that yields address 0.
    return word != 0 ? word : 1;
}

}  // namespace

bool BroadcastLib::Open(std::string *why)
{
    void *handle = OpenTreeLibrary("libryx_broadcast.so", why);
    // The chain stops at the first missing symbol, so later slots stay null and why names that
    // symbol.
    return handle != nullptr && Bind(handle, Initialize, "BroadcastInitialize", why) &&
           Bind(handle, Uninitialize, "BroadcastUninitialize", why) &&
           Bind(handle, LastError, "BroadcastGetLastErrorMessage", why) &&
           Bind(handle, RegisterApp, "RegisterBroadcastApp", why) &&
           Bind(handle, MarkCompleted, "MarkBroadcastApplicationCompleted", why) &&
           Bind(handle, CreateVar, "CreateBroadcastVar", why) && Bind(handle, DeleteVar, "DeleteBroadcastVar", why) &&
           Bind(handle, CreateBatch, "CreateBroadcastBlockBatch", why) &&
           Bind(handle, FetchBatch, "FetchBroadcastBlockBatch", why) &&
           Bind(handle, Obtain, "ObtainBroadcastBlockAddr", why) &&
           Bind(handle, Release, "ReleaseBroadcastBlockAddr", why);
}

uint32_t BroadcastLib::Start(uint32_t flag)
{
    return Initialize(Env("RYX_HOME").c_str(), Env("RYX_VERSION").c_str(), Env("RYX_BINARY_TYPE").c_str(), flag);
}

std::string BroadcastLib::Error() const
{
    const char *text = LastError();
    return text != nullptr ? text : "";
}

std::vector<uint64_t> BroadcastBlockSizes(uint64_t mib)
{
    std::vector<uint64_t> sizes;
    // Whole blocks of BLOCK_MIB and a short last one: mib 10 gives 4, 4 and 2 MiB, stored in
    // bytes; mib 0 gives no blocks.
    for (uint64_t left = mib; left > 0; left -= std::min(left, BLOCK_MIB)) {
        sizes.push_back(std::min(left, BLOCK_MIB) * MIB);
    }
    return sizes;
}

std::string BroadcastDemoToken()
{
    return Env("RYX_DEMO_TOKEN");
}

BroadcastPages::BroadcastPages() : mPages(PATTERN_PAGES * PAGE)
{
    // Byte i holds the pattern of offset i; with the period equal to the buffer size, the byte for
    // any variable offset is the one at that offset modulo the size.
    for (uint64_t off = 0; off < mPages.size(); ++off) {
        mPages[off] = BroadcastPattern(off);
    }
}

void BroadcastPages::Fill(uint8_t *out, uint64_t off, uint64_t size) const
{
    for (uint64_t done = 0; done < size;) {
        uint64_t at = (off + done) % mPages.size();
        // Each copy stops at a 4096-byte boundary and the buffer is a whole number of pages, so at
        // + n never passes its end: off 5000, size 10000 copies 3192, 4096, then 2712 bytes.
        uint64_t n = std::min(size - done, PAGE - at % PAGE);
        std::memcpy(out + done, &mPages[at], n);
        done += n;
    }
}

uint64_t BroadcastPages::FirstDifference(const uint8_t *bytes, uint64_t off, uint64_t size) const
{
    for (uint64_t done = 0; done < size;) {
        uint64_t at = (off + done) % mPages.size();
        uint64_t n = std::min(size - done, PAGE - at % PAGE);
        // memcmp clears whole chunks fast; only a chunk that differs is scanned byte by byte, and
        // the offset returned counts from the start of the variable.
        if (std::memcmp(bytes + done, &mPages[at], n) != 0) {
            for (uint64_t i = 0; i < n; ++i) {
                if (bytes[done + i] != mPages[at + i]) {
                    return off + done + i;
                }
            }
        }
        done += n;
    }
    return UINT64_MAX;
}

uint32_t StartAsDriver(BroadcastLib &lib, const std::string &app, const std::string &token, std::chrono::seconds wait,
                       std::string &why)
{
    // The leader learns of a node's fabric a moment after the daemon starts:
    // until then a driver there starts outside the fabric.
    auto deadline = std::chrono::steady_clock::now() + wait;
    // Each round starts the library afresh, since an unsupported round ends with Uninitialize; the
    // deadline is checked only after a registration, so a wait of 0 still makes one attempt.
    for (bool supported = false; !supported;) {
        uint32_t word = lib.Start(BROADCAST_DRIVER);
        if (word != 0) {
            return Failed(lib, word, "the driver could not start the library", why);
        }
        word = lib.RegisterApp(app.c_str(), false, token.c_str(), &supported);
        if (word != 0) {
            return Failed(lib, word, "the driver could not register " + app, why);
        }
        if (!supported && std::chrono::steady_clock::now() > deadline) {
            return Failed(lib, 1, "the leader does not know this node as a memory-fabric node", why);
        }
        if (!supported) {
            (void)lib.Uninitialize();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }
    return 0;
}

uint32_t WriteBroadcastVar(BroadcastLib &lib, const std::string &app, uint32_t id, uint64_t mib, std::string &why)
{
    std::vector<uint64_t> sizes = BroadcastBlockSizes(mib);
    const auto count = static_cast<uint32_t>(sizes.size());
    uint32_t word = lib.CreateVar(app.c_str(), id, count);
    if (word != 0) {
        return Failed(lib, word, "the leader did not record variable " + std::to_string(id), why);
    }
    word = lib.CreateBatch(app.c_str(), id, sizes.data(), count);
    if (word != 0) {
        return Failed(lib, word, "the blocks of the variable could not be made", why);
    }
    const BroadcastPages pages;
    // off carries the variable offset across blocks, so block 1 is filled from 4 MiB into the
    // pattern and a reader given blocks out of order finds a difference.
    uint64_t off = 0;
    for (uint32_t block = 0; block < count; ++block) {
        uint64_t addr = 0;
        word = lib.Obtain(app.c_str(), id, block, &addr);
        if (word != 0 || addr == 0) {
            return Failed(lib, word, "the driver could not map block " + std::to_string(block), why);
        }
        pages.Fill(reinterpret_cast<uint8_t *>(addr), off, sizes[block]);
        off += sizes[block];
        // Readers on this node then share the pages with the daemon alone.
        word = lib.Release(app.c_str(), id, block, addr);
        if (word != 0) {
            return Failed(lib, word, "the driver could not unmap block " + std::to_string(block), why);
        }
    }
    return 0;
}

uint32_t StartAsExecutor(BroadcastLib &lib, const std::string &app, const std::string &token, std::string &why)
{
    uint32_t word = lib.Start(BROADCAST_EXECUTOR);
    if (word != 0) {
        return Failed(lib, word, "could not start the library", why);
    }
    bool supported = false;
    word = lib.RegisterApp(app.c_str(), false, token.c_str(), &supported);
    // Unlike the driver, an executor does not retry: an unsupported node fails at once, its word 0
    // turned into 1 by Failed.
    if (word != 0 || !supported) {
        return Failed(lib, word, "could not register " + app, why);
    }
    return 0;
}

uint32_t MapBroadcastVar(BroadcastLib &lib, const std::string &app, uint32_t id, uint64_t mib,
                         const BroadcastPages &pages, std::vector<uint64_t> &addrs, std::string &why)
{
    const std::vector<uint64_t> expected = BroadcastBlockSizes(mib);
    // FetchBatch takes no count, so the buffer is sized from the layout expected for mib; a size
    // that differs from it fails the comparison below.
    std::vector<uint64_t> sizes(expected.size(), 0);
    uint32_t word = lib.FetchBatch(app.c_str(), id, sizes.data());
    if (word != 0) {
        return Failed(lib, word, "could not fetch variable " + std::to_string(id), why);
    }
    if (sizes != expected) {
        return Failed(lib, 1, "the fetched block sizes are not those written", why);
    }
    uint64_t off = 0;
    for (uint32_t block = 0; block < sizes.size(); ++block) {
        uint64_t addr = 0;
        word = lib.Obtain(app.c_str(), id, block, &addr);
        if (word != 0 || addr == 0) {
            return Failed(lib, word, "could not map block " + std::to_string(block), why);
        }
        // The address is kept before its bytes are checked, so after a mismatch the caller still
        // holds every mapped block to release.
        addrs.push_back(addr);
        uint64_t differs = pages.FirstDifference(reinterpret_cast<const uint8_t *>(addr), off, sizes[block]);
        if (differs != UINT64_MAX) {
            return Failed(lib, 1, "byte " + std::to_string(differs) + " of the variable differs from the driver's",
                          why);
        }
        off += sizes[block];
    }
    return 0;
}

uint32_t ReleaseBroadcastVar(BroadcastLib &lib, const std::string &app, uint32_t id, const std::vector<uint64_t> &addrs)
{
    // Block numbers are positions in addrs; the first failure ends the loop, leaving later blocks
    // mapped.
    for (uint32_t block = 0; block < addrs.size(); ++block) {
        uint32_t word = lib.Release(app.c_str(), id, block, addrs[block]);
        if (word != 0) {
            return word;
        }
    }
    return 0;
}

}  // namespace ryx::tools
