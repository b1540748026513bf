// BM_MapSec and BM_Unmap: the map request, the reserved range, the segments
// mapped over it, and the tree of recorded ranges.
#include "memfabric/client/src/rmem/bm_client_map.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

#include "memfabric/client/src/rmem/bm_client_fd_table.h"
#include "memfabric/client/src/rmem/bm_client_log.h"
#include "memfabric/client/src/rmem/bm_client_req.h"
#include "memfabric/platform/communication/trans_ipc_msg.h"
#include "memfabric/utils/algs/mf_base64.h"

namespace {

// Maps a big-memory object into this process. MapObject sends the map request and MapReply checks
// the reply. FileMapBySize reserves one anonymous range of the object's total length, and
// MapSegments lays each named file segment over it in order with MAP_FIXED. BM_MapSec records the
// range and its segments in a global AVL tree, keyed by start address and guarded by a spinlock;
// BM_Unmap takes the item out, unmaps it and sends the segments back in a one-way unmap report.
// The tree's owner pid tells a forked child apart from the process that mapped the ranges.
// BmInitMapTree must run before any item can be stored.
constexpr uint32_t MAP_OPCODE = 9;
// Offsets count from the start of the message, so request and reply bodies begin right behind the
// 164-byte head.
constexpr uint32_t REQ_ID_AT = 164;
constexpr uint32_t REQ_NS_AT = 208;
constexpr uint32_t REQ_TOKEN_AT = 272;
constexpr uint32_t RSP_RESULT_AT = 164;
constexpr uint32_t RSP_TOTAL_AT = 172;
constexpr uint32_t RSP_COUNT_AT = 180;
// Segments start at 188, but the shortest accepted reply is 192 bytes, so even a reply with no
// segments has 4 bytes past the count.
constexpr uint32_t RSP_SEGS_AT = 188;
// Returned when the local mapping fails, when an insert fails, and when an address is not found in
// the tree.
constexpr int MAP_FAILED_CODE = -79996;

// Filled by memcpy from the reply; its natural layout of 8 + 4 + 4 bytes has no padding, which the
// assert checks against the wire size.
struct MapSegment {
    uint64_t offset;
    uint32_t length;
    uint32_t fdId;
};
static_assert(sizeof(MapSegment) == BM_MAP_SEG_LEN, "map reply segment");

// The tree is told the offsets of node and start when it is created, and finds each item by its
// start address.
struct BmMapItem {
    AvlNode node;
    uintptr_t start;
    // This is the unrounded total from the reply; it is rounded to whole pages again when the
    // range is unmapped.
    uint64_t length;
    uint8_t *segments;  // as the map reply named them, for the unmap report
    uint32_t segmentCount;
};

// Process-wide state. Every read or change of tree, created and count happens under lock; owner is
// written under the lock but compared outside it.
struct MapTree {
    AvlTree tree{};
    bool created = false;
    // Counts items inserted minus items taken; it is reset when the tree is created or destroyed.
    uint64_t count = 0;
    pid_t owner = 0;  // a forked child inherits the items, not their ranges
    pthread_spinlock_t lock;
    // The lock is initialized during static initialization, so the guard works even before
    // BmInitMapTree runs.
    MapTree() { (void)pthread_spin_init(&lock, PTHREAD_PROCESS_PRIVATE); }
};
MapTree gMapTree;

// Holds gMapTree.lock for its scope; copying is deleted so the unlock runs exactly once.
class SpinGuard {
public:
    SpinGuard() { (void)pthread_spin_lock(&gMapTree.lock); }
    ~SpinGuard() { (void)pthread_spin_unlock(&gMapTree.lock); }
    SpinGuard(const SpinGuard &) = delete;
    SpinGuard &operator=(const SpinGuard &) = delete;
};

// Three-way comparison of a searched start address against an item's start. It is used by every
// find and insert, and equal starts count as the same item.
int CompareStart(const void *key, const void *element)
{
    uintptr_t a = *static_cast<const uintptr_t *>(key);
    uintptr_t b = static_cast<const BmMapItem *>(element)->start;
    return a < b ? -1 : (a > b ? 1 : 0);
}

uint64_t PageSize()
{
    // sysconf returns -1 on failure; 0 is passed on so callers can refuse to map.
    long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<uint64_t>(page) : 0;
}

uint64_t RoundToPages(uint64_t length)
{
    uint64_t page = PageSize();
    // Returns 0 when the page size is unknown or when rounding up would overflow, and callers
    // treat 0 as failure.
    if (page == 0 || length > UINT64_MAX - (page - 1)) {
        return 0;
    }
    // With 4096-byte pages, 5000 becomes (5000 + 4095) / 4096 * 4096 = 8192, while 0 stays 0.
    return (length + page - 1) / page * page;
}

template <typename T>
T ReadAt(const uint8_t *buffer, uint32_t at)
{
    // Goes through memcpy because the offsets need not be aligned for T; for example, a uint64_t
    // is read at 172.
    T value;
    (void)memcpy(&value, buffer + at, sizeof(value));
    return value;
}

// Atomic so a test can set or clear it while other threads map; it is loaded once per map call.
std::atomic<BmClientMapReplyHook> gMapReplyHook{nullptr};

bool OwnTree()
{
    // Compares the pid that BmInitMapTree recorded with the caller's; in a forked child the two
    // differ.
    return gMapTree.owner == getpid();
}

// Tells the fabric that the segments a map reply under this process's key
// gave it are no longer mapped here; one-way.
void ReportUnmapped(const uint8_t *segments, uint32_t count)
{
    uint64_t key = BmClientHolderKey();
    // Nothing is sent without a holder key or for a zero count. Nothing is sent either for a count
    // whose message size REGIONS_AT + count × REGION_LEN would not fit in 32 bits.
    if (key == 0 || count == 0 || count > (UINT32_MAX - MF_IPC_UNMAP_REGIONS_AT) / MF_IPC_UNMAP_REGION_LEN) {
        return;
    }
    // The regions are the reply's segment records, copied as they are behind the count field.
    uint32_t size = MF_IPC_UNMAP_REGIONS_AT + count * MF_IPC_UNMAP_REGION_LEN;
    // Zeroed, so head fields that are not set below go out as 0.
    auto *req = static_cast<uint8_t *>(calloc(1, size));
    if (req == nullptr) {
        MC_LOG("Memclient unmap report: alloc memory failed.");
        return;
    }
    MfIpcMsgHead head{};
    head.module = MF_IPC_MODULE_BMOBJ;
    head.opcode = MF_IPC_OP_UNMAP;
    head.holderKey = key;
    head.totalLen = size;
    (void)memcpy(req, &head, sizeof(head));
    (void)memcpy(req + MF_IPC_UNMAP_COUNT_AT, &count, sizeof(count));
    (void)memcpy(req + MF_IPC_UNMAP_REGIONS_AT, segments, static_cast<size_t>(count) * BM_MAP_SEG_LEN);
    // One-way send to the local node; a failure is only logged, and the caller carries on.
    int ret = ClientSendIpcMsg(static_cast<uint32_t>(ClientProcessIpcGetNodeIdLocal()), req, size);
    if (ret != 0) {
        MC_LOG("Memclient unmap report failed(%d).", ret);
    }
    free(req);
}

// Maps one segment at base + mapped with protection prot, with the
// descriptor held under the table's read lock until its mmap is done. 0 or -1.
int MapOneSegment(char *base, uint64_t mapped, uint64_t total, const MapSegment &seg, int prot, bool *cut)
{
    // The read lock stops the table from changing the descriptor between the lookup and the mmap;
    // every exit releases it.
    BmClientFdTableReadLock();
    int32_t fd = -1;
    (void)BM_ClientFdTableGetFd(seg.fdId, &fd);
    // fd starts at -1, so a lookup that sets nothing fails here.
    if (fd < 0) {
        BmClientFdTableReadUnlock();
        MC_LOG("Memclient get fd failed, fdId = %u .", seg.fdId);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        BmClientFdTableReadUnlock();
        MC_LOG("Memclient get shm stat failed, fdId = %d.", static_cast<int>(seg.fdId));
        return -1;
    }
    auto fileSize = static_cast<uint64_t>(st.st_size);
    // Written so that nothing can overflow: the offset must lie inside the file and the length
    // inside what remains. For example, a 4096-byte file allows offset 1024 with a length of up to
    // 3072.
    if (seg.offset > fileSize || seg.length > fileSize - seg.offset) {
        BmClientFdTableReadUnlock();
        MC_LOG("Memclient mmap check offet(%lu) + len(%lu)  over shmsize(%lu).", static_cast<unsigned long>(seg.offset),
               static_cast<unsigned long>(seg.length), static_cast<unsigned long>(fileSize));
        return -1;
    }
    *cut = mapped + seg.length > total;
    uint64_t mapLen = *cut ? total - mapped : seg.length;
    // MAP_FIXED replaces that part of the reserved anonymous range with the file's shared pages.
    void *got = mmap(base + mapped, mapLen, prot, MAP_SHARED | MAP_FIXED, fd, static_cast<off_t>(seg.offset));
    // Saved before the unlock, which could change errno.
    int err = errno;
    BmClientFdTableReadUnlock();
    if (got == MAP_FAILED) {
        MC_LOG(*cut ? "Memclient mmap2: len(%lu) mapedSize(%lu) size(%lu) failed(%s)."
                    : "Memclient mmap1: len(%lu) mapedSize(%lu) size(%lu) failed(%s).",
               static_cast<unsigned long>(mapLen), static_cast<unsigned long>(mapped),
               static_cast<unsigned long>(total), strerror(err));
        return -1;
    }
    return 0;
}

// Maps the segments one behind the other. Succeeds only when they cover
// the whole object: an uncovered tail would stay anonymous memory, and what
// a task wrote there would never reach the object.
int MapSegments(char *base, uint64_t total, uint64_t count, const uint8_t *segs, int prot)
{
    uint64_t page = PageSize();
    uint64_t mapped = 0;
    // Stops once total is covered; any further segments are left unread.
    for (uint64_t i = 0; i < count && mapped < total; ++i) {
        MapSegment seg;
        (void)memcpy(&seg, segs + BM_MAP_SEG_LEN * i, sizeof(seg));
        bool cut = false;
        if (MapOneSegment(base, mapped, total, seg, prot, &cut) != 0) {
            return -1;
        }
        // A cut segment ends exactly at total, so the whole object is covered.
        if (cut) {
            return 0;
        }
        mapped += seg.length;
        // Each boundary between segments must fall on a page, because the next mmap is placed at
        // base + mapped with MAP_FIXED. A 5000-byte first segment followed by another fails, while
        // an 8192-byte one passes.
        if (i + 1 < count && mapped < total && (page == 0 || mapped % page != 0)) {
            MC_LOG("Memclient mmap:check page:4K failed mapedSize(%lu).", static_cast<unsigned long>(mapped));
            return -1;
        }
    }
    // For example, total 10000 with a single 8192-byte segment gives 8192 < 10000, so -1.
    return mapped >= total ? 0 : -1;
}

// Steps after the reply arrived: its checks, the range and the segments.
int MapReply(const uint8_t *rsp, uint64_t rspLen, int prot, void **address, uint64_t *length)
{
    // Below 192 bytes, the result, total and count fields between 164 and 188 cannot all be read.
    if (rspLen < BM_MAP_RSP_MIN_LEN) {
        MC_LOG("Memclient mmap:check len fail, real(%u) need(%u).", static_cast<unsigned>(rspLen), BM_MAP_RSP_MIN_LEN);
        return -1;
    }
    auto result = ReadAt<int32_t>(rsp, RSP_RESULT_AT);
    if (result != 0) {
        MC_LOG("Memclient mmap:server response result failed(%d).", result);
        // A failure on the fabric's side reaches the caller as the fabric's own code, not as
        // MAP_FAILED_CODE.
        return result;
    }
    auto total = ReadAt<uint64_t>(rsp, RSP_TOTAL_AT);
    auto count = ReadAt<uint64_t>(rsp, RSP_COUNT_AT);
    // The fabric's default reply has room for 10 segments; a count above
    // that would read past it.
    bool sized = count == (rspLen - BM_MAP_RSP_MIN_LEN) / BM_MAP_SEG_LEN;
    // Either check is enough. sized takes 192 + 16 × count bytes, allowing up to 15 extra bytes
    // from the division, so 240 or 250 bytes with count 3 pass. defaultReply takes a reply of 352
    // to 367 bytes with a count of up to 10, so 352 bytes with count 4 pass.
    bool defaultReply = rspLen >= BM_MAP_RSP_DEFAULT_LEN && rspLen < BM_MAP_RSP_DEFAULT_LEN + BM_MAP_SEG_LEN &&
                        count <= BM_MAP_RSP_DEFAULT_SEGS;
    if (!sized && !defaultReply) {
        MC_LOG("Memclient mmap:check len fail, real(%u) num(%u).", static_cast<unsigned>(rspLen),
               static_cast<unsigned>(count));
        return -1;
    }
    void *base = nullptr;
    // The whole range is reserved first, so the segments land at consecutive addresses of one
    // block.
    int ret = FileMapBySize(total, &base);
    if (ret != 0) {
        MC_LOG("Memclient mmap:map failed(%d).", ret);
    } else if (count == 0 || MapSegments(static_cast<char *>(base), total, count, rsp + RSP_SEGS_AT, prot) != 0) {
        (void)munmap(base, RoundToPages(total));
        // A reply with no segments counts as failure. The munmap of the rounded total also removes
        // any segments already laid over the range.
        ret = -1;
    } else if (madvise(base, RoundToPages(total), MADV_DONTFORK) != 0) {
        // A forked child must not keep pages the fabric counts as this
        // process's alone: they could go to another object once it ends.
        MC_LOG("Memclient mmap:keeping the range from children failed(%s).", strerror(errno));
        (void)munmap(base, RoundToPages(total));
        ret = -1;
    }
    if (ret != 0) {
        // Every local failure after the fabric reported success collapses into MAP_FAILED_CODE.
        MC_LOG("Memclient mmap:call system map failed(%d).", -1);
        return MAP_FAILED_CODE;
    }
    *address = base;
    *length = total;
    return 0;
}

// Read-only when asked for reading without writing; any other protection
// maps shared read-write, as callers have always had it.
int SegmentProt(uint32_t prot)
{
    // PROT_READ gives read-only; PROT_READ | PROT_WRITE, PROT_WRITE alone and 0 all give
    // read-write.
    bool readOnly = (prot & PROT_READ) != 0 && (prot & PROT_WRITE) == 0;
    return readOnly ? PROT_READ : PROT_READ | PROT_WRITE;
}

}  // namespace

