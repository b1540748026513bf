// Client of the tuning service on the metadata leader. Every call checks its
// identification texts first (nothing is sent when one is refused), then goes
// through SendAndWaitReply: the pool follows the leader record, and a call
// that timed out or lost its connection is tried up to 4 times, sleeping
// 5 s times the failed tries after each failure.
//
// Locks, each released before the next: mRefreshMutex, the leader record's
// lock, the pool's mutex. No lock is held across a send or a sleep.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "cluster/meta_node_info.h"
#include "common/rpc/rpc_engine_pool.h"
#include "common/util/configuration.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "tuning/message/tuning_message.h"
#include "tuning/message/tuning_metrics.h"
#include "tuning/rpc/tuning_info.h"

// The tuning client library exports CreateInstance; everything else keeps
// the image's hidden visibility.
#ifndef RYX_TUNING_ENGINE_API
#define RYX_TUNING_ENGINE_API
#endif

namespace ryx::tuning {

// A tuning call that failed after its tries (the heartbeat gives 2060009).
constexpr common::RyxResult RYX_ERR_TUNING_CALL = common::MakeResult(common::RESULT_FAMILY_RPC_ENGINE, 12);

// The whole text is an identifier; a NUL inside it is refused, since the
// message would carry what follows it too.
inline bool IsTuningIdentifier(const std::string &text)
{
    return text.find('\0') == std::string::npos && common::InputRegularMatching(text.c_str(), false) == 0;
}

class TuningRpcEngine : public common::RPCEngineBase {
public:
    TuningRpcEngine(int64_t timeout, bool isSdk) : mTimeout(timeout), mIsSdk(isSdk) {}
    ~TuningRpcEngine() override;

    // Makes a new engine and makes it the process-wide one; an empty
    // reference when it cannot be allocated.
    RYX_TUNING_ENGINE_API static common::Ref<TuningRpcEngine> CreateInstance(long timeout, bool isSdk);

    // Takes the configuration and the leader record, builds the pool towards
    // the recorded leader.
    common::RyxResult Initialize();
    common::RyxResult InitializeEnginePool(const std::string &address);
    // Points the pool at the recorded leader when it moved; always 0.
    common::RyxResult RefreshMasterNodeInfo(bool unused = false);
    common::RyxResult SendAndWaitReply(int16_t opcode, const common::Ref<common::BaseMessage> &request,
                                       const common::Ref<common::BaseMessage> &reply);

    common::RyxResult HeartBeat(const std::string &instanceName, uint8_t processType, const std::string &processName,
                                const std::string &content, bool flag);
    common::RyxResult RegisterSqlHistory(const common::Ref<TuningSqlMessage> &message,
                                         const common::Ref<RegisterResult> &result);
    common::RyxResult UnRegisterSqlHistory(const common::Ref<TuningSqlMessage> &message);
    common::RyxResult ReportTuningMetrics(const common::Ref<TuningMetrics> &metrics);
    common::RyxResult InferByHistory(const common::Ref<InferIdentification> &identification,
                                     const common::Ref<InferResult> &result);

    void SetConnectionCount(uint16_t count) { mPoolSize = count; }
    void SetPeerWorkerGroupIndex(uint16_t index) { mWorkerGroupIndex = index; }

    static common::RyxResult InputRegularMatchingForCommonInfo(const TuningCommonInfo &info)
    {
        if (!IsTuningIdentifier(info.field) || !IsTuningIdentifier(info.appId) ||
            !IsTuningIdentifier(info.queryIdent)) {
            RYX_LOG_ERROR("Common info of field: " << info.field << " appId: " << info.appId
                                                   << " queryIdent: " << info.queryIdent << " is not correct");
            return common::RYX_ERR_INVALID_ARGUMENT;
        }
        return common::RYX_OK;
    }

    static common::RyxResult InputRegularMatchingForInferInfo(const TuningInferInfo &info)
    {
        TuningCommonInfo common{info.field, info.appId, info.queryIdent};
        if (InputRegularMatchingForCommonInfo(common) != common::RYX_OK) {
            return common::RYX_ERR_INVALID_ARGUMENT;
        }
        if (!IsTuningIdentifier(info.inferType)) {
            RYX_LOG_ERROR("Metrics info of " << common.BuildKey() << " with inferType: " << info.inferType
                                             << " inferIdent: " << info.inferIdent << " is not correct");
            return common::RYX_ERR_INVALID_ARGUMENT;
        }
        for (const auto &[name, value] : info.inferParams) {
            if (!IsTuningIdentifier(name)) {
                RYX_LOG_ERROR("Infer key param " << name << "->" << value << " of " << common.BuildKey()
                                                 << " is not correct");
                return common::RYX_ERR_INVALID_ARGUMENT;
            }
        }
        return common::RYX_OK;
    }

    uint16_t mPoolSize = 1;
    int64_t mTimeout;
    common::Ref<common::Configuration> mConf;
    common::Ref<common::MetaNodeInfo> mMetaNodeInfo;
    uint16_t mWorkerGroupIndex = 0;
    std::mutex mRefreshMutex;
    std::string mLeaderIp;
    bool mIsSdk;
    bool mEnableTLS = false;
    bool mEnableAuth = false;
    uint16_t mPort = 0;

    // The process-wide engine; written by CreateInstance, read by callers on
    // any thread through Instance().
    static inline common::Ref<TuningRpcEngine> mTuningRpcEngine;
    static inline std::mutex mInstanceMutex;
    static common::Ref<TuningRpcEngine> Instance()
    {
        std::lock_guard<std::mutex> lock(mInstanceMutex);
        return mTuningRpcEngine;
    }
    // Sleeps between tries; replaceable so tests need not wait 30 s.
    static inline void (*mRetrySleep)(uint32_t seconds) = nullptr;
};

}  // namespace ryx::tuning
