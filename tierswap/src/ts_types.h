// Records and bucket ids shared by the swap engine's parts.
#pragma once

#include <cstdint>
#include <string>

namespace ryx::tierswap {

// Result codes of the engine.
constexpr int32_t TS_OK = 0;
constexpr int32_t TS_ERR_SYSTEM = -1;  // file, folder or system call failed, or refused
constexpr int32_t TS_ERR_NO_MEMORY = -2;
constexpr int32_t TS_ERR_INVALID = -3;  // argument, option or state
constexpr int32_t TS_ERR_BITSET_MEMORY = -4;
constexpr int32_t TS_ERR_FOLDER = -6;
constexpr int32_t TS_ERR_NOT_INIT = -7;
constexpr int32_t TS_ERR_NAMESPACE = -9;
constexpr int32_t TS_ERR_NS_FULL = -10;
constexpr int32_t TS_ERR_QUEUE = -11;
constexpr int32_t TS_ERR_PATH_DOWN = -12;
constexpr int32_t TS_ERR_NULL_TASK = -13;

inline bool TsIsPowerOfTwo(uint32_t v)
{
    return v != 0 && (v & (v - 1)) == 0;
}

// What the swapper hands to its completion handler; lives on the calling
// thread's stack for the duration of the call.
struct _swap_completion_ctx_ {
    uint64_t buckId;
    uint64_t usrCtx;
    uint64_t reserved[2];
    uint64_t data;
    uint32_t size;
    uint16_t nsId;
    int8_t status;
    uint8_t ioType;
};

// Bucket id: sub-bucket bits 0-7, bucket index 8-31, file index 32-41,
// path index 42-47, namespace id 48-63.
class FBId {
public:
    static constexpr uint32_t MAX_BUCKET_INDEX = 0xFFFFFF;
    static constexpr uint32_t MAX_FILE_INDEX = 0x3FF;
    static constexpr uint32_t MAX_PATH_INDEX = 0x3F;

    FBId() = default;
    explicit FBId(uint64_t whole) : mWhole(whole) {}

    uint64_t Whole() const { return mWhole; }
    uint8_t SubBits() const { return static_cast<uint8_t>(mWhole & 0xFF); }
    uint32_t BucketIndex() const { return static_cast<uint32_t>((mWhole >> 8) & MAX_BUCKET_INDEX); }
    uint16_t FileIndex() const { return static_cast<uint16_t>((mWhole >> 32) & MAX_FILE_INDEX); }
    uint16_t PathIndex() const { return static_cast<uint16_t>((mWhole >> 42) & MAX_PATH_INDEX); }
    uint16_t NsId() const { return static_cast<uint16_t>(mWhole >> 48); }
    void SetNsId(uint16_t ns) { mWhole = (mWhole & 0x0000FFFFFFFFFFFFULL) | (static_cast<uint64_t>(ns) << 48); }
    // Bucket, file and path fields; sub-bucket bits and namespace stay.
    void SetPlace(uint16_t path, uint16_t file, uint32_t bucket)
    {
        mWhole = (mWhole & 0xFFFF0000000000FFULL) | (static_cast<uint64_t>(path & MAX_PATH_INDEX) << 42) |
                 (static_cast<uint64_t>(file & MAX_FILE_INDEX) << 32) |
                 (static_cast<uint64_t>(bucket & MAX_BUCKET_INDEX) << 8);
    }
    static FBId Make(uint16_t ns, uint16_t path, uint16_t file, uint32_t bucket)
    {
        FBId id;
        id.SetNsId(ns);
        id.SetPlace(path, file, bucket);
        return id;
    }

private:
    uint64_t mWhole = 0;
};

std::string FBIdToString(FBId id);

}  // namespace ryx::tierswap
