// The exports of libryx_broadcast, bound by name from a library opened by
// path with RTLD_LOCAL, as a JVM process loads it.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ryx::test {

// One function pointer per export of the library, each null until Open binds it.
struct BroadcastApi {
    uint32_t (*BroadcastInitialize)(const char *, const char *, const char *, uint32_t) = nullptr;
    uint32_t (*BroadcastUninitialize)() = nullptr;
    const char *(*BroadcastGetLastErrorMessage)() = nullptr;
    int (*RyxBroadcastVersion)() = nullptr;
    uint32_t (*RegisterBroadcastApp)(const char *, bool, const char *, bool *) = nullptr;
    uint32_t (*UnRegisterBroadcastApp)(const char *) = nullptr;
    uint32_t (*MarkBroadcastApplicationCompleted)(const char *) = nullptr;
    uint32_t (*HeartBeat)(const char *, int32_t, const char *, const char *, uint32_t) = nullptr;
    uint32_t (*CreateBroadcastVar)(const char *, uint32_t, uint32_t) = nullptr;
    uint32_t (*DeleteBroadcastVar)(const char *, uint32_t) = nullptr;
    uint32_t (*CreateBroadcastBlockBatch)(const char *, uint32_t, const uint64_t *, uint32_t) = nullptr;
    uint32_t (*FetchBroadcastBlockBatch)(const char *, uint32_t, uint64_t *) = nullptr;
    uint32_t (*FetchBroadcastBlockBatchWithin)(const char *, uint32_t, uint64_t *, size_t) = nullptr;
    uint32_t (*ObtainBroadcastBlockAddr)(const char *, uint32_t, uint32_t, uint64_t *) = nullptr;
    uint32_t (*ReleaseBroadcastBlockAddr)(const char *, uint32_t, uint32_t, uint64_t) = nullptr;
    // Standard vectors are passed by reference across the library boundary, so the library and
    // this test must share one C++ standard library ABI.
    uint32_t (*GetRemoteNodeInfo)(const char *, std::vector<std::string> &, std::vector<std::string> &,
                                  std::vector<uint16_t> &, std::vector<std::string> &, bool) = nullptr;
    uint32_t (*CreateBroadcastBlockBatchRemote)(const char *, const char *, uint32_t, const uint64_t *, uint32_t,
                                                const char *, const char *, uint16_t,
                                                std::vector<std::string> &) = nullptr;
    uint32_t (*ReadRemoteBlock)(const char *, uint32_t, uint32_t, void *, const char *) = nullptr;
    uint32_t (*ReadRemoteBlockWithin)(const char *, uint32_t, uint32_t, void *, uint64_t, const char *) = nullptr;
    uint32_t (*WriteRemoteBlock)(const char *, const char *, const void *, uint64_t, const char *) = nullptr;

    // The handle from dlopen; Bind looks every symbol up in it.
    void *handle = nullptr;

    // Casts the dlsym result to the slot's own pointer type and reports whether the symbol was
    // found.
    template <typename F>
    bool Bind(F &slot, const char *name)
    {
        slot = reinterpret_cast<F>(dlsym(handle, name));
        return slot != nullptr;
    }

    // RTLD_LOCAL keeps the library's symbols out of the global scope, so its exports are reached
    // only through these pointers. The && chain stops at the first missing symbol and leaves the
    // later slots null, so Open returns true only when every slot is bound.
    bool Open(const std::string &path)
    {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        return handle != nullptr && Bind(BroadcastInitialize, "BroadcastInitialize") &&
               Bind(BroadcastUninitialize, "BroadcastUninitialize") &&
               Bind(BroadcastGetLastErrorMessage, "BroadcastGetLastErrorMessage") &&
               Bind(RyxBroadcastVersion, "RyxBroadcastVersion") && Bind(RegisterBroadcastApp, "RegisterBroadcastApp") &&
               Bind(UnRegisterBroadcastApp, "UnRegisterBroadcastApp") &&
               Bind(MarkBroadcastApplicationCompleted, "MarkBroadcastApplicationCompleted") &&
               Bind(HeartBeat, "HeartBeat") && Bind(CreateBroadcastVar, "CreateBroadcastVar") &&
               Bind(DeleteBroadcastVar, "DeleteBroadcastVar") &&
               Bind(CreateBroadcastBlockBatch, "CreateBroadcastBlockBatch") &&
               Bind(FetchBroadcastBlockBatch, "FetchBroadcastBlockBatch") &&
               Bind(FetchBroadcastBlockBatchWithin, "FetchBroadcastBlockBatchWithin") &&
               Bind(ObtainBroadcastBlockAddr, "ObtainBroadcastBlockAddr") &&
               Bind(ReleaseBroadcastBlockAddr, "ReleaseBroadcastBlockAddr") &&
               Bind(GetRemoteNodeInfo, "GetRemoteNodeInfo") &&
               Bind(CreateBroadcastBlockBatchRemote, "CreateBroadcastBlockBatchRemote") &&
               Bind(ReadRemoteBlock, "ReadRemoteBlock") && Bind(ReadRemoteBlockWithin, "ReadRemoteBlockWithin") &&
               Bind(WriteRemoteBlock, "WriteRemoteBlock");
    }

    std::string LastError() const
    {
        const char *text = BroadcastGetLastErrorMessage();
        return text == nullptr ? "<none>" : text;
    }
};

}  // namespace ryx::test
