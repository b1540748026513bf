// The adapter instance and the session it opens, checks and closes.
#include "cluster/cluster_zk_adapter.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>

#include "cluster/zk_adapter_internal.h"
#include "common/util/env_helper.h"
#include "common/util/file_util.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"

namespace ryx::cluster {

// The process session's handle, read and written below only under mZKHandleLock; null means no
// session is open.
zhandle_t *g_ZKHandler = nullptr;
int32_t g_ZKRetryCount = 0;
// Whether the open session was set up with security; CurrentAcl uses it to pick the ACL for new
// nodes.
std::atomic<bool> g_ZKSecured{false};

// Defined before mInstance, so they outlive the adapter's destructor at exit.
std::recursive_mutex ClusterZKAdapter::mZKHandleLock;
std::mutex ClusterZKAdapter::mInstanceLock;
std::atomic<bool> ClusterZKAdapter::isRunning{true};
Ref<ClusterZKAdapter> ClusterZKAdapter::mInstance;

namespace {

// Texts handed to the session set-up. The client may keep pointers to the
// SASL texts for the life of the session, so they are replaced only by a
// set-up that follows a close.
struct SessionTexts {
    std::string principleName;
    std::string principleHostname;
    std::string strategy;
    std::string cert;
    std::string clientPrinciple;
    std::string clientKeytab;
    std::string ksfPrimary;
    std::string ksfStandby;
    std::string ksfBackup;
    bool inUse = false;
};
SessionTexts gSessionTexts;

// Creator: every right; anyone: read. The client's own constants for these
// are not exported by libzkglue.
constexpr int32_t PERM_READ = 1;
constexpr int32_t PERM_ALL = 0x1f;
// Two entries: all rights for the authenticated creator and read for everyone. The ACL struct
// takes non-const char pointers, hence writable arrays.
char gSchemeAuth[] = "auth";
char gIdEmpty[] = "";
char gSchemeWorld[] = "world";
char gIdAnyone[] = "anyone";
ACL gRestrictedEntries[] = {{PERM_ALL, {gSchemeAuth, gIdEmpty}}, {PERM_READ, {gSchemeWorld, gIdAnyone}}};
ACL_vector gRestrictedAcl = {2, gRestrictedEntries};

struct RoleKeys {
    const char *principle;
    const char *keytab;
    const char *certs;
    const char *ksfPrimary;
    const char *ksfStandby;
    const char *ksfBackup;
};
// Configuration keys for the client identity, certificates and key store paths, one set per role;
// ClusterZKAdapterInit picks one by mNodeRole.
constexpr RoleKeys SDK_KEYS = {"ryx.zookeeper.sdk.security.client.principle",
                               "ryx.zookeeper.sdk.security.client.keytab",
                               "ryx.zookeeper.sdk.security.certs",
                               "ryx.quarn.sdk.vyq.ksf.primary.path",
                               "ryx.quarn.sdk.vyq.ksf.standby.path",
                               "ryx.quarn.sdk.vyq.ksf.backup.path"};
constexpr RoleKeys DAEMON_KEYS = {
    "ryx.zookeeper.security.client.principle", "ryx.zookeeper.security.client.keytab", "ryx.zookeeper.security.certs",
    "ryx.quarn.vyq.ksf.primary.path",          "ryx.quarn.vyq.ksf.standby.path",       "ryx.quarn.vyq.ksf.backup.path"};

// Closes the session at exit before any static of the image is destroyed:
// registered after load, it runs ahead of their destructors, and a closed
// session delivers no watch event into a record already gone.
void CloseSessionAtExit()
{
    Ref<ClusterZKAdapter> adapter;
    {
        std::lock_guard<std::mutex> guard(ClusterZKAdapter::mInstanceLock);
        // Copied under mInstanceLock so the adapter stays referenced while it closes.
        adapter = ClusterZKAdapter::mInstance;
    }
    bool held;
    {
        std::lock_guard<std::recursive_mutex> guard(ClusterZKAdapter::mZKHandleLock);
        held = g_ZKHandler != nullptr;
    }
    // Nothing is closed when no adapter was created or the session is already gone, so an earlier
    // ClusterZKClose is not repeated.
    if (adapter != nullptr && held) {
        adapter->ClusterZKClose();
    }
}

}  // namespace

const ACL_vector *ClusterZKAdapter::NodeAcl(bool zkSecurity)
{
    // Without security, new nodes get the ZooKeeper client's open ACL.
    return zkSecurity ? &gRestrictedAcl : &ZOO_OPEN_ACL_UNSAFE;
}

const ACL_vector *CurrentAcl()
{
    // Acquire pairs with the release store in ClusterZKAdapterInit, so a thread that sees the flag
    // also sees the handle stored before it.
    return ClusterZKAdapter::NodeAcl(g_ZKSecured.load(std::memory_order_acquire));
}

void AuditZk(const char *operation, bool success)
{
    std::string pid = std::to_string(getpid());
    common::AuditGlog(pid.c_str(), operation, "zookeeper", success ? "SUCCESS" : "FAILED");
}

std::string ZkLastMessage()
{
    // A null message becomes an empty string so it can be streamed into a log line.
    const char *text = RyxZookeeperGetLastMessage();
    return text != nullptr ? text : "";
}

// Reads a base-10 int32 after leading white space and ignores text after the digits, so " 42x"
// gives 42. No digits, long overflow or a value outside int32 return false and leave value
// untouched.
bool ParseStatusNumber(const std::string &text, int32_t &value)
{
    size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])) != 0) {
        ++pos;
    }
    const char *start = text.c_str() + pos;
    char *end = nullptr;
    // Cleared first because strtol sets errno only on failure, so an ERANGE seen afterwards comes
    // from this call.
    errno = 0;
    long parsed = std::strtol(start, &end, 10);
    if (end == start || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) {
        return false;
    }
    value = static_cast<int32_t>(parsed);
    return true;
}

