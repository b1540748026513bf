// A client loading libmemclient from the install tree against the fabric of
// bm_host, which runs it in local mode through the real libmemobj: the
// co-located client maps, reads, writes, copies and gathers what the host
// made, and a remote-mode client links node 0 by address. Each case runs in
// a network namespace of its own (the descriptor socket's name is one per
// namespace), with the client in that fresh process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "memfabric/include/bm_api.h"
#include "support/own_netns.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/two_node_tls.h"

namespace {

constexpr uint16_t PORT = 4000;  // the fabric's; its IPC server listens one above
constexpr uint64_t MEM_SIZE = 68719476736ULL;
constexpr uint64_t X_SIZE = 5000000;
const std::string TOKEN = "0123456789abcdefghijklmnopqrstuv";
const std::string NS = "app_1";

std::string LibTree()
{
    return RYX_MF_LIB_DIR;
}

std::string HostConf(const std::string &extra)
{
    std::ostringstream conf;
    conf << "ryx.mf.ip_mask = 127.0.0.1-127.0.0.1\n"
         << "ryx.mf.ip = 127.0.0.1\n"
         << "ryx.mf.port = " << PORT << "\n"
         << "ryx.mf.protocol = rc\n"
         << "ryx.mf.mem_size = " << MEM_SIZE << "\n"
         << "ryx.mf.rpc.timeout = 5000\n"
         << "ryx.quarn.server.isIsolated = true\n"
         << extra;
    return conf.str();
}

const std::string SWITCHES_OFF =
    "ryx.quarn.rpc.enableTLS = false\n"
    "ryx.quarn.rpc.enableAuthentication = false\n"
    "ryx.quarn.rpc.enableAuthorization = false\n";

// bm_host on a home of its own; the client reads the same mf.conf.
class Host : public ryx::test::ChildProcess {
public:
    explicit Host(const std::string &conf)
    {
        mkdir((mHome.Path() + "/conf").c_str(), 0700);
        std::ofstream(mHome.Path() + "/conf/mf.conf") << conf;
    }
    bool Start()
    {
        return Launch({BM_HOST_PROGRAM, LibTree() + "/libmemobj.so", mHome.Path(), "2"}, true) &&
               WaitLine("READY", 60000);
    }
    std::vector<std::string> Cmd(const std::string &command)
    {
        std::string line;
        if (!WriteLine(command) || !WaitLine("= ", 60000, &line)) {
            return {"TIMEOUT"};
        }
        std::istringstream in(line.substr(2));
        std::vector<std::string> words;
        for (std::string w; in >> w;) {
            words.push_back(w);
        }
        return words;
    }
    const std::string &Home() const { return mHome.Path(); }

private:
    ryx::test::TempDir mHome;
};

// The client wrappers' 16 names, bound from libmemclient as they bind them.
struct Client {
    void *lib = nullptr;
    decltype(&BM_Init) init = nullptr;
    decltype(&BM_CreateLink) createLink = nullptr;
    decltype(&BM_CreateNSSec) createNs = nullptr;
    decltype(&BM_DestroyNSSec) destroyNs = nullptr;
    decltype(&BM_AllocSec) alloc = nullptr;
    decltype(&BM_ExpandSec) expand = nullptr;
    decltype(&BM_FreeSec) free = nullptr;
    decltype(&BM_BatchFreeSec) batchFree = nullptr;
    decltype(&BM_MapSec) map = nullptr;
    decltype(&BM_Unmap) unmap = nullptr;
    decltype(&BM_QueryResAttri) attri = nullptr;
    decltype(&BM_CopySec) copy = nullptr;
    decltype(&BM_ReadSec) read = nullptr;
    decltype(&BM_WriteSec) write = nullptr;
    decltype(&BM_SpecificObjSwapInSec) swapIn = nullptr;
    decltype(&BM_GatherSec) gather = nullptr;
    decltype(&BM_Exit) exit = nullptr;

