// The shuffle server's request handlers. Each one makes its request object,
// parses the message (a failed parse has been answered by the engine), checks
// the identifiers (a refused one gets no answer) and hands the request to the
// core; it decides on which thread the work runs and whether, when and with
// what the caller is answered. A request of an application this node does not
// (or no longer) hold is answered 2040065 at once; one past its deadline is
// not, as its caller has stopped waiting and the server sends nothing then.
#include <ctime>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

#include "cluster/meta_node_info.h"
#include "common/rpc/opcodes.h"
#include "common/rpc/rpc_engine.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "common/util/time_counter.h"
#include "quarn/message/big_memory.h"
#include "quarn/message/quarn_message.h"
#include "quarn/message/shuffle/meta_leader_info.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "quarn/server/big_memory/bm_server_api.h"
#include "quarn/server/shuffle/blob_processor.h"
#include "quarn/server/shuffle/request_deadline.h"
#include "quarn/server/shuffle_server_rpc.h"

namespace ryx::quarn {

using common::Ref;

namespace {

// RESULT_NO_MEMORY reuses the big-memory layer's code, so GetLocalBlob's out-of-memory result can
// be recognised and queued for a retry instead of being answered.
constexpr uint32_t RESULT_NULLPTR = 2000057;
constexpr uint32_t RESULT_TIMEOUT = 2020019;
constexpr uint32_t RESULT_APP_GONE = 2040065;
constexpr uint32_t RESULT_NO_MEMORY = BM_ERR_NO_MEMORY;

// Sends the result code alone with no body. The engine's return value is dropped, so a failed send
// goes unnoticed here.
void ReplyBare(uint16_t opcode, const ShuffleServerRpc::Context &ctx, uint32_t result)
{
    (void)common::RpcEngine::SyncRpcReply(opcode, ctx, result, nullptr, 0, 0);
}

// Used wherever an allocation or a singleton lookup comes back empty, so the caller still gets an
// answer, 2000057, instead of waiting.
void ReplyNullptr(uint16_t opcode, const ShuffleServerRpc::Context &ctx)
{
    RYX_LOG_ERROR("Reply error as unexpected nullptr value for opcode " << opcode);
    ReplyBare(opcode, ctx, RESULT_NULLPTR);
}

// 0 when the reply went out, 1 otherwise.
uint32_t Reply(uint16_t opcode, const ShuffleServerRpc::Context &ctx, uint32_t result,
               const Ref<common::BaseMessage> &message)
{
    // Process methods return this value. Their handlers test bit 0, so a failed send shows up
    // there as 1 and is answered bare.
    return common::RpcEngine::SyncRpcReply(opcode, ctx, result, message, 0) ? 1 : 0;
}

// Empty after the "unexpected nullptr" answer.
template <typename T>
Ref<T> NewMessage(uint16_t opcode, const ShuffleServerRpc::Context &ctx)
{
    // With nothrow new, an exhausted heap gives an empty Ref instead of an exception escaping the
    // handler thread.
    Ref<T> message(new (std::nothrow) T());
    if (!message) {
        ReplyNullptr(opcode, ctx);
    }
    return message;
}

// An empty Ref means the request was already answered: 2000057 when allocation failed, or the
// engine's own answer when parsing failed. Callers just return, so they must not answer again.
template <typename T>
Ref<T> ParsedRequest(uint16_t opcode, const ShuffleServerRpc::Context &ctx, const ShuffleServerRpc::Request &request)
{
    Ref<T> message = NewMessage<T>(opcode, ctx);
    if (!message || common::RpcEngine::ParseRequest(opcode, ctx, request, Ref<common::BaseMessage>(message)) != 0) {
        return Ref<T>();
    }
    return message;
}

// 2040065 with an empty reply message of the opcode's type.
template <typename T>
uint32_t AnswerAppGone(uint16_t opcode, const ShuffleServerRpc::Context &ctx)
{
    // T must be the opcode's usual response type so the caller can decode the body. If that
    // allocation fails, the caller got 2000057 instead, yet 2040065 is still returned.
    Ref<T> reply = NewMessage<T>(opcode, ctx);
    if (reply) {
        (void)Reply(opcode, ctx, RESULT_APP_GONE, reply);
    }
    return RESULT_APP_GONE;
}

// Namespaces, bag names, task ids and application ids must be non-empty, while tokens may be
// empty. A refused field makes the handler return without replying.
bool Accepted(const std::string &text, bool allowEmpty)
{
    return common::CheckInputWithCharPtr(text, allowEmpty, false) == 0;
}

// Monotonic time, so changes to the wall clock don't distort durations. For example, 2 s plus 500
// ns gives 2000000500.
int64_t MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace

// The reply carries this node's id together with the core's result code, even when that code is a
// failure.
void ShuffleServerRpc::HandleAppRegister(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::APP_REGISTER;
    auto registration = ParsedRequest<ApplicationRegisterRequest>(opcode, ctx, request);
    if (!registration || !Accepted(registration->mNs, false) || !Accepted(registration->mToken, true)) {
        return;
    }
    uint32_t code = mShuffleServer->AppRegister(registration->mNs, registration->mFreeMemory, registration->mToken);
    auto reply = NewMessage<NodeIdResponse>(opcode, ctx);
    if (!reply) {
        return;
    }
    reply->mNodeId = static_cast<int32_t>(mShuffleServer->NodeId());
    (void)Reply(opcode, ctx, code, reply);
}

// Reuses the registration message, but only mNs and mToken are read. The answer is the core's code
// with no body.
void ShuffleServerRpc::HandleAppUnregister(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::APP_UNREGISTER;
    auto registration = ParsedRequest<ApplicationRegisterRequest>(opcode, ctx, request);
    if (!registration || !Accepted(registration->mNs, false) || !Accepted(registration->mToken, true)) {
        return;
    }
    ReplyBare(opcode, ctx, mShuffleServer->AppUnregister(registration->mNs, registration->mToken));
}

void ShuffleServerRpc::HandleBlobCreate(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::BLOB_CREATE;
    auto create = ParsedRequest<BlobCreateRequest>(opcode, ctx, request);
    if (!create || !Accepted(create->mNs, false) || !Accepted(create->mToken, true) ||
        !Accepted(create->mBagName, false)) {
        return;
    }
    (void)ProcessBlobCreate(ctx, create);
}

// The application check comes before the deadline check, so a request for a gone application is
// answered 2040065 even when its deadline has passed as well.
uint32_t ShuffleServerRpc::ProcessBlobCreate(const Context &ctx, const Ref<BlobCreateRequest> &request)
{
    const uint16_t opcode = common::BLOB_CREATE;
    auto &blobManager = mShuffleServer->GetBlobManager();
    if (!blobManager->HasApplication(request->mNs)) {
        RYX_LOG_WARN("Doesn't create blob as job finished with application id " << request->mNs);
        return AnswerAppGone<ShuffleBlob>(opcode, ctx);
    }
    // The deadline is read once, so this check and the limit passed to BlobCreate agree.
    const uint64_t deadline = RequestDeadlineMs(ctx);
    if (DeadlinePassed(deadline)) {
        RYX_LOG_WARN("Doesn't create blob as request is timeout");
        return RESULT_TIMEOUT;
    }
    // The blob is allocated before the core call because BlobCreate fills it in.
    auto blob = NewMessage<ShuffleBlob>(opcode, ctx);
    if (!blob) {
        return RESULT_NULLPTR;
    }
    uint32_t e = mShuffleServer->BlobCreate(request->mNs, request->mBagName, request->mSize, request->mFlags, blob,
                                            request->mToken, static_cast<int64_t>(deadline));
    // The operation's wait for memory ends with the application or the
    // deadline; only the deadline's caller no longer waits for an answer.
    if (e == RESULT_APP_GONE) {
        RYX_LOG_WARN("Doesn't create blob as job finished with application id " << request->mNs);
        (void)Reply(opcode, ctx, e, blob);
        return e;
    }
    if (e == RESULT_TIMEOUT) {
        RYX_LOG_WARN("Doesn't create blob as request is timeout");
        return e;
    }
    // Any other code, success or failure, is sent with the blob as body. The value returned is
    // Reply's 0 or 1, not e.
    return Reply(opcode, ctx, e, blob);
}

void ShuffleServerRpc::HandleBlobBatchDelete(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::BLOB_BATCH_DELETE;
    auto batch = ParsedRequest<BlobBatchDeleteRequest>(opcode, ctx, request);
    if (!batch || !Accepted(batch->mNs, false) || !Accepted(batch->mToken, true)) {
        return;
    }
    // The id list is moved into the core, so batch's list is empty after this call.
    ReplyBare(opcode, ctx,
              mShuffleServer->BlobBatchDelete(batch->mNs, std::move(batch->mBlobIdList), batch->mFlags, batch->mToken));
}

void ShuffleServerRpc::HandleLocalBlobGet(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::LOCAL_BLOB_GET;
    // Parses by hand instead of through ParsedRequest, so that a parse failure is logged as well.
    // The engine has already answered it.
    Ref<LocalBlobGetRequest> get = NewMessage<LocalBlobGetRequest>(opcode, ctx);
    if (!get) {
        return;
    }
    if (common::RpcEngine::ParseRequest(opcode, ctx, request, Ref<common::BaseMessage>(get)) != 0) {
        RYX_LOG_ERROR("Failed to parse request for handle get local blob");
        return;
    }
    if (!Accepted(get->mNs, false) || !Accepted(get->mToken, true) || !Accepted(get->mTaskId, false)) {
        return;
    }
    (void)ProcessLocalBlobGet(ctx, get);
}

// Returns RESULT_NO_MEMORY without replying only when the request was queued for a retry. A passed
// deadline returns without replying, and every other path answers the caller.
uint32_t ShuffleServerRpc::ProcessLocalBlobGet(const Context &ctx, const Ref<LocalBlobGetRequest> &request)
{
    const uint16_t opcode = common::LOCAL_BLOB_GET;
    // A parked request meets this check on every retry, so one whose
    // application went while it waited is answered as well.
    if (!mShuffleServer->GetBlobManager()->HasApplication(request->mNs)) {
        RYX_LOG_WARN("Doesn't get local blob as job finished with application id " << request->mNs);
        return AnswerAppGone<LocalBlob>(opcode, ctx);
    }
    if (DeadlinePassed(RequestDeadlineMs(ctx))) {
        RYX_LOG_WARN("Doesn't get local blob as request is timeout");
        return RESULT_TIMEOUT;
    }
    auto blob = NewMessage<LocalBlob>(opcode, ctx);
    if (!blob) {
        return RESULT_NULLPTR;
    }
    uint32_t e = mShuffleServer->GetLocalBlob(*request, blob);
    // When the core lacks memory, the request goes to the executor instead of being answered. If
    // queueing fails, e becomes 1 or 2000057 and is sent with the empty blob.
    if (e == RESULT_NO_MEMORY) {
        e = EnqueueBlobProcessor(opcode, ctx, Ref<common::BaseMessage>(request));
        if (e == 0) {
            return RESULT_NO_MEMORY;
        }
    }
    return Reply(opcode, ctx, e, blob);
}

uint32_t ShuffleServerRpc::EnqueueBlobProcessor(uint16_t opcode, const Context &ctx,
                                                const Ref<common::BaseMessage> &request)
{
    // Its one caller passes a LocalBlobGetRequest, and the cast recovers that type for
    // BlobProcessor.
    Ref<LocalBlobGetRequest> get(dynamic_cast<LocalBlobGetRequest *>(request.Get()));
    Ref<BlobProcessor> task(new (std::nothrow) BlobProcessor(opcode, ctx, get, this));
    if (!task) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "task");
        return RESULT_NULLPTR;
    }
    // A missing executor and a full queue both give 1, which ProcessLocalBlobGet then answers.
    if (!mExecutor || !mExecutor->Execute(Ref<common::Runable>(task))) {
        RYX_LOG_ERROR("The queue of blob processor is full.");
        return 1;
    }
    return 0;
}

