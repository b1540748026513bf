// The descriptor socket: start, accept loop, group check and the table sends.
#include "memfabric/platform/communication/trans_fd_socket.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <mutex>

#include "chkmem.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/common/mf_thread.h"
#include "memfabric/gtm/spa/lva/lva_hold.h"
#include "memfabric/platform/communication/trans_ipc_msg.h"
#include "ylog.h"

namespace {

// Length of the queue of pending connections handed to listen. The accept thread serves one
// connection at a time, so a burst of clients waits here.
constexpr int LISTEN_BACKLOG = 256;
// Pause after an accept failure other than EINTR or ECONNABORTED. It is converted to microseconds
// for MFUsleep: 100 * 1000 = 100000.
constexpr uint32_t ACCEPT_PAUSE_MS = 100;

std::mutex gStartLock;
// Guarded by gStartLock and set only after a successful start, so a failed start can be tried
// again by a later call.
bool gStarted = false;

// Sends the whole buffer, the control data (if any) with its first byte. A
// peer that went away must not raise SIGPIPE in the daemon.
int SendAll(int sock, const void *buffer, uint32_t length, void *control, size_t controlLen)
{
    // sendmsg wants a non-const iovec base, hence the cast; the bytes are only read. A zero length
    // still makes one sendmsg call.
    auto *at = static_cast<char *>(const_cast<void *>(buffer));
    uint32_t left = length;
    do {
        struct iovec iov {
            at, left
        };
        struct msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = controlLen;
        ssize_t sent = sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (sent < 0) {
            // Nothing went out, so the same chunk is retried with the control data still attached.
            if (errno == EINTR) {
                continue;
            }
            MF_LOG_ERR("Failed to send message, errno(%s).", strerror(errno));
            return -1;
        }
        // The descriptors travel with the first byte that was accepted, so they are dropped before
        // the rest is sent. For example, a 256-byte filler sent as 100 then 156 bytes carries
        // SCM_RIGHTS only on the first call; without this the peer would receive the descriptors
        // twice.
        control = nullptr;
        controlLen = 0;
        at += sent;
        left -= static_cast<uint32_t>(sent);
    } while (left > 0);
    return 0;
}

// For a connected socket this is the peer's credentials. For the listening socket Linux reports
// those in effect at listen(), that is, the daemon's own. A failed or short read returns false.
bool PeerGid(int sock, gid_t *gid)
{
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
        return false;
    }
    *gid = cred.gid;
    return true;
}

}  // namespace

extern "C" int SendIoBuff(int sock, const void *buffer, uint32_t length)
{
    return SendAll(sock, buffer, length, nullptr, 0);
}

extern "C" int SendCtlBuff(int sock, const int *fds, uint32_t bytes)
{
    // Counts bytes, not descriptors: 4080 / sizeof(int) = 1020 descriptors at most.
    if (bytes > MF_FD_CTL_MAX_BYTES) {
        MF_LOG_ERR("The Param is invalid, inLen(%u).", bytes);
        return -1;
    }
    // Ancillary data needs at least one data byte. A fixed 256-byte filler is always sent so the
    // receiver reads the same message size whatever the count.
    char filler[MF_FD_FILLER_LEN] = {0};
    if (bytes == 0) {
        return SendAll(sock, filler, sizeof(filler), nullptr, 0);
    }
    // CMSG_SPACE adds alignment padding and CMSG_LEN does not. For 3 descriptors (12 bytes) on
    // 64-bit Linux, CMSG_LEN is 28 and CMSG_SPACE is 32; calloc zeroes the padding.
    size_t ctlSize = CMSG_SPACE(bytes);
    void *ctlBuf = calloc(1, ctlSize);
    if (ctlBuf == nullptr) {
        MF_LOG_ERR("BM malloc ctlBuf failed.");
        return -1;
    }
    auto *cmsg = static_cast<struct cmsghdr *>(ctlBuf);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(bytes);
    (void)memcpy(CMSG_DATA(cmsg), fds, bytes);
    int ret = SendAll(sock, filler, sizeof(filler), ctlBuf, ctlSize);
    free(ctlBuf);
    return ret;
}

extern "C" int FdSendFdTableInner(int connection, const LvaMediaFdTable *table)
{
    // At least one int is allocated, so an empty table does not depend on malloc(0). It then
    // reaches SendCtlBuff with 0 bytes and sends the filler alone.
    int *fds = static_cast<int *>(malloc(sizeof(int) * (table->count > 0 ? table->count : 1)));
    if (fds == nullptr) {
        MF_LOG_ERR("Malloc failed.");
        return -1;
    }
    for (uint32_t i = 0; i < table->count; ++i) {
        fds[i] = static_cast<int>(table->pairs[i].fd);
    }
    // A table of more than 1020 entries exceeds MF_FD_CTL_MAX_BYTES, and SendCtlBuff returns -1.
    int ret = SendCtlBuff(connection, fds, table->count * static_cast<uint32_t>(sizeof(int)));
    free(fds);
    if (ret != 0) {
        MF_LOG_ERR("Send failed, ret(%d).", ret);
    }
    return ret;
}

