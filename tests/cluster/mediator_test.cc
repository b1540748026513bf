// The metadata mediator in this process as the leader, with slave meta
// nodes as meta_slave processes on 127.0.0.2 and 127.0.0.3 sharing one
// port. Each case is a process of its own (its configuration is loaded once).
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "cluster/mediator/metadata_mediator.h"
#include "cluster_test_util.h"
#include "common/util/executor_service.h"
#include "quarn/message/shuffle/shuffle_application.h"
#include "support/free_port.h"
#include "support/log_capture.h"

namespace ryx::test {
namespace {

// meta_slave registers a service for each opcode below 64, so opcode 7 is always answered.
constexpr uint16_t kOpcode = 7;
// Passed unchanged to every WaitDistributeResult call in these cases.
const std::set<uint32_t> kAbortCodes = {1030300, 1030301, 1030302, 1030303, 1030304};

class TestMediator : public cluster::MetadataMediator {
public:
    TestMediator(uint16_t port, const std::vector<std::string> &slaves, uint32_t queueCapacity = 10000)
    {
        mConf = common::Configuration::GetInstance();
        mLocalNode = "127.0.0.1";
        mPort = port;
        mTimeout = 5000;
        for (const auto &slave : slaves) {
            mSlaves.push_back({slave, 0});
        }
        // With no slaves no executor is made, which is why the destructor checks for null before
        // stopping it.
        if (!slaves.empty()) {
            // A queueCapacity of 0 is what FullQueueReleasesTheWait passes to make task submission
            // fail.
            mExecutorService =
                common::MakeRef<common::ExecutorService>(static_cast<uint16_t>(slaves.size()), queueCapacity);
            mExecutorService->mName = "slaveSync";
            mExecutorService->Start();
        }
    }
    ~TestMediator() override
    {
        if (mExecutorService != nullptr) {
            // Stops the threads that the constructor started for slave synchronisation.
            mExecutorService->Stop();
        }
    }
    std::vector<std::string> Slaves() const
    {
        std::vector<std::string> names;
        for (const auto &slave : mSlaves) {
            names.push_back(slave.mAddress);
        }
        return names;
    }
    // mClients is keyed by slave address, so this reports whether an RPC client is still held for
    // it.
    bool HasClient(const std::string &address) { return mClients.count(address) != 0; }
};

// Hex writes two lowercase digits per byte, high nibble first, e.g. byte 0x3c becomes "3c"; an
// empty input gives an empty string, whereas meta_slave prints "-" for an empty payload.
std::string Hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        // c is unsigned char, so shifting right by 4 yields 0 to 15 with no sign extension.
        text += digits[c >> 4];
        text += digits[c & 0xF];
    }
    return text;
}

common::Ref<quarn::ShuffleApplication> App(const std::string &appId)
{
    return common::MakeRef<quarn::ShuffleApplication>(appId);
}

// The bytes a request carries: the serialized message.
std::string AppHex(const std::string &appId)
{
    // The message is serialized here exactly as the mediator sends it, so its hex matches the
    // payload meta_slave prints on its "REQ" line.
    auto app = App(appId);
    EXPECT_EQ(app->Serialize(), 0u);
    return Hex(std::string(reinterpret_cast<const char *>(app->SerializedData()), app->SerializedDataSize()));
}

// Unlike CountEnding in the heart-beat cases, Count matches text anywhere in a line.
size_t Count(LogCapture &log, const std::string &text)
{
    auto texts = log.Texts();
    return static_cast<size_t>(std::count_if(
        texts.begin(), texts.end(), [&](const std::string &line) { return line.find(text) != std::string::npos; }));
}

