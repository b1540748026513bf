// UCX RPC client that checks the server's certificate on the out-of-band
// channel (TLS), authenticates with Kerberos through one exchange under
// message id 1023 right after every connect and reconnect, and reconnects and
// authenticates again when a call fails on a broken connection.
//
// Use: construct, Initialize, Connect, then Call from any number of threads,
// each with its own context. Reconnects of one client run one at a time under
// its reconnect lock. Failures return false and leave their text in the
// calling thread's mLastErrorMessage.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "comm/fabrpc_lib/client.h"
#include "comm/secured/common/secured_api.h"
#include "comm/secured/common/secured_info_repo.h"
#include "comm/secured/common/transferable_credential.h"
#include "security/kerberos/client_authentication.h"

namespace ryx::rpc {

class SAFEWIRE_API SecuredClient : public Client {
public:
    SecuredClient(const std::string &ip, uint16_t port, const std::map<std::string, std::string> &options, bool tls,
                  bool authentication)
        : Client(ip, port, options), mTlsSwitch(tls), mAuthenticationEnabled(authentication)
    {}
    ~SecuredClient() override;

    bool Connect() override;
    bool Call(ClientContext *ctx, Message *request, Message *response, Callback *done) override;

    bool Initialize(const std::map<std::string, std::string> &options, long defaultTimeout);
    bool ReconnectAndAuth(ClientContext *ctx, bool force);
    bool AuthProcess();
    bool CheckServerAuthConfig();
    bool DeserializeServerRsp(TransferableCredential &credential, Message &reply);
    bool GetCaCertification(const std::string &name, std::string &caPath, std::string &crlPath,
                            std::function<int(void *, const char *)> &verify);

    // For the C entry points, which reset the attempts of a forced reconnect.
    void ResetReconnectTimes() { mReconnectTimes = 0; }
    int32_t MaxReconnectTimes() const { return mMaxReconnectTimes; }

    static thread_local std::string mLastErrorMessage;
    // Why this thread's last Initialize failed, worded for a library's
    // caller ("Failed to set up the client's security: ..."); empty when it
    // succeeded.
    static thread_local std::string mSetupFailure;

private:
    bool SetUp(const std::map<std::string, std::string> &options);
    // Sends the exchange's record; false with the context's status on failure.
    bool SendCredential(TransferableCredential &credential, Message &reply, int32_t &status);

    bool mTlsSwitch;
    bool mAuthenticationEnabled;
    int64_t mAuthTimeout = -1;
    std::mutex mReconnectLock;
    std::shared_ptr<ryx::security::ClientAuthentication> mAuthentication;
    std::shared_ptr<SecuredInfoRepo> mRepo;
};

}  // namespace ryx::rpc
