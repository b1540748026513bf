// Swap-outs to buckets and files, swap-ins from files, and the specific
// swap-in of a bucket into a range of an object of this node.
#include "memfabric/vexl/rmem/bmobj_swap_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_log.h"
#include "memfabric/common/mf_threadpool.h"
#include "memfabric/control/cluster/cluster_link.h"
#include "memfabric/control/cluster/cluster_meta.h"
#include "memfabric/gtm/spa/gva/gva.h"
#include "memfabric/gtm/spa/lva/lva_mem_area.h"
#include "memfabric/utils/algs/mf_base64.h"
#include "memfabric/utils/algs/mf_file.h"
#include "memfabric/vexl/rmem/bm_server_internal.h"
#include "memfabric/vexl/rmem/bmobj_alloc.h"
#include "memfabric/vexl/rmem/bmobj_data.h"
#include "memfabric/vexl/rmem/bmobj_meta.h"
#include "memfabric/vexl/rmem/bmobj_ns.h"
#include "memfabric/vexl/rmem/bmobj_remote.h"
#include "memfabric/vexl/rmem/bmobj_swap.h"

namespace {

// Bucket id handed to the swap-out callback whenever a swap-out to a bucket fails.
constexpr uint64_t ALL_ONES = ~0ULL;
// BmSwapData carries its size as uint32_t, so every path that hands a length to the engine refuses
// anything above this before the static_cast would truncate it.
constexpr uint64_t ENGINE_LEN_MAX = 0xFFFFFFFFULL;
// O_DIRECT writes go out in whole multiples of this; for example, a size of 10000 gives 8192 bytes
// written directly and a 1808-byte tail written without O_DIRECT.
constexpr uint64_t DIRECT_BLOCK = 4096;
// One read or write call moves at most this much.
constexpr uint64_t IO_CHUNK = 1ULL << 30;

// One queued swap job, zeroed by NewRequest and filled by a public entry point. Once QueueOn
// succeeds, the pool worker owns it: the worker calls exactly one of the callbacks once and then
// frees it. If queuing fails, the entry point frees it and no callback runs.
struct SwapRequest {
    char ns[BM_NS_NAME_LEN];
    BmInnerId innerId;
    // Text form of the id; the map, unmap and free server calls all go by this text. Because
    // NewRequest zeroes the buffer, the bytes after a copied id stay nul.
    char idText[BM_ID_BUF_LEN];
    char filePath[BM_SWAP_PATH_LEN];
    // Bytes to move on a swap-out; a swap-in from a file uses the file's length instead.
    uint64_t size;
    uint32_t affinity;
    // On a swap-out, BM_SWAP_FLAG_FREE and BM_SWAP_FLAG_NO_DIRECT are tested here; on a swap-in
    // the value is passed on to BmObj_Alloc.
    int32_t flags;
    void *userData;
    // Only the callback matching the job's direction is set; the other stays null from calloc.
    BmSwapOutCallBack outCallback;
    BmSwapInCallBack inCallback;
};

// Logs the raw words of an id after an engine failure. The reserved bytes are copied into a local
// word so they can be printed as one 64-bit value without relying on their alignment.
void LogBmInfo(const BmInnerId *id)
{
    uint64_t reserved = 0;
    memcpy(&reserved, id->reserved, sizeof(reserved));
    MF_LOG_LIMIT(MF_LOG_ERROR, "bmInfo(0x%llx-%llx 0x%llx-%llx 0x%llx-%x).",
                 static_cast<unsigned long long>(id->root.word0), static_cast<unsigned long long>(id->root.localAddr),
                 static_cast<unsigned long long>(id->firstSlice.word0),
                 static_cast<unsigned long long>(id->firstSlice.localAddr), static_cast<unsigned long long>(reserved),
                 id->serial);
}

// The id must name a valid object of this node no shorter than size.
int BmSwapOutCheckParam(const SwapRequest *req)
{
    uint64_t length = 0;
    // A non-zero result means the id does not name a mapped object, and that code goes back to the
    // caller unchanged.
    int ret = BmObjMappedLength(&req->innerId, &length);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm swap failed(%d), bmId invalid.", ret);
        return ret;
    }
    // Swapping out fewer bytes than the object holds is allowed, and so is a size of 0; only a
    // size larger than the object is refused.
    if (req->size > length) {
        MF_LOG_LIMIT(MF_LOG_ERROR,
                     "Bm swap failed, bmId(%u-%u), sno(%u-%u), swap out size(%llu) bigger than bm size(%llu).",
                     BmInnerIdNodeId(&req->innerId), req->innerId.serial, req->innerId.serial, req->innerId.serial,
                     static_cast<unsigned long long>(req->size), static_cast<unsigned long long>(length));
        return -99999;
    }
    return 0;
}

