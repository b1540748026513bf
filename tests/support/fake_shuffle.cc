// Recording stand-in for libryx_shuffle: the C functions of the shuffle
// client with the library's soname, answering from FakeShuffle.
#include "tests/support/fake_shuffle.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "quarn/sdk/shuffle/base/shuffle_api.h"

using ryx::quarn::ShuffleMapTaskInfo;
using ryx::test::FakeShuffle;
using ryx::test::FakeShuffleAnswer;

// Exported with default visibility and heap-allocated without ever being deleted, so it is still
// there for calls made during process exit.
extern "C" __attribute__((visibility("default"))) FakeShuffle *FakeShuffleInstance()
{
    static auto *instance = new FakeShuffle();
    return instance;
}

namespace {

// Kept per thread and set only by a failing answer that carries text; a success never clears it.
thread_local std::string tLastError;
thread_local bool tHasError = false;

std::string Text(const char *text)
{
    return text == nullptr ? "(null)" : text;
}

template <typename T>
std::string Num(T value)
{
    return std::to_string(value);
}

// Records the value the caller passed in through an out pointer, before the wrapper overwrites it.
template <typename T>
std::string Out(const T *out)
{
    return out == nullptr ? "(null)" : std::to_string(*out);
}

// Answers name: writes outs in order, records the error text on failure.
uint32_t Finish(const FakeShuffleAnswer &answer)
{
    // The result is returned unchanged; the error text is stored only when the result is non-zero
    // and the text is non-empty.
    if (answer.result != 0 && !answer.error.empty()) {
        tLastError = answer.error;
        tHasError = true;
    }
    return answer.result;
}

uint64_t OutAt(const FakeShuffleAnswer &answer, size_t i)
{
    // Missing outs read as 0; for example, outs {5} gives 5 at index 0 and 0 at index 1.
    return i < answer.outs.size() ? answer.outs[i] : 0;
}

// {node: {task -> executor}, ...} and {task -> executor}, keys ascending.
std::string Describe(const ShuffleMapTaskInfo *info)
{
    // Example: node 2 mapping task 7 to executor 3, with the same task map, gives "{2: {7 -> 3}}
    // {7 -> 3}".
    if (info == nullptr) {
        return "(null)";
    }
    // Copying into ordered maps makes the text independent of the order in which the source
    // containers iterate.
    std::map<int32_t, std::map<int32_t, int32_t>> nodes;
    for (const auto &[node, tasks] : info->mNodeTaskMap) {
        // insert keeps the first executor it sees for a task.
        nodes[node].insert(tasks.begin(), tasks.end());
    }
    std::map<int32_t, int32_t> tasks(info->mTaskMap.begin(), info->mTaskMap.end());
    std::ostringstream out;
    out << "{";
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
        out << (it == nodes.begin() ? "" : ", ") << it->first << ": {";
        for (auto t = it->second.begin(); t != it->second.end(); ++t) {
            out << (t == it->second.begin() ? "" : ", ") << t->first << " -> " << t->second;
        }
        out << "}";
    }
    out << "} {";
    for (auto t = tasks.begin(); t != tasks.end(); ++t) {
        out << (t == tasks.begin() ? "" : ", ") << t->first << " -> " << t->second;
    }
    out << "}";
    return out.str();
}

FakeShuffleAnswer Call(const char *name, std::vector<std::string> args)
{
    // Hands the name and arguments to the shared FakeShuffle's Record and returns the answer it
    // gives.
    return FakeShuffleInstance()->Record(name, std::move(args));
}

}  // namespace

