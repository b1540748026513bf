// Node A a production worker ryxd with the real fabric libraries
// (127.0.0.2), node B a fabric host (mf_host, 127.0.0.3) under A's
// ZooKeeper chroot, an engine stub as the leader; the caller is the executor
// on A's tree and runs in a network namespace of its own with a ZooKeeper
// server there (RYX_TWO_NODE_CASE in a test).
#pragma once

#include <dlfcn.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/rpc/opcodes.h"
#include "engine_stub_driver.h"
#include "engine_test_env.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/message/shuffle/shuffle_gather.h"
#include "quarn/sdk/shuffle/daemon_road.h"
#include "quarn/sdk/shuffle/read_api.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/two_node.h"

namespace ryx::test::tworead {

const std::string NS = "app1";
const std::string TOKEN = "0123456789abcdefghijklmnopqrstuv";
constexpr uint32_t CAPACITY = 2097152;

// The fabric's object calls of the library copy, for the fixture blobs.
struct BmApi {
    uint32_t (*CreateNamespace)(uint16_t, const char *, const char *, uint32_t, const char *) = nullptr;
    uint32_t (*Alloc)(const char *, uint64_t, uint32_t, uint16_t, char *, const char *) = nullptr;
    uint32_t (*Write)(const char *, uint64_t, uint64_t, const void *, uint32_t, const char *, const char *) = nullptr;
    uint32_t (*Free)(const char *, uint32_t, const char *, const char *) = nullptr;
    uint32_t (*Gather)(void *, uint8_t, uint8_t, char *, const char *, const char *, void *) = nullptr;
    explicit BmApi(void *handle)
    {
        CreateNamespace = reinterpret_cast<decltype(CreateNamespace)>(dlsym(handle, "BmCreateNamespace"));
        Alloc = reinterpret_cast<decltype(Alloc)>(dlsym(handle, "BmAlloc"));
        Write = reinterpret_cast<decltype(Write)>(dlsym(handle, "BmWrite"));
        Free = reinterpret_cast<decltype(Free)>(dlsym(handle, "BmFree"));
        Gather = reinterpret_cast<decltype(Gather)>(dlsym(handle, "BmGather"));
    }
    bool Bound() const
    {
        return CreateNamespace != nullptr && Alloc != nullptr && Write != nullptr && Free != nullptr &&
               Gather != nullptr;
    }
};

// A listed blob: where it lives, its listed size and what its header says.
struct Listed {
    std::string bmId;
    uint32_t listed;
    uint32_t header;
    uint16_t node;
    uint64_t id;
    bool inFile = false;  // FILE_ONLY: swapped out at its node
};

// What a gather operator writes: the response's length (host order), then the response.
inline std::string OperatorAnswer(ryx::quarn::ShuffleGatherResponse &response)
{
    std::string answer = SerializedBytes(response);
    auto length = static_cast<uint32_t>(answer.size());
    return answer.insert(0, reinterpret_cast<const char *>(&length), 4);
}

// The blob record of a listed blob, as the leader and a gather operator give it.
inline ryx::common::Ref<ryx::quarn::ShuffleBlob> ListedRecord(const Listed &blob)
{
    auto record = ryx::common::MakeRef<ryx::quarn::ShuffleBlob>();
    record->SetId(ryx::common::MakeRef<ryx::quarn::ShuffleBlobId>(16, blob.id));
    record->SetBmId(blob.bmId);
    record->SetTotalSize(CAPACITY);
    record->SetBlobSize(blob.listed);
    record->SetNodeId(blob.node);
    if (blob.inFile) {
        record->SetStateEnum(ryx::quarn::ShuffleBlob::FILE_ONLY);
    }
    return record;
}

inline std::string ListReply(const std::vector<Listed> &blobs)
{
    ryx::quarn::ShuffleBlobListAndTaskInfo reply;
    reply.mStageCompleted = true;
    for (const auto &blob : blobs) {
        reply.mKeyList.push_back(std::to_string(blob.id));
        reply.mValueList.push_back(SerializedBytes(*ListedRecord(blob)));
    }
    return SerializedBytes(reply);
}

// Node A's tree and daemon, node B, the leader and the executor (this
// process). The leader the daemon starts against is replaced, once the
// fixture blobs exist, by one scripted with their lists.
class TwoNodeRead {
public:
    ~TwoNodeRead()
    {
        EXPECT_TRUE(WaitFor([] { return CopyThreads() == 0; }, std::chrono::seconds(30)));
    }