ClusterZKAdapter::ClusterZKAdapter(NodeRole role) : mNodeRole(role) {}

ClusterZKAdapter::~ClusterZKAdapter()
{
    bool held;
    {
        std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
        held = g_ZKHandler != nullptr;
    }
    // Closes only when a session is open; ClusterZKClose would otherwise log an error for the
    // empty handle.
    if (held) {
        ClusterZKClose();
    }
}

Ref<ClusterZKAdapter> ClusterZKAdapter::GetInstance(NodeRole role)
{
    std::lock_guard<std::mutex> guard(mInstanceLock);
    if (mInstance == nullptr) {
        // The role counts only on the first call; later calls get that same instance whatever role
        // they pass.
        mInstance = Ref<ClusterZKAdapter>(new (std::nothrow) ClusterZKAdapter(role));
        if (mInstance == nullptr) {
            RYX_LOG_ERROR("Unexpected nullptr value for "
                          << "mInstance");
        } else {
            // Registered only when the instance is created, so the exit hook is added a single
            // time.
            std::atexit(CloseSessionAtExit);
        }
    }
    return mInstance;
}

RyxResult ClusterZKAdapter::ClusterZKAdapterInit(int sessionTimeout)
{
    // Any role other than the two with key sets is refused before anything is read.
    if (mNodeRole != SDK && mNodeRole != DAEMON) {
        RYX_LOG_ERROR("Node role error." << static_cast<int32_t>(mNodeRole));
        return common::RYX_FAIL;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
        // An open session is reused: a second call, from either role, changes nothing and ignores
        // its timeout.
        if (g_ZKHandler != nullptr) {
            return common::RYX_OK;
        }
    }
    DoDlZooSetDebugLevel(1);
    mConf = common::Configuration::GetInstance();
    if (mConf == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mConf");
        return common::RYX_ERR_NULLPTR;
    }
    std::string url = mConf->GetString("ryx.zookeeper.server.url", "");
    int32_t connectTimeout = mConf->GetInt("ryx.zookeeper.connect.timeout", 0);
    bool keytabEncrypt = mConf->GetBool("ryx.zookeeper.security.isKeytabEncrypt", true);
    bool securityEnable = mConf->GetBool("ryx.zookeeper.security.enable", true);
    const RoleKeys &keys = mNodeRole == SDK ? SDK_KEYS : DAEMON_KEYS;
    SessionTexts &texts = gSessionTexts;
    // Texts the client may still point to are not overwritten; a set-up that follows a failed one
    // reuses the texts read then.
    if (!texts.inUse) {
        texts.principleName = mConf->GetString("ryx.zookeeper.security.principle.name", "");
        texts.principleHostname = mConf->GetString("ryx.zookeeper.security.principle.hostname", "");
        texts.strategy = mConf->GetString("ryx.zookeeper.security.strategy", "");
        texts.clientPrinciple = mConf->GetString(keys.principle, "");
        texts.clientKeytab = mConf->GetString(keys.keytab, "");
        texts.cert = mConf->GetString(keys.certs, "");
        texts.ksfPrimary = mConf->GetString(keys.ksfPrimary, "");
        texts.ksfStandby = mConf->GetString(keys.ksfStandby, "");
        texts.ksfBackup = mConf->GetString(keys.ksfBackup, "");
    }
    AuthParamsStuc auth{};
    // These c_str pointers stay valid because gSessionTexts outlives the call and does not change
    // while inUse is set.
    auth.principleName = texts.principleName.c_str();
    auth.principleHostname = texts.principleHostname.c_str();
    auth.strategy = texts.strategy.c_str();
    auth.cert = texts.cert.c_str();
    auth.enable = securityEnable;
    auth.clientPrinciple = texts.clientPrinciple.c_str();
    auth.clientKeytab = texts.clientKeytab.c_str();
    RyxZkConfParams conf{};
    conf.ksfPrimaryPath = texts.ksfPrimary.c_str();
    conf.ksfStandbyPath = texts.ksfStandby.c_str();
    conf.ksfBackupPath = texts.ksfBackup.c_str();
    conf.connectTimeout = connectTimeout;
    conf.isKeytabEncrypt = keytabEncrypt;

    // The client is given the directory of the installed libraries; if that cannot be resolved,
    // the set-up ends before any connection is tried.
    std::string libPath = GetRyxLibPath();
    if (libPath.empty()) {
        RYX_LOG_ERROR("Failed to get ryx lib path");
        return common::RYX_FAIL;
    }
    // From here the client may hold the texts, even when the set-up fails
    // and leaves a handle for a later call to adopt.
    texts.inUse = true;
    if (RyxZookeeperInit(url.c_str(), sessionTimeout, &auth, &conf, libPath.c_str()) < 0) {
        RYX_LOG_ERROR("Failed to connect to zookeeper server, zookeeper get error:" << ZkLastMessage());
        return common::RYX_FAIL;
    }
    std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
    // The handle is read from the process session under the lock, so other threads see either no
    // session or this one.
    g_ZKHandler = RyxGetZkHandle();
    if (g_ZKHandler == nullptr) {
        RYX_LOG_ERROR("zookeeper init failed");
        AuditZk("connect", false);
        return common::RYX_FAIL;
    }
    // Set only after the handle is stored, so CurrentAcl matches the session in use.
    g_ZKSecured.store(securityEnable, std::memory_order_release);
    AuditZk("connect", true);
    RYX_LOG_INFO("Successfully init zookeeper client, session timeout is: " << sessionTimeout);
    return common::RYX_OK;
}

