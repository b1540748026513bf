// Hostile and broken connection set-ups against a live server process: the
// set-up bytes are sent by hand over a plain socket, and after each case the
// server must still answer calls.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "call_support.h"
#include "comm/fabrpc_lib/netstack/ucx/oob_tcp.h"
#include "support/run_process.h"

namespace ryx::test {
namespace {

using rpc::Client;
using rpc::ClientContext;

// Elapsed milliseconds on the steady clock, which is not affected by changes to the wall clock.
int64_t MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// One out-of-band connection whose set-up bytes the test writes itself.
class RawSetUp {
public:
    RawSetUp() = default;
    RawSetUp(const RawSetUp &) = delete;
    RawSetUp &operator=(const RawSetUp &) = delete;
    // Closing in the destructor ends the set-up on the server's side whenever a RawSetUp goes out
    // of scope, including when an ASSERT returns early.
    ~RawSetUp() { Close(); }

    // From source (a loopback address) when given.
    bool Connect(uint16_t port, const char *source = nullptr)
    {
        // TCP_NODELAY sends the tiny header and length writes at once. The 10-second receive
        // time-out makes each blocking recv in RecvAll fail rather than hang if the server stays
        // silent.
        mFd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        timeval limit{10, 0};
        setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        if (source != nullptr) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
                bind(mFd, reinterpret_cast<sockaddr *>(&from), sizeof(from)) != 0) {
                return false;
            }
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(mFd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    }
    // MSG_NOSIGNAL turns a write to a socket the server already closed into an error instead of a
    // SIGPIPE that would end the test process. A partial send counts as a failure.
    bool Send(const void *data, size_t len) { return send(mFd, data, len, MSG_NOSIGNAL) == static_cast<ssize_t>(len); }
    bool Send(const std::string &bytes) { return Send(bytes.data(), bytes.size()); }
    bool SendHeader() { return Send(std::string(2, '\0')); }
    // Loops because recv may return fewer bytes than asked. A close (0), an error or the receive
    // time-out gives false.
    bool RecvAll(void *buf, size_t len)
    {
        size_t got = 0;
        while (got < len) {
            ssize_t n = recv(mFd, static_cast<char *>(buf) + got, len - got, 0);
            if (n <= 0) {
                return false;
            }
            got += static_cast<size_t>(n);
        }
        return true;
    }
    // The server's half of the address exchange.
    bool ReadAddress(std::string &address)
    {
        uint64_t len = 0;
        if (!RecvAll(&len, sizeof(len)) || len == 0 || len > (1U << 20)) {
            return false;
        }
        address.assign(len, '\0');
        return RecvAll(&address[0], len);
    }
    bool SendAddress(const std::string &address)
    {
        uint64_t len = address.size();
        return Send(&len, sizeof(len)) && Send(address);
    }
    // A half-close: the server reads end-of-file while this side can still receive what it sends
    // back.
    void EndWriting() { shutdown(mFd, SHUT_WR); }
    // True when the server closes within limitMs; what it sent before is appended to rest.
    bool WaitClosed(int limitMs, std::string *rest = nullptr)
    {
        auto start = std::chrono::steady_clock::now();
        while (MsSince(start) < limitMs) {
            pollfd p{mFd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(limitMs - MsSince(start))) <= 0) {
                continue;
            }
            char buf[256];
            ssize_t n = recv(mFd, buf, sizeof(buf), 0);
            if (n <= 0) {
                return true;
            }
            if (rest != nullptr) {
                rest->append(buf, static_cast<size_t>(n));
            }
        }
        return false;
    }
    void Close()
    {
        if (mFd >= 0) {
            close(mFd);
            mFd = -1;
        }
    }
    int Fd() const { return mFd; }

private:
    int mFd = -1;
};

// Entry count minus "." and "..", which for /proc/<pid>/fd is the number of descriptors the
// process holds; -1 when the directory cannot be opened.
int CountEntries(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return -1;
    }
    int n = 0;
    while (readdir(d) != nullptr) {
        ++n;
    }
    closedir(d);
    return n - 2;
}

