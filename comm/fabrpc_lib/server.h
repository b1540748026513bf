// RPC server: listens on one IPv4 address and port through a network stack
// and hands each request to the service registered under its message id.
// Services are added before Start and never removed. Reply may be called
// from any thread, one call per context at a time. Class names, virtual slot
// orders and field orders are interface: other libraries derive from them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "comm/fabrpc_lib/buffer.h"
#include "comm/fabrpc_lib/context.h"
#include "comm/fabrpc_lib/fabrpc_api.h"
#include "comm/fabrpc_lib/netstack/netstack.h"
#include "comm/fabrpc_lib/tag.h"

namespace ryx::rpc {

class Server;

enum ServiceProcessType : int32_t {
    PROCESS_MESSAGE = 0,
    PROCESS_RAW = 1,
};

class FABRPC_API Service {
public:
    Service(ServiceProcessType type, MessageId id) : mProcessType(type), mMsgId(id) {}
    virtual ~Service() = default;
    // Normal processing: the service owns request from here on.
    virtual void Process(std::shared_ptr<ServerContext> ctx, Message *request);
    // Raw processing: a service that keeps *ctx sets it to null and later hands
    // it to server->CleanupContext.
    virtual void Process(Server *server, ServerContext **ctx, Buffer &request);
    virtual Message *NewRequest(std::vector<Buffer> &&bl) { return nullptr; }
    virtual MessageId Id() const = 0;

    ServiceProcessType mProcessType;
    MessageId mMsgId;
};

class FABRPC_API Server {
public:
    Server(const std::string &ip, uint16_t port);
    Server(const std::string &ip, uint16_t port, const std::map<std::string, std::string> &options);
    virtual ~Server();
    virtual bool Start();
    virtual ServerContext *BuildContext();
    virtual void CleanupContext(ServerContext *ctx);

    bool AddService(const std::shared_ptr<Service> &service);
    std::shared_ptr<NetStack> GetNetStack() { return mNetStack; }
    bool EnableRdma(ServerContext *ctx);
    bool SetTLSCallback(const TlsKeyCallback &key, const TlsCertCallback &cert, const TlsCaCallback &ca);
    // After SetTLSCallback without a CA: a client that presents a certificate
    // is checked against ca's CA and refused when it does not verify; a
    // client without one is served as before. False for an empty ca.
    bool SetTLSClientCheck(const TlsCaCallback &ca);
    void Dispatch(ServerContext **ctx, Tag &tag, Buffer &request);
    void NormalProcess(ServerContext **ctx, Tag &tag, Buffer &request, Service *service);
    bool Reply(ServerContext *ctx, Message *response, Callback *done);
    bool Reply(const std::shared_ptr<ServerContext> &ctx, Message *response, Callback *done);
    bool SendRspLen(ServerContext *ctx, Message *response);

    // Marks a worker's hand-over of one request to this server, so that
    // destruction waits until the handlers running on it have returned.
    class DispatchScope {
    public:
        explicit DispatchScope(Server *server);
        ~DispatchScope();
        DispatchScope(const DispatchScope &) = delete;
        DispatchScope &operator=(const DispatchScope &) = delete;

    private:
        Server *mServer;
        const Server *mOuter;
    };
    // Admission: once switched on, a request for any service but openId on a
    // connection not yet admitted goes to refused (with its message id) and is
    // never dispatched. A reconnect makes a new, unadmitted connection.
    void SetAdmissionCheck(MessageId openId, std::function<void(uint16_t)> refused);
    // Marks the connection of ctx as admitted.
    void AdmitConnection(const ServerContext *ctx);

protected:
    std::string Prefix() const;
    // Leaves the network stack (no new request reaches this server) and waits
    // for the handlers still running on other threads. A derived server calls
    // it first in its destructor, while its own overrides are still in place.
    void Quiesce();

    std::string mIp;
    uint16_t mPort;
    std::unordered_map<uint16_t, std::shared_ptr<Service>> mServices;
    std::shared_ptr<NetStack> mNetStack;
    TlsCertCallback mCertCb;
    TlsKeyCallback mKeyCb;
    TlsCaCallback mCaCb;
    bool mClientCertOptional = false;
    bool mTlsEnabled = false;
    std::atomic<int32_t> mDispatching{0};
    bool mDetached = false;

private:
    bool Admitted(Connection *conn);
    void ReleaseAdmitted();

    bool mAdmissionCheck = false;
    MessageId mAdmissionOpenId = 0;
    std::function<void(uint16_t)> mAdmissionRefused;
    std::mutex mAdmittedMutex;
    // Each holds a count, so an address is never reused while it is listed;
    // broken connections are dropped at the next admission.
    std::unordered_set<Connection *> mAdmitted;
};

}  // namespace ryx::rpc
