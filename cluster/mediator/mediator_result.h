// Result words of the metadata replay: a slave node's failures.
#pragma once

#include "common/util/result.h"

namespace ryx::cluster {

// No engine for the slave.
constexpr common::RyxResult RYX_ERR_NODE_NO_CLIENT =
    common::MakeResult(common::RESULT_FAMILY_SHUFFLE_META, 301);  // 2060603
// The call to the slave failed in transport or threw.
constexpr common::RyxResult RYX_ERR_NODE_CALL = common::MakeResult(common::RESULT_FAMILY_SHUFFLE_META, 303);  // 2060607

}  // namespace ryx::cluster