// Where the first need bytes of an object of this node lie in the pool's own
// mapping of this process, when its slices follow one another there. On this
// kind of machine the first touch of every page of a fresh mapping is costly
// even when the pages are resident, so an engine copy through a mapping made
// for one operation runs far slower than through the long-lived one.
void *PoolRun(const BmInnerId *id, uint64_t need)
{
    // Each failing case returns null rather than an error, so ReachObject falls back to mapping
    // the object.
    const BmMetaZone *root = BmCheckBmIdValid(id) == 0 ? BmMetaZoneOf(&id->root) : nullptr;
    // A zero need, or an object owned by another node, never uses the pool run.
    if (root == nullptr || need == 0 || BmInnerIdNodeId(id) != ClusterMetaGetLocalNodeId()) {
        return nullptr;
    }
    BmObjQuery query{};
    query.innerId = *id;
    query.head = root->head;
    if (GetBmGvaItem(&query) != 0) {
        return nullptr;
    }
    // The run starts at the first slice's local address; when there are no slices, start stays 0
    // and the check below rejects it.
    uint64_t start = query.gvaNum > 0 ? query.gvaList[0].localAddr : 0;
    uint64_t end = start;
    // Walks the slices while each one is on the object's node and begins exactly where the
    // previous one ended, stopping as soon as need is covered. For example, slices at 0x1000 and
    // 0x2000, each 0x1000 long, with need 0x1800: end reaches 0x3000 after both, and the walk
    // stops.
    for (uint32_t i = 0; i < query.gvaNum && end - start < need; ++i) {
        const GvaAddr &slice = query.gvaList[i];
        if (GvaGetNodeId(&slice) != BmInnerIdNodeId(id) || slice.localAddr != end) {
            break;
        }
        end += BmSliceLength(&slice);
    }
    // The slice list is freed on every path once GetBmGvaItem has succeeded, before any of the
    // checks below can return.
    BmFreeItemMem(&query);
    // Null when the contiguous part falls short of need, or when the range fails the memory-area
    // check; the caller then maps the object instead.
    if (start == 0 || end - start < need || LvaMemAreaCheckDataRange(start, need) != 0) {
        return nullptr;
    }
    return reinterpret_cast<void *>(start);
}

// The object's bytes: the pool run when there is one, else a mapping of the
// object that ReleaseObject undoes.
int ReachObject(const char *idText, const BmInnerId *id, uint64_t need, void **addr, bool *mapped)
{
    *addr = PoolRun(id, need);
    *mapped = *addr == nullptr;
    // mapped is true exactly when no pool run was found, and only then is a mapping made. When
    // BM_ServerMap fails, callers return without calling ReleaseObject.
    return *mapped ? BM_ServerMap(idText, 0, 0, addr) : 0;
}

// Only a mapping made by ReachObject is undone; the pool run is the pool's own mapping and is left
// alone. The unmap result is ignored.
void ReleaseObject(const char *idText, void *addr, bool mapped)
{
    if (mapped) {
        (void)BM_ServerUnmap(idText, addr);
    }
}

// Writes the bytes at addr as one bucket of the swap namespace; the result
// word.
int WriteBucket(const SwapRequest *req, uint16_t nsId, void *addr, uint64_t *bucket)
{
    // The record stays on this stack frame because this thread blocks in BmSwapWaitFor until the
    // completion has written it.
    BmSwapWait wait;
    if (BmSwapWaitInit(&wait) != 0) {
        return -1;
    }
    // The narrowing is exact only because BmHandleSwapOut has already refused sizes above
    // ENGINE_LEN_MAX.
    BmSwapData data = {static_cast<uint32_t>(req->size), addr, 0};
    int ret = BmWriteTierswapObj(nsId, &data, &wait);
    // A non-zero return means the engine never took the record, so it is destroyed without
    // waiting.
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm mix swap out write tierswap failed(%d).", ret);
        LogBmInfo(&req->innerId);
        BmSwapWaitDestroy(&wait);
        return ret;
    }
    // The header's wait record puts the written bucket id in value; it is copied even on failure,
    // and the caller then reports ALL_ONES instead.
    int32_t result = BmSwapWaitFor(&wait);
    *bucket = wait.value;
    BmSwapWaitDestroy(&wait);
    if (result != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm mix swap out finish, write tierswap failed(%d).", result);
        LogBmInfo(&req->innerId);
    }
    return result;
}

