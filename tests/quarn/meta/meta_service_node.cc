// One meta node for the metadata service tests: loads the install tree of
// RYX_HOME, takes its address from its argument (through the cluster
// service's address seam), sets the profiling level as the daemon does, runs
// the cluster service and the metadata service through the service wrappers
// and says "READY <pid>" (or "INIT <service> <rc>" / "START <service> <rc>"
// and exits 1). Log lines go to standard output as "LOG <text>"; audit
// records to RYX_HOME/logs/audit.log.
// Commands, one per line of standard input:
//   state                 -> "STATE <role> <ready>"
//   ready <n>             -> "READY_SET": writes mServiceReady
//   backdate <app> <proc> -> "BACKDATED <0|1>": the type-0 registry entry
//                            beats 300 s in the past
//   shutdown              -> "SHUTDOWN_ONLY <rc>": the metadata service's
//                            Shutdown alone
// RYX_TEST_DROP_BEFORE_META names a file removed after the cluster service
// started and before the metadata service starts (both read some files).
// SIGTERM or the end of input: both services shut down, uninitialise and
// are released; "SHUTDOWN <rc>", exit 0 when the shutdown succeeded.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "cluster/cluster_election_manager.h"
#include "cluster/cluster_service.h"
#include "cluster/heart_beat_manager.h"
#include "cluster/node_program.h"
#include "common/util/configuration.h"
#include "common/util/functions.h"
#include "common/util/time_counter.h"
#include "quarn/meta/shuffle_meta_service.h"
#include "ylog.h"

namespace {

using ryx::test::node::Say;

std::string Run(const std::string &command)
{
    using namespace ryx;
    std::istringstream words(command);
    std::string verb;
    words >> verb;
    const auto &meta = cluster::ClusterElectionManager::GetInstance()->GetMetaNodeInfo();
    if (verb == "state") {
        return "STATE " + std::to_string(meta->mRole.load()) + " " + std::to_string(meta->mServiceReady.load());
    }
    if (verb == "ready") {
        int32_t value = 0;
        words >> value;
        meta->mServiceReady.store(value);
        return "READY_SET";
    }
    if (verb == "backdate") {
        std::string app;
        std::string process;
        words >> app >> process;
        auto entry = cluster::HeartBeatManager::GetOrCreateManager(0, app, process);
        if (entry == nullptr) {
            return "BACKDATED 0";
        }
        entry->mLastHeartBeatTime.fetch_sub(300);
        return "BACKDATED 1";
    }
    return "";
}

}  // namespace

int main(int argc, char **argv)
{
    using namespace ryx;
    if (argc != 2 || getenv("RYX_HOME") == nullptr) {
        std::cerr << "usage: RYX_HOME=... meta_service_node ADDRESS" << std::endl;
        return 2;
    }
    test::node::Begin();
    std::string home = getenv("RYX_HOME");
    (void)YLOG_AuditInit((home + "/logs/audit.log").c_str(), 1 << 20, 2);
    auto conf = common::Configuration::GetInstance(home + "/conf/ryx.conf");
    common::TimeCounter::SetTimeCountLevel(static_cast<uint8_t>(conf->GetInt("ryx.quarn.shuffle.profile.level", 0)));
    std::string address = argv[1];
    test::node::UseAddresses({address});
    common::Ref<cluster::ClusterService> cluster(new cluster::ClusterService());
    common::RyxResult result = cluster->ServiceInitialize();
    if (result != common::RYX_OK) {
        Say("INIT cluster " + std::to_string(result));
        return 1;
    }
    result = cluster->ServiceStart();
    if (result != common::RYX_OK) {
        Say("START cluster " + std::to_string(result));
        return 1;
    }
    if (const char *drop = getenv("RYX_TEST_DROP_BEFORE_META"); drop != nullptr) {
        (void)unlink(drop);
    }
    auto port = static_cast<uint16_t>(conf->GetInt("ryx.quarn.rpc.shuffle_meta.port", 3892));
    common::Ref<quarn::ShuffleMetaService> meta(new quarn::ShuffleMetaService(address, port));
    result = meta->ServiceInitialize();
    if (result != common::RYX_OK) {
        Say("INIT meta " + std::to_string(result));
        return 1;
    }
    result = meta->ServiceStart();
    if (result != common::RYX_OK) {
        Say("START meta " + std::to_string(result));
        return 1;
    }
    Say("READY " + std::to_string(getpid()));
    test::node::ServeCommands([&](const std::string &command) {
        if (command == "shutdown") {
            Say("SHUTDOWN_ONLY " + std::to_string(meta->ServiceShutdown()));
        } else {
            Say(Run(command));
        }
    });
    result = meta->ServiceShutdown();
    (void)meta->ServiceUninitialize();
    common::RyxResult clusterResult = cluster->ServiceShutdown();
    (void)cluster->ServiceUninitialize();
    meta = nullptr;
    cluster = nullptr;
    Say("SHUTDOWN " + std::to_string(result | clusterResult));
    return result == common::RYX_OK && clusterResult == common::RYX_OK ? 0 : 1;
}
