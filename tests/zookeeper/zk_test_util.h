// Shared pieces of the libzkglue tests.
#pragma once

#include <dlfcn.h>

#include <fstream>
#include <string>

#include "fake_zk_client.h"
#include "support/zk_test_env.h"
#include "zookeeper/zkglue.h"

namespace ryx::test {

constexpr const char *kZkFixtureDir = RYX_ZK_FIXTURE_DIR;
constexpr const char *kZkFakeFullDir = RYX_ZK_FAKE_FULL_DIR;
constexpr const char *kZkFakeNoWgetDir = RYX_ZK_FAKE_NO_WGET_DIR;
constexpr int kYlogErrorLevel = 4;

// Calls of one fake client function so far; -1 when no fake is loaded.
inline int FakeCalls(int index)
{
    void *lib = g_handleZkMt;
    auto calls = lib != nullptr ? reinterpret_cast<FakeZkCallsFn>(dlsym(lib, "FakeZkCalls")) : nullptr;
    return calls != nullptr ? calls(index) : -1;
}

inline void WriteTextFile(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

}  // namespace ryx::test