extern "C" int FileMapBySize(uint64_t length, void **address)
{
    uint64_t page = PageSize();
    if (page == 0) {
        MC_LOG("Memclient mmap page size(%lu).", static_cast<unsigned long>(page));
        return -1;
    }
    // For example, a length of 5000 reserves 8192 bytes with 4096-byte pages, while a length of 0
    // rounds to 0 and is refused.
    uint64_t size = RoundToPages(length);
    if (size == 0) {
        MC_LOG("Memclient mmap size(%lu).", static_cast<unsigned long>(size));
        return -1;
    }
    // A shared read-write placeholder that MapSegments later replaces, piece by piece, with file
    // mappings.
    void *base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        MC_LOG("Memclient mmap size(%lu):call system mmap virtual failed error=(%s).", static_cast<unsigned long>(size),
               strerror(errno));
        return -1;
    }
    // An address off a page boundary is rejected before any segment is placed on it.
    if (reinterpret_cast<uintptr_t>(base) % page != 0) {
        MC_LOG("Memclient mmap:check page:4K failed mapedSize(%llu).", static_cast<unsigned long long>(size));
        (void)munmap(base, size);
        return -1;
    }
    *address = base;
    return 0;
}

namespace {

// The segments of a reply whose result is 0, as far as its length holds them.
uint32_t ReplySegments(const uint8_t *rsp, uint64_t rspLen)
{
    // A missing or failed reply yields 0 segments, so nothing is reported for it.
    if (rsp == nullptr || rspLen < BM_MAP_RSP_MIN_LEN || ReadAt<int32_t>(rsp, RSP_RESULT_AT) != 0) {
        return 0;
    }
    auto count = ReadAt<uint64_t>(rsp, RSP_COUNT_AT);
    // Room is counted from byte 188, not 192. A 352-byte reply leaves room for (352 - 188) / 16 =
    // 10 segments, so a count of 4 yields 4 and a count of 20 yields 10.
    uint64_t room = (rspLen - RSP_SEGS_AT) / BM_MAP_SEG_LEN;
    return static_cast<uint32_t>(std::min<uint64_t>(std::min<uint64_t>(count, room), UINT32_MAX));
}

// counted: the request carries this process's key, so the fabric counts
// the reply's blocks as mapped here until the unmap report; *segments (the
// caller frees it) then names them.
int MapObject(const BmInfo *handle, int prot, bool counted, void **address, uint64_t *length, uint8_t **segments,
              uint32_t *segmentCount)
{
    if (handle == nullptr || address == nullptr || length == nullptr) {
        MC_LOG("Memclient invalid param.");
        return -9999;
    }
    int ret = BmInfoCheck(handle, "map_bminfo");
    if (ret != 0) {
        return ret;
    }
    // calloc leaves unwritten fields zero, including the pad behind the token.
    auto *req = static_cast<uint8_t *>(calloc(1, BM_MAP_REQ_LEN));
    if (req == nullptr) {
        MC_LOG("Memclient mmap: alloc context failed.");
        return -1;
    }
    BmIpcInitContext(req, MAP_OPCODE, BM_MAP_REQ_LEN);
    // With counted false, the head's holderKey stays 0, and a zero key also makes count 0 below,
    // so nothing is ever reported for this reply.
    uint64_t key = counted ? BmClientHolderKey() : 0;
    (void)memcpy(req + offsetof(MfIpcMsgHead, holderKey), &key, sizeof(key));
    // The id is written as raw bytes at 164, followed by the namespace at 208 and the token at
    // 272.
    MfBase64DecodeUuid(handle->bmId, req + REQ_ID_AT);
    if (BM_PasterNsAndSecId(handle->nsName, handle->token, reinterpret_cast<char *>(req + REQ_NS_AT),
                            req + REQ_TOKEN_AT, "map") != 0) {
        free(req);
        return -9999;
    }
    void *rsp = nullptr;
    uint64_t rspLen = 0;
    // On success the send call hands back rsp, and every path below frees it.
    ret =
        ClientSendIpcMsgEx(static_cast<uint32_t>(ClientProcessIpcGetNodeIdLocal()), req, BM_MAP_REQ_LEN, &rsp, &rspLen);
    free(req);
    if (ret != 0) {
        MC_LOG("Memclient mmap:process msg failed(%d).", ret);
        return ret;
    }
    // Runs after the fabric has sent its reply but before anything is mapped, so a test can act in
    // that window.
    BmClientMapReplyHook hook = gMapReplyHook.load();
    if (hook != nullptr) {
        hook();
    }
    const auto *reply = static_cast<const uint8_t *>(rsp);
    // Taken before MapReply, so a failed mapping can still report the segments the fabric named.
    uint32_t count = key != 0 ? ReplySegments(reply, rspLen) : 0;
    ret = MapReply(reply, rspLen, prot, address, length);
    // A null segments means the caller keeps no list (BM_MapInner), so the reply's segments are
    // reported at once; with counted false the count is 0 and nothing is sent.
    if (ret != 0 || segments == nullptr) {
        // Nothing of it stays mapped here.
        ReportUnmapped(reply + RSP_SEGS_AT, count);
        free(rsp);
        return ret;
    }
    *segments = nullptr;
    *segmentCount = 0;
    // A count of 0 leaves *segments null, and the mapping still stands.
    if (count != 0) {
        *segments = static_cast<uint8_t *>(malloc(static_cast<size_t>(count) * BM_MAP_SEG_LEN));
        if (*segments == nullptr) {
            MC_LOG("Memclient mmap: alloc memory failed.");
            (void)munmap(*address, RoundToPages(*length));
            ReportUnmapped(reply + RSP_SEGS_AT, count);
            free(rsp);
            // The mapping is undone and the segments reported before this allocation failure is
            // returned.
            return -9997;
        }
        (void)memcpy(*segments, reply + RSP_SEGS_AT, static_cast<size_t>(count) * BM_MAP_SEG_LEN);
        *segmentCount = count;
    }
    free(rsp);
    return 0;
}

}  // namespace