void ShuffleServerRpc::HandleLocalBlobCommit(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::LOCAL_BLOB_COMMIT;
    auto commit = ParsedRequest<LocalBlobCommitRequest>(opcode, ctx, request);
    if (!commit || !Accepted(commit->mToken, true) || !Accepted(commit->mNs, false)) {
        return;
    }
    // Timing runs only when the time counter level is above zero; otherwise the reply carries
    // "na".
    const bool profiling = common::TimeCounter::timeCounterLevel.load(std::memory_order_relaxed) > 0;
    const int64_t start = profiling ? MonotonicNs() : 0;
    uint32_t b = mShuffleServer->CommitLocalBlob(*commit, ctx);
    // Bit 0 of b means failure, and bit 0 of mFlag asks for aggregation. With b = 0 and mFlag = 1
    // the handler returns silently; with b = 1 and mFlag = 1 the failure is logged and answered 1.
    if ((b & 1U) == 0 && (commit->mFlag & 1U) != 0) {
        return;  // the aggregation answers once the blob's data is flushed
    }
    const int64_t elapsed = profiling ? MonotonicNs() - start : 0;
    if ((b & 1U) != 0) {
        RYX_LOG_ERROR("Failed to handle local blob commit with blod id " << commit->mBlobId << " flag "
                                                                         << commit->mFlag);
    }
    auto reply = NewMessage<LocalBlobCommitResponse>(opcode, ctx);
    if (!reply) {
        return;
    }
    // For example, 1500 ns elapsed gives "s_queue_commit 1500".
    reply->mTimeCount = profiling ? "s_queue_commit " + std::to_string(elapsed) : "na";
    (void)Reply(opcode, ctx, b, reply);
}

