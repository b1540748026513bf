// Reads, writes and copies of object bytes, and the metadata query they
// start with.
#include "memfabric/vexl/rmem/bmobj_data.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "chkmem.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/control/cluster/cluster_meta.h"
#include "memfabric/gtm/spa/lva/lva_mem_area.h"
#include "memfabric/platform/communication/trans.h"
#include "memfabric/utils/algs/mf_base64.h"
#include "memfabric/vexl/rmem/bmobj_ns.h"
#include "memfabric/vexl/rmem/bmobj_registry.h"
#include "memfabric/vexl/rmem/bmobj_test_hooks.h"

namespace {

// Only the first 40 bytes of an id name the object; the rest is reserved.
constexpr size_t ID_MATCH_LEN = 40;

using ull = unsigned long long;
using ll = long long;

// The wait of one one-sided transfer. A refused transfer runs its
// completion, if at all, before the call returns.
struct RWWait {
    // Posted once by BmRWCallBack when the transport completes a transfer; Transfer blocks on it
    // only when the transfer was accepted.
    sem_t sem;
    // Holds -1 until the callback stores the completion status. Transfer returns this value after
    // its wait ends.
    int32_t result = -1;
    // Set by Transfer for every transfer and used only in the failure log of a plain read or
    // write.
    uint32_t nid = 0;
    // Set only by CopyChunk. It picks the copy log message, which names srcNid and dstNid instead
    // of nid.
    bool copy = false;
    uint32_t srcNid = 0;
    uint32_t dstNid = 0;
};

// Completion callback handed to MF_ReadData and MF_WriteData through MfTransCallback. Its arg is
// the RWWait that Transfer passed in. A null arg is only logged, so nothing is posted and no
// waiter is woken.
void BmRWCallBack(void *arg, int32_t result, void *, uint32_t)
{
    auto *wait = static_cast<RWWait *>(arg);
    if (wait == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm RW call back failed(%d), ctx is null.", result);
        return;
    }
    if (result != 0) {
        if (wait->copy) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm copy failed(%d), src nid(%u), dst nid(%u).", result, wait->srcNid,
                         wait->dstNid);
        } else {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm RW failed(%d), bm nid(%u).", result, wait->nid);
        }
    }
    // The status is stored before the post so that the thread woken in Transfer reads the final
    // result and never the initial -1.
    wait->result = result;
    if (sem_post(&wait->sem) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Mf up lwtSem failed(%d).", errno);
    }
}

// Runs one transfer and waits for it. *started tells a refusal (the
// transfer's code) from a failed completion (its status).
int Transfer(bool read, void *local, uint64_t len, uint32_t nid, uint64_t addr, RWWait *wait, bool *started)
{
    // The remote side is the pair (node, address on that node). For a read it is the source; for a
    // write it is the destination.
    MfRemoteAddr remote{nid, addr};
    MfTransCallback cb{BmRWCallBack, wait};
    wait->nid = nid;
    // A read fills local from the remote address. A write sends local to it. Both report
    // completion through cb.
    int ret = read ? MF_ReadData(&remote, len, local, nullptr, &cb) : MF_WriteData(local, len, &remote, &cb);
    *started = ret == 0;
    if (ret != 0) {
        // A refusal's completion, when it ran, ran already.
        while (sem_trywait(&wait->sem) == 0) {
        }
        return ret;
    }
    // The wait is retried only when a signal interrupted it. Any other sem_wait error ends the
    // loop, and wait->result is returned as it stands.
    while (sem_wait(&wait->sem) != 0 && errno == EINTR) {
    }
    return wait->result;
}

// A heap record for a transfer: -9997 when none can be had.
RWWait *NewWait()
{
    // The nothrow new yields null instead of throwing. Callers map null to -9997.
    auto *wait = new (std::nothrow) RWWait();
    if (wait == nullptr) {
        return nullptr;
    }
    // The semaphore is shared only among this process's threads and starts at zero, so the first
    // wait blocks until the callback posts. A failed init is only logged, and the record is still
    // returned.
    if (sem_init(&wait->sem, 0, 0) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Mf init sem fail, ret(%d).", errno);
    }
    return wait;
}

// Call this only after Transfer has returned, since the callback writes into the record and posts
// its semaphore until then.
void FreeWait(RWWait *wait)
{
    if (sem_destroy(&wait->sem) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Mf destory lwtSem failed(%d).", errno);
    }
    delete wait;
}

uint32_t LocalNid()
{
    return ClusterMetaGetLocalNodeId();
}

// True when [offset, offset + length) does not fit in objLen. It is written without forming offset
// + length, so nothing wraps. Testing length > objLen first keeps objLen - length from
// underflowing. Example: objLen 100, length 30 gives a limit of 70, so offset 70 fits and offset
// 71 is outside.
bool RangeOutside(uint64_t objLen, uint64_t offset, uint64_t length)
{
    return length > objLen || offset > objLen - length;
}

// Reads one 2048-byte zone of another node.
int ReadRemoteZone(uint32_t nid, uint64_t addr, BmMetaZone *zone, bool *started)
{
    // Each zone read gets its own wait record, freed as soon as the transfer ends.
    RWWait *wait = NewWait();
    if (wait == nullptr) {
        *started = false;
        return -9997;
    }
    // Each remote zone read is counted through the test hook before the transfer starts.
    BmObjCountRemoteMetaRead();
    // This reads exactly one zone's bytes from addr on node nid straight into the caller's zone.
    int ret = Transfer(true, zone, sizeof(BmMetaZone), nid, addr, wait, started);
    FreeWait(wait);
    return ret;
}

