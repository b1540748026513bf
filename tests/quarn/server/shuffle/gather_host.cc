// A node's gather side over the real memory fabric: opens a ZooKeeper
// session to RYX_TEST_ZK_HOSTS, starts the fabric of the RYX_HOME tree given
// as its argument (libmemobj under lib/mf), creates
// namespace "app1" with the token given as second argument, holds the gather
// fixture of the tests (its five blobs backed by real objects) and, with a
// third argument "many", shuffle 5 with 30,000 whole blobs in partition 0
// (tasks {1}). Registers the gather operator, says "READY <node id>" and
// serves until SIGTERM or the end of standard input. Log lines go to
// standard output as "LOG <text>".
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/util/configuration.h"
#include "gather_fixture.h"
#include "quarn/server/big_memory/bm_server_api.h"
#include "quarn/server/shuffle/shuffle_gather_handler.h"
#include "support/line_program.h"
#include "zookeeper/zkglue.h"

namespace {

using ryx::common::MakeRef;
using namespace ryx::quarn;
using ryx::test::node::Say;

constexpr uint32_t MANY_BLOBS = 30000;

int Fail(const std::string &what)
{
    const char *text = BmServerGetLastErrorMessage();
    Say("INIT " + what + " " + (text == nullptr ? "" : text));
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        return 2;
    }
    ryx::test::node::Begin();
    const std::string home = argv[1];
    const std::string token = argv[2];
    setenv("RYX_HOME", home.c_str(), 1);
    setenv("RYX_VERSION", "24.0.0", 1);
    setenv("RYX_BINARY_TYPE", "linux-x86_64", 1);
    ryx::common::Configuration::GetInstance(home + "/conf/ryx.conf");
    // The fabric registers the node through the process's ZooKeeper session.
    const char *hosts = std::getenv("RYX_TEST_ZK_HOSTS");
    AuthParamsStuc auth{};
    RyxZkConfParams conf{};
    conf.connectTimeout = 20;
    if (hosts == nullptr || RyxZookeeperInit(hosts, 10000, &auth, &conf, RYX_ZK_FIXTURE_DIR) != 0) {
        return Fail("zookeeper");
    }
    if (BmServerInitialize(home.c_str()) != 0) {
        return Fail("init");
    }
    uint32_t nodeId = 0;
    if (BmServerQueryNodeId(&nodeId) != 0) {
        return Fail("nodeid");
    }
    BmServerSetIsolation(true);
    if (BmServerCreateNamespace("", "app1", 0, token.c_str(), true) != 0) {
        return Fail("namespace");
    }
    auto manager = MakeRef<BlobManager>(nodeId);
    bool allocated = true;
    auto fixture = ryx::test::AddGatherFixture(*manager, [&](uint64_t inner) {
        char id[64] = {};
        allocated = allocated && BmServerAlloc("app1", 8 + 150, 0, 0, id) == 0;
        (void)inner;
        return std::string(id);
    });
    if (!allocated) {
        return Fail("alloc");
    }
    if (argc > 3 && std::string(argv[3]) == "many") {
        auto shuffle = fixture.app->GetOrCreateShuffleInfo(5);
        shuffle->mTaskIds = {1};
        for (uint32_t i = 0; i < MANY_BLOBS; ++i) {
            auto blob = ryx::test::MakeBlob(1000 + i, 16, {{1, 8, 16}});
            shuffle->AddNewShuffleBlob(0, blob);
        }
    }
    auto handler = MakeRef<ShuffleGatherHandler>(manager);
    if (handler->Initialize() != 0) {
        return Fail("handler");
    }
    Say("READY " + std::to_string(nodeId));
    ryx::test::node::ServeCommands([](const std::string &) {});
    (void)BmServerExit();
    return 0;
}
