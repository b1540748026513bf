// A driver outside the memory fabric with a remote node's fabric beside it,
// in the calling process's network namespace: a ZooKeeper server started
// there, the tests' stub leader answering IS_MF_NODE (not a member unless
// asked), a leader record written by cluster_peer, and bm_host as the
// remote node's fabric on 127.0.0.1:40000 (a port above 32767).
#pragma once

#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cluster/cluster_test_util.h"
#include "quarn/sdk/broadcast/broadcast_lib.h"
#include "support/netns_zookeeper.h"

namespace ryx::test {

namespace op = ryx::common;

constexpr uint16_t FABRIC_PORT = 40000;
inline const std::string kRemote = "127.0.0.1:" + std::to_string(FABRIC_PORT);

// A driver whose leader (127.0.0.1) says it is no fabric node, and the
// remote node's fabric on 127.0.0.1:40000.
struct RemoteDriver {
    bool Start(const std::vector<std::string> &leaderScripts, bool member = false)
    {
        if (!zk.Start()) {
            return false;
        }
        tree =
            std::make_unique<BroadcastTree>(std::vector<std::pair<std::string, std::string>>{}, CaseHosts(), kZkLibDir);
        std::ofstream(tree->Home() + "/conf/mf.conf") << BmHostConfOnPort(FABRIC_PORT);
        setenv("RYX_HOME", tree->Home().c_str(), 1);
        setenv("RYX_VERSION", "24.0.0", 1);
        setenv("RYX_BINARY_TYPE", "linux-x86_64", 1);
        ryx::quarn::NodeIdResponse answer;
        answer.mNodeId = member ? 0 : -1;
        answer.mIsMfNode = member;
        std::vector<std::string> args{"--ip=127.0.0.1", StubScript(op::IS_MF_NODE, 0, 0, SerializedBytes(answer))};
        args.insert(args.end(), leaderScripts.begin(), leaderScripts.end());
        StubRequest request;
        return tree->Open() && fabric.Start(tree->Home()) && leader.Start(tree->metaPort, args) &&
               peer.Start("127.0.0.1") && Field(peer.Ask("elect", "ELECT"), 2) == "1" && tree->Initialize(0) == 0 &&
               leader.NextRequest(request) && request.id == op::IS_MF_NODE;
    }
    BroadcastApi &Api() { return tree->Api(); }

    NamespaceZooKeeper zk;
    std::unique_ptr<BroadcastTree> tree;
    BmHost fabric;
    EngineStub leader;
    ClusterPeer peer;
};

}  // namespace ryx::test
