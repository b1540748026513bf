// The TLS provider of the network stack, installed when the library loads.
#include <new>

#include "comm/fabrpc_lib/netstack/ucx/secure_channel.h"
#include "comm/fabrpc_lib/security_layer/ssl_ucx_connection.h"
#include "comm/fabrpc_lib/security_layer/oob_ssl.h"
#include "common/util/log_line.h"

namespace ryx::rpc {

namespace {
// Builds the TLS out-of-band server and client and the encrypting UCX wrapper, and links a wrapper
// to its TLS connection.
class SslSecureChannel : public SecureChannel {
public:
    std::unique_ptr<OOBServer> MakeServer(const NetStack::ServerConfig &config, OOBServer::Handler handler,
                                          EventManager *eventManager) override
    {
        // nothrow new gives nullptr on allocation failure, which the unique_ptr passes on.
        return std::unique_ptr<OOBServer>(new (std::nothrow) SSLServer(config, std::move(handler), eventManager));
    }

    std::shared_ptr<TCPClient> MakeClient(const std::string &ip, uint16_t port, EventManager *eventManager,
                                          const NetStack::ClientConfig &config) override
    {
        try {
            // make_shared and the constructor may throw; any exception becomes nullptr.
            return std::make_shared<SSLClient>(ip, port, eventManager, config);
        } catch (...) {
            return nullptr;
        }
    }

    UCXConnection *WrapConnection(UCXConnection *plain) override { return new (std::nothrow) SSLUcxConnection(plain); }

    // Copies the wrapper's endpoint, peer, id and worker into the wrapped connection, which
    // carries the actual traffic. It then attaches the TLS connection whose secret ring supplies
    // the keys.
    bool BindChannel(UCXConnection *wrapper, const std::shared_ptr<OOBConnection> &oob) override
    {
        auto *secure = dynamic_cast<SSLUcxConnection *>(wrapper);
        auto ssl = std::dynamic_pointer_cast<SSLConnection>(oob);
        if (secure == nullptr || !ssl) {
            RYX_LOG_ERROR("Encrypted connection without its TLS channel.");
            return false;
        }
        UCXConnection *inner = secure->Inner();
        inner->mUcxServer = secure->mUcxServer;
        inner->mUcxServerHold = secure->mUcxServerHold;
        inner->mEp = secure->mEp;
        inner->mPeerIp = secure->mPeerIp;
        inner->mPeerPort = secure->mPeerPort;
        inner->SetId(secure->GetId());
        // Fails without a worker, or when the wrapped connection refuses it; the TLS link is then
        // not set.
        if (secure->mWorker == nullptr || !inner->SetWorker(secure->mWorker)) {
            return false;
        }
        // A wrapper with a UCX server is on the accepting side.
        secure->SetAccepting(secure->mUcxServer != nullptr);
        secure->SetSslConnection(ssl);
        return true;
    }
};

SslSecureChannel gChannel;

struct Installer {
    // Runs during static initialisation, so the provider is registered before any network stack
    // asks for it; the destructor unregisters it at unload.
    Installer() { SetSecureChannel(&gChannel); }
    ~Installer() { SetSecureChannel(nullptr); }
} gInstaller;
}  // namespace

}  // namespace ryx::rpc
