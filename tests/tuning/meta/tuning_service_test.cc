// The tuning service on real meta nodes (meta_service_node processes with
// RYX_TEST_TUNING=1) against the fixture ZooKeeper server: registrations,
// reports, inferences and unregistrations end to end, refusals, the
// key-value history, relays to the other meta nodes and the heartbeat check.
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/secured/ucx/secured_client.h"
#include "common/message/heart_beat_message.h"
#include "quarn/meta/meta_node_fixture.h"
#include "security/keystore_support.h"
#include "support/test_pki.h"
#include "tuning/message/tuning_message.h"
#include "tuning/message/tuning_metrics.h"
#include "tuning/rpc/tuning_opcodes.h"

namespace ryx::test {
namespace {

using common::Ref;
using namespace ryx::tuning;

// The answer the node gives when a call names an application and query it holds no registration
// for. The unknown-app cases and the calls made after an unregister or cleanup all expect it.
constexpr uint32_t NOT_REGISTERED = 2060205;
// The time each refusal must be answered within. Ordinary client calls wait five times this, and
// Raw waits exactly this.
constexpr int64_t ANSWER_MS = 2000;

// Counts newline characters, so a history file with a header and three rows, each ending in a
// newline, reads as "4". The count is returned as text to compare with string expectations.
std::string CountRows(const std::string &path)
{
    std::string text = ReadWholeFile(path);
    return std::to_string(std::count(text.begin(), text.end(), '\n'));
}

// A client of one node's tuning port.
class TuningClient {
public:
    // Uses EXPECT rather than ASSERT because a constructor cannot return early. A failed
    // Initialize is still reported.
    explicit TuningClient(const MetaNode &node, int64_t timeout = 5000)
    {
        mEngine = Ref<common::RpcEngine>(new common::RpcEngine());
        EXPECT_EQ(mEngine->Initialize(node.mAddress, node.mTuningPort, timeout, false, false, {}), 0u);
    }

