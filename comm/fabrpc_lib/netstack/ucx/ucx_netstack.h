// The UCX network stack: the process-wide UCP context (shared by count),
// worker groups with their threads, the out-of-band listeners of the served
// addresses and the clients of outgoing connections, memory registration.
#pragma once

#include <ucp/api/ucp.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/fabrpc_lib/netstack/netstack.h"
#include "comm/fabrpc_lib/reference.h"
#include "comm/fabrpc_lib/netstack/ucx/oob_tcp.h"
#include "comm/fabrpc_lib/netstack/ucx/ucx_worker.h"

namespace ryx::rpc {

class UCXMemoryRegion : public MemoryRegion {
public:
    ucp_mem_h mMemh = nullptr;
};

class FABRPC_API UCXNetStack : public NetStack {
public:
    static constexpr uint16_t HEADER_BASE = 1;

    UCXNetStack() = default;
    ~UCXNetStack() override;
    bool Init(NetStackWorkMode mode, const NetStackConfig &config, const OptionMap &options) override;
    bool AddServer(const ServerConfig &config) override;
    void RmServer(std::string ip, uint16_t port) override;
    // The caller receives one reference on the connection.
    UCXConnection *Connect(std::string ip, uint16_t port, const ClientConfig &config) override;
    MemoryRegion *RegMr(void *addr, uint64_t len, uint64_t access) override;
    void DeregMr(MemoryRegion *mr) override;

    bool Accept(UCXServer *server, std::shared_ptr<OOBConnection> oob);
    UCXConnection *ConnectInner(const std::shared_ptr<OOBConnection> &oob);
    // One reference for the caller, or null.
    UCXConnection *FindExistConn(const std::string &ip, uint16_t port);
    // True when the stack has workers, re-creating them first when the
    // health version moved. A failed re-creation leaves no workers and is
    // tried again at the next call.
    bool Reborn();
    size_t WorkerCount();
    // Counted copy of the worker list: a concurrent Reborn may replace it.
    std::vector<SharedReference<UCXWorker>> Workers();

    static bool InitUcpContext(const OptionMap &options);
    static void CleanupUcpContext();
    static void UcpRequestInit(void *request);

private:
    ucp_worker_h CreateUcpWorker();
    bool CreateWorkers(const NetStackConfig &config);
    void DestroyWorkers();

    std::mutex mStackMutex;
    bool mInited = false;
    NetStackWorkMode mWorkMode = WORK_MODE_EVENT;
    std::atomic<uint32_t> mNextWorker{0};
    std::mutex mWorkersMutex;  // guards mWorkers only; never held while calling a worker
    std::vector<UCXWorker *> mWorkers;
    std::map<std::string, std::shared_ptr<UCXServer>> mServers;
    uint16_t mPeerWorkerGroupIndex = 0;
    uint16_t mHeaderBase = HEADER_BASE;
    uint64_t mRecvModeThreshold = 1048576;
    std::vector<uint16_t> mGroupNext;
    std::mutex mGroupMutex;
    std::vector<uint16_t> mWorkerGroups;
    NetStackConfig mConfig;
    std::mutex mRebornMutex;
    uint64_t mHealthVersion = 0;

    static ucp_context_h m_context;
    static int32_t mCtxRefCnt;
    static std::mutex mCtxMutex;
};

}  // namespace ryx::rpc
