/*
 * Picks a user's process-lock key and, when the semaphore set on a key refuses this process,
 * builds a message for the log. ProcLockKey spreads uids over the keys from FIRST_KEY to
 * KE_SEM_KEY_MAX. ProcLockRefusal first probes the set with semget, and only on EACCES does it
 * read owner and mode from /proc/sysvipc/sem and turn the ids into names.
 */
#include "keymgmt/ke_proc_lock.h"

#include <grp.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "keymgmt/ke_api.h"

namespace ryx::keymgmt {
namespace {

constexpr uint32_t FIRST_KEY = 0x20161317;
constexpr uint32_t KEY_COUNT = KE_SEM_KEY_MAX - FIRST_KEY + 1;

std::string Hex(uint32_t key)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", key);
    return text;
}

// Gives "uid 1000 (name)", or just "uid 1000" when the lookup fails or the entry does not fit in
// the buffer.
std::string UserName(uid_t uid)
{
    struct passwd pw {};
    struct passwd *found = nullptr;
    char buffer[1024];
    std::string text = "uid " + std::to_string(uid);
    if (getpwuid_r(uid, &pw, buffer, sizeof(buffer), &found) == 0 && found != nullptr) {
        text += std::string(" (") + found->pw_name + ")";
    }
    return text;
}

std::string GroupName(gid_t gid)
{
    struct group gr {};
    struct group *found = nullptr;
    char buffer[1024];
    std::string text = "gid " + std::to_string(gid);
    if (getgrgid_r(gid, &gr, buffer, sizeof(buffer), &found) == 0 && found != nullptr) {
        text += std::string(" (") + found->gr_name + ")";
    }
    return text;
}

// Owner, group and mode of the set on key. IPC_STAT needs the read right the
// set may deny us; the kernel's table lists every set to everyone.
bool SetOwner(uint32_t key, uid_t &uid, gid_t &gid, unsigned &mode)
{
    std::ifstream table("/proc/sysvipc/sem");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream row(line);
        long long rowKey = 0;
        long long id = 0;
        unsigned nsems = 0;
        // The columns read are key, id, mode in octal, set size, owner uid and gid. A row that
        // fails to parse is skipped.
        row >> rowKey >> id >> std::oct >> mode >> std::dec >> nsems >> uid >> gid;
        if (row && static_cast<uint32_t>(rowKey) == key) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Wraps uids at KEY_COUNT: uid 0 maps to FIRST_KEY, and two uids KEY_COUNT apart share a key.
uint32_t ProcLockKey(uid_t uid)
{
    return FIRST_KEY + static_cast<uint32_t>(uid % KEY_COUNT);
}

uint32_t ProcLockKey()
{
    return ProcLockKey(geteuid());
}

std::string ProcLockRefusal(uint32_t key, uint32_t perm)
{
    // A set size of 0 only looks the set up. Any result but EACCES, a missing set included, means
    // there is nothing to explain.
    if (semget(static_cast<key_t>(key), 0, static_cast<int>(perm)) >= 0 || errno != EACCES) {
        return "";
    }
    std::string text = "the key manager's process lock, System V semaphore key " + Hex(key);
    uid_t uid = 0;
    gid_t gid = 0;
    unsigned mode = 0;
    if (SetOwner(key, uid, gid, mode)) {
        char octal[8];
        std::snprintf(octal, sizeof(octal), "%04o", mode & 0777);
        text += " (owner " + UserName(uid) + ", group " + GroupName(gid) + ", mode " + octal + ")";
    }
    return text + ", refuses " + UserName(geteuid()) + "; a set no process uses any more is removed with ipcrm -S " +
           Hex(key) + " (ipcs -s lists the sets)";
}

}  // namespace ryx::keymgmt
