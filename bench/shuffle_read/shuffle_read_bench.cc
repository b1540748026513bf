// The reduce side of an executor: 256 blobs of 2 MiB of this node (the
// node's fabric is bm_host, the shuffle server and the metadata leader are
// the tests' engine stubs) read through the six read functions, the caller
// summing what it is handed as 64-bit words. Plain: against the same objects
// mapped with BmMmap and summed the same way. Compressed (records of 64 KiB
// plain chunks): against `zstd -d` on a file of the same frames. Remote (the
// two-node fixture: node A a worker ryxd, node B an mf_host): the same blobs
// on B, against ucx_perftest -t ucp_get of the same count and size between
// the fixture's addresses; and a gather-mode read of 1000 groups of 64 KiB
// of B, against one BmGather of the same slices. Each kind runs in a process
// of its own in a network namespace of its own (the fabric's descriptor
// socket is one per namespace).
#include <dlfcn.h>
#include <unistd.h>
#include <zstd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "memfabric/include/bm_api_types.h"
#include "quarn/message/big_memory.h"
#include "quarn/message/shuffle/shuffle_blob.h"
#include "quarn/sdk/shuffle/read_api.h"
#include "quarn/sdk/shuffle/shuffle_peers.h"
#include "quarn/sdk/shuffle/two_node_read.h"
#include "shuffle_codec/codec_baseline.h"
#include "support/bench_common.h"
#include "support/gbench_rounds.h"
#include "support/tcp_table.h"
#include "support/temp_dir.h"

extern char **environ;

namespace {

using namespace ryx::test;
namespace op = ryx::common;

constexpr uint32_t NODE = 3;
constexpr uint32_t BLOBS = 256;
constexpr uint64_t BLOB_SIZE = 2097152;
constexpr uint32_t DATA_SIZE = BLOB_SIZE - 8;
constexpr size_t CHUNK = 65536;

std::string BlobRecord(const std::string &bmId, uint64_t id, uint32_t size)
{
    ryx::quarn::ShuffleBlob blob;
    blob.SetId(ryx::common::MakeRef<ryx::quarn::ShuffleBlobId>(16, id));
    blob.SetBmId(bmId);
    blob.SetTotalSize(static_cast<uint32_t>(BLOB_SIZE));
    blob.SetBlobSize(size);
    blob.SetNodeId(NODE);
    return SerializedBytes(blob);
}

uint64_t SumWords(const char *bytes, size_t size)
{
    uint64_t sum = 0;
    size_t words = size / 8;
    const auto *w = reinterpret_cast<const uint64_t *>(bytes);
    for (size_t i = 0; i < words; ++i) {
        sum += w[i];
    }
    for (size_t i = words * 8; i < size; ++i) {
        sum += static_cast<uint8_t>(bytes[i]);
    }
    return sum;
}

const FetchParameters kWholeRange{3, 0, false, 0, 2147483647, 16, 17};

// One whole read through the six functions, expecting count blobs (any when
// 0); the bytes handed out, 0 on a failure.
uint64_t ReadSequence(ReadApi &read, const std::string &id, uint64_t &sum, FetchParameters parameters = kWholeRange,
                      ryx::quarn::ShuffleMapTaskInfo *info = nullptr, uint64_t expect = BLOBS)
{
    uint64_t count = 0;
    if (read.SizesGet(id.c_str(), &count, &parameters, info) != 0 || count == 0 || (expect != 0 && count != expect) ||
        read.Start(id.c_str(), 1) != 0) {
        return 0;
    }
    uint64_t handed = 0;
    for (int32_t status = 1; status == 1;) {
        StreamReadResult result{};
        if (read.OneBlob(id.c_str(), &result) != 0 || result.status < 0) {
            handed = 0;
            break;
        }
        sum += SumWords(static_cast<const char *>(result.address), result.size);
        handed += result.size;
        status = result.status;
        (void)read.Flush(id.c_str(), result.blobId);
    }
    uint32_t compressed = 0;
    (void)read.Stop(id.c_str(), &compressed);
    return handed;
}

// The node: its fabric holding the blobs, the stubs, the library.
struct ReadSide {
    ExecutorCase c{{{"ryx.log.level", "WARN"}}};  // the library's INFO lines would drown the table
    std::vector<std::string> blobs;
    std::unique_ptr<ReadApi> read;
    uint64_t plainBytes = 0;  // what one read hands out
    std::string frames;       // compressed: one blob's frames, as a zstd stream
    uint64_t serial = 0;

