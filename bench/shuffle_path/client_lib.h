// libryx_shuffle as an engine's task loads it: from lib/ of the node's
// install tree (RYX_HOME, RYX_VERSION, RYX_BINARY_TYPE of the node's
// environment), opened by full path, the calls the benchmark makes bound by
// name.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "quarn/sdk/shuffle/base/read_records.h"

namespace ryx::bench::shuffle {

// Every call slot stays null until Open binds it, and Start runs Open first, so call through the
// slots only after Open or Start has returned "".
struct ClientLib {
    uint32_t (*Initialize)(const char *, const char *, const char *, uint32_t) = nullptr;
    const char *(*LastErrorText)() = nullptr;
    void (*SetArg)(int32_t, const char *) = nullptr;
    // Start passes its node argument's address as the last parameter, so the library's answer
    // lands in the caller's variable.
    uint32_t (*RegisterApp)(const char *, bool, const char *, int32_t *) = nullptr;
    uint32_t (*BagBatchCreate)(const char *, const char *, uint32_t, int32_t, uint32_t) = nullptr;
    uint32_t (*BagBatchRemove)(const char *, const char *, uint32_t) = nullptr;
    uint32_t (*StageAllTaskDone)(const char *, uint32_t) = nullptr;
    uint32_t (*LocalBlobGet)(const char *, const char *, uint64_t, uint32_t, uint32_t, uint64_t *) = nullptr;
    uint32_t (*ObtainRawAddress)(uint64_t, void **, const char *) = nullptr;
    uint32_t (*ReleaseRawAddress)(uint64_t, void *) = nullptr;
    uint32_t (*LocalBlobCommit)(const char *, uint64_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t,
                                uint32_t, uint32_t *) = nullptr;
    uint32_t (*ReadSizesGet)(const char *, uint64_t *, FetchParameters *, ryx::quarn::ShuffleMapTaskInfo *) = nullptr;
    uint32_t (*ReadStart)(const char *, uint32_t) = nullptr;
    uint32_t (*ReadOneBlob)(const char *, StreamReadResult *) = nullptr;
    uint32_t (*ReadFlush)(const char *, uint64_t) = nullptr;
    uint32_t (*ReadStop)(const char *, uint32_t *) = nullptr;

    // The library of the node's tree with every call bound; "" or why not.
    std::string Open()
    {
        // Each unset variable reads as "", so the path is still formed. With RYX_HOME=H,
        // RYX_VERSION=V and RYX_BINARY_TYPE=T it is H/quarn/V/T/lib/libryx_shuffle.so.
        std::string path =
            Env("RYX_HOME") + "/quarn/" + Env("RYX_VERSION") + "/" + Env("RYX_BINARY_TYPE") + "/lib/libryx_shuffle.so";
        // RTLD_NOW resolves the library's symbols at load, so an unresolved dependency fails here
        // rather than at the first call. RTLD_LOCAL keeps its symbols out of the global lookup.
        mHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (mHandle == nullptr) {
            const char *text = dlerror();
            return "cannot open " + path + ": " + (text != nullptr ? text : "?");
        }
        // The && chain stops at the first name dlsym cannot find, leaving that slot and every
        // later one null. The message does not say which name was missing.
        bool bound = Bind(Initialize, "ShuffleInitialize") && Bind(LastErrorText, "ShuffleGetLastErrorMessage") &&
                     Bind(SetArg, "ShuffleSetArg") && Bind(RegisterApp, "RegisterShuffleApp") &&
                     Bind(BagBatchCreate, "ShuffleBagBatchCreate") && Bind(BagBatchRemove, "ShuffleBagBatchRemove") &&
                     Bind(StageAllTaskDone, "MarkStageAllTaskDone") && Bind(LocalBlobGet, "ShuffleLocalBlobGet") &&
                     Bind(ObtainRawAddress, "ShuffleBlobObtainRawAddress") &&
                     Bind(ReleaseRawAddress, "ShuffleBlobReleaseRawAddress") &&
                     Bind(LocalBlobCommit, "ShuffleLocalBlobCommit") &&
                     Bind(ReadSizesGet, "ShuffleStreamReadSizesGet") && Bind(ReadStart, "ShuffleStreamReadStart") &&
                     Bind(ReadOneBlob, "ShuffleStreamReadGatherOneBlob") &&
                     Bind(ReadFlush, "ShuffleStreamReadGatherFlush") && Bind(ReadStop, "ShuffleStreamReadStop");
        return bound ? "" : "a call is missing from " + path;
    }

    // Initialised as an executor of the node, the application registered; "" or why not.
    std::string Start(const std::string &ns, const std::string &token, int32_t &node)
    {
        std::string why = Open();
        if (!why.empty()) {
            return why;
        }
        // Initialize gets the same three environment values that located the library. Any nonzero
        // return counts as failure, and the library's own text is added to the message.
        if (Initialize(Env("RYX_HOME").c_str(), Env("RYX_VERSION").c_str(), Env("RYX_BINARY_TYPE").c_str(), 1) != 0) {
            return "initialize: " + LastError();
        }
        SetArg(0, "zstd");
        // node is written only through this call; on failure the message carries the library's
        // last error.
        if (RegisterApp(ns.c_str(), false, token.c_str(), &node) != 0) {
            return "register: " + LastError();
        }
        return "";
    }

    std::string LastError() const
    {
        const char *text = LastErrorText();
        return text == nullptr ? "<none>" : text;
    }

    // Returns "" for an unset variable, never null.
    static std::string Env(const char *name)
    {
        const char *value = std::getenv(name);
        return value != nullptr ? value : "";
    }

private:
    // F is the slot's own function-pointer type, so dlsym's void pointer is cast straight to it. A
    // name the library lacks leaves the slot null and returns false.
    template <typename F>
    bool Bind(F &slot, const char *name)
    {
        slot = reinterpret_cast<F>(dlsym(mHandle, name));
        return slot != nullptr;
    }

    // Null until dlopen succeeds in Open.
    void *mHandle = nullptr;
};

}  // namespace ryx::bench::shuffle
