// Client of the shuffle metadata leader. Every call goes through
// SendAndWaitReply, which first points the pool at the leader record's
// address, then sends with up to 4 tries on a transfer time-out or broken
// connection, sleeping 5 s times the failed tries after each failure and
// asking the own node's shuffle server for the leader again.
//
// Locks, in this order and each released before the next: mLeaderMutex, the
// leader record's lock, the pool's mutex. No lock is held across a send, a
// sleep or a leader query. gShuffleMetaRPCEngine is the last engine made.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "cluster/meta_node_info.h"
#include "common/rpc/rpc_engine_pool.h"
#include "common/util/configuration.h"
#include "quarn/rpc/shuffle_server_rpc_engine.h"

namespace ryx::quarn {

class ShuffleMetaRPCEngine : public common::RPCEngineBase {
public:
    ShuffleMetaRPCEngine(int64_t timeout, bool isSdk, common::Ref<ShuffleServerRPCEngine> serverEngine)
        : mTimeout(timeout), mIsSdk(isSdk), mServerEngine(std::move(serverEngine))
    {}
    ~ShuffleMetaRPCEngine() override;

    static common::Ref<ShuffleMetaRPCEngine> CreateInstance(int64_t timeout, bool isSdk,
                                                            common::Ref<ShuffleServerRPCEngine> serverEngine);

    // Takes configuration and leader record, finds the leader, builds the pool.
    common::RyxResult Initialize();
    // Builds parameters and pool towards address and opens the pool.
    common::RyxResult InitializeEnginePool(const std::string &address);
    // Adds the connection's security options, keeping keys already present.
    void GetSecurityConf(std::map<std::string, std::string> &options, const std::string &serverHost);
    // Asks the own shuffle server for the leader; 0 at once without one.
    common::RyxResult ShuffleMetaLeaderInfoGet();
    // Points the pool at the leader record's address when it moved.
    common::RyxResult RefreshMasterNodeInfo();
    common::RyxResult SendAndWaitReply(uint16_t opcode, const common::Ref<common::BaseMessage> &request,
                                       const common::Ref<common::BaseMessage> &reply);
    common::RyxResult HeartBeat(const std::string &appName, uint8_t processType, const std::string &processName,
                                const std::string &content, bool flag);

    uint16_t mPoolSize = 1;
    int64_t mTimeout;
    common::Ref<common::MetaNodeInfo> mMetaNodeInfo;
    std::mutex mLeaderMutex;
    std::string mLeaderIp;
    common::Ref<common::Configuration> mConf;
    bool mEnableTLS = false;
    bool mEnableAuth = false;
    uint16_t mPort = 0;
    bool mIsSdk;
    uint16_t mWorkerGroupIndex = 0;

    static inline common::Ref<ShuffleMetaRPCEngine> gShuffleMetaRPCEngine;
    // Sleeps between tries; replaceable so tests need not wait 30 s.
    static inline void (*mRetrySleep)(uint32_t seconds) = nullptr;

private:
    common::Ref<ShuffleServerRPCEngine> ServerEngine();
    void SetServerEngine(const common::Ref<ShuffleServerRPCEngine> &engine);

    // Guards mServerEngine only: leader queries of several threads replace it.
    std::mutex mServerEngineMutex;
    common::Ref<ShuffleServerRPCEngine> mServerEngine;
};

}  // namespace ryx::quarn
