// The client's descriptor table and its fetch over "/fd.socket".
#include "memfabric/client/src/rmem/bm_client_fd_table.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "memfabric/client/src/rmem/bm_client_log.h"

namespace {

constexpr const char *FD_SOCKET_NAME = "/fd.socket";
constexpr uint32_t FD_FILLER_LEN = 256;
constexpr uint32_t FD_CTL_MAX_BYTES = 4080;
constexpr unsigned FETCH_BUSY_PAUSE_S = 1;

struct FdEntry {
    uint32_t id;
    uint32_t serverFd;
};
static_assert(sizeof(FdEntry) == 8, "descriptor table entry");

// Every slot starts empty (-1), the global table too: a zeroed slot would
// name descriptor 0, which the first refresh would then close under
// whoever owns it.
struct FdSlots {
    int32_t fds[BM_CLIENT_FD_MAX];
    constexpr FdSlots() : fds{}
    {
        for (auto &fd : fds) {
            fd = -1;
        }
    }
};

struct FdTable {
    std::atomic<uint64_t> updating{0};
    uint64_t count = 0;
    FdSlots slots;
    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
};
FdTable gTable;

// The key the fabric gave this process; a forked child has none of its own.
struct HolderKey {
    std::atomic<uint64_t> key{0};
    std::atomic<pid_t> owner{0};
};
HolderKey gKey;

void CloseSlots(const FdSlots &slots)
{
    for (int32_t fd : slots.fds) {
        if (fd >= 0) {
            (void)close(fd);
        }
    }
}

void CloseAll(const int32_t *fds, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (fds[i] >= 0) {
            (void)close(fds[i]);
        }
    }
}

// Installs the new slots and closes the old descriptors once no reader can
// still be using them (readers hold the read lock until their system call
// is done).
void SwapInSlots(const FdSlots &fresh, uint64_t count)
{
    FdSlots old;
    (void)pthread_rwlock_wrlock(&gTable.lock);
    old = gTable.slots;
    gTable.slots = fresh;
    gTable.count = count;
    (void)pthread_rwlock_unlock(&gTable.lock);
    CloseSlots(old);
}

int MemClientConnect(int *sockOut)
{
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        MC_LOG("Failed to create socket.");
        return -1;
    }
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    addr.sun_path[0] = '\0';
    (void)memcpy(addr.sun_path + 1, FD_SOCKET_NAME, strlen(FD_SOCKET_NAME));
    auto addrLen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(FD_SOCKET_NAME));
    if (connect(sock, reinterpret_cast<struct sockaddr *>(&addr), addrLen) != 0) {
        MC_LOG("Failed to connect to socket, path(%s).", FD_SOCKET_NAME);
        (void)close(sock);
        return -1;
    }
    // An abstract name carries no permissions: any local process could have
    // bound it first. Take descriptors only from a peer of our own group,
    // the rule the fabric applies to its clients.
    struct ucred cred {};
    cred.gid = static_cast<gid_t>(-1);
    socklen_t len = sizeof(cred);
    gid_t own = getegid();
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred) || cred.gid != own) {
        MC_LOG("Fd socket peer check failed, pid(%d) gid(%u) expected(%u).", static_cast<int>(cred.pid),
               static_cast<unsigned>(cred.gid), static_cast<unsigned>(own));
        (void)close(sock);
        return -1;
    }
    *sockOut = sock;
    return 0;
}

// 0 with all length bytes read, 1 when the peer closed first, -1 on error.
int MemClientFdRecvIoBuff(int sock, void *buffer, size_t length)
{
    auto *at = static_cast<char *>(buffer);
    size_t got = 0;
    while (got < length) {
        ssize_t n = recv(sock, at + got, length - got, MSG_WAITALL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            MC_LOG("Failed to recv message, errno(%s).", strerror(errno));
            return -1;
        }
        if (n == 0) {
            return 1;
        }
        got += static_cast<size_t>(n);
    }
    return 0;
}

