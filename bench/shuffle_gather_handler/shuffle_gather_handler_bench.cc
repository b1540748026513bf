// shuffle_gather_handler: the gather operator, HandleGatherSlice, at 1 and 8
// threads over one shuffle of 1000 blobs (10 partitions of 100) with 100 map
// tasks of one 1000-byte segment each, for a full range without abnormal
// tasks, a full range with one abnormal task, and a partial request of 10
// tasks. The baseline builds and serializes the same ShuffleGatherResponse
// from precomputed slice lists and copies it into the buffer with memcpy.
//   shuffle_gather_handler [ROUNDS]
// Rows: gathers per second; ratio = operator / baseline (the operator also
// chooses the slices and marks the blobs, so near 1 is the aim).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/util/ref.h"
#include "quarn/server/shuffle/shuffle_gather_handler.h"
#include "support/bench_common.h"
#include "support/bench_args.h"

namespace {

using ryx::common::MakeRef;
using ryx::common::Ref;
using namespace ryx::quarn;

// 10 partitions of 100 give 1000 blobs. Each blob holds 100 tasks × 1000 bytes = 100000 bytes.
constexpr uint32_t PARTITIONS = 10;
constexpr uint32_t BLOBS_PER_PARTITION = 100;
constexpr uint32_t TASKS = 100;
constexpr uint32_t SEGMENT = 1000;
// Each thread's output buffer, shared by the operator and the baseline calls on that thread.
constexpr uint64_t BUFFER = 2 * 1024 * 1024;
constexpr int CALLS_PER_THREAD = 50;

// partial becomes the request's mIsPartialMapIndex, and tasks becomes its mTaskIds.
struct Case {
    std::string name;
    bool partial;
    std::vector<uint32_t> tasks;
};

struct World {
    Ref<BlobManager> manager = MakeRef<BlobManager>(1);
    Ref<ShuffleGatherHandler> handler = MakeRef<ShuffleGatherHandler>(manager);
    std::vector<Ref<ShuffleBlob>> blobs;  // partition order
};

// The world is filled on the first call, while blobs is still empty. main calls this before any
// worker thread starts, so the filling runs on one thread.
World &TheWorld()
{
    static World world;
    if (world.blobs.empty()) {
        auto app = MakeRef<ApplicationInfo>("app_bench", false);
        world.manager->AddApplication("app_bench", app);
        auto shuffle = app->GetOrCreateShuffleInfo(1);
        for (uint32_t task = 0; task < TASKS; ++task) {
            shuffle->mTaskIds.insert(task);
        }
        for (uint32_t b = 0; b < PARTITIONS * BLOBS_PER_PARTITION; ++b) {
            auto blob = MakeRef<ShuffleBlob>();
            // Blob ids run from (1, 1) to (1, 1000).
            blob->SetId(MakeRef<ShuffleBlobId>(1, b + 1));
            blob->SetBmId(std::string(60, 'B'));
            blob->SetBlobSize(TASKS * SEGMENT);
            for (uint32_t task = 0; task < TASKS; ++task) {
                // Task t's segment starts at 8 + t·1000. For example, task 20 covers bytes 20008
                // to 21007.
                blob->mTaskRecords[task].push_back(TaskRecord{task, 8 + task * SEGMENT, SEGMENT});
            }
            // b / 100 puts blobs 0–99 in partition 0, and so on up to partition 9.
            shuffle->AddNewShuffleBlob(b / BLOBS_PER_PARTITION, blob);
            world.blobs.push_back(blob);
        }
        (void)world.handler->InitSliceGroupPool(ShuffleGatherHandler::SLICE_GROUP_POOL_CAPACITY);
    }
    return world;
}

// The operator's input is 16 bytes with the serialized length in bytes 8 to 15, host byte order,
// followed by the serialized request.
std::string ContextOf(const Case &c)
{
    ShuffleGatherRequest request;
    request.mAppId = "app_bench";
    request.mShuffleId = 1;
    request.mIsPartialMapIndex = c.partial;
    request.mPartitionStart = 0;
    request.mPartitionEnd = PARTITIONS;
    request.mTaskIds = c.tasks;
    (void)request.Serialize();
    std::string context(16, '\0');
    uint64_t length = request.SerializedDataSize();
    std::memcpy(&context[8], &length, sizeof(length));
    context.append(reinterpret_cast<const char *>(request.SerializedData()), length);
    return context;
}

// The slice lists the operator would choose, made once.
struct Precomputed {
    std::vector<Ref<ShuffleBlob>> whole;
    std::vector<std::vector<SliceItem>> slices;  // per sliced blob
    std::vector<Ref<ShuffleBlob>> sliced;
};

// Run once per case, outside timing. Every blob gets the same slice list, because every blob has
// the same task layout.
Precomputed Precompute(const Case &c)
{
    Precomputed out;
    for (const auto &blob : TheWorld().blobs) {
        std::vector<SliceItem> items;
        if (c.partial) {
            // Consecutive wanted tasks merge into one slice.
            for (uint32_t task : c.tasks) {
                uint32_t offset = 8 + task * SEGMENT;
                // Merging assumes c.tasks is ascending. For tasks 20–29 the slices grow from
                // {20008, 1000} to a single {20008, 10000}.
                if (!items.empty() && items.back().offset + items.back().size == offset) {
                    items.back().size += SEGMENT;
                } else {
                    items.push_back(SliceItem{offset, SEGMENT});
                }
            }
        } else if (c.tasks.size() < TASKS) {
            // The one abnormal task is the last: the rest is one slice.
            items.push_back(SliceItem{8, (TASKS - 1) * SEGMENT});
        }
        // With no slices (a full range with every task), the blob goes into the whole list.
        if (items.empty()) {
            out.whole.push_back(blob);
        } else {
            out.sliced.push_back(blob);
            out.slices.push_back(std::move(items));
        }
    }
    return out;
}

void Baseline(const Precomputed &p, std::vector<char> &buffer)
{
    ShuffleGatherResponse response;
    response.mShuffleBlobList = p.whole;
    SliceGroup group;
    for (size_t i = 0; i < p.sliced.size(); ++i) {
        const auto &blob = p.sliced[i];
        group.mBlobInnerId = blob->GetInnerId();
        group.mBmId = blob->BmId();
        group.mBlobStateIndex = blob->GetBlobStateIndex();
        // The single group is reused across blobs. Without clearing, each blob would inherit the
        // previous blob's slices.
        group.mOrderSliceItems.clear();
        for (const auto &item : p.slices[i]) {
            group.mOrderSliceItems.emplace(item.offset, item.size);
        }
        (void)group.Serialize();
        response.mSliceGroupInMemory.emplace_back(reinterpret_cast<const char *>(group.SerializedData()),
                                                  group.SerializedDataSize());
    }
    (void)response.Serialize();
    uint32_t n = response.SerializedDataSize();
    std::memcpy(buffer.data(), &n, sizeof(n));
    // The buffer holds a 4-byte length followed by the serialized response.
    std::memcpy(buffer.data() + 4, response.SerializedData(), n);
}

}  // namespace

