// One shuffle through libryx_shuffle: two map tasks on one worker write four
// partitions, reduce tasks on any worker read them back. Each role is a
// process of its own, run in this order with the node's client environment
// (RYX_HOME, RYX_VERSION, RYX_BINARY_TYPE, UCX_TLS, UCX_NET_DEVICES, USER):
//
//   shuffle_example begin                    driver: prints "app APP token TOKEN"
//   shuffle_example map APP TOKEN            executor: map tasks 0 and 1, prints "node N"
//   shuffle_example done APP                 driver: the stage's tasks are all done
//   shuffle_example reduce APP TOKEN N FIRST END
//                                            executor: partitions FIRST to END - 1 of the
//                                            map tasks that ran on node N
//   shuffle_example end APP TOKEN            executor: bags removed, application completed
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "quarn/sdk/shuffle/base/shuffle_api.h"

namespace {

constexpr uint32_t PARTITIONS = 4;
constexpr uint32_t SHUFFLE_ID = 0;
constexpr uint32_t STAGE_ID = 1;
constexpr uint32_t MAP_TASKS = 2;
constexpr uint32_t FIRST_TASK_ID = 10;  // task ids differ from map ids (0, 1)
constexpr int32_t EXECUTOR_ID = 1;
constexpr uint64_t BLOB_SIZE = 65536;

std::string BagBatch(const std::string &app)
{
    return "Spark_" + app + "_" + std::to_string(SHUFFLE_ID);
}

// Map task m writes 1 + m + p records to partition p.
uint32_t RecordCount(uint32_t map, uint32_t partition)
{
    return 1 + map + partition;
}

void Check(uint32_t word, const char *what)
{
    if (word != 0) {
        const char *text = ShuffleGetLastErrorMessage();
        std::fprintf(stderr, "%s: %u %s\n", what, word, text != nullptr ? text : "");
        std::exit(1);
    }
}

void Start(bool executor, const char *app, const char *token)
{
    Check(ShuffleInitialize(std::getenv("RYX_HOME"), std::getenv("RYX_VERSION"), std::getenv("RYX_BINARY_TYPE"),
                            executor ? 1 : 0),
          "ShuffleInitialize");
    if (executor) {
        int32_t node = -1;
        Check(RegisterShuffleApp(app, false, token, &node), "RegisterShuffleApp");
        std::printf("node %d\n", node);
        // Plain hash layout; readers take the setting the writers used.
        ShuffleSetArg(0, "disable");
    }
}

void StoreBe32(char *at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<char>(value >> (24 - 8 * i));
    }
}

// One local blob for the task: every partition's records in its slot, the
// index at the end, committed and waited for.
void RunMapTask(const std::string &app, uint32_t map)
{
    const uint32_t taskId = FIRST_TASK_ID + map;
    const std::string taskKey = BagBatch(app) + "_" + std::to_string(taskId);
    uint64_t blobId = 0;
    void *address = nullptr;
    Check(ShuffleLocalBlobGet(app.c_str(), taskKey.c_str(), BLOB_SIZE, PARTITIONS, 0, &blobId), "ShuffleLocalBlobGet");
    Check(ShuffleBlobObtainRawAddress(blobId, &address, app.c_str()), "ShuffleBlobObtainRawAddress");
    char *blob = static_cast<char *>(address);
    const uint64_t slot = (BLOB_SIZE - 8 * PARTITIONS) / PARTITIONS;
    for (uint32_t p = 0; p < PARTITIONS; ++p) {
        std::string data;
        for (uint32_t r = 0; r < RecordCount(map, p); ++r) {
            data += "map " + std::to_string(map) + " partition " + std::to_string(p) + " record " + std::to_string(r) +
                    "\n";
        }
        // An even slot's data starts at its start, an odd slot's ends at its end.
        uint64_t at = p % 2 == 0 ? p * slot : (p + 1) * slot - data.size();
        std::memcpy(blob + at, data.data(), data.size());
        StoreBe32(blob + BLOB_SIZE - 8 * PARTITIONS + 4 * p, p);
        StoreBe32(blob + BLOB_SIZE - 4 * PARTITIONS + 4 * p, static_cast<uint32_t>(data.size()));
    }
    uint32_t total = 0;
    Check(ShuffleLocalBlobCommit(app.c_str(), blobId, 1, map, taskId, PARTITIONS, STAGE_ID, 0, 0, &total),
          "ShuffleLocalBlobCommit");
    Check(ShuffleBlobReleaseRawAddress(blobId, address), "ShuffleBlobReleaseRawAddress");
    Check(MapTaskStatusUpdate(app.c_str(), EXECUTOR_ID, SHUFFLE_ID, STAGE_ID, map, taskId, 1), "MapTaskStatusUpdate");
}

