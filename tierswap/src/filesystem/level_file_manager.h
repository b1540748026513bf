// Turns the configured swap paths into swap space: checks the options,
// finds the good paths, creates their swap folders "<path>/tierswap/<ppid>/"
// and pre-creates the level files of each good path in one group per path.
// Initialize runs before the swapper's threads exist; afterwards nothing
// changes but the groups' counters, so readers need no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tierswap/src/filesystem/level_file_group.h"
#include "tierswap/src/ts_ref.h"

namespace ryx::tierswap {

enum FCP : uint16_t { FCP_ROUND_ROBIN = 0, FCP_RANDOM = 1 };

struct _files_options_ {
    std::string paths;
    uint16_t fileChoosePolicy = FCP_ROUND_ROBIN;
    uint32_t fileNumPreCreatedPerPath = 32;
    uint32_t singleFileSize = 65536;  // MB
    uint32_t buckSize = 2048;         // KB
    uint32_t reserved = 4096;         // carried along, read by nobody

    static const char *const STRINGS[];
    static const char *FileChoosePolicyToString(uint16_t policy);
    std::string ToString() const;
};

class LevelFileManager : public TsCounted {
public:
    static constexpr size_t MAX_GOOD_PATHS = 64;  // the path field of a bucket id has 6 bits

    // 0; -3 options or no good path; -6 folder; -2 memory; a level file's code.
    int32_t Initialize(const _files_options_ &options);
    int32_t ValidateOptions() const;
    int32_t InitPaths();
    int32_t PreCreateFiles();
    void Dump(std::ostringstream &out) const;

    const _files_options_ &Options() const { return mOptions; }
    uint16_t GoodPathCount() const { return mGoodPathCount.load(std::memory_order_acquire); }
    // The group of a path index, or an empty reference.
    TsRef<LevelFileGroup> Group(uint16_t pathIdx) const;
    size_t GroupCount() const { return mGroups.size(); }
    // The swap folder of a path index ("" when out of range).
    std::string FolderOfPath(uint16_t pathIdx) const;
    const std::vector<std::string> &Folders() const { return mFolders; }
    const std::vector<uint16_t> &GoodPathIndexes() const { return mGoodPathIndexes; }

private:
    bool WriteTest(const std::string &path) const;
    int32_t CreateFolder(const std::string &folder) const;
    int32_t FillGroup(LevelFileGroup &group, uint16_t pathIdx);

    std::atomic<bool> mInitialized{false};
    std::vector<std::string> mFolders;
    std::vector<uint16_t> mGoodPathIndexes;
    std::atomic<uint16_t> mGoodPathCount{0};
    std::vector<TsRef<LevelFileGroup>> mGroups;
    _files_options_ mOptions;
};

// Process-wide running number of level files; names each file.
extern std::atomic<uint16_t> gGlobalFileIdx;

}  // namespace ryx::tierswap
