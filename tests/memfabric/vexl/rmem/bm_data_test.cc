// Reads, writes and copies on one node: range checks, slice boundaries,
// copies between different slice layouts, slice reads, the secured copy and
// the first-slice shortcut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memfabric/utils/algs/mf_base64.h"
#include "memfabric/vexl/rmem/bmobj_registry.h"
#include "memfabric/vexl/rmem/bmobj_test_hooks.h"
#include "support/log_capture.h"
#include "tests/memfabric/vexl/rmem/bm_local_env.h"

namespace {

using namespace ryx::test;

// 4194304 + 524288 + 262144 + 262144 = 5242880 bytes reserved, so the last slice is only partly
// used.
constexpr uint64_t LEN = 5000000;  // slices of 4 MiB, 512, 256 and 256 KiB

TEST(BmDataTest, RangesAndSliceBoundaries)
{
    OnBmNode(false, [] {
        std::string why;
        BmInnerId id{};
        Want(why, "alloc", BmObj_Alloc("default", LEN, 0, 0, &id), 0);
        // ref mirrors every write, so the final full read is checked against all of them.
        std::vector<uint8_t> ref = Pattern(LEN, 1);
        Want(why, "write all", BmObj_Write(&id, 0, LEN, ref.data(), 0), 0);
        std::vector<uint8_t> got(LEN + 8);
        struct Row {
            const char *what;
            uint64_t offset;
            uint64_t length;
            int want;
        };
        // A read may end exactly at the length but not one byte past it; an offset near 2^64,
        // where offset + length would wrap, must also be refused; a zero-length read at the end is
        // allowed.
        for (const Row &row : {Row{"to the end", LEN - 10, 10, 0}, Row{"one more", LEN - 10, 11, -9998},
                               Row{"offset near 2^64", UINT64_MAX - 7, 8, -9998}, Row{"whole", 0, LEN, 0},
                               Row{"length 0 at the end", LEN, 0, 0}}) {
            Want(why, row.what, BmObj_Read(&id, row.offset, row.length, got.data(), 0), row.want);
        }
        // The "whole" row left the full object in got.
        Want(why, "whole equal", memcmp(got.data(), ref.data(), LEN), 0);

        // Writes across the 4 MiB / 512 KiB / 256 KiB boundaries.
        struct Piece {
            uint64_t offset;
            uint64_t length;
        };
        // The pieces cross the 4 MiB boundary, the 4.5 MiB boundary, all of 4 MiB - 10 to 4.75 MiB
        // + 10 (four slices), and the first boundary with a 4 MiB length.
        for (const Piece &p : {Piece{4 * MiB - 100, 200}, Piece{4 * MiB + 512 * KiB - 1, 2},
                               Piece{4 * MiB - 10, 768 * KiB + 20}, Piece{100, 4 * MiB}}) {
            std::vector<uint8_t> bytes = Pattern(p.length, p.offset);
            Want(why, "piece write", BmObj_Write(&id, p.offset, p.length, bytes.data(), 0), 0);
            memcpy(ref.data() + p.offset, bytes.data(), p.length);
            std::vector<uint8_t> back(p.length);
            Want(why, "piece read", BmObj_Read(&id, p.offset, p.length, back.data(), 0), 0);
            Want(why, "piece equal", back == bytes, true);
        }
        Want(why, "read all", BmObj_Read(&id, 0, LEN, got.data(), 0), 0);
        Want(why, "all equal", memcmp(got.data(), ref.data(), LEN), 0);

        // Each item is {length, offset}, as the checks below show: 10 bytes from 100, then 20
        // bytes from 0, packed one after the other into 30 bytes.
        BmSliceItem items[2] = {{10, 100}, {20, 0}};
        std::vector<uint8_t> sliced(30);
        Want(why, "slice read", BmObj_ReadSlice(&id, items, 2, sliced.data(), 0), 0);
        Want(why, "first item", memcmp(sliced.data(), ref.data() + 100, 10), 0);
        Want(why, "second item", memcmp(sliced.data() + 10, ref.data(), 20), 0);
        // 10 bytes starting 5 before the end run past the object, so the whole slice read is
        // refused.
        BmSliceItem beyond[1] = {{10, LEN - 5}};
        Want(why, "slice beyond", BmObj_ReadSlice(&id, beyond, 1, sliced.data(), 0), -9998);
        Want(why, "free", BmObj_Free(&id, 0), 0);
        return why;
    });
}

TEST(BmDataTest, CopyBetweenLayoutsCutsAtEveryBoundary)
{
    OnBmNode(false, [] {
        std::string why;
        BmInnerId src{};
        BmInnerId dst{};
        Want(why, "src", BmObj_Alloc("default", LEN, 0, 0, &src), 0);
        // 3 x 512 KiB, then 2 MiB + 3 x 512 KiB from the expansion.
        Want(why, "dst", BmObj_Alloc("default", 1536 * KiB, 0, 0, &dst), 0);
        uint64_t len = 0;
        // 1536 KiB + 3584 KiB = 5 MiB, so dst covers every byte of src.
        Want(why, "expand", BmObj_Expand(&dst, 3584 * KiB, 0, &len), 0);
        std::vector<uint8_t> ref = Pattern(LEN, 2);
        Want(why, "write", BmObj_Write(&src, 0, LEN, ref.data(), 0), 0);
        // Counters are cleared so the chunk count covers only this copy: seven cut points make
        // eight pieces.
        BmObjResetCountersForTest();
        Want(why, "copy", BmObj_Copy(&src, 0, &dst, 0, LEN), 0);
        // Boundaries below 5000000: 0.5, 1, 1.5, 3.5, 4, 4.5, 4.75 MiB.
        Want(why, "chunks", BmObjChunkCountForTest(), 8ULL);
        std::vector<uint8_t> got(LEN);
        Want(why, "read", BmObj_Read(&dst, 0, LEN, got.data(), 0), 0);
        Want(why, "equal", got == ref, true);
        // len is dst's 5 MiB length, so 11 bytes from len - 10 end one byte past it.
        Want(why, "copy past dst", BmObj_Copy(&src, 0, &dst, len - 10, 11), -9998);

        // A slice copy puts the items one after the other.
        BmSliceItem items[2] = {{10, 100}, {20, 0}};
        Want(why, "slice copy", BmObj_CopySlice(&src, items, 2, &dst, 1000), 0);
        std::vector<uint8_t> back(30);
        Want(why, "read back", BmObj_Read(&dst, 1000, 30, back.data(), 0), 0);
        Want(why, "items",
             memcmp(back.data(), ref.data() + 100, 10) == 0 && memcmp(back.data() + 10, ref.data(), 20) == 0, true);
        Want(why, "free src", BmObj_Free(&src, 0), 0);
        Want(why, "free dst", BmObj_Free(&dst, 0), 0);
        return why;
    });
}

// Encodes the raw inner id into the text form that BmObjHandle carries; the zeroed buffer leaves
// the text terminated.
std::string IdText(const BmInnerId &id)
{
    char text[64] = {0};
    MfBase64EncodeUuid(reinterpret_cast<const uint8_t *>(&id), text, BM_INNER_ID_SIZE, sizeof(text));
    return text;
}

TEST(BmDataTest, SecuredCopyChecksBothTokens)
{
    OnBmNode(false, [] {
        std::string why;
        BmInnerId a{};
        BmInnerId b{};
        Want(why, "a", BmObj_Alloc("default", MiB, 0, 0, &a), 0);
        Want(why, "b", BmObj_Alloc("default", MiB, 0, 0, &b), 0);
        std::vector<uint8_t> ref = Pattern(MiB, 3);
        Want(why, "write", BmObj_Write(&a, 0, MiB, ref.data(), 0), 0);
        std::vector<uint8_t> zeros(MiB, 0);
        Want(why, "clear", BmObj_Write(&b, 0, MiB, zeros.data(), 0), 0);
        std::string ta = IdText(a);
        std::string tb = IdText(b);
        const auto *good = reinterpret_cast<const uint8_t *>(BM_DEFAULT_TOKEN);
        const auto *bad = reinterpret_cast<const uint8_t *>("0305172946qzxwbyrmktnhgfpdlcjsoe");
        LogCapture log;
        // Handle fields are id text, namespace and token.
        BmObjHandle srcBad{ta.c_str(), "default", bad};
        BmObjHandle dstGood{tb.c_str(), "default", good};
        Want(why, "src token", BmObj_CopySec(&srcBad, 0, &dstGood, 0, MiB), -2);
        Want(why, "src line",
             LogHas(log, "Bm copy multi user security check, srcBM check failed, ns(default, default), token"), true);
        BmObjHandle srcGood{ta.c_str(), "default", good};
        BmObjHandle dstBad{tb.c_str(), "default", bad};
        // With a bad destination token the copy returns -2, and the zeroed destination shows no
        // bytes were moved.
        Want(why, "dst token", BmObj_CopySec(&srcGood, 0, &dstBad, 0, MiB), -2);
        std::vector<uint8_t> got(MiB);
        Want(why, "read", BmObj_Read(&b, 0, MiB, got.data(), 0), 0);
        Want(why, "dst unchanged", got == zeros, true);
        // An id text too short to decode is refused with -9999 before any token check.
        BmObjHandle shortId{"AAAA", "default", good};
        Want(why, "short id text", BmObj_CopySec(&shortId, 0, &dstGood, 0, MiB), -9999);
        // The right token with a different namespace is refused with -2.
        BmObjHandle dstOtherNs{tb.c_str(), "other", good};
        Want(why, "dst namespace", BmObj_CopySec(&srcGood, 0, &dstOtherNs, 0, MiB), -2);
        Want(why, "both good", BmObj_CopySec(&srcGood, 0, &dstGood, 0, MiB), 0);
        Want(why, "read after", BmObj_Read(&b, 0, MiB, got.data(), 0), 0);
        Want(why, "copied", got == ref, true);
        return why;
    });
}

TEST(BmDataTest, ShortcutStillChecksTheIdAndZonesAreNotTrusted)
{
    OnBmNode(false, [] {
        std::string why;
        BmInnerId id{};
        Want(why, "alloc", BmObj_Alloc("default", LEN, 0, 0, &id), 0);
        std::vector<uint8_t> ref = Pattern(LEN, 4);
        Want(why, "write", BmObj_Write(&id, 0, LEN, ref.data(), 0), 0);
        BmObj_SetPerfSwitch(1);
        std::vector<uint8_t> got(4096);
        // With the switch on, a read that lies inside the 4 MiB first slice takes the shortcut.
        Want(why, "first slice", BmObj_Read(&id, 100, 4096, got.data(), 0), 0);
        Want(why, "first slice bytes", memcmp(got.data(), ref.data() + 100, 4096), 0);
        BmInnerId forged = id;
        forged.serial += 7;
        // The shortcut still validates the id: a changed serial gets -79998.
        Want(why, "forged", BmObj_Read(&forged, 100, 4096, got.data(), 0), -79998);
        BmObj_SetPerfSwitch(0);

        // A data entry edited through the pool mapping to point outside it.
        BmMetaZone *root = RootOf(id);
        // data[1] is the 512 KiB slice starting at 4 MiB; it is saved so the object can be
        // restored and freed.
        GvaAddr saved = root->data[1];
        root->data[1].localAddr = 0x1000;
        std::vector<uint8_t> big(LEN, 0xEE);
        // 20 bytes from 4 MiB - 10 reach into the edited slice and the read fails; big[10], the
        // first byte that would come from that slice, must stay 0xEE.
        Want(why, "outside the pool", BmObj_Read(&id, 4 * MiB - 10, 20, big.data(), 0), -190);
        Want(why, "nothing of the bad slice", big[10], static_cast<uint8_t>(0xEE));
        // A write starting at 4 MiB falls entirely in the edited slice and is refused the same
        // way.
        Want(why, "write outside", BmObj_Write(&id, 4 * MiB, 10, ref.data(), 0), -190);
        root->data[1] = saved;

        // A length edited beyond the slices: the scan stops at the last one.
        root->head.length += 4 * MiB;
        // The read now fits the edited length but runs past the last slice, giving -79996; the
        // length is restored before the free.
        Want(why, "past the last slice", BmObj_Read(&id, LEN - 10, 1 * MiB, big.data(), 0), -79996);
        root->head.length -= 4 * MiB;
        Want(why, "free", BmObj_Free(&id, 0), 0);
        return why;
    });
}

}  // namespace