// Pool task for a swap-out to a bucket. It checks the request, looks up the swap namespace id,
// reaches the object's bytes, writes the bucket and releases the bytes. Only on success does it
// optionally free the object, then it reports through the callback and frees the request.
void BmHandleSwapOut(void *arg)
{
    auto *req = static_cast<SwapRequest *>(arg);
    int ret = BmSwapOutCheckParam(req);
    // The engine's length limit is tested only after the object check has passed, so an invalid id
    // reports the check's own code.
    if (ret == 0 && req->size > ENGINE_LEN_MAX) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm swap out size(%llu) above the swap engine's limit.",
                     static_cast<unsigned long long>(req->size));
        ret = BM_ERR_OVER_LIMIT;
    }
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm mix swap out check param failed(%d).", ret);
        req->outCallback(req->userData, ret, ALL_ONES);
        free(req);
        return;
    }
    void *addr = nullptr;
    bool mapped = false;
    uint64_t bucket = ALL_ONES;
    uint16_t nsId = 0;
    // The namespace name was copied from the object's metadata when the job was queued.
    ret = BmGetTierswapNsIdByNsName(req->ns, &nsId);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm mix swap out get nsid failed, ret %d, ns %s.", ret, req->ns);
    } else if ((ret = ReachObject(req->idText, &req->innerId, req->size, &addr, &mapped)) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm mix swap out map failed, ret %d, uuid %s.", ret, req->idText);
    } else {
        ret = WriteBucket(req, nsId, addr, &bucket);
        // The bytes are released before the callback runs, so no mapping outlives the job.
        ReleaseObject(req->idText, addr, mapped);
    }
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm mix swap out write bm obj(%s) to bucket failed.", req->idText);
        req->outCallback(req->userData, ret, ALL_ONES);
    } else {
        // The object is freed only after its bucket was written, so a failed swap-out leaves it
        // intact. The free result is ignored, and success is reported either way.
        if ((req->flags & BM_SWAP_FLAG_FREE) != 0) {
            (void)BM_ServerFree(req->idText, req->flags);
        }
        req->outCallback(req->userData, 0, bucket);
    }
    free(req);
}

// Ownership of req passes to the pool only on a 0 return; on any other return every caller frees
// req itself.
int QueueOn(uint32_t pool, MfPoolTask task, SwapRequest *req)
{
    int ret = threadpool_add(GetMfThreadPool(pool), task, req, 0);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm swap add pthread pool failed(%d).", ret);
    }
    return ret;
}

// Writes size bytes from addr; with O_DIRECT the whole blocks first, then
// the tail without it. 0 or -1.
int WriteWhole(int fd, const uint8_t *addr, uint64_t size, bool direct, uint64_t *written)
{
    // Example: a size of 5000 gives directPart 4096. A size below one block gives 0, so O_DIRECT
    // is switched off before the very first write.
    uint64_t directPart = direct ? size / DIRECT_BLOCK * DIRECT_BLOCK : 0;
    *written = 0;
    while (*written < size) {
        // The tail is not a block multiple, so O_DIRECT is cleared on the descriptor before it is
        // written. When size is an exact block multiple, the loop ends before reaching this point.
        if (direct && *written == directPart) {
            int fl = fcntl(fd, F_GETFL);
            if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_DIRECT) != 0) {
                return -1;
            }
            direct = false;
        }
        uint64_t end = direct ? directPart : size;
        // No single write asks for more than IO_CHUNK, nor for more than remains in the current
        // part.
        uint64_t chunk = end - *written < IO_CHUNK ? end - *written : IO_CHUNK;
        ssize_t n = write(fd, addr + *written, chunk);
        // An interrupted write is simply retried; a write that returns 0 counts as failure, so the
        // loop cannot spin forever.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return -1;
        }
        *written += static_cast<uint64_t>(n);
    }
    return 0;
}

int WriteToFile(const SwapRequest *req, void *addr)
{
    // Direct I/O is the default; BM_SWAP_FLAG_NO_DIRECT turns it off.
    bool direct = (req->flags & BM_SWAP_FLAG_NO_DIRECT) == 0;
    // The target file is truncated or created with mode 0600, and O_NOFOLLOW makes open fail when
    // the last path component is a symbolic link.
    int fd = open(req->filePath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | (direct ? O_DIRECT : 0), 0600);
    if (fd < 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm swap out open file %s fail.", req->filePath);
        return -1;
    }
    uint64_t written = 0;
    int ret = WriteWhole(fd, static_cast<const uint8_t *>(addr), req->size, direct, &written);
    if (ret != 0 || written != req->size) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm swap out to file (%s) fail, real write len(%llu), need write len(%llu)",
                     req->filePath, static_cast<unsigned long long>(written),
                     static_cast<unsigned long long>(req->size));
        ret = -1;
    }
    (void)close(fd);
    return ret;
}

// Pool task for a swap-out to a file. It follows the same sequence as BmHandleSwapOut, but writes
// through WriteToFile and always reports a bucket id of 0.
void BmHandleSwapOutToFile(void *arg)
{
    auto *req = static_cast<SwapRequest *>(arg);
    int ret = BmSwapOutCheckParam(req);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm swap out check param failed(%d).", ret);
        req->outCallback(req->userData, ret, 0);
        free(req);
        return;
    }
    void *addr = nullptr;
    bool mapped = false;
    ret = ReachObject(req->idText, &req->innerId, req->size, &addr, &mapped);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm swap out map failed, ret %d, uuid %s.", ret, req->idText);
    } else {
        ret = WriteToFile(req, addr);
        ReleaseObject(req->idText, addr, mapped);
    }
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm swap out write bm obj to file(%s) failed.", req->filePath);
        req->outCallback(req->userData, ret, 0);
    } else {
        // As with buckets, the object is freed only after the whole file was written.
        if ((req->flags & BM_SWAP_FLAG_FREE) != 0) {
            (void)BM_ServerFree(req->idText, req->flags);
        }
        req->outCallback(req->userData, 0, 0);
    }
    free(req);
}

