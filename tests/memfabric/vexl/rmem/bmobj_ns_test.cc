// Namespaces of one node: creation limits under both isolation settings,
// colliding names, the two isolation checks, the server's copy between
// owners, the list query and destruction (at once, and delayed by a busy
// object).
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "memfabric/utils/algs/mf_base64.h"
#include "memfabric/utils/algs/mf_murmur.h"
#include "memfabric/vexl/rmem/bmobj_alloc.h"
#include "memfabric/vexl/rmem/bm_server.h"
#include "memfabric/vexl/rmem/bmobj_data.h"
#include "memfabric/vexl/rmem/bmobj_test_hooks.h"
#include "support/log_capture.h"
#include "tests/memfabric/vexl/rmem/bmobj_test_util.h"

namespace {

using namespace ryx::test;

// Slice size for every object here, so an object made with one slice is 256 KiB.
constexpr uint64_t SLICE = 256 * KiB;

// Views a token string as the byte array the namespace calls take. Both tokens below are 32
// characters, the length the SHA-256 check hashes.
const uint8_t *Token(const char *text)
{
    return reinterpret_cast<const uint8_t *>(text);
}

const char *const TOKEN_A = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const char *const TOKEN_B = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Reads the namespace list. The buffer holds an 8-byte count, then one 64-byte slot per name with
// a NUL-terminated string, room for 16 names. A failed query yields the single entry "query
// failed", which matches no test name and is not empty.
std::vector<std::string> ListedNames()
{
    // Filled with 0xee, so bytes the query did not write stay recognisable.
    std::vector<uint8_t> buffer(8 + 64 * 16, 0xee);
    std::vector<std::string> names;
    if (BmObj_QueryNsCache(buffer.data(), buffer.size()) != 0) {
        return {"query failed"};
    }
    uint64_t count = 0;
    memcpy(&count, buffer.data(), 8);
    for (uint64_t i = 0; i < count; ++i) {
        names.emplace_back(reinterpret_cast<const char *>(buffer.data() + 8 + 64 * i));
    }
    return names;
}

// True when the name is among those listed; a failed query gives false.
bool Listed(const std::string &name)
{
    auto names = ListedNames();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Polls cond until it holds, at most 20 s.
template <typename Cond>
bool WaitFor(Cond cond)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // 2 ms between polls.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// With isolation on, a namespace needs a token and a name of at most 63 characters. Its checks
// then compare the given token against the one recorded, stored as a SHA-256 digest.
TEST(BmObjNsTest, CreateWithIsolationOn)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why = StartBmFabric(true);
        LogCapture log;
        std::string n63(63, 'n');
        std::string n64(64, 'n');
        // 63 characters are accepted and 64 are refused with BM_ERR_PARAM, both with a given token
        // and with the default one.
        Want(why, "63 characters", BmObj_CreateNSSec(n63.c_str(), Token(TOKEN_A)), 0);
        Want(why, "64 characters", BmObj_CreateNSSec(n64.c_str(), Token(TOKEN_A)), BM_ERR_PARAM);
        Want(why, "64 characters, default token", BmObj_CreateNS(n64.c_str()), BM_ERR_PARAM);
        // A name that already exists is refused, even under another token.
        Want(why, "repeat", BmObj_CreateNSSec(n63.c_str(), Token(TOKEN_B)), BM_ERR_NS_EXIST);
        Want(why, "null name", BmObj_CreateNSSec(nullptr, Token(TOKEN_A)), BM_ERR_PARAM);
        // With isolation on, a null token is refused, and no namespace named "t" is left behind.
        Want(why, "null token", BmObj_CreateNSSec("t", nullptr), BM_ERR_PARAM);
        Want(why, "not made", Listed("t"), false);
        why += WantLines(log, {"Bm create ns set token fail: MuiltUserSwitch is open, but Token ==  NULL.",
                               "Bm init meta ns set token fail(-9999).", "BmObj invalid param.",
                               "BmObj namespace(" + n64 + ") length(64) over limit."});

        // The check compares the given token with the one recorded for the namespace.
        Want(why, "own token", BmObjMultiUserSecCheck(n63.c_str(), Token(TOKEN_A)), 0);
        Want(why, "other token", BmObjMultiUserSecCheck(n63.c_str(), Token(TOKEN_B)), BM_ERR_SEC);
        why += WantLines(log, {"Multiuser security check fail, namespace(" + n63 + ") don't match with token."});
        // "default" was made with the default token while isolation is on.
        Want(why, "default token", BmObjMultiUserSecCheck("default", Token(BM_DEFAULT_TOKEN)), 0);

        // The digest read back must equal SHA-256 of the 32-byte token, computed here.
        uint8_t digest[32] = {};
        uint8_t want[32] = {};
        SHA256(Token(TOKEN_A), 32, want);
        Want(why, "digest", BmMetaNsGetTokenDigest(n63.c_str(), digest), 0);
        Want(why, "digest bytes", memcmp(digest, want, 32), 0);
        return why;
    });
}