// Spreads the id into five words that only the log lines of the remote query print.
void IdWords(const BmInnerId *id, ull *w)
{
    w[0] = id->root.word0;
    w[1] = id->root.localAddr;
    w[2] = id->firstSlice.word0;
    w[3] = id->firstSlice.localAddr;
    w[4] = id->serial;
}

// The position of a transfer in one object's address list.
struct Scan {
    // The queried object whose gvaList the scan walks; it must outlive the scan.
    const BmObjQuery *query;
    // The position in gvaList of the slice that holds the next byte.
    uint32_t index;
    // The byte offset of the next byte within that slice. It can equal sliceLen, which means the
    // slice is used up and Settle must move on.
    uint64_t inSlice;
    // A cached BmSliceLength of the current slice.
    uint64_t sliceLen;
};

// FindStartGvaIdx maps an object offset to a slice index and an offset inside that slice. Its
// failure code is passed on unchanged and leaves the scan unset.
int InitScan(Scan *scan, const BmObjQuery *query, uint64_t offset)
{
    scan->query = query;
    int ret = FindStartGvaIdx(query, offset, &scan->index, &scan->inSlice);
    if (ret != 0) {
        return ret;
    }
    scan->sliceLen = BmSliceLength(&query->gvaList[scan->index]);
    return 0;
}

// Moves past the previous chunk; a scan that would pass the last slice, or
// an offset beyond its slice, ends with -79996.
int Advance(Scan *scan, uint64_t chunk)
{
    // The callers never pass more than sliceLen - inSlice, so reaching exactly sliceLen is the
    // normal end of a slice, and Settle then steps to the next one.
    scan->inSlice += chunk;
    if (scan->inSlice > scan->sliceLen) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm get next rw offset failed, cfgSize(%llu), gva offset(%llu).",
                     static_cast<ull>(scan->sliceLen), static_cast<ull>(scan->inSlice));
        return -79996;
    }
    return 0;
}

// Makes sure the scan stands inside a slice with bytes left.
int Settle(Scan *scan)
{
    // Example: slices of 100 and 50 bytes with inSlice 100 move to index 1, inSlice 0, sliceLen
    // 50. A scan already in the last slice ends with -79996.
    if (scan->inSlice < scan->sliceLen) {
        return 0;
    }
    if (scan->index + 1 >= scan->query->gvaNum) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm get next rw offset failed, cfgSize(%llu), gva offset(%llu).",
                     static_cast<ull>(scan->sliceLen), static_cast<ull>(scan->inSlice));
        return -79996;
    }
    scan->index++;
    scan->inSlice = 0;
    scan->sliceLen = BmSliceLength(&scan->query->gvaList[scan->index]);
    // A zero-length next slice ends the scan with -79996 rather than letting the caller take a
    // zero-byte chunk and loop forever.
    return scan->sliceLen == 0 ? -79996 : 0;
}

// This returns a reference into the query's list, valid while that list is.
const GvaAddr &Slice(const Scan &scan)
{
    return scan.query->gvaList[scan.index];
}

// The local address of a chunk, when [addr, addr + len) lies in this node's
// areas; zones are in the pool clients map, so an entry may point anywhere.
int LocalChunk(const Scan &scan, uint64_t len, char **at)
{
    // This is the slice's base address on its node plus the offset in the slice.
    uint64_t addr = Slice(scan).localAddr + scan.inSlice;
    // If the sum wrapped past 64 bits, addr drops below the base, and that is caught here. Any
    // range that LvaMemAreaCheckDataRange refuses also gives -190.
    if (addr < Slice(scan).localAddr || LvaMemAreaCheckDataRange(addr, len) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm local chunk out of area, addr(0x%llx), len(%llu).", static_cast<ull>(addr),
                     static_cast<ull>(len));
        return -190;
    }
    *at = reinterpret_cast<char *>(addr);
    return 0;
}

// Moves one chunk between a caller's buffer and the scan's slice.
int MoveChunk(bool read, const Scan &scan, char *buf, uint64_t len, bool local)
{
    // Every chunk is counted through the test hook, whether it moves locally or over the
    // transport.
    BmObjCountChunk();
    // On the local path the bytes move with memcpy_s at the local address. Otherwise they move by
    // a one-sided transfer with its own wait record.
    if (local) {
        char *at = nullptr;
        int ret = LocalChunk(scan, len, &at);
        if (ret != 0) {
            return ret;
        }
        if (read) {
            // memcpy_s is given len as the destination size. Any nonzero return maps to -79996.
            ret = memcpy_s(buf, len, at, len);
        } else {
            ret = memcpy_s(at, len, buf, len);
        }
        if (ret != 0) {
            if (read) {
                MF_LOG_LIMIT(MF_LOG_ERROR, "bm local read failed(%d).", ret);
            } else {
                MF_LOG_LIMIT(MF_LOG_ERROR, "bm local write failed(%d).", ret);
                MF_LOG_LIMIT(MF_LOG_ERROR, "Bm local write failed(%d).", ret);
            }
            return -79996;
        }
        return 0;
    }
    RWWait *wait = NewWait();
    if (wait == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, read ? "Bm alloc mem failed." : "Bm alooc mem failed.");
        return -9997;
    }
    bool started = false;
    // The remote node and address come from the current slice itself: its node id and its
    // localAddr plus inSlice.
    uint32_t nid = GvaGetNodeId(&Slice(scan));
    int ret = Transfer(read, buf, len, nid, Slice(scan).localAddr + scan.inSlice, wait, &started);
    FreeWait(wait);
    if (ret != 0) {
        if (read) {
            // started tells a transport refusal from a failed completion, but only the log message
            // changes; ret is returned either way.
            MF_LOG_LIMIT(MF_LOG_ERROR, started ? "Bm read to local failed, ret(%d)." : "Bm read sync failed, ret(%d).",
                         ret);
        } else {
            MF_LOG_LIMIT(MF_LOG_ERROR,
                         started ? "Bm write to local failed, ret(%d)." : "Bm write remote sync failed, ret(%d).", ret);
        }
    } else if (read) {
        // Only successful remote reads log at debug level. The buffer offset is always printed as
        // 0.
        MF_LOG_LIMIT(MF_LOG_DEBUG, "Bm remote read success, nid(%u), remoteoffset(%u), bufOffset(%u), length(%d).", nid,
                     static_cast<uint32_t>(scan.inSlice), 0U, static_cast<int>(len));
    }
    return ret;
}

