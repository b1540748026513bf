// The RDMA handler mode of the process, fixed by the first creating call:
// the library's own handlers (plain C interface) or the secured library's.
// Mixing the two interfaces in one process is refused. And the adapter from
// the C TLS callbacks to the function objects of Server and Client.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "comm/fabrpc_lib/cadapter/fabrpc_c.h"
#include "comm/fabrpc_lib/client.h"
#include "comm/fabrpc_lib/rdma.h"
#include "comm/fabrpc_lib/server.h"

namespace ryx::rpc {

using RdmaHandler = std::function<bool(Context *, std::vector<Buffer> *, uint64_t, Rkey *, Callback *)>;

// Copies of the installed handlers, for one transfer.
FABRPC_API RdmaHandler GetRdmaReadHandler();
FABRPC_API RdmaHandler GetRdmaWriteHandler();

class FABRPC_API TlsHandler {
public:
    // cert and key required; a null ca leaves client certificates unchecked.
    static bool ServerSetTlsCb(Server *server, RyxRpcTlsCaCallback ca, RyxRpcTlsCertCallback cert,
                               RyxRpcTlsKeyCallback key);
    // ca required; cert and key used only together.
    static bool ClientSetTlsCb(Client *client, RyxRpcTlsCaCallback ca, RyxRpcTlsCertCallback cert,
                               RyxRpcTlsKeyCallback key);
    static bool CaCallback(RyxRpcTlsCaCallback ca, std::string &caPath, std::string &crlPath,
                           std::function<int(void *, const char *)> &verify);
    static bool CertificationCallback(RyxRpcTlsCertCallback cert, std::string &certPath);
    static bool PrivateKeyCallback(RyxRpcTlsKeyCallback key, std::string &keyPath, void *&password, int &length,
                                   std::function<void(void *, int)> &erase);
    static void EraseCB(void (*erase)(char *), void *password, int length);
};

}  // namespace ryx::rpc

// First caller fixes the mode for the life of the process; false for the
// other mode (logged) or an empty handler (not logged, nothing fixed).
FABRPC_API bool RyxRpcSetRdmaHandler(const ryx::rpc::RdmaHandler &read, const ryx::rpc::RdmaHandler &write, bool plain);