void ShuffleServerRpc::HandleMetaLeaderInfo(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::META_LEADER_INFO;
    // The request's own mMetaLeaderInfo is only checked; the answer is this node's record of the
    // leader.
    auto asked = ParsedRequest<MetaLeaderInformation>(opcode, ctx, request);
    if (!asked || !Accepted(asked->mMetaLeaderInfo, true)) {
        return;
    }
    auto record = common::MetaNodeInfo::GetInstance();
    if (!record) {
        ReplyNullptr(opcode, ctx);
        return;
    }
    std::string leader;
    {
        // The leader address is copied under a shared lock, so the reply is built without holding
        // the lock.
        std::shared_lock<std::shared_mutex> guard(record->mLeaderLock);
        leader = record->mLeaderIp;
    }
    auto reply = NewMessage<MetaLeaderInformation>(opcode, ctx);
    if (!reply) {
        return;
    }
    reply->mMetaLeaderInfo = std::move(leader);
    (void)Reply(opcode, ctx, 0, reply);
}

void ShuffleServerRpc::HandleBroadcastBlockBatchCreate(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::BROADCAST_BLOCK_BATCH_CREATE;
    auto batch = ParsedRequest<BroadcastBlockBatch>(opcode, ctx, request);
    if (!batch || !Accepted(batch->mAppId, false)) {
        return;
    }
    // The process step answers successes itself. Only an odd result, such as 2040065 for a gone
    // application, gets a bare reply here.
    uint32_t r = ProcessBroadcastBlockBatchCreate(ctx, batch);
    if ((r & 1U) != 0) {
        ReplyBare(opcode, ctx, r);
    }
}

