// The C interface of libryx_shuffle, one function per native of the shuffle
// bridge, which includes this header alone (the library's internals stay in
// base_api_shuffle.h).
//
// Every function returns a result word (0 success, odd failure) and records
// a failure as the calling thread's last error (ShuffleGetLastErrorMessage)
// where it says so. Texts are checked against the identifier pattern
// (2080001). Call ShuffleInitialize, and in an executor RegisterShuffleApp,
// before the calls that use them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quarn/sdk/heart_beat/heart_beat_api.h"  // HeartBeat
#include "quarn/sdk/shuffle/base/read_records.h"

#define RYX_SHUFFLE_API __attribute__((visibility("default")))

extern "C" {

// flag bit 0: executor (big-memory client, shuffle server of the node); 0:
// driver (leader from ZooKeeper). 0 when ready, also when another thread
// was first. A caller that finds an initialisation running waits for its
// end and returns its result.
RYX_SHUFFLE_API uint32_t ShuffleInitialize(const char *home, const char *version, const char *binaryType,
                                           uint32_t flag);
RYX_SHUFFLE_API uint32_t ShuffleUninitialize(void);
RYX_SHUFFLE_API const char *ShuffleGetLastErrorMessage(void);
// kind 0: the codec ("disable" switches compression off); other kinds ignored.
RYX_SHUFFLE_API void ShuffleSetArg(int32_t kind, const char *value);

// Name forms the node's shuffle server and the metadata leader read parts
// out of; they accept other names here and refuse them only later:
//   application (the namespace): exactly two "_", e.g. "app_7_1";
//   bag part name: "Spark_" + application + "_" + shuffle id; a bag is the
//     part name + "_" + partition, and the leader reads its application
//     after its first 6 characters, up to its 4th "_" (listing, removal);
//   task key (ShuffleLocalBlobGet): bag part name + "_" + map task, no "_"
//     in the map task; the shuffle server reads the shuffle id between its
//     4th and 5th "_", a decimal number up to 4294967295 without leading
//     zeros, and refuses every commit of the blob otherwise (1; the commit's
//     last error then says what it found).
RYX_SHUFFLE_API uint32_t RegisterShuffleApp(const char *appName, bool flag, const char *token, int32_t *nodeId);
RYX_SHUFFLE_API uint32_t UnRegisterShuffleApp(const char *appName);
RYX_SHUFFLE_API uint32_t ShuffleBagBatchCreate(const char *namespaceName, const char *bagPartName,
                                               uint32_t partitionNum, int32_t priority, uint32_t flags);
RYX_SHUFFLE_API uint32_t ShuffleBagBatchRemove(const char *namespaceName, const char *bagPartName,
                                               uint32_t partitionNum);
RYX_SHUFFLE_API uint32_t SetStageShuffleId(const char *appName, uint32_t stageId, uint32_t shuffleId);
// shuffleIds has room for stageCount ids.
RYX_SHUFFLE_API uint32_t MarkStagesCompleted(const char *appName, const uint32_t *stageIds, uint32_t stageCount,
                                             uint8_t flag, uint32_t *shuffleIds, int32_t *shuffleIdCount,
                                             uint32_t first, uint32_t second);
RYX_SHUFFLE_API uint32_t MarkStageHasFailedTask(const char *appName, uint32_t stageId);
RYX_SHUFFLE_API uint32_t MarkStageAllTaskDone(const char *appName, uint32_t stageId);
RYX_SHUFFLE_API uint32_t MarkApplicationCompleted(const char *appName);
RYX_SHUFFLE_API uint32_t MarkWorkerRemoved(const char *appName, uint32_t nodeId);
// *name points into the calling thread's own text, valid until its next call.
RYX_SHUFFLE_API uint32_t FindWorkerName(const char *appName, uint32_t nodeId, const char **name, int32_t *length);
RYX_SHUFFLE_API uint32_t GetUnavailableNodeList(const char *appName, std::vector<std::string> *nodes);
RYX_SHUFFLE_API uint32_t GetMfCapacityInfo(const char *appName, std::vector<std::string> *capacities);

RYX_SHUFFLE_API uint32_t ShuffleLocalBlobGet(const char *ns, const char *taskKey, uint64_t size, uint32_t partitionNum,
                                             uint32_t aggregateType, uint64_t *blobId);
RYX_SHUFFLE_API uint32_t ShuffleBlobObtainRawAddress(uint64_t blobId, void **address, const char *ns);
RYX_SHUFFLE_API uint32_t ShuffleBlobReleaseRawAddress(uint64_t blobId, void *address);
// total: the caller sets it to 0; it receives the sum of the frame lengths.
RYX_SHUFFLE_API uint32_t ShuffleLocalBlobCommit(const char *ns, uint64_t blobId, uint32_t flags, uint32_t mapId,
                                                uint32_t taskId, uint32_t partitionNum, uint32_t stageId,
                                                uint8_t stageAttempt, uint32_t dataOffset, uint32_t *total);
RYX_SHUFFLE_API uint32_t MapTaskStatusUpdate(const char *appName, uint32_t executorId, uint32_t shuffleId,
                                             uint32_t stageId, uint32_t mapId, uint32_t taskId, uint8_t status);

// Reduce side: one read sequence per id of the caller's choice. Calling
// order: SizesGet (prepare; the number of blobs to read), Start, then
// GatherOneBlob and GatherFlush of that blob until status 0 (or -1), Stop.
// After 2080019 from SizesGet or status -1, GatherError tells the failed
// node. One blob of a sequence is out at a time.
RYX_SHUFFLE_API uint32_t ShuffleStreamReadSizesGet(const char *sequenceId, uint64_t *blobCount,
                                                   FetchParameters *parameters,
                                                   ryx::quarn::ShuffleMapTaskInfo *mapTaskInfo);
// partitionCount only sizes the receive blobs.
RYX_SHUFFLE_API uint32_t ShuffleStreamReadStart(const char *sequenceId, uint32_t partitionCount);
// Blocks until the next blob is ready (or the sequence is stopped).
RYX_SHUFFLE_API uint32_t ShuffleStreamReadGatherOneBlob(const char *sequenceId, StreamReadResult *result);
RYX_SHUFFLE_API uint32_t ShuffleStreamReadGatherFlush(const char *sequenceId, uint64_t blobId);
// compressedBytes: written only for a compressed sequence (sum of the frames).
RYX_SHUFFLE_API uint32_t ShuffleStreamReadStop(const char *sequenceId, uint32_t *compressedBytes);
RYX_SHUFFLE_API uint32_t ShuffleStreamReadGatherError(const char *sequenceId, int16_t *nodeId, int32_t *mapStatusValue,
                                                      int32_t *secondValue);

}  // extern "C"
