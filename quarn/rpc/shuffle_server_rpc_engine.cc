#include "quarn/rpc/shuffle_server_rpc_engine.h"

#include "common/rpc/opcodes.h"
#include "common/util/functions.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "quarn/rpc/meta_rpc_engine_pool.h"

namespace ryx::quarn {

using common::Ref;
using common::RyxResult;

namespace {

// One slot per thread, so LastAnswer on one thread never sees another thread's reply word; it
// starts at 0.
thread_local RyxResult tLastAnswer = 0;

}  // namespace

RyxResult ShuffleServerRPCEngine::LastAnswer()
{
    // Returns the raw word from SendCall as Send stored it. Methods that refuse a request before
    // sending either reset it to 0 or leave the word of the thread's previous call.
    return tLastAnswer;
}

ShuffleServerRPCEngine::~ShuffleServerRPCEngine()
{
    // Drops this engine's reference to the shared configuration; the static fields are left as
    // they are.
    mConfig = nullptr;
}

RyxResult ShuffleServerRPCEngine::Initialize(int connectionCount, bool isSdk)
{
    // The configuration is required here. Without it nothing is built, and the pool pointer keeps
    // whatever value it had before.
    Ref<common::Configuration> config = common::Configuration::GetInstance();
    if (!config) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "gConfig");
        return common::RYX_ERR_NULLPTR;
    }
    // The address and all timeouts below are static, so they are shared by every engine in the
    // image; the latest Initialize sets them for all.
    mShuffleServerIp = "127.0.0.1";
    mShuffleServerPort = static_cast<uint16_t>(config->GetInt("ryx.quarn.rpc.shuffle_server.port", 3891));
    // A missing key gives 0 here, which replaces the in-class default of 5000; this value becomes
    // the engine parameter's RPC timeout.
    mRpcTimeout = config->GetLong("ryx.quarn.rpc.shuffle_server.timeout", 0);
    mLocalBlobGetTimeout = config->GetLong("ryx.quarn.rpc.local_blob.get.timeout", 15000);
    mLocalBlobCommitTimeout = config->GetLong("ryx.quarn.rpc.local_blob.commit.timeout", 15000);
    mBroadcastVarCreateTimeout = config->GetLong("ryx.quarn.broadcast.variable.create.timeout", 600000);
    mBroadcastVarFetchTimeout = config->GetLong("ryx.quarn.broadcast.variable.fetch.timeout", 600000);

    std::map<std::string, std::string> options;
    // Must run before mParam is built: it sets mEnableTLS and mEnableAuth, which are passed to the
    // RPCEngineParam constructor below.
    GetSecurityConf(options, isSdk);
    mConnectionCount = static_cast<uint16_t>(connectionCount);
    // Once set, GetInstance refuses callers whose side differs from mIsSdk. For example, after
    // Initialize(n, true), GetInstance(false) returns an empty Ref.
    mPoolMode = true;
    mIsSdk = isSdk;

    mParam = new (std::nothrow)
        common::RPCEngineParam(mRpcTimeout, mShuffleServerIp, mShuffleServerPort, mEnableTLS, mEnableAuth);
    if (!mParam) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "mParam");
        return common::RYX_ERR_NULLPTR;
    }
    // The pool copies its settings from *mParam and receives the security options gathered above,
    // so both must be complete at this point.
    mEnginePool = new (std::nothrow) ServerRPCEnginePool(*mParam, mConnectionCount, mIsSdk, options, 5000);
    if (!mEnginePool) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "mEnginePool");
        return common::RYX_ERR_NULLPTR;
    }
    RyxResult result = mEnginePool->Initialize();
    // Only the low bit counts as failure, which is the same test Send uses; an odd word such as 3
    // fails, while 0 or 2 passes.
    if ((result & 1u) != 0) {
        RYX_LOG_ERROR("shuffle server rpc client init error");
        return result;
    }
    RYX_LOG_INFO("Connected to shuffle server rpc server(addr:" << mParam->mIp << ", port:" << mParam->mPort
                                                                << ") successfully.");
    return result;
}