// Reads length bytes of file into addr, looping over short reads; 0 or -1.
int ReadWhole(FILE *file, uint8_t *addr, uint64_t length, uint64_t *got)
{
    *got = 0;
    // fread returns 0 at end of file and on error alike, so a file shorter than length fails here
    // instead of looping.
    while (*got < length) {
        uint64_t chunk = length - *got < IO_CHUNK ? length - *got : IO_CHUNK;
        size_t n = fread(addr + *got, 1, chunk, file);
        if (n == 0) {
            return -1;
        }
        *got += n;
    }
    return 0;
}

// Reaches only length bytes of the freshly allocated object, reads the file into them, and
// releases them on every path after a successful reach.
int ReadFileIntoObject(SwapRequest *req, FILE *file, uint64_t length)
{
    void *addr = nullptr;
    bool mapped = false;
    int ret = ReachObject(req->idText, &req->innerId, length, &addr, &mapped);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm swap in map failed, ret %d.", ret);
        return ret;
    }
    uint64_t got = 0;
    if (ReadWhole(file, static_cast<uint8_t *>(addr), length, &got) != 0 || got != length) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm swap in read file fail, real read len(%llu), need read len(%llu).",
                     static_cast<unsigned long long>(got), static_cast<unsigned long long>(length));
        ret = -1;
    }
    ReleaseObject(req->idText, addr, mapped);
    return ret;
}

// Pool task for a swap-in from a file. It opens the file and takes its length, allocates an object
// of that length in req->ns, and encodes the object's text id. It then reads the file into the
// object, freeing the object if the read fails, and finally reports the outcome, the text id and
// the length through the callback.
void BmHandleSwapInFromFile(void *arg)
{
    auto *req = static_cast<SwapRequest *>(arg);
    long fileLen = 0;
    FILE *file = OpenFileAndGetLengthUseFileApi(req->filePath, "rb", &fileLen);
    // A negative length reported for the file becomes 0.
    uint64_t length = fileLen > 0 ? static_cast<uint64_t>(fileLen) : 0;
    if (file == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm swap in open file %s fail.", req->filePath);
        // An open failure is reported with an empty id before anything is allocated.
        req->inCallback(req->userData, -79997, "", length);
        free(req);
        return;
    }
    int ret = BmObj_Alloc(req->ns, length, static_cast<uint32_t>(req->flags), req->affinity, &req->innerId);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm swap in, alloc bm failed(%d), file(%s).", ret, req->filePath);
        req->inCallback(req->userData, ret, "", length);
    } else {
        // The text id must exist before reading, because the fallback mapping goes by text.
        MfBase64EncodeUuid(reinterpret_cast<const uint8_t *>(&req->innerId), req->idText, BM_INNER_ID_SIZE,
                           BM_ID_BUF_LEN);
        ret = ReadFileIntoObject(req, file, length);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm read file %s to bmobj(%d-%d) failed.", req->filePath,
                         static_cast<int>(BmInnerIdNodeId(&req->innerId)), static_cast<int>(req->innerId.serial));
            (void)BmObj_Free(&req->innerId, 0);
        }
        req->inCallback(req->userData, ret, req->idText, length);
    }
    (void)fclose(file);
    free(req);
}

// calloc leaves every string empty and both callbacks null.
SwapRequest *NewRequest()
{
    return static_cast<SwapRequest *>(calloc(1, sizeof(SwapRequest)));
}

// Returns -1 when src is null (len is then forced to size) or when src has no nul within its first
// size-1 bytes. For example, with size 8, "abcdefg" is copied but "abcdefgh" is refused; an empty
// string copies fine.
int CopyText(char *dst, size_t size, const char *src)
{
    size_t len = src != nullptr ? strnlen(src, size) : size;
    if (len >= size) {
        return -1;
    }
    memcpy(dst, src, len);
    dst[len] = '\0';
    return 0;
}

}  // namespace