// Reads the count after the eight-character "Threads:" prefix; atoi skips the whitespace before
// the number. Returns -1 when the file or the line is missing.
int ThreadsOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::atoi(line.c_str() + 8);
        }
    }
    return -1;
}

// WNOHANG returns 0 while the child still runs. A child that has exited is reaped by this call, so
// every later call returns false as well.
bool Alive(const PeerProcess &peer)
{
    return waitpid(peer.Pid(), nullptr, WNOHANG) == 0;
}

// A fresh client's synchronous echo: the server accepts and serves.
bool Serves(uint16_t port)
{
    Client client("127.0.0.1", port);
    ClientContext ctx;
    ctx.mTimeout = 10000;
    return client.Connect() && EchoOnce(client, ctx, "still serving");
}

// The server's own worker address, taken from one set-up that is then dropped.
std::string ServerAddress(uint16_t port)
{
    RawSetUp raw;
    std::string address;
    if (!raw.Connect(port) || !raw.SendHeader() || !raw.ReadAddress(address)) {
        return std::string();
    }
    return address;
}

// Each test gets a fresh echo peer on its own port, killed when the fixture is destroyed.
class SetUpGuard : public ::testing::Test {
protected:
    void SetUp() override
    {
        mPort = FreePort();
        ASSERT_TRUE(mPeer.Start({"echo", std::to_string(mPort)}));
    }
    uint16_t mPort = 0;
    PeerProcess mPeer;
};

TEST_F(SetUpGuard, ForgedAddressesAreRefusedBeforeUcxSeesThem)
{
    std::string own = ServerAddress(mPort);
    ASSERT_FALSE(own.empty());
    struct Case {
        const char *name;
        std::string address;
    };
    std::string version4 = own;
    // Keeps the high nibble of the first byte and sets the low nibble to 4, which gives the case
    // named below.
    version4[0] = static_cast<char>((version4[0] & 0xF0) | 0x04);
    std::vector<Case> cases = {
        {"version nibble 4", version4},
        {"one byte", std::string(1, own[0])},
        {"cut in half", own.substr(0, own.size() / 2)},
        {"one byte more", own + std::string(1, '\0')},
        {"all ones", std::string(own.size(), '\xFF')},
    };
    for (const auto &c : cases) {
        RawSetUp raw;
        std::string address;
        ASSERT_TRUE(raw.Connect(mPort) && raw.SendHeader() && raw.ReadAddress(address)) << c.name;
        ASSERT_TRUE(raw.SendAddress(c.address)) << c.name;
        std::string rest;
        // Refused before the endpoint: the barrier word never comes.
        EXPECT_TRUE(raw.WaitClosed(10000, &rest)) << c.name;
        // Nothing at all may follow the exchange once a forged address is refused.
        EXPECT_TRUE(rest.empty()) << c.name;
        // Checked after every case so a crash is reported against the case that caused it.
        ASSERT_TRUE(Alive(mPeer)) << c.name;
    }
    EXPECT_TRUE(Serves(mPort));
}