// Receives the filler message and its n descriptors into fds. 0 or -1; on
// -1 no received descriptor stays open.
int MemClientFdRecvCtlBuff(int sock, uint32_t n, int32_t *fds)
{
    uint32_t bytes = n * static_cast<uint32_t>(sizeof(int32_t));
    if (bytes > FD_CTL_MAX_BYTES) {
        MC_LOG("The Param is invalid, inLen(%u).", bytes);
        return -1;
    }
    size_t ctlSize = CMSG_SPACE(bytes);
    void *ctlBuf = calloc(1, ctlSize);
    if (ctlBuf == nullptr) {
        MC_LOG("BM malloc ctlBuf failed.");
        return -1;
    }
    char data[FD_FILLER_LEN] = {0};
    struct iovec iov {
        data, sizeof(data)
    };
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctlBuf;
    msg.msg_controllen = ctlSize;
    ssize_t got;
    do {
        got = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        MC_LOG("Failed to recv message, errno(%s).", strerror(errno));
        free(ctlBuf);
        return -1;
    }
    struct cmsghdr *cmsg = msg.msg_controllen < sizeof(struct cmsghdr) ? nullptr : CMSG_FIRSTHDR(&msg);
    if (cmsg == nullptr || cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) {
        MC_LOG("cmsg is NULL.");
        free(ctlBuf);
        return -1;
    }
    // The buffer is rounded up to 8 bytes, so one descriptor more than asked
    // for may arrive; fewer or more would pair ids with the wrong files.
    uint32_t passed = 0;
    if (cmsg->cmsg_len >= CMSG_LEN(0)) {
        passed = static_cast<uint32_t>((cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int32_t));
    }
    const auto *passedFds = reinterpret_cast<const int32_t *>(CMSG_DATA(cmsg));
    if (passed != n) {
        MC_LOG("Invalid num(%u).", passed);
        for (uint32_t i = 0; i < passed; ++i) {
            int32_t fd;
            (void)memcpy(&fd, passedFds + i, sizeof(fd));
            (void)close(fd);
        }
        free(ctlBuf);
        return -1;
    }
    (void)memcpy(fds, passedFds, static_cast<size_t>(n) * sizeof(int32_t));
    free(ctlBuf);
    return 0;
}

// Messages 2 and 3 and the swap; any failure leaves the table empty or as
// it was.
int MemClientFdTableUpdateHandleInner(int sock, uint32_t n)
{
    size_t tableLen = sizeof(uint32_t) + sizeof(FdEntry) * n;
    auto *table = static_cast<uint8_t *>(calloc(1, tableLen));
    auto *fds = static_cast<int32_t *>(calloc(n > 0 ? n : 1, sizeof(int32_t)));
    if (table == nullptr || fds == nullptr) {
        MC_LOG("Malloc failed.");
        free(table);
        free(fds);
        return -1;
    }
    int ret = MemClientFdRecvIoBuff(sock, table, tableLen);
    uint32_t again = 0;
    (void)memcpy(&again, table, sizeof(again));
    if (ret != 0) {
        MC_LOG("Read failed.");
    } else if (again > BM_CLIENT_FD_MAX) {
        MC_LOG("Invalid num(%u).", again);
        ret = -1;
    } else {
        ret = MemClientFdRecvCtlBuff(sock, n, fds);
        if (ret != 0) {
            MC_LOG("Read failed.");
        }
    }
    if (ret != 0) {
        free(table);
        free(fds);
        return ret;
    }
    FdSlots fresh;
    for (uint32_t i = 0; i < n; ++i) {
        FdEntry entry;
        (void)memcpy(&entry, table + sizeof(uint32_t) + sizeof(FdEntry) * i, sizeof(entry));
        if (entry.id >= BM_CLIENT_FD_MAX) {
            MC_LOG("Invalid fd id %u.", entry.id);
            CloseSlots(fresh);
            CloseAll(fds + i, n - i);
            SwapInSlots(FdSlots(), 0);
            free(table);
            free(fds);
            return -1;
        }
        if (fresh.fds[entry.id] >= 0) {
            (void)close(fresh.fds[entry.id]);
        }
        fresh.fds[entry.id] = fds[i];
    }
    SwapInSlots(fresh, n);
    free(table);
    free(fds);
    return 0;
}

