// The shuffle client library as a JVM process loads it: a copy of
// libryx_shuffle under quarn/24.0.0/linux-x86_64/lib/ of an install tree of
// the case's own, opened by full path, its exports bound by name. The
// libraries it links come from the build's library directory
// (LD_LIBRARY_PATH of the test).
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/test_ryx_home.h"

namespace ryx::test {

// The security switches and OpenSSL keys of TestRyxHome, plus the settings
// every client case shares.
inline TestRyxHomeOptions ShuffleTreeOptions(std::vector<std::pair<std::string, std::string>> extra = {})
{
    // Each client case gets the same log level, TCP transport, loopback IP filter and a 3000
    // shuffle_meta timeout.
    TestRyxHomeOptions options;
    options.extraConf = {{"ryx.log.level", "INFO"},
                         {"ryx.quarn.rpc.transport.protocol", "tcp"},
                         {"ryx.quarn.rpc.transport.ipfilter", "127.0.0.1/8"},
                         {"ryx.quarn.rpc.shuffle_meta.timeout", "3000"}};
    // Extra settings are appended after the shared ones and never replace them.
    options.extraConf.insert(options.extraConf.end(), extra.begin(), extra.end());
    return options;
}

// One function pointer per export of the library, each null until Open binds it; dlsym gives no
// type check, so each signature must match the exported function exactly.
struct ShuffleApi {
    uint32_t (*ShuffleInitialize)(const char *, const char *, const char *, uint32_t) = nullptr;
    uint32_t (*ShuffleUninitialize)() = nullptr;
    const char *(*ShuffleGetLastErrorMessage)() = nullptr;
    void (*ShuffleSetArg)(int32_t, const char *) = nullptr;
    int (*RyxShuffleVersion)() = nullptr;
    uint32_t (*RegisterShuffleApp)(const char *, bool, const char *, int32_t *) = nullptr;
    uint32_t (*UnRegisterShuffleApp)(const char *) = nullptr;
    uint32_t (*ShuffleBagBatchCreate)(const char *, const char *, uint32_t, int32_t, uint32_t) = nullptr;
    uint32_t (*ShuffleBagBatchRemove)(const char *, const char *, uint32_t) = nullptr;
    uint32_t (*SetStageShuffleId)(const char *, uint32_t, uint32_t) = nullptr;
    uint32_t (*MarkStagesCompleted)(const char *, const uint32_t *, uint32_t, uint8_t, uint32_t *, int32_t *, uint32_t,
                                    uint32_t) = nullptr;
    uint32_t (*MarkApplicationCompleted)(const char *) = nullptr;
    uint32_t (*MarkStageAllTaskDone)(const char *, uint32_t) = nullptr;
    uint32_t (*MarkWorkerRemoved)(const char *, uint32_t) = nullptr;
    uint32_t (*FindWorkerName)(const char *, uint32_t, const char **, int32_t *) = nullptr;
    uint32_t (*HeartBeat)(const char *, int32_t, const char *, const char *, uint32_t) = nullptr;
    uint32_t (*ShuffleLocalBlobGet)(const char *, const char *, uint64_t, uint32_t, uint32_t, uint64_t *) = nullptr;
    uint32_t (*ShuffleBlobObtainRawAddress)(uint64_t, void **, const char *) = nullptr;
    uint32_t (*ShuffleBlobReleaseRawAddress)(uint64_t, void *) = nullptr;
    uint32_t (*ShuffleLocalBlobCommit)(const char *, uint64_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                       uint8_t, uint32_t, uint32_t *) = nullptr;
    uint32_t (*MapTaskStatusUpdate)(const char *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t) = nullptr;

    // The handle comes from dlopen in Open; tests also use it for lookups outside this struct,
    // such as BmRead.
    void *handle = nullptr;

    template <typename F>
    bool Bind(F &slot, const char *name)
    {
        // dlsym returns a data pointer that is cast to the slot's function type; a missing name
        // leaves the slot null and makes Bind return false.
        slot = reinterpret_cast<F>(dlsym(handle, name));
        return slot != nullptr;
    }