    // data: the bytes after each blob's 8-byte header (every blob the same).
    std::string Up(const std::string &data, bool compressed)
    {
        if (!c.tree.tree->Open() || !c.fabric.Start(c.tree.Home()) ||
            c.fabric.Cmd("ns " + kAppNs + " " + kAppToken) != std::vector<std::string>{"0"}) {
            return "fabric";
        }
        auto alloc = [&]() {
            auto answer = c.fabric.Cmd("alloc " + kAppNs + " " + std::to_string(BLOB_SIZE));
            return answer.size() == 2 && answer[0] == "0" ? answer[1] : std::string();
        };
        std::string receive = alloc();
        ryx::quarn::ShuffleBlobListAndTaskInfo list;
        for (uint32_t i = 0; i < BLOBS; ++i) {
            blobs.push_back(alloc());
            if (blobs.back().empty()) {
                return "alloc";
            }
            list.mKeyList.push_back(std::to_string(100 + i));
            list.mValueList.push_back(BlobRecord(blobs.back(), 100 + i, static_cast<uint32_t>(data.size())));
        }
        ryx::quarn::NodeIdResponse node;
        node.mNodeId = NODE;
        // Every receive blob is the same object: these blobs are read in place.
        std::vector<std::string> server{StubScript(op::APP_REGISTER, 0, 0, SerializedBytes(node)),
                                        StubScript(op::BLOB_CREATE, 0, 0, BlobRecord(receive, 900, 0)),
                                        LeaderAnswer("127.0.0.2")};
        std::vector<std::string> leader{"--ip=127.0.0.2", "--net:worker.thread.groups=1,1",
                                        StubScript(op::BLOB_LIST_MARK_READING, 0, 0, SerializedBytes(list))};
        StubRequest request;
        int32_t id = 0;
        if (!c.shuffleServer.Start(c.tree.serverPort, server) || !c.leader.Start(c.tree.metaPort, leader) ||
            c.tree.Initialize() != 0 ||
            c.Api().RegisterShuffleApp(kAppNs.c_str(), false, kAppToken.c_str(), &id) != 0) {
            return "executor: " + c.Api().LastError();
        }
        c.Api().ShuffleSetArg(0, compressed ? "zstd" : "disable");
        read = std::make_unique<ReadApi>(c.Api().handle);
        if (!read->Bound()) {
            return "read functions";
        }
        std::string bytes(8, '\0');
        bytes[0] = static_cast<char>(data.size() >> 24);
        bytes[1] = static_cast<char>(data.size() >> 16);
        bytes[2] = static_cast<char>(data.size() >> 8);
        bytes[3] = static_cast<char>(data.size());
        bytes += data;
        for (const auto &blob : blobs) {
            void *address = nullptr;
            if (read->Mmap(blob.c_str(), 3, 1, &address, kAppNs.c_str(), kAppToken.c_str()) != 0) {
                return "map " + blob;
            }
            std::memcpy(address, bytes.data(), bytes.size());
            (void)read->Unmap(blob.c_str(), address);
        }
        return "";
    }

    uint64_t ReadAll(uint64_t &sum)
    {
        uint64_t handed = ReadSequence(*read, "seq-" + std::to_string(++serial), sum);
        // The stubs print a line per request: keep their pipes empty.
        c.shuffleServer.Drain(0);
        c.leader.Drain(0);
        return handed;
    }