extern "C" {

uint32_t ShuffleInitialize(const char *home, const char *version, const char *binaryType, uint32_t flag)
{
    return Finish(Call("ShuffleInitialize", {Text(home), Text(version), Text(binaryType), Num(flag)}));
}

uint32_t ShuffleUninitialize(void)
{
    return Finish(Call("ShuffleUninitialize", {}));
}

const char *ShuffleGetLastErrorMessage(void)
{
    // Null until a failing call with error text has happened on this thread.
    return tHasError ? tLastError.c_str() : nullptr;
}

void ShuffleSetArg(int32_t kind, const char *value)
{
    // The answer is discarded, because this function returns nothing.
    Call("ShuffleSetArg", {Num(kind), Text(value)});
}

uint32_t RegisterShuffleApp(const char *appName, bool flag, const char *token, int32_t *nodeId)
{
    // *nodeId is written from outs[0] even when the call fails; the recorded value is the one it
    // held before.
    auto answer = Call("RegisterShuffleApp", {Text(appName), Num(static_cast<int>(flag)), Text(token), Out(nodeId)});
    *nodeId = static_cast<int32_t>(OutAt(answer, 0));
    return Finish(answer);
}

uint32_t UnRegisterShuffleApp(const char *appName)
{
    return Finish(Call("UnRegisterShuffleApp", {Text(appName)}));
}

uint32_t ShuffleBagBatchCreate(const char *ns, const char *bagPartName, uint32_t partitionNum, int32_t priority,
                               uint32_t flags)
{
    return Finish(
        Call("ShuffleBagBatchCreate", {Text(ns), Text(bagPartName), Num(partitionNum), Num(priority), Num(flags)}));
}

uint32_t ShuffleBagBatchRemove(const char *ns, const char *bagPartName, uint32_t partitionNum)
{
    return Finish(Call("ShuffleBagBatchRemove", {Text(ns), Text(bagPartName), Num(partitionNum)}));
}

uint32_t SetStageShuffleId(const char *appName, uint32_t stageId, uint32_t shuffleId)
{
    return Finish(Call("SetStageShuffleId", {Text(appName), Num(stageId), Num(shuffleId)}));
}

uint32_t MarkStagesCompleted(const char *appName, const uint32_t *stageIds, uint32_t stageCount, uint8_t flag,
                             uint32_t *shuffleIds, int32_t *shuffleIdCount, uint32_t first, uint32_t second)
{
    std::string ids;
    for (uint32_t i = 0; i < stageCount; ++i) {
        // Stage ids are recorded as "[1,2,3]", and as "[]" when stageCount is 0.
        ids += (i == 0 ? "" : ",") + Num(stageIds[i]);
    }
    auto answer = Call("MarkStagesCompleted", {Text(appName), "[" + ids + "]", Num(stageCount), Num(flag),
                                               Out(shuffleIdCount), Num(first), Num(second)});
    // Only ids that were asked about, as the real library's check keeps it.
    int32_t n = 0;
    // At most stageCount failed stages are copied. With stageCount 2 and failedStages {4,5,6},
    // shuffleIds gets {4,5} and the count is 2.
    for (uint32_t id : answer.failedStages) {
        if (static_cast<uint32_t>(n) < stageCount) {
            shuffleIds[n++] = id;
        }
    }
    *shuffleIdCount = n;
    return Finish(answer);
}

uint32_t MarkStageHasFailedTask(const char *appName, uint32_t stageId)
{
    return Finish(Call("MarkStageHasFailedTask", {Text(appName), Num(stageId)}));
}

uint32_t MarkStageAllTaskDone(const char *appName, uint32_t stageId)
{
    return Finish(Call("MarkStageAllTaskDone", {Text(appName), Num(stageId)}));
}

uint32_t MarkApplicationCompleted(const char *appName)
{
    return Finish(Call("MarkApplicationCompleted", {Text(appName)}));
}

uint32_t MarkWorkerRemoved(const char *appName, uint32_t nodeId)
{
    return Finish(Call("MarkWorkerRemoved", {Text(appName), Num(nodeId)}));
}

uint32_t FindWorkerName(const char *appName, uint32_t nodeId, const char **name, int32_t *length)
{
    // Being thread_local and static, the returned pointer stays valid until the next
    // FindWorkerName call on the same thread.
    static thread_local std::string tName;
    auto answer =
        Call("FindWorkerName", {Text(appName), Num(nodeId), Num(name != nullptr && *name != nullptr), Out(length)});
    // Uses the first scripted text, or "" when there is none; *length is its size in chars.
    tName = answer.texts.empty() ? "" : answer.texts.front();
    *name = tName.c_str();
    *length = static_cast<int32_t>(tName.size());
    return Finish(answer);
}

uint32_t GetUnavailableNodeList(const char *appName, std::vector<std::string> *nodes)
{
    // The recorded size is the count before appending. Entries the caller already had are kept,
    // and the scripted texts go after them.
    auto answer = Call("GetUnavailableNodeList", {Text(appName), Num(nodes->size())});
    nodes->insert(nodes->end(), answer.texts.begin(), answer.texts.end());
    return Finish(answer);
}

uint32_t GetMfCapacityInfo(const char *appName, std::vector<std::string> *capacities)
{
    auto answer = Call("GetMfCapacityInfo", {Text(appName), Num(capacities->size())});
    capacities->insert(capacities->end(), answer.texts.begin(), answer.texts.end());
    return Finish(answer);
}

uint32_t HeartBeat(const char *appName, int32_t processType, const char *processName, const char *content,
                   uint32_t start)
{
    return Finish(Call("HeartBeat", {Text(appName), Num(processType), Text(processName), Text(content), Num(start)}));
}

uint32_t ShuffleLocalBlobGet(const char *ns, const char *taskKey, uint64_t size, uint32_t partitionNum,
                             uint32_t aggregateType, uint64_t *blobId)
{
    // *blobId gets outs[0], or 0 when no out is scripted.
    auto answer = Call("ShuffleLocalBlobGet",
                       {Text(ns), Text(taskKey), Num(size), Num(partitionNum), Num(aggregateType), Out(blobId)});
    *blobId = OutAt(answer, 0);
    return Finish(answer);
}

uint32_t ShuffleBlobObtainRawAddress(uint64_t blobId, void **address, const char *ns)
{
    // The address passed in is recorded as an integer, then replaced by outs[0] read as an
    // address.
    auto answer =
        Call("ShuffleBlobObtainRawAddress", {Num(blobId), Num(reinterpret_cast<uintptr_t>(*address)), Text(ns)});
    *address = reinterpret_cast<void *>(static_cast<uintptr_t>(OutAt(answer, 0)));
    return Finish(answer);
}

uint32_t ShuffleBlobReleaseRawAddress(uint64_t blobId, void *address)
{
    return Finish(Call("ShuffleBlobReleaseRawAddress", {Num(blobId), Num(reinterpret_cast<uintptr_t>(address))}));
}

uint32_t ShuffleLocalBlobCommit(const char *ns, uint64_t blobId, uint32_t flags, uint32_t mapId, uint32_t taskId,
                                uint32_t partitionNum, uint32_t stageId, uint8_t stageAttempt, uint32_t dataOffset,
                                uint32_t *total)
{
    auto answer =
        Call("ShuffleLocalBlobCommit", {Text(ns), Num(blobId), Num(flags), Num(mapId), Num(taskId), Num(partitionNum),
                                        Num(stageId), Num(stageAttempt), Num(dataOffset), Out(total)});
    *total = static_cast<uint32_t>(OutAt(answer, 0));
    return Finish(answer);
}

uint32_t MapTaskStatusUpdate(const char *appName, uint32_t executorId, uint32_t shuffleId, uint32_t stageId,
                             uint32_t mapId, uint32_t taskId, uint8_t status)
{
    return Finish(Call("MapTaskStatusUpdate", {Text(appName), Num(executorId), Num(shuffleId), Num(stageId), Num(mapId),
                                               Num(taskId), Num(status)}));
}

uint32_t ShuffleStreamReadSizesGet(const char *sequenceId, uint64_t *blobCount, FetchParameters *p,
                                   ShuffleMapTaskInfo *mapTaskInfo)
{
    auto answer =
        Call("ShuffleStreamReadSizesGet",
             {Text(sequenceId), Out(blobCount), Num(p->shuffleId), Num(p->listRequestValue),
              Num(static_cast<int>(p->bridgeFlag)), Num(p->startMapId), Num(p->endMapId), Num(p->startPartition),
              Num(p->endPartition), Num(reinterpret_cast<uintptr_t>(mapTaskInfo)), Describe(mapTaskInfo)});
    // The caller's info is handed to Keep only when the answer asks for it and the pointer is not
    // null.
    if (answer.keepRecord && mapTaskInfo != nullptr) {
        FakeShuffleInstance()->Keep(mapTaskInfo);
    }
    *blobCount = OutAt(answer, 0);
    return Finish(answer);
}

uint32_t ShuffleStreamReadStart(const char *sequenceId, uint32_t partitionCount)
{
    return Finish(Call("ShuffleStreamReadStart", {Text(sequenceId), Num(partitionCount)}));
}

uint32_t ShuffleStreamReadGatherOneBlob(const char *sequenceId, StreamReadResult *result)
{
    // The fields passed in are recorded first. Then outs 0 to 4 fill status, blobId, size,
    // capacity and address; outs {0, 9, 128} gives status 0, blob 9, size 128, capacity 0 and a
    // null address.
    auto answer = Call("ShuffleStreamReadGatherOneBlob",
                       {Text(sequenceId), Num(result->status), Num(result->blobId), Num(result->size),
                        Num(result->capacity), Num(reinterpret_cast<uintptr_t>(result->address))});
    result->status = static_cast<int32_t>(OutAt(answer, 0));
    result->blobId = OutAt(answer, 1);
    result->size = static_cast<uint32_t>(OutAt(answer, 2));
    result->capacity = OutAt(answer, 3);
    result->address = reinterpret_cast<void *>(static_cast<uintptr_t>(OutAt(answer, 4)));
    return Finish(answer);
}

uint32_t ShuffleStreamReadGatherFlush(const char *sequenceId, uint64_t blobId)
{
    return Finish(Call("ShuffleStreamReadGatherFlush", {Text(sequenceId), Num(blobId)}));
}

uint32_t ShuffleStreamReadStop(const char *sequenceId, uint32_t *compressedBytes)
{
    // outs[0] is cut to 32 bits.
    auto answer = Call("ShuffleStreamReadStop", {Text(sequenceId), Out(compressedBytes)});
    *compressedBytes = static_cast<uint32_t>(OutAt(answer, 0));
    return Finish(answer);
}

uint32_t ShuffleStreamReadGatherError(const char *sequenceId, int16_t *nodeId, int32_t *mapStatusValue,
                                      int32_t *secondValue)
{
    // outs[0] is cut to 16 bits for the node id, and the other two outs to 32 bits.
    auto answer =
        Call("ShuffleStreamReadGatherError", {Text(sequenceId), Out(nodeId), Out(mapStatusValue), Out(secondValue)});
    *nodeId = static_cast<int16_t>(OutAt(answer, 0));
    *mapStatusValue = static_cast<int32_t>(OutAt(answer, 1));
    *secondValue = static_cast<int32_t>(OutAt(answer, 2));
    return Finish(answer);
}

}  // extern "C"
