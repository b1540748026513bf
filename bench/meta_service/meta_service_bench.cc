// meta_service: the metadata service on one leader and zero, one or two
// followers (meta_service_node processes on 127.0.0.1-3, UCX over tcp on lo,
// security off, ZooKeeper from RYX_TEST_ZK_HOSTS). Rows, as p50 and p99
// latency (us) and requests/s:
//   - BLOB_BATCH_UPDATE of 64 and 1024 blobs of 150-byte records, from 1 and
//     8 client threads, on one application and spread over 8;
//   - a marking BLOB_LIST_MARK_READING over bags of 1,000 and 10,000 blobs;
//   - HEART_BEAT.
// The baseline, measured in the same run, is a plain SecuredServer with the
// same worker options in a process of its own, whose echo service answers
// each request (of the metadata request's size) with a payload of the
// metadata reply's size. Ratios printed: each opcode / echo, with followers /
// leader alone, one application / eight (what the order lock costs).
//   meta_service [ROUNDS]     rounds of each row (default 3)
//   meta_service echo PORT    the baseline server
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/secured/ucx/secured_server.h"
#include "common/message/heart_beat_message.h"
#include "common/rpc/opcodes.h"
#include "common/rpc/rpc_engine.h"
#include "common/util/rpc_service.h"
#include "quarn/message/quarn_message.h"
#include "quarn/message/shuffle/shuffle_bag.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "support/bench_common.h"

// With "echo PORT" the program becomes the baseline server. Otherwise main builds a temporary RYX
// home with tcp transport and starts the echo server as a peer copy of this executable. Then, for
// zero, one and two followers, a fresh Bench starts a node group, creates bags for eight
// applications and times each Shape against the leader and the echo server in turn. All rows land
// in one results map keyed by row name plus follower suffix, which the closing ratio section looks
// up by exact string. This function reads /proc/self/exe and returns an empty string when readlink
// fails; PEER_PROGRAM below expands to it.
static std::string BenchSelfPath()
{
    char buf[4096] = {0};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}
#define PEER_PROGRAM BenchSelfPath()
#include "quarn/meta/meta_fixture.h"
#include "quarn/meta/meta_node_fixture.h"
#include "support/peer_process.h"
#include "support/bench_args.h"

namespace {

using ryx::common::Ref;
using namespace ryx::quarn;
// Each opcode gets its own echo service, so the baseline call travels under the same opcode as the
// metadata call it is paired with; every opcode a Shape uses needs an entry here.
constexpr uint16_t kEchoOpcodes[] = {ryx::common::BLOB_BATCH_UPDATE, ryx::common::BLOB_LIST_MARK_READING,
                                     ryx::common::HEART_BEAT};
// Number of applications with bags and of client engines per side; thread t of a Shape uses
// meta[t] and echo[t], so no Shape may run more than 8 threads.
constexpr int kApps = 8;
// Record size handed to metatest::BlobRecord for every blob an update carries.
constexpr size_t kRecordBytes = 150;

// The baseline: each request carries the size of its answer in its first
// four payload bytes.
int RunEcho(uint16_t port)
{
    // Loads the configuration from the conf directory under RYX_HOME before the server is built,
    // so this process needs that variable in its environment.
    ryx::common::Configuration::GetInstance(std::string(getenv("RYX_HOME")) + "/conf/ryx.conf");
    // The meta nodes run with these unset as well.
    std::map<std::string, std::string> threads{
        {"worker.thread.groups", ""}, {"worker.thread.cpuset", ""}, {"event.manager.thread.cpuset", ""}};
    auto *server = new ryx::rpc::SecuredServer("127.0.0.9", port, threads, false, false, false);
    for (uint16_t opcode : kEchoOpcodes) {
        server->AddService(std::make_shared<ryx::common::RpcService>(
            opcode, [opcode](std::shared_ptr<ryx::rpc::ServerContext> ctx, std::shared_ptr<ryx::rpc::Message> request) {
                void *payload = nullptr;
                uint32_t size = 0;
                uint32_t answer = 0;
                // The reply size is read from the first four payload bytes in host order, as
                // MeasureShape writes it with memcpy. A failed parse or a payload under four bytes
                // leaves answer at 0, and the reply then goes out with a null pointer and no
                // payload. With 3000 in front, 3000 'r' bytes come back.
                if (ryx::common::RpcEngine::ParseRequest(request, payload, size) == ryx::common::RYX_OK &&
                    size >= sizeof(answer)) {
                    std::memcpy(&answer, payload, sizeof(answer));
                }
                std::string bytes(answer, 'r');
                (void)ryx::common::RpcEngine::SyncRpcReply(opcode, ctx, 0, answer == 0 ? nullptr : &bytes[0], answer,
                                                           0);
            }));
    }
    if (!server->Initialize({}) || !server->Start()) {
        return 1;
    }
    // The READY line with this process id is flushed at once, so it does not sit in stdio's buffer
    // while the process sleeps.
    std::printf("READY %d\n", getpid());
    std::fflush(stdout);
    // Requests are served on the server's own threads; this loop only keeps the process alive.
    while (true) {
        pause();
    }
}

using ryx::bench::Measure;
using ryx::bench::Sample;

// Names the applications app_b_0 to app_b_7; bag names embed it, as in Spark_app_b_0_3_2.
std::string AppOf(int i)
{
    return "app_b_" + std::to_string(i);
}

// One shape of requests: the message a thread sends, and its raw twin for
// the echo server (the request's size, the reply's size in front).
struct Shape {
    std::string name;
    uint16_t opcode;
    int threads;
    // Count passed to Measure together with threads, for each round of the row.
    int rounds;
    // Called on every call with the thread index, so each update carries freshly numbered blobs.
    std::function<Ref<ryx::common::BaseMessage>(int)> request;
    // Reply object factory; left empty for the heart beat, which is then sent without a reply
    // object and echoed with a zero-size answer.
    std::function<Ref<ryx::common::BaseMessage>()> reply;
};

struct Result {
    ryx::bench::Row p50;
    ryx::bench::Row p99;
    ryx::bench::Row rate;
};

// One Bench per follower count, so bag ids and the blob counter start afresh with each node group.
class Bench {
public:
    Bench(uint16_t echoPort, int roundsOfRows) : mEchoPort(echoPort), mRoundsOfRows(roundsOfRows) {}

