// The broadcast client library as a JVM process loads it: a copy of
// libryx_broadcast in an install tree of the case's own, opened by path,
// its exports bound by name; with the engine stubs and the fabric of the
// shuffle client cases as its peers.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "quarn/message/big_memory.h"
#include "quarn/message/broadcast/broadcast_block.h"
#include "quarn/message/broadcast/broadcast_var.h"
#include "quarn/sdk/shuffle/shuffle_peers.h"
#include "quarn/sdk/broadcast/broadcast_api.h"

namespace ryx::test {

// A tree with the broadcast library in it: free ports for the shuffle
// server and the leader, the fabric's configuration and libraries.
class BroadcastTree {
public:
    // zkHosts: the ZooKeeper of a driver's tree (with the fixture's client
    // library), "" for none.
    explicit BroadcastTree(std::vector<std::pair<std::string, std::string>> extra = {}, const std::string &zkHosts = "",
                           const std::string &zkLibDir = "")
    {
        extra.push_back({"ryx.quarn.rpc.shuffle_server.port", std::to_string(serverPort)});
        extra.push_back({"ryx.quarn.rpc.shuffle_meta.port", std::to_string(metaPort)});
        TestRyxHomeOptions options = ShuffleTreeOptions();
        for (const auto &row : extra) {
            // A key given here replaces the shared one (the file takes each key once).
            auto &conf = options.extraConf;
            conf.erase(
                std::remove_if(conf.begin(), conf.end(), [&](const auto &kept) { return kept.first == row.first; }),
                conf.end());
            conf.push_back(row);
        }
        if (!zkHosts.empty()) {
            options.zkHosts = zkHosts;
            options.libDir = zkLibDir;
        }
        mHome = std::make_unique<TestRyxHome>(options);
        std::ofstream(Home() + "/conf/mf.conf") << BmHostConf();
        InstallMfTree(Home());
        std::string dir = Home() + "/quarn/24.0.0/linux-x86_64/lib";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        std::filesystem::copy_file(RYX_BROADCAST_LIB, dir + "/libryx_broadcast.so",
                                   std::filesystem::copy_options::overwrite_existing, ec);
        mLibPath = ec ? "" : dir + "/libryx_broadcast.so";
    }
    bool Open() { return !mLibPath.empty() && mApi.Open(mLibPath); }
    const std::string &Home() const { return mHome->Path(); }
    std::string ConfPath() const { return mHome->ConfPath(); }
    BroadcastApi &Api() { return mApi; }
    uint32_t Initialize(uint32_t flag)
    {
        return mApi.BroadcastInitialize(Home().c_str(), "24.0.0", "linux-x86_64", flag);
    }

