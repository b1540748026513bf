// The fake big-memory tree the shuffle server tests share: the binding binds
// its library once per process, so every suite of the binary uses this one.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/util/configuration.h"
#include "quarn/server/big_memory/bm_server_api.h"
#include "support/fake_bm_tree.h"
#include "support/temp_dir.h"

namespace ryx::test {

struct SharedFakeBm {
    SharedFakeBm()
    {
        setenv("RYX_HOME", home.Path().c_str(), 1);
        setenv("RYX_VERSION", "24.0.0", 1);
        setenv("RYX_BINARY_TYPE", "linux-x86_64", 1);
        fake = OpenFakeBm(InstallFakeBm(home.Path(), RYX_FAKE_MEMOBJ));
        initResult = quarn::BmServerInitialize(home.Path().c_str());
        // The registry's defaults; suites set what they need on top.
        const std::string conf = home.Path() + "/empty.conf";
        std::fclose(std::fopen(conf.c_str(), "w"));
        common::Configuration::GetInstance(conf);
    }

    TempDir home;
    FakeBm *fake = nullptr;
    uint32_t initResult = 1;
};

inline SharedFakeBm &GetSharedFakeBm()
{
    static SharedFakeBm shared;
    return shared;
}

// The shared fake with its record of calls cleared; fails the test when the tree did not bind.
inline void ResetSharedFakeBm(FakeBm *&fake)
{
    auto &shared = GetSharedFakeBm();
    fake = shared.fake;
    ASSERT_NE(fake, nullptr);
    ASSERT_EQ(shared.initResult, 0u);
    fake->Reset();
}

}  // namespace ryx::test
