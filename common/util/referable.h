// Base of every counted object: the count lives in the object and is changed
// only by Ref (ref.h).
#pragma once

#include <atomic>
#include <cstdint>

namespace ryx::common {

template <typename T>
class Ref;

class Referable {
public:
    Referable() = default;
    virtual ~Referable() = default;

    Referable(const Referable &) = delete;
    Referable &operator=(const Referable &) = delete;

    // For tests and diagnostics only; the value may change at once.
    int64_t RefCount() const { return mRefCount.load(std::memory_order_acquire); }

private:
    template <typename T>
    friend class Ref;

    std::atomic<int64_t> mRefCount{0};
};

}  // namespace ryx::common
