// blob_swap_fabric: the swap out of full shuffle blobs over the real fabric
// and swap engine, against a plain loop over the same binding.
//   blob_swap_fabric [--rounds=N] [--blobs=N]
// Runs itself again in a network namespace of its own (the fabric's
// "/fd.socket" is one name per namespace) with a ZooKeeper server there and
// shuffle_host on the tree's real libmemobj, libmemweave and libtierswap:
// marks 1 and 0, free mark 100 (nothing is released), one swap directory on
// the build disk, 1.5 GiB of never-written filler above the high mark.
//   ours      N written 2 MiB blobs queued as full blobs at once; MB/s until
//             all are MEM_AND_FILE (the first callback comes within one
//             water-mark period, 50 ms by default)
//   baseline  N written 2 MiB objects, BmServerSwapOut on each with at most
//             128 in flight; MB/s until the last completion
// Rounds interleave the two sides, alternating which goes first; the table
// shows the medians and the median ratio (ours / baseline, above 1 is
// better). MB is 10^6 bytes.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/rpc/opcodes.h"
#include "quarn/message/big_memory.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "shuffle_host_fixture.h"
#include "support/mf_tree.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/two_node.h"
#include "support/bench_args.h"
#include "support/bench_common.h"

namespace {

using namespace ryx;

const std::string NS = "app-1";
const std::string TOKEN = "0123456789abcdefghijklmnopqrstuv";
constexpr double BLOB_BYTES = 2.0 * 1048576;

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// MB/s of one side, 0 when the host failed.
double SwapRate(test::ShuffleHost &host, const std::string &side, int blobs)
{
    std::string answer = host.Ask("swaptime " + side + " " + NS + " " + std::to_string(blobs), "SWAPTIME", 600000);
    long long us = std::atoll(answer.substr(answer.find(' ') + 1).c_str());
    return us <= 0 ? 0 : blobs * BLOB_BYTES / 1e6 / (static_cast<double>(us) / 1e6);
}

int RunInNamespace(int rounds, int blobs)
{
    if (std::system("PATH=/usr/sbin:/usr/bin:/sbin:/bin; ip link set lo up") != 0) {
        std::fprintf(stderr, "blob_swap_fabric: loopback not up in the namespace\n");
        return 1;
    }
    test::NetnsZooKeeper zk;
    if (zk.Hosts().empty()) {
        return 1;
    }
    test::ScopedEnv zkHosts(test::kZkHostsVar, zk.Hosts());
    test::TempDir swapDir;
    test::ShuffleHostOptions options;
    options.leaderScripts = {"--net:worker.thread.groups=1,1,1"};
    options.extraConf = {{"ryx.tuning.enabled", "false"},
                         {"ryx.quarn.server.swap.path", swapDir.Path()},
                         {"ryx.quarn.server.swap.threshold.higher_watermark", "1"},
                         {"ryx.quarn.server.swap.threshold.lower_watermark", "0"},
                         {"ryx.quarn.server.swap.threshold.free_water_mater", "100"}};
    test::ShuffleHost host(options);
    std::error_code ec;
    std::filesystem::remove_all(test::FakeBmLibDir(host.mTree.Path()), ec);
    if (test::InstallMfTree(host.mTree.Path()).empty()) {
        return 1;
    }
    std::ofstream(host.mTree.Path() + "/conf/mf.conf") << test::FabricConf(test::FreePortPair());
    if (!host.Start({"RYX_TEST_REAL_FABRIC=1", std::string("LD_LIBRARY_PATH=") + RYX_BUILD_LIB_DIR})) {
        std::fprintf(stderr, "blob_swap_fabric: the shuffle host did not start\n");
        return 1;
    }
    auto client = host.Client(10000);
    common::Ref<quarn::ApplicationRegisterRequest> registration(new quarn::ApplicationRegisterRequest());
    registration->mNs = NS;
    registration->mToken = TOKEN;
    common::Ref<quarn::NodeIdResponse> node(new quarn::NodeIdResponse());
    if (client == nullptr || client->SyncRpcCall(common::APP_REGISTER, registration, node, 0) != 0 ||
        host.Ask("filler " + NS + " 128 12", "FILLER") != "FILLER 12") {
        std::fprintf(stderr, "blob_swap_fabric: no application or no filler\n");
        return 1;
    }
    std::vector<double> ours;
    std::vector<double> baseline;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        double a = 0;
        double b = 0;
        if (round % 2 == 0) {
            a = SwapRate(host, "ours", blobs);
            b = SwapRate(host, "raw", blobs);
        } else {
            b = SwapRate(host, "raw", blobs);
            a = SwapRate(host, "ours", blobs);
        }
        std::printf("round %d of %d: ours %.1f MB/s, baseline %.1f MB/s\n", round + 1, rounds, a, b);
        ours.push_back(a);
        baseline.push_back(b);
        if (a > 0 && b > 0) {
            ratios.push_back(a / b);
        }
    }
    std::printf("\n%-40s %10s %10s %8s\n", "row", "ours MB/s", "base MB/s", "ratio");
    std::printf("%-40s %10.1f %10.1f %8.2f  [%zu rounds]\n",
                ("SwapOut/real fabric/" + std::to_string(blobs) + " x 2 MiB").c_str(), Median(ours), Median(baseline),
                Median(ratios), ratios.size());
    return ratios.size() == static_cast<size_t>(rounds) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    const ryx::bench::Usage usage("blob_swap_fabric [--rounds=N] [--blobs=N]",
                                  "The blob swap-out over the real fabric and swap engine, in a network namespace\nof "
                                  "its own, against BmServerSwapOut on as many objects (default 3 rounds of 128).");
    usage.Help(argc, argv);
    int rounds = 3;
    int blobs = 128;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!usage.Option(arg, "--rounds", rounds) && !usage.Option(arg, "--blobs", blobs)) {
            usage.Refuse("unknown argument '" + arg + "'");
        }
    }
    if (getenv("RYX_NETNS_CHILD") != nullptr) {
        return RunInNamespace(rounds, blobs);
    }
    // Again, inside a network namespace of its own.
    return ryx::bench::RunAgainInOwnNetns(argc, argv, "blob_swap_fabric");
}