// Without StartBmFabric the namespace table does not exist, so each call must fail with its own
// code instead of using the table.
TEST(BmObjNsTest, CallsBeforeTheTableExistsFail)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why;
        MfLogSetLimitClockForTest(BmTestLogClock);
        LogCapture log;
        BmInnerId id{};
        Want(why, "create", BmObj_CreateNSSec("t", Token(TOKEN_A)), BM_ERR_OBJ);
        Want(why, "insert", BmMetaNsInsertItem("default", &id, 1), BM_ERR_FAIL);
        Want(why, "check", BmObjMultiUserSecCheck("default", Token(BM_DEFAULT_TOKEN)), BM_ERR_OBJ);
        Want(why, "destroy", BmObj_DestroyNS("default"), BM_ERR_OBJ);
        // The empty id is not in the set of live ids.
        Want(why, "live id", BmLiveIdContains(&id), 0);
        // Only one log line is expected, though four calls fail.
        why += WantLines(log, {"bm meta hash table is not init!"});
        return why;
    });
}

// With isolation off, a token given at creation is ignored. The namespace keeps the default token,
// and the given one fails the check.
TEST(BmObjNsTest, CreateWithIsolationOffKeepsTheDefaultToken)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why = StartBmFabric(false);
        Want(why, "create", BmObj_CreateNSSec("t", Token(TOKEN_A)), 0);
        // A null token is accepted here, unlike with isolation on.
        Want(why, "null token", BmObj_CreateNSSec("u", nullptr), 0);
        Want(why, "default token", BmObjMultiUserSecCheck("t", Token(BM_DEFAULT_TOKEN)), 0);
        Want(why, "given token", BmObjMultiUserSecCheck("t", Token(TOKEN_A)), BM_ERR_SEC);
        char desc[64] = "t";
        uint16_t swapId = 9;
        // While the swap side is down no swap namespace exists: id 0 could
        // be another namespace's once it is up.
        Want(why, "no swap id while the swap side is down", BmGetTierswapNsIdByNsName(desc, &swapId), BM_ERR_FAIL);
        Want(why, "swap id untouched", swapId, static_cast<uint16_t>(9));
        // A failed destruction is reported, not answered with 0.
        Want(why, "destroy of a missing namespace", BmObj_DestoryNSSec("never", Token(TOKEN_A)), BM_ERR_NS_NOT_FOUND);
        return why;
    });
}

// Two names with the same MurmurHash32 (name and its NUL, seed 0).
TEST(BmObjNsTest, CollidingNameReachesNothing)
{
    // Both names land on one hash; only the first is made, and no call by the second name may
    // reach its record or its object.
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why = StartBmFabric(true);
        const char *first = "tenant25693";
        const char *second = "tenant83483";
        // Both names have 11 characters; the 12 bytes hashed include the terminating NUL.
        Want(why, "same hash", MurmurHash32(first, 12), MurmurHash32(second, 12));
        Want(why, "first", BmObj_CreateNSSec(first, Token(TOKEN_A)), 0);
        TestObject obj;
        Want(why, "object", MakeObject(first, 1, SLICE, &obj), 0);
        // The second name hashes to the same value as the first and is refused as existing.
        Want(why, "second", BmObj_CreateNSSec(second, Token(TOKEN_B)), BM_ERR_NS_EXIST);

        // Every lookup by the second name must end in not found rather than reach the first name's
        // record, so lookups do not go by the hash alone.
        Want(why, "check by second", BmObjMultiUserSecCheck(second, Token(TOKEN_A)), BM_ERR_NS_NOT_FOUND);
        uint32_t count = 0;
        Want(why, "count by second", BmMetaNsObjectCount(second, &count), BM_ERR_NS_NOT_FOUND);
        uint8_t digest[32];
        Want(why, "digest by second", BmMetaNsGetTokenDigest(second, digest), BM_ERR_NS_NOT_FOUND);
        uint16_t swapId = 0;
        Want(why, "swap id by second", BmGetTierswapNsIdByNsName(second, &swapId), BM_ERR_FAIL);
        TestObject intruder;
        // An allocation under the second name must fail; its exact code is not checked.
        Want(why, "allocation by second", MakeObject(second, 1, SLICE, &intruder) != 0, true);
        Want(why, "object check by second", MultiUserCheck(&obj.id, second, Token(TOKEN_A), "Read"), BM_ERR_SEC);
        Want(why, "destroy by second", BmObj_DestroyNS(second), BM_ERR_NS_NOT_FOUND);

        // After all the attempts, the first namespace, its object count, its object and its token
        // are intact.
        Want(why, "first listed", Listed(first), true);
        Want(why, "first count", BmMetaNsObjectCount(first, &count), 0);
        Want(why, "first keeps its object", count, 1U);
        Want(why, "object alive", BmCheckBmIdValid(&obj.id), 0);
        Want(why, "first token", BmObjMultiUserSecCheck(first, Token(TOKEN_A)), 0);
        return why;
    });
}

