/*
 * Carries out one-sided RDMA reads and writes and manages the remote keys they need. A caller
 * registers memory through RDMA::RegMr, unpacks a peer's packed key with UnpackRkeyBuf into an
 * Rkey, then passes that Rkey to Write or Read. Each transfer first runs CheckRkey, which compares
 * the key with the context's connection and rebinds it when needed. An Rkey holds one reference on
 * the connection it is bound to, and DestroyRkey releases the key's handle on that same
 * connection.
 */
#include "comm/fabrpc_lib/rdma.h"

#include <new>

#include "comm/fabrpc_lib/rpc_status.h"
#include "common/util/log_line.h"

namespace ryx::rpc {

namespace {
enum class Direction { WRITE, READ };

// A null ctx fails without a status, because there is nowhere to write one; every other failure
// sets ctx->mStatus.
bool Transfer(Direction direction, Context *ctx, std::vector<Buffer> *local, uint64_t remoteAddr, Rkey *rkey,
              Callback *done)
{
    if (ctx == nullptr) {
        return false;
    }
    if (rkey == nullptr || local == nullptr) {
        RYX_LOG_ERROR("Invalied argument");
        ctx->mStatus = RYX_RPC_INVALID_ARGS;
        return false;
    }
    if (ctx->mConn == nullptr) {
        RYX_LOG_ERROR("RDMA not enabled.");
        ctx->mStatus = RYX_RPC_RDMA_NOT_ENABLED;
        return false;
    }
    if (!rkey->CheckRkey(ctx)) {
        return false;
    }
    ctx->mStartUs = RyxRpcNowUs();
    bool ok = direction == Direction::WRITE ? ctx->mConn->Put(ctx, local, remoteAddr, rkey->mRkey, done)
                                            : ctx->mConn->Get(ctx, local, remoteAddr, rkey->mRkey, done);
    // With no callback the Put or Get has finished on return, so the elapsed time is complete
    // here; with a callback the transfer is still running.
    if (done == nullptr) {
        ctx->mElapsedUs = RyxRpcNowUs() - ctx->mStartUs;
    }
    return ok;
}
}  // namespace

// Drops the connection reference taken by SetRkey or CheckRkey; the exchange makes sure it is
// released only once.
Rkey::~Rkey()
{
    Connection *conn = mConn.exchange(nullptr);
    if (conn != nullptr) {
        conn->DecRef();
    }
}

// Keeps a copy of the packed buffer so CheckRkey can unpack it again on another connection. The
// reference on conn is taken before the swap, so the key never points at a connection it holds no
// reference on.
bool Rkey::SetRkey(const void *buf, uint64_t len, void *rkey, Connection *conn)
{
    if (buf == nullptr || len == 0 || rkey == nullptr || conn == nullptr) {
        return false;
    }
    // A buffer that is already held means the key was set before; setting it again would replace
    // the buffer the rebinds depend on.
    if (mRkeyBuf.Addr() != nullptr) {
        RYX_LOG_ERROR("Rkey buffer only can be set just once! Please check code.");
        return false;
    }
    mRkey = rkey;
    conn->IncRef();
    Connection *previous = mConn.exchange(conn);
    if (previous != nullptr) {
        previous->DecRef();
    }
    return mRkeyBuf.Dup(buf, len);
}

bool Rkey::CheckRkey(Context *ctx)
{
    if (ctx == nullptr || ctx->mConn == nullptr) {
        return false;
    }
    Connection *conn = ctx->mConn;
    uint32_t pid = 0;
    uint64_t stamp = 0;
    conn->GetPeerProcessId(pid, stamp);
    // The peer's process id and start time were recorded at unpack time; a mismatch means the
    // remote memory belongs to a process that no longer exists.
    if (pid != mPeerPid || stamp != mPeerStartTime) {
        RYX_LOG_ERROR("Rkey is invalid. Maybe peer process has been restarted, please update the MR.");
        ctx->mStatus = RYX_RPC_RKEY_INVALID;
        return false;
    }
    if (!conn->IsEstablished()) {
        ctx->mStatus = RYX_RPC_UNCONNECTED;
        return false;
    }
    // Fast path without the lock; mConnId is stored only after a successful unpack, so a match
    // here implies mRkey is usable.
    if (mConnId.load() == conn->GetId() && mConn.load() == conn) {
        return true;
    }
    // Checked again under the lock, because another thread may have rebound the key while this one
    // waited.
    std::lock_guard<std::mutex> guard(mMutex);
    if (mConnId.load() == conn->GetId() && mConn.load() == conn) {
        return true;
    }
    // The old handle belongs to the previous connection, so it is destroyed there before that
    // connection's reference is dropped.
    Connection *previous = mConn.load();
    if (previous != nullptr) {
        if (mRkey != nullptr) {
            previous->DestroyRkey(mRkey);
        }
        previous->DecRef();
    }
    conn->IncRef();
    mConn.store(conn);
    mRkey = conn->UnpackRkeyBuf(mRkeyBuf.Addr(), mRkeyBuf.Len());
    if (mRkey == nullptr) {
        RYX_LOG_ERROR("Failed to unpack the rkey buffer");
        ctx->mStatus = RYX_RPC_UNPACK_RKEY_ERROR;
        return false;
    }
    // If the unpack failed, mConnId keeps its old value, so the next call fails the fast path and
    // tries the unpack again.
    mConnId.store(conn->GetId());
    return true;
}

MemoryRegion *RDMA::RegMr(const std::shared_ptr<NetStack> &netStack, const void *addr, uint64_t len, uint64_t access)
{
    if (!netStack || addr == nullptr || len == 0) {
        return nullptr;
    }
    RYX_LOG_DEBUG("RegMr addr: " << addr << " len :" << len);
    MemoryRegion *region = netStack->RegMr(const_cast<void *>(addr), len, access);
    if (region == nullptr) {
        RYX_LOG_ERROR("Failed to register mr.");
    }
    return region;
}

void RDMA::DeregMr(const std::shared_ptr<NetStack> &netStack, MemoryRegion *region)
{
    if (region == nullptr || !netStack) {
        return;
    }
    RYX_LOG_DEBUG("DeregMr addr: " << region->mAddr << " len :" << region->mLen);
    netStack->DeregMr(region);
}

Rkey *RDMA::UnpackRkeyBuf(Context *ctx, const void *buf, uint64_t len)
{
    if (ctx == nullptr) {
        return nullptr;
    }
    if (buf == nullptr || len == 0) {
        RYX_LOG_ERROR("Invalied argument");
        ctx->mStatus = RYX_RPC_INVALID_ARGS;
        return nullptr;
    }
    if (ctx->mConn == nullptr) {
        RYX_LOG_ERROR("RDMA not enabled.");
        ctx->mStatus = RYX_RPC_RDMA_NOT_ENABLED;
        return nullptr;
    }
    ctx->mStartUs = RyxRpcNowUs();
    void *handle = ctx->mConn->UnpackRkeyBuf(buf, len);
    ctx->mElapsedUs = RyxRpcNowUs() - ctx->mStartUs;
    if (handle == nullptr) {
        RYX_LOG_ERROR("Failed to unpack rkey buffer.");
        ctx->mStatus = RYX_RPC_UNPACK_RKEY_ERROR;
        return nullptr;
    }
    // If allocation fails, nothing else owns the handle, so it is destroyed here.
    auto *rkey = new (std::nothrow) Rkey();
    if (rkey == nullptr) {
        ctx->mConn->DestroyRkey(handle);
        ctx->mStatus = RYX_RPC_NO_MEMORY;
        return nullptr;
    }
    rkey->SetRkey(buf, len, handle, ctx->mConn);
    if (rkey->mConn.load() == nullptr) {
        // Not even the handle could be kept: nothing would ever destroy it.
        ctx->mConn->DestroyRkey(handle);
        delete rkey;
        ctx->mStatus = RYX_RPC_NO_MEMORY;
        return nullptr;
    }
    // The connection id and peer identity are what CheckRkey later compares against.
    rkey->SetConnId(ctx->mConn->GetId());
    ctx->mConn->GetPeerProcessId(rkey->mPeerPid, rkey->mPeerStartTime);
    return rkey;
}

void RDMA::DestroyRkey(Context *ctx, Rkey *rkey)
{
    if (ctx == nullptr) {
        return;
    }
    if (rkey == nullptr) {
        RYX_LOG_ERROR("Invalided argument.");
        ctx->mStatus = RYX_RPC_INVALID_ARGS;
        return;
    }
    // Destroys the handle on the connection the key is currently bound to, which after a rebind
    // can differ from ctx->mConn; the delete then drops that connection's reference.
    Connection *owner = rkey->mConn.load();
    if (owner == nullptr) {
        RYX_LOG_ERROR("RDMA not enabled.");
        ctx->mStatus = RYX_RPC_RDMA_NOT_ENABLED;
        return;
    }
    ctx->mStartUs = RyxRpcNowUs();
    if (rkey->mRkey != nullptr) {
        owner->DestroyRkey(rkey->mRkey);
    }
    ctx->mElapsedUs = RyxRpcNowUs() - ctx->mStartUs;
    rkey->mRkey = nullptr;
    delete rkey;
}

bool RDMA::Write(Context *ctx, std::vector<Buffer> *local, uint64_t remoteAddr, Rkey *rkey, Callback *done)
{
    return Transfer(Direction::WRITE, ctx, local, remoteAddr, rkey, done);
}

bool RDMA::Read(Context *ctx, std::vector<Buffer> *local, uint64_t remoteAddr, Rkey *rkey, Callback *done)
{
    return Transfer(Direction::READ, ctx, local, remoteAddr, rkey, done);
}

}  // namespace ryx::rpc
