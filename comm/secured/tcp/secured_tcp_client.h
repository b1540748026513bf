// TCP request client that checks the server's certificate chain against the
// CA and CRL of the security settings and, right after connecting, runs the
// "/AuthAuthen" exchange with a secured TCP server: Kerberos in both
// directions with authentication on, else a check that the server has it off
// too. Connect succeeds only after the exchange; the caller then sends its
// own requests on the same connection.
//
// One client belongs to one thread. It writes no log: failures return false
// and leave their text in the calling thread's mLastErrMsg.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "comm/secured/common/secured_api.h"
#include "comm/secured/common/secured_info_repo.h"
#include "comm/tcp/tcp_client.h"
#include "security/kerberos/client_authentication.h"

namespace ryx::rpc {

class SAFEWIRE_API SecuredTcpClient : public TcpClient {
public:
    // keytabDomain: where an encrypted keytab is decrypted; a client that
    // presents the server keytab names CRYPTOR_DOMAIN_SERVER_KEYTAB.
    SecuredTcpClient(const std::string &ip, uint16_t port, bool tls, bool authentication,
                     uint32_t keytabDomain = CRYPTOR_DOMAIN_CLIENT_KEYTAB);
    ~SecuredTcpClient() override;

    bool Connect() override;
    using TcpClient::Request;

    bool Initialize(const std::map<std::string, const std::string> &options);
    bool GetCaCertification(const std::string &kind, std::string &caPath, std::string &crlPath,
                            std::function<int(void *, const char *)> &verify);
    bool CheckServerAuthConfig();
    bool AuthProcess();

    static thread_local std::string mLastErrMsg;

protected:
    // During the exchange a reply is complete as a whole credential (it has
    // no end mark) or as a text ending in a NUL; otherwise the base's rule.
    bool IsResponseComplete(const std::string &content) const override;

private:
    // Sends one credential to "/AuthAuthen" with the result of Request in
    // result; false (and mLastErrMsg) when no request could be made.
    bool Exchange(const std::string &serialized, std::shared_ptr<TcpClientResponse> &response, int &result);

    bool mTlsSwitch;
    bool mAuthenticationSwitch;
    uint32_t mKeytabDomain;
    std::map<std::string, const std::string> mOptions;
    std::shared_ptr<ryx::security::ClientAuthentication> mClientAuthentication;
    std::shared_ptr<SecuredInfoRepo> mRepo;

    bool mInExchange = false;
};

}  // namespace ryx::rpc
