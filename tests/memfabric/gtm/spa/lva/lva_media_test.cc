// The pool file, the module's start and restart, id builders, the descriptor
// table and media areas. Each start runs in its own process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>

#include <cstring>
#include <string>
#include <vector>

#include "lva_test_util.h"
#include "support/fresh_process.h"
#include "support/log_capture.h"
#include "tests/memfabric/common/mf_config_test_util.h"

namespace {

using namespace ryx::test;

std::string FdName(int fd)
{
    char path[64];
    char target[PATH_MAX] = {};
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(path, target, sizeof(target) - 1);
    // readlink does not add a terminator, so the string is built from the returned length. A
    // failed read gives an empty name.
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

TEST(LvaPoolTest, SparsePoolIsOneCloseOnExecMemfdTakenWholeByTheRegionLayer)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why;
        Want(why, "init", StartPool(50 * GiB), 0);
        LvaMediaFdTable table;
        Want(why, "query", LvaMemMediaFdQuery(&table), 0);
        // Only one descriptor is registered after a start: id 0, the pool memfd itself.
        Want(why, "count", table.count, 1U);
        Want(why, "id", table.pairs[0].id, 0U);
        Want(why, "fd", static_cast<int>(table.pairs[0].fd), LvaShmFd());
        // rfind at position 0 returning 0 means the link target starts with the memfd name prefix.
        Want(why, "name", FdName(LvaShmFd()).rfind("/memfd:mf_mapping_file", 0), 0U);
        Want(why, "cloexec", fcntl(LvaShmFd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        // Fewer than 1 MiB of the 50 GiB file is backed after a start, so no page has been touched
        // yet.
        Want(why, "sparse", AllocatedBytes(LvaShmFd()) < MiB, true);
        // Data runs from the pool start rounded up to 2 MiB to the pool end rounded down to 2 MiB.
        uint64_t dataBegin = AlignUp(PoolBegin(), 2 * MiB);
        uint64_t dataEnd = (PoolBegin() + 50 * GiB) / (2 * MiB) * (2 * MiB);
        uint64_t total = 0;
        // Preset to 1 so that a call leaving free unwritten fails the zero compare.
        uint64_t free = 1;
        MediaRegionCapInfo(0, 0, &total, &free);
        Want(why, "media total", total, dataEnd - dataBegin);
        // Zero free bytes with the full total means the region layer took the whole span in one
        // piece, so a second take is refused.
        Want(why, "media free", free, 0ULL);
        LvaMediaRegion mr = {0, 0, 0, 0, 0, 0};
        Want(why, "second take", MediaRegionMalloc(&mr), -1);
        return why;
    });
}

TEST(LvaPoolTest, TcpPoolIsTouchedEveryPageOnce)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        LogCapture log;
        std::string why;
        Want(why, "init", StartPool(64 * MiB, MF_PROTOCOL_TCP), 0);
        // The TCP protocol touches every page at start, so all 64 MiB must be backed.
        Want(why, "backed", AllocatedBytes(LvaShmFd()), 64 * MiB);
        int costLines = 0;
        for (const auto &line : log.Lines()) {
            costLines += line.second.find("Init cost(") != std::string::npos ? 1 : 0;
        }
        // Exactly one "Init cost(" line is expected, which means the touch pass runs once.
        Want(why, "cost lines", costLines, 1);
        return why;
    });
}

TEST(LvaPoolTest, SizeZeroMeans128GiB)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why;
        Want(why, "init", StartPool(0), 0);
        // 137438953472 bytes is 128 GiB.
        Want(why, "file size", FileSize(LvaShmFd()), 137438953472ULL);
        return why;
    });
}

// The TCP protocol writes every page at start: a pool larger than the machine
// fails the start instead of getting the process killed mid-way.
TEST(LvaPoolTest, TcpPoolLargerThanTheMachineFailsBeforeTouching)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        LogCapture log;
        uint64_t physical =
            static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        std::string why;
        // Physical memory is pages times page size. Asking 2 GiB beyond it must fail before any
        // page is written, leave no pool descriptor and register nothing.
        Want(why, "init", StartPool(physical + 2 * GiB, MF_PROTOCOL_TCP), -1);
        Want(why, "pool fd", LvaShmFd(), -1);
        LvaMediaFdTable table;
        (void)LvaMemMediaFdQuery(&table);
        Want(why, "descriptors", table.count, 0U);
        return why + WantLines(log, {"refused to touch it.", "Dram init failed, ret(-1)."});
    });
}

