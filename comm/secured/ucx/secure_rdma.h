// RDMA handlers that the secured C entry points install in libfabrpc's C
// adapter: the plain transfer, and for a secured client whose connection
// broke, one reconnect with a new authentication exchange and one retry.
#pragma once

#include <cstdint>
#include <vector>

#include "comm/fabrpc_lib/rdma.h"
#include "comm/secured/common/secured_api.h"

namespace ryx::rpc {

class SAFEWIRE_API SecureRDMA {
public:
    static bool Write(Context *ctx, std::vector<Buffer> *local, uint64_t remoteAddr, Rkey *rkey, Callback *done);
    static bool Read(Context *ctx, std::vector<Buffer> *local, uint64_t remoteAddr, Rkey *rkey, Callback *done);
};

}  // namespace ryx::rpc