    // The field defaults to "f", the folder that History reads. The reply map is copied out only
    // when a pointer is given.
    uint32_t Register(const std::string &appId, const std::string &query, uint8_t treatment, StringMap *reply = nullptr,
                      const std::string &field = "f")
    {
        Ref<TuningSqlMessage> message(new TuningSqlMessage());
        message->mCommonInfo = {field, appId, query};
        message->mHistoryTreatment = treatment;
        Ref<RegisterResult> result(new RegisterResult());
        uint32_t answer = mEngine->SyncRpcCall(SQL_HISTORY_REGISTER, message, result, ANSWER_MS * 5);
        if (reply != nullptr) {
            *reply = result->mResult;
        }
        return answer;
    }
    // With success false, the history file is expected to stay unchanged (see
    // RegistrationsReportsAndInferences). No reply body is read.
    uint32_t Unregister(const std::string &appId, const std::string &query, bool success,
                        const std::string &field = "f")
    {
        Ref<TuningSqlMessage> message(new TuningSqlMessage());
        message->mCommonInfo = {field, appId, query};
        message->mIsSuccess = success;
        return mEngine->SyncRpcCall(SQL_HISTORY_UNREGISTER, message, common::BaseMessage::gNullPtr, ANSWER_MS * 5);
    }
    // The timeout can be raised for reports that must wait on a stopped or killed follower.
    uint32_t Report(const std::string &appId, const std::string &query, const std::string &type,
                    const std::string &ident, const StringMap &metrics, int64_t timeout = ANSWER_MS * 5)
    {
        Ref<TuningMetrics> message(new TuningMetrics());
        message->mMetricsInfo = TuningMetricsInfo{"f", appId, query, "", type, ident, metrics};
        return mEngine->SyncRpcCall(REPORT_TUNING_METRICS, message, common::BaseMessage::gNullPtr, timeout);
    }
    // The ident defaults to "s1", the ident the reports in these tests use.
    uint32_t Infer(const std::string &appId, const std::string &query, const std::string &type, const StringMap &params,
                   StringMap *reply = nullptr, const std::string &ident = "s1")
    {
        Ref<InferIdentification> message(new InferIdentification());
        message->mInferInfo = TuningInferInfo{"f", appId, query, type, ident, params};
        Ref<InferResult> result(new InferResult());
        uint32_t answer = mEngine->SyncRpcCall(INFER_BY_HISTORY, message, result, ANSWER_MS * 5);
        if (reply != nullptr) {
            *reply = result->mResult;
        }
        return answer;
    }
    // With alive false, the node drops this process's entry, as RefusalsAreAnswered checks.
    uint32_t Beat(const std::string &key, const std::string &process, bool alive = true)
    {
        Ref<common::HeartBeatMessage> message(new common::HeartBeatMessage(key, 1, process, "", alive));
        return mEngine->SyncRpcCall(TUNING_HEART_BEAT, message, common::BaseMessage::gNullPtr, ANSWER_MS * 5);
    }
    // A request framed by hand: the version word, then bytes.
    uint32_t Raw(uint16_t opcode, uint16_t version, const std::string &bytes)
    {
        rpc::Message message(static_cast<rpc::MessageId>(opcode));
        // The version word goes in its own buffer ahead of the payload, matching the framing the
        // node decodes.
        message.Bl().emplace_back(&version, sizeof(version));
        message.Bl().emplace_back(const_cast<char *>(bytes.data()), bytes.size());
        rpc::Message reply(static_cast<rpc::MessageId>(opcode));
        rpc::ClientContext ctx;
        ctx.mTimeout = ANSWER_MS;
        // A failed call, an empty reply or a first buffer shorter than four bytes gives 1.
        // Otherwise the reply's first word is the answer.
        if (!mEngine->mClient->Call(&ctx, &message, &reply, nullptr) || reply.Bl().empty() ||
            reply.Bl()[0].Len() < sizeof(uint32_t)) {
            return 1;
        }
        uint32_t word = 0;
        // memcpy reads the word without depending on the buffer's alignment.
        std::memcpy(&word, reply.Bl()[0].Addr(), sizeof(word));
        return word;
    }

    Ref<common::RpcEngine> mEngine;
};

// Against kParams' threshold of 1000, the 50000 rows give the 100 the adaptive inference returns
// below. With the threshold at -1, 1000 × 200 ÷ 100 ÷ 100 gives 20 by data.
const StringMap kShuffle = {{"dataSize", "1000"}, {"upstreamDataSize", "100"}, {"shuffleRecordsWritten", "50000"}};
const StringMap kParams = {
    {"executionSize", "100"}, {"partitionRatio", "1"}, {"upstreamDataSize", "200"}, {"elementSpillThreshold", "1000"}};

// One tuning node that leads and is ready.
class OneTuningNode : public testing::Test {
protected:
    // plainClient false: the case makes its own clients.
    void StartNode(const std::vector<std::pair<std::string, std::string>> &conf = {}, bool plainClient = true)
    {
        // options.tuning runs the tuning service in the node process. extraConf adds conf pairs
        // such as the kv persist type or TLS settings.
        MetaNodeOptions options;
        options.tuning = true;
        options.extraConf = conf;
        mNode = std::make_unique<MetaNode>(CaseHosts(), "127.0.0.1", options);
        ASSERT_TRUE(mNode->Start());
        ASSERT_TRUE(mNode->WaitState(1, 1));
        if (plainClient) {
            mClient = std::make_unique<TuningClient>(*mNode);
        }
    }
    void TearDown() override
    {
        // The client's engine is released before the node is signalled. The node must then exit
        // with status 0 within 30 s.
        mClient = nullptr;
        if (mNode != nullptr) {
            mNode->mPeer.Signal(SIGTERM);
            EXPECT_EQ(mNode->mPeer.WaitExit(30000), 0);
        }
    }
    // History files sit under the node's history directory, in a folder named after the field "f".
    std::string History(const std::string &name) const { return mNode->mHistoryDir + "/f/" + name; }