// Random, truncated and bit-flipped addresses. A flipped network address
// may name a host off this machine, so the case runs in a network namespace
// of its own, where only loopback exists.
TEST(SetUpFuzz, HandshakeFuzzLeavesTheServerServing)
{
    // Without the marker variable this is the outer run. It skips if unshare is refused, otherwise
    // it reruns only this test from the same binary in a new network namespace, and the inner run
    // does the actual work.
    if (getenv("RYX_NETNS_CHILD") == nullptr) {
        if (RunProcess({"/usr/bin/unshare", "-n", "/bin/true"}, {}).status != 0) {
            GTEST_SKIP() << "network namespaces are refused here (unshare -n failed)";
        }
        char self[4096] = {0};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
        std::vector<std::string> env{"RYX_NETNS_CHILD=1"};
        // The marker goes first and the test's own environment is copied after it.
        for (char **e = environ; *e != nullptr; ++e) {
            env.emplace_back(*e);
        }
        auto run = RunProcess(
            {"/usr/bin/unshare", "-n", self, "--gtest_filter=SetUpFuzz.HandshakeFuzzLeavesTheServerServing"}, env);
        EXPECT_EQ(run.status, 0) << run.out;
        // Exit status 0 alone would also come from a filter that matched nothing or a skipped
        // test, so the output must report exactly one passed test.
        EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
        return;
    }
    // Loopback starts down in a new network namespace. PATH is set so the shell that system runs
    // can find ip.
    ASSERT_EQ(system("PATH=/usr/sbin:/usr/bin:/sbin:/bin ip link set lo up"), 0);
    uint16_t port = FreePort();
    PeerProcess peer;
    ASSERT_TRUE(peer.Start({"echo", std::to_string(port)}));
    std::string own = ServerAddress(port);
    ASSERT_FALSE(own.empty());
    // A fixed seed makes every round's forged bytes the same on each run, so a round number in a
    // failure message names a case that can be repeated.
    std::mt19937 random(20261213);
    // Returns a value in [0, below - 1], so below must be at least 1.
    auto pick = [&random](size_t below) { return std::uniform_int_distribution<size_t>(0, below - 1)(random); };
    constexpr int ROUNDS = 600;
    auto start = std::chrono::steady_clock::now();
    int rounds = 0;
    // Stops after ROUNDS or 40 seconds, whichever comes first; the check below still requires at
    // least 100 rounds so a slow server cannot pass by running only a few.
    for (; rounds < ROUNDS && MsSince(start) < 40000; ++rounds) {
        std::string forged;
        switch (rounds % 3) {
            case 0:
                // Random bytes of a random length from 1 to twice the real address size.
                forged.resize(1 + pick(own.size() * 2));
                for (auto &b : forged) {
                    b = static_cast<char>(pick(256));
                }
                break;
            case 1:
                // A strict prefix, 1 to own.size() - 1 bytes long.
                forged = own.substr(0, 1 + pick(own.size() - 1));
                break;
            default:
                forged = own;
                // One to three single-bit flips at random positions of the real address.
                for (size_t flips = 1 + pick(3); flips > 0; --flips) {
                    forged[pick(forged.size())] ^= static_cast<char>(1U << pick(8));
                }
                break;
        }
        RawSetUp raw;
        std::string address;
        ASSERT_TRUE(raw.Connect(port) && raw.SendHeader() && raw.ReadAddress(address)) << "round " << rounds;
        ASSERT_TRUE(raw.SendAddress(forged));
        raw.EndWriting();  // a forged address that passes is abandoned at the barrier
        ASSERT_TRUE(raw.WaitClosed(15000)) << "round " << rounds;
        ASSERT_TRUE(Alive(peer)) << "round " << rounds;
    }
    EXPECT_GE(rounds, 100);
    EXPECT_TRUE(Serves(port));
}