// Moves length bytes from offset of the queried object to or from buf.
int ScanMove(bool read, const BmObjQuery *query, uint64_t offset, uint64_t length, char *buf)
{
    // A zero length returns 0 before any scan, so the offset is not checked in that case.
    if (length == 0) {
        return 0;
    }
    Scan scan{};
    int ret = InitScan(&scan, query, offset);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm read bm offset invalid, size(%lld), offset(%lld).",
                     static_cast<ll>(query->objLen), static_cast<ll>(offset));
        MF_LOG_LIMIT(MF_LOG_ERROR, read ? "Bm read init scan param failed." : "Bm write init scan param failed.");
        return ret;
    }
    // Locality is decided once, from the node in the object's id, and then applies to every slice
    // of the transfer.
    bool local = BmInnerIdNodeId(&query->innerId) == LocalNid();
    uint64_t done = 0;
    // Each pass takes a chunk of min(bytes still wanted, bytes left in the slice). Example: slices
    // of 100 and 50 bytes, offset 80 and length 40. The first chunk is 20 bytes from slice 0 at
    // 80. Settle then moves to slice 1, the second chunk is 20 bytes at 0, and done reaches 40.
    while (done < length) {
        ret = Settle(&scan);
        if (ret != 0) {
            break;
        }
        uint64_t rest = scan.sliceLen - scan.inSlice;
        uint64_t chunk = length - done < rest ? length - done : rest;
        // buf + done keeps the caller's buffer contiguous across slice boundaries.
        ret = MoveChunk(read, scan, buf + done, chunk, local);
        MF_LOG_LIMIT(MF_LOG_DEBUG,
                     local
                         ? "Bm read loc result(%d), bmId(%d-%d-%d-%d), bm(%lld-%lld-%llu-%llu-%lld), remain len(%lld)."
                         : "Bm read rmt result(%d), bmId(%d-%d-%d-%d), bm(%lld-%lld-%llu-%llu-%lld), remain len(%lld).",
                     ret, static_cast<int>(BmInnerIdNodeId(&query->innerId)), static_cast<int>(query->innerId.serial),
                     static_cast<int>(scan.index), static_cast<int>(query->gvaNum), static_cast<ll>(offset),
                     static_cast<ll>(length), static_cast<ull>(scan.inSlice), static_cast<ull>(chunk),
                     static_cast<ll>(done), static_cast<ll>(length - done - chunk));
        if (ret != 0) {
            break;
        }
        done += chunk;
        ret = Advance(&scan, chunk);
        if (ret != 0) {
            break;
        }
    }
    // A failure after some chunks have moved leaves those bytes in place; only the error code is
    // returned.
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm mam cpy failed, ret(%d).", ret);
    }
    return ret;
}

}  // namespace

// The list is freed only when ownList is set. The shortcut in BmQueryMetaInfo points gvaList at
// the query's own firstSlice, which must not be freed. Resetting the fields makes a second call do
// nothing.
extern "C" void BmFreeItemMem(BmObjQuery *query)
{
    if (query == nullptr) {
        return;
    }
    if (query->ownList != 0) {
        free(query->gvaList);
    }
    query->gvaList = nullptr;
    query->gvaNum = 0;
    query->ownList = 0;
}

// The id is checked for validity, then the root zone's head is copied and GetBmGvaItem fills the
// slice list. query must be non-null, since it is not checked here.
extern "C" int BmQueryLocalMetaInfo(BmObjQuery *query)
{
    const BmInnerId *id = &query->innerId;
    int ret = BmCheckBmIdValid(id);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm check failed, ret(%d).", ret);
        return ret;
    }
    // BmMetaZoneOf maps the root address to the zone on this node. Null gives -79998.
    const BmMetaZone *root = BmMetaZoneOf(&id->root);
    if (root == nullptr) {
        return -79998;
    }
    (void)memcpy_s(&query->head, sizeof(query->head), &root->head, sizeof(root->head));
    ret = GetBmGvaItem(query);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm get meta failed, bmId(%u-%u), sno(%u-%u).", BmInnerIdNodeId(id), id->serial,
                     id->serial, query->head.serial);
        return ret;
    }
    // This marks the list to be passed to free() by BmFreeItemMem.
    query->ownList = 1;
    // The object length is taken from the stored head.
    query->objLen = query->head.length;
    return 0;
}