    std::unique_ptr<MetaNode> mNode;
    std::unique_ptr<TuningClient> mClient;
};

TEST_F(OneTuningNode, RegistrationsReportsAndInferences)
{
    RYX_REQUIRE_ZK_SERVER();
    StartNode();
    EXPECT_TRUE(mNode->mPeer.SawText("Tuning service request handler is initialized at 127.0.0.1:" +
                                     std::to_string(mNode->mTuningPort)));
    EXPECT_NE(mNode->AuditLog().find("[start][TuningService][SUCCESS]"), std::string::npos);

    StringMap reply;
    // The first registration of q1 finds no history.
    ASSERT_EQ(mClient->Register("a1", "q1", 0, &reply), 0u);
    EXPECT_EQ(reply, (StringMap{{"existHistory", "false"}}));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(mClient->Report("a1", "q1", "shuffle", "s1", kShuffle), 0u);
    }
    // During the first run the inference answers 0 with an empty reply, and the node logs the
    // failure with its code.
    ASSERT_EQ(mClient->Infer("a1", "q1", "ADAPTIVE_PARTITION_NUM", kParams, &reply), 0u);
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(mNode->mPeer.SawText("Failed to handle infer by history. queryIdent:q1error code:2000057", 5000));
    // A successful unregister writes the header and the three reports, four lines in all.
    ASSERT_EQ(mClient->Unregister("a1", "q1", true), 0u);
    EXPECT_EQ(CountRows(History("q1_1.csv")), "4");

