// The node transport without a network: message ids, the handler table, the
// region list, the status table, the response checks of a request's
// completion and the owner's IO pre-checks.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "memfabric/common/mf_thread.h"
#include "memfabric/platform/communication/trans.h"
#include "memfabric/platform/communication/trans_link_internal.h"
#include "memfabric/platform/communication/trans_mgmt.h"
#include "memfabric/platform/communication/trans_msg_internal.h"
#include "memfabric/platform/communication/trans_ucx.h"
#include "support/free_port.h"
#include "support/fresh_process.h"
#include "support/log_capture.h"
#include "tests/memfabric/common/mf_config_test_util.h"

namespace {

using ryx::test::LogCapture;

// TransMsgMakeId packs four 16-bit fields, from high to low: the first argument (3), the second
// (1021), the low 16 bits of the seconds clock and a counter; each is checked by shifting it down
// and masking with 0xFFFF.
TEST(TransMsgId, CarriesNodesClockAndACounterFromOne)
{
    ASSERT_EQ(TransMgmtInit(), 0);
    // No server: the receive routines cannot be registered, but the counter
    // is reset first.
    LogCapture log;
    (void)TransMsgInit();
    // The clock is read on both sides of the call, so a second that ticks over during it still
    // matches one of the two readings.
    uint64_t before = MfGetSecondsTime();
    uint64_t id = TransMsgMakeId(3, 1021);
    uint64_t after = MfGetSecondsTime();
    EXPECT_EQ(id >> 48, 3U);
    EXPECT_EQ((id >> 32) & 0xFFFF, 1021U);
    uint64_t clock = (id >> 16) & 0xFFFF;
    EXPECT_TRUE(clock == (before & 0xFFFF) || clock == (after & 0xFFFF));
    // TransMsgInit reset the counter, so the first id carries 1 and the next call carries 2.
    EXPECT_EQ(id & 0xFFFF, 1U);
    EXPECT_EQ(TransMsgMakeId(3, 1021) & 0xFFFF, 2U);
    TransMgmtExit();
}

// A pre-check that accepts every message; giving row 501 this pointer shows below whether that row
// survives a refused batch unchanged.
int Accept(MfMsgData *)
{
    return 0;
}

TEST(TransMgmt, RegistersLooksUpAndRefusesRows)
{
    LogCapture log;
    MfMsgHandleRow heart{602, nullptr, nullptr, nullptr};
    // Before TransMgmtInit every registration fails and is logged, even for a valid row.
    EXPECT_EQ(MF_RegisterMsg(6, &heart, 1), -1);
    EXPECT_TRUE(log.HasLineEndingWith("Trans msg handle is not init."));
    ASSERT_EQ(TransMgmtInit(), 0);

    ASSERT_EQ(MF_RegisterMsg(6, &heart, 1), 0);
    ASSERT_NE(TransMgmtGetHandle(602), nullptr);
    EXPECT_EQ(TransMgmtGetHandle(602)->opCode, 602U);

    // Module ids are checked before the rows: 8 is refused while 5 and 6 are accepted.
    EXPECT_EQ(MF_RegisterMsg(8, &heart, 1), -1);
    EXPECT_TRUE(log.HasLineEndingWith("Trans module id(8) invalid."));
    EXPECT_EQ(MF_RegisterMsg(5, nullptr, 1), -1);
    EXPECT_TRUE(log.HasLineEndingWith("Trans module handle is null."));
    // 101 rows is one above the limit of 100, so the whole call is refused.
    std::vector<MfMsgHandleRow> many(101, MfMsgHandleRow{500, nullptr, nullptr, nullptr});
    EXPECT_EQ(MF_RegisterMsg(5, many.data(), 101), -1);
    EXPECT_TRUE(log.HasLineEndingWith("Trans module reg num(101) over limt(100)."));

    MfMsgHandleRow taken{501, Accept, nullptr, nullptr};
    ASSERT_EQ(MF_RegisterMsg(5, &taken, 1), 0);
    MfMsgHandleRow pair[] = {{500, nullptr, nullptr, nullptr}, {501, nullptr, nullptr, nullptr}};
    // The batch holds 500 (free) and 501 (taken); the call fails on 501 and the module's opcodes
    // are unregistered, as the two log lines show.
    EXPECT_EQ(MF_RegisterMsg(5, pair, 2), -1);
    EXPECT_TRUE(log.HasLineEndingWith("Trans module opcode(501) has been registed."));
    EXPECT_TRUE(log.HasLineEndingWith("Trans unregisted module(5) opcode."));
    // 500 was stored by the refused call and is free again; 501 keeps its row.
    EXPECT_FALSE(TransMgmtIsRegistered(500));
    EXPECT_EQ(TransMgmtGetHandle(501)->preCheck, Accept);
    MfMsgHandleRow again{500, nullptr, nullptr, nullptr};
    EXPECT_EQ(MF_RegisterMsg(5, &again, 1), 0);

    // A row outside its module's range.
    MfMsgHandleRow stray{601, nullptr, nullptr, nullptr};
    // Module 5 refuses opcode 601, and nothing is stored for it.
    EXPECT_EQ(MF_RegisterMsg(5, &stray, 1), -1);
    EXPECT_FALSE(TransMgmtIsRegistered(601));

    // 800 is the limit itself, so lookup refuses it before searching; 799 is in range but has no
    // row.
    EXPECT_EQ(TransMgmtGetHandle(800), nullptr);
    EXPECT_TRUE(log.HasLineEndingWith("Trans opcode(800) exceed limit(800)."));
    EXPECT_EQ(TransMgmtGetHandle(799), nullptr);
    EXPECT_TRUE(log.HasLineEndingWith("Trans opcode(799) not register."));
    TransMgmtExit();
}

TEST(TransMrList, PacksRegionsWithTheirKeys)
{
    // Keys of different lengths (32 and 40) show that each entry's key length is stored and its
    // bytes follow the entry.
    std::string k1(32, 'a');
    std::string k2(40, 'b');
    TransLocalMr items[] = {{0x1000, 0x100, k1.data(), 32, nullptr}, {0x9000, 0x200, k2.data(), 40, nullptr}};
    ASSERT_EQ(TrankLinkPackMr(items, 2), 0);
    char buf[256];
    // The layout is an 8-byte head, then per region a 24-byte entry (start, length, key length as
    // 64-bit words) followed by the key: 8 + (24 + 32) + (24 + 40) = 128.
    ASSERT_EQ(TransLinkCopyLastList(buf, sizeof(buf)), 128U);
    // One byte short of the packed size, the copy gives 0.
    EXPECT_EQ(TransLinkCopyLastList(buf, 127), 0U);
    uint16_t count;
    // The head holds the region count in its first two bytes and zeros in the other six.
    memcpy(&count, buf, 2);
    EXPECT_EQ(count, 2U);
    EXPECT_EQ(std::string(buf + 2, 6), std::string(6, '\0'));
    uint64_t words[3];
    // The second entry starts after the head and the first region: 8 + 24 + 32 = 64.
    memcpy(words, buf + 8 + 24 + 32, sizeof(words));
    EXPECT_EQ(words[0], 0x9000U);
    EXPECT_EQ(words[1], 0x200U);
    EXPECT_EQ(words[2], 40U);
    EXPECT_EQ(std::string(buf + 8 + 24 + 32 + 24, 40), k2);
}

// Lists that must leave the cache untouched; none of them reaches a key
// unpack, so no connection is needed.
TEST(TransMrList, UnpackRefusesListsThatDoNotHold)
{
    // The context is zeroed and only refs and count are set; none of these lists gets far enough
    // to need a connection.
    auto *ctx = static_cast<TransConnCtx *>(calloc(1, sizeof(TransConnCtx)));
    ctx->refs = 1;
    ctx->count = 1;
    std::string empty(8, '\0');
    // A head with count 0 is accepted and adds nothing to the cache of id 7.
    EXPECT_EQ(TransLinkUnpackMr(ctx, 1, 7, empty.data(), 8), 0);
    EXPECT_EQ(TransMrCacheCount(7), 0U);

    struct Bad {
        const char *name;
        std::string list;
    };
    auto entry = [](uint64_t start, uint64_t len, uint64_t keyLen) {
        std::string e(24, '\0');
        memcpy(&e[0], &start, 8);
        memcpy(&e[8], &len, 8);
        memcpy(&e[16], &keyLen, 8);
        return e;
    };
    std::string one("\x01\0\0\0\0\0\0\0", 8);
    std::string two("\x02\0\0\0\0\0\0\0", 8);
    // Each list fails a different bound: a key one byte longer than the bytes left; a second entry
    // with 23 of its 24 bytes; a head that promises one entry but has none; 5 bytes, shorter than
    // the head; and a start 4 below the top of 64 bits whose length of 0x100 wraps.
    std::vector<Bad> bad = {
        {"first key past the end", one + entry(0x1000, 0x100, 33) + std::string(32, 'k')},
        {"second entry cut", two + entry(0x1000, 0x100, 4) + "kkkk" + std::string(23, '\0')},
        {"head only, count 1", one},
        {"short head", std::string(5, '\0')},
        {"wrapping range", one + entry(~0ULL - 4, 0x100, 4) + "kkkk"},
    };
    for (const auto &b : bad) {
        LogCapture log;
        EXPECT_EQ(TransLinkUnpackMr(ctx, 1, 7, b.list.data(), static_cast<uint32_t>(b.list.size())), -1) << b.name;
        EXPECT_TRUE(log.HasLineEndingWith("Check fail.")) << b.name;
        // A refused list leaves the cache of id 7 empty, not partly filled.
        EXPECT_EQ(TransMrCacheCount(7), 0U) << b.name;
    }
    // No failing unpack changed the reference count, so the single put releases the context.
    EXPECT_EQ(ctx->refs, 1);
    TransConnCtxPut(ctx);
}

TEST(TransStatus, MapsRpcStatuses)
{
    struct Row {
        int32_t status;
        int32_t want;
    } rows[] = {{0, 0},      {-4, -195},  {-12, -195}, {-19, -195}, {-2, -191},
                {-13, -191}, {-22, -191}, {-1, -191},  {-21, -191}};
    for (const auto &r : rows) {
        EXPECT_EQ(TransMapStatus(r.status), r.want) << r.status;
    }
}

// What the completion callback was last given, and how often it ran.
struct Seen {
    int calls = 0;
    int32_t result = 0;
    std::string data;
    bool nullData = false;
    uint32_t len = 0;
};

// Completion callback: it counts the call and keeps the result, the length and whether data was
// null, copying the bytes only when there are some.
void Record(void *arg, int32_t result, void *data, uint32_t len)
{
    auto *seen = static_cast<Seen *>(arg);
    seen->calls++;
    seen->result = result;
    seen->nullData = data == nullptr;
    seen->len = len;
    if (data != nullptr) {
        seen->data.assign(static_cast<char *>(data), len);
    }
}

// A response as the framework hands it over: bytes of length total, the
// header announcing dataLen and carrying result.
TransRpcCallRecord *Crafted(Seen *seen, uint64_t total, uint32_t dataLen, int32_t result, bool null = false)
{
    // The record is zeroed; with null set it carries no response bytes, and a buffer shorter than
    // the header stays all zeros.
    auto *record = static_cast<TransRpcCallRecord *>(calloc(1, sizeof(TransRpcCallRecord)));
    record->func = Record;
    record->arg = seen;
    if (!null) {
        auto *bytes = static_cast<char *>(calloc(1, total));
        if (total >= MF_MSG_HEAD_LEN) {
            MfMsgHead head{};
            head.result = result;
            head.dataLen = dataLen;
            memcpy(bytes, &head, sizeof(head));
            // The bytes after the header are filled with 'd', whatever dataLen announces, so a
            // wrong total and dataLen can be built.
            memset(bytes + MF_MSG_HEAD_LEN, 'd', total - MF_MSG_HEAD_LEN);
        }
        record->rsp.data = bytes;
        record->rsp.len = total;
    }
    // Each crafted record is entered once, since each is handed to SendRpcReqCb exactly once
    // below.
    TransUcxSendEnter();
    return record;
}

TEST(TransSendCb, ChecksTheResponseItIsGiven)
{
    struct Case {
        const char *name;
        int32_t status;
        uint64_t total;
        uint32_t dataLen;
        bool null;
        int32_t wantResult;
        bool wantNullData;
        uint32_t wantLen;
        const char *line;
    } cases[] = {
        {"191 bytes", 0, 191, 0, false, -1, true, 0, "Trans invalid param, length(191) datalen(0)."},
        {"null data", 0, 0, 0, true, -1, true, 0, "Trans invalid param, rsp data is null, length(0) datalen(0)."},
        {"99 of 100 bytes", 0, 192 + 99, 100, false, -1, true, 0, "Trans invalid param, length(291) datalen(100)."},
        {"no data", 0, 192, 0, false, 7, true, 0, nullptr},
        {"100 bytes", 0, 192 + 100, 100, false, 0, false, 100, nullptr},
        {"time-out", -19, 0, 0, true, -195, true, 0, "Trans failed to send, ret(-19)."},
        {"put error", -12, 0, 0, true, -195, true, 0, nullptr},
        {"invalid key", -22, 0, 0, true, -191, true, 0, nullptr},
    };
    for (const auto &c : cases) {
        LogCapture log;
        Seen seen;
        // Only the "no data" case puts result 7 in the header, which shows that the header's
        // result is passed through when the payload is empty.
        SendRpcReqCb(c.status, Crafted(&seen, c.total, c.dataLen, c.wantResult == 7 ? 7 : 0, c.null));
        EXPECT_EQ(seen.calls, 1) << c.name;
        EXPECT_EQ(seen.result, c.wantResult) << c.name;
        EXPECT_EQ(seen.nullData, c.wantNullData) << c.name;
        EXPECT_EQ(seen.len, c.wantLen) << c.name;
        if (c.line != nullptr) {
            EXPECT_TRUE(log.HasLineEndingWith(c.line)) << c.name;
        }
    }
}

TEST(TransIo, OwnerPreChecksRefuseShortAndWrappingRequests)
{
    // 48 bytes of request head followed by 16 bytes of data; the payload struct at the front names
    // the remote address and a length of 16.
    std::vector<char> bytes(48 + 16, 0);
    MfIoPayload payload{};
    payload.remoteAddr = 0x10000;
    payload.len = 16;
    memcpy(bytes.data(), &payload, sizeof(payload));
    // 47 is one byte below the 48 that both pre-checks need.
    MfMsgData req{bytes.data(), 0, 47};
    {
        LogCapture log;
        EXPECT_EQ(IoReadPreHandle(&req), -1);
        EXPECT_TRUE(log.HasLineEndingWith("Check len fail, real(47) need(48)."));
        EXPECT_EQ(IoWritePreHandle(&req), -1);
    }
    // A read needs only the 48-byte head, while a write also needs the payload's 16 bytes: 48 + 16
    // = 64.
    req.len = 48;
    EXPECT_EQ(IoReadPreHandle(&req), 0);
    // A write one byte short of its payload's length is dropped.
    req.len = 48 + 15;
    {
        LogCapture log;
        EXPECT_EQ(IoWritePreHandle(&req), -1);
        EXPECT_TRUE(log.HasLineEndingWith("Check len fail, real(63) need(64)."));
    }
    req.len = 48 + 16;
    EXPECT_EQ(IoWritePreHandle(&req), 0);
    // An address 8 below the top of 64 bits plus a length of 16 wraps, and both checks refuse it
    // even when the length is right.
    payload.remoteAddr = ~0ULL - 8;
    memcpy(bytes.data(), &payload, sizeof(payload));
    LogCapture log;
    EXPECT_EQ(IoWritePreHandle(&req), -1);
    req.len = 48;
    EXPECT_EQ(IoReadPreHandle(&req), -1);
    EXPECT_TRUE(log.HasLineEndingWith("Invalid."));
}

// The requester copies a two-sided read's response only when it has the
// asked length.
TEST(TransIo, ReadCompletionCopiesOnlyTheAskedLength)
{
    struct Case {
        uint32_t got;
        int32_t result;
        int32_t want;
    } cases[] = {{64, 0, 0}, {63, 0, -1}, {65, 0, -1}, {0, 0, -1}, {64, -190, -190}};
    for (const auto &c : cases) {
        LogCapture log;
        Seen seen;
        MfTransCallback cb{Record, &seen};
        std::vector<char> local(64, 'x');
        // One extra byte keeps the vector non-empty when got is 0; a null pointer is passed in
        // that case.
        std::vector<char> rsp(c.got + 1, 'r');
        MF_ReadDataTwoSideCb(TransIoReadRecordNewForTest(&cb, local.data(), 64), c.result,
                             c.got != 0 ? rsp.data() : nullptr, c.got);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.result, c.want) << c.got;
        // After a failure the local buffer must still hold its 'x' bytes.
        EXPECT_EQ(std::string(local.data(), 64), std::string(64, c.want == 0 ? 'r' : 'x')) << c.got;
        if (c.want != 0) {
            EXPECT_TRUE(log.HasLineEndingWith("Trans Read cb failed(" + std::to_string(c.want) + ").")) << c.got;
        }
    }
}