// A check of an object against a namespace and token passes only when the id is live and its
// namespace, the namespace record and the head all match the token.
TEST(BmObjNsTest, ObjectCheck)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why = StartBmFabric(true);
        LogCapture log;
        Want(why, "create", BmObj_CreateNSSec("alpha", Token(TOKEN_A)), 0);
        TestObject obj;
        Want(why, "object", MakeObject("alpha", 1, SLICE, &obj), 0);
        BmInnerId unknown = obj.id;
        // The serial is moved by 7, so no allocation matches; the log shows the serial that was
        // looked up.
        unknown.serial += 7;
        // An object of "alpha" made under TOKEN_B, as another node whose
        // namespace holds that token makes it: this node's namespace record
        // says TOKEN_A, the object's head says TOKEN_B.
        TestObject foreign;
        Want(why, "foreign object", MakeObject("alpha", 1, SLICE, &foreign), 0);
        // Rewrites the head's token digest to that of TOKEN_B, so the head and the namespace
        // record disagree.
        Want(why, "foreign head", BmObjTokenDigest(Token(TOKEN_B), RootOf(foreign.id)->head.token), 0);
        struct Row {
            const char *what;
            const BmInnerId *id;
            const char *ns;
            const char *token;
            int ret;
        };
        // The last two rows show that the check needs both the namespace record and the object's
        // head to match the token: the foreign object fails under either token.
        for (const Row &row :
             {Row{"match", &obj.id, "alpha", TOKEN_A, 0}, Row{"unknown id", &unknown, "alpha", TOKEN_A, BM_ERR_NO_ID},
              Row{"other namespace", &obj.id, "default", BM_DEFAULT_TOKEN, BM_ERR_SEC},
              Row{"wrong token", &obj.id, "alpha", TOKEN_B, BM_ERR_SEC},
              Row{"namespace's token, not the head's", &foreign.id, "alpha", TOKEN_A, BM_ERR_SEC},
              Row{"head's token, not the namespace's", &foreign.id, "alpha", TOKEN_B, BM_ERR_SEC}}) {
            Want(why, row.what, MultiUserCheck(row.id, row.ns, Token(row.token), "Read"), row.ret);
        }
        why += WantLines(log, {"Bm Read Msg process: bmId(0-" + std::to_string(unknown.serial) + ") not exist.",
                               "Bm Read Msg process: multi user security NS check failed, input_ns(default), "
                               "right_ns(alpha).",
                               "Bm Read Msg process: multi user security check failed, ns(alpha), token."});
        return why;
    });
}