// The key follows the descriptors; a fabric that sends none closes instead.
void ReadHolderKey(int sock)
{
    uint64_t key = 0;
    if (MemClientFdRecvIoBuff(sock, &key, sizeof(key)) == 0 && key != 0) {
        gKey.owner.store(getpid());
        gKey.key.store(key);
    }
}

}  // namespace

extern "C" uint64_t BmClientHolderKey(void)
{
    uint64_t key = gKey.key.load();
    return gKey.owner.load() == getpid() ? key : 0;
}

extern "C" int MemClientFdTableUpdateHandle(void)
{
    int sock = -1;
    if (MemClientConnect(&sock) != 0) {
        MC_LOG("Failed to connect.");
        return -1;
    }
    uint32_t count = 0xFFFFFFFFU;
    uint32_t got = 0;
    int ret = MemClientFdRecvIoBuff(sock, &got, sizeof(got));
    if (ret < 0) {
        MC_LOG("Read failed.");
        (void)close(sock);
        return -1;
    }
    if (ret == 0) {
        count = got;
    }
    if (count > BM_CLIENT_FD_MAX) {
        MC_LOG("Invalid num(%u).", count);
        (void)close(sock);
        return -1;
    }
    if (MemClientFdTableUpdateHandleInner(sock, count) == 0) {
        ReadHolderKey(sock);
    }
    (void)close(sock);
    return 0;
}

extern "C" int MemClientFdTableUpdateFd(void)
{
    uint64_t idle = 0;
    if (!gTable.updating.compare_exchange_strong(idle, 1)) {
        (void)sleep(FETCH_BUSY_PAUSE_S);
        return 0;
    }
    int ret = MemClientFdTableUpdateHandle();
    gTable.updating.store(0);
    return ret;
}

extern "C" void BM_ClientResetFdTable(void)
{
    SwapInSlots(FdSlots(), 0);
}

extern "C" void BM_ClientFdTableExit(void)
{
    BM_ClientResetFdTable();
}

extern "C" int BM_ClientFdTableInit(uint32_t flags)
{
    BM_ClientResetFdTable();
    gTable.updating.store(0);
    if ((flags & 1U) != 0) {
        return 0;
    }
    int ret = MemClientFdTableUpdateFd();
    if (ret != 0) {
        MC_LOG("Bm client fd table update failed.");
    }
    return ret;
}

extern "C" void BmClientFdTableReadLock(void)
{
    (void)pthread_rwlock_rdlock(&gTable.lock);
}

extern "C" void BmClientFdTableReadUnlock(void)
{
    (void)pthread_rwlock_unlock(&gTable.lock);
}

extern "C" int BM_ClientFdTableGetFd(uint32_t id, int32_t *fd)
{
    int32_t got = -1;
    if (id < BM_CLIENT_FD_MAX) {
        got = gTable.slots.fds[id];
        if (got < 0) {
            // The fetch takes the write lock: let ours go meanwhile.
            BmClientFdTableReadUnlock();
            if (MemClientFdTableUpdateFd() != 0) {
                MC_LOG("Bm client fd table update failed.");
            }
            BmClientFdTableReadLock();
            got = gTable.slots.fds[id];
        }
    }
    if (fd != nullptr) {
        *fd = got;
    }
    return got;
}

extern "C" uint64_t BmClientFdTableCount(void)
{
    BmClientFdTableReadLock();
    uint64_t count = gTable.count;
    BmClientFdTableReadUnlock();
    return count;
}