    // A second application on the same query sees the saved history and infers from it: 100 by
    // rows, then 20 by data.
    ASSERT_EQ(mClient->Register("a2", "q1", 0, &reply), 0u);
    EXPECT_EQ(reply, (StringMap{{"existHistory", "true"}}));
    ASSERT_EQ(mClient->Infer("a2", "q1", "ADAPTIVE_PARTITION_NUM", kParams, &reply), 0u);
    EXPECT_EQ(reply, (StringMap{{"partitionNum", "100"}}));
    StringMap byData = kParams;
    byData["elementSpillThreshold"] = "-1";
    ASSERT_EQ(mClient->Infer("a2", "q1", "ADAPTIVE_PARTITION_NUM", byData, &reply), 0u);
    EXPECT_EQ(reply, (StringMap{{"partitionNum", "20"}}));
    std::string before = ReadWholeFile(History("q1_1.csv"));
    // An unregister with success false must leave the file byte for byte as it was.
    ASSERT_EQ(mClient->Unregister("a2", "q1", false), 0u);
    EXPECT_EQ(ReadWholeFile(History("q1_1.csv")), before);
    // The heartbeat key joins field, app and query with underscores. After the unregister, that
    // key is unknown.
    EXPECT_EQ(mClient->Beat("f_a2_q1", "p1"), NOT_REGISTERED);
}

TEST_F(OneTuningNode, HistoryTreatments)
{
    RYX_REQUIRE_ZK_SERVER();
    StartNode();
    // A first run of each query leaves one row.
    for (const char *query : {"t1", "t2", "t3"}) {
        // Each query gets one "old" row before the cases run.
        ASSERT_EQ(mClient->Register("a0", query, 0), 0u);
        ASSERT_EQ(mClient->Report("a0", query, "shuffle", "old", kShuffle), 0u);
        ASSERT_EQ(mClient->Unregister("a0", query, true), 0u);
    }
    struct Case {
        std::string query;
        uint8_t treatment;
        StringMap reply;
        std::string rowsAfter;  // lines of <query>_1.csv, header included
    };
    // Treatments 1 to 3 all end with the header plus one row, and only treatment 3 answers with an
    // empty reply.
    const std::vector<Case> cases = {
        {"t1", 1, {{"existHistory", "true"}}, "2"},
        {"t2", 2, {{"existHistory", "true"}}, "2"},
        {"t3", 3, {}, "2"},
    };
    for (const auto &c : cases) {
        StringMap reply;
        ASSERT_EQ(mClient->Register("a1", c.query, c.treatment, &reply), 0u) << c.query;
        EXPECT_EQ(reply, c.reply) << c.query;
        ASSERT_EQ(mClient->Report("a1", c.query, "shuffle", "new", kShuffle), 0u);
        ASSERT_EQ(mClient->Unregister("a1", c.query, true), 0u);
        EXPECT_EQ(CountRows(History(c.query + "_1.csv")), c.rowsAfter) << c.query;
    }
    // Reset and save keeps only the new run's row.
    EXPECT_NE(ReadWholeFile(History("t1_1.csv")).find(",new,"), std::string::npos);
    EXPECT_EQ(ReadWholeFile(History("t1_1.csv")).find(",old,"), std::string::npos);

    // The reply is seeded so that its emptiness afterwards shows the node answered treatment 7
    // with an empty map. The node logs hr: 1, still accepts the report, answers the unregister
    // with 1 and the inference with 0.
    StringMap reply = {{"x", "y"}};
    ASSERT_EQ(mClient->Register("a1", "q7", 7, &reply), 0u);
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(mNode->mPeer.SawText("Failed to initialize history Cache. query ident: q7 hr: 1", 5000));
    ASSERT_EQ(mClient->Report("a1", "q7", "shuffle", "s", kShuffle), 0u);
    EXPECT_EQ(mClient->Unregister("a1", "q7", true), 1u);
    EXPECT_EQ(mClient->Infer("a1", "q7", "ADAPTIVE_PARTITION_NUM", kParams), 0u);
}

TEST_F(OneTuningNode, RefusalsAreAnswered)
{
    RYX_REQUIRE_ZK_SERVER();
    StartNode();
    ASSERT_EQ(mClient->Register("a1", "q1", 0), 0u);
    struct Case {
        std::string name;
        std::function<uint32_t()> call;
        uint32_t answer;
    };
    // Dots in the query, a metric key or the type, a comma in the ident and an empty key are all
    // refused with 1. A semicolon in a value and an empty value are accepted. Inference answers 0
    // even with an odd ident, a lower-case type or no parameters, leaving the reply empty, as the
    // check after the loop shows. Hand-framed bytes that cannot be decoded answer 2020015 under
    // version 1 and 2020009 under version 2.
    const std::vector<Case> cases = {
        {"register q.1", [&] { return mClient->Register("a1", "q.1", 0); }, 1},
        {"unregister q.1", [&] { return mClient->Unregister("a1", "q.1", true); }, 1},
        {"report q.1", [&] { return mClient->Report("a1", "q.1", "t", "s", {}); }, 1},
        {"infer q.1", [&] { return mClient->Infer("a1", "q.1", "ADAPTIVE_PARTITION_NUM", kParams); }, 1},
        {"beat q.1", [&] { return mClient->Beat("f_a1_q.1", "p"); }, 1},
        {"key a.b",
         [&] {
             return mClient->Report("a1", "q1", "t", "s", {{"a.b", "1"}});
         },
         1},
        {"empty key",
         [&] {
             return mClient->Report("a1", "q1", "t", "s", {{"", "1"}});
         },
         1},
        {"values",
         [&] {
             return mClient->Report("a1", "q1", "t", "s", {{"a", "1;2.5"}, {"b", ""}});
         },
         0},
        {"type t.x",
         [&] {
             return mClient->Report("a1", "q1", "t.x", "s", {{"a", "1"}});
         },
         1},
        {"ident s,1",
         [&] {
             return mClient->Report("a1", "q1", "t", "s,1", {{"a", "1"}});
         },
         1},
        {"report unknown",
         [&] {
             return mClient->Report("a9", "q1", "t", "s", {{"a", "1"}});
         },
         NOT_REGISTERED},
        {"unregister unknown", [&] { return mClient->Unregister("a9", "q1", true); }, NOT_REGISTERED},
        {"infer ident s;1.2",
         [&] { return mClient->Infer("a1", "q1", "ADAPTIVE_PARTITION_NUM", kParams, nullptr, "s;1.2"); }, 0},
        {"infer lower type", [&] { return mClient->Infer("a1", "q1", "adaptive_partition_num", kParams); }, 0},
        {"infer no parameters", [&] { return mClient->Infer("a1", "q1", "ADAPTIVE_PARTITION_NUM", {}); }, 0},
        {"garbage", [&] { return mClient->Raw(REPORT_TUNING_METRICS, 1, "xyz"); }, 2020015},
        {"version 2", [&] { return mClient->Raw(REPORT_TUNING_METRICS, 2, "xyz"); }, 2020009},
    };
    // Every call, refused or not, must be answered within ANSWER_MS. That is well inside the
    // five-times timeout the client itself waits, so a reply rather than a timeout is what is
    // measured.
    for (const auto &c : cases) {
        auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(c.call(), c.answer) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(ANSWER_MS)) << c.name;
    }
    StringMap reply;
    ASSERT_EQ(mClient->Infer("a1", "q1", "ADAPTIVE_PARTITION_NUM", {}, &reply), 0u);
    EXPECT_TRUE(reply.empty());