// Queues a swap-out of an object to a bucket of its namespace's swap namespace. A return of 0
// means only that the job was queued; the real result and the bucket id arrive later through the
// callback.
extern "C" int BmObjSwapOut(const char *bmId, uint64_t size, void *userData, BmSwapOutCallBack callback, int32_t flags)
{
    // strnlen is bounded by the buffer, so an unterminated id is never scanned past BM_ID_BUF_LEN.
    size_t len = bmId != nullptr ? strnlen(bmId, BM_ID_BUF_LEN) : 0;
    if (len != BM_ID_TEXT_LEN || callback == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Param invalid, bmId(%s), len(%d).",
                     bmId != nullptr && len < BM_ID_BUF_LEN ? bmId : "", static_cast<int>(len));
        return BM_ERR_PARAM;
    }
    SwapRequest *req = NewRequest();
    if (req == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm(%s) mix swap out, malloc param fail.", bmId);
        return BM_ERR_NO_BUFFER;
    }
    // The id is decoded into an aligned scratch buffer and then copied into the request.
    alignas(8) uint8_t raw[BM_INNER_ID_SIZE] = {};
    MfBase64DecodeUuid(bmId, raw);
    memcpy(&req->innerId, raw, sizeof(req->innerId));
    memcpy(req->idText, bmId, len);
    int ret = BmCheckBmIdValid(&req->innerId);
    const BmMetaZone *root = ret == 0 ? BmMetaZoneOf(&req->innerId.root) : nullptr;
    // The namespace name is taken now because the worker looks up the swap namespace id by name.
    if (ret == 0 && (root == nullptr || CopyText(req->ns, sizeof(req->ns), root->head.ns) != 0)) {
        ret = BM_ERR_NO_ID;
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm mix swap out copy ns failed(%d).", ret);
    }
    if (ret != 0) {
        free(req);
        return ret;
    }
    req->size = size;
    req->flags = flags;
    req->userData = userData;
    req->outCallback = callback;
    ret = QueueOn(MF_POOL_SWAP_OUT, BmHandleSwapOut, req);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm mix swap out add thread pool failed(%d), bmId(%s) len(%llu).", ret, bmId,
                     static_cast<unsigned long long>(size));
        free(req);
    }
    return ret;
}

// Queues a swap-out of an object to a file; the file path must be non-empty and must fit, with its
// terminator, in BM_SWAP_PATH_LEN.
extern "C" int BmObjSwapoutToFile(const char *bmId, uint64_t size, const char *filePath, void *userData,
                                  BmSwapOutCallBack callback, int32_t flags)
{
    if (!BmIdTextWellFormed(bmId) || callback == nullptr) {
        return BM_ERR_PARAM;
    }
    SwapRequest *req = NewRequest();
    if (req == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm swap out to file(%s), malloc param fail.", filePath);
        return -1;
    }
    if (CopyText(req->filePath, sizeof(req->filePath), filePath) != 0 || req->filePath[0] == '\0') {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm swap out to file(%s), copy file path failed(%d).",
                     filePath != nullptr && strnlen(filePath, BM_SWAP_PATH_LEN) < BM_SWAP_PATH_LEN ? filePath : "",
                     BM_ERR_PARAM);
        free(req);
        return BM_ERR_PARAM;
    }
    (void)BmIdTextDecode(bmId, &req->innerId);
    memcpy(req->idText, bmId, BM_ID_TEXT_LEN);
    req->size = size;
    req->flags = flags;
    req->userData = userData;
    req->outCallback = callback;
    int ret = QueueOn(MF_POOL_SWAP_OUT, BmHandleSwapOutToFile, req);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm swap out add thread pool failed(%d), file path(%s), bmId(%s) len(%llu).", ret,
                     req->filePath, bmId, static_cast<unsigned long long>(size));
        free(req);
    }
    return ret;
}

// Queues a swap-in that creates a new object from a file's contents. A null or empty namespace
// selects BM_DEFAULT_NS, and an empty path is caught only later, when the worker fails to open it.
extern "C" int BmObjSwapInFromFile(const char *ns, const char *filePath, void *userData, BmSwapInCallBack callback,
                                   uint32_t affinity, uint32_t flags)
{
    if (callback == nullptr) {
        return BM_ERR_PARAM;
    }
    SwapRequest *req = NewRequest();
    if (req == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm swap in from file(%s), malloc param fail.", filePath);
        return -1;
    }
    const char *name = ns != nullptr && ns[0] != '\0' ? ns : BM_DEFAULT_NS;
    if (CopyText(req->ns, sizeof(req->ns), name) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm swap in from file(%s), copy ns failed(%d).", filePath, -1);
        free(req);
        return -1;
    }
    // The logged path is left empty because a path that failed to copy may not be terminated.
    if (CopyText(req->filePath, sizeof(req->filePath), filePath) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm swap in from file(%s), copy file path failed(%d).", "", -1);
        free(req);
        return -1;
    }
    req->affinity = affinity;
    req->flags = static_cast<int32_t>(flags);
    req->userData = userData;
    req->inCallback = callback;
    int ret = QueueOn(MF_POOL_SWAP_IN, BmHandleSwapInFromFile, req);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm swap in add thread pool failed(%d), file path(%s).", ret, req->filePath);
        free(req);
    }
    return ret;
}