// One leader configuration and the slave processes of a case.
class MediatorCase {
public:
    // FreePort picks the one port shared by the leader and every slave address; the home gets the
    // tcp transport first with the case's extra settings after it, and it is exported before the
    // configuration is loaded from its path.
    explicit MediatorCase(std::vector<std::pair<std::string, std::string>> conf = {}) : mPort(FreePort())
    {
        TestRyxHomeOptions options;
        options.extraConf = {{"ryx.quarn.rpc.transport.protocol", "tcp"}};
        options.extraConf.insert(options.extraConf.end(), conf.begin(), conf.end());
        mHome = std::make_unique<TestRyxHome>(options);
        mHome->Export();
        // This load must come before any TestMediator is built, because its constructor takes
        // Configuration::GetInstance() with no path.
        common::Configuration::GetInstance(mHome->ConfPath());
    }
    // A slave on address answering word after delayMs.
    ClusterPeer &StartSlave(const std::string &address, uint32_t word = 0, uint32_t delayMs = 0)
    {
        // Slaves are held through unique_ptr so the references StartSlave returns stay valid as
        // the vector grows.
        mSlaves.push_back(std::make_unique<ClusterPeer>());
        ClusterPeer &slave = *mSlaves.back();
        // Each slave listens on its own loopback address at the shared port, so the mediator
        // reaches every slave with the leader's mPort.
        EXPECT_TRUE(slave.Start(RYX_META_SLAVE, address + ":" + std::to_string(mPort), 30000)) << address;
        Answer(slave, word, delayMs);
        return slave;
    }
    static void Answer(ClusterPeer &slave, uint32_t word, uint32_t delayMs = 0)
    {
        // meta_slave reads its script before it prints a request, so a new word or delay applies
        // only to requests arriving after the "OK".
        EXPECT_EQ(slave.Ask("answer " + std::to_string(word) + " " + std::to_string(delayMs), "OK"), "OK");
    }
    uint16_t Port() const { return mPort; }

private:
    uint16_t mPort;
    std::unique_ptr<TestRyxHome> mHome;
    std::vector<std::unique_ptr<ClusterPeer>> mSlaves;
};

// Req builds the exact line a slave prints for appId, for direct comparison with WaitLine.
std::string Req(const std::string &appId)
{
    return "REQ " + std::to_string(kOpcode) + " " + AppHex(appId);
}

// With an empty slave list, both calls return 0 and no RPC connection is attempted.
TEST(MetadataMediatorTest, NoSlavesSendsNothing)
{
    MediatorCase leader;
    LogCapture log;
    auto mediator = common::MakeRef<TestMediator>(leader.Port(), std::vector<std::string>{});
    EXPECT_EQ(mediator->Distribute(kOpcode, App("app")), 0u);
    EXPECT_EQ(mediator->WaitDistributeResult(0, kAbortCodes), 0u);
    EXPECT_EQ(Count(log, "Start to Create RPC Connection"), 0u);
}