    uint64_t MapAndSum(uint64_t &sum)
    {
        for (const auto &blob : blobs) {
            void *address = nullptr;
            if (read->Mmap(blob.c_str(), 3, 1, &address, kAppNs.c_str(), kAppToken.c_str()) != 0) {
                return 0;
            }
            sum += SumWords(static_cast<const char *>(address) + 8, DATA_SIZE);
            (void)read->Unmap(blob.c_str(), address);
        }
        return uint64_t{BLOBS} * DATA_SIZE;
    }
};

ReadSide *gSide = nullptr;
std::string gFramesFile;
// Ours' one whole read of the running kind.
std::function<uint64_t(uint64_t &)> gRead;

// A read that sums what it is handed; MB/s of the bytes handed.
void Rated(benchmark::State &state, std::function<uint64_t(uint64_t &)> *read)
{
    uint64_t sum = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        uint64_t handed = (*read)(sum);
        if (handed == 0) {
            state.SkipWithError("read failed");
            break;
        }
        bytes += handed;
    }
    benchmark::DoNotOptimize(sum);
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(bytes) / ryx::bench::MB, benchmark::Counter::kIsRate);
    state.SetItemsProcessed(static_cast<int64_t>(bytes));
}

void MappedBaseline(benchmark::State &state)
{
    uint64_t sum = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        bytes += gSide->MapAndSum(sum);
    }
    benchmark::DoNotOptimize(sum);
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(bytes) / ryx::bench::MB, benchmark::Counter::kIsRate);
    state.SetItemsProcessed(static_cast<int64_t>(bytes));
}

void ZstdBaseline(benchmark::State &state)
{
    uint64_t bytes = 0;
    const std::string command = std::string(RYX_ZSTD_PROGRAM) + " -d -q -c " + gFramesFile + " > /dev/null";
    for (auto _ : state) {
        if (system(command.c_str()) != 0) {
            state.SkipWithError("zstd -d failed");
            break;
        }
        bytes += gSide->plainBytes;
    }
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(bytes) / ryx::bench::MB, benchmark::Counter::kIsRate);
    state.SetItemsProcessed(static_cast<int64_t>(bytes));
}

std::string BaselineOf(const std::string &name)
{
    auto at = name.find("/ours");
    return at == std::string::npos ? "" : name.substr(0, at) + "/baseline" + name.substr(at + 5);
}

// Records {u32 LE plain length, u32 LE frame length, frame} of 64 KiB chunks
// of the corpus until the blob is full; plain: the chunks taken.
std::string CompressedBlob(const std::string &corpus, std::string &plain, std::string &stream)
{
    std::string bytes;
    for (size_t at = 0; at + CHUNK <= corpus.size(); at += CHUNK) {
        std::string frame(ZSTD_compressBound(CHUNK), '\0');
        size_t t = ZSTD_compress(frame.data(), frame.size(), corpus.data() + at, CHUNK, 1);
        if (bytes.size() + 8 + t > DATA_SIZE) {
            break;
        }
        for (int b = 0; b < 4; ++b) {
            bytes.push_back(static_cast<char>(CHUNK >> (8 * b)));
        }
        for (int b = 0; b < 4; ++b) {
            bytes.push_back(static_cast<char>(t >> (8 * b)));
        }
        bytes.append(frame.data(), t);
        stream.append(frame.data(), t);
        plain.append(corpus, at, CHUNK);
    }
    return bytes;
}

constexpr uint16_t BLOB_STATES_CAS = 31;  // the leader's compare-and-set of blob states (unnamed)
constexpr uint32_t GROUPS = 1000;
constexpr uint32_t GROUP_SIZE = 65536;
constexpr uint32_t GROUPS_PER_OBJECT = DATA_SIZE / GROUP_SIZE;

// The remote rows on node A (a production worker ryxd), read by its
// executor: the same blobs on node B, copied through A's fabric; and a
// gather-mode read whose operator at B answers GROUPS groups of one slice of
// GROUP_SIZE, packed in objects of B.
struct RemoteSide {
    ryx::test::tworead::TwoNodeRead n;
    uint64_t serial = 0;
    std::vector<std::string> groupObjects;
    std::vector<BmSliceDesc> slices;  // one per group
    std::string gatherDst;            // the baseline's destination on A

