/*
 * Owns or borrows byte ranges and groups them into messages. Alloc is the only path that calls
 * malloc. It sets free as the deleter, which Release, SetLenMayRealloc and the destructor invoke
 * and HeapOwned recognises. Moves pass on the address, length, capacity and deleter, then Reset
 * the source, so only one Buffer frees the bytes. Message keeps its buffers in mBl; the
 * argument-less Serialize fills the list once through the virtual overload, and Deserialize reads
 * it.
 */
#include "comm/fabrpc_lib/buffer.h"

#include <cstdlib>

#include "chkmem.h"
#include "common/util/bulk_pages.h"
#include "common/util/log_line.h"

namespace ryx::rpc {

Buffer &Buffer::operator=(Buffer &&other) noexcept
{
    if (this != &other) {
        Release();
        mAddr = other.mAddr;
        mLen = other.mLen;
        mCapacity = other.mCapacity;
        mDeleter = std::move(other.mDeleter);
        other.Reset();
    }
    return *this;
}

void Buffer::Release()
{
    if (mDeleter) {
        mDeleter(mAddr);
        mDeleter = nullptr;
    }
    mLen = 0;
    mCapacity = 0;
}

bool Buffer::SetLen(uint64_t n)
{
    if (n > mCapacity) {
        return false;
    }
    mLen = n;
    return true;
}

bool Buffer::Alloc(uint64_t n)
{
    if (mAddr != nullptr || n > MAX_ALLOC) {
        return false;
    }
    // Example: n = 200 gives (200 + 127) / 128 * 128 = 256, so the capacity is 256 and the length
    // 200. n = 0 mallocs nothing and leaves mAddr null.
    uint64_t rounded = (n + ALLOC_ALIGN - 1) / ALLOC_ALIGN * ALLOC_ALIGN;
    void *mem = nullptr;
    if (rounded != 0) {
        mem = std::malloc(rounded);
        if (mem == nullptr) {
            return false;
        }
        ryx::common::AdviseBulkPages(mem, rounded);
    }
    mAddr = mem;
    mLen = n;
    mCapacity = rounded;
    mDeleter = ::free;
    return true;
}

bool Buffer::SetLenMayRealloc(uint64_t n)
{
    // The block is reused when n fits and memory is held, or when n is 0. Otherwise the old bytes
    // are freed without being copied, and a fresh block is allocated.
    if (n <= mCapacity && (mAddr != nullptr || n == 0)) {
        mLen = n;
        return true;
    }
    if (mDeleter) {
        mDeleter(mAddr);
        mDeleter = nullptr;
    }
    mAddr = nullptr;
    mLen = 0;
    mCapacity = 0;
    return Alloc(n);
}

bool Buffer::Dup(const void *src, uint64_t n)
{
    if (!Alloc(n)) {
        return false;
    }
    return memcpy_s(mAddr, n, src, n) == 0;
}

bool Buffer::HeapOwned() const
{
    auto *fn = mDeleter.target<decltype(&::free)>();
    return mAddr != nullptr && fn != nullptr && *fn == &::free;
}

void Buffer::Reset()
{
    mAddr = nullptr;
    mLen = 0;
    mCapacity = 0;
    mDeleter = nullptr;
}

bool Message::Serialize(std::vector<Buffer> &bl)
{
    RYX_LOG_ERROR("The derived class must implement this routine.");
    return false;
}

bool Message::Deserialize(const std::vector<Buffer> &bl)
{
    return true;
}

uint64_t Message::Length() const
{
    uint64_t total = 0;
    for (const auto &b : mBl) {
        total += b.Len();
    }
    return total;
}

bool Message::Valid() const
{
    for (const auto &b : mBl) {
        if (b.Addr() == nullptr) {
            return false;
        }
    }
    return true;
}

bool Message::Serialize()
{
    if (!mBl.empty()) {
        return true;
    }
    return Serialize(mBl);
}

bool Message::Deserialize()
{
    if (mBl.empty()) {
        return false;
    }
    return Deserialize(mBl);
}

}  // namespace ryx::rpc
