// A throw-away install tree (RYX_HOME) holding the tests' fake big-memory
// library, bound by the daemon's binding and answering 0 at once, with the
// registry loaded from an empty file. For benchmarks of daemon parts over
// the fake fabric; needs RYX_FAKE_MEMOBJ and RYX_FAKE_MEMWEAVE.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/util/configuration.h"
#include "quarn/server/big_memory/bm_server_api.h"
#include "support/fake_bm_tree.h"

namespace ryx::bench {

// The tree under /tmp/<prefix>.XXXXXX into home; null (after a message)
// when the tree or the binding cannot be set up.
inline FakeBm *BindQuietFakeBm(const std::string &prefix, std::string &home)
{
    std::string pattern = "/tmp/" + prefix + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        return nullptr;
    }
    home = pattern;
    setenv("RYX_HOME", home.c_str(), 1);
    setenv("RYX_VERSION", "24.0.0", 1);
    setenv("RYX_BINARY_TYPE", "linux-x86_64", 1);
    FakeBm *fake = ryx::test::OpenFakeBm(ryx::test::InstallFakeBm(home, RYX_FAKE_MEMOBJ));
    if (fake == nullptr || quarn::BmServerInitialize(home.c_str()) != 0) {
        std::fprintf(stderr, "cannot load the fake big-memory library\n");
        return nullptr;
    }
    fake->record.store(false);
    const std::string conf = home + "/empty.conf";
    std::fclose(std::fopen(conf.c_str(), "w"));
    common::Configuration::GetInstance(conf);
    return fake;
}

}  // namespace ryx::bench
