// blob_swap: the blob swap handler's passes, each against a baseline
// measured in the same round (Google Benchmark, rounds interleaved by
// gbench_rounds.h), over the fake big-memory library of the tests answering
// at once:
//   SwapOutWalk/ours/N      one +1 water-mark callback over N gathered
//                           candidates: the pass walks all and chooses none
//   SwapOutWalk/baseline/N  a walk of a std::list of as many references
//                           under one mutex, reading the same fields under
//                           each blob's lock
//   Release/ours            a release pass over 1,000 swapped blobs, the stub
//                           leader agreeing at once
//   Release/baseline        BatchCASShuffleBlobStates plus BmServerFree for
//                           the same blobs in a plain loop
// Every row prints ours' rate / baseline's (callbacks or blobs per second).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cluster/meta_node_info.h"
#include "common/rpc/opcodes.h"
#include "common/util/configuration.h"
#include "engine_stub_driver.h"
#include "quarn/server/big_memory/bm_server_api.h"
#include "quarn/server/shuffle/blob_swap_handler.h"
#include "support/fake_bm_home.h"
#include "support/free_port.h"
#include "support/gbench_rounds.h"

namespace {

using ryx::common::MakeRef;
using ryx::common::Ref;
using namespace ryx::quarn;

// The number of swapped blobs each Release iteration hands over. It is also the per-iteration
// multiplier in SetItemsProcessed, so the Release rows report blobs per second.
constexpr uint32_t RELEASE_BLOBS = 1000;
// 64 << 30 bytes is 64 GiB (68,719,476,736 bytes), given to the handler as its pool size.
constexpr uint64_t POOL_SIZE = 64ULL << 30;

// Returns an id that is always 60 characters: the decimal digits of n, left-padded with 'B'. For
// example, n = 42 gives 58 'B's followed by "42". A uint64_t has at most 20 digits, so the padding
// count never goes below 40.
std::string BmIdFor(uint64_t n)
{
    std::string digits = std::to_string(n);
    return std::string(60 - digits.size(), 'B') + digits;
}

// Each blob is 2 MiB (2097152 bytes) in namespace app-1 and takes its inner id, BM id and state
// index from id. Distinct ids therefore give distinct state indices for the batch request in
// Release.
Ref<ShuffleBlob> NewBlob(uint64_t id, uint8_t flags)
{
    auto blob = MakeRef<ShuffleBlob>();
    blob->SetId(MakeRef<ShuffleBlobId>(1, id));
    blob->mNs = "app-1";
    blob->SetBmId(BmIdFor(id));
    blob->SetTotalSize(2097152);
    blob->SetBlobSize(2097152);
    blob->SetBlobStateIndex(static_cast<uint32_t>(id));
    blob->SetFlags(flags);
    return blob;
}

// A handler set up as Initialize leaves it, without registering.
Ref<BlobSwapHandle> NewHandle(const Ref<BlobManager> &manager)
{
    auto handle = MakeRef<BlobSwapHandle>(Ref<ShuffleMetaRPCEngine>(), manager);
    // The marks are set directly and ordered low 20 < mid 40 < high 60 < free 80. The walk's
    // callback passes 70, which lies between the high and free marks.
    handle->mHighMark = 60;
    handle->mLowMark = 20;
    handle->mMidMark = 40;
    handle->mFreeMark = 80;
    handle->mPoolSize = POOL_SIZE;
    return handle;
}

void SwapOutWalk(benchmark::State &state, bool ours)
{
    // The count comes from the registered Arg, 10000 or 100000. Each side holds that many blobs.
    const auto count = static_cast<uint64_t>(state.range(0));
    auto manager = MakeRef<BlobManager>(5);
    auto handle = NewHandle(manager);
    manager->AddApplication("app-1", MakeRef<ApplicationInfo>("app-1", false));
    std::mutex plainMutex;
    std::list<Ref<ShuffleBlob>> plain;
    for (uint64_t id = 1; id <= count; ++id) {
        // Every blob carries GATHERED_MARK. The check after the loop expects the handler's pass to
        // leave all of them in mCandidateBlobs.
        auto blob = NewBlob(id, 0x80 | BlobSwapHandle::GATHERED_MARK);
        (ours ? handle->mCandidateBlobs : plain).push_back(blob);
    }
    uint64_t seen = 0;
    for (auto _ : state) {
        if (ours) {
            // Each timed iteration of ours is one callback with arguments 1 and 70. The continue
            // keeps it from falling into the baseline walk.
            WaterMarkCallback(handle.Get(), 1, 70);
            continue;
        }
        // The baseline holds one mutex for the whole walk and reads four fields per blob. It adds
        // the results into seen so the loads cannot be dropped.
        std::lock_guard<std::mutex> guard(plainMutex);
        for (const auto &blob : plain) {
            seen += blob->MemoryOnly() ? 1 : 0;
            seen += blob->mReleased.load() ? 1 : 0;
            seen += (blob->GetFlags() & BlobSwapHandle::GATHERED_MARK) != 0 ? 1 : 0;
            seen += blob->mAggregatingCount.load() > 0 ? 1 : 0;
        }
    }
    // Keeping seen live stops the compiler from discarding the baseline's reads.
    benchmark::DoNotOptimize(seen);
    // Checked once after timing: a candidate list shorter than count means the pass removed a
    // gathered blob, so the row is marked as an error.
    if (ours && handle->mCandidateBlobs.size() != count) {
        state.SkipWithError("the pass chose a gathered blob");
    }
}

// The stub leader, started once in StartLeader and kept for every round.
ryx::test::EngineStub gLeader;
// Created and initialized in StartLeader, published as the static
// ShuffleMetaRPCEngine::gShuffleMetaRPCEngine, and called directly by the baseline Release.
Ref<ShuffleMetaRPCEngine> gEngine;

// Restores each blob to MEM_AND_FILE with its original BM id. The check after the Release loop
// expects ours to have emptied the id, so each iteration starts again from 1,000 swapped blobs.
void ResetSwapped(const std::vector<Ref<ShuffleBlob>> &blobs)
{
    for (const auto &blob : blobs) {
        blob->SetStateEnum(ShuffleBlob::MEM_AND_FILE);
        blob->SetBmId(BmIdFor(blob->GetInnerId()));
    }
}

void Release(benchmark::State &state, bool ours)
{
    auto manager = MakeRef<BlobManager>(5);
    auto handle = NewHandle(manager);
    std::vector<Ref<ShuffleBlob>> blobs;
    for (uint64_t id = 1; id <= RELEASE_BLOBS; ++id) {
        blobs.push_back(NewBlob(id, 0x80 | ShuffleBlob::MEM_AND_FILE));
    }
    for (auto _ : state) {
        // Restoring the blobs and refilling the handler's list happen with timing paused, so only
        // the pass or the baseline loop is measured.
        state.PauseTiming();
        ResetSwapped(blobs);
        if (ours) {
            std::lock_guard<std::mutex> guard(handle->mSwappedMutex);
            // Filled under mSwappedMutex. assign also drops anything the previous iteration left
            // in the list.
            handle->mSwappedBlobs.assign(blobs.begin(), blobs.end());
        }
        state.ResumeTiming();
        if (ours) {
            handle->FreeMemory(100);
            continue;
        }
        // The baseline sends one batch request holding every blob's state index. A nonzero return
        // marks the row as an error and leaves the loop.
        auto request = MakeRef<ShuffleBlobStateIndexCASList>();
        auto response = MakeRef<ShuffleBlobStateIndexCASResultList>();
        request->mNs = "app-1";
        for (const auto &blob : blobs) {
            request->mBlobIndex.push_back(blob->GetBlobStateIndex());
        }
        if (gEngine->BatchCASShuffleBlobStates(request, response) != 0) {
            state.SkipWithError("the leader refused");
            break;
        }
        // Bounded by both sizes, so a short response cannot be indexed past its end. Blob i is
        // freed only when its returned state is nonzero, and the free's result is ignored.
        for (size_t i = 0; i < blobs.size() && i < response->mBlobStates.size(); ++i) {
            if (response->mBlobStates[i] != 0) {
                (void)BmServerFree(blobs[i]->BmId().c_str(), 0, "app-1");
            }
        }
    }
    // Only ours is checked: after the last iteration the first blob's BM id must be empty.
    if (ours && !blobs.front()->BmId().empty()) {
        state.SkipWithError("the pass released nothing");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * RELEASE_BLOBS);
}

// Maps a row name to its baseline by replacing the first "/ours" (5 characters), so
// "SwapOutWalk/ours/10000" becomes "SwapOutWalk/baseline/10000". A name without "/ours" gives "".
std::string BaselineOf(const std::string &name)
{
    auto at = name.find("/ours");
    return at == std::string::npos ? "" : name.substr(0, at) + "/baseline" + name.substr(at + 5);
}

bool StartLeader()
{
    // The port is written into the configuration before the engine is created, with TLS and
    // authentication off. The leader IP is set under an exclusive lock on mLeaderLock. Any failed
    // step returns false.
    uint16_t port = ryx::test::FreePort();
    auto conf = ryx::common::Configuration::GetInstance();
    conf->Set("ryx.quarn.rpc.enableTLS", false);
    conf->Set("ryx.quarn.rpc.enableAuthentication", false);
    conf->Set("ryx.quarn.rpc.shuffle_meta.port", static_cast<int32_t>(port));
    {
        auto record = ryx::common::MetaNodeInfo::GetInstance();
        std::unique_lock<std::shared_mutex> lock(record->mLeaderLock);
        record->mLeaderIp = "127.0.0.1";
    }
    if (!gLeader.Start(port, {ryx::test::StubCasScript(ryx::common::BLOB_BATCH_MARK_AND_FETCH, 0, 0)})) {
        return false;
    }
    // The engine is given pool size 1 and installed as the static global before Initialize, whose
    // result decides success.
    gEngine = ShuffleMetaRPCEngine::CreateInstance(5000, false, Ref<ShuffleServerRPCEngine>());
    if (gEngine == nullptr) {
        return false;
    }
    gEngine->mPoolSize = 1;
    ShuffleMetaRPCEngine::gShuffleMetaRPCEngine = gEngine;
    return gEngine->Initialize() == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const ryx::bench::Usage usage(
        "blob_swap [--rounds=N] [Google Benchmark options]",
        "The blob swap handler's swap-out walk and release pass over the fake big-memory\nlibrary, against a plain "
        "list walk and bare state updates; N rounds (default 3).");
    // The rounds option is taken from argv before Google Benchmark parses the rest.
    int rounds = ryx::bench::TakeRounds(argc, argv, usage);
    ryx::bench::InitGbench(argc, argv, usage);
    std::string home;
    if (ryx::bench::BindQuietFakeBm("blob_swap", home) == nullptr) {
        return 1;
    }
    if (!StartLeader()) {
        std::fprintf(stderr, "cannot start the stub leader\n");
        return 1;
    }

    for (bool ours : {true, false}) {
        std::string side = ours ? "/ours" : "/baseline";
        benchmark::RegisterBenchmark(("SwapOutWalk" + side).c_str(), SwapOutWalk, ours)->Arg(10000)->Arg(100000);
        // Release is timed in wall-clock time, so time spent waiting on the stub leader counts.
        benchmark::RegisterBenchmark(("Release" + side).c_str(), Release, ours)->UseRealTime();
    }
    ryx::bench::RoundRatios reporter(BaselineOf, false);
    ryx::bench::RunRounds(reporter, rounds);
    benchmark::Shutdown();
    // Both references to the engine are dropped only after the benchmark library has shut down.
    ShuffleMetaRPCEngine::gShuffleMetaRPCEngine = nullptr;
    gEngine = nullptr;
    std::error_code ec;
    // The error_code overload means a failed removal leaves the directory behind instead of
    // throwing.
    std::filesystem::remove_all(home, ec);
    return 0;
}
