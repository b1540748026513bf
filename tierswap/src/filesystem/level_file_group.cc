#include "tierswap/src/filesystem/level_file_group.h"

#include <algorithm>

#include "tierswap/src/tierswap_log.h"

namespace ryx::tierswap {

LevelFileGroup::LevelFileGroup(const std::string &path) : mPath(path)
{
    mFds.reserve(MAX_FILES);
    mFiles.reserve(MAX_FILES);
    mFilePaths.reserve(MAX_FILES);
}

void LevelFileGroup::AddFile(const TsRef<LevelFile> &file, const std::string &filePath)
{
    // Buckets beyond what an id can name are never handed out.
    uint64_t usable = std::min<uint64_t>(file->Capacity(), FBId::MAX_BUCKET_INDEX + 1ULL);
    mFreeBucks.fetch_add(usable, std::memory_order_relaxed);
    mFreeSubBucks += 8ULL * file->Capacity();
    mFiles.push_back(file);
    mFds.push_back(file->Fd());
    mFilePaths.push_back(filePath);
}

void LevelFileGroup::Clear()
{
    mFreeBucks.store(0, std::memory_order_relaxed);
    mFreeSubBucks = 0;
    mPath.clear();
    mFds.clear();
    mFiles.clear();
    mFilePaths.clear();
}

bool LevelFileGroup::AllocWholeBuck(FBId &id, int32_t &fd)
{
    if (FreeBucks() == 0) {
        TS_LOG_W("No free buck in file group.");
        return false;
    }
    for (const auto &file : mFiles) {
        DynamicBitSet &bits = file->BitSet();
        if (bits.TrueCount() == bits.Capacity()) {
            continue;
        }
        uint32_t quick = file->QuickBuckIdx().load(std::memory_order_relaxed);
        if (quick > FBId::MAX_BUCKET_INDEX) {
            continue;  // every bucket an id can name is in use
        }
        bool found = bits.FindAndSet(quick, quick);
        if (found && quick > FBId::MAX_BUCKET_INDEX) {
            // Too high for the id's 24 bits: never handed out. All lower
            // buckets are taken, so the quick index may rest here.
            bits.Unset(quick);
            found = false;
        }
        file->QuickBuckIdx().store(quick, std::memory_order_relaxed);
        if (!found) {
            continue;
        }
        id.SetPlace(file->PathIdx(), file->FileIdx(), quick);
        fd = file->Fd();
        mFreeBucks.fetch_sub(1, std::memory_order_relaxed);
        return true;
    }
    return false;
}

bool LevelFileGroup::FreeWholeBuck(FBId id)
{
    uint16_t fileIdx = id.FileIndex();
    if (fileIdx >= mFiles.size()) {
        return false;
    }
    LevelFile &file = *mFiles[fileIdx];
    uint32_t bucket = id.BucketIndex();
    if (bucket >= file.BitSet().Capacity()) {
        return false;
    }
    if (!file.BitSet().Unset(bucket)) {
        return false;  // already free: counting it again would hand it out twice
    }
    if (bucket < file.QuickBuckIdx().load(std::memory_order_relaxed)) {
        file.QuickBuckIdx().store(bucket, std::memory_order_relaxed);
    }
    mFreeBucks.fetch_add(1, std::memory_order_relaxed);
    return true;
}

}  // namespace ryx::tierswap
