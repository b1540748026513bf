/*
 * Raises the bag-id counter to at least end by compare-and-swap, retrying until it holds end or
 * more.
 */
#include "quarn/meta/shuffle_bag_id_manager.h"

namespace ryx::quarn {

void ShuffleBagIdManager::RaiseNextBagId(uint32_t end)
{
    uint32_t current = mNextBagId.load(std::memory_order_acquire);
    while (current < end && !mNextBagId.compare_exchange_weak(current, end, std::memory_order_acq_rel)) {
    }
}

}  // namespace ryx::quarn