    // Alive false removes one process's entry only.
    ASSERT_EQ(mClient->Beat("f_a1_q1", "p1"), 0u);
    ASSERT_EQ(mClient->Beat("f_a1_q1", "p2"), 0u);
    ASSERT_EQ(mClient->Beat("f_a1_q1", "p1", false), 0u);
    // A live entry pushed 400 s back shows as silent; a removed one comes
    // back fresh and does not.
    mNode->mPeer.Ask("backdate f_a1_q1 p2 1 400", "BACKDATED");
    mNode->mPeer.Ask("backdate f_a1_q1 p1 1 100", "BACKDATED");
    std::string silent = mNode->mPeer.Ask("silent 1", "SILENT");
    EXPECT_NE(silent.find("f_a1_q1/p2/"), std::string::npos) << silent;
    EXPECT_EQ(silent.find("f_a1_q1/p1/"), std::string::npos) << silent;
}

TEST_F(OneTuningNode, ReadinessGuardsRegistration)
{
    RYX_REQUIRE_ZK_SERVER();
    StartNode();
    // Marking the node not ready makes registration answer 2060203, and the node logs why. Because
    // no registration was made, the heartbeat is refused as unknown.
    mNode->mPeer.Ask("ready 0", "READY_SET");
    EXPECT_EQ(mClient->Register("a1", "q1", 0), 2060203u);
    EXPECT_TRUE(mNode->mPeer.SawText("Metadata service has not ready, so prevent to provide service", 5000));
    EXPECT_EQ(mClient->Beat("f_a1_q1", "p1"), NOT_REGISTERED);
}

TEST_F(OneTuningNode, KeyValueHistoryServesSeveralQueries)
{
    RYX_REQUIRE_ZK_SERVER();
    // With the kv persist type, unregistering q2, which has no reports, must not disturb q1's
    // saved history, and a third app still sees it.
    StartNode({{"ryx.tuning.history.persist.type", "kv"}});
    StringMap reply;
    ASSERT_EQ(mClient->Register("a1", "q1", 0), 0u);
    ASSERT_EQ(mClient->Register("a2", "q2", 0), 0u);
    ASSERT_EQ(mClient->Report("a1", "q1", "shuffle", "s1", kShuffle), 0u);
    ASSERT_EQ(mClient->Unregister("a1", "q1", true), 0u);
    ASSERT_EQ(mClient->Unregister("a2", "q2", true), 0u);
    ASSERT_EQ(mClient->Register("a3", "q1", 0, &reply), 0u);
    EXPECT_EQ(reply, (StringMap{{"existHistory", "true"}}));
}