// The node's server copies only between objects whose heads name one
// namespace and one token: a fetch into this node's namespace takes nothing
// from an object made under another token.
TEST(BmObjNsTest, ServerCopyKeepsToOneOwner)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why = StartBmFabric(true);
        Want(why, "alpha", BmObj_CreateNSSec("alpha", Token(TOKEN_A)), 0);
        Want(why, "beta", BmObj_CreateNSSec("beta", Token(TOKEN_A)), 0);
        TestObject own;
        TestObject foreign;
        TestObject other;
        TestObject dst;
        Want(why, "own", MakeObject("alpha", 1, SLICE, &own), 0);
        Want(why, "foreign", MakeObject("alpha", 1, SLICE, &foreign), 0);
        Want(why, "other namespace", MakeObject("beta", 1, SLICE, &other), 0);
        Want(why, "destination", MakeObject("alpha", 1, SLICE, &dst), 0);
        // As in the check test, the head now holds TOKEN_B's digest while "alpha" records TOKEN_A.
        Want(why, "foreign head", BmObjTokenDigest(Token(TOKEN_B), RootOf(foreign.id)->head.token), 0);
        const std::vector<uint8_t> zeros(4096, 0);
        const std::vector<uint8_t> ones(4096, 1);
        // The destination starts all zero, so any ones read back later came from a copy.
        Want(why, "clear destination", BmObj_Write(&dst.id, 0, zeros.size(), zeros.data(), 0), 0);
        struct Row {
            const char *what;
            const BmInnerId *src;
            int ret;
        };
        // Refusals come first. After the same-owner copy the destination holds ones, and a later
        // refused row could no longer show that nothing was copied.
        for (const Row &row : {Row{"head of another token", &foreign.id, BM_ERR_SEC},
                               Row{"another namespace", &other.id, BM_ERR_SEC}, Row{"same owner", &own.id, 0}}) {
            Want(why, std::string(row.what) + ": fill", BmObj_Write(row.src, 0, ones.size(), ones.data(), 0), 0);
            char srcText[64] = {0};
            char dstText[64] = {0};
            // The server takes ids as text, so the bytes of each BmInnerId are base64 encoded into
            // a 64-character buffer.
            MfBase64EncodeUuid(reinterpret_cast<const uint8_t *>(row.src), srcText, sizeof(BmInnerId), sizeof(srcText));
            MfBase64EncodeUuid(reinterpret_cast<const uint8_t *>(&dst.id), dstText, sizeof(BmInnerId), sizeof(dstText));
            Want(why, row.what, BM_ServerCopy(srcText, 0, dstText, 0, ones.size()), row.ret);
            std::vector<uint8_t> back(ones.size(), 9);
            Want(why, std::string(row.what) + ": read", BmObj_Read(&dst.id, 0, back.size(), back.data(), 0), 0);
            // The bytes read back equal the source only when the copy was allowed.
            Want(why, std::string(row.what) + ": bytes copied", back == ones, row.ret == 0);
        }
        return why;
    });
}

// The list query writes only whole 64-byte name slots after the 8-byte count, oldest namespace
// first, and leaves the rest of the buffer alone.
TEST(BmObjNsTest, ListQueryFitsWholeNamesOldestFirst)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why = StartBmFabric(false);
        Want(why, "first", BmObj_CreateNS("first"), 0);
        Want(why, "second", BmObj_CreateNS("second"), 0);
        // 8 + 128 + 63 = 199 bytes: the count, two full 64-byte slots and a third slot one byte
        // short.
        std::vector<uint8_t> buffer(8 + 128 + 63, 0xee);
        // Seven bytes cannot hold the count, so the call fails and writes nothing.
        Want(why, "length 7", BmObj_QueryNsCache(buffer.data(), 7), BM_ERR_PARAM);
        Want(why, "nothing written", buffer[0], 0xee);
        uint64_t count = 99;
        // Eight bytes hold the count alone, which reads 0 because no name fits.
        Want(why, "length 8", BmObj_QueryNsCache(buffer.data(), 8), 0);
        memcpy(&count, buffer.data(), 8);
        Want(why, "count at 8", count, 0ULL);
        // Three namespaces exist but only two whole slots fit, so the count is 2 and "second", the
        // newest, is left out.
        Want(why, "length 8 + 128 + 63", BmObj_QueryNsCache(buffer.data(), buffer.size()), 0);
        memcpy(&count, buffer.data(), 8);
        Want(why, "count", count, 2ULL);
        Want(why, "oldest", std::string(reinterpret_cast<char *>(buffer.data() + 8)), std::string("default"));
        Want(why, "next", std::string(reinterpret_cast<char *>(buffer.data() + 72)), std::string("first"));
        // The first byte past the two slots, at offset 136, keeps its fill.
        Want(why, "past the names", buffer[8 + 128], 0xee);
        return why;
    });
}

