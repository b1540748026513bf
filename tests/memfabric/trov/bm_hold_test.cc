// Freed pool blocks held back for exactly the client processes that may map
// them: clients of another user than the fabric's, a client between its map
// reply and its mmap, and a forked child. bm_host runs the real fabric from
// lib/mf; the clients link the client library. Each case runs in a network
// namespace of its own (the descriptor socket's name is one per namespace).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "memfabric/client/src/rmem/bm_client_map.h"
#include "memfabric/include/bm_api.h"
#include "support/bm_host.h"
#include "support/own_netns.h"
#include "support/run_process.h"
#include "support/self_maps.h"
#include "support/temp_dir.h"

extern char **environ;

namespace {

using namespace ryx::test;

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t GiB = 1024 * MiB;
const std::string TOKEN = "0123456789abcdefghijklmnopqrstuv";
const std::string NS = "app_1";

// bm_host's write pattern.
uint8_t PatternByte(uint64_t i, uint64_t seed)
{
    return static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
}

bool HasPattern(const void *at, uint64_t length, uint64_t seed)
{
    const auto *bytes = static_cast<const uint8_t *>(at);
    for (uint64_t i = 0; i < length; ++i) {
        if (bytes[i] != PatternByte(i, seed)) {
            return false;
        }
    }
    return true;
}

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
};

std::string Alloc(BmHost &host, uint64_t size, uint64_t seed)
{
    auto words = host.Cmd("alloc " + NS + " " + std::to_string(size));
    if (words.size() != 2 || words[0] != "0") {
        return "";
    }
    std::string write = "write " + words[1] + " " + NS + " 0 " + std::to_string(size) + " " + std::to_string(seed);
    return host.Cmd(write) == std::vector<std::string>{"0"} ? words[1] : "";
}

uint64_t Remaining(BmHost &host)
{
    auto words = host.Cmd("attr 2");
    return words.size() == 2 && words[0] == "0" ? std::stoull(words[1]) : 0;
}

// A home with the host's mf.conf, which the clients read as well.
void WriteHome(const std::string &home)
{
    mkdir(home.c_str(), 0755);
    mkdir((home + "/conf").c_str(), 0755);
    std::ofstream(home + "/conf/mf.conf") << BmHostConf();
}

constexpr uint64_t LEN = 4 * MiB;

// The fabric, its host and the clients here, with x: an object of LEN bytes
// written with pattern 1.
struct Fabric {
    TempDir dir;
    BmHost host;
    std::string x;
    bool Start()
    {
        WriteHome(dir.Path() + "/home");
        bool up = host.Start(dir.Path() + "/home") &&
                  host.Cmd("ns " + NS + " " + TOKEN) == std::vector<std::string>{"0"} &&
                  BM_Init((dir.Path() + "/home").c_str(), 0) == 0;
        x = up ? Alloc(host, LEN, 1) : "";
        return !x.empty();
    }
    // Frees id; objects written with pattern 2 come after it.
    void FreeAndRefill(const std::string &id)
    {
        EXPECT_EQ(host.Cmd("free " + id + " " + NS), std::vector<std::string>{"0"});
        for (int i = 0; i < 4; ++i) {
            EXPECT_FALSE(Alloc(host, LEN, 2).empty());
        }
    }
    ~Fabric() { (void)BM_Exit(); }
};

std::function<void()> gOnReply;

void OnReply()
{
    if (gOnReply) {
        auto once = std::move(gOnReply);
        gOnReply = nullptr;
        once();
    }
}