TEST_F(SetUpGuard, AbandonedHandshakesGiveEveryDescriptorBack)
{
    std::string fdDir = "/proc/" + std::to_string(mPeer.Pid()) + "/fd";
    // Each round sends the server its own address back, which passes the check, then half-closes
    // before the barrier.
    auto abandon = [this]() {
        RawSetUp raw;
        std::string address;
        if (!raw.Connect(mPort) || !raw.SendHeader() || !raw.ReadAddress(address) || !raw.SendAddress(address)) {
            return false;
        }
        // Its own address back, then gone before the barrier.
        raw.EndWriting();
        return raw.WaitClosed(15000);
    };
    // One warm-up round first, so whatever the first set-up opens and keeps is already counted in
    // the baseline.
    ASSERT_TRUE(abandon());
    ASSERT_TRUE(WaitUntil([&]() { return CountEntries(fdDir) >= 0; }));
    int baseline = CountEntries(fdDir);
    constexpr int ROUNDS = 1000;
    constexpr int THREADS = 4;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&]() {
            // Four threads of 250 rounds each give the 1000 rounds, with set-ups overlapping on
            // the server.
            for (int i = 0; i < ROUNDS / THREADS; ++i) {
                failed += abandon() ? 0 : 1;
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(failed.load(), 0);
    // Descriptors may be released only after the client has seen the close, so the count gets up
    // to 20 seconds to fall back to the baseline.
    EXPECT_TRUE(WaitUntil([&]() { return CountEntries(fdDir) <= baseline; }, 20000))
        << CountEntries(fdDir) << " descriptors, " << baseline << " before";
    EXPECT_TRUE(Serves(mPort));
}

TEST_F(SetUpGuard, OnlyAWholeHeaderStartsTheExchange)
{
    struct Case {
        const char *name;
        std::vector<std::string> sends;
        bool answered;
    };
    std::vector<Case> cases = {
        {"nothing", {}, false},
        {"one byte", {std::string(1, '\0')}, false},
        {"two bytes in two sends", {std::string(1, '\0'), std::string(1, '\0')}, true},
    };
    for (const auto &c : cases) {
        RawSetUp raw;
        ASSERT_TRUE(raw.Connect(mPort)) << c.name;
        for (const auto &bytes : c.sends) {
            ASSERT_TRUE(raw.Send(bytes)) << c.name;
        }
        // End-of-file tells the server no more bytes will come, so the cases with fewer than two
        // bytes end at once instead of at the deadline.
        raw.EndWriting();
        std::string rest;
        EXPECT_TRUE(raw.WaitClosed(15000, &rest)) << c.name;
        // A whole header is answered with the server's address length first.
        EXPECT_EQ(rest.size() >= sizeof(uint64_t), c.answered) << c.name << ": " << rest.size() << " bytes";
    }
    EXPECT_TRUE(Serves(mPort));
}

TEST_F(SetUpGuard, DripFedAddressEndsAtTheSetUpDeadline)
{
    RawSetUp raw;
    std::string address;
    ASSERT_TRUE(raw.Connect(mPort) && raw.SendHeader() && raw.ReadAddress(address));
    auto start = std::chrono::steady_clock::now();
    // Announces 1 MiB and then sends it one byte a second, so the address can never be finished
    // within the deadline.
    uint64_t announced = 1U << 20;
    ASSERT_TRUE(raw.Send(&announced, sizeof(announced)));
    // One byte a second keeps every single read well inside its own bound.
    bool closed = false;
    // Three times the limit is only a backstop for the loop. Each pass waits up to a second for a
    // close, then sends one byte, and a failed send also counts as closed.
    while (!closed && MsSince(start) < 3 * rpc::SETUP_IO_LIMIT_S * 1000) {
        closed = raw.WaitClosed(1000) || !raw.Send("x", 1);
    }
    EXPECT_TRUE(closed);
    // A close within the limit plus three seconds shows the whole set-up has one deadline, even
    // though no single read ever waited long.
    EXPECT_LT(MsSince(start), rpc::SETUP_IO_LIMIT_S * 1000 + 3000);
    EXPECT_TRUE(Serves(mPort));
}

TEST_F(SetUpGuard, SilentFloodIsCappedAndTheServerServesAfterwards)
{
    // The peer's thread count before the flood, the base for the peak check below.
    int before = ThreadsOf(mPeer.Pid());
    ASSERT_GT(before, 0);
    constexpr int SILENT = 400;
    std::vector<std::unique_ptr<RawSetUp>> silent;
    // 400 connections that never send anything, far more than the server allows to set up at once.
    for (int i = 0; i < SILENT; ++i) {
        silent.push_back(std::make_unique<RawSetUp>());
        ASSERT_TRUE(silent.back()->Connect(mPort));
    }
    // Beyond the cap the server closes new sockets at once, long before any deadline.
    int peak = 0;
    int closedEarly = 0;
    ASSERT_TRUE(WaitUntil(
        [&]() {
            peak = std::max(peak, ThreadsOf(mPeer.Pid()));
            closedEarly = 0;
            for (auto &s : silent) {
                pollfd p{s->Fd(), POLLIN, 0};
                // Readable with a zero time-out means the server has closed or reset this socket.
                closedEarly += poll(&p, 1, 0) == 1 ? 1 : 0;
            }
            // At least all connections beyond MAX_CONCURRENT_SETUPS must close within one second
            // less than the set-up limit, so these closes cannot come from the deadline.
            return closedEarly >= SILENT - rpc::MAX_CONCURRENT_SETUPS;
        },
        (rpc::SETUP_IO_LIMIT_S - 1) * 1000));
    // The peak may exceed the starting count by the cap plus four, which shows the flood did not
    // get a thread per connection.
    EXPECT_LE(peak, before + rpc::MAX_CONCURRENT_SETUPS + 4);
    // The silent set-ups that got a thread end at their deadline.
    for (auto &s : silent) {
        EXPECT_TRUE(s->WaitClosed(rpc::SETUP_IO_LIMIT_S * 1000 + 5000));
    }
    ASSERT_TRUE(Alive(mPeer));
    EXPECT_TRUE(Serves(mPort));
}

// One peer keeps 70 set-ups open, re-opening each as soon as the server
// closes it: silent ones from the clients' own address, or ones that sent
// their header and stall, from an address of their own. Fresh clients still
// connect and call all along.
TEST_F(SetUpGuard, OnePeerHoldingSetUpsLocksNoOneOut)
{
    struct Case {
        const char *name;
        const char *source;
        bool header;
    } const cases[] = {
        {"silent, same address", "127.0.0.1", false},
        {"header then nothing, own address", "127.0.0.2", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int HELD = 70;
        std::atomic<bool> stop{false};
        std::atomic<int> open{0};
        // Keeps HELD slots busy. On each pass a slot the server closed or reset is reopened at
        // once, then the open count is published.
        std::thread holder([&]() {
            std::vector<std::unique_ptr<RawSetUp>> held(HELD);
            auto reopen = [&](std::unique_ptr<RawSetUp> &slot) {
                slot = std::make_unique<RawSetUp>();
                if (slot->Connect(mPort, c.source) && (!c.header || slot->SendHeader())) {
                    return true;
                }
                slot.reset();
                return false;
            };
            while (!stop.load()) {
                int now = 0;
                for (auto &slot : held) {
                    if (slot) {
                        // The server's address is read and dropped; its end closes ours.
                        char buf[512];
                        // MSG_DONTWAIT keeps one idle slot from stalling the loop. Zero means an
                        // orderly close; any error other than would-block means a reset. Either
                        // one frees the slot.
                        ssize_t n = recv(slot->Fd(), buf, sizeof(buf), MSG_DONTWAIT);
                        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                            slot.reset();
                        }
                    }
                    if (!slot && !stop.load()) {
                        (void)reopen(slot);
                    }
                    now += slot ? 1 : 0;
                }
                open.store(now);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        // Fresh clients are tried only once all HELD slots are open.
        EXPECT_TRUE(WaitUntil([&]() { return open.load() == HELD; }));
        int served = 0;
        for (int i = 0; i < 20; ++i) {
            served += Serves(mPort) ? 1 : 0;
        }
        // The holder thread uses these locals by reference, so it is stopped and joined before the
        // loop moves to the next case.
        stop.store(true);
        holder.join();
        EXPECT_EQ(served, 20);
        ASSERT_TRUE(Alive(mPeer));
    }
}

TEST(SetUpThreads, NoThreadForASetUpIsSurvived)
{
    // Without root the test skips, as its message says.
    if (geteuid() != 0) {
        GTEST_SKIP() << "the thread limit binds only a user of its own, which needs root to switch to";
    }
    uint16_t port = FreePort();
    PeerProcess peer;
    ASSERT_TRUE(peer.Start({"echo", std::to_string(port), "--thread-room=4"}));
    constexpr int SILENT = 24;
    std::vector<std::unique_ptr<RawSetUp>> silent;
    for (int i = 0; i < SILENT; ++i) {
        silent.push_back(std::make_unique<RawSetUp>());
        ASSERT_TRUE(silent.back()->Connect(port));
    }
    // Those without a thread are closed at once; the rest at their deadline.
    int closedEarly = 0;
    EXPECT_TRUE(WaitUntil(
        [&]() {
            closedEarly = 0;
            for (auto &s : silent) {
                pollfd p{s->Fd(), POLLIN, 0};
                closedEarly += poll(&p, 1, 0) == 1 ? 1 : 0;
            }
            // With room for four set-up threads, every silent connection beyond four must be
            // closed well before the deadline.
            return closedEarly >= SILENT - 4;
        },
        (rpc::SETUP_IO_LIMIT_S - 1) * 1000));
    for (auto &s : silent) {
        EXPECT_TRUE(s->WaitClosed(rpc::SETUP_IO_LIMIT_S * 1000 + 5000));
    }
    ASSERT_TRUE(Alive(peer));
    // A closed set-up's thread may still be ending, and until it has, the
    // budget has no room for the next one.
    EXPECT_TRUE(WaitUntil([&]() { return Serves(port); }, 20000));
}

// The state of one synchronous call, shared with the thread that makes it:
// should the call never return, the thread keeps it alive.
struct SyncCall {
    // Building client and exchange here puts all the call's state in one object the caller thread
    // can hold through a shared_ptr.
    explicit SyncCall(uint16_t port) : client("127.0.0.1", port), exchange(DELAY_ID, DelayRequest(60000, 1)) {}
    Client client;
    ClientContext ctx;
    Exchange exchange;
    // Set last by the caller thread, after result, wallMs and cpuMs, so those are read only once
    // it is true and the thread has been joined.
    std::atomic<bool> ended{false};
    bool result = true;
    int64_t wallMs = 0;
    int64_t cpuMs = 0;
};

int64_t ThreadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // CPU time of the calling thread only, in milliseconds: 2 s and 500,000,000 ns give 2500.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TEST(SyncCallBroken, KilledServerEndsTheCallLikeAnAsynchronousOne)
{
    uint16_t port = FreePort();
    PeerProcess peer;
    ASSERT_TRUE(peer.Start({"echo", std::to_string(port)}));
    auto call = std::make_shared<SyncCall>(port);
    ASSERT_TRUE(call->client.Connect());
    ASSERT_EQ(call->ctx.mTimeout, -1);  // no time limit
    // The thread holds its own shared_ptr copy, so if it is detached below it keeps the call
    // alive.
    std::thread caller([call]() {
        auto start = std::chrono::steady_clock::now();
        int64_t cpu = ThreadCpuMs();
        call->result = call->client.Call(&call->ctx, &call->exchange.request, &call->exchange.response, nullptr);
        call->cpuMs = ThreadCpuMs() - cpu;
        call->wallMs = MsSince(start);
        call->ended = true;
    });
    // The kill waits until the peer reports the delayed request, so the call is already waiting
    // for its reply.
    ASSERT_TRUE(peer.WaitLine("DELAYED", 20000));
    // A while of waiting for the reply, to see what the wait costs.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    peer.Kill(SIGKILL);
    if (!WaitUntil([&]() { return call->ended.load(); }, 15000)) {
        // Joining a call that never ends would block the test forever, so the thread is detached
        // and keeps call alive on its own.
        caller.detach();
        FAIL() << "the synchronous call did not end after its server was killed";
    }
    caller.join();
    EXPECT_FALSE(call->result);
    EXPECT_EQ(call->ctx.mStatus, -4);
    // Less than half the wall time spent on CPU shows the call waited blocked rather than
    // spinning: 2000 ms of wall time allows under 1000 ms of CPU.
    EXPECT_LT(call->cpuMs * 2, call->wallMs) << call->cpuMs << " ms of CPU in " << call->wallMs << " ms";
}

}  // namespace
}  // namespace ryx::test