// The root zone is read from the id's node and must still carry this id. Then the extension zones
// are read in breadth-first order. Finally their data entries are flattened into one heap list of
// slices.
extern "C" int BmQueryRemoteMetaInfo(BmObjQuery *query)
{
    const BmInnerId *id = &query->innerId;
    uint32_t nid = BmInnerIdNodeId(id);
    ull w[5];
    IdWords(id, w);
    // zeros(calloc) leaves every zone that is not read with entryNum 0, and the flattening loop
    // stops at the first such zone.
    auto *zones = static_cast<BmMetaZone *>(calloc(BM_ZONE_NUM_MAX, sizeof(BmMetaZone)));
    if (zones == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm alloc mem failed, size(%d).", static_cast<int>(sizeof(BmMetaZone)));
        return -1;
    }
    bool started = false;
    // The root zone lives at the id's root address on the id's node.
    int ret = ReadRemoteZone(nid, id->root.localAddr, &zones[0], &started);
    if (ret != 0) {
        if (!started) {
            MF_LOG_LIMIT(MF_LOG_ERROR,
                         "Bm read fail(%d), bmId(%u-%u), bm(0x%llx-%llx-%llx-%llx-%llx-%x), rdma(%u-%llu).", ret, nid,
                         id->serial, w[0], w[1], w[2], w[3], w[4], 0U, nid, w[1]);
        } else {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm read failed(%d), bmId(%u-%u).", ret, nid, id->serial);
            MF_LOG_LIMIT(MF_LOG_ERROR,
                         "Bm get first meta failed(%d), bmId(%u-%u), bmInfo(0x%llx-%llx-%llx-%llx-%llx-%x), rdma "
                         "nid(%u).",
                         ret, nid, id->serial, w[0], w[1], w[2], w[3], w[4], 0U, nid);
        }
        free(zones);
        return ret;
    }
    // Only the first ID_MATCH_LEN bytes are compared. A mismatch gives -190.
    if (memcmp(&zones[0].head.innerId, id, ID_MATCH_LEN) != 0) {
        // The address no longer holds this object.
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm memcpy failed.");
        free(zones);
        return -190;
    }
    (void)memcpy_s(&query->head, sizeof(query->head), &zones[0].head, sizeof(zones[0].head));
    // zoneNum counts the zones read so far. The outer loop runs while i < zoneNum and zoneNum
    // grows as children arrive, so grandchildren are read too, in the order root, its children,
    // then their children.
    uint32_t zoneNum = 1;
    for (uint32_t i = 0; i < zoneNum && ret == 0; ++i) {
        const BmMetaHead &head = zones[i].head;
        // This is checked before any child of zone i is read, so zones[zoneNum] stays inside the
        // array. Example: with zoneNum 3, extNum 2 and BM_ZONE_NUM_MAX 4, 3 + 2 > 4 gives -79996.
        if (head.extNum > BM_ZONE_EXT_MAX || head.entryNum > BM_ZONE_ENTRY_MAX ||
            zoneNum + head.extNum > BM_ZONE_NUM_MAX) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Zone num(%d) is invalid, bmId(%d-%d).", static_cast<int>(zoneNum + head.extNum),
                         static_cast<int>(nid), static_cast<int>(id->serial));
            ret = -79996;
            break;
        }
        for (uint32_t e = 0; e < head.extNum; ++e) {
            const GvaAddr &child = zones[i].ext[e].zone;
            // Each child may sit on a different node, so the node comes from the child's own
            // address.
            ret = ReadRemoteZone(GvaGetNodeId(&child), child.localAddr, &zones[zoneNum], &started);
            if (ret != 0) {
                if (!started) {
                    MF_LOG_LIMIT(MF_LOG_ERROR, "Bm get remote meta failed(%d), nid(%u).", ret, GvaGetNodeId(&child));
                } else {
                    MF_LOG_LIMIT(MF_LOG_ERROR,
                                 "Bm get ext meta failed(%d), bmId(%u-%u), bmInfo(0x%llx-%llx-%llx-%llx-%llx-%x), "
                                 "rdma nid(%u).",
                                 ret, nid, id->serial, w[0], w[1], w[2], w[3], w[4], 0U, GvaGetNodeId(&child));
                }
                // The inner break leaves ret nonzero, and the outer loop condition then stops too.
                break;
            }
            zoneNum++;
        }
    }
    GvaAddr *list = nullptr;
    if (ret == 0) {
        list = static_cast<GvaAddr *>(calloc(BM_SLICE_NUM_MAX, sizeof(GvaAddr)));
        if (list == nullptr) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm alloc item mem failed, size(%d=%d*%d).",
                         static_cast<int>(BM_SLICE_NUM_MAX * sizeof(GvaAddr)), static_cast<int>(BM_SLICE_NUM_MAX),
                         static_cast<int>(sizeof(GvaAddr)));
            ret = -9997;
        }
    }
    uint32_t count = 0;
    // Entries are copied in zone order. The first zone with no entries ends the list even if later
    // zones were read.
    for (uint32_t i = 0; ret == 0 && i < zoneNum && zones[i].head.entryNum != 0; ++i) {
        for (uint32_t e = 0; e < zones[i].head.entryNum; ++e) {
            list[count] = zones[i].data[e];
            // A zero-length entry is refused with -79996, which is what keeps Settle and the chunk
            // loops from stalling.
            if (BmSliceLength(&list[count]) == 0) {
                MF_LOG_LIMIT(MF_LOG_ERROR, "Bm decode data gva failed(%d).", -79996);
                ret = -79996;
                break;
            }
            count++;
        }
    }
    // The zones are freed on every path from here. The list is freed only on failure; on success
    // the query takes it.
    free(zones);
    if (ret != 0) {
        free(list);
        return ret;
    }
    query->gvaList = list;
    query->gvaNum = count;
    query->ownList = 1;
    query->objLen = query->head.length;
    return 0;
}