    // The rows against a group of 1 + followers nodes; false when it did not start.
    bool Run(int followers, std::map<std::string, Result> &results)
    {
        // A chroot of this group's own.
        std::string root = "/ryx_meta_bench_" + std::to_string(getpid()) + "_" + std::to_string(followers);
        // The chroot node is created in ZooKeeper before the group is started under it; the
        // process id and follower count keep it apart from other runs and groups.
        ryx::test::ZkRawClient(ryx::test::ZkHosts(), ryx::test::kZkLibDir).Create(root);
        ryx::test::MetaNodeGroup group;
        // Appending the root to the host list makes it the group's chroot; one leader plus the
        // followers are started.
        if (!group.Start(ryx::test::ZkHosts() + root, static_cast<size_t>(1 + followers))) {
            std::fprintf(stderr, "meta_service: %d follower(s) did not start\n", followers);
            return false;
        }
        std::vector<Ref<ryx::common::RpcEngine>> meta;
        std::vector<Ref<ryx::common::RpcEngine>> echo;
        // One metadata client and one echo engine per application slot, so thread t of any Shape
        // has a private pair; any failure ends the run.
        for (int t = 0; t < kApps; ++t) {
            meta.push_back(group.Leader().Client(60000));
            Ref<ryx::common::RpcEngine> engine(new ryx::common::RpcEngine());
            if (meta.back() == nullptr || engine->Initialize("127.0.0.9", mEchoPort, 60000, false, false, {}) != 0) {
                std::fprintf(stderr, "meta_service: no client\n");
                return false;
            }
            echo.push_back(engine);
        }
        // Bags are created for all eight applications through the leader before any shape is
        // built, since Update reads the bag ids that NewBags records.
        for (int a = 0; a < kApps; ++a) {
            if (!NewBags(meta[0], AppOf(a))) {
                std::fprintf(stderr, "meta_service: no bags for %s\n", AppOf(a).c_str());
                return false;
            }
        }
        // Must be set before Shapes() runs, because Shapes() uses it to fill the bags that the
        // marking rows list.
        mFill = meta[0];
        std::string suffix = ", " + std::to_string(followers) + " follower(s)";
        for (const Shape &shape : Shapes()) {
            // operator[] creates the entry even when MeasureShape gives up on a refused probe;
            // such rows stay empty and PrintRatio skips them.
            Result &result = results[shape.name + suffix];
            MeasureShape(shape, meta, echo, shape.name + suffix, result);
        }
        return true;
    }

private:
    // Creates the four-partition bag batch Spark_<app>_3, looks up the id of its partition 0, then
    // fetches the batch's list for stage 2, in that order. If any call fails, it returns false and
    // records no id. Update addresses partition p as that id plus p.
    bool NewBags(const Ref<ryx::common::RpcEngine> &client, const std::string &app)
    {
        Ref<ShuffleBagBatch> batch(new ShuffleBagBatch());
        batch->mNs = app;
        batch->mPartName = "Spark_" + app + "_3";
        batch->mPartitionNum = 4;
        Ref<ShuffleBag> found(new ShuffleBag());
        Ref<ShuffleBag> bag(new ShuffleBag());
        bag->mNs = app;
        bag->mName = "Spark_" + app + "_3_0";
        Ref<ShuffleBagInfoGetRequest> list(new ShuffleBagInfoGetRequest());
        list->mNs = app;
        list->mName = "Spark_" + app + "_3";
        list->mStageId = 2;
        if (client->SyncRpcCall(ryx::common::BAG_BATCH_NEW, batch, ryx::common::BaseMessage::gNullPtr, 0) != 0 ||
            client->SyncRpcCall(ryx::common::BAG_GETID, bag, found, 0) != 0 ||
            client->SyncRpcCall(ryx::common::BAG_BATCH_LIST_GET, list, ryx::common::BaseMessage::gNullPtr, 0) != 0) {
            return false;
        }
        mBagIds[app] = found->mBagId;
        return true;
    }

