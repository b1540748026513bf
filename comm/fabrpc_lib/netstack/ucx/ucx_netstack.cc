/*
 * Builds and runs the UCX side of the network stack: one process-wide UCP context shared by
 * reference count, a fixed set of workers, out-of-band listeners that hand accepted connections to
 * workers, and memory registration for RDMA. Init creates the context, then the workers, then
 * takes the event manager, undoing earlier steps when a later one fails. Servers accept through an
 * out-of-band connection whose header names a worker group, and clients connect the same way with
 * their own group index in the header. Before using workers, both paths call Reborn, which
 * rebuilds every worker when the health check's network version has changed.
 */
#include "comm/fabrpc_lib/netstack/ucx/ucx_netstack.h"

#include <ucs/config/parser.h>

#include <cstdlib>
#include <new>
#include <sstream>

#include "comm/fabrpc_lib/global.h"
#include "comm/fabrpc_lib/netstack/event_manager.h"
#include "comm/fabrpc_lib/netstack/health.h"
#include "comm/fabrpc_lib/netstack/ucx/secure_channel.h"
#include "comm/fabrpc_lib/netstack/ucx/ucx_connection.h"
#include "comm/fabrpc_lib/netstack/ucx/ucx_event_worker.h"
#include "common/util/log_line.h"

