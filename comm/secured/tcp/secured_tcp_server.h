// TCP request server with TLS material from the security settings, Kerberos
// authentication and whitelist authorization of its clients through the
// service "/AuthAuthen". With authentication on, every other service is
// served only on a connection whose last exchange succeeded.
//
// Use: construct, Initialize, AddService, Start, destroy. Initialize and
// Start run on the owner's thread; the TLS callbacks and the exchange run on
// the loop thread, one connection at a time. Every step is audited
// ("comm_tcp_server", operation, "server", outcome). Failures outside the
// exchange leave their text in the calling thread's mLastErrMsg; failures of
// the exchange are answered in the reply credential.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "comm/secured/common/secured_api.h"
#include "comm/secured/common/secured_info_repo.h"
#include "comm/secured/common/transferable_credential.h"
#include "comm/tcp/tcp_server.h"
#include "security/kerberos/server_authentication.h"
#include "security/whitelist/authorization.h"

namespace ryx::rpc {

// The key password eraser this server hands out: overwrites length bytes
// with zeros, frees nothing.
SAFEWIRE_API void CryptorEraseSensitiveDataSafelyTcp(void *buffer, int length);

class SAFEWIRE_API SecuredTcpServer : public TcpServer {
public:
    SecuredTcpServer(const std::string &serviceName, const std::string &ip, uint16_t port, bool tls,
                     bool authentication, bool authorization);
    ~SecuredTcpServer() override;

    bool Start() override;

    bool Initialize(const std::map<std::string, const std::string> &options);
    bool InitAuthentication();
    bool InitAuthorization();
    bool GetCertification(const std::string &kind, std::string &certPath);
    // password: a malloc buffer of this server, kept until the next call or
    // the server's end; the eraser only overwrites it.
    bool GetPrivateKey(const std::string &kind, std::string &keyPath, void *&password, int &length,
                       std::function<void(void *, int)> &eraser);
    void HandleAuthAuthen(std::string path, const std::shared_ptr<TcpContext> &context);
    // Replies itself and gives false unless the Kerberos exchange is to follow.
    bool CheckAuthConfig(const std::string &clientAuthenticationResult, const std::shared_ptr<TcpContext> &context);

    static thread_local std::string mLastErrMsg;

private:
    void ReplyCredential(TransferableCredential &credential, const std::shared_ptr<TcpContext> &context);
    bool AdmitRequest(const std::string &path, const std::shared_ptr<TcpContext> &context);
    void ReleaseKeyPassword();

    bool mTlsSwitch;
    bool mAuthenticationSwitch;
    bool mAuthorizationSwitch;
    std::shared_ptr<ryx::security::ServerAuthentication> mServerAuthentication;
    std::shared_ptr<ryx::security::Authorization> mAuthorization;
    std::shared_ptr<SecuredInfoRepo> mRepo;

    void *mKeyPassword = nullptr;  // the last password buffer handed out
    int mKeyPasswordLength = 0;
};

}  // namespace ryx::rpc
