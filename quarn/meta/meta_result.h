// Result words of the per-application metadata.
#pragma once

#include "common/util/result.h"

namespace ryx::quarn {

// The application has no metadata manager.
constexpr common::RyxResult RYX_ERR_META_NO_MANAGER =
    common::MakeResult(common::RESULT_FAMILY_SHUFFLE_META, 102);  // 2060205
// Metadata out of space or not found; also a refused map-task status.
constexpr common::RyxResult RYX_ERR_META_NOT_FOUND =
    common::MakeResult(common::RESULT_FAMILY_SHUFFLE_META, 202);  // 2060405
// The application's metadata is marked corrupted.
constexpr common::RyxResult RYX_ERR_META_CORRUPTED =
    common::MakeResult(common::RESULT_FAMILY_SHUFFLE_META, 203);  // 2060407
// A broadcast variable, block batch or block copy is not known.
constexpr common::RyxResult RYX_ERR_BROADCAST_NOT_FOUND =
    common::MakeResult(common::RESULT_FAMILY_SHUFFLE_META, 205);  // 2060411
// The object-id and size lists of a block batch are empty or differ in length.
constexpr common::RyxResult RYX_ERR_BROADCAST_LISTS =
    common::MakeResult(common::RESULT_FAMILY_SHUFFLE_META, 206);  // 2060413

}  // namespace ryx::quarn