namespace ryx::rpc {

// Shared by every stack in the process; all three are read and changed only under mCtxMutex.
ucp_context_h UCXNetStack::m_context = nullptr;
int32_t UCXNetStack::mCtxRefCnt = 0;
std::mutex UCXNetStack::mCtxMutex;

namespace {
// Low four header bits carry the worker group; the header base sits in the nine bits above them.
constexpr uint16_t GROUP_MASK = 15;
constexpr uint16_t HEADER_BASE_MASK = 511;
constexpr unsigned HEADER_BASE_SHIFT = 4;

// Set with no overwrite, so a value the operator already exported always wins.
const std::pair<const char *, const char *> UCX_ENV_DEFAULTS[] = {
    {"UCX_USE_MT_MUTEX", "y"},
    {"UCX_IB_REG_METHODS", "direct"},
};

std::mutex gEnvMutex;
bool gEnvApplied = false;

// UCX warns, at its first worker, about UCX_ variables none of its option
// tables read. A default set here that this node's transports never read
// (UCX_IB_REG_METHODS without an InfiniBand device) is the library's own
// choice, not the operator's: read it once so that the warning names only
// variables the operator set.
void MarkRead(const char *name)
{
    // Stripped from the variable name below, because the parser adds the prefix back when it looks
    // the option up.
    static const char PREFIX[] = "UCX_";
    struct {
        char *value;
    } parsed{};
    // A one-field table, terminated by an empty entry, whose only field is the variable's name
    // without the prefix, read as a string into offset zero of parsed.
    ucs_config_field_t fields[] = {
        {name + sizeof(PREFIX) - 1, "", "", 0, UCS_CONFIG_TYPE_STRING},
        {},
    };
    // Only the read matters, so the parsed string is released at once.
    if (ucs_config_parser_fill_opts(&parsed, fields, PREFIX, nullptr, 1) == UCS_OK) {
        ucs_config_parser_release_opts(&parsed, fields);
    }
}

void ApplyEnvDefaults()
{
    // Runs once per process; later calls, even from other stacks, return at the check below.
    std::lock_guard<std::mutex> guard(gEnvMutex);
    if (gEnvApplied) {
        return;
    }
    gEnvApplied = true;
    std::ostringstream text;
    for (const auto &entry : UCX_ENV_DEFAULTS) {
        // Taken before setenv: only a variable this code sets itself is marked read, so an
        // operator's own unused variable still draws UCX's warning.
        bool own = getenv(entry.first) == nullptr;
        if (setenv(entry.first, entry.second, 0) != 0) {
            RYX_LOG_WARN("Failed to set env " << entry.first);
        } else if (own) {
            MarkRead(entry.first);
        }
    }
    // Logs the values in effect, whether they came from the operator or from the defaults.
    for (const auto &entry : UCX_ENV_DEFAULTS) {
        const char *value = getenv(entry.first);
        if (value == nullptr) {
            RYX_LOG_WARN("Failed to get env " << entry.first);
            continue;
        }
        text << entry.first << "=" << value << "; ";
    }
    RYX_LOG_INFO("UCX Environment Variable: " << text.str());
}
}  // namespace

// Called by UCX on each request it allocates; request_size below makes every request large enough
// to hold a UCXRequestData.
void UCXNetStack::UcpRequestInit(void *request)
{
    if (request == nullptr) {
        RYX_LOG_ERROR("Request is nullptr.");
        return;
    }
    auto *data = static_cast<UCXRequestData *>(request);
    data->flag.store(0);
    data->eventId = 0;
}

// The first caller creates the context and later callers only add a reference; on any failure the
// count is left unchanged, so no matching cleanup is owed.
bool UCXNetStack::InitUcpContext(const OptionMap &options)
{
    std::lock_guard<std::mutex> guard(mCtxMutex);
    if (m_context != nullptr) {
        ++mCtxRefCnt;
        return true;
    }
    ApplyEnvDefaults();
    ucp_config_t *config = nullptr;
    ucs_status_t status = ucp_config_read(nullptr, nullptr, &config);
    if (status != UCS_OK) {
        RYX_LOG_ERROR("Failed to read ucp config, " << ucs_status_string(status));
        return false;
    }
    for (const auto &option : options) {
        RYX_LOG_DEBUG("Set config key: " << option.first << ", value: " << option.second);
        // A key UCX rejects is only logged and the rest are still applied.
        status = ucp_config_modify(config, option.first.c_str(), option.second.c_str());
        if (status != UCS_OK) {
            RYX_LOG_WARN("Failed to set config key: " << option.first << ", value: " << option.second << ". "
                                                      << ucs_status_string(status));
        }
    }
    ucp_params_t params{};
    params.field_mask = UCP_PARAM_FIELD_FEATURES | UCP_PARAM_FIELD_REQUEST_SIZE | UCP_PARAM_FIELD_REQUEST_INIT |
                        UCP_PARAM_FIELD_MT_WORKERS_SHARED;
    params.features = UCP_FEATURE_TAG | UCP_FEATURE_RMA | UCP_FEATURE_WAKEUP | UCP_FEATURE_STREAM;
    params.request_size = sizeof(UCXRequestData);
    params.request_init = UcpRequestInit;
    // Several workers share this one context, each run by its own thread.
    params.mt_workers_shared = 1;
    status = ucp_init_version(1, 13, &params, config, &m_context);
    ucp_config_release(config);
    if (status != UCS_OK) {
        m_context = nullptr;
        RYX_LOG_ERROR("Failed to initialize ucp context, " << ucs_status_string(status));
        return false;
    }
    ++mCtxRefCnt;
    RYX_LOG_INFO("Success to initialize ucp context");
    return true;
}

// Pairs with each successful InitUcpContext; the call that drops the count from one to zero
// destroys the context. With two inits, the first cleanup leaves one, and the second calls
// ucp_cleanup.
void UCXNetStack::CleanupUcpContext()
{
    std::lock_guard<std::mutex> guard(mCtxMutex);
    if (mCtxRefCnt < 1) {
        RYX_LOG_ERROR("CleanupUcpContext() is executed too many times, please check code.");
        return;
    }
    if (mCtxRefCnt-- == 1) {
        if (m_context != nullptr) {
            ucp_cleanup(m_context);
        }
        m_context = nullptr;
        mCtxRefCnt = 0;
    }
}

UCXNetStack::~UCXNetStack()
{
    if (!mInited) {
        return;
    }
    // Swapped out under the lock so the listeners are stopped without holding mStackMutex.
    std::map<std::string, std::shared_ptr<UCXServer>> servers;
    {
        std::lock_guard<std::mutex> guard(mStackMutex);
        servers.swap(mServers);
    }
    for (auto &entry : servers) {
        // Cleared first so requests still arriving on accepted connections find no server.
        entry.second->mServer.store(nullptr);
        if (entry.second->mOobServer) {
            entry.second->mOobServer->Stop();
            entry.second->mOobServer.reset();
        }
    }
    // Workers go before the context they were created from.
    DestroyWorkers();
    CleanupUcpContext();
}

ucp_worker_h UCXNetStack::CreateUcpWorker()
{
    ucp_worker_params_t params{};
    params.field_mask = UCP_WORKER_PARAM_FIELD_THREAD_MODE;
    params.thread_mode = UCS_THREAD_MODE_MULTI;
    ucp_worker_h worker = nullptr;
    ucs_status_t status = ucp_worker_create(m_context, &params, &worker);
    if (status != UCS_OK) {
        RYX_LOG_ERROR("Failed to create ucp worker, " << ucs_status_string(status));
        return nullptr;
    }
    // The requested thread mode is checked because UCX can create a worker with a weaker one; the
    // worker is destroyed if it falls short.
    ucp_worker_attr_t attr{};
    attr.field_mask = UCP_WORKER_ATTR_FIELD_THREAD_MODE;
    status = ucp_worker_query(worker, &attr);
    if (status != UCS_OK) {
        RYX_LOG_ERROR("Failed to query attribution of ucp worker, " << ucs_status_string(status));
        ucp_worker_destroy(worker);
        return nullptr;
    }
    if (attr.thread_mode != UCS_THREAD_MODE_MULTI) {
        RYX_LOG_ERROR("Multithreading support is not enabled, please reconfigure UCX with --enable-mt.");
        ucp_worker_destroy(worker);
        return nullptr;
    }
    return worker;
}

bool UCXNetStack::CreateWorkers(const NetStackConfig &config)
{
    // A non-empty CPU set caps the count: eight threads with four CPUs listed make four workers.
    size_t count = config.mWorkerThreadNum;
    if (!config.mWorkerCpuSet.empty() && config.mWorkerCpuSet.size() < count) {
        count = config.mWorkerCpuSet.size();
    }
    if (count == 0) {
        RYX_LOG_ERROR("Invalid number of workers.");
        return false;
    }
    std::vector<UCXWorker *> made;
    // All or nothing: the first failure stops the loop, and the workers already made are stopped
    // and released below.
    for (size_t i = 0; i < count; ++i) {
        ucp_worker_h ucpWorker = CreateUcpWorker();
        if (ucpWorker == nullptr) {
            RYX_LOG_WARN("Failed to create worker " << i);
            break;
        }
        UCXWorker *worker = nullptr;
        if (mWorkMode == WORK_MODE_EVENT) {
            worker = new (std::nothrow) UCXEventWorker(ucpWorker);
        } else {
            worker = new (std::nothrow) UCXPollWorker(ucpWorker);
        }
        if (worker == nullptr) {
            ucp_worker_destroy(ucpWorker);
            break;
        }
        worker->mWorkerIndex = static_cast<uint16_t>(i);
        if (!worker->Start()) {
            RYX_LOG_ERROR("Failed to start worker " << i);
            worker->mStopped = true;
            delete worker;
            break;
        }
        // Binding is per index; an UNBOUND_CPU entry leaves that worker free, and a failed bind
        // only warns.
        if (!config.mWorkerCpuSet.empty() && config.mWorkerCpuSet[i] != NetStackConfig::UNBOUND_CPU) {
            if (!worker->BindTo(config.mWorkerCpuSet[i])) {
                RYX_LOG_WARN("Failed to bind worker " << i << " to cpu " << config.mWorkerCpuSet[i]);
            }
        }
        // The reference held by mWorkers, dropped with DecRef in DestroyWorkers or on a partial
        // failure below.
        worker->IncRef();
        made.push_back(worker);
    }
    if (made.size() == count) {
        std::lock_guard<std::mutex> guard(mWorkersMutex);
        mWorkers.swap(made);
        RYX_LOG_INFO("Success to create " << count << " workers.");
        return true;
    }
    for (auto *worker : made) {
        worker->Stop();
        worker->DecRef();
    }
    return false;
}

void UCXNetStack::DestroyWorkers()
{
    std::vector<UCXWorker *> old;
    {
        std::lock_guard<std::mutex> guard(mWorkersMutex);
        // Swapped out under the lock so stopping, which may wait on worker threads, runs without
        // mWorkersMutex.
        old.swap(mWorkers);
    }
    for (auto *worker : old) {
        worker->Stop();
        worker->DecRef();
    }
}

// A snapshot taken under the mutex, so callers index it without holding the lock while Reborn may
// replace the list.
std::vector<SharedReference<UCXWorker>> UCXNetStack::Workers()
{
    std::lock_guard<std::mutex> guard(mWorkersMutex);
    std::vector<SharedReference<UCXWorker>> workers;
    workers.reserve(mWorkers.size());
    for (auto *worker : mWorkers) {
        workers.emplace_back(worker);
    }
    return workers;
}

bool UCXNetStack::Init(NetStackWorkMode mode, const NetStackConfig &config, const OptionMap &options)
{
    std::lock_guard<std::mutex> guard(mStackMutex);
    if (mInited) {
        RYX_LOG_ERROR("NetStack is already initialized.");
        return false;
    }
    mConfig = config;
    mWorkMode = mode;
    // Recorded so that Reborn can tell later whether the network has changed since these workers
    // were made.
    mHealthVersion = Global::GetHealth()->GetIBCheck().GetVersion();
    if (!InitUcpContext(options)) {
        return false;
    }
    if (!CreateWorkers(config)) {
        CleanupUcpContext();
        return false;
    }
    mMemoryPool.Init();
    EventManager *eventManager = Global::GetEventManager();
    if (eventManager == nullptr || !eventManager->EnsureStarted()) {
        mEventManager = nullptr;
        DestroyWorkers();
        CleanupUcpContext();
        return false;
    }
    mEventManager = eventManager;
    mEventManager->SetCpuSet(config.mEventMgrCpuSet);
    mWorkerGroups = config.mWorkerGroups;
    // One round-robin counter per group, all starting at zero, consumed by Accept.
    mGroupNext.assign(mWorkerGroups.size(), 0);
    mPeerWorkerGroupIndex = config.mPeerWorkerGroupIndex;
    mRecvModeThreshold = config.mRecvModeThreshold;
    mInited = true;
    RYX_LOG_INFO("Success to initialize netstack ");
    return true;
}

// Returns whether workers exist for the current network: false while the network is down,
// otherwise rebuilding all workers first if the health version moved since they were made.
bool UCXNetStack::Reborn()
{
    IBCheck &check = Global::GetHealth()->GetIBCheck();
    if (!check.NetActive()) {
        return false;
    }
    // Serializes concurrent rebuilds; it is always taken before mStackMutex, so the two locks are
    // never acquired in the opposite order.
    std::lock_guard<std::mutex> reborn(mRebornMutex);
    uint64_t version = check.GetVersion();
    if (version == mHealthVersion) {
        return WorkerCount() != 0;
    }
    std::lock_guard<std::mutex> guard(mStackMutex);
    RYX_LOG_WARN("Network version changed from " << mHealthVersion << " to " << version << ", re-create the workers.");
    DestroyWorkers();
    if (!CreateWorkers(mConfig)) {
        RYX_LOG_ERROR("Failed to re-create the workers, try again at the next connection.");
        return false;
    }
    // Stored only once the workers exist, so a failure is retried.
    mHealthVersion = version;
    // Every caller blocked on mRebornMutex now sees the new version and takes the early return.
    return true;
}

size_t UCXNetStack::WorkerCount()
{
    std::lock_guard<std::mutex> guard(mWorkersMutex);
    return mWorkers.size();
}

bool UCXNetStack::AddServer(const ServerConfig &config)
{
    std::lock_guard<std::mutex> guard(mStackMutex);
    if (!mInited) {
        RYX_LOG_ERROR("NetStack is not initialized.");
        return false;
    }
    // Servers are keyed by ip:port, so adding the same address twice is refused.
    std::string key = config.mIp + ":" + std::to_string(config.mPort);
    if (mServers.count(key) != 0) {
        RYX_LOG_ERROR("Server " << key << " is already added.");
        return false;
    }
    const char *protocol = getenv("UCX_TLS");
    RYX_LOG_INFO("Server: " << key << " EnableSSL: " << (config.mTlsEnabled ? "true" : "false Use non-secure channels")
                            << " protocol: " << (protocol != nullptr ? protocol : ""));
    std::shared_ptr<UCXServer> record;
    try {
        record = std::make_shared<UCXServer>();
    } catch (...) {
        return false;
    }
    record->mServer.store(config.mServer);
    UCXServer *raw = record.get();
    // Captures the raw record, which the shared pointer held in mServers keeps alive until
    // RmServer or the destructor stops the listener.
    OOBServer::Handler handler = [this, raw](std::shared_ptr<OOBConnection> oob) { return Accept(raw, oob); };
    std::unique_ptr<OOBServer> listener;
    // TLS needs a secure channel; without one the server is refused rather than started without
    // encryption.
    if (config.mTlsEnabled) {
        SecureChannel *channel = GetSecureChannel();
        if (channel == nullptr) {
            RYX_LOG_ERROR("Server " << key << " asks for TLS, but no TLS channel is available.");
            return false;
        }
        listener = channel->MakeServer(config, handler, mEventManager);
    } else {
        listener.reset(new (std::nothrow) TCPServer(config.mIp, config.mPort, handler, mEventManager));
    }
    if (!listener) {
        return false;
    }
    // The server is recorded only after its listener has started, so a failure leaves mServers
    // unchanged.
    if (!listener->Start()) {
        RYX_LOG_ERROR("Failed to start oob server.");
        return false;
    }
    record->mOobServer = std::move(listener);
    mServers.emplace(key, record);
    RYX_LOG_INFO("Success to add server " << key);
    return true;
}

void UCXNetStack::RmServer(std::string ip, uint16_t port)
{
    std::shared_ptr<UCXServer> record;
    {
        std::lock_guard<std::mutex> guard(mStackMutex);
        if (!mInited) {
            RYX_LOG_ERROR("NetStack is not initialized.");
            return;
        }
        std::string key = ip + ":" + std::to_string(port);
        auto it = mServers.find(key);
        if (it == mServers.end()) {
            return;
        }
        // Taken out under the lock; stopping runs outside it.
        record = it->second;
        mServers.erase(it);
    }
    // Requests still arriving on accepted connections find no server and are drained.
    record->mServer.store(nullptr);
    if (record->mOobServer) {
        record->mOobServer->Stop();
        record->mOobServer.reset();
    }
    RYX_LOG_INFO("Success to remove server " << ip << ":" << port);
}

// Runs on the out-of-band listener for each accepted connection and picks the worker that will own
// it from the group named in the header.
bool UCXNetStack::Accept(UCXServer *server, std::shared_ptr<OOBConnection> oob)
{
    if (server == nullptr || !oob || !Reborn()) {
        return false;
    }
    // The client's peer group index, put into the header by Connect below.
    uint16_t group = oob->mHeader & GROUP_MASK;
    if (group >= mWorkerGroups.size()) {
        RYX_LOG_ERROR("Invalid worker group index " << group << " (which is bigger than " << mWorkerGroups.size()
                                                    << ") received from a connection with header " << oob->mHeader
                                                    << ", drop the connection");
        return false;
    }
    uint16_t turn = 0;
    {
        // Set-ups of several listeners can run at once.
        std::lock_guard<std::mutex> guard(mGroupMutex);  // set-ups of several listeners run at once
        turn = mGroupNext[group]++;
    }
    // Round robin within the group, offset by the sizes of the groups before it. With groups {2,
    // 3}, group 1 and turn 4, the pick is 4 % 3 + 2 = worker 3.
    size_t index = turn % mWorkerGroups[group];
    for (uint16_t g = 0; g < group; ++g) {
        index += mWorkerGroups[g];
    }
    auto workers = Workers();
    // Refused when the configured groups list more workers than exist.
    if (index >= workers.size()) {
        return false;
    }
    UCXWorker *worker = workers[index].Get();
    worker->mRecvModeThreshold = mRecvModeThreshold;
    RYX_LOG_DEBUG("Accepting connection on " << (server->mOobServer ? server->mOobServer->mAddress : ""));
    // Cleared so that any error code left after this call comes from this accept.
    GlobalError::mCode = 0;
    if (!worker->Accept(server, oob)) {
        RYX_LOG_ERROR("Failed to accept connection on worker " << index);
        return false;
    }
    return true;
}

UCXConnection *UCXNetStack::FindExistConn(const std::string &ip, uint16_t port)
{
    auto workers = Workers();
    if (workers.empty()) {
        return nullptr;
    }
    // Looks on the single worker mNextWorker points to, without advancing the counter.
    return workers[mNextWorker.load() % workers.size()].Get()->FindExistConn(ip, port);
}

UCXConnection *UCXNetStack::Connect(std::string ip, uint16_t port, const ClientConfig &config)
{
    {
        std::lock_guard<std::mutex> guard(mStackMutex);
        if (!mInited) {
            RYX_LOG_ERROR("NetStack is not initialized.");
            return nullptr;
        }
    }
    UCXConnection *existing = FindExistConn(ip, port);
    if (existing != nullptr) {
        // A reused connection must match the client's TLS setting; a mismatch drops the reference
        // FindExistConn gave and refuses.
        if (existing->NeedDecrypt() != config.mEnableSsl) {
            RYX_LOG_ERROR("The SSL's enabling status on server is different with client.");
            existing->DecRef();
            return nullptr;
        }
        RYX_LOG_DEBUG("Reuse connection " << static_cast<const void *>(existing));
        return existing;
    }
    std::shared_ptr<TCPClient> client;
    if (config.mEnableSsl) {
        SecureChannel *channel = GetSecureChannel();
        if (channel == nullptr) {
            RYX_LOG_ERROR("Client to " << ip << ":" << port << " asks for TLS, but no TLS channel is available.");
            return nullptr;
        }
        client = channel->MakeClient(ip, port, mEventManager, config);
    } else {
        try {
            client = std::make_shared<TCPClient>(ip, port, mEventManager);
        } catch (...) {
            client = nullptr;
        }
    }
    if (!client) {
        RYX_LOG_ERROR("Failed to create TCP client object, probably out of memory");
        return nullptr;
    }
    // Keeps the client's existing header bits and adds the header base in bits 4 to 12 and the
    // peer group in bits 0 to 3. Base 3 and group 2 add 3 << 4 | 2 = 50.
    client->mHeader = static_cast<uint16_t>(client->mHeader | ((mHeaderBase & HEADER_BASE_MASK) << HEADER_BASE_SHIFT) |
                                            (mPeerWorkerGroupIndex & GROUP_MASK));
    auto oob = client->Connect();
    if (!oob) {
        RYX_LOG_ERROR("Failed to connect to oob server " << ip << ":" << port);
        return nullptr;
    }
    UCXConnection *conn = ConnectInner(oob);
    if (conn == nullptr) {
        return nullptr;
    }
    client->DectecConnErr();
    return conn;
}

UCXConnection *UCXNetStack::ConnectInner(const std::shared_ptr<OOBConnection> &oob)
{
    if (!oob || !Reborn()) {
        return nullptr;
    }
    auto workers = Workers();
    if (workers.empty()) {
        return nullptr;
    }
    // Plain round robin over all workers; outgoing connections ignore the groups.
    uint32_t index = mNextWorker.fetch_add(1) % static_cast<uint32_t>(workers.size());
    RYX_LOG_DEBUG("Connecting to peer netstack.");
    GlobalError::mCode = 0;
    UCXConnection *conn = workers[index].Get()->Connect(oob);
    if (conn == nullptr) {
        RYX_LOG_ERROR("Failed to connect on worker " << index);
    }
    return conn;
}

MemoryRegion *UCXNetStack::RegMr(void *addr, uint64_t len, uint64_t access)
{
    if (addr == nullptr) {
        RYX_LOG_ERROR("Invalid arguments, address is nullptr");
        return nullptr;
    }
    ucp_mem_map_params_t params{};
    params.field_mask = UCP_MEM_MAP_PARAM_FIELD_ADDRESS | UCP_MEM_MAP_PARAM_FIELD_LENGTH | UCP_MEM_MAP_PARAM_FIELD_PROT;
    params.address = addr;
    params.length = len;
    params.prot = 0;
    // Access bits 0 to 3 pick these flags in order, and higher bits are ignored. Access 10 (bits 1
    // and 3) gives local write and remote write.
    const unsigned protections[] = {UCP_MEM_MAP_PROT_LOCAL_READ, UCP_MEM_MAP_PROT_LOCAL_WRITE,
                                    UCP_MEM_MAP_PROT_REMOTE_READ, UCP_MEM_MAP_PROT_REMOTE_WRITE};
    for (unsigned bit = 0; bit < 4; ++bit) {
        if ((access & (1ULL << bit)) != 0) {
            params.prot |= protections[bit];
        }
    }
    ucp_mem_h memh = nullptr;
    ucs_status_t status = ucp_mem_map(m_context, &params, &memh);
    if (status != UCS_OK) {
        RYX_LOG_ERROR("Failed to map memory, " << ucs_status_string(status));
        return nullptr;
    }
    void *rkeyBuf = nullptr;
    size_t rkeyLen = 0;
    status = ucp_rkey_pack(m_context, memh, &rkeyBuf, &rkeyLen);
    // A failed or empty pack undoes the mapping, so nothing stays registered without a region to
    // release it.
    if (status != UCS_OK || rkeyBuf == nullptr || rkeyLen == 0) {
        RYX_LOG_ERROR("Failed to get rkey, " << ucs_status_string(status));
        if (rkeyBuf != nullptr) {
            ucp_rkey_buffer_release(rkeyBuf);
        }
        ucp_mem_unmap(m_context, memh);
        return nullptr;
    }
    auto *region = new (std::nothrow) UCXMemoryRegion();
    if (region == nullptr) {
        ucp_rkey_buffer_release(rkeyBuf);
        ucp_mem_unmap(m_context, memh);
        return nullptr;
    }
    // The region owns both the packed key and the mapping, and gives them back only through
    // DeregMr.
    region->mRkeyBuf = rkeyBuf;
    region->mAddr = addr;
    region->mLen = len;
    region->mRkeyLen = rkeyLen;
    region->mMemh = memh;
    return region;
}

void UCXNetStack::DeregMr(MemoryRegion *mr)
{
    if (mr == nullptr) {
        return;
    }
    // Only regions made by RegMr are accepted; any other kind is logged and left alone.
    auto *region = dynamic_cast<UCXMemoryRegion *>(mr);
    if (region == nullptr) {
        RYX_LOG_ERROR("ucxMr is nullptr.");
        return;
    }
    ucp_rkey_buffer_release(region->mRkeyBuf);
    ucp_mem_unmap(m_context, region->mMemh);
    delete region;
}

}  // namespace ryx::rpc