// Fills query with the object's slice list and length, either by the shortcut or by a full local
// or remote query. offset and length must already be set, since the shortcut depends on them.
extern "C" int BmQueryMetaInfo(BmObjQuery *query)
{
    if (query == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Param is null.");
        return -79996;
    }
    bool local = BmInnerIdNodeId(&query->innerId) == LocalNid();
    // The shortcut applies only with multi-user security off and the perf switch on. It fills
    // neither query->head nor the zones.
    if (BmObjGetMultiUserSecSwitch() == 0 && BmObj_GetPerfSwitch() != 0) {
        // A first-slice length of 0 means the id carries none, so a full query follows.
        uint64_t first = BmSliceLength(&query->innerId.firstSlice);
        // Example: a first slice of 4096 bytes with offset 4000 and length 96 fits. Length 97
        // falls through to the full query.
        if (first != 0 && !RangeOutside(first, query->offset, query->length)) {
            // The zones are not read, but an id of this node must still be live.
            if (local) {
                int ret = BmCheckBmIdValid(&query->innerId);
                if (ret != 0) {
                    MF_LOG_LIMIT(MF_LOG_ERROR, "Bm check failed, ret(%d).", ret);
                    return ret;
                }
            }
            // The list points into this query, so it is valid only as long as this query lives.
            // ownList 0 keeps BmFreeItemMem from freeing it.
            query->gvaList = &query->innerId.firstSlice;
            query->gvaNum = 1;
            query->ownList = 0;
            // With the shortcut, objLen is the first slice's length, not the object's stored
            // length.
            query->objLen = first;
            return 0;
        }
    }
    return local ? BmQueryLocalMetaInfo(query) : BmQueryRemoteMetaInfo(query);
}

// The order is metadata query, range check, buffer from place, then read. place is called only
// after both checks pass, and it gets only arg, so it must give room for length bytes by itself.
// The query's list is freed on every path after a successful query.
extern "C" int BmObj_ReadPlaced(const BmInnerId *innerId, uint64_t offset, uint64_t length, int32_t flags,
                                BmReadPlace place, void *arg)
{
    if (innerId == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "bmid is NULL.");
        return -9999;
    }
    BmObjQuery query{};
    query.innerId = *innerId;
    query.offset = offset;
    query.length = length;
    query.flags = flags;
    int ret = BmQueryMetaInfo(&query);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm read get bm meta failed(%d), bmId(%d-%d), flags(%d).", ret,
                     static_cast<int>(BmInnerIdNodeId(innerId)), static_cast<int>(innerId->serial), flags);
        return ret;
    }
    // With the shortcut, the range is checked against the first slice's length.
    if (RangeOutside(query.objLen, offset, length)) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm read param invalid, bm(%u-%u-%lld-%lld), len(%lld), flags(%d).",
                     BmInnerIdNodeId(innerId), innerId->serial, static_cast<ll>(query.objLen), static_cast<ll>(offset),
                     static_cast<ll>(length), flags);
        BmFreeItemMem(&query);
        return -9998;
    }
    char *buffer = static_cast<char *>(place(arg));
    if (buffer == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm read buffer alloc failed, len(%lld).", static_cast<ll>(length));
        BmFreeItemMem(&query);
        return -9997;
    }
    ret = ScanMove(true, &query, offset, length, buffer);
    BmFreeItemMem(&query);
    return ret;
}

namespace {

// A place callback that returns its arg unchanged, so BmObj_Read can reuse BmObj_ReadPlaced with a
// buffer it already has.
void *GivenBuffer(void *buffer)
{
    return buffer;
}

}  // namespace

extern "C" int BmObj_Read(const BmInnerId *innerId, uint64_t offset, uint64_t length, void *buffer, int32_t flags)
{
    if (buffer == nullptr || innerId == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, buffer == nullptr ? "param is NULL." : "bmid is NULL.");
        return -9999;
    }
    // The buffer is passed as arg, and GivenBuffer hands it back as the destination.
    return BmObj_ReadPlaced(innerId, offset, length, flags, GivenBuffer, buffer);
}

// Same order as the read: metadata, range check, chunked transfer, free. Only the direction
// differs.
extern "C" int BmObj_Write(const BmInnerId *innerId, uint64_t offset, uint64_t length, const void *buffer,
                           int32_t flags)
{
    if (buffer == nullptr || innerId == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, buffer == nullptr ? "param is NULL." : "bmid is NULL.");
        return -9999;
    }
    BmObjQuery query{};
    query.innerId = *innerId;
    query.offset = offset;
    query.length = length;
    query.flags = flags;
    int ret = BmQueryMetaInfo(&query);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm  write get bm meta failed(%d), bmId(%d-%d).", ret,
                     static_cast<int>(BmInnerIdNodeId(innerId)), static_cast<int>(innerId->serial));
        return ret;
    }
    if (RangeOutside(query.objLen, offset, length)) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm write param invalid, bm(%u-%u-%lld-%lld), len(%lld).", BmInnerIdNodeId(innerId),
                     innerId->serial, static_cast<ll>(query.objLen), static_cast<ll>(offset), static_cast<ll>(length));
        BmFreeItemMem(&query);
        return -9998;
    }
    // The transport's write takes a writable pointer; it only reads it.
    ret = ScanMove(false, &query, offset, length, static_cast<char *>(const_cast<void *>(buffer)));
    BmFreeItemMem(&query);
    return ret;
}

namespace {

// The span [start, end) that a list of slice items covers; -9998 when an
// item's end does not fit in 64 bits.
int ItemSpan(const BmSliceItem *items, uint64_t count, uint64_t *start, uint64_t *end, uint64_t *total)
{
    *start = UINT64_MAX;
    *end = 0;
    *total = 0;
    // Example: items {offset 10, length 5} and {40, 20} give start 10, end 60 and total 25. With
    // count 0, start stays UINT64_MAX and end stays 0.
    for (uint64_t i = 0; i < count; ++i) {
        // This refuses an item whose end, or whose addition to total, would pass 64 bits. It
        // returns at once, leaving the outputs partly updated.
        if (items[i].length > UINT64_MAX - items[i].offset || items[i].length > UINT64_MAX - *total) {
            return -9998;
        }
        *start = items[i].offset < *start ? items[i].offset : *start;
        *end = items[i].offset + items[i].length > *end ? items[i].offset + items[i].length : *end;
        *total += items[i].length;
    }
    return 0;
}

}  // namespace