TEST(TransConn, SecondConnectionOnlyAbove2048WithMultiGroups)
{
    struct Row {
        uint64_t len;
        int32_t multi;
        uint32_t want;
    } rows[] = {{0, 1, 0}, {2048, 1, 0}, {2049, 1, 1}, {1 << 20, 1, 1}, {2049, 0, 0}, {1 << 20, 0, 0}};
    for (const auto &r : rows) {
        EXPECT_EQ(TransUcxChooseConn(r.len, r.multi), r.want) << r.len << " " << r.multi;
    }
}

TEST(TransRow, ExitOfANeverStartedRowDoesNothing)
{
    LogCapture log;
    MF_TransExit();
    MF_TransExit();
    // Neither exit, including the second, writes any log line.
    EXPECT_TRUE(log.Texts().empty());
}

// The secured layer refuses authorization without authentication: the
// server is not created and the row does not start.
TEST(TransRow, AuthorizationWithoutAuthenticationFailsTheStart)
{
    // The body returns an empty string on success or the reasons for failure.
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        using namespace ryx::test;
        // The authorization and port keys are dropped from the base config and written again:
        // authorization is on with a whitelist from /dev/null, and authentication stays as the
        // base sets it.
        MfHome home(DropKey(DropKey(BaseMfConf(), "ryx.quarn.rpc.enableAuthorization"), "ryx.mf.port") +
                    "ryx.quarn.rpc.enableAuthorization = true\nryx.mf.port = " + std::to_string(FreePortPair()) +
                    "\nryx.quarn.rpc.author.type = whitelist\nryx.quarn.rpc.author.file.path = /dev/null\n"
                    "ryx.quarn.rpc.author.file.encrypted = false\n");
        LogCapture log;
        std::string why;
        Want(why, "config", MfConfigInit(home.Path().c_str()), 0);
        // When the config itself fails, the captured log lines are added to the reason.
        if (!why.empty()) {
            for (const auto &text : log.Texts()) {
                why += "\n  " + text;
            }
            return why;
        }
        Want(why, "init", MF_TransInit(), -1);
        bool created = false;
        // A refused server creation is found by its log line, since only the prefix of the line is
        // fixed.
        for (const auto &text : log.Texts()) {
            created = created || text.find("Trans failed to server create (") != std::string::npos;
        }
        Want(why, "create refused", created, true);
        MF_TransExit();
        return why + WantLines(log, {"Trans failed to init server, ret(-1).", "Trans ucx init failed(-1)."});
    });
}

}  // namespace
