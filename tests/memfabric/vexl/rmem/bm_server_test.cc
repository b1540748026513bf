// The server interface on a node started through BM_ServerInit in local
// mode (a sparse pool under "rc"): start, restart after MF_Exit, a failing
// module item, and the argument checks of the life-cycle functions. Each
// start runs in a fresh process inside a network namespace of its own (the
// descriptor socket's name is one per namespace).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memfabric/common/mf_config.h"
#include "memfabric/vexl/rmem/bm_server.h"
#include "memfabric/vexl/rmem/bmobj_module.h"
#include "tests/memfabric/vexl/rmem/bm_server_env.h"

namespace {

using namespace ryx::test;

// Asks for the namespace cache in a buffer of 513 words (4104 bytes). The first word holds the
// count, and 64-byte name slots follow. At most 64 names are read, whatever count the first word
// gives.
std::vector<std::string> Namespaces()
{
    std::vector<uint64_t> buf(1 + 64 * 8, 0);
    if (BM_ServerQueryNsCache(buf.data(), buf.size() * 8) != 0) {
        return {"<query failed>"};
    }
    std::vector<std::string> out;
    const char *names = reinterpret_cast<const char *>(buf.data() + 1);
    for (uint64_t i = 0; i < buf[0] && i < 64; ++i) {
        out.emplace_back(names + i * 64);
    }
    return out;
}

// Each name ends with ";", so a node with only the default namespace gives "default;".
std::string Joined(const std::vector<std::string> &v)
{
    std::string out;
    for (const auto &s : v) {
        out += s + ";";
    }
    return out;
}

// Returns the id text written into a 64-character buffer, or "" on failure. An empty namespace
// counts as "default".
std::string Alloc(uint64_t size, const char *ns = "")
{
    char id[64] = {0};
    int ret = BM_ServerAlloc(ns, size, 0, 0, id);
    return ret == 0 ? std::string(id) : "";
}

// Decodes a text id into an inner id with a destination size of exactly sizeof(BmInnerId).
int Decode(const std::string &text, BmInnerId *id)
{
    return BM_IdTranslate(text.c_str(), id, sizeof(*id));
}

TEST(BmServerStartTest, LocalStartListsDefaultAndARestartForgetsTheFirstRun)
{
    RYX_TWO_NODE_CASE();
    OnServer(false, [](const std::string &home) {
        std::string why;
        Want(why, "namespaces", Joined(Namespaces()), "default;");
        // A second init while the node is already up also returns 0.
        Want(why, "second init", BM_ServerInit(home.c_str(), MF_INIT_FLAG_LOCAL_MODE), 0);
        Want(why, "create ns", BM_ServerCreateNS(nullptr, "first"), 0);
        std::string old = Alloc(4 * MiB, "first");
        // Ids come back as 60 characters.
        Want(why, "alloc", old.size(), size_t{60});
        Want(why, "exit", MF_Exit(), 0);
        // After MF_Exit and a restart, only "default" is listed, and the first run's id gives
        // -79998.
        Want(why, "restart", BM_ServerInit(home.c_str(), MF_INIT_FLAG_LOCAL_MODE), 0);
        Want(why, "namespaces after restart", Joined(Namespaces()), "default;");
        Want(why, "old id", BM_ServerFree(old.c_str(), 0), -79998);
        std::string fresh = Alloc(4 * MiB);
        Want(why, "alloc after restart", fresh.size(), size_t{60});
        Want(why, "free", BM_ServerFree(fresh.c_str(), 0), 0);
        Want(why, "final exit", MF_Exit(), 0);
        return why;
    });
}

TEST(BmServerStartTest, AFailingItemFailsTheStart)
{
    RYX_TWO_NODE_CASE();
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        static MfHome *home = new MfHome(ServerConf(false));
        MfLogSetLimitClockForTest(BmTestLogClock);
        MfSetInitExitDelayForTest(0);
        LogCapture log;
        // Makes initialize item 2 fail. The start must fail and log both the item line and the
        // overall line.
        BmObjFailItemForTest(2);
        std::string why;
        Want(why, "init", BM_ServerInit(home->Path().c_str(), MF_INIT_FLAG_LOCAL_MODE) != 0, true);
        why += WantLines(log, {"BmObj initialize item(2) failed.", "Mem fabric init failed."});
        // The failed start undid the items before it: a clean start follows.
        BmObjFailItemForTest(-1);
        Want(why, "init again", BM_ServerInit(home->Path().c_str(), MF_INIT_FLAG_LOCAL_MODE), 0);
        Want(why, "namespaces", Joined(Namespaces()), "default;");
        return why;
    });
}