extern "C" int FdSendFdTable(int connection)
{
    auto *table = static_cast<LvaMediaFdTable *>(malloc(sizeof(LvaMediaFdTable)));
    if (table == nullptr) {
        MF_LOG_ERR("Malloc failed.");
        return -1;
    }
    int ret = LvaMemMediaFdQuery(table);
    if (ret != 0) {
        MF_LOG_ERR("Fd table query failed, ret(%d).", ret);
        free(table);
        return -1;
    }
    // The count goes out first, then the table, which begins with the count again. For count 2 the
    // second send is 4 + 2 * sizeof(LvaMediaFdPair) bytes.
    ret = SendIoBuff(connection, &table->count, sizeof(table->count));
    if (ret == 0) {
        ret = SendIoBuff(connection, table,
                         static_cast<uint32_t>(sizeof(uint32_t) + sizeof(LvaMediaFdPair) * table->count));
    }
    if (ret != 0) {
        MF_LOG_ERR("Send failed, ret(%d).", ret);
        free(table);
        return ret;
    }
    // The descriptors come last, in table order, after both plain sends succeeded.
    ret = FdSendFdTableInner(connection, table);
    free(table);
    return ret;
}

extern "C" int FdIsInOneGroup(int listeningSocket, int connection)
{
    gid_t own = 0;
    gid_t peer = 0;
    // Either credential read failing means "not one group", so the caller refuses.
    if (!PeerGid(listeningSocket, &own) || !PeerGid(connection, &peer)) {
        return 0;
    }
    return own == peer ? 1 : 0;
}

extern "C" void FdServeConnection(int listeningSocket, int connection)
{
    // The peer maps the whole pool with these: the operator must be able to
    // see who did, and who was refused.
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    bool known = getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    // "pid %d uid %u gid %u" needs at most 45 bytes, so 96 leaves room; when the read fails, the
    // default text names the peer in the logs.
    char subject[96] = "peer of unknown credentials";
    if (known) {
        (void)snprintf(subject, sizeof(subject), "pid %d uid %u gid %u", static_cast<int>(cred.pid),
                       static_cast<unsigned>(cred.uid), static_cast<unsigned>(cred.gid));
    }
    // A refused peer gets nothing; the caller closes the connection, so the peer reads end of
    // file.
    if (FdIsInOneGroup(listeningSocket, connection) != 1) {
        MF_LOG_LIMIT(MF_LOG_WARN, "Refused the pool descriptors to %s: not in the fabric's primary group.", subject);
        (void)YLOG_AuditLogMessageF(subject, "get pool descriptors", "MF", "ERR");
        return;
    }
    // Known before it has the descriptors: what it maps of a freed object
    // is kept out of reuse.
    uint64_t key = LvaHoldAddHolder(cred.pid);
    int ret = FdSendFdTable(connection);
    if (ret == 0) {
        // Its map replies count as its own under this key. A client that
        // does not read it has closed already: nothing to report.
        (void)send(connection, &key, sizeof(key), MSG_NOSIGNAL);
    }
    (void)YLOG_AuditLogMessageF(subject, "get pool descriptors", "MF", ret == 0 ? "OK" : "ERR");
}

extern "C" void *FdAcceptThread(void *listeningSocket)
{
    // The listener descriptor arrives packed in the pointer argument by TransFdStartSocket.
    int listener = static_cast<int>(reinterpret_cast<intptr_t>(listeningSocket));
    (void)pthread_setname_np(pthread_self(), "MfFdSocket");
    for (;;) {
        int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            // Out of descriptors and the like: do not spin on the failure.
            if (errno != EINTR && errno != ECONNABORTED) {
                MFUsleep(ACCEPT_PAUSE_MS * 1000);
            }
            continue;
        }
        // Served inline, then closed, so the peer sees end of file after the key.
        FdServeConnection(listener, connection);
        (void)close(connection);
    }
    return nullptr;
}

extern "C" int TransFdStartSocket(void *(*acceptThread)(void *))
{
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        MF_LOG_ERR("Failed to create socket.");
        return -1;
    }
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // A leading zero byte makes this an abstract name, with no file in the filesystem.
    addr.sun_path[0] = '\0';
    int ret = strcpy_s(addr.sun_path + 1, sizeof(addr.sun_path) - 1, MF_FD_SOCKET_NAME);
    if (ret != 0) {
        MF_LOG_ERR("Str copy failed(%d).", ret);
        (void)close(sock);
        return -1;
    }
    // The abstract name without a terminating zero.
    auto addrLen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(MF_FD_SOCKET_NAME));
    // With the 2-byte sun_family, addrLen is 2 + 1 + 10 = 13. A client must connect with the same
    // length, because abstract names compare every given byte.
    if (bind(sock, reinterpret_cast<struct sockaddr *>(&addr), addrLen) != 0) {
        MF_LOG_ERR("Bind failed(%s) errno(%d).", strerror(errno), errno);
        (void)close(sock);
        return -1;
    }
    if (listen(sock, LISTEN_BACKLOG) != 0) {
        MF_LOG_ERR("Listen failed(%s) errno(%d).", strerror(errno), errno);
        (void)close(sock);
        return -1;
    }
    pthread_t thread;
    ret = pthread_create(&thread, nullptr, acceptThread, reinterpret_cast<void *>(static_cast<intptr_t>(sock)));
    // Returns the pthread error number, not -1.
    if (ret != 0) {
        MF_LOG_ERR("Create accept thread failed, ret(%d).", ret);
        (void)close(sock);
        return ret;
    }
    (void)pthread_detach(thread);
    return 0;
}

extern "C" int MF_FdStartSocket(void)
{
    // Concurrent callers are serialised, so only one socket and one thread are created.
    std::lock_guard<std::mutex> guard(gStartLock);
    if (gStarted) {
        return 0;
    }
    int ret = TransFdStartSocket(FdAcceptThread);
    if (ret == 0) {
        gStarted = true;
    }
    return ret;
}