    uint16_t serverPort = FreePort();
    uint16_t metaPort = FreePort();

private:
    std::unique_ptr<TestRyxHome> mHome;
    std::string mLibPath;
    BroadcastApi mApi;
};

// bm_host's configuration with its fabric on port (a remote node's, whose
// port lies above 32767).
inline std::string BmHostConfOnPort(uint16_t port)
{
    std::string conf = BmHostConf();
    const std::string from = "ryx.mf.port = 4000";
    return conf.replace(conf.find(from), from.size(), "ryx.mf.port = " + std::to_string(port));
}

// A 60-character fabric id as the wire carries it: 64 bytes, NUL-padded.
inline std::string WireId(const std::string &id)
{
    std::string wire = id;
    wire.resize(64, '\0');
    return wire;
}

inline std::string BlockInfoBytes(const std::vector<std::string> &ids, const std::vector<uint64_t> &sizes,
                                  uint32_t nodeId = 0)
{
    quarn::BroadcastBlockInfo info;
    info.mAppId = "app_1";
    info.mBroadcastId = 7;
    info.mBmIds = ids;
    info.mSizes = sizes;
    info.mNodeId = nodeId;
    return SerializedBytes(info);
}

template <typename Message>
common::Ref<Message> Decode(const StubRequest &request)
{
    auto message = common::MakeRef<Message>();
    std::string bytes = request.bytes;
    message->SetInputRawData(bytes.data(), static_cast<uint32_t>(bytes.size()), true);
    if (message->Deserialize() != 0) {
        return common::Ref<Message>();
    }
    return message;
}

inline uint8_t FabricPattern(uint64_t i, uint64_t seed)
{
    return static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
}

inline const char *const kApp = "app_1";
inline const std::string kToken = "0123456789abcdefghijklmnopqrstuv";
constexpr uint32_t BC_EXECUTOR = 1;
inline const std::vector<uint64_t> kSizes = {4096, 1048576, 17};

// An executor's leader on 127.0.0.2 (worker group 1) with its scripts.
inline std::vector<std::string> LeaderStubArgs(const std::vector<std::string> &scripts)
{
    std::vector<std::string> args{"--ip=127.0.0.2", "--net:worker.thread.groups=1,1"};
    args.insert(args.end(), scripts.begin(), scripts.end());
    return args;
}

// The fabric holds app_1's three blocks, each written with pattern seed
// i + 1; the shuffle server answers the leader, the registration and the
// given fetch scripts.
class BroadcastExecutorCase {
public:
    explicit BroadcastExecutorCase(std::vector<std::pair<std::string, std::string>> conf = {}) : tree(std::move(conf))
    {}
    bool Start(const std::function<std::vector<std::string>(const std::vector<std::string> &)> &fetchScripts,
               bool registerApp = true, const std::vector<std::string> &leaderScripts = {})
    {
        if (!tree.Open()) {
            ADD_FAILURE() << "open " << dlerror();
            return false;
        }
        if (!fabric.Start(tree.Home()) ||
            fabric.Cmd("ns " + std::string(kApp) + " " + kToken) != std::vector<std::string>{"0"}) {
            return false;
        }
        for (size_t i = 0; i < kSizes.size(); ++i) {
            auto got = fabric.Cmd("alloc " + std::string(kApp) + " " + std::to_string(kSizes[i]));
            if (got.size() != 2 || got[0] != "0") {
                return false;
            }
            ids.push_back(got[1]);
            if (fabric.Cmd("write " + got[1] + " " + kApp + " 0 " + std::to_string(kSizes[i]) + " " +
                           std::to_string(i + 1)) != std::vector<std::string>{"0"}) {
                return false;
            }
        }
        ryx::quarn::NodeIdResponse node;
        node.mNodeId = 0;
        std::vector<std::string> scripts{LeaderAnswer("127.0.0.2"),
                                         StubScript(common::APP_REGISTER, 0, 0, SerializedBytes(node))};
        for (const auto &script : fetchScripts(ids)) {
            scripts.push_back(script);
        }
        StubRequest request;
        if (!server.Start(tree.serverPort, scripts) || !leader.Start(tree.metaPort, LeaderStubArgs(leaderScripts)) ||
            tree.Initialize(BC_EXECUTOR) != 0 || !server.NextRequest(request) || !server.NextRequest(request)) {
            return false;
        }
        bool supported = false;
        return !registerApp || (tree.Api().RegisterBroadcastApp(kApp, false, kToken.c_str(), &supported) == 0 &&
                                supported && server.NextRequest(request) && request.id == common::APP_REGISTER);
    }
    std::vector<std::string> WireIds() const
    {
        std::vector<std::string> wire;
        for (const auto &id : ids) {
            wire.push_back(WireId(id));
        }
        return wire;
    }
    BroadcastApi &Api() { return tree.Api(); }

    BroadcastTree tree;
    BmHost fabric;
    EngineStub server;
    EngineStub leader;
    std::vector<std::string> ids;
};

inline std::vector<std::string> FetchAnswers(const std::vector<std::string> &ids)
{
    std::vector<std::string> wire;
    for (const auto &id : ids) {
        wire.push_back(WireId(id));
    }
    return {StubScript(common::BROADCAST_BLOCK_BATCH_FETCH, 0, 0, BlockInfoBytes(wire, kSizes))};
}

}  // namespace ryx::test
