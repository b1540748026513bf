// The process's one ZooKeeper session: parameter check, binding, creation or
// adoption, the wait for the connected state, and hand-out.

#include <chrono>
#include <mutex>
#include <string>

#include "chkmem.h"
#include "common/util/log_line.h"
#include "security/kerberos/kerberos_authentication_api.h"
#include "security/kerberos/kerberos_context.h"
#include "zookeeper/zk_internal.h"
#include "zookeeper/zk_secure.h"
#include "zookeeper/zk_session_state.h"
#include "zookeeper/zkglue.h"

using ryx::security::KerberosAuthenticationAPI;
using ryx::security::KerberosContext;
using ryx::zk::AuditFailed;
using ryx::zk::SessionState;

namespace {

constexpr const char *kInitOperation = "RyxZookeeperInit";
constexpr const char *kSecurityKtName = "MEMORY:RYXSecurityKTName";
constexpr auto kConnectRound = std::chrono::seconds(1);

// Set-ups run one at a time, so two callers never create two sessions.
std::mutex gInitLock;

// The client's latest log line. Its threads replace it while callers read it,
// so readers get their own copy.
std::mutex gLastMessageLock;
std::string &LastMessage()
{
    static std::string *message = new std::string;  // outlives the client's threads
    return *message;
}

// Step 6: waits in rounds of at most one second for the current session to
// connect. True when it did.
bool WaitForConnection(int rounds)
{
    SessionState &state = SessionState::Get();
    if (state.Connected()) {
        return true;
    }
    for (int i = 1; i <= rounds; ++i) {
        RYX_LOG_INFO("Trying to connect zk server ...");
        if (state.WaitConnected(kConnectRound)) {
            return true;
        }
    }
    return state.Connected();
}

// The call's Kerberos context. Resetting the environment releases nothing,
// so the context is released here on every path; the cache it filled keeps
// the ticket SASL needs.
class CallKerberosContext {
public:
    CallKerberosContext() = default;
    CallKerberosContext(const CallKerberosContext &) = delete;
    CallKerberosContext &operator=(const CallKerberosContext &) = delete;
    ~CallKerberosContext() { (void)mContext.KerberosDestroyCCache(); }
    KerberosContext &Get() { return mContext; }

private:
    KerberosContext mContext;
};

// Step 7.
int FinishConnected(KerberosContext &context)
{
    int timeout = DoDlZoRecvTimeout(SessionState::Get().Handle());
    // Released first: a failed reset frees the library context under the
    // handles the context still holds.
    (void)context.KerberosDestroyCCache();
    {
        // Secured RPC set-ups resolve their names through the same variables.
        std::lock_guard<std::mutex> guard(KerberosAuthenticationAPI::SetupLock());
        (void)context.ResetEnv(kSecurityKtName);
    }
    RYX_LOG_INFO("Has connected to zookeeper server. session: " << timeout);
    return 0;
}

// Step 5: a plain session, unless one exists already.
void CreatePlainSession(const char *hosts, int recvTimeout)
{
    SessionState &state = SessionState::Get();
    if (state.Handle() != nullptr || hosts == nullptr) {
        return;  // adopted, or nothing to connect to: step 6 reports it
    }
    state.ClearConnected();
    zhandle_t *zh =
        DoDlZookeeperInit(hosts, RyxZookeeperInitWatch, recvTimeout, nullptr, nullptr, 0, RyxZookeeperLogCallBack);
    state.SetHandle(zh, zh != nullptr);
}

}  // namespace

