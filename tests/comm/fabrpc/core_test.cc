// Core types of libfabrpc: tags, status texts, buffers, references, black
// holes, the clock's scaling and the version record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "comm/fabrpc_lib/fabrpc.h"
#include "comm/fabrpc_lib/rpc_clock.h"
#include "support/log_capture.h"

namespace ryx::rpc {
namespace {

// Each case pairs a requested timeout in ms with the unit count stored from bit 31: units are 2000
// ms, rounded up (2001 becomes 2, 2000 stays 1) and capped at 511 (1022000 is 511 units, and
// 5000000 is clamped to 511). GetTimeout multiplies the units back by 2000.
TEST(FabrpcTag, TimeoutRoundsUpToWholeUnitsAndClamps)
{
    const std::pair<uint64_t, uint64_t> cases[] = {{0, 0},    {1, 1},         {2000, 1},
                                                   {2001, 2}, {1022000, 511}, {5000000, 511}};
    for (const auto &c : cases) {
        Tag tag = 0;
        TagHelper::Init(tag);
        TagHelper::SetTimeout(tag, c.first);
        EXPECT_EQ(tag >> 31, c.second) << c.first << " ms";
        EXPECT_EQ(TagHelper::GetTimeout(tag), c.second * 2000);
    }
}

TEST(FabrpcTag, AllOnesTagReadsBackEveryField)
{
    Tag tag = 0;
    TagHelper::Init(tag);
    TagHelper::SetMsgId(tag, 1023);
    TagHelper::SetSn(tag, 0xFFFFF);
    TagHelper::SetLenHint(tag, true);
    TagHelper::SetTimeout(tag, 1022000);
    // The fields fill exactly 40 bits: a 10-bit id (1023), a 20-bit sn (0xFFFFF), the one-bit
    // length hint and the 9-bit timeout (511 units from bit 31).
    EXPECT_EQ(tag, (1ULL << 40) - 1);
    EXPECT_EQ(TagHelper::GetMsgId(tag), 1023);
    EXPECT_EQ(TagHelper::GetSn(tag), 1048575U);
    EXPECT_TRUE(TagHelper::GetLenHint(tag));
    EXPECT_EQ(TagHelper::GetTimeout(tag), 1022000U);
    // Values beyond their fields set nothing.
    Tag other = 0;
    // 1024 and 0x100000 are one past the largest id and sn, and the test expects the tag to stay 0
    // after setting them.
    TagHelper::SetMsgId(other, 1024);
    TagHelper::SetSn(other, 0x100000);
    EXPECT_EQ(other, 0U);
}

TEST(FabrpcTag, UcxTagsOfRequestAndResponse)
{
    uint64_t request = 0;
    UCXTagHelper::Init(request);
    UCXTagHelper::SetUserTag(request, 0);
    UCXTagHelper::SetMsgType(request, UCX_MSG_REQUEST);
    UCXTagHelper::SetConnId(request, 3);
    // With the same connection id, the request and response tags differ only by 0x100000, the
    // message-type bit. The connection id sits in the low bits.
    EXPECT_EQ(request, 0xF00003U);
    uint64_t response = 0;
    UCXTagHelper::Init(response);
    UCXTagHelper::SetUserTag(response, 0);
    UCXTagHelper::SetMsgType(response, UCX_MSG_RESPONSE);
    UCXTagHelper::SetConnId(response, 3);
    EXPECT_EQ(response, 0xE00003U);
    Tag user = (1ULL << 40) - 1;
    // A full 40-bit user tag reads back whole and leaves connId at 3, so the user-tag bits lie
    // apart from the connection id.
    UCXTagHelper::SetUserTag(request, user);
    EXPECT_EQ(UCXTagHelper::GetUserTag(request), user);
    EXPECT_EQ(UCXTagHelper::GetConnId(request), 3U);
}

TEST(FabrpcTag, TextForms)
{
    Tag tag = 0;
    TagHelper::SetMsgId(tag, 5);
    TagHelper::SetSn(tag, 17);
    TagHelper::SetLenHint(tag, true);
    TagHelper::SetTimeout(tag, 4000);
    // The tag here is not Init'd. A 4000 ms timeout is stored as 2 units and printed back as
    // 4000ms.
    EXPECT_EQ(TagHelper::String(tag), "id=5, sn=17, lenHint=1, timeout=4000ms");
    uint64_t ucxTag = 0;
    UCXTagHelper::Init(ucxTag);
    UCXTagHelper::SetUserTag(ucxTag, (1ULL << 40) - 1);
    UCXTagHelper::SetMsgType(ucxTag, UCX_MSG_REQUEST);
    UCXTagHelper::SetConnId(ucxTag, 3);
    EXPECT_EQ(UCXTagHelper::String(ucxTag), "userTag=1099511627775, msgType=0, connId=3");
}

TEST(FabrpcStatus, Texts)
{
    EXPECT_STREQ(RyxRpcStatusString(0), "Ok");
    // -19 and -22 map to their own texts. Positive codes and codes below -22, as 1 and -23, get
    // the generic unknown text.
    EXPECT_STREQ(RyxRpcStatusString(-19), "UCX transfer timeout");
    EXPECT_STREQ(RyxRpcStatusString(-22), "Rkey is invalid, maybe server is restart.");
    EXPECT_STREQ(RyxRpcStatusString(1), "Unkown error");
    EXPECT_STREQ(RyxRpcStatusString(-23), "Unkown error");
}

TEST(FabrpcBuffer, AllocRoundsAndRefusesAboveFourGiB)
{
    Buffer one;
    ASSERT_TRUE(one.Alloc(1));
    // Capacity rounds up to a power of two of at least 128, as 1 to 128 and 129 to 256, while Len
    // keeps the requested size.
    EXPECT_EQ(one.Capacity(), 128U);
    EXPECT_EQ(one.Len(), 1U);
    EXPECT_FALSE(one.Alloc(1));  // already holds memory
    Buffer more;
    ASSERT_TRUE(more.Alloc(129));
    EXPECT_EQ(more.Capacity(), 256U);
    Buffer huge;
    // 4294967297 is 4 GiB plus one byte. It is refused and no memory is attached.
    EXPECT_FALSE(huge.Alloc(4294967297ULL));
    EXPECT_EQ(huge.Addr(), nullptr);
    // SetLen past capacity fails and keeps the old length (129). A length equal to capacity (256)
    // is accepted.
    EXPECT_FALSE(more.SetLen(257));
    EXPECT_EQ(more.Len(), 129U);
    EXPECT_TRUE(more.SetLen(256));
}

TEST(FabrpcBuffer, SetLenMayReallocFreesOldBytesOnce)
{
    static int freed = 0;
    freed = 0;
    void *mem = std::malloc(16);
    {
        Buffer buffer(mem, 16, [](void *p) {
            ++freed;
            std::free(p);
        });
        // A length within the 16 bytes it already has keeps the caller's memory and does not call
        // the deleter.
        ASSERT_TRUE(buffer.SetLenMayRealloc(8));
        EXPECT_EQ(buffer.Addr(), mem);
        EXPECT_EQ(freed, 0);
        // Growing to 1000 moves the buffer to newly allocated memory of capacity 1024. The
        // caller's deleter runs once, on the old block.
        ASSERT_TRUE(buffer.SetLenMayRealloc(1000));
        EXPECT_EQ(freed, 1);
        EXPECT_EQ(buffer.Capacity(), 1024U);
    }
    EXPECT_EQ(freed, 1);  // the new memory went to free, not to the old deleter
}

TEST(FabrpcBuffer, DupOfZeroFailsMoveEmptiesSource)
{
    Buffer buffer;
    char byte = 'x';
    EXPECT_FALSE(buffer.Dup(&byte, 0));
    Buffer copy;
    ASSERT_TRUE(copy.Dup("abc", 3));
    EXPECT_EQ(std::memcmp(copy.Addr(), "abc", 3), 0);
    // Moving leaves the source with a null address and zero capacity.
    Buffer moved(std::move(copy));
    EXPECT_EQ(copy.Addr(), nullptr);
    EXPECT_EQ(copy.Capacity(), 0U);
}

TEST(FabrpcMessage, SerializeOnlyWhenEmptyAndIdMasked)
{
    test::LogCapture capture;
    Message empty(1025);
    // Ids are kept to their low 10 bits, so 1025 reads back as 1.
    EXPECT_EQ(empty.Id(), 1);
    EXPECT_FALSE(empty.Serialize());
    EXPECT_TRUE(capture.HasLineEndingWith("The derived class must implement this routine."));
    // Serialize on the base Message succeeds only when Bl already holds buffers. With none it
    // fails and logs that a derived class must implement it.
    EXPECT_FALSE(empty.Deserialize());
    char bytes[4] = {0};
    empty.Bl().emplace_back(bytes, sizeof(bytes));
    EXPECT_TRUE(empty.Serialize());
    // A null, zero-length buffer in Bl makes the message invalid.
    empty.Bl().emplace_back(nullptr, 0);
    EXPECT_FALSE(empty.Valid());
}

class Counted : public Reference {
public:
    explicit Counted(int *deleted) : mDeleted(deleted) {}
    ~Counted() override { ++*mDeleted; }
    int *mDeleted;
};

TEST(FabrpcReference, DecRefAtZeroLogsAndDeletesOnlyOnOneToZero)
{
    test::LogCapture capture;
    int deleted = 0;
    auto *obj = new Counted(&deleted);
    // A new object's count starts at 0. Dropping it below that logs the count, leaves it at -1 and
    // does not delete, so the test deletes it itself.
    obj->DecRef();
    EXPECT_TRUE(capture.HasLineEndingWith("refcount less than 1: 0"));
    EXPECT_EQ(obj->RefCount(), -1);
    EXPECT_EQ(deleted, 0);
    delete obj;
    deleted = 0;
    auto *twice = new Counted(&deleted);
    twice->IncRef();
    twice->IncRef();
    twice->DecRef();
    EXPECT_EQ(deleted, 0);
    // Deletion happens only on the step from 1 to 0, here the second DecRef after two IncRefs.
    twice->DecRef();
    EXPECT_EQ(deleted, 1);
}

TEST(FabrpcMemoryPool, BlackHoleSizes)
{
    void *inner = MemoryPool::InnerBlackHole();
    // Requests from 0 up to 4194304 bytes all share the one inner black hole. One byte more gets a
    // separate heap block.
    EXPECT_EQ(MemoryPool::GetBlackHole(0), inner);
    EXPECT_EQ(MemoryPool::GetBlackHole(4194304), inner);
    void *heap = MemoryPool::GetBlackHole(4194305);
    ASSERT_NE(heap, nullptr);
    EXPECT_NE(heap, inner);
    MemoryPool::PutBlackHole(heap);  // ASan reports a leak or a double free
    // PutBlackHole takes the inner hole and null as well as heap blocks.
    MemoryPool::PutBlackHole(inner);
    MemoryPool::PutBlackHole(nullptr);
    EXPECT_EQ(MemoryPool::GetBlackHole(4294967297ULL), nullptr);
}

TEST(FabrpcClock, TickScalingKeepsFractionalMegahertz)
{
    // 3000000 ticks at 1.5 MHz are 2 s, or 2000000 us. Truncating the rate to a whole 1 MHz would
    // give 3000000 instead.
    EXPECT_EQ(TicksToUs(3000000, 1500000), 2000000U);
    EXPECT_EQ(TicksToUs(100000000, 100000000), 1000000U);
    // A counter below 1 MHz is not usable.
    EXPECT_FALSE(CounterUsable(999999));
    EXPECT_TRUE(CounterUsable(1000000));
    uint64_t last = RyxRpcNowUs();
    // 100000 back-to-back reads must never go backwards.
    for (int i = 0; i < 100000; ++i) {
        uint64_t now = RyxRpcNowUs();
        ASSERT_GE(now, last);
        last = now;
    }
}

TEST(FabrpcVersion, PrintsFiveLines)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // stdout is flushed before and after the swap so that only FabrpcVersion's text lands in the
    // pipe and none is lost when it is restored.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    int32_t last = FabrpcVersion();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fds[1]);
    char text[1024] = {0};
    ssize_t n = read(fds[0], text, sizeof(text) - 1);
    close(fds[0]);
    ASSERT_GT(n, 0);
    std::string out(text, static_cast<size_t>(n));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5);
    EXPECT_NE(out.find("SoftWare Name: fabrpc\n"), std::string::npos);
    // The return value equals the byte count of the last line, from "SoftWare Build Id: " through
    // its newline.
    EXPECT_EQ(static_cast<size_t>(last), out.size() - out.rfind("SoftWare Build Id: "));
}

}  // namespace
}  // namespace ryx::rpc