    template <typename F>
    bool Bind(F &slot, const char *name)
    {
        slot = reinterpret_cast<F>(dlsym(lib, name));
        return slot != nullptr;
    }
    bool Load()
    {
        lib = dlopen((LibTree() + "/libmemclient.so").c_str(), RTLD_NOW);
        return lib != nullptr && Bind(init, "BM_Init") && Bind(createLink, "BM_CreateLink") &&
               Bind(createNs, "BM_CreateNSSec") && Bind(destroyNs, "BM_DestroyNSSec") && Bind(alloc, "BM_AllocSec") &&
               Bind(expand, "BM_ExpandSec") && Bind(free, "BM_FreeSec") && Bind(batchFree, "BM_BatchFreeSec") &&
               Bind(map, "BM_MapSec") && Bind(unmap, "BM_Unmap") && Bind(attri, "BM_QueryResAttri") &&
               Bind(copy, "BM_CopySec") && Bind(read, "BM_ReadSec") && Bind(write, "BM_WriteSec") &&
               Bind(swapIn, "BM_SpecificObjSwapInSec") && Bind(gather, "BM_GatherSec") && Bind(exit, "BM_Exit");
    }
};

// An object handle over its own buffers.
struct Obj {
    char id[64] = {0};
    std::string ns = NS;
    std::string token = TOKEN;
    BmInfo info{};
    explicit Obj(const std::string &text = "")
    {
        std::strncpy(id, text.c_str(), sizeof(id) - 1);
        info = BmInfo{id, ns.data(), token.data()};
    }
    BmInfo *Info() { return &info; }
};

std::vector<uint8_t> Pattern(uint64_t length, uint64_t seed)
{
    std::vector<uint8_t> data(length);
    for (uint64_t i = 0; i < length; ++i) {
        data[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    }
    return data;
}

// A one-way free has gone through once a read of the object finds no
// object (-79998); while the free is under way a read may also see the
// object half gone. The last result.
template <typename Read>
int EventuallyGone(Read read)
{
    int ret = 0;
    for (int i = 0; i < 500 && (ret = read()) != -79998; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ret;
}

class MemobjClientTest : public ::testing::Test {
protected:
    // The client's links and maps go before the process ends.
    void TearDown() override
    {
        if (mClient.exit != nullptr) {
            (void)mClient.exit();
        }
    }

    // Starts the host, makes "app_1" and X there, and loads the client.
    void Up(const std::string &switches)
    {
        mHost = std::make_unique<Host>(HostConf(switches));
        ASSERT_TRUE(mHost->Start()) << "bm_host did not start";
        ASSERT_EQ(mHost->Cmd("ns " + NS + " " + TOKEN), std::vector<std::string>{"0"});
        auto words = mHost->Cmd("alloc " + NS + " " + std::to_string(X_SIZE));
        ASSERT_EQ(words.size(), 2U);
        ASSERT_EQ(words[0], "0");
        mX = words[1];
        ASSERT_TRUE(mClient.Load()) << dlerror();
    }

    void CoLocatedCallsMeetTheHost()
    {
        Client &c = mClient;
        ASSERT_EQ(c.init(mHost->Home().c_str(), 0), 0);
        // The client maps X; what it writes there the host reads back.
        Obj x(mX);
        void *address = nullptr;
        ASSERT_EQ(c.map(x.Info(), 3, 1, &address), 0);
        auto pattern = Pattern(X_SIZE, 1);
        std::memcpy(address, pattern.data(), X_SIZE);
        EXPECT_EQ(mHost->Cmd("check " + mX + " " + NS + " 0 " + std::to_string(X_SIZE) + " 1"),
                  (std::vector<std::string>{"0", "same"}));

        // Y: written and read across its slices, then a copy of X.
        Obj y;
        ASSERT_EQ(c.alloc(y.Info(), X_SIZE, 0, nullptr), 0);
        auto middle = Pattern(3500000, 2);
        EXPECT_EQ(c.write(y.Info(), 1000001, middle.size(), middle.data(), 0), 0);
        std::vector<uint8_t> back(middle.size());
        EXPECT_EQ(c.read(y.Info(), 1000001, back.size(), back.data(), 0), 0);
        EXPECT_TRUE(back == middle);
        EXPECT_EQ(c.copy(x.Info(), 0, y.Info(), 0, X_SIZE, 1), 0);
        back.assign(X_SIZE, 0);
        EXPECT_EQ(c.read(y.Info(), 0, X_SIZE, back.data(), 0), 0);
        EXPECT_TRUE(back == pattern);
        EXPECT_EQ(c.expand(y.Info(), 2 * 1024 * 1024, 0), 0);

        uint64_t value = 1;
        EXPECT_EQ(c.attri(0, &value), 0);
        EXPECT_EQ(value, 0U);
        EXPECT_EQ(c.attri(1, &value), 0);
        EXPECT_EQ(value, MEM_SIZE);

        // A default gather of a piece of X and a piece of Y into Z.
        Obj z;
        ASSERT_EQ(c.alloc(z.Info(), 300000, 0, nullptr), 0);
        BmSliceDesc fromX{100000, 4000000};
        BmSliceDesc fromY{200000, 123};
        std::vector<uint8_t> list(sizeof(BmSlicesGroupInfo) + 2 * sizeof(BmSliceGroup), 0);
        auto *groups = reinterpret_cast<BmSlicesGroupInfo *>(list.data());
        groups->groupNum = 2;
        groups->groups[0].location = BM_SLICE_LOC_MEM;
        groups->groups[0].src.bmId = x.id;
        groups->groups[0].ns = NS.c_str();
        groups->groups[0].textA = TOKEN.c_str();
        groups->groups[0].sliceNum = 1;
        groups->groups[0].slices = &fromX;
        groups->groups[1] = groups->groups[0];
        groups->groups[1].src.bmId = y.id;
        groups->groups[1].slices = &fromY;
        uint64_t out = 0;
        EXPECT_EQ(c.gather(list.data(), 0, BM_GATHER_FLAG_DEFAULT, z.Info(), &out), 0);
        std::vector<uint8_t> gathered(300000);
        EXPECT_EQ(c.read(z.Info(), 0, gathered.size(), gathered.data(), 0), 0);
        std::vector<uint8_t> want(pattern.begin() + 4000000, pattern.begin() + 4100000);
        want.insert(want.end(), pattern.begin() + 123, pattern.begin() + 200123);
        EXPECT_TRUE(gathered == want);

        // Refusals of the fabric pass through.
        Obj wrong(mX);
        wrong.token = "abcdefghijklmnopqrstuvwxyz012345";
        wrong.info.token = wrong.token.data();
        EXPECT_EQ(c.read(wrong.Info(), 0, 16, back.data(), 0), -2);
        EXPECT_EQ(c.createNs(0, "", NS.c_str(), 0, TOKEN.c_str()), -79995);

        // Frees: one-way, so a later read shows them.
        EXPECT_EQ(c.free(z.Info(), 0), 0);
        EXPECT_EQ(EventuallyGone([&] { return c.read(z.Info(), 0, 16, back.data(), 0); }), -79998);
        char *ids[2] = {x.id, y.id};
        EXPECT_EQ(c.unmap(x.id, address), 0);
        EXPECT_EQ(c.batchFree(ids, 2, 0, NS.c_str(), TOKEN.c_str()), 0);
        EXPECT_EQ(EventuallyGone([&] { return c.read(x.Info(), 0, 16, back.data(), 0); }), -79998);
        EXPECT_EQ(EventuallyGone([&] { return c.read(y.Info(), 0, 16, back.data(), 0); }), -79998);
    }

    std::unique_ptr<Host> mHost;
    Client mClient;
    std::string mX;
};

TEST_F(MemobjClientTest, CoLocatedClientWorksOnTheHostsObjects)
{
    RYX_RUN_IN_OWN_NETNS();
    Up(SWITCHES_OFF);
    if (!HasFatalFailure()) {
        CoLocatedCallsMeetTheHost();
    }
}

TEST_F(MemobjClientTest, RemoteClientLinksNodeZeroByAddress)
{
    RYX_RUN_IN_OWN_NETNS();
    Up(SWITCHES_OFF);
    ASSERT_FALSE(HasFatalFailure());
    Client &c = mClient;
    ASSERT_EQ(c.init(mHost->Home().c_str(), 1), 0);
    ASSERT_EQ(c.createLink(0, "node0", "127.0.0.1", PORT, 0), 0);
    Obj obj;
    BmAffinity affinity{{0, 0}, 0};
    ASSERT_EQ(c.alloc(obj.Info(), 100000, 0, &affinity), 0);
    auto data = Pattern(100000, 3);
    EXPECT_EQ(c.write(obj.Info(), 0, data.size(), data.data(), 0), 0);
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(c.read(obj.Info(), 0, back.size(), back.data(), 0), 0);
    EXPECT_TRUE(back == data);
    void *address = nullptr;
    EXPECT_EQ(c.map(obj.Info(), 3, 1, &address), -99999);
    EXPECT_EQ(c.free(obj.Info(), 0), 0);
    EXPECT_EQ(EventuallyGone([&] { return c.read(obj.Info(), 0, 16, back.data(), 0); }), -79998);
}

// The documented end of a task's objects: a batch free, then the
// namespace's destroy at once, while the batch's frees still run. Neither
// logs a failure, and every object's memory comes back.
TEST_F(MemobjClientTest, BatchFreeThenDestroyLogsNoError)
{
    RYX_RUN_IN_OWN_NETNS();
    Up(SWITCHES_OFF);
    ASSERT_FALSE(HasFatalFailure());
    const std::string log = mHost->Home() + "/fabric.log";
    ASSERT_EQ(mHost->Cmd("log " + log), std::vector<std::string>{"0"});
    auto freeBytes = [&] { return mHost->Cmd("attr 2"); };
    const auto before = freeBytes();
    Client &c = mClient;
    ASSERT_EQ(c.init(mHost->Home().c_str(), 0), 0);
    const std::string ns = "app_2";
    ASSERT_EQ(c.createNs(0, nullptr, ns.c_str(), 0, TOKEN.c_str()), 0);
    constexpr int OBJECTS = 2048;
    std::vector<std::array<char, 64>> ids(OBJECTS);
    std::vector<char *> list;
    for (auto &id : ids) {
        id.fill(0);
        BmInfo info{id.data(), const_cast<char *>(ns.c_str()), const_cast<char *>(TOKEN.c_str())};
        ASSERT_EQ(c.alloc(&info, 262144, 0, nullptr), 0);
        list.push_back(id.data());
    }
    EXPECT_EQ(c.batchFree(list.data(), OBJECTS, 0, ns.c_str(), TOKEN.c_str()), 0);
    EXPECT_EQ(c.destroyNs(0, nullptr, ns.c_str(), TOKEN.c_str()), 0);
    // Every object's memory is back once both sides are done.
    for (int i = 0; i < 1000 && freeBytes() != before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(freeBytes(), before);
    auto errors = [&] {
        std::ifstream in(log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            if (line.find("[error]") != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    };
    for (const auto &line : errors()) {
        ADD_FAILURE() << line;
    }
    // A real failure still says so: a batch of objects gone (its worker
    // logs it after the answer).
    EXPECT_EQ(c.batchFree(list.data(), OBJECTS, 0, ns.c_str(), TOKEN.c_str()), 0);
    for (int i = 0; i < 1000 && errors().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(errors().empty());
}

// The client of ClientEndsWithEveryAnswerRead in a process of its own, so
// that its whole exit runs: frees one object and two in a batch, then ends
// with BM_Exit ("exit") or without it ("stay").
[[noreturn]] void EndAfterOneWayFrees(const std::string &mode, const std::string &home)
{
    (void)dup2(STDOUT_FILENO, STDERR_FILENO);  // UCX warns on the standard error
    Client c;
    Obj one;
    Obj two;
    Obj three;
    char *both[2] = {two.id, three.id};
    char back[16];
    bool ok = c.Load() && c.init(home.c_str(), 0) == 0 && c.alloc(one.Info(), 4096, 0, nullptr) == 0 &&
              c.alloc(two.Info(), 4096, 0, nullptr) == 0 && c.alloc(three.Info(), 4096, 0, nullptr) == 0 &&
              c.free(one.Info(), 0) == 0 && c.batchFree(both, 2, 0, NS.c_str(), TOKEN.c_str()) == 0 &&
              EventuallyGone([&] { return c.read(three.Info(), 0, sizeof(back), back, 0); }) == -79998;
    if (ok && mode == "exit") {
        ok = c.exit() == 0;
    }
    std::exit(ok ? 0 : 2);
}

// The fabric answers the one-way frees as well. A client process that ends,
// with BM_Exit or without, has read every answer: UCX names each message its
// worker still holds at the worker's end.
TEST_F(MemobjClientTest, ClientEndsWithEveryAnswerRead)
{
    const char *role = getenv("RYX_ANSWERS_CLIENT");
    const char *roleHome = getenv("RYX_ANSWERS_HOME");
    if (role != nullptr && roleHome != nullptr) {
        EndAfterOneWayFrees(role, roleHome);
    }
    RYX_RUN_IN_OWN_NETNS();
    Up(SWITCHES_OFF);
    ASSERT_FALSE(HasFatalFailure());
    char self[4096] = {0};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    for (const std::string mode : {"exit", "stay"}) {
        std::vector<std::string> env{"RYX_ANSWERS_CLIENT=" + mode, "RYX_ANSWERS_HOME=" + mHost->Home()};
        for (char **e = environ; *e != nullptr; ++e) {
            env.emplace_back(*e);
        }
        auto run = ryx::test::RunProcess({self, "--gtest_filter=MemobjClientTest.ClientEndsWithEveryAnswerRead"}, env);
        EXPECT_EQ(run.status, 0) << mode << "\n" << run.out;
        EXPECT_EQ(run.out.find("was not matched"), std::string::npos) << mode << "\n" << run.out;
    }
}

}  // namespace

namespace {

TEST_F(MemobjClientTest, CoLocatedClientOverTls)
{
    RYX_RUN_IN_OWN_NETNS();
    ryx::test::TlsRows tls;
    ASSERT_TRUE(tls.Make());
    Up(tls.rows + "ryx.quarn.rpc.tls.sdk.ca.cert.path = " + tls.stores.Dir() + "/ca.pem\n" +
       "ryx.quarn.rpc.enableAuthentication = false\nryx.quarn.rpc.enableAuthorization = false\n");
    if (!HasFatalFailure()) {
        CoLocatedCallsMeetTheHost();
    }
}

}  // namespace
