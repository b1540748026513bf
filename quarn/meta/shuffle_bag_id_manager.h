// The bag-id table of one application: bag name prefix -> the batch's entry,
// and the counter that hands out base bag ids. Only the application's
// manager works on it, under mLock; the counter moves without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/reverse_string_comparator.h"
#include "quarn/message/shuffle/shuffle_bag.h"

namespace ryx::quarn {

class ShuffleBagIdManager : public common::Referable {
public:
    using EntryMap = std::unordered_map<std::string, common::Ref<ShuffleBagIdEntry>, std::hash<std::string>,
                                        common::ReverseStringComparator>;

    ShuffleBagIdManager() = default;
    ~ShuffleBagIdManager() override = default;

    // Takes count ids at once; the value before is the batch's base.
    uint32_t TakeBagIds(uint32_t count) { return mNextBagId.fetch_add(count, std::memory_order_acq_rel); }
    // Raises the counter to at least end, so a follower that becomes leader
    // never hands out ids the old leader gave.
    void RaiseNextBagId(uint32_t end);

    std::shared_mutex mLock;
    EntryMap mEntries;  // mLock
    std::atomic<uint32_t> mNextBagId{1};
};

}  // namespace ryx::quarn
