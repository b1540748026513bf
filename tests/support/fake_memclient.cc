// A scripted stand-in for libmemclient: the 16 names the client wrappers
// bind (FAKE_MEMCLIENT_NO_GATHER leaves out BM_GatherSec), each recording
// its call and answering from FakeMemclientControl().
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "memfabric/include/bm_api.h"
#include "support/fake_memclient.h"

namespace {

// Every numeric argument is recorded as decimal text.
std::string Num(uint64_t value)
{
    return std::to_string(value);
}

// With recording off, the default answer comes back without the lock or any record. Otherwise
// FakeBm::Answer picks, in order: the per-argument answer, the per-call queue, the fixed answer,
// the shared queue, then the default, and runs the before hook last.
int32_t Answer(const char *name, std::vector<std::string> args)
{
    FakeMemclient *control = FakeMemclientControl();
    if (!control->record.load(std::memory_order_relaxed)) {
        return control->defaultAnswer;
    }
    return control->Answer(name, std::move(args));
}

// What a successful map hands out.
char gMapped[4096];

}  // namespace

extern "C" {

int BM_Init(const char *confDir, uint32_t flags)
{
    // The delay is read on each call and applied before recording, so the call shows up in the
    // record only after the sleep.
    int delay = FakeMemclientControl()->initDelayMs.load();
    if (delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    return Answer("BM_Init", {FakeText(confDir), Num(flags)});
}

int BM_CreateLink(uint16_t nodeId, const char *hostName, const char *ip, uint16_t port, uint32_t unused)
{
    // The trailing unused argument is not recorded.
    return Answer("BM_CreateLink", {Num(nodeId), FakeText(hostName), FakeText(ip), Num(port)});
}

int BM_CreateNSSec(uint16_t nodeId, const char *reserved, const char *nsName, uint32_t reservedFlag, const char *token)
{
    // Only the node id, namespace and token are recorded; the reserved arguments are left out.
    return Answer("BM_CreateNSSec", {Num(nodeId), FakeText(nsName), FakeText(token)});
}

int BM_DestroyNSSec(uint16_t nodeId, const char *reserved, const char *nsName, const char *token)
{
    return Answer("BM_DestroyNSSec", {Num(nodeId), FakeText(nsName), FakeText(token)});
}

int BM_AllocSec(BmInfo *handle, uint64_t size, uint32_t flags, BmAffinity *affinity)
{
    // A null affinity is recorded as node 65536.
    int ret = Answer("BM_AllocSec", {FakeText(handle->nsName), FakeText(handle->token), Num(size), Num(flags),
                                     Num(affinity != nullptr ? affinity->nodeId : 65536)});
    // On success every allocation gets the same id, BM_ID_TEXT_CHARS 'A's plus a terminator, so
    // handle->bmId must hold one more char than that.
    if (ret == 0) {
        std::memset(handle->bmId, 'A', BM_ID_TEXT_CHARS);
        handle->bmId[BM_ID_TEXT_CHARS] = '\0';
    }
    return ret;
}

int BM_ExpandSec(BmInfo *handle, uint64_t size, uint32_t flags)
{
    return Answer("BM_ExpandSec", {FakeText(handle->bmId), Num(size), Num(flags)});
}

int BM_FreeSec(BmInfo *handle, uint32_t flags)
{
    return Answer("BM_FreeSec", {FakeText(handle->bmId), FakeText(handle->nsName), Num(flags)});
}

int BM_BatchFreeSec(char **bmIds, int count, uint32_t flags, const char *nsName, const char *token)
{
    // Only the count is recorded, not the ids themselves nor the token.
    return Answer("BM_BatchFreeSec", {Num(static_cast<uint64_t>(count)), Num(flags), FakeText(nsName)});
}

int BM_MapSec(BmInfo *handle, uint32_t prot, uint32_t flags, void **address)
{
    int ret = Answer("BM_MapSec", {FakeText(handle->bmId), FakeText(handle->nsName), Num(prot), Num(flags)});
    // On failure *address is left alone. On success it gets mapAddress when set, else the one
    // static 4 KiB buffer that every map shares.
    if (ret == 0) {
        void *given = FakeMemclientControl()->mapAddress.load();
        *address = given != nullptr ? given : gMapped;
    }
    return ret;
}

int BM_Unmap(const char *bmId, void *address)
{
    return Answer("BM_Unmap", {FakeText(bmId)});
}

int BM_QueryResAttri(int attribute, uint64_t *value)
{
    int ret = Answer("BM_QueryResAttri", {Num(static_cast<uint64_t>(attribute))});
    // On success the node id is written whatever attribute was asked for.
    if (ret == 0) {
        *value = FakeMemclientControl()->nodeId.load();
    }
    return ret;
}

int BM_CopySec(BmInfo *src, uint64_t srcOffset, BmInfo *dst, uint64_t dstOffset, uint64_t length, uint64_t unused)
{
    // Unlike the other wrappers, this one records its trailing unused argument.
    return Answer("BM_CopySec",
                  {FakeText(src->bmId), Num(srcOffset), FakeText(dst->bmId), Num(dstOffset), Num(length), Num(unused)});
}

int BM_ReadSec(BmInfo *handle, uint64_t offset, uint64_t length, void *buffer, uint32_t flags)
{
    // The buffer is neither filled nor read; only the range is recorded.
    return Answer("BM_ReadSec", {FakeText(handle->bmId), Num(offset), Num(length), Num(flags)});
}

int BM_WriteSec(BmInfo *handle, uint64_t offset, uint64_t length, const void *buffer, uint32_t flags)
{
    return Answer("BM_WriteSec", {FakeText(handle->bmId), Num(offset), Num(length), Num(flags)});
}

int BM_SpecificObjSwapInSec(DiskFileDesc *desc, BmInfo *handle, uint32_t flags, uint64_t value1, uint64_t value2)
{
    return Answer("BM_SpecificObjSwapInSec",
                  {FakeText(desc->fileName), FakeText(handle->bmId), Num(flags), Num(value1), Num(value2)});
}

#ifndef FAKE_MEMCLIENT_NO_GATHER
int BM_GatherSec(void *input, uint32_t type, uint32_t flags, BmInfo *dst, uint64_t *out)
{
    int ret = Answer("BM_GatherSec", {Num(type), Num(flags), FakeText(dst->bmId), FakeText(dst->nsName)});
    // A caller-named result keeps its id. out is optional and gets gatherOut only on success.
    if (ret == 0) {
        // A result object the caller left unnamed gets an id, as the fabric's does.
        if (dst->bmId[0] == '\0') {
            std::memset(dst->bmId, 'G', BM_ID_TEXT_CHARS);
            dst->bmId[BM_ID_TEXT_CHARS] = '\0';
        }
        if (out != nullptr) {
            *out = FakeMemclientControl()->gatherOut.load();
        }
    }
    return ret;
}
#endif

}  // extern "C"
