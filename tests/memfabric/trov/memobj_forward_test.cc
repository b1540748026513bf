// libmemobj's exports against a recording stand-in of the server functions:
// what each passes on, and what each refuses without a call.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "memfabric/trov/libmemobj_dir/bmobj_server_api.h"
#include "support/log_capture.h"
#include "tests/memfabric/trov/server_recorder.h"

namespace {

using ryx::test::FuncPtr;
using ryx::test::Ptr;
using ryx::test::ServerCalls;

// Two different id texts, so a recorded line shows which object went to which argument.
const char ID_A[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const char ID_B[] = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=";
const char TOKEN[] = "0123456789abcdefghijklmnopqrstuv";
// 2^32, the longest length the exports accept; the refusal rows show one byte more being turned
// away.
constexpr uint64_t FOUR_GIB = 4294967296ULL;

// Do-nothing callbacks whose addresses alone are compared, printed through FuncPtr.
void SwapDone(void *, int32_t, uint64_t) {}
void WaterMark(void *, int32_t, uint64_t) {}
int32_t BuckIdConv(void *, const char *, uint64_t *)
{
    return 0;
}
int32_t PathConv(void *, const char *, char *, uint64_t)
{
    return 0;
}

class MemobjForwardTest : public ::testing::Test {
protected:
    // The recorder's call list and answer are global, so each test starts from an empty list and
    // an answer of 0.
    void SetUp() override
    {
        ServerCalls().clear();
        ryx::test::SetServerAnswer(0);
    }

    // mRef points at this buffer, so copying ID_A into it changes the id that every later row
    // sees; alloc is expected to write its new id here.
    char mId[64] = {0};
    BmServerObjRef mRef{mId, "ns1"};
    BmServerObjRef mSrc{ID_A, "ns1"};
    BmServerObjRef mDst{ID_B, "ns2"};
    char mBuffer[64] = {0};
    // Starts at mBuffer, which is the address the unmap row expects to reach the server.
    void *mAddress = mBuffer;
    int mUser = 0;
};

// One row: the export's call and the single line the recorder must hold after it.
struct Forward {
    const char *label;
    std::function<int32_t()> call;
    std::string want;
};

TEST_F(MemobjForwardTest, EachExportMakesOneServerCallWithItsArguments)
{
    // The copy includes the terminator and fits the 64-byte buffer, so mRef's id reads as ID_A.
    std::memcpy(mId, ID_A, sizeof(ID_A));
    char *ids[2] = {mId, const_cast<char *>(ID_B)};
    DiskFileDesc desc{};
    uint64_t out = 0;
    // An unaligned start, one byte into the buffer, must still be passed on unchanged.
    char *cache = mBuffer + 1;  // the name list may start anywhere
    BmWaterMarks marks{10, 90};
    const std::string sp = Ptr(&mUser);
    // The wanted lines show what each export drops or reorders: create loses its first argument,
    // destroy its 9 and token, batch free its namespace and token, copy its last 1; alloc with no
    // affinity passes 0; swap in object folds the reference and offsets 10 and 20 into one
    // destination and moves its 6 to the end; and lengths of exactly 4 GiB go through.
    const std::vector<Forward> rows = {
        {"init", [] { return BM_Init("/conf", 3); }, "BM_ServerInit(/conf,3)"},
        {"exit", [] { return BM_Exit(); }, "BM_ServerExit()"},
        {"create", [&] { return BM_CreateNSSec(&mUser, "", "ns1", 5, TOKEN); },
         std::string("BM_ServerCreateNSSec(,ns1,5,") + TOKEN + ")"},
        {"destroy", [] { return BM_DestroyNSSec(9, "", "ns1", TOKEN); }, "BM_ServerDestroyNS(,ns1)"},
        {"query ns", [&] { return BM_QueryNSCache(cache, 72); }, "BM_ServerQueryNsCache(" + Ptr(cache) + ",72)"},
        {"alloc", [&] { return BM_AllocSec(&mRef, 4096, 1, nullptr); },
         "BM_ServerAlloc(ns1,4096,1,0," + Ptr(mId) + ")"},
        {"expand", [&] { return BM_ExpandSec(&mRef, 100, 2); }, std::string("BM_ServerExpand(") + ID_A + ",100,2)"},
        {"free", [&] { return BM_FreeSec(&mRef, 3); }, std::string("BM_ServerFree(") + ID_A + ",3)"},
        {"batch free", [&] { return BM_BatchFreeSec(ids, 2, 4, "ns1", TOKEN); },
         "BM_ServerBatchFree(" + Ptr(ids) + ",2,4)"},
        {"map", [&] { return BM_MapSec(&mRef, 3, 1, &mAddress); },
         std::string("BM_ServerMap(") + ID_A + ",3,1," + Ptr(&mAddress) + ")"},
        {"unmap", [&] { return BM_Unmap(ID_B, mAddress); },
         std::string("BM_ServerUnmap(") + ID_B + "," + Ptr(mBuffer) + ")"},
        {"copy 4 GiB", [&] { return BM_CopySec(&mSrc, 1, &mDst, 2, FOUR_GIB, 1); },
         std::string("BM_ServerCopy(") + ID_A + ",1," + ID_B + ",2,4294967296)"},
        {"swap in object", [&] { return BM_SpecificObjSwapInSec(&desc, &mRef, 6, 10, 20); },
         "BM_ServerSpecificObjectSwapIn(" + Ptr(&desc) + "," + ID_A + ",ns1,10,20,6)"},
        {"read 4 GiB", [&] { return BM_ReadSec(&mRef, 5, FOUR_GIB, mBuffer, 2); },
         "BM_ServerRead(" + Ptr(mId) + ",5,4294967296," + Ptr(mBuffer) + ",2)"},
        {"write 4 GiB", [&] { return BM_WriteSec(&mRef, 6, FOUR_GIB, mBuffer, 0); },
         "BM_ServerWrite(" + Ptr(mId) + ",6,4294967296," + Ptr(mBuffer) + ",0)"},
        {"gather type 2", [&] { return BM_GatherSec(&desc, 2, 256, &mDst, &out); },
         "BM_ServerGather(" + Ptr(&desc) + ",2,256," + Ptr(ID_B) + ",ns2," + Ptr(&out) + ")"},
        {"swap out", [&] { return BM_SwapoutToFile(ID_A, 10, "/p", &mUser, SwapDone, 8); },
         std::string("BM_ServerSwapoutToFile(") + ID_A + ",10,/p," + sp + "," + FuncPtr(SwapDone) + ",8)"},
        {"swap in file", [&] { return BM_SwapInFromFile("ns1", "/p", &mUser, SwapDone, 3, 4); },
         "BM_ServerSwapInFromFile(ns1,/p," + sp + "," + FuncPtr(SwapDone) + ",3,4)"},
        {"water mark", [&] { return MF_RegisterWaterMarkCallBack(WaterMark, &marks, &mUser, "/swap"); },
         "MF_ServerRegisterWaterMarkCallBack(" + FuncPtr(WaterMark) + ",10,90," + sp + ",/swap)"},
        {"path conv", [&] { return MF_RegisterPathConvFunc(PathConv, &mUser); },
         "MF_ServerRegisterPathConvFunc(" + FuncPtr(PathConv) + "," + sp + ")"},
        {"bucket conv", [&] { return MF_RegisterBuckIdConvFunc(BuckIdConv, &mUser); },
         "MF_ServerRegisterBuckIdConvFunc(" + FuncPtr(BuckIdConv) + "," + sp + ")"},
    };
    // No forwarded call may write a log line.
    ryx::test::LogCapture log;
    for (const auto &row : rows) {
        // Cleared per row, so each export must make exactly one server call.
        ServerCalls().clear();
        EXPECT_EQ(row.call(), 0) << row.label;
        // Comparing against a one-element vector checks both the count and the text of the call.
        EXPECT_EQ(ServerCalls(), std::vector<std::string>{row.want}) << row.label;
    }
    EXPECT_TRUE(log.Texts().empty());
}

TEST_F(MemobjForwardTest, ServerResultsPassThroughAndTheRegistrationsReportZero)
{
    // Any nonzero answer shows the value passing through unchanged.
    ryx::test::SetServerAnswer(-79995);
    // A null first argument is no reason to refuse a create.
    EXPECT_EQ(BM_CreateNSSec(nullptr, "", "ns1", 0, TOKEN), -79995);
    EXPECT_EQ(BM_ReadSec(&mSrc, 0, 1, mBuffer, 0), -79995);
    EXPECT_EQ(BM_GatherSec(mBuffer, 0, 0, &mDst, reinterpret_cast<uint64_t *>(mBuffer)), -79995);
    // The server hands back its registration record, never a status.
    EXPECT_EQ(MF_RegisterBuckIdConvFunc(nullptr, nullptr), 0);
    // Four recorded calls: none of these was refused before reaching the server, the registration
    // included.
    EXPECT_EQ(ServerCalls().size(), 4U);
}

TEST_F(MemobjForwardTest, AffinityLosesItsFirstByteAndTheNodeIdIsNotPassed)
{
    uint8_t affinity[4] = {1, 2, 3, 4};
    // The export zeroes the first byte of the caller's affinity buffer and still passes 0, so none
    // of 1, 2, 3 or 4 reaches the server.
    ASSERT_EQ(BM_AllocSec(&mRef, 8, 0, affinity), 0);
    EXPECT_EQ(std::vector<uint8_t>(affinity, affinity + 4), (std::vector<uint8_t>{0, 2, 3, 4}));
    EXPECT_EQ(ServerCalls(), std::vector<std::string>{"BM_ServerAlloc(ns1,8,0,0," + Ptr(mId) + ")"});
}

TEST_F(MemobjForwardTest, NodeIdIsWrittenAsThirtyTwoBitsOtherAttributesAsSixtyFour)
{
    ryx::test::SetServerAttribute(0x1122334455667788ULL);
    uint32_t words[3] = {0xAAAAAAAAu, 0xBBBBBBBBu, 0xCCCCCCCCu};
    // With 0x1122334455667788 set, attribute 0 gets only the low 32 bits, 0x55667788, and words[1]
    // stays as it was, so just four bytes are written.
    ASSERT_EQ(BM_QueryResAttri(0, &words[0]), 0);
    EXPECT_EQ(words[0], 0x55667788u);
    EXPECT_EQ(words[1], 0xBBBBBBBBu);  // nothing past the node id
    uint64_t value = 0;
    // Other attributes get all 64 bits.
    ASSERT_EQ(BM_QueryResAttri(2, &value), 0);
    EXPECT_EQ(value, 0x1122334455667788ULL);
    ryx::test::SetServerAnswer(-9999);
    value = 7;
    // On a failed query the export writes nothing: value keeps its 7 and the answer comes back as
    // is.
    EXPECT_EQ(BM_QueryResAttri(3, &value), -9999);
    EXPECT_EQ(value, 7U);
    EXPECT_EQ(ServerCalls(),
              (std::vector<std::string>{"BM_ServerResAttri(0)", "BM_ServerResAttri(2)", "BM_ServerResAttri(3)"}));
}

// One refused call: the export's name as it appears in the log, the call, its result and the text
// the log line must end with.
struct Refusal {
    const char *func;
    std::function<int32_t()> call;
    int32_t result;
    const char *text;
};

TEST_F(MemobjForwardTest, RefusedCallsLogTheirLineAndReachNothing)
{
    const char *P = "Param is invalid.";
    // FOUR_GIB + 1 spelled out; it is the text for every over-long copy, read or write.
    const char *TOO_LONG = "Length(4294967297) is max than 4294967296.";
    DiskFileDesc desc{};
    // A reference with a namespace but no id, refused by the calls that read an id from it.
    BmServerObjRef noId{nullptr, "ns1"};
    uint64_t out = 0;
    // Refusals cover null pointers, zero sizes and lengths, gather op code 3 where 2 passes, and
    // lengths past 4 GiB, which alone return -9998; BM_CopySec words its parameter message
    // differently from the rest.
    const std::vector<Refusal> rows = {
        {"BM_CreateNSSec", [] { return BM_CreateNSSec(nullptr, nullptr, "ns1", 0, TOKEN); }, -9999, P},
        {"BM_CreateNSSec", [] { return BM_CreateNSSec(nullptr, "", nullptr, 0, TOKEN); }, -9999, P},
        {"BM_CreateNSSec", [] { return BM_CreateNSSec(nullptr, "", "ns1", 0, nullptr); }, -9999, P},
        {"BM_DestroyNSSec", [] { return BM_DestroyNSSec(0, nullptr, "ns1", TOKEN); }, -9999, P},
        {"BM_DestroyNSSec", [] { return BM_DestroyNSSec(0, "", nullptr, TOKEN); }, -9999, P},
        {"BM_QueryNSCache", [] { return BM_QueryNSCache(nullptr, 72); }, -9999, P},
        {"BM_QueryResAttri", [] { return BM_QueryResAttri(0, nullptr); }, -9999, P},
        {"BM_AllocSec", [] { return BM_AllocSec(nullptr, 8, 0, nullptr); }, -9999, P},
        {"BM_AllocSec", [&] { return BM_AllocSec(&mRef, 0, 0, nullptr); }, -9999, P},
        {"BM_ExpandSec", [] { return BM_ExpandSec(nullptr, 8, 0); }, -9999, P},
        {"BM_FreeSec", [] { return BM_FreeSec(nullptr, 0); }, -9999, P},
        {"BM_BatchFreeSec", [] { return BM_BatchFreeSec(nullptr, 1, 0, "ns1", TOKEN); }, -9999, P},
        {"BM_MapSec", [&] { return BM_MapSec(nullptr, 0, 0, &mAddress); }, -9999, P},
        {"BM_MapSec", [&] { return BM_MapSec(&mRef, 0, 0, nullptr); }, -9999, P},
        {"BM_Unmap", [&] { return BM_Unmap(nullptr, mAddress); }, -9999, P},
        {"BM_Unmap", [] { return BM_Unmap(ID_A, nullptr); }, -9999, P},
        {"BM_CopySec", [&] { return BM_CopySec(nullptr, 0, &mDst, 0, 1, 0); }, -9999, "Param invalid."},
        {"BM_CopySec", [&] { return BM_CopySec(&mSrc, 0, nullptr, 0, 1, 0); }, -9999, "Param invalid."},
        {"BM_CopySec", [&] { return BM_CopySec(&mSrc, 0, &mDst, 0, 0, 0); }, -9999, "Param invalid."},
        {"BM_CopySec", [&] { return BM_CopySec(&mSrc, 0, &mDst, 0, FOUR_GIB + 1, 0); }, -9998, TOO_LONG},
        {"BM_SpecificObjSwapInSec", [&] { return BM_SpecificObjSwapInSec(nullptr, &mSrc, 0, 0, 1); }, -9999, P},
        {"BM_SpecificObjSwapInSec", [&] { return BM_SpecificObjSwapInSec(&desc, nullptr, 0, 0, 1); }, -9999, P},
        {"BM_SpecificObjSwapInSec", [&] { return BM_SpecificObjSwapInSec(&desc, &noId, 0, 0, 1); }, -9999, P},
        {"BM_SpecificObjSwapInSec", [&] { return BM_SpecificObjSwapInSec(&desc, &mSrc, 0, 0, 0); }, -9999, P},
        {"BM_ReadSec", [&] { return BM_ReadSec(nullptr, 0, 1, mBuffer, 0); }, -9999, P},
        {"BM_ReadSec", [&] { return BM_ReadSec(&mSrc, 0, 1, nullptr, 0); }, -9999, P},
        {"BM_ReadSec", [&] { return BM_ReadSec(&mSrc, 0, FOUR_GIB + 1, mBuffer, 0); }, -9998, TOO_LONG},
        {"BM_WriteSec", [&] { return BM_WriteSec(nullptr, 0, 1, mBuffer, 0); }, -9999, P},
        {"BM_WriteSec", [&] { return BM_WriteSec(&mSrc, 0, 1, nullptr, 0); }, -9999, P},
        {"BM_WriteSec", [&] { return BM_WriteSec(&mSrc, 0, FOUR_GIB + 1, mBuffer, 0); }, -9998, TOO_LONG},
        {"BM_GatherSec", [&] { return BM_GatherSec(nullptr, 0, 0, &mDst, &out); }, -9999, P},
        {"BM_GatherSec", [&] { return BM_GatherSec(&desc, 0, 0, nullptr, &out); }, -9999, P},
        {"BM_GatherSec", [&] { return BM_GatherSec(&desc, 0, 0, &noId, &out); }, -9999, P},
        {"BM_GatherSec", [&] { return BM_GatherSec(&desc, 0, 0, &mDst, nullptr); }, -9999, P},
        {"BM_GatherSec", [&] { return BM_GatherSec(&desc, 3, 0, &mDst, &out); }, -9999, P},
        {"BM_SwapoutToFile", [] { return BM_SwapoutToFile(nullptr, 1, "/p", nullptr, SwapDone, 0); }, -9999, P},
        {"BM_SwapoutToFile", [] { return BM_SwapoutToFile(ID_A, 1, nullptr, nullptr, SwapDone, 0); }, -9999, P},
        {"BM_SwapoutToFile", [] { return BM_SwapoutToFile(ID_A, 1, "/p", nullptr, nullptr, 0); }, -9999, P},
        {"BM_SwapoutToFile", [] { return BM_SwapoutToFile(ID_A, 0, "/p", nullptr, SwapDone, 0); }, -9999, P},
        {"BM_SwapInFromFile", [] { return BM_SwapInFromFile(nullptr, "/p", nullptr, SwapDone, 0, 0); }, -9999, P},
        {"BM_SwapInFromFile", [] { return BM_SwapInFromFile("ns1", nullptr, nullptr, SwapDone, 0, 0); }, -9999, P},
        {"BM_SwapInFromFile", [] { return BM_SwapInFromFile("ns1", "/p", nullptr, nullptr, 0, 0); }, -9999, P},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Refusal &row = rows[i];
        // A fresh capture per row, so the count below sees only this call's lines.
        ryx::test::LogCapture log;
        EXPECT_EQ(row.call(), row.result) << "row " << i << " " << row.func;
        auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1U) << "row " << i << " " << row.func;
        EXPECT_EQ(lines[0].first, 4) << "row " << i;  // error
        const std::string &text = lines[0].second;
        // The line starts with the source file's tag, carries the function name in brackets, and
        // ends with the row's text.
        EXPECT_EQ(text.rfind("[[MF] bmobj_server_api.c ", 0), 0U) << text;
        EXPECT_NE(text.find(std::string(" [") + row.func + "] " + row.text), std::string::npos) << text;
        // The text must also end the line, so nothing follows the message.
        EXPECT_EQ(text.substr(text.size() - std::strlen(row.text)), row.text) << text;
    }
    // The streamed front() is evaluated only when the check fails, that is when the list is not
    // empty.
    EXPECT_TRUE(ServerCalls().empty()) << ServerCalls().front();
}

}  // namespace