extern "C" void BmClientSetMapReplyHookForTest(BmClientMapReplyHook hook)
{
    gMapReplyHook.store(hook);
}

extern "C" int BM_MapInner(const BmInfo *handle, void **address, uint64_t *length)
{
    // Its caller unmaps by range alone, with nothing to report.
    return MapObject(handle, PROT_READ | PROT_WRITE, false, address, length, nullptr, nullptr);
}

extern "C" int BM_MapSec(BmInfo *bmInfo, uint32_t prot, uint32_t flags, void **address)
{
    // Always shared; read-only for a caller that asks only to read.
    (void)flags;
    if (bmInfo == nullptr || address == nullptr) {
        MC_LOG("Memclient invalid param.");
        return -9999;
    }
    void *base = nullptr;
    uint64_t length = 0;
    uint8_t *segments = nullptr;
    uint32_t count = 0;
    // counted is true, so on success this function owns segments until StoreBmMapItemSegments
    // takes them.
    int ret = MapObject(bmInfo, SegmentProt(prot), true, &base, &length, &segments, &count);
    if (ret != 0) {
        return ret;
    }
    // On success, and also when the address was already recorded, the store has taken or freed
    // segments; only on failure are they still held here.
    ret = StoreBmMapItemSegments(base, length, segments, count);
    if (ret != 0) {
        (void)munmap(base, RoundToPages(length));
        // The range was never recorded, so the fabric is told about it now.
        ReportUnmapped(segments, count);
        free(segments);
        return ret;
    }
    *address = base;
    return 0;
}