// Destroying a namespace frees its objects, including one whose metadata spans two zones.
// "default" stays listed, while any other name is removed and cannot be destroyed twice.
TEST(BmObjNsTest, DestroyFreesObjectsAndRemovesTheNamespace)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why = StartBmFabric(false);
        uint64_t usedBefore = PoolUsed();
        TestObject inDefault;
        Want(why, "default object", MakeObject("default", 2, SLICE, &inDefault), 0);
        // Destroying "default" frees its objects but leaves the name listed.
        Want(why, "destroy default", BmObj_DestroyNS("default"), 0);
        Want(why, "default object freed", BmCheckBmIdValid(&inDefault.id), BM_ERR_NO_ID);
        Want(why, "default listed", Listed("default"), true);

        Want(why, "create", BmObj_CreateNS("plain"), 0);
        TestObject a;
        TestObject b;
        Want(why, "object a", MakeObject("plain", 3, SLICE, &a), 0);
        // b takes 97 slices, so its metadata spans two zones and the destroy must free both.
        Want(why, "object b", MakeObject("plain", 97, SLICE, &b, 0x20), 0);
        Want(why, "destroy", BmObj_DestroyNS("plain"), 0);
        Want(why, "gone", Listed("plain"), false);
        Want(why, "a freed", BmCheckBmIdValid(&a.id), BM_ERR_NO_ID);
        Want(why, "b freed", BmCheckBmIdValid(&b.id), BM_ERR_NO_ID);
        // Measured before any object was made, so equal use shows both destroys returned
        // everything.
        Want(why, "pool use", PoolUsed(), usedBefore);
        Want(why, "destroy again", BmObj_DestroyNS("plain"), BM_ERR_NS_NOT_FOUND);
        Want(why, "null name", BmObj_DestroyNS(nullptr), BM_ERR_PARAM);
        return why;
    });
}

// A namespace holding an object made with 0x10 stays listed after its destroy returns, and goes,
// with all its objects, only after the delay.
TEST(BmObjNsTest, BusyObjectDelaysTheDestroy)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why = StartBmFabric(false);
        // Sets the destroy delay; the test then waits up to 30 s for the namespace to go.
        BmObjSetNsDestroyDelayForTest(1);
        uint64_t usedBefore = PoolUsed();
        Want(why, "create", BmObj_CreateNS("busy"), 0);
        TestObject idle;
        TestObject busy;
        Want(why, "idle object", MakeObject("busy", 1, SLICE, &idle), 0);
        Want(why, "busy object", MakeObject("busy", 1, SLICE, &busy, 0x10), 0);
        Want(why, "destroy", BmObj_DestroyNS("busy"), 0);
        Want(why, "still listed", Listed("busy"), true);
        Want(why, "busy object kept", BmCheckBmIdValid(&busy.id), 0);
        // Objects made during the delay go with the namespace too.
        TestObject late;
        Want(why, "late object", MakeObject("busy", 2, SLICE, &late), 0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Polls every 50 ms for at most 30 s, longer than WaitFor's 20 s.
        while (Listed("busy") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        Want(why, "gone after the delay", Listed("busy"), false);
        Want(why, "busy object freed", BmCheckBmIdValid(&busy.id), BM_ERR_NO_ID);
        Want(why, "idle object freed", BmCheckBmIdValid(&idle.id), BM_ERR_NO_ID);
        Want(why, "late object freed", BmCheckBmIdValid(&late.id), BM_ERR_NO_ID);
        Want(why, "pool use", PoolUsed(), usedBefore);
        return why;
    });
}

// The delayed destroys ended before the exit began, for the exit handler of
// the case below, which runs after the handlers the fabric registered and
// before the destructors of the process's tables.
uint64_t gDestroysDoneBeforeExit = 0;
// Objects the delayed destroys had freed as the exit began; -1 when the
// case lets them free more.
int64_t gFreedAtExit = -1;

// Exit handler for the case below. "ended" holds when the count of finished delayed destroys grew
// past the value taken before the destroy. "stopped" holds when no free count was recorded, or the
// free count is unchanged since. _exit then ends the process at once, with 0 only if both hold,
// skipping the exit handlers and destructors still to run.
void ReportDelayedDestroysAtExit()
{
    bool ended = BmObjNsDestroysDoneForTest() > gDestroysDoneBeforeExit;
    bool stopped = gFreedAtExit < 0 || BmObjNsDestroyFreedForTest() == static_cast<uint64_t>(gFreedAtExit);
    // This text is what EXPECT_EXIT matches, and only "DESTROY-ENDED" passes.
    std::cerr << (!ended     ? "a delayed destroy still waits as the destructors begin"
                  : !stopped ? "a delayed destroy went on freeing after the exit began"
                             : "DESTROY-ENDED")
              << std::endl;
    _exit(ended && stopped ? 0 : 1);
}

