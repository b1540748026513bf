// The broadcast client's cache of variables: per variable key
// (GenBcVarName) the blocks' big-memory ids, their sizes and where this
// process has mapped them.
//
// Any thread may use it. Lookups share the cache's read lock; changes take
// its write lock. An entry's own lock guards only mRawAddrs and is never
// taken while the cache's lock is held. Entries are counted: a Ref from
// GetVarInfo stays valid after the entry is removed.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/util/ref.h"
#include "common/util/referable.h"

namespace ryx::quarn {

class BroadcastVarInfo : public common::Referable {
public:
    ~BroadcastVarInfo() override = default;

    std::vector<std::string> mBmIds;  // as received: 64-byte ids keep their NUL bytes
    std::vector<uint64_t> mRawAddrs;  // 0: not mapped
    std::vector<uint64_t> mSizes;
    bool mReadOnly = false;     // fetched by a reader: its blocks are mapped read-only
    std::shared_mutex mRwLock;  // guards mRawAddrs
};

class BroadcastSdkCache : public common::Referable {
public:
    ~BroadcastSdkCache() override = default;

    // Empty when the key is not cached.
    common::Ref<BroadcastVarInfo> GetVarInfo(const std::string &key);
    // A present key keeps its entry (true all the same); false only when no
    // entry can be made. readOnly: the entry of a reader's fetch.
    bool InsertVarInfo(const std::string &key, const std::vector<std::string> &bmIds,
                       const std::vector<uint64_t> &sizes, bool readOnly = false);
    static common::Ref<BroadcastVarInfo> GenerateVarInfo(const std::vector<std::string> &bmIds,
                                                         const std::vector<uint64_t> &sizes);
    void RemoveVarInfo(const std::string &key);
    // Removes exactly the application's keys (IsBroadcastKeyOf).
    void RemoveAppInfo(const std::string &appId);
    void CleanTable();

private:
    std::unordered_map<std::string, common::Ref<BroadcastVarInfo>> mVarInfoMap;
    std::shared_mutex mRwLock;
};

}  // namespace ryx::quarn
