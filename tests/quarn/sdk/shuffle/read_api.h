// The library's six read functions, bound by name from an opened copy.
#pragma once

#include <dlfcn.h>

#include <cstdint>

#include "quarn/sdk/shuffle/base/read_records.h"

namespace ryx::test {

struct ReadApi {
    uint32_t (*SizesGet)(const char *, uint64_t *, FetchParameters *, ryx::quarn::ShuffleMapTaskInfo *) = nullptr;
    uint32_t (*Start)(const char *, uint32_t) = nullptr;
    uint32_t (*OneBlob)(const char *, StreamReadResult *) = nullptr;
    uint32_t (*Flush)(const char *, uint64_t) = nullptr;
    uint32_t (*Stop)(const char *, uint32_t *) = nullptr;
    uint32_t (*Error)(const char *, int16_t *, int32_t *, int32_t *) = nullptr;
    uint32_t (*Mmap)(const char *, uint32_t, uint32_t, void **, const char *, const char *) = nullptr;
    uint32_t (*Unmap)(const char *, void *) = nullptr;

    explicit ReadApi(void *handle)
    {
        SizesGet = reinterpret_cast<decltype(SizesGet)>(dlsym(handle, "ShuffleStreamReadSizesGet"));
        Start = reinterpret_cast<decltype(Start)>(dlsym(handle, "ShuffleStreamReadStart"));
        OneBlob = reinterpret_cast<decltype(OneBlob)>(dlsym(handle, "ShuffleStreamReadGatherOneBlob"));
        Flush = reinterpret_cast<decltype(Flush)>(dlsym(handle, "ShuffleStreamReadGatherFlush"));
        Stop = reinterpret_cast<decltype(Stop)>(dlsym(handle, "ShuffleStreamReadStop"));
        Error = reinterpret_cast<decltype(Error)>(dlsym(handle, "ShuffleStreamReadGatherError"));
        Mmap = reinterpret_cast<decltype(Mmap)>(dlsym(handle, "BmMmap"));
        Unmap = reinterpret_cast<decltype(Unmap)>(dlsym(handle, "BmUnmap"));
    }
    bool Bound() const
    {
        return SizesGet != nullptr && Start != nullptr && OneBlob != nullptr && Flush != nullptr && Stop != nullptr &&
               Error != nullptr && Mmap != nullptr && Unmap != nullptr;
    }
};

}  // namespace ryx::test