extern "C" int BM_UnmapInner(void *address, uint64_t length)
{
    if (address == nullptr || length == 0) {
        MC_LOG("Memclient invalid param: len %lu.", static_cast<unsigned long>(length));
        return -9999;
    }
    // The length is rounded to whole pages, as when the range was reserved; for example, 5000
    // unmaps 8192 bytes.
    return munmap(address, RoundToPages(length)) == 0 ? 0 : -1;
}

extern "C" int BM_Unmap(const char *bmId, void *address)
{
    (void)bmId;
    if (address == nullptr) {
        MC_LOG("Bm unmap failed, invalid param.");
        return -9999;
    }
    uint64_t length = 0;
    uint8_t *segments = nullptr;
    uint32_t count = 0;
    // An address that is not recorded, or was already taken by another call, fails here without
    // touching memory.
    if (TakeMapItem(address, &length, &segments, &count) != 0) {
        return MAP_FAILED_CODE;
    }
    // A forked child never inherited the range, so only the record and its segments are dropped
    // and nothing is reported.
    if (!OwnTree()) {
        free(segments);
        return 0;
    }
    int ret = BM_UnmapInner(address, length);
    if (ret != 0) {
        // Still mapped here: the fabric goes on counting it.
        free(segments);
        MC_LOG("Bm unmap failed, ret(%d).", ret);
        return MAP_FAILED_CODE;
    }
    // Reported only after the munmap succeeded.
    ReportUnmapped(segments, count);
    free(segments);
    return 0;
}

