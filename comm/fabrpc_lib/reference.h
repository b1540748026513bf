// Intrusive reference count of connections and UCX workers: the last DecRef
// on any thread deletes the object.
#pragma once

#include <atomic>
#include <cstdint>

#include "comm/fabrpc_lib/fabrpc_api.h"

namespace ryx::rpc {

class FABRPC_API Reference {
public:
    Reference() = default;
    Reference(const Reference &) = delete;
    Reference &operator=(const Reference &) = delete;
    virtual ~Reference() = default;

    void IncRef() { mRefCount.fetch_add(1); }
    // A count below 1 is logged and still decremented; only 1 -> 0 deletes.
    void DecRef();
    int32_t RefCount() const { return mRefCount.load(); }

private:
    std::atomic<int32_t> mRefCount{0};
};

// Holds one count of a Reference-derived object for as long as it lives.
template <typename T>
class SharedReference {
public:
    SharedReference() = default;
    explicit SharedReference(T *obj) : mObj(obj)
    {
        if (mObj != nullptr) {
            mObj->IncRef();
        }
    }
    SharedReference(const SharedReference &other) : SharedReference(other.mObj) {}
    SharedReference &operator=(const SharedReference &other)
    {
        SharedReference copy(other);
        std::swap(mObj, copy.mObj);
        return *this;
    }
    ~SharedReference()
    {
        if (mObj != nullptr) {
            mObj->DecRef();
        }
    }
    T *Get() const { return mObj; }

private:
    T *mObj = nullptr;
};

}  // namespace ryx::rpc