// Synchronously reads a bucket into the byte range [offset, offset+length) of the object, reaching
// at least offset+length bytes of it.
extern "C" int BmSwapInLocalReadFileToBmObj(const char *bmId, uint64_t buckId, uint64_t offset, uint64_t length)
{
    BmInnerId id{};
    (void)BmIdTextDecode(bmId, &id);
    void *addr = nullptr;
    bool mapped = false;
    // Rejects an offset whose sum with length would wrap past UINT64_MAX; for example, length 10
    // with offset UINT64_MAX-5 is refused.
    int ret = offset > UINT64_MAX - length ? BM_ERR_PARAM : ReachObject(bmId, &id, offset + length, &addr, &mapped);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Change bm to local memptr error");
        LogBmInfo(&id);
        return ret;
    }
    BmSwapWait wait;
    ret = BmSwapWaitInit(&wait);
    if (ret == 0) {
        // The length narrows to 32 bits; every caller in this file limits it to ENGINE_LEN_MAX
        // first.
        BmSwapData data = {static_cast<uint32_t>(length), static_cast<uint8_t *>(addr) + offset, 0};
        ret = BmReadTierswapObj(buckId, &data, &wait);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Mix Swap read call func return (%d).", ret);
        } else {
            ret = BmSwapWaitFor(&wait);
            if (ret != 0) {
                MF_LOG_LIMIT(MF_LOG_ERROR, "Mix Swap read call back renturn (%d).", ret);
            }
        }
        BmSwapWaitDestroy(&wait);
    }
    // Bytes that were reached are released whether or not the read succeeded.
    ReleaseObject(bmId, addr, mapped);
    return ret;
}

// Stages a local swap-in through a temporary object in BM_DEFAULT_NS: the bucket is read into the
// temporary object, the temporary object's bytes are copied to the destination range, and the
// temporary object is freed.
extern "C" int BmObjSpecificSwapInLocal(const DiskFileDesc *src, const BmSwapDest *dst, int32_t flags)
{
    if (src == nullptr || dst == nullptr || src->length > dst->length) {
        return BM_ERR_PARAM;
    }
    if (src->length > ENGINE_LEN_MAX) {
        return BM_ERR_OVER_LIMIT;
    }
    alignas(8) BmInnerId temp{};
    int ret = BmObj_Alloc(BM_DEFAULT_NS, src->length, static_cast<uint32_t>(flags), 0, &temp);
    const char *file = src->fileName != nullptr ? src->fileName : "";
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm local swap in, alloc bm failed(%d), file(%s).", ret, file);
        return ret;
    }
    char tempText[BM_ID_BUF_LEN] = {};
    MfBase64EncodeUuid(reinterpret_cast<const uint8_t *>(&temp), tempText, BM_INNER_ID_SIZE, BM_ID_BUF_LEN);
    // The reader goes by text id, so the temporary object's id is encoded first.
    ret = BmSwapInLocalReadFileToBmObj(tempText, src->buckId, 0, src->length);
    alignas(8) BmInnerId target{};
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm read file %s to bmobj(%d-%d) failed.", file,
                     static_cast<int>(BmInnerIdNodeId(&temp)), static_cast<int>(temp.serial));
    } else if (BmIdTextDecode(dst->bmId, &target) != 0 ||
               BmObj_Copy(&temp, 0, &target, dst->offset, dst->length) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm local swapin copy local bmobj(%u-%u) to remote bmobj(%u-%u) failed.",
                     BmInnerIdNodeId(&temp), temp.serial, BmInnerIdNodeId(&target), target.serial);
        ret = -1;
    }
    // The temporary object is freed on every path after a successful allocation.
    if (BmObj_Free(&temp, 0) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm local swapin free bmobj(%u-%u) failed.", BmInnerIdNodeId(&temp), temp.serial);
    }
    return ret;
}

// Reads a bucket into a heap buffer instead of an object. On success, *buffer is the pointer
// malloc returned, and that is what the caller must free; the data starts *offset bytes into it,
// at a page boundary. dst may be null, and flags is unused.
extern "C" int BmObjSpecificSwapInLocalTcp(const DiskFileDesc *src, const BmSwapDest *dst, int32_t, void **buffer,
                                           uint64_t *length, uint64_t *offset)
{
    if (src == nullptr || buffer == nullptr || length == nullptr || offset == nullptr ||
        (dst != nullptr && src->length > dst->length)) {
        return BM_ERR_PARAM;
    }
    uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // Rejects lengths the engine cannot take, and any length where rounding up plus one extra page
    // would overflow.
    if (src->length > ENGINE_LEN_MAX || page == 0 || src->length > UINT64_MAX - 2 * page) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "length out of range length");
        return -1;
    }
    // Example: a length of 5000 with 4096-byte pages rounds to 8192; the extra page makes
    // malloc(12288), which leaves room to slide the start to a page boundary.
    uint64_t rounded = (src->length + page - 1) / page * page;
    auto *raw = static_cast<uint8_t *>(malloc(rounded + page));
    if (raw == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm local swap in, alloc cache failed, file(%llu).",
                     static_cast<unsigned long long>(src->length));
        return -1;
    }
    // Distance to the next page boundary; for example, a pointer 16 bytes past a boundary gives a
    // skip of 4080, and an already aligned pointer gives 0.
    uint64_t skip = (page - reinterpret_cast<uintptr_t>(raw) % page) % page;
    BmSwapWait wait;
    int ret = BmSwapWaitInit(&wait);
    if (ret == 0) {
        BmSwapData data = {static_cast<uint32_t>(src->length), raw + skip, 0};
        ret = BmReadTierswapObj(src->buckId, &data, &wait);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Mix Swap read call func return (%d).", ret);
        } else {
            ret = BmSwapWaitFor(&wait);
            if (ret != 0) {
                MF_LOG_LIMIT(MF_LOG_ERROR, "Mix Swap read call back renturn (%d).", ret);
            }
        }
        BmSwapWaitDestroy(&wait);
    }
    // On failure the buffer is freed and the output parameters stay untouched.
    if (ret != 0) {
        free(raw);
        return ret;
    }
    *buffer = raw;
    *length = src->length;
    *offset = skip;
    return 0;
}