    // count new blobs for partition part of app's bag.
    Ref<ryx::common::BaseMessage> Update(const std::string &app, uint32_t part, int count)
    {
        Ref<ShuffleBlobListAndTaskInfo> update(new ShuffleBlobListAndTaskInfo());
        update->mNs = app;
        // Partition part's id is partition 0's id plus part: with 40 recorded, part 3 gives bag
        // 43.
        uint32_t bagId = mBagIds[app] + part;
        for (int b = 0; b < count; ++b) {
            // Atomic because up to eight threads build updates at once; ids run from 1 and never
            // repeat within a Bench, so every update registers new blobs.
            uint64_t id = mNextBlob.fetch_add(1);
            update->mKeyList.push_back(metatest::BlobKey(bagId, 2, 0, id));
            update->mValueList.push_back(metatest::BlobRecord(id, 8, kRecordBytes));
        }
        return update;
    }

    // Built once per Run, after mFill is set, because building the marking rows writes their blobs
    // as a side effect.
    std::vector<Shape> Shapes()
    {
        std::vector<Shape> shapes;
        auto indexes = [] { return Ref<ryx::common::BaseMessage>(new ShuffleBlobStateIndexList()); };
        for (int blobs : {64, 1024}) {
            // Fewer rounds for the larger batch: 200 for 64 blobs, 40 for 1024.
            int rounds = blobs == 64 ? 200 : 40;
            struct Spread {
                const char *name;
                int threads;
                // Whether thread t writes to application t; when false, every thread writes to
                // application 0.
                bool eight;
            };
            for (const Spread &spread : {Spread{"1 thread", 1, false}, Spread{"8 threads, 1 app", 8, false},
                                         Spread{"8 threads, 8 apps", 8, true}}) {
                bool eight = spread.eight;
                // Names such as "update 64, 8 threads, 1 app" are matched literally by the ratio
                // loops in main; all update rows write into partition 1.
                shapes.push_back({"update " + std::to_string(blobs) + ", " + spread.name,
                                  ryx::common::BLOB_BATCH_UPDATE, spread.threads, rounds,
                                  [this, blobs, eight](int t) { return Update(AppOf(eight ? t : 0), 1, blobs); },
                                  indexes});
            }
        }
        // Bags 2 and 3 of app 0 hold 1,000 and 10,000 blobs.
        for (uint32_t part : {2u, 3u}) {
            int total = part == 2 ? 1000 : 10000;
            // Filled 1000 blobs per call: one call for bag 2 and ten for bag 3; the replies are
            // not checked.
            for (int written = 0; written < total; written += 1000) {
                Ref<ShuffleBlobStateIndexList> reply(new ShuffleBlobStateIndexList());
                (void)mFill->SyncRpcCall(ryx::common::BLOB_BATCH_UPDATE, Update(AppOf(0), part, 1000), reply, 0);
            }
            // One thread lists the same bag again and again with marking set for reader 7, with
            // 100 rounds for 1,000 blobs and 20 for 10,000.
            shapes.push_back({"mark reading " + std::to_string(total), ryx::common::BLOB_LIST_MARK_READING, 1,
                              part == 2 ? 100 : 20,
                              [part](int) {
                                  Ref<BlobListBagRequest> request(new BlobListBagRequest());
                                  request->mBagName = "Spark_" + AppOf(0) + "_3_" + std::to_string(part);
                                  request->mMarkReading = true;
                                  request->mReaderId = 7;
                                  return Ref<ryx::common::BaseMessage>(request);
                              },
                              [] { return Ref<ryx::common::BaseMessage>(new ShuffleBlobListAndTaskInfo()); }});
        }
        // The heart beat has no reply factory, so its probe reply stays null and the echo answers
        // with zero bytes.
        shapes.push_back({"heart beat", ryx::common::HEART_BEAT, 1, 2000,
                          [](int) {
                              return Ref<ryx::common::BaseMessage>(
                                  new ryx::common::HeartBeatMessage(AppOf(0), 0, "exec1", "alive", true));
                          },
                          nullptr});
        return shapes;
    }