TEST_F(OneTuningNode, SilentProcessLosesItsRegistration)
{
    RYX_REQUIRE_ZK_SERVER();
    StartNode();
    // f_a_q gets one report and a heartbeat; f_b_q gets only a heartbeat.
    ASSERT_EQ(mClient->Register("a", "q", 0), 0u);
    ASSERT_EQ(mClient->Report("a", "q", "shuffle", "s1", kShuffle), 0u);
    ASSERT_EQ(mClient->Beat("f_a_q", "p1"), 0u);
    ASSERT_EQ(mClient->Register("b", "q", 0), 0u);
    ASSERT_EQ(mClient->Beat("f_b_q", "p2"), 0u);
    // p1 is pushed back 300 s, p2 250 s and app0, of type 0, 1000 s. Only p1 is expected to time
    // out in this pass.
    mNode->mPeer.Ask("backdate f_a_q p1 1 300", "BACKDATED");
    mNode->mPeer.Ask("backdate f_b_q p2 1 250", "BACKDATED");
    mNode->mPeer.Ask("backdate app0 p0 0 1000", "BACKDATED");
    const std::string timeout = "Application name: f_a_q with process: p1 heartBeat timeout ";
    ASSERT_TRUE(mNode->mPeer.SawText(timeout, 25000));
    // Each timeout line for p1 must state at least 300, read as the integer right after the fixed
    // text.
    for (const auto &line : mNode->mPeer.Seen()) {
        if (size_t at = line.find(timeout); at != std::string::npos) {
            EXPECT_GE(std::stoi(line.substr(at + timeout.size())), 300) << line;
        }
    }
    EXPECT_TRUE(
        mNode->mPeer.SawText("(s) metadata not receive heartBeat message, start to clean up the metadata information"));
    // After the cleanup, heartbeat, report and infer are all refused, and the report that was
    // never saved leaves no q_1.csv behind.
    EXPECT_EQ(mClient->Beat("f_a_q", "p1"), NOT_REGISTERED);
    EXPECT_EQ(mClient->Report("a", "q", "shuffle", "s1", kShuffle), NOT_REGISTERED);
    EXPECT_EQ(mClient->Infer("a", "q", "ADAPTIVE_PARTITION_NUM", kParams), NOT_REGISTERED);
    EXPECT_FALSE(std::filesystem::exists(History("q_1.csv")));

    // Two more passes, each marked by a sentinel entry it removes: the
    // 250 s entry and the type-0 entry stay.
    for (const char *sentinel : {"mark1", "mark2"}) {
        mNode->mPeer.Ask("backdate " + std::string(sentinel) + " p 1 300", "BACKDATED");
        // Each sentinel's own timeout line shows that a further pass has run.
        ASSERT_TRUE(mNode->mPeer.SawText("Application name: " + std::string(sentinel) + " with process: p ", 25000));
    }
    // p2 is still listed as silent under type 1 and app0 under type 0, and p2's heartbeat is still
    // accepted, so neither entry was removed by the passes.
    mNode->mPeer.Ask("backdate f_b_q p2 1 100", "BACKDATED");
    std::string silent = mNode->mPeer.Ask("silent 1", "SILENT");
    EXPECT_NE(silent.find("f_b_q/p2/"), std::string::npos) << silent;
    silent = mNode->mPeer.Ask("silent 0", "SILENT");
    EXPECT_NE(silent.find("app0/p0/"), std::string::npos) << silent;
    EXPECT_EQ(mClient->Beat("f_b_q", "p2"), 0u);

    // The number read from the tenth character of the "release" reply onward must be below 1000.
    std::string released = mNode->mPeer.Ask("release", "RELEASED");
    ASSERT_FALSE(released.empty());
    EXPECT_LT(std::stoi(released.substr(9)), 1000) << released;
}