    // Opens the library at path and binds every name; false when one is missing.
    bool Open(const std::string &path)
    {
        // RTLD_NOW resolves every symbol at load, so a missing dependency fails here instead of at
        // the first call; RTLD_LOCAL keeps the library's symbols out of the process-wide
        // namespace.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        // The && chain stops at the first missing name, so every slot after it stays null even
        // when it exists.
        return handle != nullptr && Bind(ShuffleInitialize, "ShuffleInitialize") &&
               Bind(ShuffleUninitialize, "ShuffleUninitialize") &&
               Bind(ShuffleGetLastErrorMessage, "ShuffleGetLastErrorMessage") && Bind(ShuffleSetArg, "ShuffleSetArg") &&
               Bind(RyxShuffleVersion, "RyxShuffleVersion") && Bind(RegisterShuffleApp, "RegisterShuffleApp") &&
               Bind(UnRegisterShuffleApp, "UnRegisterShuffleApp") &&
               Bind(ShuffleBagBatchCreate, "ShuffleBagBatchCreate") &&
               Bind(ShuffleBagBatchRemove, "ShuffleBagBatchRemove") && Bind(SetStageShuffleId, "SetStageShuffleId") &&
               Bind(MarkStagesCompleted, "MarkStagesCompleted") &&
               Bind(MarkApplicationCompleted, "MarkApplicationCompleted") &&
               Bind(MarkStageAllTaskDone, "MarkStageAllTaskDone") && Bind(MarkWorkerRemoved, "MarkWorkerRemoved") &&
               Bind(FindWorkerName, "FindWorkerName") && Bind(HeartBeat, "HeartBeat") &&
               Bind(ShuffleLocalBlobGet, "ShuffleLocalBlobGet") &&
               Bind(ShuffleBlobObtainRawAddress, "ShuffleBlobObtainRawAddress") &&
               Bind(ShuffleBlobReleaseRawAddress, "ShuffleBlobReleaseRawAddress") &&
               Bind(ShuffleLocalBlobCommit, "ShuffleLocalBlobCommit") &&
               Bind(MapTaskStatusUpdate, "MapTaskStatusUpdate");
    }

    std::string LastError() const
    {
        const char *text = ShuffleGetLastErrorMessage();
        return text == nullptr ? "<none>" : text;
    }
};

// A copy of the library in the tree's lib directory; its path.
inline std::string InstallShuffleLib(const std::string &home)
{
    std::string dir = home + "/quarn/24.0.0/linux-x86_64/lib";
    std::error_code ec;
    // The error from create_directories is overwritten by copy_file, so only the copy decides the
    // result; a failed mkdir also makes the copy fail.
    std::filesystem::create_directories(dir, ec);
    std::filesystem::copy_file(RYX_SHUFFLE_LIB, dir + "/libryx_shuffle.so",
                               std::filesystem::copy_options::overwrite_existing, ec);
    // On failure the path is empty, which ShuffleTree::Open treats as failure without calling
    // dlopen.
    return ec ? "" : dir + "/libryx_shuffle.so";
}

// The tree with the library in it, opened.
class ShuffleTree {
public:
    // mHome is declared before mLibPath, so the tree exists by the time the constructor body
    // installs the library into it.
    explicit ShuffleTree(TestRyxHomeOptions options = ShuffleTreeOptions()) : mHome(std::move(options))
    {
        mLibPath = InstallShuffleLib(mHome.Path());
    }
    // Installation happens in the constructor, but loading waits until Open, so a failure to
    // install or bind shows up as false here.
    bool Open() { return !mLibPath.empty() && mApi.Open(mLibPath); }
    const std::string &Home() const { return mHome.Path(); }
    const std::string &LibPath() const { return mLibPath; }
    std::string ConfPath() const { return mHome.ConfPath(); }
    ShuffleApi &Api() { return mApi; }

private:
    TestRyxHome mHome;
    std::string mLibPath;
    ShuffleApi mApi;
};

}  // namespace ryx::test