uint32_t ShuffleServerRpc::ProcessBroadcastBlockBatchCreate(const Context &ctx, const Ref<BroadcastBlockBatch> &batch)
{
    const uint16_t opcode = common::BROADCAST_BLOCK_BATCH_CREATE;
    if (!mShuffleServer->GetBlobManager()->HasApplication(batch->mAppId)) {
        RYX_LOG_WARN("Doesn't create block as job finished with application id " << batch->mAppId);
        return RESULT_APP_GONE;
    }
    if (DeadlinePassed(RequestDeadlineMs(ctx))) {
        RYX_LOG_WARN("Doesn't create block as request is timeout");
        return RESULT_TIMEOUT;
    }
    // Filled by the core and sent as the reply body when the core's code is even.
    Ref<BroadcastBlockInfo> info(new (std::nothrow) BroadcastBlockInfo());
    if (!info) {
        RYX_LOG_ERROR("Reply error as unexpected nullptr value for opcode " << opcode);
        return RESULT_NULLPTR;  // the handler answers it bare
    }
    uint32_t e = mShuffleServer->BroadcastBlockBatchCreate(batch, info);
    // Any failing core code is reported as RESULT_NO_MEMORY, whatever its value; the handler sends
    // it bare only when it is odd.
    if ((e & 1U) != 0) {
        return RESULT_NO_MEMORY;
    }
    return Reply(opcode, ctx, e, info);
}