    // The groups and B's operator answering them; the states the leader says.
    std::string Groups(const std::string &data, ryx::quarn::ShuffleBlobStateIndexCASResultList &states)
    {
        ryx::quarn::ShuffleGatherResponse response;
        for (uint32_t i = 0; i < GROUPS; ++i) {
            if (i % GROUPS_PER_OBJECT == 0) {
                groupObjects.push_back(n.Blob(n.NodeB(), static_cast<uint32_t>(data.size()), data));
                if (groupObjects.back().empty()) {
                    return "a group object on node B";
                }
            }
            ryx::quarn::SliceGroup group;
            group.mBlobInnerId = 1000 + i;
            group.mBmId = groupObjects.back();
            group.mBlobStateIndex = i;
            group.mBlobSize = static_cast<uint32_t>(data.size());
            group.mTotalSize = GROUP_SIZE;
            const uint64_t offset = 8 + uint64_t{GROUP_SIZE} * (i % GROUPS_PER_OBJECT);
            group.mOrderSliceItems = {{static_cast<uint32_t>(offset), GROUP_SIZE}};
            slices.push_back({GROUP_SIZE, offset});
            if (group.Serialize() != 0) {
                return "a slice group";
            }
            response.mSliceGroupInMemory.emplace_back(reinterpret_cast<const char *>(group.SerializedData()),
                                                      group.SerializedDataSize());
            states.mBlobStates.push_back(0);
        }
        if (n.b->Cmd("bmoperator answer " + ryx::test::ToHex(ryx::test::tworead::OperatorAnswer(response))) != "0") {
            return "node B's operator";
        }
        char id[64] = {0};
        if (n.bm->Alloc(ryx::test::tworead::NS.c_str(), uint64_t{GROUPS} * GROUP_SIZE, 0,
                        static_cast<uint16_t>(n.nodeA), id, ryx::test::tworead::TOKEN.c_str()) != 0) {
            return "the gather destination: " + n.api.LastError();
        }
        gatherDst = id;
        return "";
    }

    std::string Up(const std::string &data)
    {
        n.conf = {{"ryx.log.level", "WARN"}};
        std::string why = n.Start();
        if (!why.empty()) {
            return why;
        }
        const uint16_t nodeB = n.NodeB();
        std::vector<ryx::test::tworead::Listed> bag;
        for (uint32_t i = 0; i < BLOBS; ++i) {
            std::string id = n.Blob(nodeB, static_cast<uint32_t>(data.size()), data);
            if (id.empty()) {
                return "a blob on node B";
            }
            bag.push_back({id, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()), nodeB, 100 + i});
        }
        ryx::quarn::ShuffleBlobStateIndexCASResultList states;
        why = Groups(data, states);
        if (!why.empty()) {
            return why;
        }
        return n.Lists({bag}, {ryx::test::StubScript(BLOB_STATES_CAS, 0, 0, ryx::test::SerializedBytes(states))})
                   ? ""
                   : "the listing leader";
    }

    // A gather-mode read of a map range whose tasks ran on B only.
    uint64_t GatherAll(uint64_t &sum)
    {
        auto info = ryx::common::MakeRef<ryx::quarn::ShuffleMapTaskInfo>();
        info->mNodeTaskMap[n.NodeB()][5] = 41;
        uint64_t handed =
            ReadSequence(*n.read, "gather-" + std::to_string(++serial), sum, {3, 0, false, 1, 3, 0, 4}, info.Get(), 0);
        n.listing.Drain(0);
        return handed;
    }

    // One BmGather (operation 0) of the same slices into one object of A,
    // then mapped and summed as the reader's caller does.
    uint64_t OneGather(uint64_t &sum)
    {
        const size_t bytes = sizeof(BmSlicesGroupInfo) + GROUPS * sizeof(BmSliceGroup);
        std::unique_ptr<void, decltype(&std::free)> request(std::calloc(1, bytes), &std::free);
        auto *info = static_cast<BmSlicesGroupInfo *>(request.get());
        info->groupNum = GROUPS;
        for (uint32_t i = 0; i < GROUPS; ++i) {
            BmSliceGroup &group = info->groups[i];
            group.location = BM_SLICE_LOC_MEM;
            group.src.bmId = groupObjects[i / GROUPS_PER_OBJECT].c_str();
            group.ns = ryx::test::tworead::NS.c_str();
            group.textA = ryx::test::tworead::TOKEN.c_str();
            group.sliceNum = 1;
            group.slices = &slices[i];
        }
        std::vector<char> dst(gatherDst.begin(), gatherDst.end());
        dst.resize(64, '\0');
        uint64_t output = 0;
        if (n.bm->Gather(info, 0, 1, dst.data(), ryx::test::tworead::NS.c_str(), ryx::test::tworead::TOKEN.c_str(),
                         &output) != 0) {
            return 0;
        }
        void *address = nullptr;
        if (n.read->Mmap(gatherDst.c_str(), 3, 1, &address, ryx::test::tworead::NS.c_str(),
                         ryx::test::tworead::TOKEN.c_str()) != 0) {
            return 0;
        }
        sum += SumWords(static_cast<const char *>(address), uint64_t{GROUPS} * GROUP_SIZE);
        (void)n.read->Unmap(gatherDst.c_str(), address);
        return uint64_t{GROUPS} * GROUP_SIZE;
    }

    uint64_t ReadAll(uint64_t &sum)
    {
        uint64_t handed = ReadSequence(*n.read, "remote-" + std::to_string(++serial), sum);
        n.listing.Drain(0);
        return handed;
    }
};