// Three tuning nodes; the leader relays the history-changing requests.
TEST(TuningNodes, LeaderRelaysHistory)
{
    RYX_REQUIRE_ZK_SERVER();
    MetaNodeGroup group;
    MetaNodeOptions options;
    options.tuning = true;
    ASSERT_TRUE(group.Start(CaseHosts(), 3, options));
    MetaNode &leader = group.Leader();
    ASSERT_EQ(leader.mAddress, "127.0.0.1");
    TuningClient client(leader);
    ASSERT_EQ(client.Register("a", "q", 0), 0u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(client.Report("a", "q", "shuffle", "s" + std::to_string(i), kShuffle), 0u);
    }
    auto followers = group.Followers();
    // A follower accepts a heartbeat for a registration made at the leader, so the registration
    // reached it.
    TuningClient second(*followers[0]);
    EXPECT_EQ(second.Beat("f_a_q", "p1"), 0u);

    // A stopped follower holds the leader's answer until it goes on.
    followers[0]->mPeer.Signal(SIGSTOP);
    auto begin = std::chrono::steady_clock::now();
    std::thread resume([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        followers[0]->mPeer.Signal(SIGCONT);
    });
    // The report's timeout is raised to 30 s so that the wait on the stopped follower is not cut
    // short. The 1900 ms bound leaves slack below the 2 s sleep.
    EXPECT_EQ(client.Report("a", "q", "shuffle", "s3", kShuffle, 30000), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1900));
    resume.join();

    ASSERT_EQ(client.Unregister("a", "q", true), 0u);
    // rowsOf drops everything up to the first comma and sorts the rows, so times and row order may
    // differ between nodes. The five rows are the header and four reports.
    auto rowsOf = [](const MetaNode &node) {
        std::string text = ReadWholeFile(node.mHistoryDir + "/f/q_1.csv");
        std::vector<std::string> rows;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            rows.push_back(line.substr(line.find(',') + 1));  // without the datetime
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    auto want = rowsOf(leader);
    EXPECT_EQ(want.size(), 5u);
    for (auto *follower : followers) {
        EXPECT_EQ(rowsOf(*follower), want) << follower->mAddress;
    }
}

}  // namespace
}  // namespace ryx::test

namespace ryx::test {
namespace {

// A killed follower is dropped after its failed answer; load from eight
// threads is answered throughout and reaches the surviving follower.
TEST(TuningNodes, KilledFollowerAndLoad)
{
    RYX_REQUIRE_ZK_SERVER();
    MetaNodeGroup group;
    MetaNodeOptions options;
    options.tuning = true;
    ASSERT_TRUE(group.Start(CaseHosts(), 3, options));
    MetaNode &leader = group.Leader();
    ASSERT_EQ(leader.mAddress, "127.0.0.1");
    // A 60 s client timeout, because the first report after the kill waits on the dead follower's
    // failed answer.
    TuningClient client(leader, 60000);
    ASSERT_EQ(client.Register("a", "q", 0), 0u);
    auto followers = group.Followers();
    MetaNode &third = *followers[1];
    ASSERT_EQ(third.mAddress, "127.0.0.3");
    third.mPeer.Signal(SIGKILL);
    (void)third.mPeer.WaitExit(10000);
    EXPECT_EQ(client.Report("a", "q", "shuffle", "s0", kShuffle, 60000), 0u);
    // The leader logs the dropped follower's address and port.
    EXPECT_TRUE(leader.mPeer.SawText("Slave Node Handle Error, Ip And Port: 127.0.0.3", 10000));

    std::atomic<size_t> failed{0};
    std::atomic<size_t> reports{0};
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            TuningClient own(leader, 30000);
            // Each thread stops after 2000 iterations or when 20 s have passed. It beats on even i
            // and reports under its own ident on odd i. reports counts every odd iteration, which
            // matches the reports stored only because failed must stay 0.
            for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < end; ++i) {
                uint32_t answer = i % 2 == 0 ? own.Beat("f_a_q", "p" + std::to_string(t))
                                             : own.Report("a", "q", "shuffle", "s" + std::to_string(t), kShuffle);
                failed += answer != 0 ? 1 : 0;
                reports += i % 2 == 1 ? 1 : 0;
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failed.load(), 0u);
    ASSERT_EQ(client.Unregister("a", "q", true), 0u);
    std::string leaderRows = CountRows(leader.mHistoryDir + "/f/q_1.csv");
    EXPECT_EQ(leaderRows, std::to_string(reports.load() + 2));  // the header and s0
    // The surviving follower must hold the same line count as the leader.
    EXPECT_EQ(CountRows(followers[0]->mHistoryDir + "/f/q_1.csv"), leaderRows);
}

}  // namespace
}  // namespace ryx::test