// The daemon's exit while a busy object's namespace waits for its delayed
// destroy, in its delay or held after it, or while the destroy is freeing
// its objects: the exit ends the destroy first (one freeing stops after the
// object in hand), so that it never runs into the destructors of the tables
// it uses (the object index, the set of live ids), however many objects.
TEST(BmObjNsTest, ExitEndsAWaitingDelayedDestroyBeforeTheDestructors)
{
    // Each case leaves the destroy in another state at exit: waiting in a delay of 60, held after
    // a delay of 0, or held between frees after its first object was freed.
    struct Case {
        const char *name;
        uint32_t delay;
        bool held;
        bool freeing;
    };
    for (const Case &c : {Case{"in its delay", 60, false, false}, Case{"held after its delay", 0, true, false},
                          Case{"held between two frees", 0, false, true}}) {
        SCOPED_TRACE(c.name);
        // Each case gets its own scratch directory through RYX_TEST_TMPDIR.
        ryx::test::TempDir scratch;
        ryx::test::ScopedEnv tmp("RYX_TEST_TMPDIR", scratch.Path());
        // The threadsafe style runs the test binary again for the child, so the child starts with
        // fresh fabric state.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The child must end with code 0 and print DESTROY-ENDED, which only
        // ReportDelayedDestroysAtExit does; setup failures exit with 2 instead.
        EXPECT_EXIT(
            {
                std::string why = StartBmFabric(false);
                (void)atexit(ReportDelayedDestroysAtExit);
                BmObjSetNsDestroyDelayForTest(c.delay);
                BmObjHoldNsDestroysForTest(c.held ? 1 : 0);
                BmObjHoldNsDestroyFreesForTest(c.freeing ? 1 : 0);
                TestObject busy;
                TestObject busyToo;
                Want(why, "create", BmObj_CreateNS("ending"), 0);
                Want(why, "busy object", MakeObject("ending", 1, SLICE, &busy, 0x10), 0);
                Want(why, "second busy object", MakeObject("ending", 2, SLICE, &busyToo, 0x10), 0);
                gDestroysDoneBeforeExit = BmObjNsDestroysDoneForTest();
                Want(why, "destroy", BmObj_DestroyNS("ending"), 0);
                Want(why, "still listed", Listed("ending"), true);
                if (c.freeing) {
                    // In the freeing case, waits for the first free, then records the count the
                    // exit must not go past.
                    Want(why, "first object freed", WaitFor([] { return BmObjNsDestroyFreedForTest() > 0; }), true);
                    gFreedAtExit = static_cast<int64_t>(BmObjNsDestroyFreedForTest());
                }
                if (!why.empty()) {
                    // A setup failure is printed and ends the child at once with 2, so the exit
                    // handler never runs.
                    std::cerr << why << std::endl;
                    _exit(2);
                }
                exit(0);
            },
            ::testing::ExitedWithCode(0), "DESTROY-ENDED");
    }
}

