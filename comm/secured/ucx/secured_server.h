// UCX RPC server with optional TLS on the out-of-band channel, Kerberos
// authentication of each client and whitelist authorization of the
// authenticated principal. Authentication and authorization run in one
// exchange under message id 1023 (SecuredService), which the secured client
// calls right after every connect. With authentication on, a connection is
// served only after its exchange succeeded.
//
// Use: construct, Initialize, AddService, Start. Initialize and Start run on
// the owner's thread; the TLS callbacks and the exchange on the framework's
// threads, several at once. Failures return false and leave their text in the
// calling thread's mLastErrorMessage.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "comm/fabrpc_lib/server.h"
#include "comm/secured/common/secured_api.h"
#include "comm/secured/common/secured_info_repo.h"
#include "comm/secured/common/transferable_credential.h"
#include "security/kerberos/server_authentication.h"
#include "security/whitelist/authorization.h"

namespace ryx::rpc {

constexpr MessageId SECURED_AUTH_MSG_ID = 1023;

// Wipes length bytes of a secret five times; frees nothing.
SAFEWIRE_API void CryptorEraseSensitiveDataSafely(void *buffer, int length);

class SAFEWIRE_API SecuredServer : public Server {
public:
    SecuredServer(const std::string &ip, uint16_t port, const std::map<std::string, std::string> &options, bool tls,
                  bool authentication, bool authorization)
        : Server(ip, port, options),
          mTlsSwitch(tls),
          mAuthenticationEnabled(authentication),
          mAuthorizationEnabled(authorization)
    {}
    ~SecuredServer() override;

    bool Start() override;

    bool Initialize(const std::map<std::string, std::string> &options);
    bool InitAuthentication();
    bool InitAuthorization();
    bool GetCertification(const std::string &name, std::string &certPath);
    bool GetPrivateKey(const std::string &name, std::string &keyPath, void *&password, int &passwordLength,
                       std::function<void(void *, int)> &erase);
    void HandleAuthAuth(const std::shared_ptr<ServerContext> &ctx, const std::shared_ptr<Message> &request);
    bool CheckAuthConfig(const std::shared_ptr<ServerContext> &ctx, const std::shared_ptr<Message> &request,
                         Message *reply);
    void AuthAuthProcess(const std::shared_ptr<ServerContext> &ctx, const std::shared_ptr<Message> &request,
                         Message *reply);
    void Reply(const std::shared_ptr<ServerContext> &ctx, Message *reply, TransferableCredential credential);

    static thread_local std::string mLastErrorMessage;

private:
    // With a CA configured, a client certificate is checked when presented.
    bool SetClientCertificateCheck();
    void ReplyText(const std::shared_ptr<ServerContext> &ctx, Message *reply, const std::string &text);
    void RefuseUnauthenticated(uint16_t msgId);

    bool mTlsSwitch;
    bool mAuthenticationEnabled;
    bool mAuthorizationEnabled;
    std::shared_ptr<ryx::security::ServerAuthentication> mAuthentication;
    std::shared_ptr<ryx::security::Authorization> mAuthorization;
    std::shared_ptr<SecuredInfoRepo> mRepo;
    // The TLS callbacks run on several set-up threads; the repository has no lock.
    std::mutex mRepoMutex;
    // From ServerAuth to the copy of its reply token and authenticated name.
    std::mutex mAuthMutex;
};

class SAFEWIRE_API SecuredService : public Service {
public:
    using Handler = std::function<void(const std::shared_ptr<ServerContext> &, const std::shared_ptr<Message> &)>;

    explicit SecuredService(Handler handler)
        : Service(PROCESS_MESSAGE, SECURED_AUTH_MSG_ID), mHandler(std::move(handler))
    {}
    ~SecuredService() override = default;

    void Process(std::shared_ptr<ServerContext> ctx, Message *request) override;
    using Service::Process;
    Message *NewRequest(std::vector<Buffer> &&bl) override;
    MessageId Id() const override { return static_cast<MessageId>(mId & 0x3FF); }

    Handler mHandler;
    uint16_t mId = SECURED_AUTH_MSG_ID;
};

}  // namespace ryx::rpc