// Both slaves delay their answers by 1000 ms, so a wait of at least that long shows
// WaitDistributeResult blocks for the replies; the connection count staying at 2 after the second
// round shows each slave's engine is reused.
TEST(MetadataMediatorTest, BothSlavesGetTheBytesAndEnginesAreReused)
{
    MediatorCase leader;
    ClusterPeer &a = leader.StartSlave("127.0.0.2", 0, 1000);
    ClusterPeer &b = leader.StartSlave("127.0.0.3", 0, 1000);
    LogCapture log;
    auto mediator = common::MakeRef<TestMediator>(leader.Port(), std::vector<std::string>{"127.0.0.2", "127.0.0.3"});
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(mediator->Distribute(kOpcode, App("app-first")), 0u);
    ASSERT_EQ(mediator->WaitDistributeResult(0, kAbortCodes), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(a.WaitLine("REQ", 5000), Req("app-first"));
    EXPECT_EQ(b.WaitLine("REQ", 5000), Req("app-first"));
    EXPECT_EQ(Count(log, "Start to Create RPC Connection to Ip And Port:"), 2u);
    // Drops the 1000 ms delay so the second round answers at once.
    MediatorCase::Answer(a, 0);
    MediatorCase::Answer(b, 0);
    ASSERT_EQ(mediator->Distribute(kOpcode, App("app-second")), 0u);
    ASSERT_EQ(mediator->WaitDistributeResult(0, kAbortCodes), 0u);
    EXPECT_EQ(a.WaitLine("REQ", 5000), Req("app-second"));
    EXPECT_EQ(b.WaitLine("REQ", 5000), Req("app-second"));
    EXPECT_EQ(Count(log, "Start to Create RPC Connection to Ip And Port:"), 2u);
    EXPECT_EQ(mediator->Slaves(), (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
}

// What becomes of a slave after each kind of answer.
TEST(MetadataMediatorTest, SlaveFailures)
{
    // Walks one slave through each outcome: unreachable, a failure code that is kept, a local
    // error, then a code that drops it.
    MediatorCase leader;
    ClusterPeer &a = leader.StartSlave("127.0.0.2");
    LogCapture log;
    // 127.0.0.3 never listens.
    auto mediator = common::MakeRef<TestMediator>(leader.Port(), std::vector<std::string>{"127.0.0.2", "127.0.0.3"});
    ASSERT_EQ(mediator->Distribute(kOpcode, App("r1")), 0u);
    ASSERT_EQ(mediator->WaitDistributeResult(0, kAbortCodes), 0u);
    // The address with no listener fails while its client is being made and leaves the slave list
    // in the first round.
    EXPECT_TRUE(log.HasLineEndingWith("] Get Slave Client Fail, Ip And Port:127.0.0.3"));
    EXPECT_EQ(mediator->Slaves(), std::vector<std::string>{"127.0.0.2"});
    EXPECT_EQ(a.WaitLine("REQ", 5000), Req("r1"));

    // An answer outside the abort codes keeps the slave and its engine.
    MediatorCase::Answer(a, 2060405);
    ASSERT_EQ(mediator->Distribute(kOpcode, App("r2")), 0u);
    ASSERT_EQ(mediator->WaitDistributeResult(0, kAbortCodes), 0u);
    EXPECT_TRUE(log.HasLineEndingWith("] DistributeTask SendAndWaitReply Fail, error code:2060405"));
    EXPECT_EQ(mediator->Slaves(), std::vector<std::string>{"127.0.0.2"});
    EXPECT_TRUE(mediator->HasClient("127.0.0.2"));
    // The dropped address was tried only once; later rounds no longer contact it.
    EXPECT_EQ(Count(log, "Start to Create RPC Connection to Ip And Port:127.0.0.3"), 1u);

    // The leader's own abort code is only logged.
    MediatorCase::Answer(a, 0);
    ASSERT_EQ(mediator->Distribute(kOpcode, App("r3")), 0u);
    // The first argument is the leader's own result; a nonzero value here is logged and the slave
    // list stays unchanged.
    ASSERT_EQ(mediator->WaitDistributeResult(2060605, kAbortCodes), 0u);
    EXPECT_TRUE(log.HasLineEndingWith("] Local Node Handle Error, Ip And Port: 127.0.0.1, error code:2060605"));
    EXPECT_EQ(mediator->Slaves(), std::vector<std::string>{"127.0.0.2"});

    // An abort code drops the slave and its engine.
    MediatorCase::Answer(a, 2060601);
    ASSERT_EQ(mediator->Distribute(kOpcode, App("r4")), 0u);
    ASSERT_EQ(mediator->WaitDistributeResult(0, kAbortCodes), 0u);
    EXPECT_TRUE(log.HasLineEndingWith("] DistributeTask SendAndWaitReply Fail, error code:2060601"));
    EXPECT_TRUE(log.HasLineEndingWith("] Slave Node Handle Error, Ip And Port: 127.0.0.2, error code:2060601"));
    EXPECT_TRUE(mediator->Slaves().empty());
    EXPECT_FALSE(mediator->HasClient("127.0.0.2"));
    ASSERT_EQ(mediator->Distribute(kOpcode, App("r5")), 0u);
    // The count of 2 is one connection attempt per address over the whole case: r5, sent with an
    // empty slave list, opens none.
    EXPECT_EQ(Count(log, "Start to Create RPC Connection"), 2u);
}

// A slave killed between rounds makes the next round fail for it, and it is dropped while the live
// slave stays.
TEST(MetadataMediatorTest, KilledSlaveIsDropped)
{
    MediatorCase leader;
    ClusterPeer &a = leader.StartSlave("127.0.0.2");
    leader.StartSlave("127.0.0.3");
    LogCapture log;
    auto mediator = common::MakeRef<TestMediator>(leader.Port(), std::vector<std::string>{"127.0.0.2", "127.0.0.3"});
    ASSERT_EQ(mediator->Distribute(kOpcode, App("before")), 0u);
    ASSERT_EQ(mediator->WaitDistributeResult(0, kAbortCodes), 0u);
    // WaitExit ensures the process is gone before the next round, so that round cannot reach it.
    a.Signal(SIGKILL);
    a.WaitExit();
    ASSERT_EQ(mediator->Distribute(kOpcode, App("after")), 0u);
    ASSERT_EQ(mediator->WaitDistributeResult(0, kAbortCodes), 0u);
    EXPECT_TRUE(log.HasLineEndingWith("] Slave Node Handle Error, Ip And Port: 127.0.0.2, error code:2060607"));
    EXPECT_EQ(mediator->Slaves(), std::vector<std::string>{"127.0.0.3"});
}

// With a queue capacity of 0 both submissions fail, one log line per slave, and
// WaitDistributeResult still returns instead of waiting for tasks that never ran.
TEST(MetadataMediatorTest, FullQueueReleasesTheWait)
{
    MediatorCase leader;
    leader.StartSlave("127.0.0.2");
    leader.StartSlave("127.0.0.3");
    LogCapture log;
    auto mediator = common::MakeRef<TestMediator>(leader.Port(), std::vector<std::string>{"127.0.0.2", "127.0.0.3"}, 0);
    ASSERT_EQ(mediator->Distribute(kOpcode, App("app")), 0u);
    ASSERT_EQ(mediator->WaitDistributeResult(0, kAbortCodes), 0u);
    EXPECT_EQ(Count(log, "Execute DistributeTask Failed."), 2u);
}

TEST(MetadataMediatorTest, AuthenticationNeedsTheMetaPrincipalMapping)
{
    MediatorCase leader({{"ryx.quarn.rpc.enableAuthentication", "true"},
                         {"ryx.quarn.rpc.auth.meta.principle.mapping", "127.0.0.3:host3"}});
    LogCapture log;
    auto mediator = common::MakeRef<TestMediator>(leader.Port(), std::vector<std::string>{"127.0.0.2"});
    ASSERT_EQ(mediator->Distribute(kOpcode, App("app")), 0u);
    ASSERT_EQ(mediator->WaitDistributeResult(0, kAbortCodes), 0u);
    EXPECT_TRUE(log.HasLineEndingWith(
        "] This meta is not in <ryx.quarn.rpc.auth.meta.principle.mapping> or has incorrect format"));
    EXPECT_TRUE(mediator->Slaves().empty());
}

// Sixteen threads replay on one mediator: both slaves see every request,
// in one and the same order, each thread's in its own order.
TEST(MetadataMediatorRounds, ConcurrentRoundsKeepTheirOrder)
{
    // 16 threads times 50 rounds gives 800 requests that each slave must record.
    MediatorCase leader;
    ClusterPeer &a = leader.StartSlave("127.0.0.2");
    ClusterPeer &b = leader.StartSlave("127.0.0.3");
    auto mediator = common::MakeRef<TestMediator>(leader.Port(), std::vector<std::string>{"127.0.0.2", "127.0.0.3"});
    constexpr int kThreads = 16;
    constexpr int kRounds = 50;
    // expected maps each request line back to its thread and round, so recorded lines can be
    // checked for order.
    std::map<std::string, std::pair<int, int>> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int r = 0; r < kRounds; ++r) {
            expected[Req("app-" + std::to_string(t) + "-" + std::to_string(r))] = {t, r};
        }
    }
    // The slaves' records are read while the rounds run: a slave blocked on
    // a full pipe would answer nothing.
    std::vector<std::string> seenA;
    std::vector<std::string> seenB;
    // Each reader takes exactly 800 REQ lines, and both are joined before slaves and vectors leave
    // scope.
    auto record = [](ClusterPeer &slave, std::vector<std::string> &seen) {
        return std::thread([&slave, &seen] {
            for (int i = 0; i < kThreads * kRounds; ++i) {
                seen.push_back(slave.WaitLine("REQ", 120000));
            }
        });
    };
    std::thread readA = record(a, seenA);
    std::thread readB = record(b, seenB);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                // Each thread waits for its own round's result before distributing its next round.
                EXPECT_EQ(mediator->Distribute(kOpcode, App("app-" + std::to_string(t) + "-" + std::to_string(r))), 0u);
                EXPECT_EQ(mediator->WaitDistributeResult(0, kAbortCodes), 0u);
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    readA.join();
    readB.join();
    // Equal records mean both slaves saw every request in one and the same global order.
    EXPECT_EQ(seenA, seenB);
    std::vector<int> next(kThreads, 0);
    for (const auto &line : seenA) {
        auto found = expected.find(line);
        ASSERT_NE(found, expected.end()) << line;
        // next[t] counts the rounds of thread t seen so far, so thread t's lines must arrive as
        // round 0, 1, 2 and so on; an unknown line stops the check.
        EXPECT_EQ(found->second.second, next[found->second.first]++);
    }
    // No slave was dropped during the concurrent rounds.
    EXPECT_EQ(mediator->Slaves().size(), 2u);
}

// The round keeps bytes of its own; a round nobody waits for holds the next
// one back only until its answers are in; a thread without a round of its
// own does not wait.
TEST(MetadataMediatorRounds, OwnedBytesUnwaitedRoundsAndIdleWaiters)
{
    // The 1500 ms answer delay keeps the first round in flight while another thread calls the
    // wait.
    MediatorCase leader;
    ClusterPeer &a = leader.StartSlave("127.0.0.2", 0, 1500);
    LogCapture log;
    auto mediator = common::MakeRef<TestMediator>(leader.Port(), std::vector<std::string>{"127.0.0.2"});
    {
        // request goes out of scope and another message is serialized on this thread, yet the
        // slave must still record "original", so the round holds a copy of its bytes.
        auto request = App("original");
        ASSERT_EQ(mediator->Distribute(kOpcode, request), 0u);
        // The same thread's builder serializes another message meanwhile.
        auto other = App("overwritten-by-a-later-message");
        ASSERT_EQ(other->Serialize(), 0u);
    }
    // Another thread has nothing in flight: it does not wait for this round.
    std::chrono::steady_clock::duration idle{};
    // This thread has no round in flight, so its wait must return in under 1000 ms while the 1500
    // ms answer is still pending.
    std::thread([&] {
        auto start = std::chrono::steady_clock::now();
        mediator->WaitDistributeResult(0, kAbortCodes);
        idle = std::chrono::steady_clock::now() - start;
    }).join();
    EXPECT_LT(idle, std::chrono::milliseconds(1000));
    // The distributing thread then waits for its own round as usual.
    ASSERT_EQ(mediator->WaitDistributeResult(0, kAbortCodes), 0u);
    EXPECT_EQ(a.WaitLine("REQ", 5000), Req("original"));

    // A round nobody waits for, answered with an abort code.
    MediatorCase::Answer(a, 2060601, 1000);
    ASSERT_EQ(mediator->Distribute(kOpcode, App("unwaited")), 0u);
    // The script is reset only after the slave has recorded "unwaited", so that round still gets
    // the abort code.
    EXPECT_EQ(a.WaitLine("REQ", 5000), Req("unwaited"));
    MediatorCase::Answer(a, 0);
    // From another thread, Distribute of "next" must block at least 500 ms, as it is held until
    // the unwaited round's delayed answer arrives; 500 leaves room for time already spent.
    std::thread([&] {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(mediator->Distribute(kOpcode, App("next")), 0u);
        // Held back until the unwaited round's answer came in.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
        EXPECT_EQ(mediator->WaitDistributeResult(0, kAbortCodes), 0u);
    }).join();
    EXPECT_EQ(a.WaitLine("REQ", 5000), Req("next"));
    // The unwaited round's abort answer is still logged and still drops the slave.
    EXPECT_TRUE(log.HasLineEndingWith("] Slave Node Handle Error, Ip And Port: 127.0.0.2, error code:2060601"));
    EXPECT_TRUE(mediator->Slaves().empty());
}

}  // namespace
}  // namespace ryx::test