// An application registered again under its name and token while the
// delayed destroy of its earlier run waits: the destroy frees the earlier
// run's objects only, and the later run allocates, reads and is destroyed
// as any other.
TEST(BmObjNsTest, DelayedDestroyLeavesTheNextLifeOfTheName)
{
    // While the earlier run's destroy is held, the name can be registered again only under its own
    // token. The waiting destroy then frees only the objects of the earlier run.
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why = StartBmFabric(true);
        // Delay 0 with destroys held, so the first run's destroy waits until the hold is lifted.
        BmObjSetNsDestroyDelayForTest(0);
        BmObjHoldNsDestroysForTest(1);
        uint64_t usedBefore = PoolUsed();
        BmInnerId busy{};
        BmInnerId idle{};
        Want(why, "first run", BmObj_CreateNSSec("app", Token(TOKEN_A)), 0);
        Want(why, "busy object", BmObj_Alloc("app", SLICE, 0x10, 0, &busy), 0);
        Want(why, "idle object", BmObj_Alloc("app", SLICE, 0, 0, &idle), 0);
        uint64_t done = BmObjNsDestroysDoneForTest();
        Want(why, "destroy", BmObj_DestoryNSSec("app", Token(TOKEN_A)), 0);
        // The idle object is freed at once; only the busy one waits.
        Want(why, "idle object freed", BmCheckBmIdValid(&idle), BM_ERR_NO_ID);

        // While the destroy waits, the name stays taken: another token is refused, and the same
        // token starts the next run.
        Want(why, "another token", BmObj_CreateNSSec("app", Token(TOKEN_B)), BM_ERR_NS_EXIST);
        Want(why, "next run", BmObj_CreateNSSec("app", Token(TOKEN_A)), 0);
        BmInnerId kept{};
        const std::vector<uint8_t> bytes(SLICE, 0x5a);
        Want(why, "next run's object", BmObj_Alloc("app", SLICE, 0x10, 0, &kept), 0);
        Want(why, "write", BmObj_Write(&kept, 0, bytes.size(), bytes.data(), 0), 0);
        // Lifting the hold lets the waiting destroy run; done was read before the first destroy.
        BmObjHoldNsDestroysForTest(0);
        Want(why, "delayed destroy ended", WaitFor([done] { return BmObjNsDestroysDoneForTest() > done; }), true);

        Want(why, "first run's busy object freed", BmCheckBmIdValid(&busy), BM_ERR_NO_ID);
        // The waiting destroy removed only the first run's object: the name stays listed, and the
        // next run's object and its bytes are intact.
        Want(why, "still listed", Listed("app"), true);
        Want(why, "next run's object kept", BmCheckBmIdValid(&kept), 0);
        std::vector<uint8_t> back(SLICE, 0);
        Want(why, "read", BmObj_Read(&kept, 0, back.size(), back.data(), 0), 0);
        Want(why, "bytes", back == bytes, true);
        Want(why, "object check", MultiUserCheck(&kept, "app", Token(TOKEN_A), "Read"), 0);
        BmInnerId later{};
        Want(why, "later allocation", BmObj_Alloc("app", SLICE, 0, 0, &later), 0);
        uint32_t count = 0;
        Want(why, "count", BmMetaNsObjectCount("app", &count), 0);
        // The two objects are kept and later; the first run's busy object is no longer counted.
        Want(why, "objects", count, 2U);

        // Its own clean: the busy object waits for the delay as before.
        done = BmObjNsDestroysDoneForTest();
        // The hold is off and the delay is 0, so this destroy ends without further help.
        Want(why, "next run's destroy", BmObj_DestoryNSSec("app", Token(TOKEN_A)), 0);
        Want(why, "its delayed destroy ended", WaitFor([done] { return BmObjNsDestroysDoneForTest() > done; }), true);
        Want(why, "gone", Listed("app"), false);
        Want(why, "kept object freed", BmCheckBmIdValid(&kept), BM_ERR_NO_ID);
        Want(why, "later object freed", BmCheckBmIdValid(&later), BM_ERR_NO_ID);
        Want(why, "pool use", PoolUsed(), usedBefore);
        return why;
    });
}

// Allocations into a namespace while it is made and destroyed, at once or
// delayed by a busy object: each allocation ends in a namespace that frees
// it, or fails as for a missing namespace; nothing is left in the pool.
TEST(BmObjNsTest, AllocationsRacingDestroysEndFreedOrRefused)
{
    // Three threads allocate into "race" while the main thread creates and destroys it 60 times.
    // Every returned id must be freed in the end, and no failure code other than the tolerated one
    // may appear.
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why = StartBmFabric(false);
        BmObjSetNsDestroyDelayForTest(0);
        uint64_t usedBefore = PoolUsed();
        std::atomic<bool> stop{false};
        std::atomic<bool> open{false};  // from a creation until its destroy ended
        std::atomic<int> otherCodes{0};
        std::mutex madeLock;
        std::vector<BmInnerId> made;
        std::vector<std::thread> allocators;
        for (int t = 0; t < 3; ++t) {
            // Each allocator spins while no namespace is open, and otherwise allocates one slice,
            // passing 0x10 on every third try as the busy objects of other tests do.
            allocators.emplace_back([&, t] {
                for (uint32_t i = 0; !stop.load(); ++i) {
                    if (!open.load()) {
                        std::this_thread::yield();
                        continue;
                    }
                    BmInnerId id{};
                    int ret = BmObj_Alloc("race", SLICE, (i + t) % 3 == 0 ? 0x10 : 0, 0, &id);
                    if (ret == 0) {
                        std::lock_guard<std::mutex> guard(madeLock);
                        made.push_back(id);
                    } else if (ret != -79996) {
                        otherCodes++;
                    }
                }
            });
        }
        // Sixty rounds, stopping at the first failed check.
        for (int round = 0; round < 60 && why.empty(); ++round) {
            Want(why, "create", BmObj_CreateNS("race"), 0);
            // open is set after the creation and cleared only after the destroy has ended, so
            // allocations run across the whole destroy.
            open = true;
            uint32_t count = 0;
            Want(why, "objects made",
                 WaitFor([&count] { return BmMetaNsObjectCount("race", &count) == 0 && count >= 2; }), true);
            Want(why, "destroy", BmObj_DestroyNS("race"), 0);
            Want(why, "destroy ended", WaitFor([] { return !Listed("race"); }), true);
            open = false;
        }
        stop = true;
        for (auto &a : allocators) {
            a.join();
        }
        Want(why, "other failures", otherCodes.load(), 0);
        size_t alive = 0;
        // Every id ever returned must be invalid at the end, each freed by some destroy.
        for (const BmInnerId &id : made) {
            alive += BmCheckBmIdValid(&id) != BM_ERR_NO_ID ? 1 : 0;
        }
        Want(why, "objects left", alive, static_cast<size_t>(0));
        Want(why, "pool use", PoolUsed(), usedBefore);
        return why;
    });
}