extern "C" int BmInitMapTree(void)
{
    // A forked child first drops the inherited items without unmapping them, then builds its own
    // tree under its own pid.
    if (gMapTree.created && !OwnTree()) {
        BmDestroyMapTree();
    }
    // created is checked again under the lock, so concurrent callers create the tree only once.
    SpinGuard guard;
    if (gMapTree.created) {
        return 0;
    }
    gMapTree.owner = getpid();
    // Items are keyed by their start address at the given offset, in the order CompareStart gives.
    int ret = createAvl(&gMapTree.tree, CompareStart, static_cast<uint32_t>(offsetof(BmMapItem, start)),
                        static_cast<uint32_t>(offsetof(BmMapItem, node)));
    if (ret != 0) {
        MC_LOG("Bm create mmap avl failed, ret(%d).", ret);
        // created stays false, so later stores fail with MAP_FAILED_CODE.
        return ret;
    }
    gMapTree.count = 0;
    gMapTree.created = true;
    return 0;
}

extern "C" void BmDestroyMapTree(void)
{
    // Read before taking the lock; a child must not unmap or report the parent's ranges.
    bool own = OwnTree();
    std::vector<BmMapItem *> items;
    {
        SpinGuard guard;
        if (!gMapTree.created) {
            return;
        }
        // Items are detached under the lock and handled after it is released, so munmap and the
        // IPC report never run while the spinlock is held.
        for (;;) {
            auto *item = static_cast<BmMapItem *>(getAvlFirstNode(&gMapTree.tree));
            if (item == nullptr) {
                break;
            }
            (void)removeAvlNode(&gMapTree.tree, item);
            items.push_back(item);
        }
        if (destroyAvl(&gMapTree.tree) != 0) {
            MC_LOG("Memclient destory avl failed.");
        }
        gMapTree.count = 0;
        gMapTree.created = false;
    }
    for (BmMapItem *item : items) {
        // A child's range at that address is its own: left alone.
        if (own && munmap(reinterpret_cast<void *>(item->start), RoundToPages(item->length)) == 0) {
            ReportUnmapped(item->segments, item->segmentCount);
        }
        free(item->segments);
        free(item);
    }
}