TEST(BmServerApiTest, LifeCycleArgumentChecks)
{
    RYX_TWO_NODE_CASE();
    OnServer(false, [](const std::string &) {
        std::string why;
        LogCapture log;
        // An empty namespace is "default"; size 0 leaves the output alone.
        uint32_t before = 0;
        uint32_t after = 0;
        (void)BmMetaNsObjectCount("default", &before);
        std::string a = Alloc(4 * MiB);
        std::string b = Alloc(4096);
        (void)BmMetaNsObjectCount("default", &after);
        // Both allocations made with an empty namespace are counted in "default".
        Want(why, "objects in default", after, before + 2);
        char out[64];
        memset(out, 'x', sizeof(out));
        // Size 0 returns -9999 and leaves all 64 'x' bytes of the output in place.
        Want(why, "size 0", BM_ServerAlloc("default", 0, 0, 0, out), -9999);
        Want(why, "output untouched", std::string(out, 64), std::string(64, 'x'));

        // Malformed ids: 60 characters not ending "=", and 61 characters.
        for (const std::string &bad : {a.substr(0, 59) + "A", a + "A"}) {
            // Each bad id is paired with the good b, so the batch free also shows that one bad id
            // fails the whole batch.
            char *list[2] = {const_cast<char *>(bad.c_str()), const_cast<char *>(b.c_str())};
            void *addr = nullptr;
            Want(why, "expand " + bad, BM_ServerExpand(bad.c_str(), 4096, 0), -9999);
            Want(why, "free " + bad, BM_ServerFree(bad.c_str(), 0), -9999);
            Want(why, "batch free " + bad, BM_ServerBatchFree(list, 2, 0), -9999);
            Want(why, "map " + bad, BM_ServerMap(bad.c_str(), 0, 0, &addr), -9999);
            Want(why, "unmap " + bad, BM_ServerUnmap(bad.c_str(), &why), -9999);
        }
        // The 61-character id is logged with its length.
        why += WantLines(log, {"Param invalid, bmId(" + a + "A), len(61)."});
        BmInnerId ia{};
        BmInnerId ib{};
        Want(why, "translate a", Decode(a, &ia), 0);
        Want(why, "translate b", Decode(b, &ib), 0);
        uint8_t byte = 0;
        // a and b can still be read after every one of those calls was refused.
        Want(why, "a kept", BmObj_Read(&ia, 0, 1, &byte, 0), 0);
        Want(why, "b kept", BmObj_Read(&ib, 0, 1, &byte, 0), 0);

        // The translation: 43 bytes of output are refused, 44 give the id
        // that reads the object's bytes.
        uint8_t raw[44];
        // An output size of 43 is refused with -9999, and 44 is accepted.
        Want(why, "translate 43", BM_IdTranslate(a.c_str(), raw, 43), -9999);
        std::vector<uint8_t> ref = Pattern(4096, 3);
        Want(why, "write", BmObj_Write(&ib, 0, ref.size(), ref.data(), 0), 0);
        Want(why, "translate 44", BM_IdTranslate(b.c_str(), raw, 44), 0);
        BmInnerId translated{};
        memcpy(&translated, raw, sizeof(translated));
        std::vector<uint8_t> got(4096);
        // The bytes of the translated id are used directly as an inner id, and reading through it
        // gives what was written through ib.
        Want(why, "read by translated id", BmObj_Read(&translated, 0, got.size(), got.data(), 0), 0);
        Want(why, "bytes", got == ref, true);

        // Mapping shows written bytes; unmapping a freed id gives the id
        // check's code.
        void *addr = nullptr;
        Want(why, "map", BM_ServerMap(b.c_str(), 0, 0, &addr), 0);
        if (addr != nullptr) {
            Want(why, "mapped bytes", memcmp(addr, ref.data(), ref.size()), 0);
            Want(why, "unmap", BM_ServerUnmap(b.c_str(), addr), 0);
        }
        Want(why, "map again", BM_ServerMap(b.c_str(), 0, 0, &addr), 0);
        Want(why, "free b", BM_ServerFree(b.c_str(), 0), 0);
        // b is mapped again and then freed, so unmapping that address gives the id check's -79998.
        Want(why, "unmap freed", BM_ServerUnmap(b.c_str(), addr), -79998);

        // Resource attributes.
        uint64_t value = 1;
        // Attribute 0 is the node id, 1 is the pool size (53687091200 bytes, 50 GiB), 2 is the
        // free capacity, and 3 is refused and logged.
        Want(why, "attri 0", BM_ServerResAttri(0, &value), 0);
        Want(why, "node id", value, uint64_t{0});
        Want(why, "attri 1", BM_ServerResAttri(1, &value), 0);
        Want(why, "pool size", value, SERVER_POOL_SIZE);
        uint64_t free1 = 0;
        uint64_t free2 = 0;
        Want(why, "attri 2", BM_ServerResAttri(2, &free1), 0);
        std::string c = Alloc(4 * MiB);
        Want(why, "attri 2 again", BM_ServerResAttri(2, &free2), 0);
        // Free capacity after a 4 MiB allocation must be at least 4 MiB lower.
        Want(why, "capacity drops by 4 MiB", free1 >= free2 + 4 * MiB, true);
        Want(why, "attri 3", BM_ServerResAttri(3, &value), -9999);
        why += WantLines(log, {"Invalid para, attri(3)."});

        // One malformed id among good ones frees none of them.
        std::string bad = a.substr(0, 59) + "B";
        // The bad id sits between two good ones. The batch returns -9999, and both a and c can
        // still be read afterwards.
        char *list[3] = {const_cast<char *>(a.c_str()), const_cast<char *>(bad.c_str()), const_cast<char *>(c.c_str())};
        Want(why, "batch with a bad id", BM_ServerBatchFree(list, 3, 0), -9999);
        BmInnerId ic{};
        Want(why, "translate c", Decode(c, &ic), 0);
        Want(why, "a still there", BmObj_Read(&ia, 0, 1, &byte, 0), 0);
        Want(why, "c still there", BmObj_Read(&ic, 0, 1, &byte, 0), 0);
        return why;
    });
}