RyxResult ShuffleServerRPCEngine::GetSecurityConf(std::map<std::string, std::string> &options, bool isSdk)
{
    // Stores the configuration on the engine, because the text lambda below reads it through this.
    mConfig = common::Configuration::GetInstance();
    if (!mConfig) {
        // Without configuration the options stay untouched and TLS and authentication keep their
        // current values; the call still reports success.
        return common::RYX_OK;
    }
    mEnableTLS = mConfig->GetBool("ryx.quarn.rpc.enableTLS", true);
    mEnableAuth = mConfig->GetBool("ryx.quarn.rpc.enableAuthentication", true);
    // Any key that is not set yields an empty string, so the option is still added, with an empty
    // value.
    auto text = [this](const char *key) { return mConfig->GetString(key, ""); };
    std::string domain = text("ryx.quarn.rpc.auth.domain");
    std::string host = common::RyxGetHostname();
    // The SDK side reads certificate, CRL and key-store paths from its own sdk keys. The principal
    // names are composed as name/host@domain; for example, name "svc", host "n1" and domain "D"
    // give "svc/n1@D".
    const std::pair<const char *, std::string> entries[] = {
        {"rpc.client.auth.timeout", std::to_string(mConfig->GetLong("ryx.quarn.rpc.client.auth.timeout", 60000))},
        {"tls.ca.cert.path", text(isSdk ? "ryx.quarn.rpc.tls.sdk.ca.cert.path" : "ryx.quarn.rpc.tls.ca.cert.path")},
        {"tls.crl.path", text(isSdk ? "ryx.quarn.rpc.tls.sdk.crl.path" : "ryx.quarn.rpc.tls.crl.path")},
        {"vyq.ksf.primary.path", text(isSdk ? "ryx.quarn.sdk.vyq.ksf.primary.path" : "ryx.quarn.vyq.ksf.primary.path")},
        {"vyq.ksf.standby.path", text(isSdk ? "ryx.quarn.sdk.vyq.ksf.standby.path" : "ryx.quarn.vyq.ksf.standby.path")},
        {"vyq.ksf.backup.path", text(isSdk ? "ryx.quarn.sdk.vyq.ksf.backup.path" : "ryx.quarn.vyq.ksf.backup.path")},
        {"auth.type", text("ryx.quarn.rpc.auth.type")},
        {"auth.kerb.server.principal", text("ryx.quarn.rpc.auth.server.principle.name") + "/" + host + "@" + domain},
        {"auth.kerb.keytab", text("ryx.quarn.rpc.auth.kerb.client.keytab")},
        {"auth.kerb.client.principal", text("ryx.quarn.rpc.auth.client.principle.name") + "/" + host + "@" + domain},
        {"author.file.encrypted", text("ryx.quarn.rpc.author.file.encrypted")},
        {"auth.kerb.keytab.encrypted", text("ryx.quarn.rpc.auth.kerb.keytab.encrypted")},
    };
    for (const auto &entry : entries) {
        // emplace does not overwrite, so a key the caller placed in options before this call keeps
        // its value.
        options.emplace(entry.first, entry.second);
    }
    return common::RYX_OK;
}

RyxResult ShuffleServerRPCEngine::Send(uint16_t opcode, const Ref<common::BaseMessage> &request,
                                       const Ref<common::BaseMessage> &reply, int64_t timeout,
                                       const std::string &failure, bool withResult)
{
    // The timeout is passed as given. AppRegister and the other callers that pass 0 leave the
    // choice of timeout to SendCall.
    RyxResult result = SendCall(opcode, request, reply, timeout);
    tLastAnswer = result;
    // Success is judged by the low bit. An even word is reported as RYX_OK, but the full word
    // stays available through LastAnswer.
    if ((result & 1u) == 0) {
        return common::RYX_OK;
    }
    if (withResult) {
        // With withResult the raw word is appended to the failure text. For example, "Failed to
        // create blob as " followed by the word itself.
        RYX_LOG_ERROR(failure << result);
    } else {
        RYX_LOG_ERROR(failure);
    }
    return common::RYX_FAIL;
}

RyxResult ShuffleServerRPCEngine::AppRegister(const std::string &appId, bool flag, const Ref<NodeIdResponse> &reply,
                                              const std::string &token)
{
    Ref<ApplicationRegisterRequest> request(new (std::nothrow) ApplicationRegisterRequest(appId, token, flag));
    if (!request) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "request");
        return common::RYX_ERR_NULLPTR;
    }
    // Timeout 0 and no result in the log line; on success the reply is filled with the node id
    // response.
    return Send(common::APP_REGISTER, request, reply, 0, "error to register app " + appId, false);
}

RyxResult ShuffleServerRPCEngine::AppUnregister(const std::string &appId, const std::string &token)
{
    Ref<ApplicationRegisterRequest> request(new (std::nothrow) ApplicationRegisterRequest(appId, token, false));
    if (!request) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "request");
        return common::RYX_ERR_NULLPTR;
    }
    // gNullPtr as the reply: this call expects no reply body.
    return Send(common::APP_UNREGISTER, request, common::BaseMessage::gNullPtr, 0,
                "error to unregister application " + appId, false);
}

RyxResult ShuffleServerRPCEngine::BlobCreate(const std::string &appId, const std::string &blobName,
                                             const Ref<ShuffleBlob> &blob, uint64_t size, uint16_t flags,
                                             const std::string &token)
{
    Ref<BlobCreateRequest> request(new (std::nothrow) BlobCreateRequest());
    if (!request) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "request");
        return common::RYX_ERR_NULLPTR;
    }
    // The name is checked only after the request has been allocated; a name that fails
    // InputRegularMatching stops the call before anything is sent.
    if (common::InputRegularMatching(blobName.c_str(), false) != 0) {
        RYX_LOG_ERROR("shuffle blob name does not compliance with specifications in blob create");
        return common::RYX_FAIL;
    }
    // Zero is rejected, and so is anything above maxBlobSize. For example, 134299656 is accepted
    // and 134299657 is refused.
    if (size == 0 || size > maxBlobSize) {
        RYX_LOG_ERROR("invalid shuffle blob size " << size);
        return common::RYX_FAIL;
    }
    request->mNs = appId;
    request->mBagName = blobName;
    request->mSize = size;
    request->mFlags = flags;
    request->mToken = token;
    // The reply lands in the caller's ShuffleBlob.
    return Send(common::BLOB_CREATE, request, blob, 0, "Failed to create blob as ", true);
}

