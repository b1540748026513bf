// The object service on one node in local mode (node 0) over a sparse pool,
// for the allocation, mapping and data tests. Every start is process-wide,
// so each check runs in a fresh copy of the test binary.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "memfabric/common/mf_config_settings.h"
#include "memfabric/gtm/spa/gva/gva.h"
#include "memfabric/gtm/spa/lva/lva_region.h"
#include "memfabric/platform/adapter/compute/mf_module.h"
#include "memfabric/vexl/rmem/bmobj_alloc.h"
#include "memfabric/vexl/rmem/bmobj_data.h"
#include "memfabric/vexl/rmem/bmobj_ns.h"
#include "support/fresh_process.h"
#include "support/log_capture.h"
#include "tests/memfabric/gtm/spa/lva/lva_test_util.h"

namespace ryx::test {

// Starts the node with isolation as given and runs check in a fresh process.
template <typename Check>
void OnBmNode(bool isolated, Check check)
{
    RYX_EXPECT_IN_FRESH_PROCESS([&check, isolated] {
        MF_SetInitFlags(MF_INIT_FLAG_LOCAL_MODE);
        MfConfigSettingsForTest()->isolated = isolated ? 1 : 0;
        if (StartPool(50 * GiB) != 0) {
            return std::string("pool not started\n");
        }
        if (NsMetaInit() != 0) {
            return std::string("namespaces not started\n");
        }
        return check();
    });
}

inline uint64_t PoolInUse()
{
    uint64_t total = 0;
    uint64_t used = 0;
    (void)LvaGetCapacity(0, 255, &total, &used);
    return used;
}

inline const BmMetaHead &RootHead(const BmInnerId &id)
{
    return BmMetaZoneOf(&id.root)->head;
}

inline bool LogHas(LogCapture &log, const std::string &text)
{
    for (const auto &line : log.Texts()) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Polls cond until it holds or limitMs passed.
template <typename Cond>
bool Eventually(Cond cond, int limitMs = 20000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline uint8_t PatternByte(uint64_t i, uint64_t seed)
{
    return static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
}

inline std::vector<uint8_t> Pattern(uint64_t len, uint64_t seed)
{
    std::vector<uint8_t> v(len);
    for (uint64_t i = 0; i < len; ++i) {
        v[i] = PatternByte(i, seed);
    }
    return v;
}

}  // namespace ryx::test
