// Why a file the security start-up needs did not serve, as this process
// sees it: the cause lines that follow a failed start's own message.
#pragma once

#include <string>

namespace ryx::daemon {

// Why a key-store file cannot serve the key manager: missing, not reachable
// or readable by this process, open to others while owned by another user
// (the manager must make it 0600), or not a key store. "" when none shows.
std::string KeyStoreFault(const std::string &path);

// Why the key manager's process lock (the System V semaphore this user's
// cryptor and vyq_tool share) refuses this process; "" when it does not.
std::string KeyLockFault();

// Why a library path does not load; "" when it loads.
std::string LibraryFault(const std::string &path);

}  // namespace ryx::daemon