uint16_t gPerftestPort = 0;
std::function<uint64_t(uint64_t &)> gGather;
std::function<uint64_t(uint64_t &)> gOneGather;

std::vector<std::string> OwnEnv()
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    return env;
}

// True when a socket of this namespace listens on port (IPv4 or IPv6).
bool Listening(uint16_t port)
{
    return !ryx::test::TcpSockets(port, "0A").empty();
}

// ucx_perftest's server (it serves one test, then ends) on its port, then
// its client getting BLOBS messages of BLOB_SIZE from it; the client's run
// is timed, process start and connection included.
void PerftestBaseline(benchmark::State &state)
{
    const std::string port = std::to_string(gPerftestPort);
    uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ryx::test::ChildProcess server;
        if (!server.Launch({RYX_UCX_PERFTEST, "-p", port}) ||
            !ryx::test::WaitFor([] { return Listening(gPerftestPort); }, std::chrono::seconds(30))) {
            state.SkipWithError("ucx_perftest's server did not listen");
            break;
        }
        state.ResumeTiming();
        auto run = ryx::test::RunProcess({RYX_UCX_PERFTEST, ryx::test::kHostIpB, "-p", port, "-t", "ucp_get", "-s",
                                          std::to_string(BLOB_SIZE), "-n", std::to_string(BLOBS)},
                                         OwnEnv());
        state.PauseTiming();
        const int end = server.WaitEnd(30000);
        state.ResumeTiming();
        if (run.status != 0 || end != 0) {
            state.SkipWithError("ucx_perftest failed");
            break;
        }
        bytes += uint64_t{BLOBS} * BLOB_SIZE;
    }
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(bytes) / ryx::bench::MB, benchmark::Counter::kIsRate);
    state.SetItemsProcessed(static_cast<int64_t>(bytes));
}

int RunRemote(int rounds, int argc, char **argv)
{
    if (ryx::test::RerunInNetns()) {
        std::printf("the namespace's addresses were refused\n");
        return 1;
    }
    RemoteSide side;
    std::string why = side.Up(ryx::bench::Corpus(DATA_SIZE));
    if (!why.empty()) {
        std::printf("the two nodes did not start: %s\n", why.c_str());
        return 1;
    }
    gRead = [&side](uint64_t &sum) { return side.ReadAll(sum); };
    gPerftestPort = ryx::test::FreePort();
    const std::string row = "256x2MiB_remote";
    benchmark::RegisterBenchmark((row + "/ours").c_str(), Rated, &gRead)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((row + "/baseline").c_str(), PerftestBaseline)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    gGather = [&side](uint64_t &sum) { return side.GatherAll(sum); };
    gOneGather = [&side](uint64_t &sum) { return side.OneGather(sum); };
    benchmark::RegisterBenchmark("1000x64KiB_gather/ours", Rated, &gGather)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("1000x64KiB_gather/baseline", Rated, &gOneGather)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    const char *tls = getenv("UCX_TLS");
    std::printf(
        "%s: ours reads through the six functions on node A (%s) blobs of node B (%s), copied by the fabric "
        "(protocol rc); baseline ucx_perftest -t ucp_get -s %llu -n %u against its server in the same namespace, "
        "client to %s; UCX_TLS=%s for both\n"
        "1000x64KiB_gather: ours a gather-mode read through the six functions on node A of 1000 groups of 64 KiB "
        "that node B's operator answers; baseline one BmGather operation 0 of the same slices into one object "
        "of A, mapped and summed the same way\n",
        row.c_str(), ryx::test::kHostIpA, ryx::test::kHostIpB, static_cast<unsigned long long>(BLOB_SIZE), BLOBS,
        ryx::test::kHostIpB, tls != nullptr ? tls : "(UCX's default)");
    ryx::bench::RoundRatios reporter(BaselineOf, false);
    ryx::bench::RunRounds(reporter, rounds);
    benchmark::Shutdown();
    return 0;
}

