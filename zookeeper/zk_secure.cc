// The secured branch of RyxZookeeperInit: Kerberos login, SASL, and a
// session created with its SASL parameters and given its TLS material at
// once. A session whose set-up did not complete is closed, never kept.
#include "zookeeper/zk_secure.h"

#include <stdlib.h>

#include <string>

#include "common/util/log_line.h"
#include "zookeeper/zk_internal.h"
#include "zookeeper/zk_security.h"
#include "zookeeper/zk_session_state.h"

using ryx::zk::AuditFailed;

namespace {

constexpr const char *kInitOperation = "RyxZookeeperInit";
constexpr int kSaslPluginPath = 0;

std::string EnvText(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

extern "C" ZKGLUE_API int SaslClientInit(zoo_sasl_params_t *saslParams)
{
    std::string home = EnvText("RYX_HOME");
    std::string version = EnvText("RYX_VERSION");
    std::string binaryType = EnvText("RYX_BINARY_TYPE");
    if (home.empty() || version.empty() || binaryType.empty()) {
        RYX_LOG_ERROR("The env parameters (RYX_HOME or RYX_VERSION or RYX_BINARY_TYPE) are null, Please check.");
        AuditFailed(kInitOperation, "sasl_set_path");
        return -1;
    }
    std::string dir = home + "/quarn/" + version + "/" + binaryType + "/lib/common/";
    if (SaslDlInitialize((dir + "libsasl2.so").c_str()) != 0) {
        return -1;
    }
    if (DoDlSaslSetPath(kSaslPluginPath, dir.c_str()) != 0) {
        RYX_LOG_ERROR("Sasl SaslSetPath failed.");
        AuditFailed(kInitOperation, "sasl_set_path");
        return -1;
    }
    if (DoDlSaslClientInit(saslParams != nullptr ? saslParams->callbacks : nullptr) != 0) {
        RYX_LOG_ERROR("Sasl SaslClientInit failed.");
        AuditFailed(kInitOperation, "sasl_client_init");
        return -1;
    }
    return 0;
}

namespace ryx::zk {

int SecureSessionSetUp(const char *hosts, int recvTimeout, AuthParamsStuc *authParams, RyxZkConfParams *confParams,
                       zoo_sasl_params_t *saslParams, ryx::security::KerberosContext &context)
{
    if (!KeyTabInitial(&context, authParams->clientPrinciple, authParams->clientKeytab, confParams)) {
        return -1;
    }
    SessionState &state = SessionState::Get();
    if (state.Handle() != nullptr) {
        if (state.SetUpCompleted()) {
            return 0;  // adopted: its own wait follows
        }
        RYX_LOG_ERROR("zookeeper init failed.");
        AuditFailed(kInitOperation, "ZookeeperInit");
        return -1;
    }
    AuthParamsSet(saslParams, authParams);
    zoo_sasl_params_t saslCopy = *saslParams;
    if (SaslClientInit(&saslCopy) != 0) {
        return -1;
    }
    // The TLS material is ready before the session exists, so its first
    // connection already carries it.
    zcert_t *record = nullptr;
    if (!PrepareZcert(authParams->cert, confParams, &record)) {
        return -1;
    }
    if (hosts == nullptr) {
        DiscardZcert(record);
        return 0;  // nothing to connect to: the caller reports the missing session
    }
    state.ClearConnected();
    zhandle_t *zh = DoDlZookeeperInitSasl(hosts, RyxZookeeperInitWatch, recvTimeout, nullptr, nullptr, 0,
                                          RyxZookeeperLogCallBack, &saslCopy);
    if (zh == nullptr && record == nullptr) {
        return 0;  // the caller reports the missing session
    }
    if (!AttachZcert(zh, record)) {
        if (zh != nullptr) {
            (void)DoDlZookeeperClose(zh);
        }
        return -1;
    }
    state.SetHandle(zh, true);
    return 0;
}

}  // namespace ryx::zk
