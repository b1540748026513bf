// The client IPC servers and the descriptor socket between real processes: a
// local-mode host (mf_ipc_host) with a stub module-0 handler, and clients in
// this process. Each case re-runs itself in a private network namespace (lo
// up, 127.0.0.2 added), so ports, addresses and the one "/fd.socket" per
// namespace are its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "comm/fabrpc_lib/netstack/ucx/oob_tcp.h"
#include "comm/secured/ucx/secured_rpc_c.h"
#include "memfabric/platform/communication/trans_ipc_msg.h"
#include "support/peer_process.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

// Read by RunCaseInNetns, which copies every inherited environment entry into the child run.
extern char **environ;

namespace {

using ryx::test::PeerProcess;
using ryx::test::TempDir;

// Written into the host's config as ryx.mf.port; the clients connect to IPC_PORT, one above it,
// which is also the port TakenPortFailsTheStart holds.
constexpr uint16_t MF_PORT = 4000;
constexpr uint16_t IPC_PORT = MF_PORT + 1;
// Limit for host answers and for calls expected to succeed; DROP_MS is the short limit for calls
// whose request the server is expected to drop without a reply.
constexpr int64_t ANSWER_MS = 20000;
constexpr int64_t DROP_MS = 1000;
// RyxRpcClientCall results the cases compare against: a call that got no reply in time, and a call
// whose connection closed under it.
constexpr int RYX_RPC_TIMEOUT = -19;
constexpr int RYX_RPC_CONN_BROKEN = -21;

// Runs this case again inside `unshare -n` with this process's environment;
// false (with why) when namespaces are refused here.
bool RunCaseInNetns(std::string *why)
{
    // A trivial `unshare -n /bin/true` probes whether namespaces are allowed at all, so a refusal
    // becomes a skip rather than a failure of the case.
    if (ryx::test::RunProcess({"/usr/bin/unshare", "-n", "/bin/true"}, {}).status != 0) {
        *why = "network namespaces are refused here (unshare -n failed)";
        return false;
    }
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    // Restricts the child run to exactly this case, e.g.
    // "--gtest_filter=MfIpcServer.TakenPortFailsTheStart".
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    // readlink does not add a terminator; the zeroed buffer and the size minus one keep the path
    // terminated.
    char self[4096] = {0};
    EXPECT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    // The marker goes first and the inherited entries follow; it is what makes the macro run the
    // case body in the child instead of starting yet another child.
    std::vector<std::string> env{"RYX_NETNS_CHILD=1"};
    for (char **e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    auto run = ryx::test::RunProcess({"/usr/bin/unshare", "-n", self, filter}, env);
    EXPECT_EQ(run.status, 0) << run.out;
    // Requiring the one-passed summary line means a child that passed no case, whether filtered
    // out or skipped, also fails the parent, which a zero status alone would not catch.
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    // True here even when the child failed; those failures are already recorded by the EXPECTs
    // above.
    return true;
}

#define RUN_IN_OWN_NETNS()                                                           \
    do {                                                                             \
        if (getenv("RYX_NETNS_CHILD") == nullptr) {                                  \
            std::string ryxWhy_;                                                     \
            if (!RunCaseInNetns(&ryxWhy_)) {                                         \
                GTEST_SKIP() << ryxWhy_;                                             \
            }                                                                        \
            return;                                                                  \
        }                                                                            \
        ASSERT_EQ(system("ip link set lo up && ip addr add 127.0.0.2/8 dev lo"), 0); \
        ryx::rpc::OobSetRetrySleep([](uint32_t) {});                                 \
    } while (0)

// extra: more lines, for keys the base leaves out.
std::string MfConf(const std::string &hostAddr, const std::string &authorization, const std::string &extra)
{
    return "ryx.mf.ip_mask = " + hostAddr + "-" + hostAddr +
           "\n"
           "ryx.mf.ip = 127.0.0.1\n"
           "ryx.mf.port = " +
           std::to_string(MF_PORT) +
           "\n"
           "ryx.mf.protocol = rc\n"
           "ryx.mf.mem_size = 53687091200\n"
           "ryx.mf.ipc.thread.num = 4\n"
           "ryx.mf.rpc.thread.num = 2\n"
           "ryx.mf.rpc.timeout = 5000\n"
           "ryx.quarn.rpc.enableTLS = false\n"
           "ryx.quarn.rpc.enableAuthentication = false\n"
           "ryx.quarn.rpc.enableAuthorization = " +
           authorization + "\n" + extra;
}

// The host process, its command pipe and every line it printed.
class Host {
public:
    // Starts the host; its init result lands in InitResult().
    bool Start(uint32_t flags, const std::string &hostAddr = "127.0.0.1", const std::string &authorization = "false",
               const std::string &extra = "")
    {
        // The mkdir result is not checked; a failure shows up as the config write or the host's
        // init going wrong.
        mkdir((mHome.Path() + "/conf").c_str(), 0700);
        std::ofstream(mHome.Path() + "/conf/mf.conf") << MfConf(hostAddr, authorization, extra);
        std::string fifo = mHome / "commands";
        // The host reads its commands from this FIFO, so Start fails if it cannot be made.
        if (mkfifo(fifo.c_str(), 0600) != 0) {
            return false;
        }
        std::string ready;
        // Launched, not Start()ed: the lines before READY are kept.
        if (!mProc.Launch({ryx::test::PeerPath(), mHome.Path(), std::to_string(flags), fifo}) ||
            !Find("READY ", ANSWER_MS, &ready)) {
            return false;
        }
        // The init result is the last word of "READY <pid> <result>", e.g. "READY 4711 -1" gives
        // -1; until this line mInit keeps its -1000 sentinel.
        mInit = std::stoi(ready.substr(ready.rfind(' ') + 1));
        // A non-blocking write-only open of a FIFO fails until a reader has it open, and the host
        // opens it only after printing READY, so this polls up to 2000 times 10 ms, about 20 s.
        for (int i = 0; i < 2000 && mCommands < 0; ++i) {
            mCommands = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (mCommands < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // Clearing O_NONBLOCK makes later command writes block normally instead of failing when
        // the pipe is full.
        return mCommands >= 0 && fcntl(mCommands, F_SETFL, 0) == 0;
    }
    ~Host()
    {
        if (mCommands >= 0) {
            close(mCommands);
        }
    }
    int InitResult() const { return mInit; }
    // The host's audit records.
    std::string Audit() const
    {
        // Reads the whole file on each call; a missing file gives an empty string.
        std::ifstream in(mHome / "audit.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Runs one command; its result, or -999 when no answer came.
    int Command(const std::string &cmd)
    {
        std::string line = cmd + "\n";
        if (write(mCommands, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return -999;
        }
        // The trailing space in the answer prefix keeps "reg" from matching "OK reg1 ...". The
        // search starts at the current end of mLines, so an earlier answer to the same command is
        // never taken.
        std::string word = cmd.substr(0, cmd.find(' '));
        std::string answer;
        if (!Find("OK " + word + " ", ANSWER_MS, &answer, mLines.size())) {
            return -999;
        }
        // The host answers "OK <command> <result>", e.g. "OK result 0" gives 0.
        return std::stoi(answer.substr(answer.rfind(' ') + 1));
    }
    // True once the host logged a line ending with text times times (already
    // or within limitMs).
    bool Logged(const std::string &text, size_t times = 1, int limitMs = ANSWER_MS)
    {
        size_t seen = 0;
        return FindIf(
            [&](const std::string &l) {
                seen += IsLog(l, text) ? 1 : 0;
                return seen >= times;
            },
            limitMs, nullptr, 0);
    }
    // Lines ending with text among those read so far.
    size_t LogCount(const std::string &text)
    {
        // Unlike Logged this never waits; it sees only lines already pulled in by earlier
        // searches.
        size_t n = 0;
        for (const auto &l : mLines) {
            n += IsLog(l, text) ? 1 : 0;
        }
        return n;
    }
    // Ends the host through its exits; its exit code (the leak check's
    // included), or -1.
    int Quit()
    {
        std::string line = "quit\n";
        // The answer is searched only from the current end of mLines, then the exit code is taken
        // from the process itself.
        if (write(mCommands, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
            !Find("OK quit", ANSWER_MS, nullptr, mLines.size())) {
            return -1;
        }
        return mProc.WaitEnd(ANSWER_MS);
    }
    // True when the first line starting with first comes before the first
    // starting with second, among the lines read so far.
    bool Before(const std::string &first, const std::string &second)
    {
        // Starts-with tests over lines already read; false when neither prefix is found, so a
        // missing first line also counts as not-before.
        for (const auto &l : mLines) {
            if (l.rfind(first, 0) == 0) {
                return true;
            }
            if (l.rfind(second, 0) == 0) {
                return false;
            }
        }
        return false;
    }
    bool Find(const std::string &prefix, int limitMs, std::string *line, size_t from = 0)
    {
        // from defaults to 0, so a line read by an earlier search can match, e.g. the "STUB 77"
        // check in the exit case.
        return FindIf([&](const std::string &l) { return l.rfind(prefix, 0) == 0; }, limitMs, line, from);
    }

private:
    static bool IsLog(const std::string &line, const std::string &end)
    {
        // A log line is a "LOG "-prefixed line whose end equals end; the size check keeps compare
        // inside the string.
        return line.rfind("LOG ", 0) == 0 && line.size() >= end.size() &&
               line.compare(line.size() - end.size(), end.size(), end) == 0;
    }
    template <typename Pred>
    bool FindIf(Pred pred, int limitMs, std::string *line, size_t from)
    {
        // One deadline covers the whole search; each wait for a new line gets only the time left,
        // and every line read is kept in mLines for later searches.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        for (size_t i = from;; ++i) {
            while (i >= mLines.size()) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
                std::string next;
                if (left.count() <= 0 || !mProc.WaitLine("", static_cast<int>(left.count()), &next)) {
                    return false;
                }
                mLines.push_back(next);
            }
            if (pred(mLines[i])) {
                if (line != nullptr) {
                    *line = mLines[i];
                }
                return true;
            }
        }
    }

    TempDir mHome;
    PeerProcess mProc;
    int mCommands = -1;
    int mInit = -1000;
    // Every line the host printed, in order; Find, Logged, LogCount and Before all read this one
    // list.
    std::vector<std::string> mLines;
};

// A service-777 client with the switches off.
class IpcClient {
public:
    ~IpcClient() { RyxRpcClientDisconnect(mClient); }
    int Connect(const std::string &ip, uint16_t port = IPC_PORT, int64_t timeoutMs = ANSWER_MS)
    {
        // A zero-initialised config leaves every secured-library switch off, matching the host
        // config.
        SecuredRyxRpcConfig config{};
        int ret = SecuredRyxRpcClientConnect(ip.c_str(), port, &config, &mClient);
        if (ret == 0) {
            // The timeout is applied only after a successful connect; SetTimeout changes it
            // between calls.
            RyxRpcClientSetTimeout(mClient, timeoutMs);
        }
        return ret;
    }
    void SetTimeout(int64_t ms) { RyxRpcClientSetTimeout(mClient, ms); }
    int Call(const std::vector<char> &req, std::vector<char> *rsp)
    {
        // The request bytes are passed without a copy; const_cast only satisfies the message
        // type's non-const pointer.
        RyxRpcMessage in{const_cast<char *>(req.data()), req.size()};
        RyxRpcMessage out{nullptr, 0};
        int ret = RyxRpcClientCall(mClient, MF_IPC_SERVICE_ID, &in, &out, nullptr);
        // rsp is left untouched when no reply data came, which is why the cases clear it before a
        // call they expect to fail.
        if (out.data != nullptr) {
            rsp->assign(static_cast<char *>(out.data), static_cast<char *>(out.data) + out.len);
            free(out.data);
        }
        return ret;
    }
    RyxRpcClient Handle() const { return mClient; }

private:
    RyxRpcClient mClient = nullptr;
};

// length must be at least sizeof(MfIpcMsgHead). lenDelta makes the header lie about the size:
// Request(0, op, 3, 200, 1) gives 200 bytes whose totalLen says 201.
std::vector<char> Request(uint32_t module, uint32_t opcode, uint64_t sequence, uint32_t length, int32_t lenDelta = 0)
{
    std::vector<char> req(length, 0);
    MfIpcMsgHead head{};
    head.module = module;
    head.opcode = opcode;
    head.sequence = sequence;
    head.totalLen = length + static_cast<uint32_t>(lenDelta);
    (void)memcpy(req.data(), &head, sizeof(head));
    return req;
}

MfIpcMsgHead HeadOf(const std::vector<char> &rsp)
{
    // A reply shorter than a header yields an all-zero head, so a failed call reads as sequence 0
    // and length 0.
    MfIpcMsgHead head{};
    if (rsp.size() >= sizeof(head)) {
        (void)memcpy(&head, rsp.data(), sizeof(head));
    }
    return head;
}

TEST(MfIpcServer, AnswersThroughTheModuleHandlerAndDropsWhatTheChecksRefuse)
{
    RUN_IN_OWN_NETNS();
    Host host;
    ASSERT_TRUE(host.Start(0));
    ASSERT_EQ(host.InitResult(), 0);
    IpcClient client;
    ASSERT_EQ(client.Connect("127.0.0.1", IPC_PORT, DROP_MS), 0);
    std::vector<char> rsp;
    // With no module-0 handler registered yet the server drops the request, so the call can only
    // time out.
    EXPECT_EQ(client.Call(Request(0, MF_IPC_OP_RES_ATTRI, 1, 168), &rsp), RYX_RPC_TIMEOUT);
    EXPECT_TRUE(host.Logged("Server search handle func is NULL."));

    // The stub can register for module 0 only; module 1 is refused with -1 and an over-limit log
    // line.
    ASSERT_EQ(host.Command("reg1"), -1);
    EXPECT_TRUE(host.Logged("Register module id(1) over limit(1)."));
    ASSERT_EQ(host.Command("reg"), 0);
    ASSERT_EQ(host.Command("result -77"), 0);
    client.SetTimeout(ANSWER_MS);
    // Every byte of this sequence differs, so a reply that reordered or cut the echoed sequence
    // would fail the check below.
    ASSERT_EQ(client.Call(Request(0, MF_IPC_OP_RES_ATTRI, 0x1122334455667788ULL, 168), &rsp), 0);
    // 180 bytes is the reply length the stub takes from the reply table for MF_IPC_OP_RES_ATTRI,
    // and the head's totalLen must agree with it.
    ASSERT_EQ(rsp.size(), 180U);
    MfIpcMsgHead head = HeadOf(rsp);
    EXPECT_EQ(head.module, 0U);
    EXPECT_EQ(head.opcode, static_cast<uint32_t>(MF_IPC_OP_RES_ATTRI));
    EXPECT_EQ(head.sequence, 0x1122334455667788ULL);
    EXPECT_EQ(head.result, -77);
    EXPECT_EQ(head.totalLen, 180U);

    struct Drop {
        const char *name;
        std::vector<char> req;
        const char *log;
    };
    // 167 bytes is one short of the 168 the first call was accepted with; the next two send 200
    // bytes whose header claims 201 and 199; module 1 has no handler.
    const Drop drops[] = {
        {"167 bytes", Request(0, MF_IPC_OP_RES_ATTRI, 2, 167), "Server ipc recv msg data is invalid."},
        {"total length one more", Request(0, MF_IPC_OP_RES_ATTRI, 3, 200, 1), "Server ipc recv msg data is invalid."},
        {"total length one less", Request(0, MF_IPC_OP_RES_ATTRI, 4, 200, -1), "Server ipc recv msg data is invalid."},
        {"module 1", Request(1, MF_IPC_OP_RES_ATTRI, 5, 168), "Server search handle func is NULL."},
    };
    client.SetTimeout(DROP_MS);
    for (const auto &d : drops) {
        // Taking the count before the call makes the Logged threshold demand one new line for this
        // request.
        size_t before = host.LogCount(d.log);
        rsp.clear();
        EXPECT_EQ(client.Call(d.req, &rsp), RYX_RPC_TIMEOUT) << d.name;
        EXPECT_TRUE(rsp.empty()) << d.name;
        // Each drop logs its own line.
        EXPECT_TRUE(host.Logged(d.log, before + 1)) << d.name;
    }
    // Besides the reg1 refusal, the module-1 request is expected to print the over-limit line a
    // second time.
    EXPECT_TRUE(host.Logged("Register module id(1) over limit(1).", 2));
    // The connection still serves after the drops.
    client.SetTimeout(ANSWER_MS);
    ASSERT_EQ(client.Call(Request(0, MF_IPC_OP_GATHER_COPY, 6, 168), &rsp), 0);
    EXPECT_EQ(HeadOf(rsp).totalLen, 176U);
    EXPECT_EQ(HeadOf(rsp).sequence, 6U);
    EXPECT_EQ(host.Quit(), 0);
}

TEST(MfIpcServer, ConcurrentClientThreadsEachGetTheirOwnReplies)
{
    RUN_IN_OWN_NETNS();
    Host host;
    ASSERT_TRUE(host.Start(0));
    ASSERT_EQ(host.InitResult(), 0);
    ASSERT_EQ(host.Command("reg"), 0);
    IpcClient client;
    ASSERT_EQ(client.Connect("127.0.0.1"), 0);
    // All 8000 calls share one client connection, so replies must be matched to callers by the
    // transport, not by separate sockets.
    constexpr uint64_t THREADS = 8;
    constexpr uint64_t PER_THREAD = 1000;
    std::atomic<uint64_t> matched{0};
    std::atomic<uint64_t> failed{0};
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            std::vector<char> rsp;
            for (uint64_t i = 0; i < PER_THREAD; ++i) {
                // Thread number in the high 32 bits, call number in the low, so every sequence is
                // unique: t 3, i 5 gives 0x300000005.
                uint64_t sequence = (t << 32) | i;
                // Opcodes vary, so replies of different lengths interleave.
                uint32_t opcode = static_cast<uint32_t>(i % 3 == 0 ? MF_IPC_OP_MMAP : MF_IPC_OP_FREE);
                rsp.clear();
                // Request lengths run from 168 to 231 bytes, cycling every 64 calls.
                int ret = client.Call(Request(0, opcode, sequence, 168 + static_cast<uint32_t>(i % 64)), &rsp);
                MfIpcMsgHead head = HeadOf(rsp);
                // A reply counts only if it carries this call's sequence and opcode and has the
                // table's reply length for that opcode, both as received size and as totalLen.
                bool ok = ret == 0 && head.sequence == sequence && head.opcode == opcode &&
                          rsp.size() == MfIpcReplyInfo(opcode)->replyLen && head.totalLen == rsp.size();
                (ok ? matched : failed).fetch_add(1);
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(matched.load(), THREADS * PER_THREAD);
    EXPECT_EQ(failed.load(), 0U);
    EXPECT_EQ(host.Quit(), 0);
}

// The outer server on the host address exists only with flag bit 0; when the
// host address is the inner one, the inner server serves both roles.
TEST(MfIpcServer, OuterServerFollowsFlagBitZero)
{
    RUN_IN_OWN_NETNS();
    struct Case {
        const char *hostAddr;
        uint32_t flags;
        bool outerServes;
    };
    const Case cases[] = {
        {"127.0.0.2", 0, false},
        {"127.0.0.2", 1, true},
        {"127.0.0.1", 1, true},
    };
    for (const auto &c : cases) {
        std::string name = std::string(c.hostAddr) + " flags " + std::to_string(c.flags);
        Host host;
        ASSERT_TRUE(host.Start(c.flags, c.hostAddr)) << name;
        ASSERT_EQ(host.InitResult(), 0) << name;
        ASSERT_EQ(host.Command("reg"), 0) << name;
        std::vector<char> rsp;
        IpcClient inner;
        ASSERT_EQ(inner.Connect("127.0.0.1"), 0) << name;
        // A 264-byte MF_IPC_OP_CREATE_NS request gets the table's 172-byte reply.
        EXPECT_EQ(inner.Call(Request(0, MF_IPC_OP_CREATE_NS, 1, 264), &rsp), 0) << name;
        EXPECT_EQ(HeadOf(rsp).totalLen, 172U) << name;
        IpcClient outer;
        int connected = outer.Connect(c.hostAddr);
        // The connect result is printed so a refused or unexpected connect shows its code.
        EXPECT_EQ(connected == 0, c.outerServes) << name << ": " << connected;
        if (connected == 0) {
            rsp.clear();
            EXPECT_EQ(outer.Call(Request(0, MF_IPC_OP_CREATE_NS, 2, 264), &rsp), 0) << name;
            EXPECT_EQ(HeadOf(rsp).sequence, 2U) << name;
        }
        EXPECT_EQ(host.Quit(), 0) << name;
    }
}

TEST(MfIpcServer, TakenPortFailsTheStart)
{
    RUN_IN_OWN_NETNS();
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(IPC_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(taken, 4), 0);
    Host host;
    ASSERT_TRUE(host.Start(0));
    EXPECT_EQ(host.InitResult(), -1);
    EXPECT_TRUE(host.Logged("Failed to init inner server(-1)."));
    EXPECT_EQ(host.Quit(), 0);  // the server made before the failed start is gone
    // Closed only after the host quit, so the port stayed taken for the whole start.
    close(taken);
}

// The secured library refuses authorization without authentication: the
// server is never made.
TEST(MfIpcServer, AuthorizationWithoutAuthenticationFailsTheStart)
{
    RUN_IN_OWN_NETNS();
    Host host;
    // Authorization is on while MfConf keeps authentication off; the whitelist keys only complete
    // the authorization settings.
    ASSERT_TRUE(host.Start(0, "127.0.0.1", "true",
                           "ryx.quarn.rpc.author.type = whitelist\n"
                           "ryx.quarn.rpc.author.file.path = /nonexistent/whitelist\n"
                           "ryx.quarn.rpc.author.file.encrypted = false\n"));
    EXPECT_EQ(host.InitResult(), -1);
    // The refusal is logged at each level it passes through: the secured library, the IPC server
    // with flag 1, then the inner server.
    EXPECT_TRUE(host.Logged("failed to server create (-1)"));
    EXPECT_TRUE(host.Logged("Failed to init ipc server(-1) flag(1)."));
    EXPECT_TRUE(host.Logged("Failed to init inner server(-1)."));
    EXPECT_EQ(host.Quit(), 0);
}

// The exit waits for a request already queued, then gives the port back; a
// later start binds it again and serves.
TEST(MfIpcServer, ExitFinishesQueuedRequestsAndALaterStartServes)
{
    RUN_IN_OWN_NETNS();
    Host host;
    ASSERT_TRUE(host.Start(0));
    ASSERT_EQ(host.InitResult(), 0);
    ASSERT_EQ(host.Command("reg"), 0);
    // The stub now sleeps 300 ms, long enough that the exit below is sent while the request is
    // still in the handler.
    ASSERT_EQ(host.Command("slow 300"), 0);
    IpcClient client;
    ASSERT_EQ(client.Connect("127.0.0.1"), 0);
    std::vector<char> rsp;
    std::atomic<int> slowResult{1};
    // The call blocks until the reply or the close, so it runs on its own thread while this one
    // drives the host.
    std::thread slow([&] { slowResult = client.Call(Request(0, MF_IPC_OP_FREE, 77, 312), &rsp); });
    // "STUB 77" is printed when the stub starts handling sequence 77, which proves the request is
    // inside the server before the exit is sent.
    ASSERT_TRUE(host.Find("STUB 77", ANSWER_MS, nullptr));
    EXPECT_EQ(host.Command("exit"), 0);
    // The queued request was answered before the exit ended. Whether the
    // reply or the closed server reaches the client first is the
    // transport's race.
    EXPECT_TRUE(host.Before("SENT 77", "OK exit "));
    slow.join();
    EXPECT_TRUE(slowResult.load() == 0 || slowResult.load() == RYX_RPC_CONN_BROKEN) << slowResult.load();
    if (slowResult.load() == 0) {
        EXPECT_EQ(HeadOf(rsp).sequence, 77U);
    }
    // The host reports 0 for every exit, so this checks only that a second exit returns and the
    // host still answers.
    EXPECT_EQ(host.Command("exit"), 0);  // nothing left to stop

    IpcClient refused;
    // After the exit nothing listens on IPC_PORT, so a new connect must fail.
    EXPECT_NE(refused.Connect("127.0.0.1"), 0);
    // The stub delay is reset so the request after the restart answers at once.
    ASSERT_EQ(host.Command("slow 0"), 0);
    ASSERT_EQ(host.Command("start"), 0);
    IpcClient again;
    ASSERT_EQ(again.Connect("127.0.0.1"), 0);
    rsp.clear();
    // A 336-byte MF_IPC_OP_READ request gets the table's 172-byte reply.
    ASSERT_EQ(again.Call(Request(0, MF_IPC_OP_READ, 78, 336), &rsp), 0);
    EXPECT_EQ(HeadOf(rsp).sequence, 78U);
    EXPECT_EQ(rsp.size(), 172U);
    EXPECT_EQ(host.Quit(), 0);
}

int ConnectFdSocket()
{
    // If socket fails, sock is -1 and is returned as is.
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    (void)memcpy(addr.sun_path + 1, MF_FD_SOCKET_NAME, strlen(MF_FD_SOCKET_NAME));
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + strlen(MF_FD_SOCKET_NAME));
    if (sock >= 0 && connect(sock, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

bool ReadFull(int fd, void *buf, size_t len)
{
    auto *at = static_cast<char *>(buf);
    // Short reads continue; end of file or an error before len bytes arrive gives false.
    while (len > 0) {
        ssize_t n = read(fd, at, len);
        if (n <= 0) {
            return false;
        }
        at += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

TEST(MfFdSocket, SameGroupMapsThePoolAndAnotherGroupReadsNothing)
{
    RUN_IN_OWN_NETNS();
    Host host;
    ASSERT_TRUE(host.Start(0));
    ASSERT_EQ(host.InitResult(), 0);
    // 8 MiB into the pool, which the host sizes at 64 MiB, so the page written there is in range.
    constexpr uint64_t OFFSET = 8ULL << 20;
    ASSERT_EQ(host.Command("pattern " + std::to_string(OFFSET)), 0);
    ASSERT_EQ(host.Command("fd"), 0);
    ASSERT_EQ(host.Command("fd"), 0);  // started once; a second bind would fail

    int sock = ConnectFdSocket();
    ASSERT_GE(sock, 0);
    uint32_t count = 0;
    // The stream opens with a count of entries, then per entry three 32-bit words, filler bytes
    // carrying the descriptor, and finally a 64-bit key.
    ASSERT_TRUE(ReadFull(sock, &count, sizeof(count)));
    EXPECT_EQ(count, 1U);
    uint32_t table[3] = {0, 0, 0};
    ASSERT_TRUE(ReadFull(sock, table, sizeof(table)));
    EXPECT_EQ(table[0], 1U);
    EXPECT_EQ(table[1], 0U);  // the pool file has id 0
    // The descriptor travels as SCM_RIGHTS ancillary data on the filler bytes; MSG_WAITALL makes
    // recvmsg return the whole filler.
    char filler[MF_FD_FILLER_LEN];
    iovec iov{filler, sizeof(filler)};
    // The control buffer is aligned for cmsghdr and sized for exactly one int descriptor.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ASSERT_EQ(recvmsg(sock, &msg, MSG_WAITALL | MSG_CMSG_CLOEXEC), static_cast<ssize_t>(MF_FD_FILLER_LEN));
    cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
    ASSERT_NE(cmsg, nullptr);
    EXPECT_EQ(cmsg->cmsg_level, SOL_SOCKET);
    EXPECT_EQ(cmsg->cmsg_type, SCM_RIGHTS);
    // 20 is CMSG_LEN(sizeof(int)) with Linux's 16-byte header on 64-bit, so exactly one descriptor
    // was sent.
    EXPECT_EQ(cmsg->cmsg_len, 20U);
    int poolFd = -1;
    (void)memcpy(&poolFd, CMSG_DATA(cmsg), sizeof(poolFd));
    uint64_t holderKey = 0;  // then the key its map requests carry
    ASSERT_TRUE(ReadFull(sock, &holderKey, sizeof(holderKey)));
    char rest;
    // After the key the server closes, so the next read returns 0.
    EXPECT_EQ(read(sock, &rest, 1), 0);  // then end of file
    close(sock);
    // Mapping the received descriptor at OFFSET must show the page the host's pattern command
    // wrote into the pool.
    void *mapped = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, poolFd, static_cast<off_t>(OFFSET));
    ASSERT_NE(mapped, MAP_FAILED);
    const auto *bytes = static_cast<const unsigned char *>(mapped);
    bool same = true;
    for (uint32_t i = 0; i < 4096; ++i) {
        // The same formula WritePattern uses: byte 0 is 3, byte 40 is (280 + 3) & 0xff, which is
        // 27.
        same = same && bytes[i] == static_cast<unsigned char>((i * 7 + 3) & 0xff);
    }
    EXPECT_TRUE(same);
    munmap(mapped, 4096);
    close(poolFd);

    // The peer runs as the same user but with group 4242 and no supplementary groups, so it is
    // outside the fabric's primary group.
    auto other = ryx::test::RunProcess(
        {"/usr/bin/setpriv", "--regid", "4242", "--clear-groups", ryx::test::PeerPath(), "--fd-client"},
        {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(other.status, 0) << other.out;
    const std::string first = other.out.substr(0, other.out.find('\n'));
    // Exactly two lines are expected: the PID line, then "READ 0 EOF", meaning the server sent
    // nothing before closing.
    EXPECT_EQ(other.out, first + "\nREAD 0 EOF\n");
    // Granted and refused alike name the peer in the host's audit log.
    const std::string pid = first.rfind("PID ", 0) == 0 ? first.substr(4) : first;
    const std::string audit = host.Audit();
    // The granted request is audited with this process's pid, uid and gid and marked OK; the
    // refused one below carries the peer's pid, the same uid, gid 4242 and ERR.
    EXPECT_NE(audit.find("[pid " + std::to_string(getpid()) + " uid " + std::to_string(getuid()) + " gid " +
                         std::to_string(getgid()) + "][get pool descriptors][MF][OK]"),
              std::string::npos)
        << audit;
    EXPECT_NE(
        audit.find("[pid " + pid + " uid " + std::to_string(getuid()) + " gid 4242][get pool descriptors][MF][ERR]"),
        std::string::npos)
        << audit;
    EXPECT_TRUE(host.Logged("Refused the pool descriptors to pid " + pid + " uid " + std::to_string(getuid()) +
                            " gid 4242: not in the fabric's primary group."));
    EXPECT_EQ(host.Quit(), 0);
}

}  // namespace
