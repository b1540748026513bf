// The descriptor socket's sends over a socketpair, its group check, and the
// IPC module registry; no network.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "memfabric/platform/communication/trans_fd_socket.h"
#include "memfabric/platform/communication/trans_ipc.h"
#include "support/audit_capture.h"
#include "support/log_capture.h"

namespace {

using ryx::test::LogCapture;

class SocketPair : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, mFds), 0); }
    void TearDown() override
    {
        close(mFds[0]);
        close(mFds[1]);
    }
    int mFds[2] = {-1, -1};
};

TEST_F(SocketPair, EmptyTableIsTwoZeroCountsAndAFillerWithoutDescriptors)
{
    // No media registered in this process.
    ASSERT_EQ(FdSendFdTable(mFds[0]), 0);
    uint32_t counts[2] = {7, 7};
    ASSERT_EQ(recv(mFds[1], counts, sizeof(counts), MSG_WAITALL), static_cast<ssize_t>(sizeof(counts)));
    EXPECT_EQ(counts[0], 0U);
    EXPECT_EQ(counts[1], 0U);
    char filler[MF_FD_FILLER_LEN + 1];
    char control[64];
    iovec iov{filler, sizeof(filler)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    EXPECT_EQ(recvmsg(mFds[1], &msg, MSG_DONTWAIT), static_cast<ssize_t>(MF_FD_FILLER_LEN));
    EXPECT_EQ(msg.msg_controllen, 0U);
}

TEST_F(SocketPair, TooManyDescriptorsSendNothing)
{
    LogCapture log;
    std::vector<int> fds(1021, mFds[0]);
    EXPECT_EQ(SendCtlBuff(mFds[0], fds.data(), static_cast<uint32_t>(fds.size() * sizeof(int))), -1);
    EXPECT_TRUE(log.HasLineEndingWith("The Param is invalid, inLen(4084)."));
    char byte;
    EXPECT_EQ(recv(mFds[1], &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(SocketPair, OnlyAReadableCredentialOfTheSameGroupCounts)
{
    EXPECT_EQ(FdIsInOneGroup(mFds[0], mFds[1]), 1);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // A pipe has no peer credentials: treated as another group.
    EXPECT_EQ(FdIsInOneGroup(pipeFds[0], mFds[1]), 0);
    EXPECT_EQ(FdIsInOneGroup(mFds[0], pipeFds[1]), 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

// Every hand-out of the pool's descriptors leaves an audit record naming the
// peer; a peer of another group gets nothing, and its refusal is recorded.
TEST_F(SocketPair, EachHandOutIsAudited)
{
    ryx::test::AuditCapture audit;
    ASSERT_TRUE(audit.Opened());
    FdServeConnection(mFds[0], mFds[1]);
    std::string who = "[pid " + std::to_string(getpid()) + " uid " + std::to_string(getuid()) + " gid " +
                      std::to_string(getgid()) + "]";
    EXPECT_EQ(audit.Count(who + "[get pool descriptors][MF][OK]"), 1U);
    // The table went to the connection's peer.
    uint32_t counts[2] = {7, 7};
    EXPECT_EQ(recv(mFds[0], counts, sizeof(counts), MSG_DONTWAIT), static_cast<ssize_t>(sizeof(counts)));
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    FdServeConnection(pipeFds[0], mFds[1]);
    EXPECT_EQ(audit.Count(who + "[get pool descriptors][MF][ERR]"), 1U);
    EXPECT_EQ(audit.Count("[get pool descriptors]"), 2U);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

void NoopHandler(void *task)
{
    free(task);
}

TEST(MfIpcRegistry, OnlyModuleZeroHasASlot)
{
    LogCapture log;
    EXPECT_EQ(MF_RegModuleIpcHandle(1, NoopHandler), -1);
    EXPECT_TRUE(log.HasLineEndingWith("Register module id(1) over limit(1)."));
    EXPECT_EQ(MF_SearchModuleIpcHandle(0), nullptr);
    EXPECT_EQ(MF_RegModuleIpcHandle(0, NoopHandler), 0);
    EXPECT_EQ(MF_SearchModuleIpcHandle(0), &NoopHandler);
    EXPECT_EQ(MF_SearchModuleIpcHandle(7), nullptr);
    EXPECT_TRUE(log.HasLineEndingWith("Register module id(7) over limit(1)."));
    EXPECT_EQ(MF_RegModuleIpcHandle(0, nullptr), 0);
    // The exit of a module never started does nothing.
    MF_IpcExit();
}

}  // namespace
