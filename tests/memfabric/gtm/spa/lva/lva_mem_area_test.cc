// The memory-area registry: address lookups with the end included, the
// 256-area limit, overlap refusal, registration records and notifications.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lva_test_util.h"
#include "support/fresh_process.h"
#include "support/log_capture.h"
#include "tests/memfabric/common/mf_config_test_util.h"

namespace {

using namespace ryx::test;

TEST(LvaMemAreaTest, PoolAreaLookupsIncludeTheEndAndTranslateToTheFile)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        std::string why;
        Want(why, "init", StartPool(50 * GiB), 0);
        uint64_t begin = PoolBegin();
        uint64_t dataStart = 0;
        uint64_t dataEnd = 0;
        Want(why, "data range", LvaMemAreaGetDataAddr(begin + GiB, &dataStart, &dataEnd), 0);
        uint64_t mediaBegin = AlignUp(begin, 2 * MiB);
        uint64_t mediaEnd = (begin + 50 * GiB) / (2 * MiB) * (2 * MiB);
        // The data start is the 2 MiB-aligned media start rounded up to 256 KiB, plus another 256
        // KiB.
        Want(why, "data start", dataStart, AlignUp(mediaBegin, 256 * KiB) + 256 * KiB);
        Want(why, "data end", dataEnd, mediaEnd);
        // The media start, the last header byte and the media end itself all pass the check, so
        // lookups include the end.
        for (uint64_t p : {mediaBegin, dataStart - 1, mediaEnd}) {
            Want(why, "valid " + std::to_string(p - begin), LvaCheckAddrValid(p), 0);
        }
        uint64_t fdId = 9;
        uint64_t offset = 0;
        Want(why, "mmap info", LvaTransLocalToMmapInfo(dataStart + 12345, &fdId, &offset), 0);
        Want(why, "fd id", fdId, 0ULL);
        // The mmap offset is measured from the pool begin.
        Want(why, "offset", offset, dataStart + 12345 - begin);
        uint32_t id = 9;
        Want(why, "rdma", LvaTransLocalToRdma(dataStart + 7, &id, &offset), 0);
        Want(why, "rdma id", id, 0U);
        // The RDMA offset is measured from the data start: 7 bytes in gives offset 7 under area id
        // 0.
        Want(why, "rdma offset", offset, 7ULL);
        uint64_t addr = 0;
        Want(why, "by id", LvaMemAreaDataTransOffsetToAddr(0, 7, &addr), 0);
        Want(why, "by id addr", addr, dataStart + 7);
        Want(why, "by id mmap", LvaMemAreaTransOffsetToMmap(0, 7, &fdId, &offset), 0);
        Want(why, "by id offset", offset, dataStart + 7 - begin);

        LogCapture log;
        // One byte past the end fails. So does id 5, which no area holds.
        Want(why, "past end", LvaCheckAddrValid(mediaEnd + 1), -1);
        Want(why, "unused id", LvaMemAreaTransOffsetToAddr(5, 0, &addr), -1);
        return why + WantLines(log, {"Lva mem find area failed.", "Lva mem find area failed, id(5)."});
    });
}

// One entry per notification, each holding the (address, length) pairs it reported.
std::vector<std::vector<std::pair<uint64_t, uint64_t>>> gNotified;

int Notify(LvaRegMemInfo *info)
{
    std::vector<std::pair<uint64_t, uint64_t>> entries;
    for (uint32_t i = 0; i < info->count; ++i) {
        entries.emplace_back(info->addr[i], info->len[i]);
    }
    gNotified.push_back(entries);
    return 0;
}

LvaMemAreaDesc Synthetic(uint64_t i)
{
    uint64_t begin = 0x100000000000ULL + i * 64 * MiB;
    // Areas lie 64 MiB apart and are 32 MiB long, with data starting 512 KiB in, so they never
    // overlap. Numa alternates as i % 2.
    return {i % 2, begin, begin + 32 * MiB, 0, 0, begin + 512 * KiB, begin + 32 * MiB, 0, 0};
}