// A secured destroy with the wrong token fails with BM_ERR_SEC and leaves the namespace listed;
// the right token removes it.
TEST(BmObjNsTest, SecuredDestroyChecksTheToken)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why = StartBmFabric(true);
        Want(why, "create", BmObj_CreateNSSec("sec", Token(TOKEN_A)), 0);
        Want(why, "wrong token", BmObj_DestoryNSSec("sec", Token(TOKEN_B)), BM_ERR_SEC);
        Want(why, "kept", Listed("sec"), true);
        Want(why, "own token", BmObj_DestoryNSSec("sec", Token(TOKEN_A)), 0);
        Want(why, "removed", Listed("sec"), false);
        return why;
    });
}

// Namespaces made, filled, checked and destroyed by several threads while
// another lists them: every record and id is gone at the end.
TEST(BmObjNsTest, ConcurrentNamespacesLeaveNothingBehind)
{
    // Four workers each make, fill, check and destroy 20 namespaces while a fifth thread keeps
    // listing. At the end only "default" remains and the pool is back to its start.
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why = StartBmFabric(false);
        uint64_t usedBefore = PoolUsed();
        std::atomic<bool> stop{false};
        std::atomic<int> failures{0};
        // The lister counts an empty list as a failure, since "default" always exists and a failed
        // query gives a non-empty list.
        std::thread lister([&] {
            while (!stop.load()) {
                if (ListedNames().empty()) {
                    failures++;
                }
            }
        });
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; ++t) {
            // Each worker makes its namespaces one at a time, under names of its own. At most four
            // worker namespaces and "default" exist at once, within the 16 names ListedNames
            // reads.
            workers.emplace_back([t, &failures] {
                for (int i = 0; i < 20; ++i) {
                    std::string ns = "w" + std::to_string(t) + "-" + std::to_string(i);
                    TestObject a;
                    TestObject b;
                    // Chained with &&, so the first failing step ends the chain and counts one
                    // failure for the namespace.
                    bool ok = BmObj_CreateNS(ns.c_str()) == 0 && MakeObject(ns.c_str(), 2, SLICE, &a) == 0 &&
                              MakeObject(ns.c_str(), 1, SLICE, &b) == 0 && BmCheckBmIdValid(&a.id) == 0 &&
                              MultiUserCheck(&b.id, ns.c_str(), Token(BM_DEFAULT_TOKEN), "Read") == 0 &&
                              BmObj_DestroyNS(ns.c_str()) == 0 && BmCheckBmIdValid(&b.id) == BM_ERR_NO_ID;
                    if (!ok) {
                        failures++;
                    }
                }
            });
        }
        for (auto &w : workers) {
            w.join();
        }
        stop = true;
        lister.join();
        Want(why, "failures", failures.load(), 0);
        std::vector<std::string> left = ListedNames();
        // Only "default" may remain.
        Want(why, "namespaces left", left.size(), static_cast<size_t>(1));
        Want(why, "default left", left.empty() ? std::string() : left[0], std::string("default"));
        Want(why, "pool use", PoolUsed(), usedBefore);
        return why;
    });
}

}  // namespace