extern "C" {

ZKGLUE_API bool ParaCheckAndInit(AuthParamsStuc *authParams, RyxZkConfParams *confParams, zoo_sasl_params_t *saslParams)
{
    if (authParams == nullptr || confParams == nullptr) {
        RYX_LOG_ERROR("Zk parameter check failed, but the input params authParams or confParams are null");
        return false;
    }
    if (!authParams->enable) {
        return true;
    }
    if (authParams->clientPrinciple == nullptr || authParams->clientKeytab == nullptr || authParams->cert == nullptr ||
        authParams->principleName == nullptr || authParams->principleHostname == nullptr ||
        authParams->strategy == nullptr || confParams->ksfPrimaryPath == nullptr ||
        confParams->ksfStandbyPath == nullptr || confParams->ksfBackupPath == nullptr) {
        RYX_LOG_ERROR(
            "Zk parameter check failed. Zk security switch is open , but some params in authParams or "
            "confParams are null");
        return false;
    }
    if (!CertAccess(authParams->cert)) {
        RYX_LOG_ERROR("Initialize saslParams failed in cert access");
        return false;
    }
    if (memset_s(saslParams, sizeof(*saslParams), 0, sizeof(*saslParams)) != 0) {
        RYX_LOG_ERROR("Initialize saslParams failed in ZkInit Processing");
        return false;
    }
    return true;
}

ZKGLUE_API void AuthParamsSet(zoo_sasl_params_t *saslParams, AuthParamsStuc *authParams)
{
    if (saslParams == nullptr || authParams == nullptr) {
        return;
    }
    saslParams->service = authParams->principleName;
    saslParams->host = authParams->principleHostname;
    saslParams->mechlist = authParams->strategy;
    saslParams->callbacks = nullptr;
}

ZKGLUE_API int RyxZookeeperInit(const char *hosts, int recvTimeout, AuthParamsStuc *authParams,
                                RyxZkConfParams *confParams, const char *libPath)
{
    std::lock_guard<std::mutex> guard(gInitLock);
    zoo_sasl_params_t saslParams{};
    if (!ParaCheckAndInit(authParams, confParams, &saslParams)) {
        return -1;
    }
    if (ZkMtDlInitialize(authParams->enable, libPath) != 0) {
        AuditFailed(kInitOperation, "ZkMtDlInitialize");
        return -1;
    }
    (void)DoDlZooSetDebugLevel(1);

    SessionState &state = SessionState::Get();
    CallKerberosContext context;
    if (authParams->enable) {
        if (ryx::zk::SecureSessionSetUp(hosts, recvTimeout, authParams, confParams, &saslParams, context.Get()) != 0) {
            return -1;
        }
    } else {
        CreatePlainSession(hosts, recvTimeout);
    }

    if (state.Handle() == nullptr) {
        RYX_LOG_ERROR("zookeeper init failed.");
        AuditFailed(kInitOperation, "ZookeeperInit");
        return -1;
    }
    // New and adopted sessions alike must have connected; a failed wait keeps
    // the session, which goes on trying in the client's threads.
    int rounds = confParams->connectTimeout;
    if (!WaitForConnection(rounds)) {
        RYX_LOG_ERROR("Failed to connect to zookeeper after <" << rounds << "s> retry");
        AuditFailed(kInitOperation, "ZookeeperInit");
        return -1;
    }
    return FinishConnected(context.Get());
}

ZKGLUE_API zhandle_t *RyxGetZkHandle(void)
{
    zhandle_t *zh = SessionState::Get().Handle();
    if (zh == nullptr) {
        RYX_LOG_ERROR("Ryx has not connect to zookeeper server before");
        AuditFailed("RyxGetZkHandle", "ZkHandle");
    }
    return zh;
}

ZKGLUE_API void RyxRemoveZkHandle(void)
{
    SessionState::Get().SetHandle(nullptr, false);
}

ZKGLUE_API const char *RyxZookeeperGetLastMessage(void)
{
    thread_local std::string copy;
    std::lock_guard<std::mutex> guard(gLastMessageLock);
    copy = LastMessage();
    return copy.c_str();
}

ZKGLUE_API void RyxZookeeperLogCallBack(const char *message)
{
    if (message == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(gLastMessageLock);
    LastMessage() = message;
}

ZKGLUE_API void RyxZookeeperInitWatch(zhandle_t *zh, int type, int state, const char *path, void *context)
{
    const char *shownPath = path != nullptr ? path : "";
    if (type == ZOO_CREATED_EVENT) {
        RYX_LOG_INFO("ZOO_CREATED_EVENT, path: " << shownPath);
    } else if (type == ZOO_DELETED_EVENT) {
        RYX_LOG_INFO("ZOO_DELETED_EVENT, path: " << shownPath);
    } else if (type == ZOO_CHANGED_EVENT) {
        RYX_LOG_INFO("ZOO_CHANGED_EVENT, path: " << shownPath);
    } else if (type == ZOO_CHILD_EVENT) {
        RYX_LOG_INFO("ZOO_CHILD_EVENT, path: " << shownPath);
    } else if (type == ZOO_SESSION_EVENT) {
        RYX_LOG_INFO("ZOO_SESSION_EVENT, path: " << shownPath << ", state: " << state);
        if (state == ZOO_CONNECTED_STATE) {
            SessionState::Get().MarkConnected(zh);
        } else {
            SessionState::Get().MarkNotConnected(zh);
        }
    } else {
        RYX_LOG_INFO("other, path: " << shownPath);
    }
}

}  // extern "C"
