// Call contexts: one RPC exchange at a time. Defined inline because other
// libraries create contexts on their own stack; layout is interface.
//
// A ClientContext belongs to its creator. A ServerContext is made by the
// server's BuildContext and always ends in that server's CleanupContext.
#pragma once

#include <cstdint>
#include <vector>

#include "comm/fabrpc_lib/buffer.h"
#include "comm/fabrpc_lib/callback.h"
#include "comm/fabrpc_lib/connection.h"
#include "comm/fabrpc_lib/tag.h"

namespace ryx::rpc {

class Client;
class Server;

class Context {
public:
    Context() = default;
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
    virtual ~Context() { DropConn(); }
    virtual void Reset()
    {
        DropConn();
        mStatus = 0;
    }

    // Holds one count of conn; releases the previous one.
    void BindConn(Connection *conn)
    {
        if (conn != nullptr) {
            conn->IncRef();
        }
        if (mConn != nullptr) {
            mConn->DecRef();
        }
        mConn = conn;
    }
    void DropConn() { BindConn(nullptr); }

    int32_t mStatus = 0;
    uint64_t mStartUs = 0;
    uint64_t mElapsedUs = 0;
    int64_t mTimeout = -1;  // ms; negative means none
    uint32_t mHintWord = 0;
    // Bytes the last tag receive took in: a message may be shorter than
    // the buffers posted for it.
    uint64_t mRecvLen = 0;
    Connection *mConn = nullptr;
    Callback *mCallback = nullptr;
    Buffer mRecvBuf;
    Buffer mIovBuf;
    Buffer mCipherBuf;
    Buffer mDecryptBuf;
    bool mDiscard = false;
    Client *mClient = nullptr;
};

class ClientContext : public Context {
public:
    void Reset() override
    {
        mRspLenHint = 0;
        Context::Reset();
    }

    uint64_t mRspLenHint = 0;
    std::vector<Buffer> mRspLenBl;
};

class ServerContext : public Context {
public:
    void Reset() override
    {
        mTag = 0;
        Context::Reset();
    }

    Server *mServer = nullptr;
    Tag mTag = 0;
    uint64_t mDeadline = 0;  // ms on the RyxRpcNowUs clock
};

}  // namespace ryx::rpc
