// A meta node for the coordination tests: loads the install tree of
// RYX_HOME, takes its own addresses from its argument (comma-separated; "-"
// keeps the node's real interfaces), runs the cluster service through the
// service wrappers and says "READY <pid>" (or "INIT <rc>" / "START <rc>"
// and exits 1). Every log line goes to standard output as "LOG <text>".
// Commands, one per line of standard input:
//   state    -> "STATE <role> <ready> <leader|-> <slaves|-> <health version>"
//   expired  -> "NOTED": the test expired the session; the node ends
//               without the leak check (the client leaks an expired
//               session's records)
//   hosts    -> "HOSTS <host>:<status>:<id>:<total>:<used>,..." (GetHostNodeMap)
// SIGTERM or the end of input: Shutdown, Uninitialize, "SHUTDOWN <rc>",
// exit 0 when the shutdown succeeded.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <set>
#include <string>

#include "cluster/cluster_election_manager.h"
#include "cluster/cluster_service.h"
#include "cluster/cluster_status_manager.h"
#include "cluster/node_program.h"
#include "comm/fabrpc_lib/global.h"
#include "comm/fabrpc_lib/netstack/health/health.h"
#include "common/util/configuration.h"
#include "common/util/functions.h"

namespace {

using ryx::test::node::Say;

std::string Joined(const std::vector<std::string> &items)
{
    std::string text;
    for (const auto &item : items) {
        text += (text.empty() ? "" : ",") + item;
    }
    return text.empty() ? "-" : text;
}

std::string State()
{
    using namespace ryx;
    auto manager = cluster::ClusterElectionManager::GetInstance();
    const auto &meta = manager->GetMetaNodeInfo();
    if (meta == nullptr) {
        return "STATE - - - - -";
    }
    std::string leader;
    {
        std::shared_lock<std::shared_mutex> guard(meta->mLeaderLock);
        leader = meta->mLeaderIp;
    }
    return "STATE " + std::to_string(meta->mRole.load()) + " " + std::to_string(meta->mServiceReady.load()) + " " +
           (leader.empty() ? "-" : leader) + " " + Joined(manager->GetSlaveNodes()) + " " +
           std::to_string(rpc::Global::GetHealth()->GetIBCheck().GetVersion());
}

std::string Hosts()
{
    std::vector<std::string> items;
    for (const auto &host : ryx::cluster::ClusterStatusManager::GetInstance()->GetHostNodeMap()) {
        items.push_back(host.first + ":" + std::to_string(host.second.nodeStatus) + ":" +
                        std::to_string(host.second.nodeId) + ":" + std::to_string(host.second.memTotalSize) + ":" +
                        std::to_string(host.second.memUsedSize));
    }
    return "HOSTS " + Joined(items);
}

}  // namespace

int main(int argc, char **argv)
{
    using namespace ryx;
    if (argc != 2 || getenv("RYX_HOME") == nullptr) {
        std::cerr << "usage: RYX_HOME=... meta_node ADDRESS[,ADDRESS...]|-" << std::endl;
        return 2;
    }
    test::node::Begin();
    common::Configuration::GetInstance(std::string(getenv("RYX_HOME")) + "/conf/ryx.conf");
    if (std::string(argv[1]) != "-") {
        std::set<std::string> addresses;
        common::SplitStr(argv[1], ",", addresses);
        test::node::UseAddresses(addresses);
    }
    common::Ref<cluster::ClusterService> service(new cluster::ClusterService());
    common::RyxResult result = service->ServiceInitialize();
    if (result != common::RYX_OK) {
        Say("INIT " + std::to_string(result));
        return 1;
    }
    result = service->ServiceStart();
    if (result != common::RYX_OK) {
        Say("START " + std::to_string(result));
        return 1;
    }
    Say("READY " + std::to_string(getpid()));
    bool expired = false;
    test::node::ServeCommands([&](const std::string &command) {
        if (command == "state") {
            Say(State());
        } else if (command == "hosts") {
            Say(Hosts());
        } else if (command == "expired") {
            expired = true;
            Say("NOTED");
        }
    });
    result = service->ServiceShutdown();
    (void)service->ServiceUninitialize();
    Say("SHUTDOWN " + std::to_string(result));
    int code = result == common::RYX_OK ? 0 : 1;
    service = nullptr;
    if (expired) {
        // The client leaks the records of a session the server expired.
        std::cout.flush();
        _exit(code);
    }
    return code;
}