// One metadata query covers the whole span of the items, and then each item is read into buffer
// back to back. buffer must hold the sum of the item lengths.
extern "C" int BmObj_ReadSlice(const BmInnerId *innerId, const BmSliceItem *items, uint64_t count, void *buffer,
                               int32_t flags)
{
    if (buffer == nullptr || innerId == nullptr || (items == nullptr && count != 0)) {
        MF_LOG_LIMIT(MF_LOG_ERROR, buffer == nullptr ? "param is NULL." : "bmid is NULL.");
        return -9999;
    }
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t total = 0;
    BmObjQuery query{};
    query.innerId = *innerId;
    query.flags = flags;
    int span = ItemSpan(items, count, &start, &end, &total);
    // The span is used only when it is valid. Otherwise the query runs with offset and length 0,
    // and the bad span is refused after it.
    if (count != 0 && span == 0) {
        query.offset = start;
        query.length = end - start;
    }
    int ret = BmQueryMetaInfo(&query);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm read get bm meta failed(%d), bmId(%d-%d), flags(%d).", ret,
                     static_cast<int>(BmInnerIdNodeId(innerId)), static_cast<int>(innerId->serial), flags);
        return ret;
    }
    // With no items, the metadata query still runs, so an invalid id still fails, and then 0 is
    // returned.
    if (count == 0) {
        BmFreeItemMem(&query);
        return 0;
    }
    if (span != 0 || RangeOutside(query.objLen, query.offset, query.length)) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm read param invalid, bm(%u-%u-%lld-%lld), len(%lld), flags(%d).",
                     BmInnerIdNodeId(innerId), innerId->serial, static_cast<ll>(query.objLen),
                     static_cast<ll>(query.offset), static_cast<ll>(query.length), flags);
        BmFreeItemMem(&query);
        return -9998;
    }
    uint64_t at = 0;
    // Each item starts its own scan at its own offset. at sums the lengths before it, so the items
    // are packed in order.
    for (uint64_t i = 0; i < count && ret == 0; ++i) {
        ret = ScanMove(true, &query, items[i].offset, items[i].length, static_cast<char *>(buffer) + at);
        at += items[i].length;
    }
    BmFreeItemMem(&query);
    return ret;
}

namespace {

// Moves one chunk between two objects' slices.
int CopyChunk(const Scan &src, const Scan &dst, uint64_t len, uint32_t localNid)
{
    BmObjCountChunk();
    uint32_t srcNid = GvaGetNodeId(&Slice(src));
    uint32_t dstNid = GvaGetNodeId(&Slice(dst));
    bool srcLocal = srcNid == localNid;
    bool dstLocal = dstNid == localNid;
    if (!srcLocal && !dstLocal) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BM copy src(%d) and dst(%d) both not local(%d).", static_cast<int>(srcNid),
                     static_cast<int>(dstNid), static_cast<int>(localNid));
        return -9999;
    }
    char *srcAt = nullptr;
    char *dstAt = nullptr;
    // Both local addresses are resolved before any byte moves, so a range outside this node's
    // areas on either side gives -190 with nothing copied.
    if ((srcLocal && LocalChunk(src, len, &srcAt) != 0) || (dstLocal && LocalChunk(dst, len, &dstAt) != 0)) {
        return -190;
    }
    if (srcLocal && dstLocal) {
        int ret = memcpy_s(dstAt, len, srcAt, len);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm local memcpy failed(%d).", ret);
            // A failed local memcpy_s maps to -79991.
            return -79991;
        }
        return 0;
    }
    RWWait *wait = NewWait();
    if (wait == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm alloc mem failed.");
        return -9997;
    }
    // These fields only pick the copy log message in BmRWCallBack.
    wait->copy = true;
    wait->srcNid = srcNid;
    wait->dstNid = dstNid;
    bool started = false;
    int ret = 0;
    if (srcLocal) {
        // Writes the local source bytes to the destination slice's address on its node.
        ret = Transfer(false, srcAt, len, dstNid, Slice(dst).localAddr + dst.inSlice, wait, &started);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR,
                         started ? "Bm write remote failed, ret(%d)." : "Bm write remote sync failed, ret(%d).", ret);
        } else {
            MF_LOG_LIMIT(MF_LOG_DEBUG, "Bm write success, nid(%u), dst offset(%u), src offset(%u).", dstNid,
                         static_cast<uint32_t>(dst.inSlice), static_cast<uint32_t>(src.inSlice));
        }
    } else {
        // Reads the remote source bytes straight into the local destination address.
        ret = Transfer(true, dstAt, len, srcNid, Slice(src).localAddr + src.inSlice, wait, &started);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, started ? "Bm read to local failed, ret(%d)." : "Bm read sync failed, ret(%d).",
                         ret);
        } else {
            MF_LOG_LIMIT(MF_LOG_DEBUG, "Bm read success, nid(%u), src offset(%u), dst offset(%u).", srcNid,
                         static_cast<uint32_t>(src.inSlice), static_cast<uint32_t>(dst.inSlice));
        }
    }
    FreeWait(wait);
    return ret;
}

