// One swap file of one good path: its place, its bucket bitset and, once
// initialised, the descriptor the path's submit thread does its I/O through.
// Initialize runs before any submit thread exists; afterwards only the
// path's submit thread changes the bitset and quick index.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "tierswap/src/dynamic_bitset.h"
#include "tierswap/src/ts_ref.h"

namespace ryx::tierswap {

class LevelFileManager;

// Initialize's answer when another open file holds the name's lock.
constexpr int32_t TS_LEVEL_FILE_NAME_TAKEN = 1;

class LevelFile : public TsCounted {
public:
    LevelFile(LevelFileManager *manager, uint16_t pathIdx, uint16_t fileIdx, uint16_t globalFileIdx,
              bool enabled8Level);
    ~LevelFile() override;

    // 0 open; -1 file cannot be created or is not ours; -3 sizes or no
    // manager; the bitset's -3/-4; TS_LEVEL_FILE_NAME_TAKEN when another
    // open file holds this name (the caller draws the next global index).
    int32_t Initialize();
    void UnInitialize();

    static bool RealPath(const std::string &path, std::string &out);
    static bool IsPathValid(const std::string &path);
    static bool IsPathExist(const std::string &path);

    DynamicBitSet &BitSet() { return mBitSet; }
    std::atomic<uint32_t> &QuickBuckIdx() { return mQuickBuckIdx; }
    int32_t Fd() const { return mFd; }
    uint32_t Capacity() const { return mCapacity; }
    uint32_t FileSizeKb() const { return mFileSizeKb; }
    uint32_t BuckSizeKb() const { return mBuckSizeKb; }
    uint16_t PathIdx() const { return mPathIdx; }
    uint16_t FileIdx() const { return mFileIdx; }
    uint16_t GlobalFileIdx() const { return mGlobalFileIdx; }
    bool Enabled8Level() const { return mEnabled8Level; }
    const std::string &FilePath() const { return mFilePath; }

private:
    int32_t OpenSwapFile();

    LevelFileManager *mManager;
    std::atomic<uint32_t> mQuickBuckIdx{0};
    DynamicBitSet mBitSet;
    int32_t mFd = -1;
    bool mEnabled8Level;
    uint32_t mFileSizeKb = 0;
    uint32_t mBuckSizeKb = 0;
    uint32_t mCapacity = 0;
    uint16_t mPathIdx;
    uint16_t mFileIdx;
    uint16_t mGlobalFileIdx;
    std::string mFilePath;
};

}  // namespace ryx::tierswap