extern "C" AvlTree *BmGetMapAvlTreeMgr(void)
{
    return &gMapTree.tree;
}

extern "C" int StoreBmMapItem(void *address, uint64_t length)
{
    // With no segments, such an item sends no report when it is unmapped.
    return StoreBmMapItemSegments(address, length, nullptr, 0);
}

extern "C" int StoreBmMapItemSegments(void *address, uint64_t length, uint8_t *segments, uint32_t count)
{
    auto start = reinterpret_cast<uintptr_t>(address);
    SpinGuard guard;
    AvlPosition position = 0;
    // The lookup also yields the position where a new item would go, which the insert below uses.
    if (gMapTree.created && findAvlNode(&gMapTree.tree, &start, &position) != nullptr) {
        // Ownership of segments passes here even for a duplicate start, so they are freed and the
        // existing item is kept.
        free(segments);
        return 0;
    }
    auto *item = static_cast<BmMapItem *>(calloc(1, sizeof(BmMapItem)));
    if (item == nullptr) {
        MC_LOG("Alloc mem failed(%d)", -9997);
        return -9997;
    }
    item->start = start;
    item->length = length;
    item->segments = segments;
    item->segmentCount = count;
    // Before BmInitMapTree, or after it failed, the insert is skipped and the store fails.
    int ret = gMapTree.created ? insertAvlNode(&gMapTree.tree, item, position) : -1;
    if (ret != 0) {
        MC_LOG("Insert bm map item failed(%d), item(%lu-%lu).", ret, static_cast<unsigned long>(start),
               static_cast<unsigned long>(length));
        // Only the item is freed; the segments stay with the caller.
        free(item);
        return MAP_FAILED_CODE;
    }
    ++gMapTree.count;
    return 0;
}

extern "C" int BmQueryAndDelMapItem(void *address, uint64_t *length)
{
    uint8_t *segments = nullptr;
    uint32_t count = 0;
    int ret = TakeMapItem(address, length, &segments, &count);
    // The segments are discarded without an unmap report.
    free(segments);
    return ret;
}

extern "C" int TakeMapItem(void *address, uint64_t *length, uint8_t **segments, uint32_t *count)
{
    auto start = reinterpret_cast<uintptr_t>(address);
    SpinGuard guard;
    // Finds only an exact start address; an address inside a range but not at its start is not
    // found.
    auto *item = gMapTree.created ? static_cast<BmMapItem *>(findAvlNode(&gMapTree.tree, &start, nullptr)) : nullptr;
    if (item == nullptr) {
        return MAP_FAILED_CODE;
    }
    (void)removeAvlNode(&gMapTree.tree, item);
    *length = item->length;
    *segments = item->segments;
    *count = item->segmentCount;
    free(item);
    // Guarded so count never wraps below 0.
    if (gMapTree.count > 0) {
        --gMapTree.count;
    }
    return 0;
}

extern "C" uint64_t BmMapItemCount(void)
{
    SpinGuard guard;
    return gMapTree.count;
}
