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
//   backdate <app> <proc> [type] [age]
//                         -> "BACKDATED <0|1>": the registry entry of that
//                            type (0) beats age (300) seconds further back
//   silent <type>         -> "SILENT <n> <key>/<proc>/<age> ...": the
//                            registry's entries of that type silent for
//                            300 s or more
//   release               -> "RELEASED <ms>": the second service shut down,
//                            uninitialised and released (tuning nodes)
//   shutdown              -> "SHUTDOWN_ONLY <rc>": the metadata service's
//                            Shutdown alone
// With RYX_TEST_TUNING=1 the tuning service runs in place of the metadata
// service ("INIT tuning <rc>", "START tuning <rc>").
// RYX_TEST_DROP_BEFORE_META names a file removed after the cluster service
// started and before the metadata service starts (both read some files).
// SIGTERM or the end of input: both services shut down, uninitialise and
// are released; "SHUTDOWN <rc>", exit 0 when the shutdown succeeded.
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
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
#include "tuning/meta/tuning_service.h"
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
    if (verb == "slaves") {
        return "SLAVES " + std::to_string(cluster::ClusterElectionManager::GetInstance()->GetSlaveNodes().size());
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
        int type = 0;
        int64_t age = 300;
        words >> app >> process;
        if (words >> type) {
            words >> age;
        }
        auto entry = cluster::HeartBeatManager::GetOrCreateManager(static_cast<uint8_t>(type), app, process);
        if (entry == nullptr) {
            return "BACKDATED 0";
        }
        entry->mLastHeartBeatTime.fetch_sub(age);
        return "BACKDATED 1";
    }
    if (verb == "silent") {
        int type = 0;
        words >> type;
        struct timeval now {};
        gettimeofday(&now, nullptr);
        auto entries = cluster::HeartBeatManager::GetTimeoutManagers(static_cast<uint8_t>(type));
        std::string text = "SILENT " + std::to_string(entries.size());
        for (const auto &entry : entries) {
            text += " " + entry->mInstanceName + "/" + entry->mProcessName + "/" +
                    std::to_string(now.tv_sec - entry->mLastHeartBeatTime.load());
        }
        return text;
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
    const char *tuningFlag = getenv("RYX_TEST_TUNING");
    bool tuning = tuningFlag != nullptr && std::string(tuningFlag) == "1";
    std::string name = tuning ? "tuning" : "meta";
    common::Ref<common::Service> meta;
    if (tuning) {
        meta = common::Ref<common::Service>(new tuning::TuningService());
    } else {
        auto port = static_cast<uint16_t>(conf->GetInt("ryx.quarn.rpc.shuffle_meta.port", 3892));
        meta = common::Ref<common::Service>(new quarn::ShuffleMetaService(address, port));
    }
    result = meta->ServiceInitialize();
    if (result != common::RYX_OK) {
        Say("INIT " + name + " " + std::to_string(result));
        return 1;
    }
    result = meta->ServiceStart();
    if (result != common::RYX_OK) {
        Say("START " + name + " " + std::to_string(result));
        return 1;
    }
    Say("READY " + std::to_string(getpid()));
    test::node::ServeCommands([&](const std::string &command) {
        if (command == "shutdown") {
            Say("SHUTDOWN_ONLY " + std::to_string(meta->ServiceShutdown()));
        } else if (command == "release") {
            auto begin = std::chrono::steady_clock::now();
            (void)meta->ServiceShutdown();
            (void)meta->ServiceUninitialize();
            meta = nullptr;
            auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
            Say("RELEASED " + std::to_string(ms));
        } else {
            Say(Run(command));
        }
    });
    result = common::RYX_OK;
    if (meta != nullptr) {
        result = meta->ServiceShutdown();
        (void)meta->ServiceUninitialize();
    }
    common::RyxResult clusterResult = cluster->ServiceShutdown();
    (void)cluster->ServiceUninitialize();
    meta = nullptr;
    cluster = nullptr;
    Say("SHUTDOWN " + std::to_string(result | clusterResult));
    return result == common::RYX_OK && clusterResult == common::RYX_OK ? 0 : 1;
}
