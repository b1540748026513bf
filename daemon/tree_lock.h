// At most one daemon per install tree: an exclusive lock on the RYX_HOME
// directory itself, taken before the daemon writes anything and held for
// the life of the process. Locking the directory makes no file, so a run
// as another user (root's first try) leaves nothing that refuses the next.
#pragma once

#include <string>

namespace ryx::daemon {

// Takes the lock: true when this process holds it; false with why in
// refusal (the running daemon's pid where the system shows it). A
// descriptor closed on exec holds it, so programs the daemon runs do not.
bool LockTree(const std::string &home, std::string &refusal);

}  // namespace ryx::daemon