RyxResult ShuffleServerRPCEngine::BlobBatchDelete(std::vector<Ref<ShuffleBlobId>> &ids, const std::string &appId,
                                                  uint16_t flags, const std::string &token)
{
    Ref<BlobBatchDeleteRequest> request(new (std::nothrow) BlobBatchDeleteRequest());
    if (!request) {
        // Clearing here too means the caller's list is empty after every return, even when the
        // request could not be allocated.
        ids.clear();
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "request");
        return common::RYX_ERR_NULLPTR;
    }
    request->mNs = appId;
    // After the move, clear() makes the moved-from vector definitely empty rather than merely
    // valid.
    request->mBlobIdList = std::move(ids);
    ids.clear();
    request->mFlags = flags;
    request->mToken = token;
    return Send(common::BLOB_BATCH_DELETE, request, common::BaseMessage::gNullPtr, 0,
                "Failed to delete blob in batch as ", true);
}

RyxResult ShuffleServerRPCEngine::GetLocalBlob(const Ref<LocalBlobGetRequest> &request, const Ref<LocalBlob> &blob)
{
    tLastAnswer = 0;  // a request refused before sending has no answer
    // A null request, an empty namespace or an empty task id is refused with the same log text.
    if (!request || request->mNs.empty() || request->mTaskId.empty()) {
        RYX_LOG_ERROR("nameSpace is empty.");
        return common::RYX_FAIL;
    }
    // Both the size and the partition count must be non-zero before the request is sent.
    if (request->mSize == 0 || request->mPartitionNum == 0) {
        RYX_LOG_ERROR("size == 0, or partitionNum == 0 in LocalBlob get");
        return common::RYX_FAIL;
    }
    // Uses the local-blob get timeout, read from configuration in Initialize (default 15000).
    return Send(common::LOCAL_BLOB_GET, request, blob, mLocalBlobGetTimeout, "Get local blob failed", false);
}

RyxResult ShuffleServerRPCEngine::CommitLocalBlob(const Ref<LocalBlobCommitRequest> &request,
                                                  const Ref<LocalBlobCommitResponse> &response)
{
    tLastAnswer = 0;  // a commit refused before sending has no answer
    if (!request || request->mNs.empty()) {
        RYX_LOG_ERROR("nameSpace is empty.");
        return common::RYX_FAIL;
    }
    // Blob id 0 is refused locally, so the commit is never sent.
    if (request->mBlobId == 0) {
        RYX_LOG_ERROR("blobId == 0 in LocalBlob commit");
        return common::RYX_FAIL;
    }
    return Send(common::LOCAL_BLOB_COMMIT, request, response, mLocalBlobCommitTimeout,
                "Failed to commit local blob id: " + std::to_string(request->mBlobId), false);
}

RyxResult ShuffleServerRPCEngine::GetMetaLeaderInfo(const Ref<MetaLeaderInformation> &request,
                                                    const Ref<MetaLeaderInformation> &reply)
{
    // Neither request nor reply is checked here; both are passed straight to Send.
    return Send(common::META_LEADER_INFO, request, reply, 0, "Get meta leader info failed", false);
}

RyxResult ShuffleServerRPCEngine::BroadcastBlockBatchCreate(const Ref<BroadcastBlockBatch> &batch,
                                                            const Ref<BroadcastBlockInfo> &info, const std::string &)
{
    // The unnamed appId parameter is ignored; only the id carried inside the batch is checked.
    if (!batch || batch->mAppId.empty()) {
        RYX_LOG_ERROR("AppId is empty for broadcast block batch create.");
        return common::RYX_FAIL;
    }
    // A batch with no block sizes is refused before sending.
    if (batch->mSizes.empty()) {
        RYX_LOG_ERROR("broadcast block is empty.");
        return common::RYX_FAIL;
    }
    // Uses the broadcast create timeout, whose configured default is 600000.
    return Send(common::BROADCAST_BLOCK_BATCH_CREATE, batch, info, mBroadcastVarCreateTimeout,
                "Broadcast block batch create failed", false);
}

RyxResult ShuffleServerRPCEngine::BroadcastBlockBatchFetch(const Ref<BroadcastVar> &var,
                                                           const Ref<BroadcastBlockInfo> &info, const std::string &)
{
    // Only the variable's own application id is checked; the fetch has no size check.
    if (!var || var->mAppId.empty()) {
        RYX_LOG_ERROR("AppId is empty for broadcast block batch fetch.");
        return common::RYX_FAIL;
    }
    return Send(common::BROADCAST_BLOCK_BATCH_FETCH, var, info, mBroadcastVarFetchTimeout,
                "Broadcast block batch fetch failed", false);
}

}  // namespace ryx::quarn
