// Mapping objects: triples of local objects, mapping them into this process
// and, through the descriptor socket, into a separately started client. The
// socket's abstract name is one per network namespace, so the case runs in a
// namespace of its own.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "memfabric/gtm/spa/lva/lva_hold.h"
#include "memfabric/vexl/rmem/bmobj_map.h"
#include "memfabric/vexl/rmem/bmobj_ns.h"
#include "memfabric/vexl/rmem/bmobj_test_hooks.h"
#include "support/run_process.h"
#include "support/two_node.h"
#include "tests/memfabric/vexl/rmem/bm_local_env.h"

namespace {

using namespace ryx::test;

// Owns the three arrays that BmObj_Map fills for one object. The destructor frees each of them,
// and free of a null pointer does nothing, so a Triples whose map failed or never ran is still
// released without harm. count is the number of triples, and length is the object's total byte
// length.
struct Triples {
    uint32_t *ids = nullptr;
    uint64_t *offsets = nullptr;
    uint32_t *lengths = nullptr;
    uint32_t count = 0;
    uint64_t length = 0;
    ~Triples()
    {
        free(ids);
        free(offsets);
        free(lengths);
    }
};

// Passes the addresses of t's fields, so BmObj_Map writes the id, offset and length arrays and
// both counts straight into t. Each Triples in these tests takes exactly one map.
int Map(const BmInnerId &id, Triples *t)
{
    return BmObj_Map(&id, &t->ids, &t->count, &t->length, &t->offsets, &t->lengths);
}

// Mappings of shared anonymous memory and of the pool file in this process.
int SharedMappings()
{
    // Counts the lines of /proc/self/maps that name /dev/zero, which is how Linux shows shared
    // anonymous mappings, or the pool file. The test takes this count before and after a refused
    // SysFileMap, so any range that the refused map left mapped shows up as a higher count.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int n = 0;
    while (std::getline(maps, line)) {
        // A line that names both strings still counts once.
        n += line.find("/dev/zero") != std::string::npos || line.find(LVA_POOL_FILE_NAME) != std::string::npos ? 1 : 0;
    }
    return n;
}

TEST(BmMapTest, TriplesMapHereAndInAClientProcess)
{
    RYX_TWO_NODE_CASE();
    OnBmNode(false, [] {
        std::string why;
        // The descriptor table is set up before any map, because the ids in the triples are
        // descriptor ids that are looked up in it (see BmObj_FdTableGetFd below).
        Want(why, "fd table", BmObj_FdTableInit(), 0);
        BmInnerId one{};
        // A 4 MiB object is expected to come back as one triple: id 0, its first slice's address
        // measured from the pool start, and 4194304 bytes (4 MiB).
        Want(why, "alloc 4M", BmObj_Alloc("default", 4 * MiB, 0, 0, &one), 0);
        Triples t1;
        Want(why, "map 4M", Map(one, &t1), 0);
        Want(why, "one triple", t1.count, 1U);
        // The arrays are indexed only when exactly one triple came back, so a wrong count is
        // reported without reading past the arrays.
        if (t1.count == 1) {
            Want(why, "id", t1.ids[0], 0U);
            Want(why, "offset", t1.offsets[0], one.firstSlice.localAddr - PoolBegin());
            Want(why, "length", t1.lengths[0], 4194304U);
        }

        // 5,000,000 bytes is more than 4 MiB (4,194,304), and the test expects this object to map
        // as four triples.
        constexpr uint64_t LEN = 5000000;
        BmInnerId id{};
        Want(why, "alloc", BmObj_Alloc("default", LEN, 0, 0, &id), 0);
        // Pattern seed 9 is also passed to the client as its third argument, so both processes
        // check against the same bytes.
        std::vector<uint8_t> ref = Pattern(LEN, 9);
        Want(why, "write", BmObj_Write(&id, 0, LEN, ref.data(), 0), 0);
        Triples t;
        Want(why, "map", Map(id, &t), 0);
        Want(why, "four triples", t.count, 4U);
        Want(why, "object length", t.length, LEN);
        // Stops here if any earlier check failed, because the steps below index t's arrays by
        // t.count.
        if (!why.empty()) {
            return why;
        }
        void *base = nullptr;
        // Maps all of t's triples into one address range at base. It is compared byte for byte
        // with what was written through BmObj_Write.
        Want(why, "sys map", BmObj_SysFileMap(t.length, t.count, t.offsets, t.lengths, t.ids, 0, 0, &base), 0);
        uint64_t page = static_cast<uint64_t>(getpagesize());
        // Rounds the length up to whole pages for munmap. With 4096-byte pages, 5,000,000 bytes
        // becomes 1221 pages, which is 5,001,216 bytes.
        uint64_t size = (LEN + page - 1) / page * page;
        if (base != nullptr) {
            Want(why, "mapped bytes", memcmp(base, ref.data(), LEN), 0);
            munmap(base, size);
        }

        // A separately started process maps the same triples.
        std::vector<std::string> argv{BM_MAP_CLIENT, std::to_string(LEN), "9", "4194400"};
        // Each triple is passed to the client as "id:offset:length". The client also gets LEN,
        // seed 9 and offset 4194400, which is past the first 4 MiB and is the byte read back
        // below.
        for (uint32_t i = 0; i < t.count; ++i) {
            argv.push_back(std::to_string(t.ids[i]) + ":" + std::to_string(t.offsets[i]) + ":" +
                           std::to_string(t.lengths[i]));
        }
        // The client runs with only a minimal PATH in its environment. Its whole standard output
        // must be "OK\n".
        auto run = RunProcess(argv, {"PATH=/usr/bin:/bin"});
        Want(why, "client", run.out, std::string("OK\n"));
        uint8_t poked = 0;
        // Reads the byte through the object itself. 0x5A there shows that the client's write
        // reached the pages this process owns.
        Want(why, "read poke", BmObj_Read(&id, 4194400, 1, &poked, 0), 0);
        Want(why, "poked", poked, static_cast<uint8_t>(0x5A));

        // Bad descriptor ids leave nothing of the range mapped.
        int before = SharedMappings();
        // Each bad id replaces the third triple's id. Both values must be refused with -1 and must
        // leave the mapping count as it was, so the ranges already mapped for the first two
        // triples are undone.
        for (uint32_t bad : {1024U, 7U}) {
            // A new capture for each attempt means the logged line is checked against this attempt
            // only.
            LogCapture log;
            uint32_t ids[4] = {t.ids[0], t.ids[1], bad, t.ids[3]};
            void *none = nullptr;
            Want(why, "bad id " + std::to_string(bad),
                 BmObj_SysFileMap(t.length, t.count, t.offsets, t.lengths, ids, 0, 0, &none), -1);
            Want(why, "bad id line", LogHas(log, "Bm get fd failed, fdId(" + std::to_string(bad) + ")."), true);
            Want(why, "nothing left", SharedMappings(), before);
        }
        int fd = 0;
        // Id 1024 is refused by the table, and the output descriptor is set to -1 instead of being
        // left as it was.
        Want(why, "fd 1024", BmObj_FdTableGetFd(1024, &fd), -1);
        Want(why, "fd 1024 out", fd, -1);
        LogCapture log;
        void *none = nullptr;
        // A total length of 0 is refused even though the triples are valid, and the size is
        // logged.
        Want(why, "length 0", BmObj_SysFileMap(0, t.count, t.offsets, t.lengths, t.ids, 0, 0, &none), -1);
        Want(why, "length 0 line", LogHas(log, "Bm sys file mmap size(0)."), true);
        Want(why, "free", BmObj_Free(&id, 0), 0);
        Triples gone;
        // Once the object is freed, mapping its id fails with -79998, the same code the server
        // tests get for a freed id.
        Want(why, "freed id", Map(id, &gone), -79998);
        return why;
    });
}

// Uses the same "id:offset:length" triple format as the first test, with the client in "hold" mode
// and seed as the pattern the holder checks its bytes against.
std::vector<std::string> HolderArgs(const Triples &t, uint64_t seed)
{
    std::vector<std::string> argv{BM_MAP_CLIENT, "hold", std::to_string(t.length), std::to_string(seed), "0"};
    for (uint32_t i = 0; i < t.count; ++i) {
        argv.push_back(std::to_string(t.ids[i]) + ":" + std::to_string(t.offsets[i]) + ":" +
                       std::to_string(t.lengths[i]));
    }
    return argv;
}

// Sends one command line and waits for one answer line, with 20000 as the wait limit. A write
// failure or a timeout returns "no answer", which never matches an expected reply, so the check
// fails.
std::string Ask(ChildProcess &holder, const std::string &command)
{
    std::string line;
    if (!holder.WriteLine(command) || !holder.WaitLine("", 20000, &line)) {
        return "no answer";
    }
    return line;
}

// A process keeps a busy object mapped past its namespace's destroy; the next
// namespace then fills the pool. The holder must keep the freed object's
// bytes and its writes must not reach the new objects; once it ended, the
// held block serves allocations again.
TEST(BmMapTest, AMappingOutlivingItsObjectNeverSharesPagesWithTheNext)
{
    RYX_TWO_NODE_CASE();
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        // A 64 MiB pool means the next namespace runs out after a few 4 MiB objects, which the
        // fill loop below depends on.
        std::string why = StartBmFabric(false, 64 * MiB);
        if (!why.empty()) {
            return why;
        }
        constexpr uint64_t LEN = 4 * MiB;
        // Flag 0x10 is passed as the allocation's third argument for the object the holder keeps
        // mapped.
        constexpr uint32_t BUSY = 0x10;
        Want(why, "fd table", BmObj_FdTableInit(), 0);
        Want(why, "held namespace", BmObj_CreateNS("held"), 0);
        BmInnerId id{};
        Want(why, "alloc", BmObj_Alloc("held", LEN, BUSY, 0, &id), 0);
        Want(why, "write", BmObj_Write(&id, 0, LEN, Pattern(LEN, 3).data(), 0), 0);
        Triples t;
        Want(why, "map", Map(id, &t), 0);
        if (!why.empty()) {
            return why;
        }
        ChildProcess holder;
        // The namespace is destroyed only after the holder has printed MAPPED, so its mapping
        // exists before the object goes.
        if (!holder.Launch(HolderArgs(t, 3), true) || !holder.WaitLine("MAPPED", 20000)) {
            return std::string("holder did not map\n");
        }

        // A zero destroy delay makes the namespace go at once.
        BmObjSetNsDestroyDelayForTest(0);
        Want(why, "destroy", BmObj_DestroyNS("held"), 0);
        uint32_t left = 0;
        // Polls until the count query for "held" fails, which means the namespace is gone.
        Want(why, "namespace gone", Eventually([&] { return BmMetaNsObjectCount("held", &left) != 0; }), true);
        // The held-back byte count must cover at least the whole 4 MiB object, which means its
        // block was not returned to the pool.
        Want(why, "held back", LvaHeldBytes() >= LEN, true);

        Want(why, "next namespace", BmObj_CreateNS("next"), 0);
        std::vector<BmInnerId> next;
        const std::vector<uint8_t> theirs = Pattern(LEN, 5);
        // Allocates 4 MiB objects until an allocation fails, with 64 as the limit, and writes each
        // one with seed 5.
        for (BmInnerId one{}; next.size() < 64 && BmObj_Alloc("next", LEN, 0, 0, &one) == 0;) {
            Want(why, "write next", BmObj_Write(&one, 0, LEN, theirs.data(), 0), 0);
            next.push_back(one);
        }
        // A 64 MiB pool cannot hold 64 objects of 4 MiB, so a count below 64 shows the pool was
        // filled, and more than one shows the namespace did get space.
        Want(why, "pool filled", next.size() > 1 && next.size() < 64, true);
        // The holder writes through its mapping and then confirms it still sees the bytes it
        // expects.
        Want(why, "holder write", Ask(holder, "write"), std::string("WROTE"));
        Want(why, "holder sees its own bytes", Ask(holder, "check"), std::string("KEPT"));
        std::vector<uint8_t> got(LEN);
        // Each of the next objects must still hold exactly the seed-5 bytes, so the holder's write
        // reached none of their pages.
        for (size_t i = 0; i < next.size(); ++i) {
            Want(why, "read next " + std::to_string(i), BmObj_Read(&next[i], 0, LEN, got.data(), 0), 0);
            Want(why, "next " + std::to_string(i) + " untouched", got == theirs, true);
        }

        // The held block serves allocations again only after the holder has been killed, and then
        // the held byte count drops to zero.
        holder.Kill(SIGKILL);
        BmInnerId after{};
        Want(why, "alloc after the holder ended", BmObj_Alloc("next", LEN, 0, 0, &after), 0);
        Want(why, "nothing held", LvaHeldBytes(), 0ULL);
        return why;
    });
}

}  // namespace
