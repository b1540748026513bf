// The wrapper's tests over the scripted stand-in libmemclient: an install
// tree of the case's own with the stand-in at lib/mf/libmemclient.so and the
// three install variables exported, and a fresh process per case, since the
// wrapper's state is process-wide.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fake_memclient.h"
#include "support/fresh_process.h"
#include "support/test_ryx_home.h"

namespace ryx::test {

class BmStandIn {
public:
    explicit BmStandIn(const std::string &variant = RYX_FAKE_MEMCLIENT_FULL)
    {
        mHome.Export();
        std::error_code ec;
        std::filesystem::create_directories(LibDir(), ec);
        std::filesystem::copy_file(variant, LibPath(), std::filesystem::copy_options::overwrite_existing, ec);
        Control()->Reset();
        Control()->initDelayMs = 0;
        Control()->mapAddress = nullptr;
        Control()->gatherOut = 0;
    }
    const std::string &Home() const { return mHome.Path(); }
    std::string LibDir() const { return mHome.Path() + "/quarn/24.0.0/linux-x86_64/lib/mf"; }
    std::string LibPath() const { return LibDir() + "/libmemclient.so"; }
    static FakeMemclient *Control() { return FakeMemclientControl(); }

private:
    TestRyxHome mHome;
};

}  // namespace ryx::test