    void MeasureShape(const Shape &shape, const std::vector<Ref<ryx::common::RpcEngine>> &meta,
                      const std::vector<Ref<ryx::common::RpcEngine>> &echo, const std::string &name, Result &result)
    {
        // One call tells the sizes the echo reproduces.
        Ref<ryx::common::BaseMessage> probe = shape.request(0);
        Ref<ryx::common::BaseMessage> probeReply = shape.reply ? shape.reply() : ryx::common::BaseMessage::gNullPtr;
        // The probe runs once against the leader before timing; on refusal the row's entry is left
        // empty and nothing is printed for it.
        if (meta[0]->SyncRpcCall(shape.opcode, probe, probeReply, 0) != 0) {
            std::fprintf(stderr, "meta_service: %s is refused\n", name.c_str());
            return;
        }
        // The raw input size the reply object reports after the probe; the heart beat, having no
        // reply object, gives 0.
        uint32_t replySize = probeReply != nullptr ? probeReply->InputRawDataSize() : 0;
        // The echo request has the probe's serialised size, but at least four bytes, and starts
        // with the reply size. A 150-byte request with a 3000-byte reply becomes 150 bytes whose
        // first four hold 3000.
        std::string raw(std::max<size_t>(probe->SerializedDataSize(), sizeof(replySize)), 'q');
        std::memcpy(&raw[0], &replySize, sizeof(replySize));
        result.p50 = {name + ", p50", "us", {}, {}, {}, ""};
        result.p99 = {name + ", p99", "us", {}, {}, {}, ""};
        result.rate = {name, "req/s", {}, {}, {}, ""};
        // Each round times the metadata calls first and the echo calls right after, then adds one
        // value to each row.
        for (int round = 0; round < mRoundsOfRows; ++round) {
            // The request is built inside the timed call, so its construction counts toward ours;
            // call results are ignored.
            Sample ours = Measure(shape.threads, shape.rounds, [&](int t) {
                Ref<ryx::common::BaseMessage> reply = shape.reply ? shape.reply() : ryx::common::BaseMessage::gNullPtr;
                (void)meta[static_cast<size_t>(t)]->SyncRpcCall(shape.opcode, shape.request(t), reply, 0);
            });
            // Each thread gets its own copy of the raw bytes, since the call takes a writable
            // pointer.
            std::vector<std::string> payloads(static_cast<size_t>(shape.threads), raw);
            Sample base = Measure(shape.threads, shape.rounds, [&](int t) {
                std::string &bytes = payloads[static_cast<size_t>(t)];
                (void)echo[static_cast<size_t>(t)]->SyncRpcCall(shape.opcode, &bytes[0],
                                                                static_cast<uint32_t>(bytes.size()), 0);
            });
            // A baseline of zero gives a ratio of 0 instead of dividing by zero.
            auto add = [](ryx::bench::Row &row, double o, double b) {
                row.ours.push_back(o);
                row.base.push_back(b);
                row.ratio.push_back(b > 0 ? o / b : 0);
            };
            add(result.p50, ryx::bench::Median(ours.us), ryx::bench::Median(base.us));
            add(result.p99, ryx::bench::Percentile(ours.us, 0.99), ryx::bench::Percentile(base.us, 0.99));
            // The rate is calls completed over the measured seconds, on each side.
            add(result.rate, static_cast<double>(ours.us.size()) / ours.seconds,
                static_cast<double>(base.us.size()) / base.seconds);
        }
        ryx::bench::PrintRow(result.p50);
        ryx::bench::PrintRow(result.p99);
        ryx::bench::PrintRow(result.rate);
    }