TEST(LvaPoolTest, ExitForgetsEverythingSoASecondStartWorks)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why;
        // Exit before any start has nothing to release and must not fail.
        LvaMemExit();  // never started: nothing to do
        for (int round = 0; round < 2; ++round) {
            std::string r = "round " + std::to_string(round) + " ";
            Want(why, r + "init", StartPool(50 * GiB), 0);
            auto *small = static_cast<char *>(LvaMalloc(0, 255, 2048));
            auto *large = static_cast<char *>(LvaMalloc(0, 255, 4 * MiB));
            Want(why, r + "small", small != nullptr, true);
            Want(why, r + "large", large != nullptr, true);
            if (small == nullptr || large == nullptr) {
                return why;
            }
            memset(small, 0x5a, 2048);
            memset(large, 0xa5, 4 * MiB);
            // The large block is left allocated on purpose. Exit must still drop everything so
            // that the next round's start succeeds.
            Want(why, r + "free small", LvaFree(0, 255, 2048, small), 0);
            LvaMemExit();
            LvaMediaFdTable table;
            (void)LvaMemMediaFdQuery(&table);
            Want(why, r + "descriptors after exit", table.count, 0U);
            Want(why, r + "pool after exit", LvaShmAddr() == nullptr, true);
        }
        return why;
    });
}

TEST(LvaIdBuilderTest, FreeIdsComeBackFirstInFirstOut)
{
    LvaIdBuilderInit();
    // Capacity 4, so ids run from 0 to 3.
    LvaIdBuilder *builder = LvaIdBuilderCreate(4);
    ASSERT_NE(builder, nullptr);
    std::vector<uint32_t> got;
    uint32_t id = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(LvaIdBuilderMalloc(builder, &id), 0);
        got.push_back(id);
    }
    LvaIdBuilderFree(builder, 1);
    LvaIdBuilderFree(builder, 0);
    // The second free of 0 must be ignored. Had it been queued twice, the malloc at the end would
    // return 0 again instead of -1.
    LvaIdBuilderFree(builder, 0);  // not in use any more: ignored
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(LvaIdBuilderMalloc(builder, &id), 0);
        got.push_back(id);
    }
    // The never-used id 3 comes first, then 1 and 0 in the order they were freed.
    EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 2, 3, 1, 0}));
    EXPECT_EQ(LvaIdBuilderMalloc(builder, &id), -1);
    uint64_t value = 0;
    // Id 4 is outside the capacity of 4 and is refused.
    EXPECT_EQ(LvaIdBuilderUpdateValue(builder, 4, 7), -1);
    EXPECT_EQ(LvaIdBuilderUpdateValue(builder, 2, 7), 0);
    EXPECT_EQ(LvaIdBuilderQueryValue(builder, 2, &value), 0);
    EXPECT_EQ(value, 7U);
    LvaIdBuilderDestory(builder);
    // A null builder is accepted and ignored.
    LvaIdBuilderDestory(nullptr);
}

TEST(LvaDescriptorTest, TableHolds1024AndRefusesBadInput)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        LvaIdBuilderInit();
        std::string why;
        Want(why, "init", LvaMemMediaFdInit(), 0);
        uint32_t id = 99;
        // Both bad inputs fail without writing the id, so it keeps its preset 99.
        Want(why, "negative fd", LvaMemMediaFdInsert(-1, &id), -1);
        Want(why, "null id", LvaMemMediaFdInsert(3, nullptr), -1);
        Want(why, "id untouched", id, 99U);
        LvaMediaFdTable table;
        (void)LvaMemMediaFdQuery(&table);
        Want(why, "nothing registered", table.count, 0U);
        for (uint32_t i = 0; i < LVA_FD_MAX; ++i) {
            // Descriptor 1000 + i must receive id i, because ids are handed out from 0 upward
            // while nothing is freed.
            if (LvaMemMediaFdInsert(static_cast<int>(1000 + i), &id) != 0 || id != i) {
                return why + "registration " + std::to_string(i) + " failed\n";
            }
        }
        LogCapture log;
        // Once LVA_FD_MAX ids are in use, the id builder runs dry and the insert fails with its
        // log line.
        Want(why, "1025th", LvaMemMediaFdInsert(5, &id), -1);
        (void)LvaMemMediaFdQuery(&table);
        Want(why, "count", table.count, LVA_FD_MAX);
        // The id and descriptor are folded into one number (id × 10000 + fd) so that a single
        // compare checks the pair: id 1023 with fd 2023.
        Want(why, "last pair", table.pairs[1023].id * 10000 + table.pairs[1023].fd, 1023U * 10000 + 2023U);
        return why + WantLines(log, {"Lva id builder malloc failed, ret(-1)."});
    });
}