namespace {

// Copies text into a fixed message field. On failure it logs with the given format, printing the
// text only when its length is at most size.
int FillText(char *field, size_t size, const char *text, const char *what)
{
    if (CopyText(field, size, text) != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, what, text != nullptr && strnlen(text, size + 1) <= size ? text : "", BM_ERR_PARAM);
        return BM_ERR_PARAM;
    }
    return 0;
}

// Fills the swap-in request message. File name and mode must be non-empty, and all four strings
// must fit their fixed fields (a null id or namespace fails the copy); the numeric fields are
// copied as given.
int BmInitSwapInMsgData(const DiskFileDesc *src, const BmSwapDest *dst, int32_t flags, BmSwapInMsg *body)
{
    if (src->fileName == nullptr || src->fileName[0] == '\0') {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Param file name is invalid.");
        return BM_ERR_PARAM;
    }
    if (src->fileMode == nullptr || src->fileMode[0] == '\0') {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Param file mode is invalid.");
        return BM_ERR_PARAM;
    }
    if (FillText(body->fileName, sizeof(body->fileName), src->fileName, "Param file name(%s) is invalid(%d).") != 0 ||
        FillText(body->fileMode, sizeof(body->fileMode), src->fileMode, "Param file mode(%s) is invalid(%d).") != 0 ||
        FillText(body->bmId, sizeof(body->bmId), dst->bmId, "Param bm id(%s) is invalid(%d).") != 0 ||
        FillText(body->ns, sizeof(body->ns), dst->ns, "Param bm ns(%s) is invalid(%d).") != 0) {
        return BM_ERR_PARAM;
    }
    body->fileOffset = src->offset;
    body->length = src->length;
    body->dstOffset = dst->offset;
    body->dstLength = dst->length;
    body->flags = flags;
    body->buckId = src->buckId;
    return 0;
}

}  // namespace

// Reply handler for the remote swap-in. A non-zero status is returned as it is. On protocols other
// than TCP, a reply carrying a payload is refused and an empty one counts as success. Over TCP,
// the payload must be exactly reply->length bytes and is copied into the destination object at
// reply->offset.
extern "C" int32_t BmObj_SpecificSwapInCb(void *ctx, int32_t status, const void *data, uint32_t len)
{
    auto *reply = static_cast<BmSwapInReplyCtx *>(ctx);
    if (status == -194) {
        ClusterLinkUpdateState(2);
        status = -193;
    }
    if (status != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm specific swapin fail, ret(%d).", status);
        return status;
    }
    if (MfConfigRpcProtocol() != MF_PROTOCOL_TCP) {
        if (data != nullptr && len != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm specific swapin fail, protocal confilt.");
            return -1;
        }
        return 0;
    }
    if (data == nullptr || len != reply->length) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm specific swapin fail, check fail.");
        return -1;
    }
    BmInnerId id{};
    (void)BmIdTextDecode(reply->bmId, &id);
    void *addr = nullptr;
    bool mapped = false;
    // As in BmSwapInLocalReadFileToBmObj, an offset that would wrap when added to len is refused
    // before anything is reached.
    int ret = reply->offset > UINT64_MAX - len ? BM_ERR_PARAM
                                               : ReachObject(reply->bmId, &id, reply->offset + len, &addr, &mapped);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm swapin map failed, ret %d.", ret);
        return ret;
    }
    memcpy(static_cast<uint8_t *>(addr) + reply->offset, data, len);
    ReleaseObject(reply->bmId, addr, mapped);
    return 0;
}

// Sends the swap-in request to the source's node and waits on BmObj_SpecificSwapInCb; a
// message-building failure collapses to -1.
extern "C" int BmObjSpecificSwapInRemote(const DiskFileDesc *src, const BmSwapDest *dst, int32_t flags)
{
    BmSwapInMsg body{};
    int ret = BmInitSwapInMsgData(src, dst, flags, &body);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm init swap in msg data failed(%d).", ret);
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm spec swapin from remote init msg failed.");
        return -1;
    }
    // Gives the reply handler the destination id, offset and length it checks and writes against.
    BmSwapInReplyCtx reply = {dst->bmId, dst->offset, dst->length};
    BmRemoteTexts texts = {"Bm alloc msg mem failed.", "Bm specific swapin failed, ret(%d), req(%llu)."};
    return BmRemoteCall(static_cast<uint32_t>(src->nodeId), BM_MSG_SWAP_IN, &body, sizeof(body), BmObj_SpecificSwapInCb,
                        &reply, &texts);
}

