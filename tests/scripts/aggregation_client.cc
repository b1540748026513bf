// A client of a worker of the local cluster (run in the worker's namespace
// with its environment): through libryx_shuffle of the worker's tree it
// creates the bag batch "Spark_app_7_1_3" of 4 bags at the leader, registers
// "app_7_1" with the worker, and commits the local blobs of map tasks 5 and
// then 6 (stage 2, attempt 0; 4096 bytes, 4 partitions, plain layout with
// 300 known bytes of partition 2 at 2032), each with flag 1. It then reads
// partition 2 back from the leader's list: one blob, mapped in place, whose
// header says 600 and which holds task 5's bytes, then task 6's. Prints
// "aggregation verified" and exits 0, or says what differed and exits 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/util/ref.h"
#include "tools/cluster/job_demo/shuffle_client.h"

namespace {

constexpr uint32_t CAPACITY = 4096;
constexpr uint32_t PARTITIONS = 4;
constexpr uint32_t LENGTH = 300;
constexpr uint32_t SLOT_START = 2032;  // slot 2 of (4096 - 32) / 4 bytes
constexpr uint32_t STAGE = 2;
const char *const APP = "app_7_1";
const char *const BATCH = "Spark_app_7_1_3";

ryx::tools::ShuffleClient gClient;

int Fail(const std::string &what, uint32_t word = 1)
{
    std::printf("FAILED %s: word %u %s\n", what.c_str(), word, gClient.LastError().c_str());
    return 1;
}

void PutBe(char *at, uint32_t value)
{
    for (int b = 0; b < 4; ++b) {
        at[b] = static_cast<char>(value >> (24 - 8 * b));
    }
}

std::string Known(uint32_t task)
{
    std::string bytes(LENGTH, '\0');
    for (uint32_t i = 0; i < LENGTH; ++i) {
        bytes[i] = static_cast<char>(i * 7 + task * 31);
    }
    return bytes;
}

int MapTask(uint32_t task)
{
    std::string key = std::string(BATCH) + "_" + std::to_string(task);
    uint64_t blob = 0;
    void *address = nullptr;
    uint32_t word = gClient.localBlobGet(APP, key.c_str(), CAPACITY, PARTITIONS, 0, &blob);
    if (word != 0) {
        return Fail("local blob of " + key, word);
    }
    if ((word = gClient.obtainAddress(blob, &address, APP)) != 0) {
        return Fail("mapping the local blob of " + key, word);
    }
    char *bytes = static_cast<char *>(address);
    std::memset(bytes, 0, CAPACITY);
    std::string known = Known(task);
    std::memcpy(bytes + SLOT_START, known.data(), LENGTH);
    for (uint32_t p = 0; p < PARTITIONS; ++p) {
        PutBe(bytes + CAPACITY - 8 * PARTITIONS + 4 * p, p);
        PutBe(bytes + CAPACITY - 4 * PARTITIONS + 4 * p, p == 2 ? LENGTH : 0);
    }
    uint32_t total = 0;
    if ((word = gClient.localBlobCommit(APP, blob, 1, task, task, PARTITIONS, STAGE, 0, 0, &total)) != 0) {
        return Fail("commit of " + key, word);
    }
    if ((word = gClient.releaseAddress(blob, address)) != 0) {
        return Fail("release of " + key, word);
    }
    return 0;
}

int ReadBack()
{
    auto info = ryx::common::MakeRef<ryx::quarn::ShuffleMapTaskInfo>();
    FetchParameters parameters{3, 0, false, 0, 2147483647, 2, 3};
    uint64_t count = 0;
    uint32_t word = gClient.readSizesGet("check6", &count, &parameters, info.Get());
    if (word != 0 || count != 1) {
        return Fail("the list of " + std::string(BATCH) + "_2 (" + std::to_string(count) + " blobs)", word);
    }
    if ((word = gClient.readStart("check6", PARTITIONS)) != 0) {
        return Fail("read start", word);
    }
    StreamReadResult result{};
    if ((word = gClient.readOneBlob("check6", &result)) != 0 || result.status != 0) {
        return Fail("read of the blob, status " + std::to_string(result.status), word);
    }
    // Mapped in place: the handed-out address follows the 8-byte header.
    const auto *data = static_cast<const unsigned char *>(result.address);
    uint32_t header = (uint32_t{data[-8]} << 24) | (uint32_t{data[-7]} << 16) | (uint32_t{data[-6]} << 8) | data[-5];
    std::string held(reinterpret_cast<const char *>(data), result.size);
    std::string want = Known(5) + Known(6);
    int status = 0;
    if (header != 2 * LENGTH || result.size != 2 * LENGTH || held != want) {
        status = Fail("the blob: header " + std::to_string(header) + ", size " + std::to_string(result.size) +
                      (held == want ? ", bytes as written" : ", bytes differ"));
    }
    uint32_t bytes = 0;
    if (gClient.readFlush("check6", result.blobId) != 0 || gClient.readStop("check6", &bytes) != 0) {
        return Fail("read stop");
    }
    return status;
}

}  // namespace

int main()
{
    std::string why;
    if (!gClient.Open(&why)) {
        std::printf("FAILED %s\n", why.c_str());
        return 1;
    }
    uint32_t word =
        gClient.initialize(std::getenv("RYX_HOME"), std::getenv("RYX_VERSION"), std::getenv("RYX_BINARY_TYPE"), 1);
    if (word != 0) {
        return Fail("initialize", word);
    }
    if ((word = gClient.bagBatchCreate(APP, BATCH, PARTITIONS, 1, 0)) != 0) {
        return Fail("bag batch", word);
    }
    int32_t node = -1;
    if ((word = gClient.registerApp(APP, false, "0123456789abcdefghijklmnopqrstuv", &node)) != 0) {
        return Fail("register", word);
    }
    gClient.setArg(0, "disable");
    if (MapTask(5) != 0 || MapTask(6) != 0) {
        return 1;
    }
    // The read takes whole blobs once the stage's tasks are done.
    if ((word = gClient.markStageAllTaskDone("Spark_app_7_1", STAGE)) != 0) {
        return Fail("stage done", word);
    }
    int status = ReadBack();
    if (gClient.bagBatchRemove(APP, BATCH, PARTITIONS) != 0 || gClient.markApplicationCompleted(APP) != 0 ||
        gClient.unregisterApp(APP) != 0 || gClient.uninitialize() != 0) {
        return Fail("clean-up");
    }
    if (status == 0) {
        std::printf("aggregation verified: one blob of 600 bytes, task 5's then task 6's\n");
    }
    return status;
}