// Another free and the object's own free come between the map reply and
// the client's mmap; an allocation written with other bytes follows. The
// client still maps the object's own bytes, and once it unmaps them the
// block comes back while it lives.
TEST(BmHold, ABlockCountsAsMappedFromItsMapReply)
{
    RYX_RUN_IN_OWN_NETNS();
    Fabric fabric;
    ASSERT_TRUE(fabric.Start());
    BmHost &host = fabric.host;
    std::string z = Alloc(host, LEN, 3);
    ASSERT_FALSE(z.empty());
    Obj zObj(z);
    void *zAt = nullptr;
    ASSERT_EQ(BM_MapSec(&zObj.info, 3, 1, &zAt), 0);
    ASSERT_EQ(BM_Unmap(zObj.id, zAt), 0);

    uint64_t before = 0;
    gOnReply = [&] {
        EXPECT_EQ(host.Cmd("free " + z + " " + NS), std::vector<std::string>{"0"});
        fabric.FreeAndRefill(fabric.x);
        before = Remaining(host);
    };
    BmClientSetMapReplyHookForTest(OnReply);
    Obj xObj(fabric.x);
    void *at = nullptr;
    ASSERT_EQ(BM_MapSec(&xObj.info, 3, 1, &at), 0);
    BmClientSetMapReplyHookForTest(nullptr);
    EXPECT_TRUE(HasPattern(at, LEN, 1)) << "the client maps bytes that are not its object's";

    ASSERT_EQ(BM_Unmap(xObj.id, at), 0);
    bool back = false;
    for (int i = 0; i < 1000 && !back; ++i) {
        back = Remaining(host) >= before + LEN;
        if (!back) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(back) << "the unmapped block did not come back while its client lives";
}

// A child forked while its parent maps an object: the parent unmaps and
// frees it and another object takes the pool's room. The child never sees
// that object's bytes (nor the allocator's records): it has no mapping there.
TEST(BmHold, AForkedChildGetsNoneOfTheMappings)
{
    RYX_RUN_IN_OWN_NETNS();
    Fabric fabric;
    ASSERT_TRUE(fabric.Start());
    Obj xObj(fabric.x);
    void *at = nullptr;
    ASSERT_EQ(BM_MapSec(&xObj.info, 3, 1, &at), 0);
    ASSERT_TRUE(HasPattern(at, LEN, 1));

    int go[2];
    int answer[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(answer), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte = 0;
        (void)read(go[0], &byte, 1);
        const char *seen = PermsAt(at).empty() ? "NONE" : (HasPattern(at, LEN, 1) ? "ITS OWN" : "OTHER BYTES");
        (void)write(answer[1], seen, strlen(seen));
        _exit(0);
    }
    close(go[0]);
    close(answer[1]);
    EXPECT_EQ(BM_Unmap(xObj.id, at), 0);
    fabric.FreeAndRefill(fabric.x);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    std::string seen = ReadAll(answer[0]);
    close(answer[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(seen, "NONE") << "what the child sees at its parent's mapping";
}

// The roles of the case below, each in a process of another user: "map"
// allocates, maps, unmaps and frees count objects of 1 GiB, "alloc"
// allocates as many; each prints how many went through.
[[noreturn]] void RunRole(const std::string &role, const std::string &home, int count)
{
    (void)dup2(STDOUT_FILENO, STDERR_FILENO);
    int done = 0;
    if (BM_Init(home.c_str(), 0) == 0) {
        for (; done < count; ++done) {
            Obj obj;
            if (BM_AllocSec(&obj.info, GiB, 0, nullptr) != 0) {
                break;
            }
            if (role == "map") {
                void *at = nullptr;
                if (BM_MapSec(&obj.info, 3, 1, &at) != 0 || BM_Unmap(obj.id, at) != 0 ||
                    BM_FreeSec(&obj.info, 0) != 0) {
                    break;
                }
            }
        }
        (void)BM_Exit();
    }
    std::printf("%s %d\n", role.c_str(), done);
    std::fflush(stdout);
    _exit(done == count ? 0 : 2);
}

// This program, bm_host and lib/mf with the project's libraries they load,
// in a directory every user can read (the build's may not be).
class SharedCopy {
public:
    SharedCopy()
    {
        char pattern[] = "/tmp/ryx-hold.XXXXXX";
        mDir = mkdtemp(pattern) != nullptr ? pattern : "";
        chmod(mDir.c_str(), 0755);
        mkdir(Lib().c_str(), 0755);
    }
    ~SharedCopy() { (void)RunProcess({"/bin/rm", "-rf", mDir}, {}); }
    const std::string &Dir() const { return mDir; }
    std::string Lib() const { return mDir + "/lib"; }

    // Copies path into dir, with the libraries it needs from outside the system's.
    bool Copy(const std::string &path, const std::string &dir)
    {
        if (RunProcess({"/bin/cp", "-L", path, dir + "/"}, {}).status != 0) {
            return false;
        }
        std::istringstream ldd(RunProcess({"/usr/bin/ldd", path}, {"PATH=/usr/bin:/bin"}).out);
        for (std::string line; std::getline(ldd, line);) {
            auto arrow = line.find("=> /");
            if (arrow == std::string::npos) {
                continue;
            }
            std::string lib = line.substr(arrow + 3, line.find(" (", arrow) - arrow - 3);
            if (lib.rfind("/lib", 0) != 0 && lib.rfind("/usr/", 0) != 0 &&
                RunProcess({"/bin/cp", "-n", "-L", lib, Lib() + "/"}, {}).status != 0) {
                return false;
            }
        }
        return true;
    }

private:
    std::string mDir;
};

std::vector<std::string> As(const std::string &uid, const std::string &lib)
{
    return {"/usr/bin/setpriv", "--reuid",      uid,         "--regid", "65534",
            "--clear-groups",   "/usr/bin/env", "--chdir=/", "HOME=/",  "LD_LIBRARY_PATH=" + lib};
}

// The fabric under its own user (65534) and clients of another user in its
// group (65533, primary group 65534), whose mappings it cannot read. One
// client maps and frees 60 % of the pool and ends; the next allocates as
// much and gets every object, though it lives as the frees are made good.
TEST(BmHold, ClientsOfAnotherUserGetTheFreedPoolBack)
{
    const char *role = getenv("RYX_HOLD_ROLE");
    if (role != nullptr) {
        RunRole(role, getenv("RYX_HOLD_HOME"), std::atoi(getenv("RYX_HOLD_COUNT")));
    }
    RYX_RUN_IN_OWN_NETNS();
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the fabric and its clients as other users";
    }
    SharedCopy copy;
    char self[4096] = {0};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    ASSERT_TRUE(copy.Copy(self, copy.Dir()));
    ASSERT_TRUE(copy.Copy(BM_HOST_PROGRAM, copy.Dir()));
    std::istringstream libs(RunProcess({"/usr/bin/find", RYX_MF_LIB_DIR, "-maxdepth", "1", "-name", "*.so*"}, {}).out);
    for (std::string lib; std::getline(libs, lib);) {
        ASSERT_TRUE(copy.Copy(lib, copy.Lib())) << lib;
    }
    std::string home = copy.Dir() + "/home";
    WriteHome(home);
    ASSERT_EQ(RunProcess({"/bin/chown", "-R", "65534:65534", home}, {}).status, 0);

    BmHost host;
    std::vector<std::string> argv = As("65534", copy.Lib());
    argv.insert(argv.end(), {copy.Dir() + "/bm_host", copy.Lib() + "/libmemobj.so", home, "2"});
    ASSERT_TRUE(host.Launch(argv, true) && host.WaitLine("READY", 60000));
    ASSERT_EQ(host.Cmd("ns " + NS + " " + TOKEN), std::vector<std::string>{"0"});
    int count = static_cast<int>(Remaining(host) * 6 / 10 / GiB);
    ASSERT_GT(count, 2);

    const std::string filter = "--gtest_filter=BmHold.ClientsOfAnotherUserGetTheFreedPoolBack";
    for (const std::string step : {"map", "alloc"}) {
        std::vector<std::string> env{"RYX_HOLD_ROLE=" + step, "RYX_HOLD_HOME=" + home,
                                     "RYX_HOLD_COUNT=" + std::to_string(count)};
        for (char **e = environ; *e != nullptr; ++e) {
            env.emplace_back(*e);
        }
        std::vector<std::string> client = As("65533", copy.Lib());
        client.insert(client.end(), {copy.Dir() + "/" + std::string(basename(self)), filter});
        auto run = RunProcess(client, env);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find(step + " " + std::to_string(count) + "\n"), std::string::npos) << run.out;
    }
}

}  // namespace