RyxResult ClusterZKAdapter::ClusterZKCheckAvailable() const
{
    // The lock is held across the call, so ClusterZKClose cannot free the handle while the check
    // uses it.
    std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
    if (g_ZKHandler == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "g_ZKHandler");
        return common::RYX_ERR_NULLPTR;
    }
    int rc = DoDlZooExists(g_ZKHandler, mRootPath.c_str(), -1, nullptr);
    // Each client code maps to a result the caller can act on: two codes mean the session must be
    // recreated, the others that a later check may succeed.
    switch (rc) {
        case ZK_OK:
            return common::RYX_OK;
        case ZK_SSL_CONNECTION_ERROR:
            RYX_LOG_WARN("SSL connection error to ZK server, ret is: " << rc << ", try again to connect to server");
            return RYX_ERR_ZK_SSL;
        case ZK_INVALID_STATE:
            RYX_LOG_ERROR("Failed to connect to ZK server, client session expired, ret is: "
                          << rc << ", try to recreate the ZK client");
            return RYX_ERR_ZK_SESSION_EXPIRED;
        case ZK_BAD_ARGUMENTS:
            RYX_LOG_ERROR("Failed to connect to ZK server, client session expired with process in D state, ret is: "
                          << rc << ", try to recreate the ZK client");
            return RYX_ERR_ZK_SESSION_EXPIRED;
        case ZK_OPERATION_TIMEOUT:
            RYX_LOG_WARN("Unconnected to ZK server, ret is: " << rc << ", try again to connect to server");
            return RYX_ERR_ZK_TIMEOUT;
        case ZK_CONNECTION_LOSS:
            RYX_LOG_WARN("Connection loss for ZK server, ret is: " << rc << ", try again to connect to server");
            return RYX_ERR_ZK_CONNECTION_LOSS;
        default:
            RYX_LOG_ERROR("Other error in check ZK Cluster available, ret is: " << rc << ", zookeeper get error:"
                                                                                << ZkLastMessage());
            return RYX_ERR_ZK_OTHER;
    }
}

