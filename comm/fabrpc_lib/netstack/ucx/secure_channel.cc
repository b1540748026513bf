/*
 * Keeps the process-wide SecureChannel provider in an atomic pointer, which SetSecureChannel
 * replaces or clears and GetSecureChannel reads, without a lock.
 */
#include "comm/fabrpc_lib/netstack/ucx/secure_channel.h"

#include <atomic>

namespace ryx::rpc {

namespace {
std::atomic<SecureChannel *> gSecureChannel{nullptr};
}

void SetSecureChannel(SecureChannel *channel)
{
    gSecureChannel.store(channel);
}

SecureChannel *GetSecureChannel()
{
    return gSecureChannel.load();
}

}  // namespace ryx::rpc
