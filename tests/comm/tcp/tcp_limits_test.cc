// The TCP request service against clients and conditions that exhaust it,
// each with the server in a process of its own: a client that sends faster
// than it reads, a full descriptor table, a server that never answers and a
// reply of many megabytes.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "comm/tcp/tcp_client.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tcp_test_util.h"

using ryx::rpc::TcpClient;
using ryx::rpc::TcpClientResponse;
using ryx::test::MakeRequest;
using ryx::test::RawPeer;
using ryx::test::TcpPeer;

namespace {

// The number after `field` in /proc/PID/status (kB for memory).
long StatusValue(pid_t pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

// User plus system time of the process, in clock ticks.
long CpuTicks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long user = 0;
    long system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            user = std::stol(field);
        } else if (i == 15) {
            system = std::stol(field);
        }
    }
    return user + system;
}

double ThreadCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

size_t CountInFile(const std::string &path, const std::string &text)
{
    std::ifstream in(path);
    std::string line;
    size_t count = 0;
    while (std::getline(in, line)) {
        count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

std::string Ask(uint16_t port, const std::string &name, int &result)
{
    TcpClient client("127.0.0.1", port);
    std::shared_ptr<TcpClientResponse> out;
    result = client.Connect() ? client.Request(MakeRequest(name), out) : -2;
    return out != nullptr ? out->Content() : "";
}

TEST(TcpLimitsTest, ClientThatDoesNotReadHoldsOnlyABoundedBacklogOfReplies)
{
    ryx::test::Watchdog watchdog(120);
    ryx::test::TempDir dir;
    constexpr size_t REPLY = 64 * 1024;
    constexpr size_t REQUESTS = 1000;  // 64 MiB of replies
    // Freed memory is reused at once, so the resident size shows what is held.
    const char *asan = getenv("ASAN_OPTIONS");
    ryx::test::ScopedEnv noQuarantine("ASAN_OPTIONS",
                                      std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0");
    TcpPeer peer(dir / "peer.log", {"big=" + std::to_string(REPLY)});
    ASSERT_NE(peer.Port(), 0);
    long before = StatusValue(peer.Pid(), "VmRSS");

    RawPeer greedy;
    ASSERT_TRUE(greedy.Connect(peer.Port()));
    std::string pipelined;
    for (size_t i = 0; i < REQUESTS; ++i) {
        pipelined.append("/big", 5);
    }
    ASSERT_TRUE(greedy.Send(pipelined));
    // Others are served meanwhile, and the server does not take in what it cannot send.
    int result = -1;
    EXPECT_EQ(Ask(peer.Port(), "/AuthAuthen", result), std::string("AuthAuthen|/AuthAuthen") + '\0');
    EXPECT_EQ(result, 0);
    long highest = before;
    for (int look = 0; look < 10; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        highest = std::max(highest, StatusValue(peer.Pid(), "VmRSS"));
    }
    EXPECT_LT(highest - before, 24 * 1024) << "kB more than at the start";

    // Reading on, the client gets every reply whole and in order.
    size_t expected = REQUESTS * (REPLY + 1);
    size_t got = 0;
    size_t ends = 0;
    bool wellFormed = true;
    while (got < expected) {
        std::string piece = greedy.Receive(std::min<size_t>(1 << 16, expected - got), 10000);
        if (piece.empty()) {
            break;
        }
        for (char c : piece) {
            size_t at = got++ % (REPLY + 1);
            wellFormed = wellFormed && (at == REPLY ? c == '\0' : c == 'x');
            ends += c == '\0' ? 1 : 0;
        }
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(ends, REQUESTS);
    EXPECT_TRUE(wellFormed);
}

TEST(TcpLimitsTest, FullDescriptorTablePausesAcceptingInsteadOfSpinning)
{
    ryx::test::Watchdog watchdog(120);
    ryx::test::TempDir dir;
    const std::string log = dir / "peer.log";
    TcpPeer peer(log, {"nofile=4"});
    ASSERT_NE(peer.Port(), 0);
    const std::string paused = "accepting paused for";
    std::vector<std::unique_ptr<RawPeer>> held;
    for (int i = 0; i < 12; ++i) {
        held.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(held.back()->Connect(peer.Port()));
    }
    for (int look = 0; look < 1000 && CountInFile(log, paused) == 0; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(CountInFile(log, paused), 0U);
    long ticksBefore = CpuTicks(peer.Pid());
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long ticks = CpuTicks(peer.Pid()) - ticksBefore;
    long elapsedTicks =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count() *
        sysconf(_SC_CLK_TCK) / 1000;
    EXPECT_LT(ticks, elapsedTicks / 2) << "the server spins on its listener";
    // Pauses grow to a second, so a few lines per second at most.
    EXPECT_LT(CountInFile(log, paused), 30U);

    // Once descriptors are free again, new clients are served.
    held.clear();
    int result = -1;
    std::string reply = Ask(peer.Port(), "/AuthAuthen", result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(reply, std::string("AuthAuthen|/AuthAuthen") + '\0');
}

TEST(TcpLimitsTest, RequestToSilentServerTimesOut)
{
    ryx::test::Watchdog watchdog(60);
    ryx::test::TempDir dir;
    TcpPeer silent(dir / "peer.log", {"silent"});
    ASSERT_NE(silent.Port(), 0);
    TcpClient client("127.0.0.1", silent.Port());
    EXPECT_FALSE(client.SetRequestTimeout(std::chrono::milliseconds(0)));
    ASSERT_TRUE(client.SetRequestTimeout(std::chrono::milliseconds(300)));
    ASSERT_TRUE(client.Connect());
    testing::internal::CaptureStdout();
    std::shared_ptr<TcpClientResponse> out;
    EXPECT_EQ(client.Request(MakeRequest("/AuthAuthen"), out), -1);
    // The connection is gone: a late reply cannot pass for the next one's.
    EXPECT_EQ(client.Request(MakeRequest("/AuthAuthen"), out), -1);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("]No complete response from server within 300 ms, failed\n"), std::string::npos) << printed;
}

// Reading costs in proportion to the reply: copying all that arrived on
// every read took the client minutes of processor time for 16 MiB.
TEST(TcpLimitsTest, LargeReplyCostsTheClientLinearTime)
{
    ryx::test::Watchdog watchdog(240);
    ryx::test::TempDir dir;
    constexpr size_t REPLY = 16 << 20;
    TcpPeer peer(dir / "peer.log", {"big=" + std::to_string(REPLY)});
    ASSERT_NE(peer.Port(), 0);
    TcpClient client("127.0.0.1", peer.Port());
    ASSERT_TRUE(client.SetRequestTimeout(std::chrono::seconds(200)));  // the processor time is what counts here
    ASSERT_TRUE(client.Connect());
    std::shared_ptr<TcpClientResponse> out;
    double before = ThreadCpuSeconds();
    ASSERT_EQ(client.Request(MakeRequest("/big"), out), 0);
    double used = ThreadCpuSeconds() - before;
    ASSERT_EQ(out->Content().size(), REPLY + 1);
    EXPECT_EQ(out->Content().find_first_not_of('x'), REPLY);
    EXPECT_LT(used, 10.0) << "seconds of processor time for one reply";
}

}  // namespace
