// Java's handles to map-task records: a record's address as a long, live from
// nativeCreateMapTaskInfo until nativeDestroyMapTaskInfo. Java may pass any
// number; only a live handle reaches a record. The table holds the handle's
// reference, so a caller that found a record keeps it through a concurrent
// destroy.
#pragma once

#include <cstdint>

#include "common/util/ref.h"
#include "quarn/sdk/shuffle/base/read_records.h"

namespace ryx::quarn::jni {

// The new handle, or 0 when the table could not grow (the record is dropped).
int64_t AddMapTaskHandle(const common::Ref<ShuffleMapTaskInfo> &record);

// The record of a live handle, with a reference of its own; null otherwise.
common::Ref<ShuffleMapTaskInfo> FindMapTaskHandle(int64_t handle);

// Ends a live handle: its reference comes back to the caller, whose drop
// frees the record unless the client library keeps it. Null when the handle
// is not live.
common::Ref<ShuffleMapTaskInfo> RemoveMapTaskHandle(int64_t handle);

}  // namespace ryx::quarn::jni
