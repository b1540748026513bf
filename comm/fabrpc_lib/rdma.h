// One-sided transfers: memory registered with a network stack, packed remote
// keys turned into Rkey objects bound to a connection, and RDMA writes and
// reads through a context whose connection is set (Client::EnableRdma or
// Server::EnableRdma). A key follows its peer process across a reconnect
// (re-unpacked once on the new connection) and is refused (-22) once the
// peer process has been restarted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "comm/fabrpc_lib/buffer.h"
#include "comm/fabrpc_lib/callback.h"
#include "comm/fabrpc_lib/context.h"
#include "comm/fabrpc_lib/fabrpc_api.h"
#include "comm/fabrpc_lib/netstack/netstack.h"

namespace ryx::rpc {

// Made by RDMA::UnpackRkeyBuf, freed only by RDMA::DestroyRkey.
class FABRPC_API Rkey {
public:
    ~Rkey();
    // Once per key; false when any argument is empty or the bytes were set before.
    bool SetRkey(const void *buf, uint64_t len, void *rkey, Connection *conn);
    void SetConnId(const uint32_t &id) { mConnId.store(id); }
    // Before every transfer: the peer incarnation, the connection state, and a
    // re-unpack when the context's connection is not the key's.
    bool CheckRkey(Context *ctx);

    std::mutex mMutex;
    Buffer mRkeyBuf;
    void *mRkey = nullptr;
    std::atomic<uint32_t> mConnId{0};
    uint32_t mPeerPid = 0;
    uint64_t mPeerStartTime = 0;
    // Ids count per worker, so two connections may share one: the key also
    // compares the connection itself (it holds a count, so the address stays its own).
    std::atomic<Connection *> mConn{nullptr};
};

class FABRPC_API RDMA {
public:
    static MemoryRegion *RegMr(const std::shared_ptr<NetStack> &netStack, const void *addr, uint64_t len,
                               uint64_t access);
    static void DeregMr(const std::shared_ptr<NetStack> &netStack, MemoryRegion *region);
    static Rkey *UnpackRkeyBuf(Context *ctx, const void *buf, uint64_t len);
    static void DestroyRkey(Context *ctx, Rkey *rkey);
    // Without done: blocks until the transfer ended. With done: one local
    // buffer; false means done will not run.
    static bool Write(Context *ctx, std::vector<Buffer> *local, uint64_t remoteAddr, Rkey *rkey, Callback *done);
    static bool Read(Context *ctx, std::vector<Buffer> *local, uint64_t remoteAddr, Rkey *rkey, Callback *done);
};

}  // namespace ryx::rpc
