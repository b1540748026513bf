#include "common/util/bulk_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

// The VmFlags of the mapping holding addr ("" when not found).
std::string VmFlagsAt(const void *addr)
{
    std::ifstream smaps("/proc/self/smaps");
    auto at = reinterpret_cast<uintptr_t>(addr);
    bool inside = false;
    std::string line;
    while (std::getline(smaps, line)) {
        unsigned long begin = 0;
        unsigned long end = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &begin, &end) == 2 && line.find(':') > line.find(' ')) {
            inside = at >= begin && at < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return "";
}

// The hint lands on the whole huge pages inside a bulk buffer, whatever its
// alignment, and leaves small buffers and the unaligned edges alone.
TEST(BulkPagesTest, AdvisesOnlyAlignedMiddleOfBulkBuffers)
{
    if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) {
        GTEST_SKIP() << "kernel without transparent huge pages";
    }
    constexpr size_t HUGE_PAGE = 2U << 20;
    constexpr size_t SPAN = 16U << 20;
    void *map = mmap(nullptr, SPAN, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto base = (reinterpret_cast<uintptr_t>(map) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    auto *bulk = reinterpret_cast<char *>(base + 4096);  // unaligned start, 5 MiB long
    auto *small = reinterpret_cast<char *>(base + 8 * HUGE_PAGE);
    ryx::common::AdviseBulkPages(bulk, 5U << 20);
    ryx::common::AdviseBulkPages(small, HUGE_PAGE);
    ryx::common::AdviseBulkPages(nullptr, SPAN);
    EXPECT_EQ(VmFlagsAt(bulk).find(" hg"), std::string::npos);
    EXPECT_NE(VmFlagsAt(bulk + HUGE_PAGE).find(" hg"), std::string::npos);
    EXPECT_EQ(VmFlagsAt(bulk + 2 * HUGE_PAGE).find(" hg"), std::string::npos);  // the unaligned tail
    EXPECT_EQ(VmFlagsAt(small).find(" hg"), std::string::npos);
    munmap(map, SPAN);
}

}  // namespace