// Two scans move in lockstep, and each chunk is the smallest of the bytes left, the source slice's
// rest and the destination slice's rest. Example: a source at 90 in a 100-byte slice, a 200-byte
// destination slice at 0 and length 50 give chunks of 10, then 40.
int BmObj_CopyInner(const BmObjQuery *src, uint64_t srcOffset, const BmObjQuery *dst, uint64_t dstOffset,
                    uint64_t length)
{
    if (length == 0) {
        return 0;
    }
    Scan s{};
    Scan d{};
    int ret = InitScan(&s, src, srcOffset);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm copy src offset invalid, size(%lld), offset(%lld).",
                     static_cast<ll>(src->objLen), static_cast<ll>(srcOffset));
    } else {
        ret = InitScan(&d, dst, dstOffset);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm copy dst offset invalid, size(%lld), offset(%lld).",
                         static_cast<ll>(dst->objLen), static_cast<ll>(dstOffset));
        }
    }
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm copy init scan param failed.");
        return ret;
    }
    uint32_t localNid = LocalNid();
    uint64_t done = 0;
    while (done < length) {
        ret = Settle(&s);
        // The destination is settled only when the source settled, so the first failure's code is
        // kept.
        ret = ret == 0 ? Settle(&d) : ret;
        if (ret != 0) {
            break;
        }
        uint64_t chunk = length - done;
        chunk = s.sliceLen - s.inSlice < chunk ? s.sliceLen - s.inSlice : chunk;
        chunk = d.sliceLen - d.inSlice < chunk ? d.sliceLen - d.inSlice : chunk;
        ret = CopyChunk(s, d, chunk, localNid);
        MF_LOG_LIMIT(MF_LOG_DEBUG, "Bm copy result(%d), src(%u-%lld-%lld), dst(%u-%lld-%lld), remain len(%lld).", ret,
                     s.index, static_cast<ll>(s.inSlice), static_cast<ll>(chunk), d.index, static_cast<ll>(d.inSlice),
                     static_cast<ll>(chunk), static_cast<ll>(length - done - chunk));
        if (ret != 0) {
            break;
        }
        done += chunk;
        ret = Advance(&s, chunk);
        // Both scans advance by the same chunk. The destination advances only if the source did.
        ret = ret == 0 ? Advance(&d, chunk) : ret;
        if (ret != 0) {
            break;
        }
    }
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BM copy src bmId(%d-%d) and dst bmId(%d-%d) failed(%d).",
                     static_cast<int>(BmInnerIdNodeId(&src->innerId)), static_cast<int>(src->innerId.serial),
                     static_cast<int>(BmInnerIdNodeId(&dst->innerId)), static_cast<int>(dst->innerId.serial), ret);
    }
    return ret;
}

// Queries the source, then the destination. If the destination fails, the source list is freed
// here, so the caller holds nothing. On success the caller must free both.
int QueryPair(BmObjQuery *src, BmObjQuery *dst)
{
    int ret = BmQueryMetaInfo(src);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm copy get src meta failed(%d), bmId(%d-%d).", ret,
                     static_cast<int>(BmInnerIdNodeId(&src->innerId)), static_cast<int>(src->innerId.serial));
        return ret;
    }
    ret = BmQueryMetaInfo(dst);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm copy get dst meta failed(%d), bmId(%d-%d).", ret,
                     static_cast<int>(BmInnerIdNodeId(&dst->innerId)), static_cast<int>(dst->innerId.serial));
        BmFreeItemMem(src);
    }
    return ret;
}

void LogCopyRange(const BmObjQuery &src, const BmObjQuery &dst, uint64_t length)
{
    MF_LOG_LIMIT(MF_LOG_ERROR, "Bm copy param invalid, src(%u-%u-%lld-%lld), dst(%u-%u-%lld-%lld), len(%lld).",
                 BmInnerIdNodeId(&src.innerId), src.innerId.serial, static_cast<ll>(src.objLen),
                 static_cast<ll>(src.offset), BmInnerIdNodeId(&dst.innerId), dst.innerId.serial,
                 static_cast<ll>(dst.objLen), static_cast<ll>(dst.offset), static_cast<ll>(length));
}

// Range check and transfer of a copy whose two queries are filled; frees
// both address lists.
int CopyQueried(BmObjQuery *src, BmObjQuery *dst, uint64_t length)
{
    // Both ranges are checked against their objLen with the same length. Both lists are freed on
    // every path.
    int ret = 0;
    if (RangeOutside(src->objLen, src->offset, length) || RangeOutside(dst->objLen, dst->offset, length)) {
        LogCopyRange(*src, *dst, length);
        ret = -9998;
    } else {
        ret = BmObj_CopyInner(src, src->offset, dst, dst->offset, length);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm copy failed(%d), srcBmId(%d-%d) dstBmId(%d-%d).", ret,
                         static_cast<int>(BmInnerIdNodeId(&src->innerId)), static_cast<int>(src->innerId.serial),
                         static_cast<int>(BmInnerIdNodeId(&dst->innerId)), static_cast<int>(dst->innerId.serial));
        }
    }
    BmFreeItemMem(src);
    BmFreeItemMem(dst);
    return ret;
}

}  // namespace

// Each query carries its own offset and length, so the shortcut in BmQueryMetaInfo may apply to
// each side separately.
extern "C" int BmObj_Copy(const BmInnerId *src, uint64_t srcOffset, const BmInnerId *dst, uint64_t dstOffset,
                          uint64_t length)
{
    if (src == nullptr || dst == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "bmid is NULL.");
        return -9999;
    }
    BmObjQuery s{};
    BmObjQuery d{};
    s.innerId = *src;
    s.offset = srcOffset;
    s.length = length;
    d.innerId = *dst;
    d.offset = dstOffset;
    d.length = length;
    int ret = QueryPair(&s, &d);
    // CopyQueried runs only when both queries succeeded, and it frees both lists.
    return ret != 0 ? ret : CopyQueried(&s, &d, length);
}