// Swaps a bucket into a range of an object on this node. It validates the destination id and range
// against the object's length, then either converts the bucket id with the registered function and
// reads it directly, or asks the source node for the data.
extern "C" int BmObj_SpecificObjectSwapIn(const DiskFileDesc *src, const BmSwapDest *dst, int32_t flags)
{
    if (src == nullptr || dst == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm specific swapin param is null.");
        return BM_ERR_PARAM;
    }
    if (!BmIdTextWellFormed(dst->bmId)) {
        // The invalid id is printed only when it ends inside the buffer.
        char shown[BM_ID_BUF_LEN] = {};
        int len = 0;
        if (dst->bmId != nullptr) {
            len = static_cast<int>(strnlen(dst->bmId, BM_ID_BUF_LEN));
            (void)CopyText(shown, sizeof(shown), len < static_cast<int>(BM_ID_BUF_LEN) ? dst->bmId : "");
        }
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm specific swapin bmid(%s) is invalid, len %d.", shown, len);
        return BM_ERR_PARAM;
    }
    alignas(8) BmObjQuery query{};
    (void)BmIdTextDecode(dst->bmId, &query.innerId);
    const BmInnerId *id = &query.innerId;
    int ret = BmCheckBmIdValid(id);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm specific swapin check bm id failed(%d).", ret);
        return ret;
    }
    query.offset = dst->offset;
    query.length = dst->length;
    ret = BmQueryMetaInfo(&query);
    if (ret != 0) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm specific swapin get bm meta failed, bmId(%d-%d).",
                     static_cast<int>(BmInnerIdNodeId(id)), static_cast<int>(id->serial));
        return ret;
    }
    // The object length is saved before the query's items are freed.
    uint64_t objLen = query.objLen;
    BmFreeItemMem(&query);
    // No read may reach past the destination: the source must fit the range,
    // and the range the object.
    if (dst->offset > objLen || dst->length > objLen - dst->offset || src->length > dst->length) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Bm specific swapin param invalid, bm(%u-%u), size(%llu), offset(%llu), len(%llu).",
                     BmInnerIdNodeId(id), id->serial, static_cast<unsigned long long>(objLen),
                     static_cast<unsigned long long>(dst->offset), static_cast<unsigned long long>(dst->length));
        return BM_ERR_PARAM;
    }
    uint32_t localNid = ClusterMetaGetLocalNodeId();
    // Only a destination owned by this node is served; other nodes' objects are refused here.
    if (BmInnerIdNodeId(id) != localNid) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj specific swap bm(%d-%d) is not on local node(%u).",
                     static_cast<int>(BmInnerIdNodeId(id)), static_cast<int>(id->serial), localNid);
        return BM_ERR_PARAM;
    }
    // The engine limit is applied before either path, so neither the local read nor the remote
    // request sees a larger length.
    if (src->length > ENGINE_LEN_MAX) {
        ret = BM_ERR_OVER_LIMIT;
    } else if (src->nodeId == localNid) {
        uint64_t bucket = src->buckId;
        // The bucket id is converted in place using the destination object's namespace; with no
        // function registered this returns -1.
        ret = BmObj_UseRegisteredFuncConvBuckId(&bucket, query.head.ns);
        if (ret != 0) {
            MF_LOG_LIMIT(MF_LOG_ERROR, "Bm specific swap in process failed (%d).", ret);
        } else {
            ret = BmSwapInLocalReadFileToBmObj(dst->bmId, bucket, dst->offset, src->length);
            if (ret != 0) {
                MF_LOG_LIMIT(MF_LOG_ERROR, "Bm read file %s to bmobj(%d-%d) failed.",
                             src->fileName != nullptr ? src->fileName : "", static_cast<int>(BmInnerIdNodeId(id)),
                             static_cast<int>(id->serial));
            }
        }
    } else {
        // The source lives on another node, which sends the data back to be written through
        // BmObj_SpecificSwapInCb.
        ret = BmObjSpecificSwapInRemote(src, dst, flags);
    }
    // Both log lines describe the same failure, one with the id text and one with the full source
    // and destination ranges.
    if (ret != 0) {
        const char *file = src->fileName != nullptr ? src->fileName : "";
        MF_LOG_LIMIT(MF_LOG_ERROR, "BmObj specific swap file(%s) bm(%s)(%d-%d).", file, dst->bmId,
                     static_cast<int>(BmInnerIdNodeId(id)), static_cast<int>(id->serial));
        MF_LOG_LIMIT(MF_LOG_ERROR,
                     "BmObj specific swap file(%s) offset(%llu) len(%llu) on node(%u) to bm(%d-%d) offset(%llu) "
                     "len(%llu) on node(%u) failed(%d).",
                     file, static_cast<unsigned long long>(src->offset), static_cast<unsigned long long>(src->length),
                     static_cast<uint32_t>(src->nodeId), static_cast<int>(BmInnerIdNodeId(id)),
                     static_cast<int>(id->serial), static_cast<unsigned long long>(dst->offset),
                     static_cast<unsigned long long>(dst->length), localNid, ret);
    }
    return ret;
}
