// The connection interface every user of the framework sees. The slot order
// is part of the interface: derived connections in other libraries forward
// by it. Counted: whoever keeps a pointer holds a reference.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "comm/fabrpc_lib/buffer.h"
#include "comm/fabrpc_lib/callback.h"
#include "comm/fabrpc_lib/reference.h"
#include "comm/fabrpc_lib/tag.h"

namespace ryx::rpc {

class Context;

// One pending asynchronous operation of a connection.
struct AsyncData {
    Context *ctx = nullptr;
    void *request = nullptr;  // UCX request in flight
    uint64_t eventId = 0;     // its time-out timer, 0 when none
};

class FABRPC_API Connection : public Reference {
public:
    ~Connection() override = default;
    virtual bool Send(Context *ctx, Tag tag, const std::vector<Buffer> *buffers, Callback *done) { return false; }
    virtual bool Recv(Context *ctx, Tag tag, std::vector<Buffer> *buffers, Callback *done) { return false; }
    virtual void *UnpackRkeyBuf(const void *packedKey, uint64_t len) { return nullptr; }
    virtual void DestroyRkey(void *rkey) const {}
    virtual bool Put(Context *ctx, const std::vector<Buffer> *local, uint64_t remoteAddr, void *rkey, Callback *done)
    {
        return false;
    }
    virtual bool Get(Context *ctx, std::vector<Buffer> *local, uint64_t remoteAddr, void *rkey, Callback *done)
    {
        return false;
    }
    virtual uint32_t NextSn() = 0;
    virtual std::string Description() = 0;
    virtual bool IsEstablished() const = 0;
    virtual uint32_t GetId() const = 0;
    virtual void GetPeerProcessId(uint32_t &pid, uint64_t &startTime) const = 0;
    virtual void SetReceiveModeThreshold(uint64_t bytes) = 0;
    virtual bool NeedDecrypt() = 0;
    virtual bool Decrypt(Context *ctx, Buffer &in, Buffer &out) = 0;
    virtual bool AddAsyncCall(Callback *cb) = 0;
    virtual bool AddAsyncCallData(Callback *cb, const AsyncData &data) = 0;
    virtual bool DelAsyncCall(Callback *cb) = 0;
    virtual void CleanAllAsyncCall() = 0;
    virtual void OOBCleanUp() = 0;
    virtual void SetId(uint32_t id) = 0;
    virtual bool ShakeHands() = 0;
    virtual void ChangeToError() = 0;
};

// Per-thread code of the last connection set-up: 0 when a connect or accept
// begins, 1 when the handshake package could not be sent.
struct FABRPC_API GlobalError {
    static thread_local int32_t mCode;
};

}  // namespace ryx::rpc
