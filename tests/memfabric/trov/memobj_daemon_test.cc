// The real libmemobj as the daemon uses it: what the library exports, and
// the daemon's binding loading it from an install tree and working on
// objects of a fabric started in cluster mode against a ZooKeeper server of
// the case's own network namespace.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quarn/server/big_memory/bm_server_api.h"
#include "support/fabric_binding.h"
#include "support/fresh_process.h"
#include "support/mf_tree.h"
#include "support/temp_dir.h"
#include "support/two_node.h"
#include "zookeeper/zkglue.h"

namespace {

using ryx::test::Want;

// Built from the install directory fixed at build time, so the checks read the installed library;
// a path with a slash makes dlopen skip its search.
std::string MemobjPath()
{
    return std::string(RYX_MF_LIB_DIR) + "/libmemobj.so";
}

// Returns everything the command printed to standard output; a failed popen gives an empty string
// and the exit status is dropped, so callers judge only by the text.
std::string Output(const std::string &command)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char line[512];
    // fgets splits a line longer than 511 bytes into pieces that are appended in order, so the
    // text arrives unchanged.
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        out += line;
    }
    pclose(pipe);
    return out;
}

// The version lines of a library's version function, found by dlsym.
std::vector<std::string> VersionLines(const std::string &lib, const char *function)
{
    void *handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // A failure comes back as one line, which fails ExpectVersionLines's size check and is
        // printed with it.
        return {std::string("not loaded: ") + dlerror()};
    }
    auto version = reinterpret_cast<int (*)()>(dlsym(handle, function));
    if (version == nullptr) {
        return {std::string("no ") + function};
    }
    testing::internal::CaptureStdout();
    int ret = version();
    std::istringstream out(testing::internal::GetCapturedStdout());
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) {
        lines.push_back(line);
    }
    // A result of zero or below adds a line: five printed lines and a result of 0 make six, and
    // the check fails.
    if (ret <= 0) {
        lines.push_back("result " + std::to_string(ret));
    }
    return lines;
}

void ExpectVersionLines(const std::vector<std::string> &lines, const std::string &name)
{
    ASSERT_EQ(lines.size(), 5U) << (lines.empty() ? "" : lines[0]);
    // rfind(prefix, 0) == 0 is a starts-with test; only the software name is compared whole.
    EXPECT_EQ(lines[0].rfind("Component Name: ", 0), 0U);
    EXPECT_EQ(lines[1].rfind("Component version: ", 0), 0U);
    EXPECT_EQ(lines[2].rfind("Component AppendInfo: ", 0), 0U);
    EXPECT_EQ(lines[3], "SoftWare Name: " + name);
    EXPECT_EQ(lines[4].rfind("SoftWare Build Id: ", 0), 0U);
}

TEST(MemobjLibraryTest, ExportsItsNamesOnlyAndFindsLibmemweaveBesideIt)
{
    std::set<std::string> names;
    // --defined-only drops imported symbols; each line gives address, type and name, and a line
    // without a third field leaves the name empty and is skipped.
    std::istringstream symbols(Output("nm -D --defined-only " + MemobjPath()));
    for (std::string line; std::getline(symbols, line);) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        if (!name.empty()) {
            names.insert(name);
        }
    }
    const std::set<std::string> want = {"BM_Init",
                                        "BM_Exit",
                                        "BM_CreateNSSec",
                                        "BM_DestroyNSSec",
                                        "BM_QueryNSCache",
                                        "BM_QueryResAttri",
                                        "BM_AllocSec",
                                        "BM_ExpandSec",
                                        "BM_FreeSec",
                                        "BM_BatchFreeSec",
                                        "BM_MapSec",
                                        "BM_Unmap",
                                        "BM_CopySec",
                                        "BM_ReadSec",
                                        "BM_SpecificObjSwapInSec",
                                        "BM_WriteSec",
                                        "BM_GatherSec",
                                        "BM_SwapoutToFile",
                                        "BM_SwapInFromFile",
                                        "MF_RegisterWaterMarkCallBack",
                                        "MF_RegisterPathConvFunc",
                                        "MF_RegisterBuckIdConvFunc",
                                        "MemobjVersion"};
    // Set equality fails on an extra export as well as on a missing one, so exactly these 23 names
    // may be defined.
    EXPECT_EQ(names, want);
    std::string dynamic = Output("readelf -d " + MemobjPath());
    // RUNPATH $ORIGIN makes the loader look for libmemweave.so in the library's own directory; the
    // match relies on readelf's exact spacing.
    EXPECT_NE(dynamic.find("(RUNPATH)            Library runpath: [$ORIGIN]"), std::string::npos) << dynamic;
    EXPECT_NE(dynamic.find("Shared library: [libmemweave.so]"), std::string::npos) << dynamic;
    ExpectVersionLines(VersionLines(MemobjPath(), "MemobjVersion"), "memobj");
    ExpectVersionLines(VersionLines(std::string(RYX_MF_LIB_DIR) + "/libmemclient.so", "MemclientVersion"), "memclient");
}

