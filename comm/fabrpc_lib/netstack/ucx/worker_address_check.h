// Check of a peer's UCX worker address before any UCX call sees it.
//
// UCX trusts every length and version inside a packed worker address: an
// unknown version aborts the process, a wrong length reads past the bytes.
// The check walks the packed layout this UCX writes, field by field, within
// the received bytes. A tcp transport's addresses must hold what their own
// header says UCX reads; our own worker's address is the reference for the
// format version and for the address sizes of the other transports we share
// with the peer.
#pragma once

#include <cstdint>
#include <string>

#include "comm/fabrpc_lib/fabrpc_api.h"

namespace ryx::rpc {

// Empty when peer has the layout own has; otherwise what is wrong with it.
FABRPC_API std::string CheckWorkerAddress(const void *peer, uint64_t peerLen, const void *own, uint64_t ownLen);

}  // namespace ryx::rpc
