// The allocation, mapping and data tests on one node: the fabric of
// bmobj_test_util.h run in a fresh process, and small helpers.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "memfabric/vexl/rmem/bmobj_alloc.h"
#include "memfabric/vexl/rmem/bmobj_data.h"
#include "support/log_capture.h"
#include "tests/memfabric/vexl/rmem/bmobj_test_util.h"

namespace ryx::test {

// Starts the node with isolation as given and runs check in a fresh process.
template <typename Check>
void OnBmNode(bool isolated, Check check)
{
    RYX_EXPECT_IN_FRESH_PROCESS([&check, isolated] {
        std::string why = StartBmFabric(isolated);
        return why.empty() ? check() : why;
    });
}

inline const BmMetaHead &RootHead(const BmInnerId &id)
{
    return RootOf(id)->head;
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

inline std::vector<uint8_t> Pattern(uint64_t len, uint64_t seed)
{
    std::vector<uint8_t> v(len);
    for (uint64_t i = 0; i < len; ++i) {
        v[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    }
    return v;
}

}  // namespace ryx::test
