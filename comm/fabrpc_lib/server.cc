/*
 * Turns an address and port into a server on a shared network stack, routes each incoming request
 * by the message id in its tag to a registered service, and sends replies back on the request's
 * connection. Dispatch optionally refuses requests from connections not yet admitted, and then
 * either deserializes a message for the service or hands it the raw buffer. Contexts come from a
 * process-wide pool and go back to it when their last owner drops them. DispatchScope counts
 * handlers in flight so that Quiesce can detach from the stack and wait for them before the
 * admitted connections' counts are released.
 */
#include "comm/fabrpc_lib/server.h"

#include <chrono>
#include <new>
#include <thread>

#include "comm/fabrpc_lib/global.h"
#include "comm/fabrpc_lib/netstack/netstack_factory.h"
#include "comm/fabrpc_lib/rpc_status.h"
#include "common/util/log_line.h"

namespace ryx::rpc {

namespace {
// AddService accepts ids 0 to 1023 only.
constexpr uint16_t MAX_SERVICE_ID = 1024;
// NormalProcess logs a warning when a handler runs for at least this long.
constexpr uint64_t SLOW_SERVICE_MS = 2000;
// The length travels in the upper 32 bits of the hint word, so 2^32 itself is already too large.
constexpr uint64_t MAX_HINTED_LEN = 1ULL << 32;
constexpr const char *POLL_KEY = "worker.poll.enable";

// Options arrive by value, so erasing the poll key and adding the exclusive key leave the caller's
// map untouched. A stack is shared per "ip:port" name through the factory.
std::shared_ptr<NetStack> ObtainStack(const std::string &ip, uint16_t port, OptionMap options)
{
    NetStackFactoryParam param;
    param.mName = ip + ":" + std::to_string(port);
    param.mRole = 2;
    param.mWorkMode = WORK_MODE_EVENT;
    auto poll = options.find(POLL_KEY);
    // Only the value "yes" selects poll mode with an exclusive stack; any other value keeps event
    // mode.
    if (poll != options.end()) {
        if (poll->second == "yes") {
            param.mWorkMode = WORK_MODE_POLL;
            options[NetStackFactory::EXCLUSIVE_KEY] = "yes";
        }
        // Erased in both cases, so the key never reaches the factory.
        options.erase(POLL_KEY);
    }
    param.mOptions = std::move(options);
    NetStackFactory *factory = Global::GetNetStackFactory();
    // With no factory the server has no stack, and Start reports that later.
    return factory != nullptr ? factory->GetOrCreate(param) : nullptr;
}

// The server whose handler the calling thread runs, if any.
thread_local const Server *tDispatching = nullptr;

// Contexts of ended requests, with their buffers, for the next requests: a
// request costs no allocation once the pool is warm. Process-wide and never
// freed, since a context may end on any thread at any time; the cap bounds
// what it keeps.
class ContextPool {
public:
    // Returning a context while 32 are already idle deletes it instead.
    static constexpr size_t MAX_KEPT = 32;
    // A heap-owned buffer above 256 KiB is freed on return: 300 KiB is dropped, while 64 KiB is
    // kept for reuse.
    static constexpr uint64_t MAX_KEPT_BYTES = 256 * 1024;

    static ContextPool &Get()
    {
        static auto *pool = new ContextPool();
        return *pool;
    }

    // Reuse is LIFO. The lock is released before allocating, and the nothrow allocation means this
    // returns null when memory runs out, so BuildContext can return null.
    ServerContext *Take()
    {
        {
            std::lock_guard<std::mutex> guard(mMutex);
            if (!mFree.empty()) {
                ServerContext *ctx = mFree.back();
                mFree.pop_back();
                return ctx;
            }
        }
        return new (std::nothrow) ServerContext();
    }

    // The context is cleared before it enters the list, so Take never sees a stale request; past
    // the cap it is deleted outside the lock.
    void Give(ServerContext *ctx)
    {
        Clear(*ctx);
        {
            std::lock_guard<std::mutex> guard(mMutex);
            if (mFree.size() < MAX_KEPT) {
                mFree.push_back(ctx);
                return;
            }
        }
        delete ctx;
    }

private:
    ContextPool() { mFree.reserve(MAX_KEPT); }

