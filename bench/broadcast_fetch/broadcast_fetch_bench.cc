// broadcast_fetch: one fetch of a 256 MiB variable of 64 blocks held by
// another node, from the request to its answer: the shuffle server's fetch
// front and a scripted leader in this process over UCX (UCX_TLS=tcp on lo),
// copies through the fake big-memory library of the tests, which answers at
// once and moves no bytes, so the figure is the fetch's own machinery. The
// baseline is the same 64 BmServerCopy calls issued from 8 threads in the
// same round.
//   broadcast_fetch [ROUNDS]
// Ratio: fetch time / baseline time (below 1 is better; the fetch also asks
// the leader once per block and allocates the objects).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "broadcast_test_env.h"
#include "cluster/meta_node_info.h"
#include "common/util/configuration.h"
#include "quarn/server/big_memory/bm_server_api.h"
#include "quarn/server/shuffle/broadcast_var_fetcher.h"
#include "quarn/server/shuffle/shuffle_server.h"
#include "shared_fake_bm.h"
#include "support/bench_common.h"
#include "support/bench_args.h"

namespace {

using ryx::common::MakeRef;
using ryx::common::Ref;
using namespace ryx::quarn;

// 64 blocks of 4 MiB each make the 256 MiB variable.
constexpr uint32_t BLOCKS = 64;
constexpr uint64_t BLOCK_SIZE = 4ULL * 1024 * 1024;
// With 64 blocks each baseline thread copies exactly 8 of them.
constexpr int COPY_THREADS = 8;
const std::string APP = "app_bench";

// Builds a 60-character holder id: 'H' padding with the block number right-aligned at the end, so
// block 7 is 59 'H' then "7" and block 63 is 58 'H' then "63"; ids differ per block and the leader
// script and the baseline use the same ones.
std::string HolderOf(uint32_t block)
{
    std::string id(60, 'H');
    std::string digits = std::to_string(block);
    id.replace(60 - digits.size(), digits.size(), digits);
    return id;
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char **argv)
{
    const ryx::bench::Usage usage("broadcast_fetch [ROUNDS]",
                                  "One fetch of a 256 MiB broadcast variable of 64 blocks from another node over\nthe "
                                  "fake big-memory library, against the same BmServerCopy calls; ROUNDS (default 3).");
    const int rounds = usage.OnlyNumber(argc, argv, 3);
    // A null fake or a nonzero initResult means the fake library could not be used, so nothing
    // below can run.
    auto &shared = ryx::test::GetSharedFakeBm();
    if (shared.fake == nullptr || shared.initResult != 0) {
        std::fprintf(stderr, "cannot load the fake big-memory library\n");
        return 1;
    }
    ryx::test::BroadcastLeader leader;
    ryx::test::BroadcastLeader::Scripts scripts;
    // Every variable query is answered with the same layout: BLOCKS blocks of BLOCK_SIZE for APP
    // under broadcast id 1 and node 9.
    scripts.varGet = [](const BroadcastVar &, BroadcastBlockInfo &out) {
        out.mAppId = APP;
        out.mBroadcastId = 1;
        out.mNodeId = 9;
        out.mBmIds.assign(BLOCKS, std::string(60, 'R'));
        out.mSizes.assign(BLOCKS, BLOCK_SIZE);
        return 0u;
    };
    // Each block query gets exactly one holder, HolderOf of the requested block, the same id the
    // baseline copies from.
    scripts.blockGet = [](const BlockInfoRequest &request, BlockBmInfo &out) {
        out.mBmIds = {HolderOf(request.mBlockId)};
        out.mRegisterCopy = false;
        return 0u;
    };
    leader.Set(scripts);
    // TLS and authentication are off and the meta port points at the scripted leader, so the
    // engine below talks to it in plain form.
    auto conf = ryx::common::Configuration::GetInstance();
    conf->Set("ryx.quarn.rpc.enableTLS", false);
    conf->Set("ryx.quarn.rpc.enableAuthentication", false);
    conf->Set("ryx.quarn.rpc.shuffle_meta.port", static_cast<int32_t>(leader.mPort));
    {
        // The exclusive lock keeps any shared-lock holders of mLeaderLock from seeing the address
        // half-written.
        auto record = ryx::common::MetaNodeInfo::GetInstance();
        std::unique_lock<std::shared_mutex> lock(record->mLeaderLock);
        record->mLeaderIp = "127.0.0.1";
    }
    auto manager = MakeRef<BlobManager>(5);
    auto server = MakeRef<ShuffleServer>();
    (void)manager->Initialize();
    ShuffleServer::TestAccess::Configure(*server, false);
    ShuffleServer::TestAccess::SetBlobManager(*server, manager);
    manager->AddApplication(APP, MakeRef<ApplicationInfo>(APP, false));
    // One pooled connection; leader.mReady is checked first so a leader that never came up is
    // reported the same way as a failed Initialize.
    auto engine = ShuffleMetaRPCEngine::CreateInstance(5000, false, Ref<ShuffleServerRPCEngine>());
    engine->mPoolSize = 1;
    if (!leader.mReady || engine->Initialize() != 0) {
        std::fprintf(stderr, "cannot reach the leader\n");
        return 1;
    }
    ShuffleServer::TestAccess::SetMetaEngine(engine);
    // Both global fetch services must exist and be started before the front issues a fetch; they
    // are stopped again at the end.
    ShuffleServer::gBroadcastVarFetchService = MakeRef<BroadcastVarFetchService>();
    ShuffleServer::gBlockFetchService = MakeRef<BlockFetchService>();
    (void)ShuffleServer::gBroadcastVarFetchService->Start();
    (void)ShuffleServer::gBlockFetchService->Start();
    ryx::test::FetchServer front(server.Get(), APP);

    ryx::bench::PrintHeader("Broadcast fetch of 64 x 4 MiB blocks over the fake fabric (ms)");
    ryx::bench::Row row{"fetch vs 64 copies from 8 threads", "ms", {}, {}, {}, "~ 1"};
    for (int round = 0; round < rounds; ++round) {
        // Each round resets the fake and drops the application's broadcast variables so the fetch
        // starts from nothing; uniqueIds is set again after Reset.
        shared.fake->Reset();
        shared.fake->uniqueIds = true;
        manager->CleanApplicationBroadcastVariables(APP);
        auto begin = std::chrono::steady_clock::now();
        // Timed from the request to its answer; any nonzero answer ends the run.
        uint32_t result = front.Fetch(1);
        const double fetch = Seconds(begin);
        if (result != 0) {
            std::fprintf(stderr, "fetch answered %u\n", result);
            return 1;
        }
        const std::string destination(60, 'D');
        begin = std::chrono::steady_clock::now();
        std::vector<std::thread> copiers;
        for (int t = 0; t < COPY_THREADS; ++t) {
            copiers.emplace_back([&, t] {
                // Thread t takes blocks t, t + 8, t + 16, and so on; return values are ignored
                // because only timing is wanted.
                for (uint32_t block = static_cast<uint32_t>(t); block < BLOCKS; block += COPY_THREADS) {
                    (void)BmServerCopy(HolderOf(block).c_str(), 0, destination.c_str(), 0, BLOCK_SIZE, APP.c_str());
                }
            });
        }
        for (auto &copier : copiers) {
            copier.join();
        }
        // The baseline time includes starting and joining the 8 threads.
        const double base = Seconds(begin);
        row.ours.push_back(fetch * 1e3);
        row.base.push_back(base * 1e3);
        // Ratio fetch / baseline, so below 1 means the fetch was faster.
        row.ratio.push_back(fetch / base);
    }
    ryx::bench::PrintRow(row);
    ShuffleServer::gBroadcastVarFetchService->Stop();
    ShuffleServer::gBlockFetchService->Stop();
    // The global meta engine is cleared before exit.
    ShuffleServer::TestAccess::SetMetaEngine(Ref<ShuffleMetaRPCEngine>());
    return 0;
}
