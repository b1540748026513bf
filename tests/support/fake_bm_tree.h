// Puts a fake libmemobj and its libmemweave where the binding looks for
// them, and opens it first so the test holds the same handle (and control
// record) as the binding.
#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "support/fake_bm.h"

namespace ryx::test {

inline std::string FakeBmLibDir(const std::string &home)
{
    return home + "/quarn/24.0.0/linux-x86_64/lib/mf";
}

// Copies the pair into the tree; returns the libmemobj path, "" on failure.
inline std::string InstallFakeBm(const std::string &home, const char *memobj)
{
    std::error_code ec;
    std::string dir = FakeBmLibDir(home);
    std::filesystem::create_directories(dir, ec);
    std::filesystem::copy_file(memobj, dir + "/libmemobj.so", std::filesystem::copy_options::overwrite_existing, ec);
    std::filesystem::copy_file(RYX_FAKE_MEMWEAVE, dir + "/libmemweave.so",
                               std::filesystem::copy_options::overwrite_existing, ec);
    return ec ? "" : dir + "/libmemobj.so";
}

// The control record reached through the opened library; null on failure.
inline FakeBm *OpenFakeBm(const std::string &path)
{
    void *handle = dlopen(path.c_str(), RTLD_NOW);
    if (handle == nullptr) {
        return nullptr;
    }
    auto control = reinterpret_cast<FakeBmControl_t>(dlsym(handle, "FakeBmControl"));
    return control == nullptr ? nullptr : control();
}

}  // namespace ryx::test
