// The library's six read functions, bound by name from an opened copy, and
// what a read sequence leaves in the process: copy threads, mapped objects.
#pragma once

#include <dlfcn.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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

// Copy threads ("blobCopy") alive in this process.
inline int CopyThreads()
{
    int count = 0;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name == "blobCopy" ? 1 : 0;
    }
    return count;
}

// Bytes of fabric objects mapped in this process: every mapping of the
// fabric's shared memory file (object ids appear in no mapping's name;
// adjacent mappings may merge, so bytes rather than lines).
inline uint64_t MappedObjectBytes()
{
    std::ifstream maps("/proc/self/maps");
    uint64_t bytes = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.find("mf_mapping_file") == std::string::npos) {
            continue;
        }
        uint64_t from = 0;
        uint64_t to = 0;
        if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64, &from, &to) == 2) {
            bytes += to - from;
        }
    }
    return bytes;
}

}  // namespace ryx::test
