/*
 * Checks the three texts, requires the process-wide metadata engine, then starts or stops the
 * application's heartbeat through the shared base helper.
 */
#include "quarn/sdk/heart_beat/heart_beat_api.h"

#include "common/api/base_api_util.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "quarn/rpc/shuffle_meta_rpc_engine.h"
#include "quarn/sdk/shuffle/base/shuffle_client_result.h"

extern "C" uint32_t HeartBeat(const char *appName, int32_t processType, const char *processName, const char *content,
                              uint32_t start)
{
    using ryx::common::CheckInputWithCharPtr;
    if (CheckInputWithCharPtr(appName, false, false) != 0 || CheckInputWithCharPtr(processName, false, false) != 0 ||
        CheckInputWithCharPtr(content, false, false) != 0) {
        return ryx::quarn::SDK_ERR_INVALID_INPUT;
    }
    ryx::common::Ref<ryx::quarn::ShuffleMetaRPCEngine> engine = ryx::quarn::ShuffleMetaRPCEngine::Instance();
    if (engine == nullptr) {
        RYX_LOG_ERROR("Failed to get meta rpc cli");
        return ryx::common::RYX_FAIL;
    }
    const auto type = static_cast<uint8_t>(processType);
    // Only the low byte of start counts: 0x100 stops the heartbeat and 0x101 starts it.
    // processType also keeps only its low byte.
    uint32_t ret = (start & 0xFFU) != 0 ? ryx::common::BaseApiUtil::StartHeartBeat(appName, type, processName, content)
                                        : ryx::common::BaseApiUtil::StopHeartBeat(appName, type, processName, content);
    // An odd helper result counts as failure and becomes SDK_ERR_NO_META_ENGINE; any even result
    // returns 0.
    return ret % 2 != 0 ? ryx::quarn::SDK_ERR_NO_META_ENGINE : 0;
}