RyxResult ClusterZKAdapter::ClusterZKClose() const
{
    zhandle_t *taken = nullptr;
    {
        // The handle is taken and the global cleared under the lock, so concurrent callers see no
        // session and return early; the close itself runs after the lock is released.
        std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
        if (g_ZKHandler == nullptr) {
            RYX_LOG_ERROR("Unexpected nullptr value "
                          << "g_ZKHandler");
            return common::RYX_ERR_NULLPTR;
        }
        taken = g_ZKHandler;
        g_ZKHandler = nullptr;
        // Another image of the process may have closed the shared session
        // already; closing our copy again would free it twice.
        if (RyxGetZkHandle() != taken) {
            RYX_LOG_INFO("The zookeeper session of this adapter is no longer the process session, forget it");
            return common::RYX_OK;
        }
        RyxRemoveZkHandle();
        // Clearing inUse lets the next ClusterZKAdapterInit read the texts again.
        gSessionTexts.inUse = false;
    }
    // The handle is already forgotten, so even a failed close leaves this adapter without a
    // session.
    if (DoDlZookeeperClose(taken) != 0) {
        RYX_LOG_WARN("Failed to close zookeeper client, zookeeper get error:" << ZkLastMessage());
        return common::RYX_FAIL;
    }
    RYX_LOG_INFO("Cluster Adapter close ZK Client successfully");
    return common::RYX_OK;
}

RyxResult ClusterZKAdapter::ClusterZKMakeDir() const
{
    struct Step {
        const std::string &path;
        const char *operation;
        const char *failure;
    };
    // Parent before child: /meta must exist before /meta/election can be created under it.
    const Step steps[] = {
        {mMetaPath, "mkdir_meta", "Create /meta failed, ret: "},
        {mMetaElectionPath, "mkdir_election", "Create /meta/election failed, ret: "},
        {mMetaFollowerPath, "create_follower_path", "Create follower_info failed, ret: "},
    };
    std::lock_guard<std::recursive_mutex> guard(mZKHandleLock);
    if (g_ZKHandler == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "g_ZKHandler");
        return common::RYX_ERR_NULLPTR;
    }
    for (const auto &step : steps) {
        // Existing nodes count as success, so the call can be repeated.
        int rc = DoDlZooCreate(g_ZKHandler, step.path.c_str(), nullptr, -1, CurrentAcl(), 0, nullptr, 0);
        if (rc != ZK_OK && rc != ZK_NODE_EXISTS) {
            AuditZk(step.operation, false);
            RYX_LOG_ERROR(step.failure << rc << ", zookeeper get error:" << ZkLastMessage());
            return common::RYX_FAIL;
        }
    }
    return common::RYX_OK;
}

std::string ClusterZKAdapter::GetRyxLibPath()
{
    // Fetched once; if the helper is empty on the first call it stays empty and every call returns
    // the empty path.
    static Ref<common::EnvHelper> env = common::EnvHelper::GetInstance();
    if (env == nullptr) {
        return "";
    }
    // The path is built as <home>/quarn/<version>/<type>/lib/common/ and resolved by RealPath; an
    // empty result means it could not be resolved.
    std::string dir = env->mRyxHome + "/quarn/" + env->mRyxVersion + "/" + env->mRyxBinaryType + "/lib/common/";
    std::string resolved;
    if (common::FileUtil::RealPath(dir, resolved) != 0) {
        return "";
    }
    return resolved;
}

}  // namespace ryx::cluster