    uint16_t mEchoPort;
    int mRoundsOfRows;
    // Partition 0 bag id per application, written by NewBags before any thread starts.
    std::map<std::string, uint32_t> mBagIds;
    // Shared counter of blob ids across all shapes and threads of this Bench.
    std::atomic<uint64_t> mNextBlob{1};
    Ref<ryx::common::RpcEngine> mFill;  // fills the listed bags
};

// ours of row a over ours of row b, as medians of p50 latency.
void PrintRatio(const std::string &what, const std::map<std::string, Result> &results, const std::string &a,
                const std::string &b)
{
    auto x = results.find(a);
    auto y = results.find(b);
    // Returns without printing when either row is absent or was never measured, as after a refused
    // probe.
    if (x == results.end() || y == results.end() || x->second.p50.ours.empty() || y->second.p50.ours.empty()) {
        return;
    }
    double num = ryx::bench::Median(x->second.p50.ours);
    double den = ryx::bench::Median(y->second.p50.ours);
    // Prints 0 when the denominator's median is 0; medians of 900 and 600 us print 1.50.
    std::printf("  %-72s %8.2f\n", (what + ": " + a).c_str(), den > 0 ? num / den : 0);
}

}  // namespace

int main(int argc, char **argv)
{
    // The peer started below runs this same executable with "echo PORT" and lands here.
    if (argc == 3 && std::string(argv[1]) == "echo") {
        return RunEcho(static_cast<uint16_t>(std::atoi(argv[2])));
    }
    const ryx::bench::Usage usage(
        "meta_service [ROUNDS]",
        "The metadata service on a leader with zero to two followers against an echo\nserver; needs RYX_TEST_ZK_HOSTS "
        "(scripts/services/zookeeper.sh); ROUNDS (default 3).");
    // Rounds of each row, 3 unless a number is given.
    int roundsOfRows = usage.OnlyNumber(argc, argv, 3);
    // Without ZooKeeper hosts no group can start, so this exits with 2 before any process is
    // spawned.
    if (ryx::test::ZkHosts().empty()) {
        std::fprintf(stderr, "meta_service: RYX_TEST_ZK_HOSTS is not set (scripts/services/zookeeper.sh)\n");
        return 2;
    }
    ryx::test::TempDir dir;
    std::string home = dir.Path() + "/home";
    ryx::test::MakeRyxHome(home);
    // Forces the tcp transport for every component reading this home's configuration.
    ryx::test::AddRyxConf(home, {"ryx.quarn.rpc.transport.protocol = tcp"});
    // putenv keeps the pointer it is given, so each string is a strdup'd copy that is never freed;
    // these are set before the echo peer and the node groups start.
    for (const auto &item : ryx::test::RyxHomeEnv(home)) {
        putenv(strdup(item.c_str()));
    }
    ryx::common::Configuration::GetInstance(home + "/conf/ryx.conf");
    uint16_t echoPort = ryx::test::FreePort();
    ryx::test::PeerProcess echoServer;
    // The arguments "echo" and the port make the peer take the echo branch at the top of main.
    if (!echoServer.Start({"echo", std::to_string(echoPort)})) {
        std::fprintf(stderr, "meta_service: the echo server did not start\n");
        return 1;
    }
    std::map<std::string, Result> results;
    // Three groups in turn, each in a fresh Bench, with all rows collected in one map.
    for (int followers = 0; followers <= 2; ++followers) {
        ryx::bench::PrintHeader("meta_service: leader and " + std::to_string(followers) +
                                " follower(s), baseline echo (tcp on lo)");
        Bench bench(echoPort, roundsOfRows);
        // A group that fails to start ends the program with 1, after the rows already printed.
        if (!bench.Run(followers, results)) {
            return 1;
        }
    }
    std::printf("\nratios of p50 latency\n");
    // For each row of the leader alone, compares the same row with one and with two followers;
    // "heart beat, 0 follower(s)" is paired with "heart beat, 1 follower(s)" and "heart beat, 2
    // follower(s)".
    for (const auto &[name, result] : results) {
        if (name.find(", 0 follower(s)") == std::string::npos) {
            continue;
        }
        std::string base = name.substr(0, name.find(", 0 follower(s)"));
        for (const char *followers : {", 1 follower(s)", ", 2 follower(s)"}) {
            PrintRatio("with followers / leader alone", results, base + followers, name);
        }
    }
    // For every follower count and update size, divides the eight-thread row on one application by
    // the row spread over eight.
    for (const char *followers : {", 0 follower(s)", ", 1 follower(s)", ", 2 follower(s)"}) {
        for (const char *blobs : {"update 64", "update 1024"}) {
            PrintRatio("one app / eight apps", results, std::string(blobs) + ", 8 threads, 1 app" + followers,
                       std::string(blobs) + ", 8 threads, 8 apps" + followers);
        }
    }
    return 0;
}
