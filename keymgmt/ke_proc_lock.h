// The key manager's process lock as the programs of a tree configure it: one
// System V semaphore set per user, so a set another user made first (root's
// earlier run, say) never stands in the way of this user's key stores.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace ryx::keymgmt {

// The key stores are the owner's alone (0600), and so is their lock.
constexpr uint32_t PROC_LOCK_PERM = 0600;

// The set's key for processes of uid: one key per user, above the single key
// every user once shared (0x20161316), within the key manager's range.
uint32_t ProcLockKey(uid_t uid);
uint32_t ProcLockKey();  // for this process's effective uid

// Why the set on key refuses this process for perm: its key, owner, group
// and mode, and how an operator removes a stale one. "" when the set is
// missing (it is made on first use) or serves this process.
std::string ProcLockRefusal(uint32_t key, uint32_t perm);

}  // namespace ryx::keymgmt