TEST(BmServerApiTest, NamespaceTokensUnderIsolation)
{
    RYX_TWO_NODE_CASE();
    OnServer(true, [](const std::string &) {
        std::string why;
        LogCapture log;
        std::string token31(31, 't');
        // With isolation on, a 31-character token and a null token are each refused with -9999 and
        // a log line. A 32-character token creates the namespace.
        Want(why, "31 characters", BM_ServerCreateNSSec(nullptr, "sec", 0, token31.c_str()), -9999);
        Want(why, "null token", BM_ServerCreateNSSec(nullptr, "sec", 0, nullptr), -9999);
        why += WantLines(log, {"BmObj token length(31) is invalid.", "Muilt user switch is open, but token is null."});
        std::string token32(32, 't');
        Want(why, "32 characters", BM_ServerCreateNSSec(nullptr, "sec", 0, token32.c_str()), 0);
        Want(why, "namespaces", Joined(Namespaces()), "default;sec;");
        return why;
    });
    OnServer(false, [](const std::string &) {
        std::string why;
        // With isolation off, a null token is accepted.
        Want(why, "isolation off, null token", BM_ServerCreateNSSec(nullptr, "open", 0, nullptr), 0);
        Want(why, "destroy", BM_ServerDestroyNS(nullptr, "open"), 0);
        return why;
    });
}

}  // namespace