// The client library's object handle (its header's macros clash with the
// binding's names).
struct ClientHandle {
    // Field order and types must match the client library's handle, because BM_MapSec reads it
    // through a pointer.
    char *bmId;
    char *nsName;
    char *token;
};

constexpr const char *kToken = "0123456789abcdefghijklmnopqrstuv";

TEST(MemobjDaemonPath, BindingStartsTheFabricInClusterModeAndObjectsRoundTrip)
{
    RYX_TWO_NODE_CASE();
    // The fresh copy runs the case from its start: the server is started
    // once, here, and its address handed on through the environment.
    std::unique_ptr<ryx::test::NetnsZooKeeper> zk;
    // Threadsafe style re-runs the binary from the start in the child, which is why the server
    // start below is guarded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!testing::internal::InDeathTestChild()) {
        zk = std::make_unique<ryx::test::NetnsZooKeeper>();
        ASSERT_FALSE(zk->Hosts().empty());
        // The child inherits the environment, so it finds the hosts here.
        setenv("MEMOBJ_TEST_ZK_HOSTS", zk->Hosts().c_str(), 1);
    }
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        using namespace ryx::quarn;
        std::string why;
        const char *hosts = getenv("MEMOBJ_TEST_ZK_HOSTS");
        // Never deleted, so its destructor never runs while the fabric and the client still use
        // the directory.
        static ryx::test::TempDir *home = new ryx::test::TempDir();
        std::string dir = home->Path();
        const std::string started = ryx::test::StartFabricBinding(dir, hosts);
        if (!started.empty()) {
            return started;
        }
        // The node id is 32 bits wide on the daemon's side.
        uint32_t nodeId = 0xFFFFFFFFu;
        // 0xFFFFFFFF is above 1024, so the range check fails if the query leaves nodeId unwritten.
        Want(why, "node id", BmServerQueryNodeId(&nodeId), 0u);
        Want(why, "node id set", nodeId < 1024, true);
        uint64_t memSize = 0;
        Want(why, "attribute 1", BmServerQueryResAttri(1, &memSize), 0u);
        Want(why, "mem size", memSize, uint64_t{68719476736ULL});

        Want(why, "create", BmServerCreateNamespace("", "app_1", 0, kToken, true), 0u);
        char id[64] = {0};
        // id is zeroed beforehand, so the length check stops at a terminator; 60 characters are
        // expected.
        Want(why, "alloc", BmServerAlloc("app_1", 5000000, 0, 0, id), 0u);
        Want(why, "id", std::string(id).size(), size_t{60});
        std::vector<uint8_t> data(3000000);
        // The pattern does not repeat every 256 bytes: byte 0 is 0 and byte 256 is (33536 + 1) mod
        // 256 = 1, so bytes read from a wrong offset show.
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
        }
        // An odd offset of 1999999 with 3000000 bytes covers bytes 1999999 to 4999998, just inside
        // the 5000000-byte object.
        Want(why, "write", BmServerWrite(id, 1999999, data.size(), data.data(), 0, "app_1"), 0u);
        std::vector<uint8_t> back(data.size());
        Want(why, "read", BmServerRead(id, 1999999, back.size(), back.data(), 0, "app_1"), 0u);
        Want(why, "same bytes", back == data, true);
        // A co-located client maps the daemon's object.
        void *client = dlopen((std::string(RYX_MF_LIB_DIR) + "/libmemclient.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        auto init = reinterpret_cast<int (*)(const char *, uint32_t)>(dlsym(client, "BM_Init"));
        auto map = reinterpret_cast<int (*)(ClientHandle *, uint32_t, uint32_t, void **)>(dlsym(client, "BM_MapSec"));
        auto unmap = reinterpret_cast<int (*)(const char *, void *)>(dlsym(client, "BM_Unmap"));
        auto exit = reinterpret_cast<int (*)()>(dlsym(client, "BM_Exit"));
        if (init == nullptr || map == nullptr || unmap == nullptr || exit == nullptr) {
            return why + "libmemclient not bound\n";
        }
        Want(why, "client init", init(dir.c_str(), 0), 0);
        std::string ns = "app_1";
        std::string token = kToken;
        // The handle only points at id and the two local strings, which must stay alive until the
        // unmap.
        ClientHandle handle{id, ns.data(), token.data()};
        void *address = nullptr;
        Want(why, "client map", map(&handle, 3, 1, &address), 0);
        if (address != nullptr) {
            // The client sees the daemon's written bytes at the same offset.
            Want(why, "mapped bytes", std::memcmp(static_cast<uint8_t *>(address) + 1999999, data.data(), data.size()),
                 0);
            Want(why, "client unmap", unmap(id, address), 0);
        }
        (void)exit();
        Want(why, "free", BmServerFree(id, 0, "app_1"), 0u);
        Want(why, "read after free", BmServerRead(id, 0, 16, back.data(), 0, "app_1"), BM_ERR_READ);
        return why;
    });
}

}  // namespace
