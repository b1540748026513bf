// The shuffle client's API unit: the flat functions the shuffle Java bridge
// calls one to one (declared in shuffle_api.h: start-up, leader discovery,
// applications, bags, stages, marks, heartbeat, map-side local blobs, the
// read side), and the sort step a commit runs on a sort-mode local blob
// before compressing it.
//
// Every function returns a result word (0 success, odd failure) and records
// a failure as the calling thread's last error (ShuffleGetLastErrorMessage)
// where it says so. Texts are checked against the identifier pattern
// (2080001). Call ShuffleInitialize, and in an executor RegisterShuffleApp,
// before the calls that use them; do not re-register or re-initialise while
// other threads are inside calls.
//
// Sort-mode local blob (S bytes, N elements; every number u32 big-endian):
//   [S-4, S)              N
//   [S-4-12N, S-4)        N entries {partition id, data offset, data length}
//   before the index      the elements' data, anywhere
// After sorting, the elements lie back to back from offset 0 in ascending
// partition order (equal ids keep their index order) and entry j describes
// the j-th of them; N is unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cluster/cluster_zk_adapter.h"
#include "cluster/meta_node_info.h"
#include "common/util/configuration.h"
#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"
#include "quarn/rpc/shuffle_meta_rpc_engine.h"
#include "quarn/rpc/shuffle_server_rpc_engine.h"
#include "quarn/sdk/heart_beat/heart_beat_api.h"  // HeartBeat
#include "quarn/sdk/shuffle/base/index_cache.h"
#include "quarn/sdk/shuffle/base/shuffle_api.h"

namespace ryx::quarn {

// Where one element lies in the blob before sorting (host order).
class SortMetaInfo : public common::Referable {
public:
    SortMetaInfo(uint32_t offset, uint32_t length) : mOffset(offset), mLength(length) {}
    ~SortMetaInfo() override = default;

    uint32_t mOffset;
    uint32_t mLength;
};

// Sorts the blob mapped at baseAddr in place. 0, or a result word with the
// blob unchanged: 2000057 (null address, no memory for the order), 2080001
// (too small, an index that does not fit, elements outside the data or
// longer together than it), 2080017 (no temporary buffer). Runs on the
// committing thread; the map task does not write the blob meanwhile.
common::RyxResult SortShuffleLocalBlob(char *baseAddr, uint64_t blobSize);

}  // namespace ryx::quarn

// Used inside the library; exported under their C++ names.
RYX_SHUFFLE_API uint32_t ShuffleMetaLeaderInfoGet();
RYX_SHUFFLE_API uint32_t GetMetaLeaderIp(uint32_t flag);
RYX_SHUFFLE_API uint32_t ShuffleUnregisterApp(const char *appName);
RYX_SHUFFLE_API uint32_t CompressShuffleLocalBlob(uint64_t blobId, uint32_t partitionNum, uint32_t dataOffset,
                                                  uint32_t &total);

namespace ryx::quarn {

// The library's process-wide state (written by initialisation and
// registration, read by the map and read sides without a lock).
extern common::Ref<common::Configuration> g_conf;
extern common::Ref<ShuffleServerRPCEngine> g_shuffleServerRPCEngine;
extern common::Ref<ShuffleMetaRPCEngine> g_ShuffleMetaRPCEngine;
extern common::Ref<common::MetaNodeInfo> g_metaNode;
extern common::Ref<cluster::ClusterZKAdapter> g_clusterZkAdapter;
extern common::Ref<IndexCache> g_indexCache;
extern std::string g_appName;
extern std::string g_token;
extern int32_t g_nodeId;
extern bool g_compressEnabled;
extern std::string g_compressCodec;

}  // namespace ryx::quarn