TEST(LvaMemAreaTest, TwoHundredFiftySixAreasAtMostEachNotifiedOnce)
{
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        LvaIdBuilderInit();
        std::string why;
        Want(why, "init", LvaMemAreaInit(), 0);
        for (uint64_t i = 0; i < 10; ++i) {
            LvaMemAreaDesc desc = Synthetic(i);
            Want(why, "add " + std::to_string(i), LvaMemAreaAdd(&desc), 0);
        }
        // Installed after the first ten adds, so only areas 10 to 255 notify: 246 calls in all.
        LvaSetRegMemInfoNotifyFp(Notify);
        {
            LogCapture log;
            LvaMemAreaDesc overlap = Synthetic(3);
            // Shifted by 16 MiB, this overlaps the second half of area 3. It takes numa 1 from 3 %
            // 2.
            overlap.begin += 16 * MiB;
            overlap.end += 16 * MiB;
            Want(why, "overlap", LvaMemAreaAdd(&overlap), -1);
            why += WantLines(log, {"Areas overlapped failed.", "Lva mem area add failed, numaId(1)."});
        }
        for (uint64_t i = 10; i < LVA_MEM_AREA_MAX; ++i) {
            LvaMemAreaDesc desc = Synthetic(i);
            Want(why, "add " + std::to_string(i), LvaMemAreaAdd(&desc), 0);
        }
        {
            LogCapture log;
            // Area 300 overlaps nothing, but all 256 ids are in use, so the id builder refuses it.
            LvaMemAreaDesc extra = Synthetic(300);
            Want(why, "257th", LvaMemAreaAdd(&extra), -1);
            why += WantLines(log, {"Lva id builder malloc failed, ret(-1).", "Lva mem area add failed, numaId(0)."});
        }
        Want(why, "notifications", gNotified.size(), static_cast<size_t>(LVA_MEM_AREA_MAX - 10));
        for (size_t k = 0; k < gNotified.size(); ++k) {
            LvaMemAreaDesc desc = Synthetic(10 + k);
            Want(why, "notification " + std::to_string(k),
                 gNotified[k].size() == 1 && gNotified[k][0].first == desc.dataStart &&
                     gNotified[k][0].second == desc.dataEnd - desc.dataStart,
                 true);
        }
        LvaRegMemInfo info;
        Want(why, "reg info", LvaGetRegMemInfo(&info), 0);
        Want(why, "reg count", info.count, LVA_MEM_AREA_MAX);
        // The refused overlap gave its id back to the tail: ids and areas no
        // longer match one to one, but the record still runs in id order.
        for (uint32_t i = 0; i < info.count; ++i) {
            uint64_t addr = 0;
            if (LvaMemAreaDataTransOffsetToAddr(i, 0, &addr) != 0 || info.addr[i] != addr ||
                info.len[i] != 32 * MiB - 512 * KiB) {
                return why + "reg entry " + std::to_string(i) + " out of id order\n";
            }
        }
        uint64_t lastAddr = 0;
        // Id 10 went back to the tail after the refused overlap. Area 10 took id 11 and so on, so
        // id 10 ended up with area 255.
        Want(why, "reused id", LvaMemAreaDataTransOffsetToAddr(10, 0, &lastAddr), 0);
        Want(why, "reused id area", lastAddr, Synthetic(LVA_MEM_AREA_MAX - 1).dataStart);
        uint32_t numa = 9;
        Want(why, "numa", LvaMemAreaGetNumaId(Synthetic(7).begin + 5, &numa), 0);
        // Area 7 has numa 7 % 2 = 1.
        Want(why, "numa id", numa, 1U);
        Want(why, "null", LvaMemAreaAdd(nullptr), -1);
        return why;
    });
}

}  // namespace
