// Global addresses on one node: the size rule, local allocation and free,
// the mapping a client uses, the range check of frees, and the completion of
// a remote allocation fed with synthetic responses.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "memfabric/gtm/spa/gva/gva.h"
#include "memfabric/gtm/spa/gva/gva_remote.h"
#include "memfabric/platform/adapter/compute/mf_module.h"
#include "support/fresh_process.h"
#include "support/log_capture.h"
#include "tests/memfabric/common/mf_config_test_util.h"
#include "tests/memfabric/gtm/spa/lva/lva_test_util.h"

// Stand-in for the cluster layer's getter while that layer is not linked:
// local mode gives node 0, as the real getter does. Weak, so the real one
// wins once it is part of the core.
extern "C" __attribute__((weak)) uint32_t ClusterMetaGetLocalNodeId(void)
{
    // Gives node 0 when the local-mode flag is set and 0xFFFFFFFF otherwise. The local tests below
    // set that flag before starting the pool, so their addresses must carry node 0.
    return (MF_GetInitFlags() & MF_INIT_FLAG_LOCAL_MODE) != 0 ? 0 : 0xFFFFFFFFU;
}

namespace {

using namespace ryx::test;

// The rows pin the size rule. Below 1024 the byte count is kept exactly with e 0. At e 1 the
// mantissa counts KiB rounded up: 1500 gives 2 and 1000000 gives 977. At e 2 it counts MiB: 2 MiB
// gives 2, while 2 MiB + 1 and 3 MiB + 1 both give 4.
TEST(GvaSizeTest, SizesEncodeAsMantissaAndExponent)
{
    struct Row {
        uint64_t size;
        uint32_t m;
        uint32_t e;
    };
    for (const Row &row :
         {Row{0, 0, 0}, Row{1023, 1023, 0}, Row{1024, 1, 1}, Row{1500, 2, 1}, Row{1000000, 977, 1}, Row{2 * MiB, 2, 2},
          Row{2 * MiB + 1, 4, 2}, Row{3 * MiB + 1, 4, 2}, Row{128 * MiB, 128, 2}}) {
        // Preset to 99 so that a call which returns 0 without writing its outputs fails the
        // compare.
        uint32_t m = 99;
        uint32_t e = 99;
        ASSERT_EQ(GvaSizeEncode(row.size, &m, &e), 0);
        EXPECT_EQ(m, row.m) << row.size;
        EXPECT_EQ(e, row.e) << row.size;
    }
    uint32_t m = 0;
    uint32_t e = 0;
    // A size too large for any mantissa and exponent pair is refused with -1.
    EXPECT_EQ(GvaSizeEncode(UINT64_MAX, &m, &e), -1);

    // These two hand-built word0 values pin the decoders directly, with no allocation behind them.
    // GvaGetSize must read 2 MiB from the first, and GvaGetFreeSize must read 0 from the second.
    GvaAddr flagged = {(1ULL << 16) | (21ULL << 18), 0};
    EXPECT_EQ(GvaGetSize(&flagged), 2 * MiB);
    GvaAddr huge = {(1ULL << 22) | (15ULL << 18), 0};
    EXPECT_EQ(GvaGetFreeSize(&huge), 0U);
}

// Starts a 50 GiB pool in local mode (node 0) and runs check.
template <typename Check>
void OnLocalNode(Check check)
{
    RYX_EXPECT_IN_FRESH_PROCESS([&check] {
        // The flag is set before the pool starts, so the weak getter above gives node 0 for every
        // address made in these cases.
        MF_SetInitFlags(MF_INIT_FLAG_LOCAL_MODE);
        // Any text returned is reported as the failure. An empty string, as built by Want, means
        // the case passed.
        if (StartPool(50 * GiB) != 0) {
            return std::string("pool not started\n");
        }
        return check();
    });
}

TEST(GvaLocalTest, AddressCarriesNodeNumaMediumAndMapsToThePoolFile)
{
    OnLocalNode([] {
        std::string why;
        // Numa 5 is requested and must come back in the address, with node 0 and medium 0.
        GvaAllocReq req = {0, 5, 0, 4 * MiB};
        GvaAddr addr = {};
        Want(why, "malloc", GVA_Malloc(&req, &addr), 0);
        Want(why, "node", GvaGetNodeId(&addr), 0U);
        Want(why, "numa", GvaGetNumaId(&addr), 5U);
        Want(why, "medium", GvaGetMedium(&addr), 0U);
        Want(why, "size", GvaGetSize(&addr), 4 * MiB);
        // The whole 4 MiB block must lie inside the 50 GiB pool, not only its first byte.
        Want(why, "in pool", addr.localAddr >= PoolBegin() && addr.localAddr + 4 * MiB <= PoolBegin() + 50 * GiB, true);
        GvaMmapInfo info = {};
        Want(why, "mmap info", GVA_TransToMmapInfo(&addr, &info), 0);
        Want(why, "fd id", info.fdId, 0ULL);
        // Descriptor id 0 is the pool file, so the mmap offset is simply the distance of the block
        // from the pool's first byte.
        Want(why, "offset", info.offset, addr.localAddr - PoolBegin());
        Want(why, "info size", info.size, 4 * MiB);
        if (!why.empty()) {
            return why;
        }
        // Writes one byte per 4 KiB page, valued by the page index truncated to 8 bits (page 256
        // writes 0 again). The child checks the same bytes.
        auto *bytes = reinterpret_cast<uint8_t *>(addr.localAddr);
        for (uint64_t i = 0; i < 4 * MiB; i += 4096) {
            bytes[i] = static_cast<uint8_t>(i / 4096);
        }
        // A client maps the pool descriptor at the offset and sees the data.
        pid_t child = fork();
        if (child == 0) {
            // A shared read-only mapping of the pool descriptor at info.offset. Exit code 2 means
            // the map failed, 3 means a byte differs, and 0 means every page matched.
            void *view = mmap(nullptr, info.size, PROT_READ, MAP_SHARED, LvaShmFd(), static_cast<off_t>(info.offset));
            if (view == MAP_FAILED) {
                _exit(2);
            }
            auto *seen = static_cast<uint8_t *>(view);
            for (uint64_t i = 0; i < 4 * MiB; i += 4096) {
                if (seen[i] != static_cast<uint8_t>(i / 4096)) {
                    _exit(3);
                }
            }
            _exit(0);
        }
        int status = -1;
        (void)waitpid(child, &status, 0);
        // A child that did not exit normally counts as -1, so a crash is never read as success.
        Want(why, "child read", WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
        Want(why, "free", GVA_Free(&addr), 0);

        GvaAddr small = {};
        // 1500 bytes encode as m 2, e 1, so the block reads back as 2048 bytes.
        req.size = 1500;
        Want(why, "small", GVA_Malloc(&req, &small), 0);
        Want(why, "small size", GvaGetSize(&small), 2048ULL);
        Want(why, "small free", GVA_Free(&small), 0);

        // Zero bytes: m 0, e 0, an 8-byte block underneath, freed as such.
        GvaAddr empty = {};
        req.size = 0;
        Want(why, "zero", GVA_Malloc(&req, &empty), 0);
        Want(why, "zero size", GvaGetSize(&empty), 0ULL);
        // Even the zero-size block's address must pass the pool's range check.
        Want(why, "zero in pool", LvaCheckAddrValid(empty.localAddr), 0);
        Want(why, "zero free", GVA_Free(&empty), 0);
        return why;
    });
}

TEST(GvaLocalTest, ExhaustionGivesNoMemoryAndFreesRestoreTheRegion)
{
    OnLocalNode([] {
        std::string why;
        LogCapture log;
        GvaAllocReq req = {0, 0, 0, 128 * MiB};
        // A null output is refused with -1 and must log the null-parameter line checked at the
        // end.
        Want(why, "null out", GVA_Malloc(&req, nullptr), -1);
        uint64_t start = Remain(0, 0);
        std::vector<GvaAddr> taken;
        int ret = 0;
        // Capped at 1000 so that a broken limit cannot loop forever.
        while (taken.size() < 1000) {
            GvaAddr addr = {};
            ret = GVA_Malloc(&req, &addr);
            if (ret != 0) {
                break;
            }
            taken.push_back(addr);
        }
        Want(why, "exhausted", ret, GVA_NO_MEMORY);
        // Every success takes exactly 128 MiB, so the count must equal the starting remainder
        // divided by 128 MiB.
        Want(why, "count", taken.size(), static_cast<size_t>(start / (128 * MiB)));
        for (const GvaAddr &addr : taken) {
            if (GVA_Free(&addr) != 0) {
                return why + "free failed\n";
            }
        }
        // Freeing every block must restore the remainder to the byte.
        Want(why, "remain", Remain(0, 0), start);
        for (const auto &text : log.Texts()) {
            // A local exhaustion returns GVA_NO_MEMORY quietly. It must neither log the
            // malloc-failure line nor try to send a message.
            if (text.find("Gva malloc failed, size(") != std::string::npos ||
                text.find("Gva send msg failed") != std::string::npos) {
                why += "unexpected line: " + text + "\n";
            }
        }
        return why + WantLines(log, {"Gva input param is null."});
    });
}

// A free must return only bytes of one area: the area's end, or a block that
// runs past it, is refused and nothing reaches the free lists.
TEST(GvaLocalTest, FreesOutsideTheAreaAreRefused)
{
    OnLocalNode([] {
        std::string why;
        uint64_t dataStart = 0;
        uint64_t dataEnd = 0;
        (void)LvaMemAreaGetDataAddr(PoolBegin() + GiB, &dataStart, &dataEnd);
        // Pool end rounded down to 2 MiB; this is the same formula as the data end used in the
        // media tests.
        uint64_t areaEnd = (PoolBegin() + 50 * GiB) / (2 * MiB) * (2 * MiB);
        GvaAllocReq req = {0, 0, 0, 4 * MiB};
        GvaAddr last = {};
        Want(why, "malloc", GVA_Malloc(&req, &last), 0);
        uint64_t remain = Remain(0, 0);
        // word0 values with the mantissa at bit 22 and the exponent at bit 18. twoMiB is m 2, e 2;
        // smallBlock is m 2, e 1, i.e. 2 KiB; oneTiB is m 1, e 4, as in the remote-node test.
        uint64_t twoMiB = (2ULL << 22) | (2ULL << 18);
        uint64_t oneTiB = (1ULL << 22) | (4ULL << 18);
        uint64_t smallBlock = (2ULL << 22) | (1ULL << 18);
        LogCapture log;
        struct Row {
            const char *what;
            GvaAddr addr;
        };
        // Cases in row order: a block starting at the area end; a 2 MiB block starting 1 MiB
        // before the data end, so it overruns by 1 MiB; a real block claimed as 1 TiB; 2 KiB
        // starting 4 KiB before the data start; and bits at 48 set to 3, labelled medium 3.
        for (const Row &row :
             {Row{"area end", {twoMiB, areaEnd}}, Row{"runs past the end", {twoMiB, dataEnd - MiB}},
              Row{"1 TiB block", {oneTiB, last.localAddr}}, Row{"header gap", {smallBlock, dataStart - 4096}},
              Row{"medium 3", {twoMiB | (3ULL << 48), last.localAddr}}}) {
            Want(why, row.what, GvaFreeLocal(&row.addr), -1);
        }
        // An unchanged remainder shows that no refused free reached the free lists.
        Want(why, "remain unchanged", Remain(0, 0), remain);
        Want(why, "real free", GVA_Free(&last), 0);
        // The first refusal, 2 MiB at the area end, logs its size and type before returning -1.
        return why + WantLines(log, {"freeSize(2097152) type(0) ret(-1)."});
    });
}

TEST(GvaRemoteTest, MallocCompletionTakesExactlyOneAddress)
{
    GvaAddr out = {0x1111, 0x2222};
    // One record is reused through every callback below. Each wait returns the ret stored by the
    // latest callback.
    GvaWaitRecord *record = GvaWaitRecordNew(&out);
    ASSERT_NE(record, nullptr);
    uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // An 8-byte payload is not one whole GvaAddr, so the waiter gets -1 and out keeps its preset
    // words.
    GvaMallocRemoteHandleCb(record, 0, eight, sizeof(eight));
    EXPECT_EQ(GvaWaitRecordWait(record), -1);
    EXPECT_EQ(out.word0, 0x1111U);
    EXPECT_EQ(out.localAddr, 0x2222U);

    LogCapture log;
    // A nonzero ret is handed to the waiter unchanged and logged, with no payload read.
    GvaMallocRemoteHandleCb(record, -5, nullptr, 0);
    EXPECT_EQ(GvaWaitRecordWait(record), -5);
    GvaAddr answer = {0x3, 0x4000};
    // A payload of exactly sizeof(GvaAddr) is copied into out and completes with 0.
    GvaMallocRemoteHandleCb(record, 0, &answer, sizeof(answer));
    EXPECT_EQ(GvaWaitRecordWait(record), 0);
    EXPECT_EQ(out.word0, 0x3U);
    EXPECT_EQ(out.localAddr, 0x4000U);
    // The free callback stores its ret in the same kind of record.
    GvaFreeRemoteHandleCb(record, -191, nullptr, 0);
    EXPECT_EQ(GvaWaitRecordWait(record), -191);
    // A null context is only logged; the call must not crash.
    GvaMallocRemoteHandleCb(nullptr, 0, nullptr, 0);
    GvaWaitRecordFree(record);
    EXPECT_EQ(WantLines(log, {"Gva malloc handle failed, ret(-5).", "Gva free handle failed, ret(-191).",
                              "Gva malloc handle cb ctx is null."}),
              "");
}

}  // namespace
