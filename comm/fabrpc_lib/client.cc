/*
 * Implements the RPC client. The constructor gets a net stack from the global factory, and Connect
 * and Reconnect install one counted connection under mConnMutex. Each Call binds that connection
 * to the caller's context and sends the serialized request under a tag carrying message id,
 * sequence number, time-out and a length-hint flag, then receives the reply. Blocking calls
 * receive inline. Calls with done chain static callbacks: RecvRspLenCb for the hint, then
 * RecvRspLenCb2 and RecvRspCb for the body. When the hint flag is set, the reply length arrives
 * first as a 64-bit word, and a timed-out call leaves a discard receive on its tag that
 * TimeoutFreeCB frees.
 */
#include "comm/fabrpc_lib/client.h"

#include <new>

#include "comm/fabrpc_lib/global.h"
#include "comm/fabrpc_lib/memory_pool.h"
#include "comm/fabrpc_lib/netstack/netstack_factory.h"
#include "comm/fabrpc_lib/netstack/ucx/ucx_connection.h"
#include "comm/fabrpc_lib/netstack/ucx/ucx_event_connection.h"
#include "comm/fabrpc_lib/rpc_status.h"
#include "common/util/log_line.h"

namespace ryx::rpc {

namespace {
// Time-out of the context that TimeoutRecvAndDiscard builds for a late reply: 60000 ms, one
// minute.
constexpr int64_t DISCARD_TIMEOUT_MS = 60000;
// Erased from every client's option copy in the constructor, so the caller's map never passes it
// to the stack, which runs in event mode.
constexpr const char *POLL_KEY = "worker.poll.enable";

std::string ConnPrefix(Connection *conn)
{
    return conn != nullptr ? conn->Description() + " " : std::string();
}

// Points mRspLenBl at the context's own 8-byte mRspLenHint, so a receive into the list writes the
// hint straight into the context. The entry is added only while the list is empty, so a context
// reused for many calls keeps exactly one entry.
void PrepareHintList(ClientContext *ctx)
{
    if (ctx->mRspLenBl.empty()) {
        ctx->mRspLenBl.emplace_back(&ctx->mRspLenHint, sizeof(ctx->mRspLenHint));
    }
}

// The reply length is the upper 32 bits of the hint word. For example, a hint of
// 0x0000100000000003 gives 4096, and the lower half, 3, goes to mHintWord.
uint64_t HintLength(const ClientContext *ctx)
{
    return ctx->mRspLenHint >> 32;
}

// Clients are counted apart from the other holders of a connection: the
// discard receives of their timed-out calls end when the last one lets go.
void HoldConn(Connection *conn)
{
    conn->IncRef();
    auto *ucx = dynamic_cast<UCXConnection *>(conn);
    if (ucx != nullptr) {
        ucx->HoldForClient();
    }
}

// Runs in the reverse order of HoldConn: the client hold ends before DecRef, which may drop the
// last reference.
void LetGoConn(Connection *conn)
{
    auto *ucx = dynamic_cast<UCXConnection *>(conn);
    if (ucx != nullptr) {
        ucx->ReleaseByClient();
    }
    conn->DecRef();
}
}  // namespace

Client::Client(std::string ip, uint16_t port) : Client(std::move(ip), port, {}) {}

// If the global factory is missing, mNetStack stays null, and Connect, Reconnect and EnableRdma
// then fail.
Client::Client(std::string ip, uint16_t port, const std::map<std::string, std::string> &options)
    : mIp(std::move(ip)), mPort(port)
{
    NetStackFactoryParam param;
    param.mName = mIp + ":" + std::to_string(mPort);
    param.mRole = 1;
    param.mWorkMode = WORK_MODE_EVENT;
    param.mOptions = options;
    param.mOptions.erase(POLL_KEY);
    NetStackFactory *factory = Global::GetNetStackFactory();
    if (factory != nullptr) {
        mNetStack = factory->GetOrCreate(param);
    }
}

// The pointer is taken out under the lock but released outside it, so LetGoConn never runs while
// mConnMutex is held.
Client::~Client()
{
    Connection *conn = nullptr;
    {
        std::lock_guard<std::mutex> guard(mConnMutex);
        conn = mConn;
        mConn = nullptr;
    }
    if (conn != nullptr) {
        LetGoConn(conn);
    }
}

std::string Client::Prefix() const
{
    return "[Client to " + mIp + ":" + std::to_string(mPort) + "] ";
}

NetStack::ClientConfig Client::MakeConfig() const
{
    NetStack::ClientConfig config;
    config.mEnableSsl = mEnableSsl;
    config.mCaCallback = mCaCallback;
    config.mCertCallback = mCertCallback;
    config.mKeyCallback = mKeyCallback;
    return config;
}

// Only stores the callbacks and sets mEnableSsl; they reach the stack through MakeConfig at the
// next Connect or Reconnect. A key without a cert, or a cert without a key, leaves any earlier
// pair in place.
bool Client::SetTLSCallback(const TlsCaCallback &ca, const TlsKeyCallback &key, const TlsCertCallback &cert)
{
    if (!ca) {
        RYX_LOG_ERROR(Prefix() << "SetTLSCallback nullptr, please check callback.");
        return false;
    }
    mCaCallback = ca;
    if (key && cert) {
        mCertCallback = cert;
        mKeyCallback = key;
    }
    mEnableSsl = true;
    return true;
}

bool Client::Connect()
{
    if (!mNetStack) {
        RYX_LOG_ERROR(Prefix() << "Client has no netstack.");
        return false;
    }
    if (mIp.empty()) {
        RYX_LOG_ERROR(Prefix() << "Server ip is error format");
        return false;
    }
    NetStack::ClientConfig config = MakeConfig();
    RYX_LOG_INFO(Prefix() << " EnableSSL: " << (mEnableSsl ? 1 : 0));
    Connection *conn = mNetStack->Connect(mIp, mPort, config);
    if (conn == nullptr) {
        RYX_LOG_ERROR(Prefix() << "Failed to connect");
        return false;
    }
    SetConn(conn);
    conn->DecRef();  // the stack's hand-over; SetConn took the client's own
    RYX_LOG_DEBUG(Prefix() << "Connected.");
    return true;
}

// The new connection is held before the old one is let go, so passing the connection already
// installed never drops its count to zero in between.
void Client::SetConn(Connection *conn)
{
    if (conn == nullptr) {
        return;
    }
    Connection *old = nullptr;
    {
        std::lock_guard<std::mutex> guard(mConnMutex);
        HoldConn(conn);
        old = mConn;
        mConn = conn;
    }
    if (old != nullptr) {
        LetGoConn(old);
    }
}

Connection *Client::CurrentConn()
{
    std::lock_guard<std::mutex> guard(mConnMutex);
    if (mConn != nullptr) {
        // The count is taken under the lock, so a concurrent SetConn cannot release the connection
        // before the caller owns its reference.
        mConn->IncRef();
    }
    return mConn;
}

// mReconnectMutex serializes callers, so only one connect runs at a time. A caller that waited
// finds the established connection and returns true without a new attempt.
bool Client::Reconnect(ClientContext *ctx)
{
    if (!mNetStack) {
        RYX_LOG_ERROR(Prefix() << "Client has no netstack.");
        return false;
    }
    if (ctx == nullptr) {
        return false;
    }
    ctx->mStatus = RYX_RPC_OK;
    std::lock_guard<std::mutex> guard(mReconnectMutex);
    {
        Connection *conn = CurrentConn();
        if (conn != nullptr && conn->IsEstablished()) {
            conn->DecRef();
            return true;
        }
        if (conn != nullptr) {
            conn->DecRef();
        }
    }
    // mReconnectTimes counts consecutive failed attempts and returns to 0 only on success. With
    // the default limit of 5, attempts one to five go ahead and the sixth call fails with
    // RYX_RPC_CONN_BROKEN without connecting.
    if (mReconnectTimes >= mMaxReconnectTimes) {
        ctx->mStatus = RYX_RPC_CONN_BROKEN;
        return false;
    }
    NetStack::ClientConfig config = MakeConfig();
    ++mReconnectTimes;
    RYX_LOG_WARN(Prefix() << "Client is trying to reconnect in " << mReconnectTimes << " times");
    Connection *conn = mNetStack->Connect(mIp, mPort, config);
    if (conn == nullptr) {
        RYX_LOG_ERROR(Prefix() << "Failed to reconnect in " << mReconnectTimes << " times");
        ctx->mStatus = RYX_RPC_UNCONNECTED;
        return false;
    }
    SetConn(conn);
    mReconnectTimes = 0;
    // Only a context that already had a connection is moved to the new one; an unbound context is
    // left for Call to bind.
    if (ctx->mConn != nullptr) {
        ctx->BindConn(conn);
    }
    conn->DecRef();
    return true;
}

// Binds the context to the current connection and records this client in it. The context keeps its
// own reference from BindConn, so the one from CurrentConn is dropped.
bool Client::EnableRdma(ClientContext *ctx)
{
    if (ctx == nullptr) {
        RYX_LOG_ERROR(Prefix() << "Invalided arguments, ctx=" << static_cast<const void *>(ctx));
        return false;
    }
    Connection *conn = mNetStack ? CurrentConn() : nullptr;
    if (conn == nullptr) {
        RYX_LOG_ERROR(Prefix() << "Unconnected.");
        ctx->mStatus = RYX_RPC_UNCONNECTED;
        return false;
    }
    ctx->BindConn(conn);
    conn->DecRef();
    ctx->mClient = this;
    return true;
}

bool Client::Call(ClientContext *ctx, Message *request, Message *response, Callback *done)
{
    if (ctx == nullptr) {
        RYX_LOG_ERROR(Prefix() << "Context is nullptr.");
        return false;
    }
    if (request == nullptr || !request->Valid() || (response != nullptr && !response->Valid())) {
        RYX_LOG_ERROR(Prefix() << "Invalid arguments");
        ctx->mStatus = RYX_RPC_INVALID_ARGS;
        return false;
    }
    if (response != nullptr && request->Id() != response->Id()) {
        RYX_LOG_ERROR(Prefix() << "Request(id=" << request->Id() << ") and response(id=" << response->Id()
                               << ") has different id.");
        ctx->mStatus = RYX_RPC_ID_MISMATCH;
        return false;
    }
    ctx->mStatus = RYX_RPC_OK;
    // Zeroing the hint is what makes the asynchronous Recv take the length path first for a hinted
    // tag; a value left from an earlier call would skip it.
    ctx->mRspLenHint = 0;
    // With no current connection, the context keeps any connection bound earlier, and the
    // established check below decides.
    Connection *conn = CurrentConn();
    if (conn != nullptr) {
        ctx->BindConn(conn);
        conn->DecRef();
    }
    if (ctx->mConn == nullptr || !ctx->mConn->IsEstablished()) {
        RYX_LOG_ERROR(Prefix() << "Unconnected.");
        ctx->mStatus = RYX_RPC_UNCONNECTED;
        return false;
    }
    ctx->mStartUs = RyxRpcNowUs();
    Tag tag = PrepareMsgTag(ctx, request, response);
    if (!Send(ctx, tag, request)) {
        return false;
    }
    // A call with no response is one-way: done runs here, on the calling thread, right after the
    // send.
    if (response == nullptr) {
        if (done != nullptr) {
            done->Run();
        }
        return true;
    }
    // From here, a true result means done will run later from the receive chain; false means it
    // never runs.
    if (done != nullptr) {
        return Recv(ctx, tag, response, done, ctx->mConn);
    }
    if (Recv(ctx, tag, response)) {
        return true;
    }
    // Only the blocking path starts the discard here; the asynchronous chain starts its own in
    // RecvRspLenCb or RecvRspCb.
    if (!ctx->mDiscard && ctx->mStatus == RYX_RPC_TIMEOUT) {
        TimeoutRecvAndDiscard(tag, response, ctx->mConn);
    }
    return false;
}

// A negative mTimeout, meaning none, is sent as 0. The hint flag is set when the response has no
// buffers: the caller did not size the reply, so its length is received first.
Tag Client::PrepareMsgTag(const ClientContext *ctx, const Message *request, Message *response) const
{
    Tag tag = 0;
    TagHelper::Init(tag);
    TagHelper::SetMsgId(tag, request->Id());
    TagHelper::SetSn(tag, ctx->mConn->NextSn());
    TagHelper::SetTimeout(tag, ctx->mTimeout < 0 ? 0 : static_cast<uint64_t>(ctx->mTimeout));
    TagHelper::SetLenHint(tag, response != nullptr && response->Bl().empty());
    return tag;
}

bool Client::Send(ClientContext *ctx, Tag tag, Message *request) const
{
    RYX_LOG_DEBUG(Prefix() << "Block sending request(" << TagHelper::String(tag) << ").");
    if (!request->Serialize()) {
        RYX_LOG_ERROR(Prefix() << "Failed to serialize request(" << TagHelper::String(tag) << ").");
        ctx->mStatus = RYX_RPC_SERIALIZE_ERROR;
        return false;
    }
    if (!ctx->mConn->Send(ctx, tag, &request->Bl(), nullptr)) {
        RYX_LOG_ERROR(Prefix() << "Failed to send request(" << TagHelper::String(tag) << ").");
        // A status the connection already set is kept; the generic send error only replaces
        // RYX_RPC_OK.
        if (ctx->mStatus == RYX_RPC_OK) {
            ctx->mStatus = RYX_RPC_TAG_SEND_ERROR;
        }
        return false;
    }
    return true;
}

// Deserialization and the elapsed time follow only a complete receive; on failure, mStatus names
// the step that failed.
bool Client::Recv(ClientContext *ctx, Tag tag, Message *response) const
{
    if (TagHelper::GetLenHint(tag)) {
        if (!RecvHinted(ctx, tag, response)) {
            return false;
        }
    } else if (!RecvBody(ctx, tag, response)) {
        return false;
    }
    if (!response->Deserialize()) {
        RYX_LOG_ERROR(Prefix() << "Failed to deserialize response( " << TagHelper::String(tag) << ").");
        ctx->mStatus = RYX_RPC_DESERIALIZE_ERROR;
        return false;
    }
    ctx->mElapsedUs = RyxRpcNowUs() - ctx->mStartUs;
    return true;
}

bool Client::RecvBody(ClientContext *ctx, Tag tag, Message *response) const
{
    RYX_LOG_DEBUG(Prefix() << "Receiving response(" << TagHelper::String(tag) << ").");
    if (!ctx->mConn->Recv(ctx, tag, &response->Bl(), nullptr)) {
        RYX_LOG_ERROR(Prefix() << "Failed to receive response(" << TagHelper::String(tag) << ").");
        if (ctx->mStatus == RYX_RPC_OK) {
            ctx->mStatus = RYX_RPC_TAG_RECV_ERROR;
        }
        return false;
    }
    return true;
}

// The hint is received first, then a buffer of the named length is added to the empty response
// list and the body is received into it.
bool Client::RecvHinted(ClientContext *ctx, Tag tag, Message *response) const
{
    RYX_LOG_DEBUG(Prefix() << "Receiving length of response(" << TagHelper::String(tag) << ").");
    PrepareHintList(ctx);
    auto *ucx = dynamic_cast<UCXEventConnection *>(ctx->mConn);
    if (ucx == nullptr) {
        // Other connections (TLS among them) take the hint and the body in two receives.
        if (!ctx->mConn->Recv(ctx, tag, &ctx->mRspLenBl, nullptr)) {
            RYX_LOG_ERROR(Prefix() << "Failed to receive length of response(" << TagHelper::String(tag) << ").");
            if (ctx->mStatus == RYX_RPC_OK) {
                ctx->mStatus = RYX_RPC_TAG_RECV_ERROR;
            }
            return false;
        }
        return AllocRecvBuffer(ctx, tag, response) && RecvBody(ctx, tag, response);
    }
    // Called once the hint has arrived. A null result, after AllocRecvBuffer has set
    // RYX_RPC_NO_MEMORY, refuses the body.
    auto body = [this, ctx, tag, response]() -> std::vector<Buffer> * {
        return AllocRecvBuffer(ctx, tag, response) ? &response->Bl() : nullptr;
    };
    UCXEventConnection::HintStage stage = UCXEventConnection::HintStage::NONE;
    if (ucx->RecvHinted(ctx, tag, &ctx->mRspLenBl, body, &stage)) {
        return true;
    }
    if (stage == UCXEventConnection::HintStage::REFUSED) {
        return false;  // AllocRecvBuffer said why
    }
    // NONE means the hint itself failed; any other stage means the body receive failed.
    RYX_LOG_ERROR(Prefix() << (stage == UCXEventConnection::HintStage::NONE ? "Failed to receive length of response("
                                                                            : "Failed to receive response(")
                           << TagHelper::String(tag) << ").");
    if (ctx->mStatus == RYX_RPC_OK) {
        ctx->mStatus = RYX_RPC_TAG_RECV_ERROR;
    }
    return false;
}

// Called only after the hint word has landed in mRspLenHint. The lower 32 bits are kept in
// mHintWord, and the upper 32 size one buffer appended to the response list.
bool Client::AllocRecvBuffer(ClientContext *ctx, Tag tag, Message *response) const
{
    ctx->mHintWord = static_cast<uint32_t>(ctx->mRspLenHint);
    uint64_t length = HintLength(ctx);
    RYX_LOG_DEBUG(Prefix() << "Received length of response(" << TagHelper::String(tag) << "), length=" << length);
    Buffer buffer;
    if (!buffer.Alloc(length)) {
        RYX_LOG_ERROR(Prefix() << "Failed to allocate memory for response(" << TagHelper::String(tag) << ").");
        ctx->mStatus = RYX_RPC_NO_MEMORY;
        return false;
    }
    response->Bl().push_back(std::move(buffer));
    return true;
}

// On the hint path, posts a receive of the 8-byte word with RecvRspLenCb as completion. Otherwise
// the response buffers must already be present, and the receive completes in RecvRspCb. On a false
// return the posted callback is deleted and done is not run.
bool Client::Recv(ClientContext *ctx, Tag tag, Message *response, Callback *done, Connection *conn)
{
    // A zero mRspLenHint means the hint has not arrived for this context; Call and the discard
    // context both start at 0.
    if (TagHelper::GetLenHint(tag) && ctx->mRspLenHint == 0) {
        RYX_LOG_DEBUG(ConnPrefix(conn) << "Receiving length of response(" << TagHelper::String(tag) << ").");
        PrepareHintList(ctx);
        Callback *cb = NewCallback(&Client::RecvRspLenCb, ctx, tag, response, done, conn);
        if (cb == nullptr) {
            ctx->mStatus = RYX_RPC_NO_MEMORY;
            return false;
        }
        if (!conn->Recv(ctx, tag, &ctx->mRspLenBl, cb)) {
            delete cb;
            RYX_LOG_ERROR(ConnPrefix(conn)
                          << "Failed to receive length of response(" << TagHelper::String(tag) << ").");
            return false;
        }
        return true;
    }
    RYX_LOG_DEBUG(ConnPrefix(conn) << "Receiving response(" << TagHelper::String(tag) << ").");
    // A tag without the hint flag carries no length, so the caller must have sized the response
    // buffers.
    if (response->Bl().empty()) {
        RYX_LOG_ERROR(ConnPrefix(conn) << "Response buffer list empty.");
        ctx->mStatus = RYX_RPC_ERROR;
        return false;
    }
    Callback *cb = NewCallback(&Client::RecvRspCb, ctx, tag, response, done, conn);
    if (cb == nullptr) {
        ctx->mStatus = RYX_RPC_NO_MEMORY;
        return false;
    }
    if (!conn->Recv(ctx, tag, &response->Bl(), cb)) {
        delete cb;
        RYX_LOG_ERROR(ConnPrefix(conn) << "Failed to receive response(" << TagHelper::String(tag) << ").");
        return false;
    }
    return true;
}

// Completion of the hint receive. For a timed-out ordinary call, it starts a discard of the same
// tag and then, with mStatus still RYX_RPC_TIMEOUT, falls into the error branch and runs done. A
// timed-out discard context just runs done, which frees it. The mDiscard checks keep one discard
// from starting another.
void Client::RecvRspLenCb(ClientContext *ctx, Tag tag, Message *response, Callback *done, Connection *conn)
{
    if (ctx == nullptr || response == nullptr || done == nullptr) {
        return;
    }
    if (ctx->mStatus == RYX_RPC_TIMEOUT) {
        if (ctx->mDiscard) {
            done->Run();
            return;
        }
        TimeoutRecvAndDiscard(tag, response, conn);
    }
    if (ctx->mStatus != RYX_RPC_OK) {
        if (!ctx->mDiscard) {
            RYX_LOG_ERROR(ConnPrefix(conn)
                          << "Failed to receive the length of response(" << TagHelper::String(tag) << ").");
        }
        done->Run();
        return;
    }
    ctx->mHintWord = static_cast<uint32_t>(ctx->mRspLenHint);
    uint64_t length = HintLength(ctx);
    RYX_LOG_DEBUG(ConnPrefix(conn) << "Received length of response(" << TagHelper::String(tag)
                                   << "), length=" << length);
    Buffer reply;
    // A discard context receives the body into black-hole memory, passed with PutBlackHole to the
    // Buffer, instead of allocating.
    if (ctx->mDiscard) {
        RYX_LOG_DEBUG(ConnPrefix(conn) << "Client use black hole to discard " << length << " data");
        void *hole = MemoryPool::GetBlackHole(length);
        if (hole == nullptr) {
            done->Run();
            return;
        }
        reply = Buffer(hole, length, MemoryPool::PutBlackHole);
    } else if (!reply.Alloc(length)) {
        RYX_LOG_ERROR(ConnPrefix(conn) << "Failed to allocate memory for response(" << TagHelper::String(tag) << ").");
        ctx->mStatus = RYX_RPC_NO_MEMORY;
        done->Run();
        return;
    }
    // The hint path appends exactly one buffer, so a list that already holds buffers fails with
    // RYX_RPC_ERROR.
    if (!response->Bl().empty()) {
        ctx->mStatus = RYX_RPC_ERROR;
        done->Run();
        return;
    }
    response->Bl().push_back(std::move(reply));
    RecvRspLenCb2(ctx, tag, response, done, conn);
}

// Posts the body receive. A completion callback cannot return failure, so each failure runs done
// instead.
void Client::RecvRspLenCb2(ClientContext *ctx, Tag tag, Message *response, Callback *done, Connection *conn)
{
    RYX_LOG_DEBUG(ConnPrefix(conn) << "Receiving response(" << TagHelper::String(tag) << ").");
    Callback *cb = NewCallback(&Client::RecvRspCb, ctx, tag, response, done, conn);
    if (cb == nullptr) {
        ctx->mStatus = RYX_RPC_NO_MEMORY;
        done->Run();
        return;
    }
    if (!conn->Recv(ctx, tag, &response->Bl(), cb)) {
        RYX_LOG_ERROR(ConnPrefix(conn) << "Failed to receive response(" << TagHelper::String(tag) << ").");
        delete cb;
        done->Run();
    }
}

// Final step of both asynchronous paths. A timed-out, non-discard receive starts a discard of the
// tag, and any non-OK status skips deserialization. When done is given, it runs on every path.
void Client::RecvRspCb(ClientContext *ctx, Tag tag, Message *response, Callback *done, Connection *conn)
{
    if (ctx->mStatus == RYX_RPC_TIMEOUT && !ctx->mDiscard) {
        TimeoutRecvAndDiscard(tag, response, conn);
    }
    RYX_LOG_DEBUG("Received response(" << TagHelper::String(tag) << ").");
    if (ctx->mStatus != RYX_RPC_OK) {
        if (!ctx->mDiscard) {
            RYX_LOG_ERROR(ConnPrefix(conn) << "Failed to receive response(" << TagHelper::String(tag) << ").");
        }
    } else {
        if (!response->Deserialize()) {
            RYX_LOG_ERROR(ConnPrefix(conn) << "Failed to deserialize response(" << TagHelper::String(tag) << ").");
            ctx->mStatus = RYX_RPC_DESERIALIZE_ERROR;
        }
        ctx->mElapsedUs = RyxRpcNowUs() - ctx->mStartUs;
    }
    if (done != nullptr) {
        done->Run();
    }
}

// Posts a receive for the same tag so a reply arriving after the time-out is taken into black-hole
// memory. The discard has its own context, which holds a reference to conn until deleted, and a
// DiscardMessage with the response's id. TimeoutFreeCB owns both once the receive is posted; any
// failure before that frees them here.
void Client::TimeoutRecvAndDiscard(Tag tag, Message *response, Connection *conn)
{
    if (response == nullptr) {
        return;
    }
    RYX_LOG_WARN("Begin to discard recv TAG (" << TagHelper::String(tag) << ")");
    auto *ctx = new (std::nothrow) ClientContext();
    if (ctx == nullptr) {
        return;
    }
    ctx->mTimeout = DISCARD_TIMEOUT_MS;
    ctx->mDiscard = true;
    if (conn != nullptr) {
        ctx->BindConn(conn);
    }
    auto *msg = new (std::nothrow) DiscardMessage(response->Id());
    if (msg == nullptr) {
        delete ctx;
        return;
    }
    // The black hole matches the bytes the response had posted. A length of 0 leaves the list
    // empty, and a hinted tag then sizes the hole from the received length in RecvRspLenCb.
    uint64_t length = response->Length();
    if (length > 0) {
        void *hole = MemoryPool::GetBlackHole(length);
        if (hole == nullptr) {
            delete msg;
            delete ctx;
            return;
        }
        msg->Bl().emplace_back(hole, length, MemoryPool::PutBlackHole);
    }
    Callback *cb = NewCallback(&Client::TimeoutFreeCB, ctx, static_cast<Message *>(msg), conn);
    if (cb == nullptr || conn == nullptr || !Recv(ctx, tag, msg, cb, conn)) {
        delete cb;
        delete msg;
        delete ctx;
    }
}

// Runs as done of the discard receive, whatever its outcome. Deleting the context also drops its
// connection reference through the Context destructor.
void Client::TimeoutFreeCB(ClientContext *ctx, Message *msg, Connection *conn)
{
    if (ctx != nullptr && msg != nullptr) {
        delete msg;
        delete ctx;
    }
}

}  // namespace ryx::rpc
