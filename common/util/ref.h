// Intrusive handle to a Referable. A non-empty handle holds exactly one count;
// the handle that drops the last count destroys the object on its own thread.
//
// Handles on different threads may share one object. One handle object is not
// guarded: callers serialise Set/Release/assignment on the same handle.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "common/util/referable.h"

namespace ryx::common {

template <typename T>
class Ref {
public:
    Ref() = default;

    Ref(T *obj) : mObj(obj)  // NOLINT: implicit by design, like a pointer
    {
        if (mObj != nullptr) {
            AddCount(mObj);
        }
    }

    Ref(const Ref &other) : Ref(other.mObj) {}

    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U *, T *>>>
    Ref(const Ref<U> &other) : Ref(other.Get())
    {}

    Ref(Ref &&other) noexcept : mObj(other.mObj) { other.mObj = nullptr; }

    virtual ~Ref()
    {
        if (mObj != nullptr) {
            DropCount(mObj);
        }
    }

    Ref &operator=(const Ref &other)
    {
        Set(other.mObj);
        return *this;
    }

    Ref &operator=(Ref &&other) noexcept
    {
        if (this != &other) {
            T *old = mObj;
            mObj = other.mObj;
            other.mObj = nullptr;
            if (old != nullptr) {
                DropCount(old);
            }
        }
        return *this;
    }

    // Takes the new count before dropping the old one, so an object kept alive
    // only by the old object survives the switch.
    void Set(T *obj)
    {
        if (obj == mObj) {
            return;
        }
        if (obj != nullptr) {
            AddCount(obj);
        }
        T *old = mObj;
        mObj = obj;
        if (old != nullptr) {
            DropCount(old);
        }
    }

    void Release() { Set(nullptr); }

    T *Get() const { return mObj; }
    T *operator->() const { return mObj; }
    T &operator*() const { return *mObj; }
    explicit operator bool() const { return mObj != nullptr; }
    bool operator==(std::nullptr_t) const { return mObj == nullptr; }
    bool operator!=(std::nullptr_t) const { return mObj != nullptr; }

private:
    static void AddCount(T *obj) { static_cast<Referable *>(obj)->mRefCount.fetch_add(1, std::memory_order_acq_rel); }

    static void DropCount(T *obj)
    {
        if (static_cast<Referable *>(obj)->mRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete obj;  // virtual: the deleting destructor of the real type
        }
    }

    T *mObj = nullptr;
};

// Allocates without throwing; an empty handle when memory is short.
template <typename T, typename... Args>
Ref<T> MakeRef(Args &&...args)
{
    return Ref<T>(new (std::nothrow) T(std::forward<Args>(args)...));
}

}  // namespace ryx::common