// The source is queried over the items' span, then the destination with length equal to the sum of
// the item lengths. Items are copied back to back into the destination starting at dstOffset.
extern "C" int BmObj_CopySlice(const BmInnerId *src, const BmSliceItem *items, uint64_t count, const BmInnerId *dst,
                               uint64_t dstOffset)
{
    if (src == nullptr || dst == nullptr || (items == nullptr && count != 0)) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "bmid is NULL.");
        return -9999;
    }
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t total = 0;
    int span = ItemSpan(items, count, &start, &end, &total);
    BmObjQuery s{};
    BmObjQuery d{};
    s.innerId = *src;
    d.innerId = *dst;
    d.offset = dstOffset;
    if (count != 0 && span == 0) {
        s.offset = start;
        s.length = end - start;
        d.length = total;
    }
    int ret = BmQueryMetaInfo(&s);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm copy get src meta failed(%d), bmId(%d-%d).", ret,
                     static_cast<int>(BmInnerIdNodeId(src)), static_cast<int>(src->serial));
        return ret;
    }
    // A bad span or a source range outside objLen gives -9998 before the destination is queried.
    if (span != 0 || RangeOutside(s.objLen, s.offset, s.length)) {
        LogCopyRange(s, d, s.length);
        BmFreeItemMem(&s);
        return -9998;
    }
    ret = BmQueryMetaInfo(&d);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm copy get dst meta failed(%d), bmId(%d-%d).", ret,
                     static_cast<int>(BmInnerIdNodeId(dst)), static_cast<int>(dst->serial));
        BmFreeItemMem(&s);
        return ret;
    }
    uint64_t at = dstOffset;
    for (uint64_t i = 0; i < count && ret == 0; ++i) {
        // This keeps the running destination offset from wrapping past 64 bits.
        if (items[i].length > UINT64_MAX - at) {
            ret = -9998;
            break;
        }
        ret = BmObj_CopyInner(&s, items[i].offset, &d, at, items[i].length);
        at += items[i].length;
    }
    BmFreeItemMem(&s);
    BmFreeItemMem(&d);
    return ret;
}

namespace {

// The handle's namespace and token against the queried head.
bool HandleMatches(const BmObjHandle *handle, const BmObjQuery &query)
{
    // A null namespace or token never matches. The namespace is compared only up to the size of
    // the stored one.
    if (handle->ns == nullptr || handle->token == nullptr ||
        strncmp(handle->ns, query.head.ns, sizeof(query.head.ns)) != 0) {
        return false;
    }
    uint8_t digest[BM_TOKEN_LEN];
    // The handle's token is reduced to a digest of BM_TOKEN_LEN bytes. A failure there counts as a
    // mismatch.
    if (BmObjTokenDigest(handle->token, digest) != 0) {
        return false;
    }
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return CRYPTO_memcmp(digest, query.head.token, BM_TOKEN_LEN) == 0;
}

// Gives the log a printable text for a null namespace.
const char *NsText(const char *ns)
{
    return ns != nullptr ? ns : "";
}

}  // namespace

// Ids are decoded from their text form. Each side is queried in full so its head can be matched
// against the handle. Both must match before any byte moves, and a failed match gives -2.
extern "C" int BmObj_CopySec(const BmObjHandle *src, uint64_t srcOffset, const BmObjHandle *dst, uint64_t dstOffset,
                             uint64_t length)
{
    // The decoder reads 60 characters; a shorter text would be read past its end.
    if (src == nullptr || dst == nullptr || src->idText == nullptr || dst->idText == nullptr ||
        strnlen(src->idText, MF_UUID_TEXT_LEN) < MF_UUID_TEXT_LEN ||
        strnlen(dst->idText, MF_UUID_TEXT_LEN) < MF_UUID_TEXT_LEN) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "bmid is NULL.");
        return -9999;
    }
    BmObjQuery s{};
    BmObjQuery d{};
    // The decoded id bytes are written straight over the query's innerId.
    MfBase64DecodeUuid(src->idText, reinterpret_cast<uint8_t *>(&s.innerId));
    MfBase64DecodeUuid(dst->idText, reinterpret_cast<uint8_t *>(&d.innerId));
    s.offset = srcOffset;
    s.length = length;
    d.offset = dstOffset;
    d.length = length;
    int ret = BmQueryMetaInfo(&s);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm copy get src meta failed(%d), bmId(%d-%d).", ret,
                     static_cast<int>(BmInnerIdNodeId(&s.innerId)), static_cast<int>(s.innerId.serial));
        return ret;
    }
    // The shortcut reads no head; the check needs it, so query in full.
    if (s.ownList == 0) {
        // ownList is 0 here, so this only resets the list fields before the full query.
        BmFreeItemMem(&s);
        ret = BmInnerIdNodeId(&s.innerId) == LocalNid() ? BmQueryLocalMetaInfo(&s) : BmQueryRemoteMetaInfo(&s);
        if (ret != 0) {
            return ret;
        }
    }
    if (!HandleMatches(src, s)) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm copy multi user security check, srcBM check failed, ns(%s, %s), token",
                     NsText(src->ns), s.head.ns);
        BmFreeItemMem(&s);
        return -2;
    }
    // The destination is always queried in full, with no shortcut, because its head is needed for
    // the match.
    ret = BmInnerIdNodeId(&d.innerId) == LocalNid() ? BmQueryLocalMetaInfo(&d) : BmQueryRemoteMetaInfo(&d);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm copy get dst meta failed(%d), bmId(%d-%d).", ret,
                     static_cast<int>(BmInnerIdNodeId(&d.innerId)), static_cast<int>(d.innerId.serial));
        BmFreeItemMem(&s);
        return ret;
    }
    if (!HandleMatches(dst, d)) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm copy multi user security check, dstBM check failed");
        BmFreeItemMem(&s);
        BmFreeItemMem(&d);
        return -2;
    }
    // Range checks, the copy and freeing both lists are left to CopyQueried.
    return CopyQueried(&s, &d, length);
}
