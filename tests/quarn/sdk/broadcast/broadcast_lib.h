// The broadcast client library as a JVM process loads it: a copy of
// libryx_broadcast in an install tree of the case's own, opened by path,
// its exports bound by name; with the engine stubs and the fabric of the
// shuffle client cases as its peers.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "quarn/message/big_memory.h"
#include "quarn/message/broadcast/broadcast_block.h"
#include "quarn/message/broadcast/broadcast_var.h"
#include "quarn/sdk/shuffle/shuffle_peers.h"

namespace ryx::test {

struct BroadcastApi {
    uint32_t (*BroadcastInitialize)(const char *, const char *, const char *, uint32_t) = nullptr;
    uint32_t (*BroadcastUninitialize)() = nullptr;
    const char *(*BroadcastGetLastErrorMessage)() = nullptr;
    int (*RyxBroadcastVersion)() = nullptr;
    uint32_t (*RegisterBroadcastApp)(const char *, bool, const char *, bool *) = nullptr;
    uint32_t (*UnRegisterBroadcastApp)(const char *) = nullptr;
    uint32_t (*MarkBroadcastApplicationCompleted)(const char *) = nullptr;
    uint32_t (*HeartBeat)(const char *, int32_t, const char *, const char *, uint32_t) = nullptr;
    uint32_t (*CreateBroadcastVar)(const char *, uint32_t, uint32_t) = nullptr;
    uint32_t (*DeleteBroadcastVar)(const char *, uint32_t) = nullptr;
    uint32_t (*CreateBroadcastBlockBatch)(const char *, uint32_t, const uint64_t *, uint32_t) = nullptr;
    uint32_t (*FetchBroadcastBlockBatch)(const char *, uint32_t, uint64_t *) = nullptr;
    uint32_t (*ObtainBroadcastBlockAddr)(const char *, uint32_t, uint32_t, uint64_t *) = nullptr;
    uint32_t (*ReleaseBroadcastBlockAddr)(const char *, uint32_t, uint32_t, uint64_t) = nullptr;
    uint32_t (*GetRemoteNodeInfo)(const char *, std::vector<std::string> &, std::vector<std::string> &,
                                  std::vector<uint16_t> &, std::vector<std::string> &, bool) = nullptr;
    uint32_t (*CreateBroadcastBlockBatchRemote)(const char *, const char *, uint32_t, const uint64_t *, uint32_t,
                                                const char *, const char *, uint16_t,
                                                std::vector<std::string> &) = nullptr;
    uint32_t (*ReadRemoteBlock)(const char *, uint32_t, uint32_t, void *, const char *) = nullptr;
    uint32_t (*WriteRemoteBlock)(const char *, const char *, const void *, uint64_t, const char *) = nullptr;

    void *handle = nullptr;

    template <typename F>
    bool Bind(F &slot, const char *name)
    {
        slot = reinterpret_cast<F>(dlsym(handle, name));
        return slot != nullptr;
    }

    bool Open(const std::string &path)
    {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        return handle != nullptr && Bind(BroadcastInitialize, "BroadcastInitialize") &&
               Bind(BroadcastUninitialize, "BroadcastUninitialize") &&
               Bind(BroadcastGetLastErrorMessage, "BroadcastGetLastErrorMessage") &&
               Bind(RyxBroadcastVersion, "RyxBroadcastVersion") && Bind(RegisterBroadcastApp, "RegisterBroadcastApp") &&
               Bind(UnRegisterBroadcastApp, "UnRegisterBroadcastApp") &&
               Bind(MarkBroadcastApplicationCompleted, "MarkBroadcastApplicationCompleted") &&
               Bind(HeartBeat, "HeartBeat") && Bind(CreateBroadcastVar, "CreateBroadcastVar") &&
               Bind(DeleteBroadcastVar, "DeleteBroadcastVar") &&
               Bind(CreateBroadcastBlockBatch, "CreateBroadcastBlockBatch") &&
               Bind(FetchBroadcastBlockBatch, "FetchBroadcastBlockBatch") &&
               Bind(ObtainBroadcastBlockAddr, "ObtainBroadcastBlockAddr") &&
               Bind(ReleaseBroadcastBlockAddr, "ReleaseBroadcastBlockAddr") &&
               Bind(GetRemoteNodeInfo, "GetRemoteNodeInfo") &&
               Bind(CreateBroadcastBlockBatchRemote, "CreateBroadcastBlockBatchRemote") &&
               Bind(ReadRemoteBlock, "ReadRemoteBlock") && Bind(WriteRemoteBlock, "WriteRemoteBlock");
    }

    std::string LastError() const
    {
        const char *text = BroadcastGetLastErrorMessage();
        return text == nullptr ? "<none>" : text;
    }
};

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

}  // namespace ryx::test
