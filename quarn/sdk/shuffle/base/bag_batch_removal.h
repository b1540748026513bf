// Removing a shuffle's bag batch: its blobs' fabric objects, their records
// at the metadata leader and the batch itself.
//
// The batch goes at the leader before any object is freed or record removed:
// from then on the leader refuses every listing of its bags, so no reader is
// told that a bag whose blobs are going is empty.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/util/ref.h"
#include "common/util/result.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/rpc/shuffle_meta_rpc_engine.h"

namespace ryx::quarn {

// Frees one blob's fabric object (its fabric id, its namespace); the free's
// result word.
using BlobObjectFree = std::function<uint32_t(const std::string &bmId, const std::string &space)>;

// Lists bags bagPartName_0 .. bagPartName_<partitionNum - 1> into memory (with
// blobs, a scratch list), removes the batch at the leader, then bag by bag
// frees each listed blob's object and removes the bag's blob records. A failed
// free or a failed record removal does not stop the others. When a bag could
// not be listed, or the batch removal fails, nothing is removed or freed: the
// bags stay listed, and a later call removes the whole batch.
//
// 0; 2080001 when some bag, blob or free failed; 2080011 when the batch
// removal failed; 2000057 when the batch record could not be made. On a
// failure why holds the failures' text, bag by bag.
common::RyxResult RemoveBagBatch(ShuffleMetaRPCEngine &engine, const std::string &ns, const std::string &bagPartName,
                                 uint32_t partitionNum, const common::Ref<ShuffleBlobList> &blobs,
                                 const BlobObjectFree &freeObject, std::string &why);

}  // namespace ryx::quarn
