// The one seam through which TLS enters the network stack: the choice of
// out-of-band listener and client for a TLS address, and the encrypting
// wrapper of a connection whose out-of-band connection reports EnableSSL.
// Until a provider is installed, TLS servers and clients fail; they never
// fall back to plain channels.
#pragma once

#include <memory>
#include <string>

#include "comm/fabrpc_lib/fabrpc_api.h"
#include "comm/fabrpc_lib/netstack/netstack.h"
#include "comm/fabrpc_lib/netstack/ucx/oob_tcp.h"

namespace ryx::rpc {

class UCXConnection;

class SecureChannel {
public:
    virtual ~SecureChannel() = default;
    // A started-later TLS listener for one server address; null on failure.
    virtual std::unique_ptr<OOBServer> MakeServer(const NetStack::ServerConfig &config, OOBServer::Handler handler,
                                                  EventManager *eventManager) = 0;
    // A TLS client for one server address; null on failure.
    virtual std::shared_ptr<TCPClient> MakeClient(const std::string &ip, uint16_t port, EventManager *eventManager,
                                                  const NetStack::ClientConfig &config) = 0;
    // The encrypting connection around a new plain one (which it takes over); null on failure.
    virtual UCXConnection *WrapConnection(UCXConnection *plain) = 0;
    // After the endpoint exists: hands the TLS channel to the wrapper and gives
    // the inner connection the wrapper's id, server record, endpoint, worker and peer.
    virtual bool BindChannel(UCXConnection *wrapper, const std::shared_ptr<OOBConnection> &oob) = 0;
};

// Installs the provider (not owned; lives until unload). Null removes it.
FABRPC_API void SetSecureChannel(SecureChannel *channel);
SecureChannel *GetSecureChannel();

}  // namespace ryx::rpc
