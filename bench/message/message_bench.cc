// Message path (Serialize, then a fresh message's SetInputRawData and
// Deserialize) against a baseline that builds the same tables with a
// generated builder of the message's initial size, released before each build
// as a message's builder is, and reads them with the generated accessors,
// keeping what the message path keeps (strings, objects).
// Run by hand (--rounds=N, 3): prints the median over rounds of the ratio of
// the message path's time to its baseline's for each case.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/message/heart_beat_message.h"
#include "support/gbench_rounds.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/message/shuffle/shuffle_gather.h"
#include "quarn/message/shuffle/shuffle_local_blob.h"
#include "quarn/message/shuffle/task_attempt_status.h"

namespace {

using ryx::common::BaseMessage;
using ryx::common::MakeRef;
using ryx::common::Ref;
using namespace ryx::quarn;  // NOLINT

// Minor faults of the whole process so far, every thread included.
uint64_t MinorFaults()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<uint64_t>(usage.ru_minflt);
}

// Page faults per iteration of the timed loop: fresh heap pages cost more than the copies on a loaded machine.
class FaultsPerIteration {
public:
    // The start count is taken at construction, so whatever the caller set up before, such as the
    // message itself, is left out.
    explicit FaultsPerIteration(benchmark::State &state) : mState(state), mStart(MinorFaults()) {}
    ~FaultsPerIteration()
    {
        // Runs when the enclosing function returns; kAvgIterations divides by the iteration count,
        // so 5000 faults over 1000 iterations report 5.
        mState.counters["faults"] =
            benchmark::Counter(static_cast<double>(MinorFaults() - mStart), benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State &mState;
    uint64_t mStart;
};

// Serialize `message`, then read its bytes into a fresh M.
template <typename M>
void MessageRoundTrip(benchmark::State &state, M &message)
{
    // Created before the loop so only faults from the timed iterations count.
    FaultsPerIteration faults(state);
    for (auto _ : state) {
        // The same message object is serialized again on each iteration.
        message.Serialize();
        // A fresh M each iteration, so its construction and destruction are timed and no state
        // carries over between rounds.
        M back;
        // SetInputRawData takes a mutable char pointer, hence the casts; the bytes belong to
        // message, which is not touched again before Deserialize.
        back.SetInputRawData(reinterpret_cast<char *>(const_cast<uint8_t *>(message.SerializedData())),
                             message.SerializedDataSize());
        // Keeping the result stops the compiler from dropping the deserialization.
        benchmark::DoNotOptimize(back.Deserialize());
    }
}

// The baseline's builder is the message's: same initial size and alignment, its buffer released before each
// build (a message's Serialize must start from a released builder, so a large message grows it afresh every time).
template <typename T, typename Build, typename Read>
void BaselineRoundTrip(benchmark::State &state, size_t initialSize, Build build, Read read)
{
    // Arguments are initial size, default allocator, not owning it, and 8-byte minimum alignment.
    flatbuffers::FlatBufferBuilder builder(initialSize, nullptr, false, 8);
    FaultsPerIteration faults(state);
    for (auto _ : state) {
        // Reset frees the buffer, so each build allocates initialSize again and grows from there.
        builder.Reset();
        build(builder);
        // Verifies the finished buffer without a file identifier, as a received message would be
        // checked.
        flatbuffers::Verifier verifier(builder.GetBufferPointer(), builder.GetSize());
        benchmark::DoNotOptimize(verifier.VerifyBuffer<T>(nullptr));
        // The verify result is only kept alive, not tested; read runs on the root either way.
        read(flatbuffers::GetRoot<T>(builder.GetBufferPointer()));
    }
}

// A string field copied out whole, as a message's Deserialize keeps it.
std::string Text(const flatbuffers::String *text)
{
    // An absent field gives an empty string; the copy takes size() bytes, so embedded NUL bytes
    // survive.
    return text != nullptr ? std::string(text->data(), text->size()) : std::string();
}

void LocalBlobGetRequestMessage(benchmark::State &state)
{
    // The baseline below builds the same values in the same order.
    LocalBlobGetRequest m("app_1", "task_12_0", 1 << 20, 200, 0, "token-abc");
    MessageRoundTrip(state, m);
}
void LocalBlobGetRequestBaseline(benchmark::State &state)
{
    BaselineRoundTrip<TLocalBlobGetRequest>(
        state, 128,
        [](auto &b) {
            // The CreateString calls run as arguments, before the table is started, as FlatBuffers
            // needs nested objects finished first.
            b.Finish(CreateTLocalBlobGetRequest(b, b.CreateString("app_1"), b.CreateString("task_12_0"), 1 << 20, 200,
                                                0, b.CreateString("token-abc")));
        },
        [](const TLocalBlobGetRequest *t) {
            // The copies land in one local struct; passing its address to DoNotOptimize keeps
            // every copy.
            struct {
                std::string ns, taskId, token;
                uint64_t size;
                uint32_t partitionNum;
                uint8_t aggregateType;
            } kept{Text(t->ns()), Text(t->taskId()), Text(t->token()),
                   t->size(),     t->partitionNum(), static_cast<uint8_t>(t->aggregateType())};
            benchmark::DoNotOptimize(&kept);
        });
}

void LocalBlobMessage(benchmark::State &state)
{
    LocalBlob m;
    m.mBlobId = 42;
    m.mTaskId = "task_12_0";
    m.mCapacity = 1 << 20;
    m.mPartitionNum = 200;
    // "bm-0001" plus 57 NUL bytes is a 64-byte id; building it from explicit-length strings keeps
    // the NULs a C string would cut off.
    m.mBmId = std::string("bm-0001") + std::string(57, '\0');
    m.mNs = "app_1";
    MessageRoundTrip(state, m);
}
void LocalBlobBaseline(benchmark::State &state)
{
    // The same 64-byte id as the message case.
    std::string bmId = std::string("bm-0001") + std::string(57, '\0');
    BaselineRoundTrip<TLocalBlob>(
        state, 256,
        [&](auto &b) {
            // An empty string is still created, so the last field is present in the buffer.
            b.Finish(CreateTLocalBlob(b, 42, b.CreateString("task_12_0"), 1 << 20, 200, 0, b.CreateString(bmId),
                                      b.CreateString("app_1"), b.CreateString("")));
        },
        [](const TLocalBlob *t) {
            struct {
                uint64_t blobId;
                std::string taskId;
                uint64_t capacity;
                uint32_t partitionNum;
                uint8_t aggregateType;
                std::string bmId, ns, timeCount;
            } kept{t->blobId(),        Text(t->taskId()), t->capacity(), t->partitionNum(),
                   t->aggregateType(), Text(t->bmId()),   Text(t->ns()), Text(t->timeCount())};
            benchmark::DoNotOptimize(&kept);
        });
}

void LocalBlobCommitRequestMessage(benchmark::State &state)
{
    // Values in the order the baseline reads them: ns, blob id 42, flag 1, map id 3, task id 12,
    // stage attempt 0, stage id 4, token, compressed.
    LocalBlobCommitRequest m("app_1", 42, 1, 3, 12, 0, 4, "token-abc", true);
    MessageRoundTrip(state, m);
}
void LocalBlobCommitRequestBaseline(benchmark::State &state)
{
    BaselineRoundTrip<TLocalBlobCommitRequest>(
        state, 128,
        [](auto &b) {
            b.Finish(CreateTLocalBlobCommitRequest(b, b.CreateString("app_1"), 42, 1, 3, 12, 0, 4,
                                                   b.CreateString("token-abc"), true));
        },
        [](const TLocalBlobCommitRequest *t) {
            struct {
                std::string ns;
                uint64_t blobId;
                uint32_t flag, mapId, taskId, stageAttempt, stageId;
                std::string token;
                bool compressed;
            } kept{Text(t->ns()),     t->blobId(),  t->flag(),        t->mapId(),     t->taskId(),
                   t->stageAttempt(), t->stageId(), Text(t->token()), t->compressed()};
            benchmark::DoNotOptimize(&kept);
        });
}

void HeartBeatMessageMessage(benchmark::State &state)
{
    // The baseline builds the same values in the same order.
    ryx::common::HeartBeatMessage m("app_1", 0, "executor-1", "pid 1234", true);
    MessageRoundTrip(state, m);
}
void HeartBeatMessageBaseline(benchmark::State &state)
{
    BaselineRoundTrip<ryx::common::THeartBeatMessage>(
        state, 256,
        [](auto &b) {
            b.Finish(ryx::common::CreateTHeartBeatMessage(b, b.CreateString("app_1"), 0, b.CreateString("executor-1"),
                                                          b.CreateString("pid 1234"), true));
        },
        [](const ryx::common::THeartBeatMessage *t) {
            struct {
                std::string ns;
                uint32_t processType;
                std::string processName, content;
                bool flag;
            } kept{Text(t->ns()), t->processType(), Text(t->processName()), Text(t->content()), t->flag()};
            benchmark::DoNotOptimize(&kept);
        });
}

void MapTaskStatusMessage(benchmark::State &state)
{
    // Fields not set here keep the message's defaults.
    MapTaskStatus m;
    m.mAppId = "app_1";
    m.mExecutorId = 3;
    m.mShuffleId = 4;
    m.mStageId = 5;
    m.mMapId = 6;
    m.mTaskId = 7;
    m.mAttemptStatus = 1;
    m.mNodeId = 2;
    MessageRoundTrip(state, m);
}
void MapTaskStatusBaseline(benchmark::State &state)
{
    BaselineRoundTrip<TMapTaskStatus>(
        state, 128, [](auto &b) { b.Finish(CreateTMapTaskStatus(b, b.CreateString("app_1"), 2, 3, 4, 5, 6, 7, 1)); },
        [](const TMapTaskStatus *t) {
            struct {
                std::string appId;
                uint32_t nodeId, executorId, shuffleId, stageId, mapId, taskId, attemptStatus;
            } kept{Text(t->appId()), t->nodeId(), t->executorId(), t->shuffleId(),
                   t->stageId(),     t->mapId(),  t->taskId(),     t->attemptStatus()};
            benchmark::DoNotOptimize(&kept);
        });
}

// Serializes one blob with id (1, innerId) and bm id "bm-<innerId>" and returns its bytes, so
// message and baseline carry identical nested values.
std::string BlobBytes(uint64_t innerId)
{
    ShuffleBlob blob;
    blob.SetId(MakeRef<ShuffleBlobId>(1, innerId));
    blob.SetBmId("bm-" + std::to_string(innerId));
    blob.Serialize();
    return std::string(reinterpret_cast<const char *>(blob.SerializedData()), blob.SerializedDataSize());
}

void BlobBatchMessage(benchmark::State &state)
{
    ShuffleBlobListAndTaskInfo batch;
    batch.mNs = "Spark_app_1_3_0_0";
    // range(0) is the registered entry count: 1, 100, 10000 or 100000 key and value pairs.
    for (int64_t i = 0; i < state.range(0); ++i) {
        batch.mKeyList.push_back("key-" + std::to_string(i));
        batch.mValueList.push_back(BlobBytes(static_cast<uint64_t>(i)));
    }
    FaultsPerIteration faults(state);
    // Written out instead of using MessageRoundTrip because the timed work also decodes every
    // value into a blob object.
    for (auto _ : state) {
        batch.Serialize();
        ShuffleBlobListAndTaskInfo back;
        back.SetInputRawData(reinterpret_cast<char *>(const_cast<uint8_t *>(batch.SerializedData())),
                             batch.SerializedDataSize());
        back.Deserialize();
        std::vector<Ref<ShuffleBlob>> blobs;
        benchmark::DoNotOptimize(back.DeserializeToShuffleBlobList(blobs));
    }
    // Items are entries, so the reported rate is per blob, not per batch.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The baseline's per-value object: a separately allocated id pair and a copied record, as the
// message path keeps them.
struct BaselineBlob {
    std::shared_ptr<std::pair<uint32_t, uint64_t>> id;
    TShuffleBlob record;
};

void BlobBatchBaseline(benchmark::State &state)
{
    std::vector<std::string> keys;
    std::vector<std::string> values;
    for (int64_t i = 0; i < state.range(0); ++i) {
        keys.push_back("key-" + std::to_string(i));
        values.push_back(BlobBytes(static_cast<uint64_t>(i)));
    }
    // Empty, but an empty vector is still written on each build.
    std::vector<uint16_t> removed;
    BaselineRoundTrip<TShuffleBlobListWithMapTaskInfo>(
        state, 2048,
        [&](auto &b) {
            // Strings and string vectors are built before the table that refers to them.
            auto ns = b.CreateString("Spark_app_1_3_0_0");
            auto k = b.CreateVectorOfStrings(keys);
            auto v = b.CreateVectorOfStrings(values);
            b.Finish(CreateTShuffleBlobListWithMapTaskInfo(b, 0, ns, k, v, true, b.CreateVector(removed),
                                                           b.CreateString("")));
        },
        [](const TShuffleBlobListWithMapTaskInfo *t) {
            // What the message path keeps: the lists as strings, then one blob object (with its id object) per
            // value, its record copied out after the root offset is checked.
            std::vector<std::string> keyList;
            std::vector<std::string> valueList;
            // Both lists are always written by the build above, so neither is null here.
            for (const auto *key : *t->keyList()) {
                keyList.emplace_back(key->data(), key->size());
            }
            for (const auto *value : *t->valueList()) {
                valueList.emplace_back(value->data(), value->size());
            }
            std::vector<std::shared_ptr<BaselineBlob>> blobs;
            blobs.reserve(valueList.size());
            for (const auto &value : valueList) {
                uint32_t root = 0;
                // The first four bytes of each value hold the offset of its root.
                std::memcpy(&root, value.data(), sizeof(root));
                // The record must lie wholly inside the value: with a root of 12 and a 16-byte
                // record, at least 28 bytes are needed. Any bad value abandons the whole read.
                if (value.size() < sizeof(TShuffleBlob) || root + sizeof(TShuffleBlob) > value.size()) {
                    return;
                }
                auto blob = std::make_shared<BaselineBlob>();
                // memcpy instead of a cast, so the copy does not depend on the string's alignment.
                std::memcpy(&blob->record, value.data() + root, sizeof(blob->record));
                blob->id = std::make_shared<std::pair<uint32_t, uint64_t>>(blob->record.bagId, blob->record.innerId);
                blobs.push_back(std::move(blob));
            }
            benchmark::DoNotOptimize(blobs.data());
        });
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Each group has two slice items, offset 8 size 100 and offset 200 size 50, which leave a gap
// between them.
std::string GroupBytes(uint32_t i)
{
    SliceGroup group;
    group.mBlobInnerId = i;
    group.mBmId = "bm-" + std::to_string(i);
    group.mOrderSliceItems = {{8, 100}, {200, 50}};
    group.Serialize();
    return std::string(reinterpret_cast<const char *>(group.SerializedData()), group.SerializedDataSize());
}

void GatherResponseMessage(benchmark::State &state)
{
    ShuffleGatherResponse response;
    // 1000 groups, the count named in the registration.
    for (uint32_t i = 0; i < 1000; ++i) {
        response.mSliceGroupInMemory.push_back(GroupBytes(i));
    }
    MessageRoundTrip(state, response);
}
void GatherResponseBaseline(benchmark::State &state)
{
    std::vector<std::string> groups;
    for (uint32_t i = 0; i < 1000; ++i) {
        groups.push_back(GroupBytes(i));
    }
    // The blob list and in-file list stay empty but are still written as empty vectors, so the
    // read below finds them present.
    std::vector<std::string> none;
    BaselineRoundTrip<TGatherResponse>(
        state, 2048,
        [&](auto &b) {
            auto blobs = b.CreateVectorOfStrings(none);
            auto inMemory = b.CreateVectorOfStrings(groups);
            auto inFile = b.CreateVectorOfStrings(none);
            b.Finish(CreateTGatherResponse(b, blobs, inMemory, inFile));
        },
        [](const TGatherResponse *t) {
            // What the message path keeps: both group lists copied out as strings (the blob list is empty here).
            std::vector<std::string> inMemory;
            std::vector<std::string> inFile;
            // Both vectors are always written by the build above, so neither is null.
            inMemory.reserve(t->gatherListInMemory()->size());
            for (const auto *group : *t->gatherListInMemory()) {
                inMemory.emplace_back(group->data(), group->size());
            }
            inFile.reserve(t->gatherListInFile()->size());
            for (const auto *group : *t->gatherListInFile()) {
                inFile.emplace_back(group->data(), group->size());
            }
            benchmark::DoNotOptimize(inMemory.data());
            benchmark::DoNotOptimize(inFile.data());
        });
}

void SliceGroupMessage(benchmark::State &state)
{
    SliceGroup group;
    group.mBmId = "bm-1";
    for (int64_t i = 0; i < state.range(0); ++i) {
        // Item i covers [8+20i, 18+20i): item 0 ends at 18 and item 1 starts at 28, so a 10-byte
        // gap stays between neighbours.
        group.mOrderSliceItems[static_cast<uint32_t>(8 + 20 * i)] = 10;  // gaps: nothing merges
    }
    MessageRoundTrip(state, group);
    // Items are slices, so the rate is per slice item.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
void SliceGroupBaseline(benchmark::State &state)
{
    std::vector<SliceItem> items;
    for (int64_t i = 0; i < state.range(0); ++i) {
        // The same offsets and sizes as the message case, in ascending order.
        items.push_back(SliceItem{static_cast<uint32_t>(8 + 20 * i), 10});
    }
    BaselineRoundTrip<TSliceGroup>(
        state, 2048,
        [&](auto &b) {
            // Every item table is finished before the vector of their offsets and the group table
            // that holds it.
            std::vector<flatbuffers::Offset<TSliceItem>> tables;
            tables.reserve(items.size());
            for (const auto &item : items) {
                tables.push_back(CreateTSliceItem(b, item.offset, item.size));
            }
            auto bmId = b.CreateString("bm-1");
            b.Finish(CreateTSliceGroup(b, 0, true, bmId, 0, 0, 0, b.CreateVector(tables)));
        },
        [](const TSliceGroup *t) {
            // The message path reads the items back into its list.
            std::vector<SliceItem> items;
            items.reserve(t->sliceItems()->size());
            for (const auto *item : *t->sliceItems()) {
                items.push_back(SliceItem{item->offset(), item->size()});
            }
            benchmark::DoNotOptimize(items.size());
        });
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Each case runs as "message:<case>" and "baseline:<case>".
void RegisterPair(const char *name, void (*message)(benchmark::State &), void (*baseline)(benchmark::State &),
                  const std::vector<int64_t> &args = {})
{
    // The names are temporaries; Google Benchmark keeps its own copy of each name.
    auto *m = benchmark::RegisterBenchmark((std::string("message:") + name).c_str(), message);
    auto *b = benchmark::RegisterBenchmark((std::string("baseline:") + name).c_str(), baseline);
    // Each argument goes to both benchmarks, so "message:SliceGroup/1000" has a matching
    // "baseline:SliceGroup/1000".
    for (int64_t arg : args) {
        m->Arg(arg);
        b->Arg(arg);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    const ryx::bench::Usage usage("message_bench [--rounds=N] [Google Benchmark options]",
                                  "Each message's serialize and deserialize against the generated FlatBuffers "
                                  "code\ndoing the same work; N rounds (default 3).");
    // Rounds are read before Google Benchmark parses its own options.
    int rounds = ryx::bench::TakeRounds(argc, argv, usage);
    ryx::bench::InitGbench(argc, argv, usage);
    RegisterPair("LocalBlobGetRequest", LocalBlobGetRequestMessage, LocalBlobGetRequestBaseline);
    RegisterPair("LocalBlob", LocalBlobMessage, LocalBlobBaseline);
    RegisterPair("LocalBlobCommitRequest", LocalBlobCommitRequestMessage, LocalBlobCommitRequestBaseline);
    RegisterPair("HeartBeatMessage", HeartBeatMessageMessage, HeartBeatMessageBaseline);
    RegisterPair("MapTaskStatus", MapTaskStatusMessage, MapTaskStatusBaseline);
    RegisterPair("ShuffleBlobListAndTaskInfo", BlobBatchMessage, BlobBatchBaseline, {1, 100, 10000, 100000});
    RegisterPair("ShuffleGatherResponse/1000", GatherResponseMessage, GatherResponseBaseline);
    RegisterPair("SliceGroup", SliceGroupMessage, SliceGroupBaseline, {10, 1000, 100000});
    ryx::bench::RoundRatios reporter(
        [](const std::string &name) {
            // Maps "message:X" to "baseline:X" by dropping the 8-character prefix; any other name
            // maps to empty, so only message entries get a ratio.
            return name.compare(0, 8, "message:") == 0 ? "baseline:" + name.substr(8) : std::string();
        },
        true);
    // Runs every registered benchmark the given number of rounds; the reporter then takes the
    // median of each ratio.
    ryx::bench::RunRounds(reporter, rounds);
    benchmark::Shutdown();
    return 0;
}
