// RPC client of one server address. Connect once, then Call from any number
// of threads, each with its own context: blocking without done, otherwise
// done runs exactly once when the call ends (a false result never runs it).
// Class name, virtual slot order and field order are interface: the secured
// client derives from it and reads the reconnect fields directly.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "comm/fabrpc_lib/buffer.h"
#include "comm/fabrpc_lib/context.h"
#include "comm/fabrpc_lib/fabrpc_api.h"
#include "comm/fabrpc_lib/netstack/netstack.h"
#include "comm/fabrpc_lib/tag.h"

namespace ryx::rpc {

class FABRPC_API Client {
public:
    Client(std::string ip, uint16_t port);
    Client(std::string ip, uint16_t port, const std::map<std::string, std::string> &options);
    virtual ~Client();

    // TLS at the next Connect or Reconnect; key and cert only when both are given.
    virtual bool SetTLSCallback(const TlsCaCallback &ca, const TlsKeyCallback &key, const TlsCertCallback &cert);
    virtual bool Connect();
    virtual bool Call(ClientContext *ctx, Message *request, Message *response, Callback *done);

    void SetMaxReconnectTimes(int times)
    {
        static int maxReconnectTimes = 128;
        if (times <= maxReconnectTimes) {
            mMaxReconnectTimes = times;
        }
    }
    bool Reconnect(ClientContext *ctx);
    bool EnableRdma(ClientContext *ctx);
    std::shared_ptr<NetStack> GetNetStack() { return mNetStack; }
    void SetConn(Connection *conn);

    Tag PrepareMsgTag(const ClientContext *ctx, const Message *request, Message *response) const;
    bool Send(ClientContext *ctx, Tag tag, Message *request) const;
    bool Recv(ClientContext *ctx, Tag tag, Message *response) const;
    bool RecvBody(ClientContext *ctx, Tag tag, Message *response) const;
    bool RecvHinted(ClientContext *ctx, Tag tag, Message *response) const;
    // The reply's buffer, of the length the received hint names.
    bool AllocRecvBuffer(ClientContext *ctx, Tag tag, Message *response) const;

    static bool Recv(ClientContext *ctx, Tag tag, Message *response, Callback *done, Connection *conn);
    static void RecvRspLenCb(ClientContext *ctx, Tag tag, Message *response, Callback *done, Connection *conn);
    static void RecvRspLenCb2(ClientContext *ctx, Tag tag, Message *response, Callback *done, Connection *conn);
    static void RecvRspCb(ClientContext *ctx, Tag tag, Message *response, Callback *done, Connection *conn);
    static void TimeoutRecvAndDiscard(Tag tag, Message *response, Connection *conn);
    static void TimeoutFreeCB(ClientContext *ctx, Message *msg, Connection *conn);

protected:
    std::string Prefix() const;
    NetStack::ClientConfig MakeConfig() const;
    // Connection under mConnMutex with a reference for the caller, or null.
    Connection *CurrentConn();

    std::string mIp;
    uint16_t mPort;
    std::shared_ptr<NetStack> mNetStack;
    Connection *mConn = nullptr;
    TlsCaCallback mCaCallback;
    TlsCertCallback mCertCallback;
    TlsKeyCallback mKeyCallback;
    bool mEnableSsl = false;
    int32_t mMaxReconnectTimes = 5;
    int32_t mReconnectTimes = 0;
    std::mutex mReconnectMutex;
    std::mutex mConnMutex;
};

}  // namespace ryx::rpc
