// Result words of the shuffle client library (family 4) and of the
// big-memory wrapper (family 5) that callers tell apart.
#pragma once

#include "common/util/result.h"

namespace ryx::quarn {

using common::MakeResult;
using common::RESULT_FAMILY_BIG_MEMORY;
using common::RESULT_FAMILY_SHUFFLE_CLIENT;

// Each result word is its family's base plus twice its code plus one, so every word here is odd,
// which is what the `% 2 != 0` checks in the library count as failure; for example family 4 code
// 12 gives 2080000 + 25 = 2080025, and this common-family code 6 gives 2000013.
constexpr common::RyxResult SDK_ERR_TOO_MANY_IDS = MakeResult(common::RESULT_FAMILY_COMMON, 6);            // 2000013
constexpr common::RyxResult SDK_ERR_META_NOT_READY = MakeResult(common::RESULT_FAMILY_SHUFFLE_META, 101);  // 2060203
// Returned by StreamReader::Flush when the blob id passed in is not the one ReadOneBlob handed out
// last.
constexpr common::RyxResult SDK_ERR_INVALID_INPUT = MakeResult(RESULT_FAMILY_SHUFFLE_CLIENT, 0);           // 2080001
constexpr common::RyxResult SDK_ERR_BM_LOAD = MakeResult(RESULT_FAMILY_SHUFFLE_CLIENT, 1);                 // 2080003
constexpr common::RyxResult SDK_ERR_SWAP_IN_PARAM = MakeResult(RESULT_FAMILY_SHUFFLE_CLIENT, 2);           // 2080005
constexpr common::RyxResult SDK_ERR_BM_CALL = MakeResult(RESULT_FAMILY_SHUFFLE_CLIENT, 3);                 // 2080007
constexpr common::RyxResult SDK_ERR_NO_SERVER_ENGINE = MakeResult(RESULT_FAMILY_SHUFFLE_CLIENT, 4);        // 2080009
constexpr common::RyxResult SDK_ERR_NO_META_ENGINE = MakeResult(RESULT_FAMILY_SHUFFLE_CLIENT, 5);          // 2080011
constexpr common::RyxResult SDK_ERR_NOT_OBTAINED = MakeResult(RESULT_FAMILY_SHUFFLE_CLIENT, 6);            // 2080013
// StreamReader::Stop returns this for a sequence id that has no task in its table.
constexpr common::RyxResult SDK_ERR_SHORT_COPY = MakeResult(RESULT_FAMILY_SHUFFLE_CLIENT, 8);              // 2080017
// The one failure of the gather listing for which PrepareGather still files a task, so
// ShuffleStreamReadGatherError can name the failed node afterwards.
constexpr common::RyxResult SDK_ERR_REMOTE = MakeResult(RESULT_FAMILY_SHUFFLE_CLIENT, 9);                  // 2080019
constexpr common::RyxResult SDK_ERR_NO_REPLY = MakeResult(RESULT_FAMILY_SHUFFLE_CLIENT, 10);               // 2080021
constexpr common::RyxResult SDK_ERR_LOCAL = MakeResult(RESULT_FAMILY_SHUFFLE_CLIENT, 10);                  // 2080021
constexpr common::RyxResult SDK_ERR_COPY_NOT_MAP = MakeResult(RESULT_FAMILY_SHUFFLE_CLIENT, 11);           // 2080023
constexpr common::RyxResult SDK_ERR_DESTINATION_FULL = MakeResult(RESULT_FAMILY_SHUFFLE_CLIENT, 12);       // 2080025
// Family 5 starts at 2100000, so code 10 gives 2100021 and code 20 gives 2100041.
constexpr common::RyxResult BM_ERR_INIT = MakeResult(RESULT_FAMILY_BIG_MEMORY, 10);                        // 2100021
constexpr common::RyxResult BM_ERR_NO_CAPACITY = MakeResult(RESULT_FAMILY_BIG_MEMORY, 20);                 // 2100041

}  // namespace ryx::quarn