void ShuffleServerRpc::HandleBroadcastBlockBatchFetch(const Context &ctx, const Request &request)
{
    const uint16_t opcode = common::BROADCAST_BLOCK_BATCH_FETCH;
    auto variable = ParsedRequest<BroadcastVar>(opcode, ctx, request);
    if (!variable || !Accepted(variable->mAppId, false)) {
        return;
    }
    uint32_t r = ProcessBroadcastBlockBatchFetch(ctx, variable);
    if ((r & 1U) != 0) {
        ReplyBare(opcode, ctx, r);
    }
}

// The core answers the caller itself and sets answered when it does so. An odd code with no answer
// becomes RESULT_NO_MEMORY for the handler to send; anything else returns 0, and the handler sends
// nothing.
uint32_t ShuffleServerRpc::ProcessBroadcastBlockBatchFetch(const Context &ctx, const Ref<BroadcastVar> &variable)
{
    if (!mShuffleServer->GetBlobManager()->HasApplication(variable->mAppId)) {
        RYX_LOG_WARN("Doesn't fetch broadcast block as job finished with application id " << variable->mAppId);
        return RESULT_APP_GONE;
    }
    if (DeadlinePassed(RequestDeadlineMs(ctx))) {
        RYX_LOG_WARN("Doesn't fetch block as request is timeout");
        return RESULT_TIMEOUT;
    }
    bool answered = false;
    uint32_t d = mShuffleServer->BroadcastBlockBatchFetch(ctx, variable, answered);
    return (d & 1U) != 0 && !answered ? RESULT_NO_MEMORY : 0;
}

void ShuffleServerRpc::HandleCounting(const Context &ctx, const Request &request)
{
    const uint16_t opcode = COUNTING;
    // The request body is parsed only to check it; none of its fields is read.
    auto usingTime = ParsedRequest<UsingTimeRequest>(opcode, ctx, request);
    if (!usingTime) {
        return;
    }
    // Checking the level first skips the counter loads and the formatting when info logging is
    // off.
    if (common::LogAdmits(common::LOG_LEVEL_INFO)) {
        RYX_LOG_INFO("============= Counting =============");
        RYX_LOG_INFO("Shuffle Blob: " << ShuffleBlob::GLOBAL_COUNT.load());
        RYX_LOG_INFO("Local Blob:   " << LocalBlob::GLOBAL_COUNT.load());
        RYX_LOG_INFO("====================================");
    }
    auto reply = NewMessage<TimeStamp>(opcode, ctx);
    if (!reply) {
        return;
    }
    // The reply carries the fixed text "n/a" instead of a handling time.
    reply->mHandleTimeStamp = "n/a";
    (void)Reply(opcode, ctx, 0, reply);
}

}  // namespace ryx::quarn
