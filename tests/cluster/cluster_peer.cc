// A meta node stand-in for the cluster tests: opens its own adapter session
// (install tree from RYX_HOME) with the address given as its argument, says
// "READY <pid>", then runs one command per line of standard input and
// answers each with one line. Every log line goes to standard output as
// "LOG <text>".
//   elect            ZKElectionOperate  -> "ELECT <rc> <role> <leader>"
//   follower         own follower entry -> "FOLLOWER <rc>"
//   entry ADDR       ephemeral follower entry for ADDR -> "ENTRY <rc>"
//   mutex / release  meta mutex         -> "MUTEX <rc>" / "RELEASE <rc>"
//   close            ClusterZKClose     -> "CLOSE <rc>"
//   node ID          the fabric's node and capacity records of ID
//                    -> "NODE <rc> <rc> <id> <ip> <port> <host> <total> <used> <start>"
#include "zookeeper/zkglue.h"

#include <unistd.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "cluster/cluster_zk_adapter.h"
#include "cluster/meta_node_info.h"
#include "cluster/node_program.h"
#include "common/util/configuration.h"

namespace {

using ryx::test::node::Say;

}  // namespace

int main(int argc, char **argv)
{
    using namespace ryx;
    if (argc != 2 || getenv("RYX_HOME") == nullptr) {
        std::cerr << "usage: RYX_HOME=... cluster_peer ADDRESS" << std::endl;
        return 2;
    }
    test::node::SayLogLines();
    common::Configuration::GetInstance(std::string(getenv("RYX_HOME")) + "/conf/ryx.conf");
    auto adapter = cluster::ClusterZKAdapter::GetInstance(cluster::DAEMON);
    auto meta = common::MetaNodeInfo::GetInstance();
    meta->mLocalIp = argv[1];
    if (adapter == nullptr || adapter->ClusterZKAdapterInit(10000) != 0 || adapter->ClusterZKMakeDir() != 0) {
        Say("FAILED");
        return 1;
    }
    Say("READY " + std::to_string(getpid()));
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "elect") {
            uint32_t rc = cluster::ClusterZKAdapter::ZKElectionOperate(meta);
            std::string leader;
            {
                std::shared_lock<std::shared_mutex> guard(meta->mLeaderLock);
                leader = meta->mLeaderIp;
            }
            Say("ELECT " + std::to_string(rc) + " " + std::to_string(meta->mRole.load()) + " " + leader);
        } else if (command == "follower") {
            Say("FOLLOWER " + std::to_string(cluster::ClusterZKAdapter::ZKCreateMetaElectionFollower(meta)));
        } else if (command == "entry") {
            std::string address;
            words >> address;
            std::string path = cluster::ClusterZKAdapter::mMetaFollowerPath + "/" + address;
            int rc = DoDlZooCreate(RyxGetZkHandle(), path.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL,
                                   nullptr, 0);
            Say("ENTRY " + std::to_string(rc));
        } else if (command == "mutex") {
            Say("MUTEX " + std::to_string(cluster::ClusterZKAdapter::ZKWaitAndCreateMetaMutex()));
        } else if (command == "release") {
            Say("RELEASE " + std::to_string(cluster::ClusterZKAdapter::ZKReleaseMetaMutex()));
        } else if (command == "node") {
            uint32_t nid = 0;
            words >> nid;
            cluster::NodeInfo info;
            auto nodeRc = adapter->ClusterZKGetNodeInfo(nid, info);
            auto memRc = adapter->ClusterZKGetMemInfo(nid, info);
            Say("NODE " + std::to_string(nodeRc) + " " + std::to_string(memRc) + " " + std::to_string(info.nodeId) +
                " " + info.ip + " " + std::to_string(info.port) + " " + info.hostname + " " +
                std::to_string(info.memTotalSize) + " " + std::to_string(info.memUsedSize) + " " +
                std::to_string(info.startTimestamp));
        } else if (command == "close") {
            Say("CLOSE " + std::to_string(adapter->ClusterZKClose()));
        } else if (command == "quit") {
            break;
        }
    }
    return 0;
}