    // Bytes a handler swapped in (borrowed or with a deleter of its own) are never reused.
    static void KeepOrDrop(Buffer &buffer)
    {
        if (!buffer.HeapOwned() || buffer.Capacity() > MAX_KEPT_BYTES) {
            buffer = Buffer();
        }
    }

    // Back to what a new context holds, except for the memory of its own buffers.
    static void Clear(ServerContext &ctx)
    {
        ctx.DropConn();
        ctx.mStatus = 0;
        ctx.mStartUs = 0;
        ctx.mElapsedUs = 0;
        ctx.mTimeout = -1;
        ctx.mHintWord = 0;
        ctx.mCallback = nullptr;
        ctx.mDiscard = false;
        ctx.mClient = nullptr;
        ctx.mServer = nullptr;
        ctx.mTag = 0;
        ctx.mDeadline = 0;
        for (Buffer *buffer : {&ctx.mRecvBuf, &ctx.mIovBuf, &ctx.mCipherBuf, &ctx.mDecryptBuf}) {
            KeepOrDrop(*buffer);
        }
    }

    std::mutex mMutex;
    std::vector<ServerContext *> mFree;
};

// The request list of the calling worker thread, reused across requests.
std::vector<Buffer> &ThreadRequestList()
{
    // Capacity survives across requests; NormalProcess clears it before and after use so
    // moved-from buffers never reach the next request.
    thread_local std::vector<Buffer> list;
    return list;
}
}  // namespace

// The default only logs; a service overrides the overload matching its process type.
void Service::Process(std::shared_ptr<ServerContext> ctx, Message *request)
{
    RYX_LOG_ERROR("Please implement this function");
}

void Service::Process(Server *server, ServerContext **ctx, Buffer &request)
{
    RYX_LOG_ERROR("Please implement this function");
}

// Delegates with an empty option map, which selects event mode.
Server::Server(const std::string &ip, uint16_t port) : Server(ip, port, OptionMap()) {}

Server::Server(const std::string &ip, uint16_t port, const std::map<std::string, std::string> &options)
    : mIp(ip), mPort(port)
{
    // May leave mNetStack null; the constructor cannot fail, so Start checks.
    mNetStack = ObtainStack(ip, port, options);
}

Server::~Server()
{
    Quiesce();
}

void Server::Quiesce()
{
    // Quiesce may run twice, from a derived destructor and then from ~Server, and the flag keeps
    // RmServer to one call.
    if (!mDetached) {
        mDetached = true;
        if (!mIp.empty() && mNetStack) {
            mNetStack->RmServer(mIp, mPort);
        }
    }
    // A handler that destroys its own server must not wait for itself.
    int32_t own = tDispatching == this ? 1 : 0;
    // When called from inside one of this server's handlers, own is 1: with one other handler
    // running elsewhere the count is 2 and the wait ends at 1. There is no time limit.
    while (mDispatching.load(std::memory_order_acquire) > own) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Runs after handlers are gone, so no Dispatch is left to admit connections behind it.
    ReleaseAdmitted();
}

// The previous server is saved so that a nested dispatch into another server restores the thread's
// marker on exit.
Server::DispatchScope::DispatchScope(Server *server) : mServer(server), mOuter(tDispatching)
{
    // Counted before the handler runs, so a concurrent Quiesce waits for it.
    mServer->mDispatching.fetch_add(1, std::memory_order_acq_rel);
    tDispatching = mServer;
}

Server::DispatchScope::~DispatchScope()
{
    // The thread marker is restored before the decrement; after fetch_sub the scope no longer
    // touches the server, which Quiesce may then let go.
    tDispatching = mOuter;
    mServer->mDispatching.fetch_sub(1, std::memory_order_acq_rel);
}

std::string Server::Prefix() const
{
    return "[Server on " + mIp + ":" + std::to_string(mPort) + "] ";
}

bool Server::Start()
{
    if (mServices.empty()) {
        RYX_LOG_ERROR(Prefix() << "No service.");
        return false;
    }
    if (!mNetStack) {
        RYX_LOG_ERROR(Prefix() << "Server has no netstack.");
        return false;
    }
    if (mIp.empty()) {
        RYX_LOG_ERROR(Prefix() << "Server ip is wrong format.");
        return false;
    }
    NetStack::ServerConfig config;
    config.mTlsEnabled = mTlsEnabled;
    config.mIp = mIp;
    config.mPort = mPort;
    config.mServer = this;
    config.mCertCallback = mCertCb;
    config.mKeyCallback = mKeyCb;
    config.mCaCallback = mCaCb;
    config.mClientCertOptional = mClientCertOptional;
    if (!mNetStack->AddServer(config)) {
        RYX_LOG_ERROR(Prefix() << "Failed to add server to netstack.");
        // A failed AddServer drops the stack, so a later Start fails with "no netstack" instead of
        // retrying.
        mNetStack.reset();
        return false;
    }
    RYX_LOG_INFO(Prefix() << "Success to Start.");
    return true;
}

ServerContext *Server::BuildContext()
{
    return ContextPool::Get().Take();
}

void Server::CleanupContext(ServerContext *ctx)
{
    // Null is ignored, so BuildContext's null result can be passed straight back.
    if (ctx != nullptr) {
        ContextPool::Get().Give(ctx);
    }
}

bool Server::AddService(const std::shared_ptr<Service> &service)
{
    if (!service) {
        RYX_LOG_ERROR(Prefix() << "Service is nullptr.");
        return false;
    }
    MessageId id = service->Id();
    if (id >= MAX_SERVICE_ID) {
        RYX_LOG_ERROR(Prefix() << "Service " << id << " out of range.");
        return false;
    }
    // The first registration for an id stays. mServices has no lock, so all services must be added
    // before requests arrive.
    if (mServices.count(id) != 0) {
        RYX_LOG_ERROR(Prefix() << "Service " << id << " was already existed.");
        return false;
    }
    mServices.emplace(id, service);
    RYX_LOG_INFO(Prefix() << "Success to add service " << id);
    return true;
}

bool Server::EnableRdma(ServerContext *ctx)
{
    if (ctx == nullptr) {
        RYX_LOG_ERROR(Prefix() << "Invalided arguments, ctx=" << static_cast<const void *>(ctx));
        return false;
    }
    if (ctx->mConn == nullptr) {
        RYX_LOG_ERROR(Prefix() << "Connection not exist.");
        return false;
    }
    // Only checks that the context and its connection exist; no state changes.
    return true;
}

bool Server::SetTLSCallback(const TlsKeyCallback &key, const TlsCertCallback &cert, const TlsCaCallback &ca)
{
    // Both checks happen before assignment, so a rejected call leaves the earlier TLS settings
    // intact.
    if (!cert) {
        RYX_LOG_ERROR(Prefix() << "Invalid callback function of TLS certification.");
        return false;
    }
    if (!key) {
        RYX_LOG_ERROR(Prefix() << "Invalid callback function of TLS private key.");
        return false;
    }
    mKeyCb = key;
    mCertCb = cert;
    mCaCb = ca;
    // Resets client-certificate leniency, so SetTLSClientCheck must follow this call to take
    // effect.
    mClientCertOptional = false;
    mTlsEnabled = true;
    return true;
}

bool Server::SetTLSClientCheck(const TlsCaCallback &ca)
{
    if (!ca) {
        RYX_LOG_ERROR(Prefix() << "Invalid callback function of TLS CA.");
        return false;
    }
    mCaCb = ca;
    mClientCertOptional = true;
    return true;
}

void Server::Dispatch(ServerContext **ctx, Tag &tag, Buffer &request)
{
    // An unknown id is dropped without a reply, and *ctx stays with the caller.
    auto it = mServices.find(TagHelper::GetMsgId(tag));
    if (it == mServices.end()) {
        RYX_LOG_ERROR(Prefix() << "Service not exist, drop request(" << TagHelper::String(tag) << ").");
        return;
    }
    Service *service = it->second.get();
    uint16_t msgId = TagHelper::GetMsgId(tag);
    // The open id bypasses the check, so a connection can reach the service that admits it;
    // refused requests get no reply.
    if (mAdmissionCheck && msgId != mAdmissionOpenId && !Admitted((*ctx)->mConn)) {
        mAdmissionRefused(msgId);
        return;
    }
    (*ctx)->mServer = this;
    (*ctx)->mTag = tag;
    (*ctx)->mDeadline = RyxRpcNowUs() / 1000 + TagHelper::GetTimeout(tag);
    switch (service->mProcessType) {
        case PROCESS_MESSAGE:
            NormalProcess(ctx, tag, request, service);
            break;
        case PROCESS_RAW:
            // A raw service may take *ctx by nulling it.
            service->Process(this, ctx, request);
            break;
        default:
            RYX_LOG_ERROR(Prefix() << "Use unknown service process type: " << service->mProcessType);
            break;
    }
}

void Server::SetAdmissionCheck(MessageId openId, std::function<void(uint16_t)> refused)
{
    mAdmissionOpenId = openId;
    mAdmissionRefused = std::move(refused);
    // An empty refused callback turns the check off again.
    mAdmissionCheck = static_cast<bool>(mAdmissionRefused);
}

void Server::AdmitConnection(const ServerContext *ctx)
{
    if (ctx == nullptr || ctx->mConn == nullptr) {
        return;
    }
    // Counts of dropped connections are released outside the lock, so DecRef never runs under
    // mAdmittedMutex.
    std::vector<Connection *> dropped;
    {
        std::lock_guard<std::mutex> lock(mAdmittedMutex);
        for (auto it = mAdmitted.begin(); it != mAdmitted.end();) {
            if (!(*it)->IsEstablished()) {
                dropped.push_back(*it);
                it = mAdmitted.erase(it);
            } else {
                ++it;
            }
        }
        // A count is taken only on first insertion, so admitting the same connection twice holds
        // one count.
        if (mAdmitted.insert(ctx->mConn).second) {
            ctx->mConn->IncRef();
        }
    }
    for (Connection *conn : dropped) {
        conn->DecRef();
    }
}

bool Server::Admitted(Connection *conn)
{
    if (conn == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mAdmittedMutex);
    return mAdmitted.count(conn) != 0;
}

void Server::ReleaseAdmitted()
{
    std::unordered_set<Connection *> admitted;
    {
        std::lock_guard<std::mutex> lock(mAdmittedMutex);
        // The set is swapped out under the lock and its counts released outside it.
        admitted.swap(mAdmitted);
    }
    for (Connection *conn : admitted) {
        conn->DecRef();
    }
}

void Server::NormalProcess(ServerContext **ctx, Tag &tag, Buffer &request, Service *service)
{
    // *ctx is nulled first, so the caller does not clean the context up; from here the shared_ptr
    // deleter returns it to the pool.
    ServerContext *raw = *ctx;
    *ctx = nullptr;
    std::shared_ptr<ServerContext> shared;
    try {
        shared.reset(raw, [this](ServerContext *c) { CleanupContext(c); });
    } catch (...) {
        return;  // the deleter has cleaned the context up already
    }
    RYX_LOG_DEBUG(Prefix() << "Dispatch request (" << TagHelper::String(tag) << ").");
    auto &list = ThreadRequestList();
    list.clear();
    list.emplace_back(std::move(request));
    // NewRequest gets the list by rvalue and the list is cleared afterwards, since its moved-from
    // state is unspecified.
    Message *message = service->NewRequest(std::move(list));
    list.clear();
    // On both failure returns shared goes out of scope and the context returns to the pool.
    if (message == nullptr) {
        RYX_LOG_ERROR(Prefix() << "Server id " << service->Id() << "'s NewRequest is nullptr");
        return;
    }
    if (!message->Deserialize()) {
        RYX_LOG_ERROR(Prefix() << "Failed to deserialize request(" << TagHelper::String(tag) << ").");
        delete message;
        return;
    }
    uint64_t start = RyxRpcNowUs();
    // The service owns message from here and may keep copies of shared; the context returns to the
    // pool only when the last copy goes.
    service->Process(shared, message);
    // Whole milliseconds are subtracted: start 1,999,900 us and end 4,000,100 us give 4000 - 1999
    // = 2001, which warns.
    uint64_t took = RyxRpcNowUs() / 1000 - start / 1000;
    if (took >= SLOW_SERVICE_MS) {
        RYX_LOG_WARN(Prefix() << "Service took " << took << " ms to process the request(" << TagHelper::String(tag)
                              << ").");
    }
}

bool Server::Reply(const std::shared_ptr<ServerContext> &ctx, Message *response, Callback *done)
{
    return Reply(ctx.get(), response, done);
}

bool Server::Reply(ServerContext *ctx, Message *response, Callback *done)
{
    if (ctx == nullptr) {
        RYX_LOG_ERROR("Context is nullptr.");
        return false;
    }
    // A null response passes here and is refused below, after the timeout check.
    if (response != nullptr && !response->Valid()) {
        RYX_LOG_ERROR(Prefix() << "Invalid arguments");
        ctx->mStatus = RYX_RPC_INVALID_ARGS;
        return false;
    }
    // With deadline 5,000,300 and now 5,000,301 the status becomes timeout and nothing is sent.
    if (TagHelper::GetTimeout(ctx->mTag) != 0 && ctx->mDeadline < RyxRpcNowUs() / 1000) {
        RYX_LOG_ERROR(Prefix() << "Server is timeout, so don't send response to Client.");
        ctx->mStatus = RYX_RPC_TIMEOUT;
        return false;
    }
    // The elapsed time covers the optional length hint and the response.
    ctx->mStartUs = RyxRpcNowUs();
    if (response == nullptr || ctx->mConn == nullptr) {
        RYX_LOG_ERROR(Prefix() << "Invalid arguments");
        ctx->mStatus = RYX_RPC_INVALID_ARGS;
        return false;
    }
    if (TagHelper::GetMsgId(ctx->mTag) != response->Id()) {
        RYX_LOG_ERROR(Prefix() << "Response should have the same message id as request.");
        ctx->mStatus = RYX_RPC_ID_MISMATCH;
        return false;
    }
    if (!response->Serialize()) {
        RYX_LOG_ERROR(Prefix() << "Failed to serialize response (" << TagHelper::String(ctx->mTag) << ").");
        ctx->mStatus = RYX_RPC_SERIALIZE_ERROR;
        return false;
    }
    // When the tag asks for a hint, a separate hint message goes first on the same tag.
    if (TagHelper::GetLenHint(ctx->mTag) && !SendRspLen(ctx, response)) {
        return false;
    }
    RYX_LOG_DEBUG(Prefix() << "Block sending response (" << TagHelper::String(ctx->mTag) << ").");
    if (!ctx->mConn->Send(ctx, ctx->mTag, &response->Bl(), nullptr)) {
        RYX_LOG_ERROR(Prefix() << "Failed to send response(" << TagHelper::String(ctx->mTag) << ").");
        return false;
    }
    ctx->mElapsedUs = RyxRpcNowUs() - ctx->mStartUs;
    // done runs only after a successful send.
    if (done != nullptr) {
        done->Run();
    }
    return true;
}

bool Server::SendRspLen(ServerContext *ctx, Message *response)
{
    if (ctx == nullptr) {
        RYX_LOG_ERROR("Context is nullptr.");
        return false;
    }
    if (response == nullptr) {
        RYX_LOG_ERROR("Response is nullptr.");
        return false;
    }
    uint64_t length = response->Length();
    if (length >= MAX_HINTED_LEN) {
        // The hint carries 32 bits; a wrapped length would make the caller
        // receive a cut response.
        RYX_LOG_ERROR(Prefix() << "Invalid arguments");
        ctx->mStatus = RYX_RPC_INVALID_ARGS;
        return false;
    }
    RYX_LOG_DEBUG(Prefix() << "Block sending length of response (" << TagHelper::String(ctx->mTag)
                           << "), length=" << length);
    // Length above, mHintWord below: length 100 with hint word 7 gives 100 << 32 | 7 =
    // 429,496,729,607.
    uint64_t hint = (length << 32) | ctx->mHintWord;
    std::vector<Buffer> list;
    list.emplace_back(&hint, sizeof(hint));
    if (!ctx->mConn->Send(ctx, ctx->mTag, &list, nullptr)) {
        RYX_LOG_ERROR(Prefix() << "Failed to send length of response (" << TagHelper::String(ctx->mTag) << ").");
        return false;
    }
    return true;
}

}  // namespace ryx::rpc
