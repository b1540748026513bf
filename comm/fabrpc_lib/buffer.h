// Byte ranges and messages: every byte the framework moves travels in a
// Buffer. A buffer with a deleter owns its bytes; one without only borrows
// them, and the caller keeps the memory alive while the buffer exists.
// Neither class locks: one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "comm/fabrpc_lib/fabrpc_api.h"

namespace ryx::rpc {

class FABRPC_API Buffer {
public:
    using Deleter = std::function<void(void *)>;
    static constexpr uint64_t MAX_ALLOC = 1ULL << 32;  // 4 GiB is the largest buffer
    static constexpr uint64_t ALLOC_ALIGN = 128;

    Buffer() = default;
    Buffer(void *addr, uint64_t len, Deleter deleter = nullptr)
        : mAddr(addr), mLen(len), mCapacity(len), mDeleter(std::move(deleter))
    {}
    Buffer(Buffer &&other) noexcept
        : mAddr(other.mAddr), mLen(other.mLen), mCapacity(other.mCapacity), mDeleter(std::move(other.mDeleter))
    {
        other.Reset();
    }
    Buffer &operator=(Buffer &&other) noexcept;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() { Release(); }

    void *Addr() const { return mAddr; }
    uint64_t Len() const { return mLen; }
    uint64_t Capacity() const { return mCapacity; }
    // True when the bytes came from Alloc: free to reuse for anything.
    bool HeapOwned() const;

    // False when n exceeds the capacity.
    bool SetLen(uint64_t n);
    // malloc of n rounded up to 128 bytes; refused when memory is held or n > 4 GiB.
    bool Alloc(uint64_t n);
    // Grows (never shrinks); the old bytes go to the deleter when it must grow.
    bool SetLenMayRealloc(uint64_t n);
    // Alloc of n and a bounded copy; a zero size fails.
    bool Dup(const void *src, uint64_t n);
    // Forgets the bytes without freeing them.
    void Reset();

private:
    void Release();

    void *mAddr = nullptr;
    uint64_t mLen = 0;
    uint64_t mCapacity = 0;
    Deleter mDeleter;
};

using MessageId = uint16_t;  // low 10 bits count

class FABRPC_API Message {
public:
    explicit Message(MessageId id) : mId(id) { mBl.reserve(4); }
    Message(MessageId id, std::vector<Buffer> &&bl) : mBl(std::move(bl)), mId(id) {}
    virtual ~Message() = default;

    virtual bool Serialize(std::vector<Buffer> &bl);
    virtual bool Deserialize(const std::vector<Buffer> &bl);

    std::vector<Buffer> &Bl() { return mBl; }
    const std::vector<Buffer> &Bl() const { return mBl; }
    MessageId Id() const { return static_cast<MessageId>(mId & 0x3FF); }
    uint64_t Length() const;
    bool Valid() const;
    // Calls the virtual Serialize only when the list is still empty.
    bool Serialize();
    // False on an empty list.
    bool Deserialize();

protected:
    std::vector<Buffer> mBl;
    MessageId mId;
};

// Swallows a reply nobody waits for any more.
class FABRPC_API DiscardMessage : public Message {
public:
    explicit DiscardMessage(MessageId id) : Message(id) {}
    bool Serialize(std::vector<Buffer> &bl) override { return true; }
    bool Deserialize(const std::vector<Buffer> &bl) override { return true; }
};

}  // namespace ryx::rpc