    // "" when A, B and the executor are up and B is online at A, else what failed.
    std::string Start()
    {
        if (zk.Hosts().empty()) {
            return "ZooKeeper";
        }
        mZkHosts = std::make_unique<ScopedEnv>(kZkHostsVar, zk.Hosts());
        ShuffleHostOptions options;
        options.extraConf = conf;
        options.extraConf.push_back({"ryx.tuning.enabled", "false"});
        tree = std::make_unique<ShuffleHostTree>(options);
        std::error_code ec;
        std::filesystem::remove_all(FakeBmLibDir(tree->Path()), ec);
        if (InstallMfTree(tree->Path()).empty()) {
            return "lib/mf";
        }
        std::ofstream(tree->Path() + "/conf/mf.conf") << HostConf(kHostIpA, FreePortPair(), kIsolated);
        // The daemon's metadata engine asks for the leader's third worker group.
        if (!leader.Start(tree->mMetaPort, {"--net:worker.thread.groups=1,1,1"})) {
            return "leader";
        }
        daemon = std::make_unique<Daemon>(*tree, "shuffleService");
        if (!daemon->Started()) {
            return "node A: " + DaemonLog(tree->Path(), false);
        }
        // B joins the fabric under A's chroot: the daemon's session is the
        // case's own, below the server's "/case".
        b = std::make_unique<FabricHost>("nodeB", HostConf(kHostIpB, FreePortPair(), kIsolated));
        if (!b->Start(tree->mHosts)) {
            return "node B";
        }
        // B's swap side, without a descriptor socket of its own: A's
        // daemon serves the namespace's one.
        if (!swapDir.empty() && (b->Cmd("bmnofdsocket") != "0" || b->Cmd("bmswapengine " + swapDir) != "0")) {
            return "node B's swap side";
        }
        if (b->Cmd("bminit") != "0") {
            return "node B's objects";
        }
        std::string lib = InstallShuffleLib(tree->Path());
        if (lib.empty() || !api.Open(lib) ||
            api.ShuffleInitialize(tree->Path().c_str(), "24.0.0", "linux-x86_64", 1) != 0 ||
            api.RegisterShuffleApp(NS.c_str(), false, TOKEN.c_str(), &nodeA) != 0) {
            return "executor: " + std::string(api.handle != nullptr ? api.LastError() : dlerror());
        }
        if (!compressed) {
            api.ShuffleSetArg(0, "disable");
        }
        if (b->Cmd("online " + std::to_string(nodeA) + " 30000") != "1") {
            return "B never saw A online";
        }
        read = std::make_unique<ReadApi>(api.handle);
        bm = std::make_unique<BmApi>(api.handle);
        if (!read->Bound() || !bm->Bound() || b->Cmd("bmns " + NS + " " + writerToken) != "0") {
            return "namespace on B";
        }
        return "";
    }
    uint16_t NodeB() const { return static_cast<uint16_t>(b->Nid()); }

    // An object on node of CAPACITY bytes: a header saying header, then data.
    std::string Blob(uint16_t node, uint32_t header, const std::string &data)
    {
        char id[64] = {0};
        if (bm->Alloc(NS.c_str(), CAPACITY, 0, node, id, TOKEN.c_str()) != 0) {
            ADD_FAILURE() << "alloc on " << node << ": " << api.LastError();
            (void)b->Cmd("dumplog");
            return "";
        }
        std::string bytes(8, '\0');
        for (int i = 0; i < 4; ++i) {
            bytes[i] = static_cast<char>(header >> (24 - 8 * i));
        }
        bytes += data;
        if (bm->Write(id, 0, bytes.size(), bytes.data(), 0, NS.c_str(), TOKEN.c_str()) != 0) {
            ADD_FAILURE() << "write on " << node << ": " << api.LastError();
            return "";
        }
        return id;
    }

    // An object of B made by B's own writer (under B's namespace token), of
    // CAPACITY bytes: a header saying header, then data.
    std::string HostBlob(uint32_t header, const std::string &data)
    {
        auto made = b->Words("bmallocin " + NS + " " + std::to_string(CAPACITY));
        if (made.size() != 2 || made[0] != "0") {
            ADD_FAILURE() << "alloc at B";
            return "";
        }
        std::string bytes(8, '\0');
        for (int i = 0; i < 4; ++i) {
            bytes[i] = static_cast<char>(header >> (24 - 8 * i));
        }
        bytes += data;
        if (b->Cmd("bmput " + made[1] + " 0 " + ToHex(bytes)) != "0") {
            ADD_FAILURE() << "write at B";
            return "";
        }
        return made[1];
    }

    // The leader answers one list per bag, in order; from now on it serves
    // the executor (and the daemon).
    bool Lists(const std::vector<std::vector<Listed>> &bags, const std::vector<std::string> &scripts = {})
    {
        leader.Kill(SIGKILL);
        std::vector<std::string> args{"--net:worker.thread.groups=1,1,1"};
        args.insert(args.end(), scripts.begin(), scripts.end());
        for (const auto &bag : bags) {
            args.push_back(StubScript(ryx::common::BLOB_LIST_MARK_READING, 0, 0, ListReply(bag)));
        }
        return listing.Start(tree->mMetaPort, args);
    }

    // Reads until a status other than 1; the statuses seen.
    std::vector<int32_t> ReadAll(const char *sequence, std::vector<std::string> &got)
    {
        return read->ReadAll(sequence, got);
    }

    // Set before Start: A's further settings, B's swap directory (none when empty).
    std::vector<std::pair<std::string, std::string>> conf;
    std::string swapDir;
    bool compressed = false;
    // The token B's namespace is made with (the executor registers TOKEN at A).
    std::string writerToken = TOKEN;

    static constexpr const char *kIsolated = "ryx.quarn.server.isIsolated = true\n";
    NetnsZooKeeper zk;
    LogCapture logs{0, false};
    std::unique_ptr<ShuffleHostTree> tree;
    EngineStub leader;
    EngineStub listing;
    std::unique_ptr<Daemon> daemon;
    std::unique_ptr<FabricHost> b;
    ShuffleApi api;
    int32_t nodeA = -1;
    std::unique_ptr<ReadApi> read;
    std::unique_ptr<BmApi> bm;

private:
    std::unique_ptr<ScopedEnv> mZkHosts;
};

}  // namespace ryx::test::tworead
