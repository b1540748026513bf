// The level files of one good path with their free-bucket count. Buckets
// are taken and released only by the path's submit thread; the dump reads
// the counters from other threads (relaxed atomics).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tierswap/src/filesystem/level_file.h"
#include "tierswap/src/ts_ref.h"
#include "tierswap/src/ts_types.h"

namespace ryx::tierswap {

class LevelFileGroup : public TsCounted {
public:
    static constexpr size_t MAX_FILES = 1024;

    explicit LevelFileGroup(const std::string &path);

    // Takes the lowest free bucket of the first file that has one; fills the
    // bucket, file and path fields of id and gives the file's descriptor.
    bool AllocWholeBuck(FBId &id, int32_t &fd);
    // Frees the bucket id names; true only when it was in use.
    bool FreeWholeBuck(FBId id);

    void AddFile(const TsRef<LevelFile> &file, const std::string &filePath);
    // Empties the group (a pre-creation given up half-way).
    void Clear();

    bool DiskLost() const { return mDiskLost; }
    uint64_t FreeBucks() const { return mFreeBucks.load(std::memory_order_relaxed); }
    uint64_t FreeSubBucks() const { return mFreeSubBucks; }
    const std::string &Path() const { return mPath; }
    const std::vector<int32_t> &Fds() const { return mFds; }
    const std::vector<TsRef<LevelFile>> &Files() const { return mFiles; }
    const std::vector<std::string> &FilePaths() const { return mFilePaths; }

private:
    bool mDiskLost = false;
    std::atomic<uint64_t> mFreeBucks{0};
    uint64_t mFreeSubBucks = 0;
    std::string mPath;
    std::vector<int32_t> mFds;
    std::vector<TsRef<LevelFile>> mFiles;
    std::vector<std::string> mFilePaths;
};

}  // namespace ryx::tierswap