int main(int argc, char **argv)
{
    const ryx::bench::Usage usage("shuffle_gather_handler [ROUNDS]",
                                  "The gather operator at 1 and 8 threads over 1000 blobs x 100 map tasks against\nthe "
                                  "same response built from precomputed lists; ROUNDS (default 3).");
    // The number of rounds is taken from the argument and defaults to 3.
    const int rounds = usage.OnlyNumber(argc, argv, 3);
    std::vector<uint32_t> all;
    for (uint32_t task = 0; task < TASKS; ++task) {
        all.push_back(task);
    }
    // The last task, 99, is left out, which is what Precompute treats as the abnormal task.
    std::vector<uint32_t> oneAbnormal(all.begin(), all.end() - 1);
    // Tasks 20 to 29.
    std::vector<uint32_t> ten(all.begin() + 20, all.begin() + 30);
    const std::vector<Case> cases{
        {"full", false, all}, {"full, 1 abnormal", false, oneAbnormal}, {"partial, 10 tasks", true, ten}};
    World &world = TheWorld();
    ryx::bench::PrintHeader("HandleGatherSlice over 1000 blobs x 100 tasks (gathers/s)");
    for (const auto &c : cases) {
        // The context and the slice lists are built once per case, outside the timed loops.
        const std::string context = ContextOf(c);
        const Precomputed pre = Precompute(c);
        for (int threads : {1, 8}) {
            ryx::bench::Row row{c.name + ", " + std::to_string(threads) + " thread(s)", "gathers/s", {}, {}, {}, "~ 1"};
            for (int round = 0; round < rounds; ++round) {
                // Each thread writes into its own buffer, so threads never share output.
                std::vector<std::vector<char>> buffers(static_cast<size_t>(threads), std::vector<char>(BUFFER));
                auto ours = ryx::bench::Measure(threads, CALLS_PER_THREAD, [&](int t) {
                    uint64_t outLen = 0;
                    auto &buffer = buffers[static_cast<size_t>(t)];
                    // Any failed gather ends the process, because the rates would no longer
                    // compare like with like.
                    if (HandleGatherSlice(context.data(), world.handler.Get(), buffer.data(), BUFFER, &outLen) != 0) {
                        std::fprintf(stderr, "gather failed\n");
                        std::exit(1);
                    }
                });
                auto base = ryx::bench::Measure(threads, CALLS_PER_THREAD,
                                                [&](int t) { Baseline(pre, buffers[static_cast<size_t>(t)]); });
                // Both rates are totals over all threads. For example, 8 threads × 50 calls = 400
                // calls divided by the seconds taken.
                const double calls = static_cast<double>(threads) * CALLS_PER_THREAD;
                row.ours.push_back(calls / ours.seconds);
                row.base.push_back(calls / base.seconds);
                row.ratio.push_back(row.ours.back() / row.base.back());
            }
            ryx::bench::PrintRow(row);
        }
    }
    return 0;
}
