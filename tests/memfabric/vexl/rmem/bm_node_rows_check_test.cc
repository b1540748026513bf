// The pre-checks of the object service's module-3 rows: what a malformed
// node request is dropped for, and the text fields terminated in place
// before a handler reads them.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "memfabric/platform/communication/trans_mgmt.h"
#include "memfabric/vexl/rmem/bmobj_gather.h"
#include "memfabric/vexl/rmem/bmobj_module.h"
#include "memfabric/vexl/rmem/bmobj_remote.h"
#include "memfabric/vexl/rmem/bmobj_swap_ops.h"
#include "support/log_capture.h"

namespace {

using ryx::test::LogCapture;

// Calls the pre-check of the row registered for op, directly on body. It returns 99, a value no
// check gives, when there is no row or no pre-check. body is taken by non-const reference because
// the pre-check writes terminators into it, which the test reads afterwards.
int Pre(uint32_t op, std::vector<uint8_t> &body)
{
    const MfMsgHandleRow *row = TransMgmtGetHandle(op);
    if (row == nullptr || row->preCheck == nullptr) {
        return 99;
    }
    MfMsgData req{body.data(), 0, static_cast<uint32_t>(body.size())};
    return row->preCheck(&req);
}

// Builds a body of a 4-byte count followed by idBytes zero bytes. The cases show that count 2
// needs 88 bytes (44 per id), accepts a longer tail, and refuses a count of 0 or a count with the
// top bit set.
std::vector<uint8_t> FreeArray(uint32_t count, size_t idBytes)
{
    std::vector<uint8_t> body(4 + idBytes, 0);
    memcpy(body.data(), &count, 4);
    return body;
}

// Builds a gather header, filled with 'a', followed by an 8-byte zero count. infoLen claims 8 +
// statedExtra bytes, so an extra of 0 matches the body and an extra of 1 claims one byte more than
// is there.
std::vector<uint8_t> Gather(uint64_t statedExtra)
{
    uint64_t count = 0;
    std::vector<uint8_t> body(sizeof(BmGatherMsg) + 8, 'a');
    memcpy(body.data() + sizeof(BmGatherMsg), &count, 8);
    uint64_t infoLen = 8 + statedExtra;
    memcpy(body.data() + offsetof(BmGatherMsg, infoLen), &infoLen, 8);
    return body;
}

TEST(BmNodeRowsCheck, MalformedRequestsAreDroppedAndTextsTerminated)
{
    ASSERT_EQ(TransMgmtInit(), 0);
    ASSERT_EQ(BmObjRpcHandlersRegister(), 0);
    LogCapture log;

    struct Case {
        const char *what;
        uint32_t op;
        std::vector<uint8_t> body;
        int want;
    } cases[] = {
        {"alloc one byte short", BM_MSG_ALLOC, std::vector<uint8_t>(87, 0), -1},
        {"alloc", BM_MSG_ALLOC, std::vector<uint8_t>(88, 'n'), 0},
        {"free 47 bytes", BM_MSG_FREE, std::vector<uint8_t>(47, 0), -1},
        {"free", BM_MSG_FREE, std::vector<uint8_t>(48, 0), 0},
        {"free array count 0", BM_MSG_FREE_ARRAY, FreeArray(0, 88), -1},
        {"free array count 2", BM_MSG_FREE_ARRAY, FreeArray(2, 88), 0},
        {"free array count 2 short", BM_MSG_FREE_ARRAY, FreeArray(2, 87), -1},
        {"free array count 2 with a tail", BM_MSG_FREE_ARRAY, FreeArray(2, 98), 0},
        {"free array negative count", BM_MSG_FREE_ARRAY, FreeArray(0x80000000U, 88), -1},
        {"swap-in short", BM_MSG_SWAP_IN, std::vector<uint8_t>(271, 0), -1},
        {"gather L as sent", BM_MSG_GATHER_MEM, Gather(0), 0},
        {"gather L one too large", BM_MSG_GATHER_MEM, Gather(1), -1},
        {"gather head short", BM_MSG_GATHER_SLICE, std::vector<uint8_t>(79, 0), -1},
    };
    for (Case &c : cases) {
        EXPECT_EQ(Pre(c.op, c.body), c.want) << c.what;
    }
    // The alloc body was all 'n', so a zero at byte 63 was written by the pre-check. cases[10] is
    // the accepted gather, whose body was all 'a'.
    EXPECT_EQ(cases[1].body[63], 0) << "namespace terminated";
    EXPECT_EQ(cases[10].body[63], 0) << "target id terminated";

    // 303: every text field terminated, the namespace included; a file
    // longer than 1 GiB is dropped without a log line.
    std::vector<uint8_t> swap(sizeof(BmSwapInMsg), 'z');
    // Exactly 0x40000000 (1 GiB) is accepted, and 0x40000001 is dropped below.
    uint64_t length = 0x40000000ULL;
    memcpy(swap.data() + offsetof(BmSwapInMsg, length), &length, 8);
    EXPECT_EQ(Pre(BM_MSG_SWAP_IN, swap), 0);
    // These are the last bytes of the four text fields, each of which the pre-check must set to
    // zero.
    for (size_t end : {63, 95, 175, 239}) {
        EXPECT_EQ(swap[end], 0) << end;
    }
    // The log line count is taken before the oversized request, so the check after it shows that
    // the drop logged nothing.
    size_t lines = log.Texts().size();
    length = 0x40000001ULL;
    memcpy(swap.data() + offsetof(BmSwapInMsg, length), &length, 8);
    EXPECT_EQ(Pre(BM_MSG_SWAP_IN, swap), -1);
    EXPECT_EQ(log.Texts().size(), lines);

    // The rows go at the module's exit and can be registered again.
    BmObjRpcHandlersUnregister();
    // Ops 300 through 306 must all be gone after unregistering. A second register then succeeds,
    // showing that nothing was left behind.
    for (uint32_t op = 300; op <= 306; ++op) {
        EXPECT_FALSE(TransMgmtIsRegistered(op)) << op;
    }
    EXPECT_EQ(BmObjRpcHandlersRegister(), 0);
    BmObjRpcHandlersUnregister();
    TransMgmtExit();
}

}  // namespace