int RunKind(const std::string &kind, int rounds, int argc, char **argv)
{
    if (kind == "remote") {
        return RunRemote(rounds, argc, argv);
    }
    if (system("ip link set lo up") != 0) {
        std::printf("loopback refused\n");
        return 1;
    }
    ReadSide side;
    gSide = &side;
    gRead = [&side](uint64_t &sum) { return side.ReadAll(sum); };
    const bool compressed = kind == "zstd";
    std::string data;
    ryx::test::TempDir dir;
    if (compressed) {
        std::string plain;
        std::string stream;
        data = CompressedBlob(ryx::bench::Corpus(16U << 20), plain, stream);
        side.plainBytes = uint64_t{BLOBS} * plain.size();
        gFramesFile = dir / "frames.zst";
        std::ofstream out(gFramesFile, std::ios::binary);
        for (uint32_t i = 0; i < BLOBS; ++i) {
            out << stream;
        }
    } else {
        data = ryx::bench::Corpus(DATA_SIZE);
    }
    std::string why = side.Up(data, compressed);
    if (!why.empty()) {
        std::printf("the read side did not start: %s\n", why.c_str());
        return 1;
    }
    const std::string row = compressed ? "256x2MiB_zstd" : "256x2MiB_plain";
    benchmark::RegisterBenchmark((row + "/ours").c_str(), Rated, &gRead)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((row + "/baseline").c_str(), compressed ? ZstdBaseline : MappedBaseline)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    std::printf("%s: ours reads through the six functions; baseline %s\n", row.c_str(),
                compressed ? "zstd -d of the same frames" : "BmMmap of the same objects");
    ryx::bench::RoundRatios reporter(BaselineOf, false);
    ryx::bench::RunRounds(reporter, rounds);
    benchmark::Shutdown();
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const ryx::bench::Usage usage("shuffle_read [--rounds=N] [Google Benchmark options]",
                                  "The reduce side of the shuffle client in a network namespace of its own, plain\nand "
                                  "zstd; N rounds (default 3).");
    int rounds = ryx::bench::TakeRounds(argc, argv, usage);
    usage.Help(argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]).rfind("--benchmark_", 0) != 0) {
            usage.Refuse(std::string("unknown argument '") + argv[i] + "'");
        }
    }
    if (const char *kind = getenv("RYX_READ_BENCH_KIND")) {
        return RunKind(kind, rounds, argc, argv);
    }
    if (ryx::test::RunProcess({"/usr/bin/unshare", "-n", "/bin/true"}, {}).status != 0) {
        std::printf("network namespaces are refused here (unshare -n failed)\n");
        return 1;
    }
    char self[4096] = {0};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
        return 1;
    }
    int status = 0;
    for (const char *kind : {"plain", "zstd", "remote"}) {
        std::vector<std::string> env{std::string("RYX_READ_BENCH_KIND=") + kind};
        if (std::string(kind) == "remote") {
            env.emplace_back("RYX_NETNS_CHILD=1");  // the namespace's addresses, as the fixture sets them
        }
        auto own = OwnEnv();
        env.insert(env.end(), own.begin(), own.end());
        std::vector<std::string> args{"/usr/bin/unshare", "-n", self, "--rounds=" + std::to_string(rounds)};
        for (int i = 1; i < argc; ++i) {
            args.emplace_back(argv[i]);
        }
        auto run = ryx::test::RunProcess(args, env);
        std::printf("%s", run.out.c_str());
        status = status != 0 ? status : run.status;
    }
    return status;
}