TEST(LvaMediaTest, LargeFileIsHandedOutTopFirstIn320GiBPieces)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        LvaIdBuilderInit();
        (void)LvaMemMediaFdInit();
        std::string why;
        TestMedia media;
        why += JoinMemfd(2, 1, 500 * GiB, &media, false);
        if (!why.empty()) {
            return why;
        }
        uint64_t dataBegin = AlignUp(media.begin, 2 * MiB);
        uint64_t dataEnd = (media.begin + media.size) / (2 * MiB) * (2 * MiB);
        LvaMediaRegion first = {2, 1, 0, 0, 0, 0};
        LvaMediaRegion second = first;
        LvaMediaRegion third = first;
        Want(why, "first", MediaRegionMalloc(&first), 0);
        // The first take is the top LVA_MEDIA_REGION_MAX bytes, ending at the aligned data end.
        Want(why, "first begin", first.begin, dataEnd - LVA_MEDIA_REGION_MAX);
        Want(why, "first end", first.end, dataEnd);
        Want(why, "first fd id", first.fdId, static_cast<uint64_t>(media.fdId));
        // The file offset is measured from the media start, not from the aligned data start.
        Want(why, "first offset", first.offset, first.begin - media.begin);
        Want(why, "second", MediaRegionMalloc(&second), 0);
        // The second take is the whole remainder below the first, from the data start up to the
        // first region's begin.
        Want(why, "second length", second.end - second.begin, first.begin - dataBegin);
        Want(why, "second begin", second.begin, dataBegin);
        Want(why, "third", MediaRegionMalloc(&third), -1);

        // Give the pieces back out of order: they merge into one extent.
        LvaMediaRegion low = {2, 1, dataBegin, dataBegin + 2 * MiB, 0, 0};
        LvaMediaRegion mid = {2, 1, dataBegin + 2 * MiB, dataBegin + 6 * MiB, 0, 0};
        LvaMediaRegion high = {2, 1, dataBegin + 6 * MiB, dataBegin + 10 * MiB, 0, 0};
        Want(why, "free low", MediaRegionFree(&low), 0);
        Want(why, "free high", MediaRegionFree(&high), 0);
        Want(why, "free mid", MediaRegionFree(&mid), 0);
        LvaMediaArea *area = LvaGetMediaRegionTree(2, 1);
        struct rb_node *node = rb_first(&area->extents);
        Want(why, "one extent", node != nullptr && rb_next(node) == nullptr, true);
        auto *extent = rb_entry(node, LvaMediaExtent, tree);
        Want(why, "extent start", extent->start, dataBegin);
        Want(why, "extent length", extent->length, 10 * MiB);
        LogCapture log;
        // [8, 12) MiB overlaps the merged extent's last 2 MiB, so the free is refused. The log
        // reports the 4 MiB length.
        LvaMediaRegion overlap = {2, 1, dataBegin + 8 * MiB, dataBegin + 12 * MiB, 0, 0};
        Want(why, "overlap", MediaRegionFree(&overlap), -1);
        uint64_t total = 0;
        uint64_t free = 0;
        MediaRegionCapInfo(2, 1, &total, &free);
        Want(why, "free bytes", free, 10 * MiB);
        // The total stays the full aligned span whatever is free.
        Want(why, "total", total, dataEnd - dataBegin);
        return why + WantLines(log, {"Areas overlapped failed, length(4194304)."});
    });
}

TEST(LvaMediaTest, WithdrawingNeedsTheWholeDataRangeFree)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        LvaIdBuilderInit();
        (void)LvaMemMediaFdInit();
        std::string why;
        TestMedia media;
        why += JoinMemfd(1, 0, 64 * MiB, &media, false);
        // The withdrawal names the whole joined range. It succeeds only once every byte of the
        // area's data range is free.
        LvaMediaJoin join = {1, 0, media.begin, media.begin + media.size, media.fdId};
        LvaMediaRegion mr = {1, 0, 0, 0, 0, 0};
        Want(why, "take", MediaRegionMalloc(&mr), 0);
        Want(why, "withdraw while taken", MediaRegionExit(&join), -1);
        Want(why, "give back", MediaRegionFree(&mr), 0);
        Want(why, "withdraw", MediaRegionExit(&join), 0);
        Want(why, "area gone", LvaGetMediaRegionTree(1, 0) == nullptr, true);
        // Pairs never joined give no area.
        Want(why, "bad pair", LvaGetMediaRegionTree(3, 0) == nullptr && LvaGetMediaRegionTree(0, 8) == nullptr, true);
        return why;
    });
}

}  // namespace