namespace ryx::test {
namespace {

// With TLS on, a client trusting the node's CA registers; a plain one gets
// nothing through.
TEST_F(OneTuningNode, TlsAdmitsOnlyTlsClients)
{
    RYX_REQUIRE_ZK_SERVER();
    KeyStores stores;
    const std::string dir = stores.Dir();
    TestPki pki(dir);
    IssuedCert cert = pki.Issue("server", "127.0.0.1", "hostKeyPass");
    WriteFile(dir + "/pass.plain", "hostKeyPass");
    ASSERT_TRUE(pki.Ok() && cert.ok && stores.Make({{0, dir + "/pass.plain", dir + "/pass.enc"}}));
    // The fixture's client would connect without TLS, hence plainClient false.
    StartNode({{"ryx.quarn.rpc.enableTLS", "true"},
               {"ryx.quarn.rpc.tls.cert.path", cert.cert},
               {"ryx.quarn.rpc.tls.key.path", cert.key},
               {"ryx.quarn.rpc.tls.key.pass.path", dir + "/pass.enc"},
               {"ryx.quarn.rpc.tls.key.encrypted", "true"},
               {"ryx.quarn.vyq.ksf.primary.path", stores.Primary()},
               {"ryx.quarn.vyq.ksf.standby.path", stores.Standby()},
               {"ryx.quarn.vyq.ksf.backup.path", stores.Backup()}},
              false);
    // The client uses the key store options, the same cert, key and pass file as the node, and the
    // test CA as its trust anchor.
    std::map<std::string, std::string> options = stores.Options();
    options["tls.cert.path"] = cert.cert;
    options["tls.key.path"] = cert.key;
    options["tls.key.pass.path"] = dir + "/pass.enc";
    options["tls.key.encrypted"] = "true";
    options["tls.ca.cert.path"] = pki.CaCert();
    Ref<common::RpcEngine> tls(new common::RpcEngine());
    ASSERT_EQ(tls->Initialize("127.0.0.1", mNode->mTuningPort, 5000, true, false, options), 0u);
    Ref<TuningSqlMessage> message(new TuningSqlMessage());
    message->mCommonInfo = {"f", "a", "q"};
    Ref<RegisterResult> result(new RegisterResult());
    EXPECT_EQ(tls->SyncRpcCall(SQL_HISTORY_REGISTER, message, result, 5000), 0u);
    // The TLS engine is released before the plain attempt.
    tls = nullptr;

    Ref<common::RpcEngine> plain(new common::RpcEngine());
    // A plain engine that fails to initialize also passes. If it does initialize, its registration
    // must fail.
    if (plain->Initialize("127.0.0.1", mNode->mTuningPort, 2000, false, false, {}) == 0) {
        EXPECT_NE(plain->SyncRpcCall(SQL_HISTORY_REGISTER, message, result, 2000), 0u);
    }
}

}  // namespace
}  // namespace ryx::test
