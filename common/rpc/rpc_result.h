// Result words of the engine layer and the client engines built on it.
#pragma once

#include "common/util/result.h"

namespace ryx::common {

// A request that is not exactly one buffer of at least the version word.
constexpr RyxResult RYX_ERR_RPC_REQUEST_FORMAT = MakeResult(RESULT_FAMILY_COMMON, 2);  // 2000005
// The peer speaks a higher RPC version than this build.
constexpr RyxResult RYX_ERR_RPC_VERSION = MakeResult(RESULT_FAMILY_RPC_ENGINE, 4);  // 2020009
// Transfer time-out.
constexpr RyxResult RYX_ERR_RPC_TIMEOUT = MakeResult(RESULT_FAMILY_RPC_ENGINE, 9);  // 2020019
// Connection broken, or a reconnect that failed.
constexpr RyxResult RYX_ERR_RPC_BROKEN = MakeResult(RESULT_FAMILY_RPC_ENGINE, 10);  // 2020021
// Any other transport failure.
constexpr RyxResult RYX_ERR_RPC_TRANSPORT = MakeResult(RESULT_FAMILY_RPC_ENGINE, 11);  // 2020023
// The metadata engine pool could not be opened.
constexpr RyxResult RYX_ERR_META_POOL = MakeResult(RESULT_FAMILY_SHUFFLE_META, 3);  // 2060007
// The metadata service is not ready yet.
constexpr RyxResult RYX_ERR_META_NOT_READY = MakeResult(RESULT_FAMILY_SHUFFLE_META, 101);  // 2060203
// No shuffle-server engine to ask for the metadata leader.
constexpr RyxResult RYX_ERR_NO_SERVER_ENGINE = MakeResult(RESULT_FAMILY_SHUFFLE_CLIENT, 4);  // 2080009

}  // namespace ryx::common