// One read sequence per partition, so every byte handed out is that
// partition's; checks each map task's records arrived, in any order.
void ReadPartition(ryx::quarn::ShuffleMapTaskInfo *maps, uint32_t partition)
{
    const std::string sequence = "reduce_" + std::to_string(partition);
    const char *seq = sequence.c_str();
    FetchParameters parameters{SHUFFLE_ID, 0, false, 0, 2147483647, partition, partition + 1};
    uint64_t blobs = 0;
    Check(ShuffleStreamReadSizesGet(seq, &blobs, &parameters, maps), "ShuffleStreamReadSizesGet");
    std::string bytes;
    if (blobs != 0) {
        Check(ShuffleStreamReadStart(seq, PARTITIONS), "ShuffleStreamReadStart");
        for (int32_t status = 1; status == 1;) {
            StreamReadResult result{};
            Check(ShuffleStreamReadGatherOneBlob(seq, &result), "ShuffleStreamReadGatherOneBlob");
            bytes.append(static_cast<const char *>(result.address), result.size);
            Check(ShuffleStreamReadGatherFlush(seq, result.blobId), "ShuffleStreamReadGatherFlush");
            status = result.status;
        }
    }
    uint32_t compressed = 0;
    Check(ShuffleStreamReadStop(seq, &compressed), "ShuffleStreamReadStop");
    uint32_t records[MAP_TASKS] = {};
    for (size_t at = 0; at < bytes.size();) {
        size_t end = bytes.find('\n', at);
        unsigned map = MAP_TASKS;
        unsigned part = PARTITIONS;
        if (end == std::string::npos || std::sscanf(bytes.c_str() + at, "map %u partition %u", &map, &part) != 2 ||
            map >= MAP_TASKS || part != partition) {
            std::fprintf(stderr, "partition %u: a stray record at byte %zu\n", partition, at);
            std::exit(1);
        }
        ++records[map];
        at = end + 1;
    }
    for (uint32_t m = 0; m < MAP_TASKS; ++m) {
        if (records[m] != RecordCount(m, partition)) {
            std::fprintf(stderr, "partition %u: %u records of map %u, not %u\n", partition, records[m], m,
                         RecordCount(m, partition));
            std::exit(1);
        }
    }
    std::printf("partition %u: %u and %u records of maps 0 and 1\n", partition, records[0], records[1]);
}

std::string NewToken()
{
    const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string token;
    for (int i = 0; i < 32; ++i) {
        token += letters[random() % (sizeof(letters) - 1)];
    }
    return token;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string role = argc > 1 ? argv[1] : "";
    const char *app = argc > 2 ? argv[2] : "";
    const char *token = argc > 3 ? argv[3] : "";
    if (role == "begin" && argc == 2) {
        // Exactly two '_': the daemons read the parts of the names made from it.
        std::string name = "app_" + std::to_string(std::time(nullptr)) + "_" + std::to_string(getpid());
        Start(false, nullptr, nullptr);
        Check(ShuffleBagBatchCreate(name.c_str(), BagBatch(name).c_str(), PARTITIONS, 0, 0), "ShuffleBagBatchCreate");
        Check(SetStageShuffleId(("Spark_" + name).c_str(), STAGE_ID, SHUFFLE_ID), "SetStageShuffleId");
        std::printf("app %s token %s\n", name.c_str(), NewToken().c_str());
    } else if (role == "map" && argc == 4) {
        Start(true, app, token);
        for (uint32_t m = 0; m < MAP_TASKS; ++m) {
            RunMapTask(app, m);
        }
        Check(UnRegisterShuffleApp(app), "UnRegisterShuffleApp");
    } else if (role == "done" && argc == 3) {
        Start(false, nullptr, nullptr);
        Check(MarkStageAllTaskDone(("Spark_" + std::string(app)).c_str(), STAGE_ID), "MarkStageAllTaskDone");
    } else if (role == "reduce" && argc == 7) {
        Start(true, app, token);
        // Which node ran which map task: node -> task id -> executor id. A
        // counted object: the library holds a reference during each call
        // and deletes it when the last one goes, so it lives in a Ref.
        ryx::common::Ref<ryx::quarn::ShuffleMapTaskInfo> maps = ryx::common::MakeRef<ryx::quarn::ShuffleMapTaskInfo>();
        if (maps == nullptr) {
            return 1;
        }
        for (uint32_t m = 0; m < MAP_TASKS; ++m) {
            maps->mNodeTaskMap[std::atoi(argv[4])][FIRST_TASK_ID + m] = EXECUTOR_ID;
            maps->mTaskMap[FIRST_TASK_ID + m] = EXECUTOR_ID;
        }
        for (int p = std::atoi(argv[5]); p < std::atoi(argv[6]) && p < static_cast<int>(PARTITIONS); ++p) {
            ReadPartition(maps.Get(), static_cast<uint32_t>(p));
        }
        Check(UnRegisterShuffleApp(app), "UnRegisterShuffleApp");
    } else if (role == "end" && argc == 4) {
        // As an executor: removing the bags frees their blobs in the node's fabric.
        Start(true, app, token);
        Check(ShuffleBagBatchRemove(app, BagBatch(app).c_str(), PARTITIONS), "ShuffleBagBatchRemove");
        Check(MarkApplicationCompleted(app), "MarkApplicationCompleted");
        Check(UnRegisterShuffleApp(app), "UnRegisterShuffleApp");
    } else {
        std::fprintf(stderr, "usage: see the top of docs/examples/shuffle_example.cc\n");
        return 2;
    }
    std::fflush(stdout);
    Check(ShuffleUninitialize(), "ShuffleUninitialize");
    return 0;
}
