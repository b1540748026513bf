// Fake libmemobj: records each call and answers what the test set. Built
// twice, once without BM_SwapInFromFile.
#include <algorithm>
#include <cstring>
#include <string>

#include "support/fake_bm.h"
#include "quarn/server/big_memory/bm_library_abi.h"

// Gives each entry point C linkage and default visibility, so the binding can look these symbols
// up by their plain names in the built shared object.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

// The one control record is a function-local static in the fake libmemweave; every entry point
// here reads and writes that same record through this C symbol.
extern "C" FakeBm *FakeBmControl();

namespace {

// The bench's fast path: no record, no allocation.
inline bool Quiet(int32_t &answer)
{
    // When recording is on, this returns false and leaves answer unset, so the caller goes through
    // Answer. When it is off, it returns true with the test's defaultAnswer, and no call is
    // recorded.
    FakeBm *control = FakeBmControl();
    if (control->record.load(std::memory_order_relaxed)) {
        return false;
    }
    answer = control->defaultAnswer;
    return true;
}

std::string Ns(const BmServerObjRef *ref)
{
    // A null ref is recorded as "<null>" rather than dereferenced, so a call with a missing ref
    // still shows up in the record.
    return ref == nullptr ? "<null>" : FakeText(ref->nsName);
}

std::string Id(const BmServerObjRef *ref)
{
    return ref == nullptr ? "<null>" : FakeText(ref->bmId);
}

}  // namespace

FAKE_EXPORT int32_t BM_Init(const char *confDir, uint32_t flags)
{
    // Each entry point hands Answer its own name and its arguments as text, and returns Answer's
    // result as its code.
    return FakeBmControl()->Answer("BM_Init", {FakeText(confDir), std::to_string(flags)});
}

FAKE_EXPORT int32_t BM_Exit(void)
{
    return FakeBmControl()->Answer("BM_Exit", {});
}

FAKE_EXPORT int32_t BM_CreateNSSec(void *nodeId, const char *reserved, const char *nsName, uint32_t flags,
                                   const char *token)
{
    // The node pointer goes into the record only as "null" or "set", never as its value.
    return FakeBmControl()->Answer("BM_CreateNSSec", {nodeId == nullptr ? "null" : "set", FakeText(reserved),
                                                      FakeText(nsName), std::to_string(flags), FakeText(token)});
}

FAKE_EXPORT int32_t BM_DestroyNSSec(uint32_t flags, const char *reserved, const char *nsName, const char *token)
{
    return FakeBmControl()->Answer("BM_DestroyNSSec",
                                   {std::to_string(flags), FakeText(reserved), FakeText(nsName), FakeText(token)});
}

FAKE_EXPORT int32_t BM_QueryNSCache(char *buffer, uint64_t length)
{
    int32_t answer = FakeBmControl()->Answer("BM_QueryNSCache", {std::to_string(length)});
    // The cache text is copied only on success, under the control lock that guards nsCache. At
    // most length bytes are copied and nothing is added after them: with length 16 and a 40-byte
    // cache, 16 bytes are copied and no terminator follows.
    if (answer == 0) {
        std::lock_guard<std::mutex> guard(FakeBmControl()->lock);
        const std::string &cache = FakeBmControl()->nsCache;
        std::memcpy(buffer, cache.data(), std::min<uint64_t>(length, cache.size()));
    }
    return answer;
}

FAKE_EXPORT int32_t BM_QueryResAttri(uint16_t attribute, void *out)
{
    int32_t answer = FakeBmControl()->Answer("BM_QueryResAttri", {std::to_string(attribute)});
    // On success, attribute 0 writes a 32-bit node id and attribute 1 writes a 64-bit pool size,
    // so out must point at a value of that width. Any other attribute leaves out untouched.
    if (answer == 0 && attribute == 0) {
        *static_cast<uint32_t *>(out) = FakeBmControl()->nodeId.load();
    }
    if (answer == 0 && attribute == 1) {
        *static_cast<uint64_t *>(out) = FakeBmControl()->poolSize.load();
    }
    return answer;
}

FAKE_EXPORT int32_t BM_AllocSec(BmServerObjRef *ref, uint64_t size, uint32_t flags, void *affinity)
{
    int32_t answer;
    // In quiet mode the call is not recorded, but the id below is still filled in.
    if (!Quiet(answer)) {
        answer = FakeBmControl()->Answer("BM_AllocSec", {Ns(ref), std::to_string(size), std::to_string(flags),
                                                         affinity == nullptr ? "null" : "set"});
    }
    // With object tracking on, the id of the new tracked object is copied into ref->bmId with its
    // terminator. The caller's bmId buffer must be writable, since const is cast away.
    if (answer == 0 && FakeBmControl()->objects.load()) {
        std::string id = FakeBmControl()->NewObject(size);
        std::memcpy(const_cast<char *>(ref->bmId), id.c_str(), id.size() + 1);
    } else if (answer == 0) {
        char *id = const_cast<char *>(ref->bmId);
        std::memset(id, 'A', 59);
        id[59] = '=';
        id[60] = '\0';
        if (FakeBmControl()->uniqueIds) {
            std::string serial = std::to_string(++FakeBmControl()->allocSerial);
            std::memcpy(id + 59 - serial.size(), serial.data(), serial.size());
        }
    }
    return answer;
}

FAKE_EXPORT int32_t BM_ExpandSec(BmServerObjRef *ref, uint64_t size, uint32_t flags)
{
    return FakeBmControl()->Answer("BM_ExpandSec", {Id(ref), Ns(ref), std::to_string(size), std::to_string(flags)});
}

FAKE_EXPORT int32_t BM_FreeSec(BmServerObjRef *ref, uint32_t flags)
{
    int32_t answer;
    // Quiet mode returns the default answer without freeing any tracked object, unlike
    // BM_AllocSec, which still creates one.
    if (Quiet(answer)) {
        return answer;
    }
    answer = FakeBmControl()->Answer("BM_FreeSec", {Id(ref), Ns(ref), std::to_string(flags)});
    if (answer == 0 && FakeBmControl()->objects.load()) {
        // The tracked object's free result replaces the answer, so freeing an unknown id can fail
        // even when the test's answer is 0.
        answer = FakeBmControl()->ObjectFree(Id(ref));
    }
    return answer;
}

FAKE_EXPORT int32_t BM_MapSec(BmServerObjRef *ref, uint32_t prot, uint32_t flags, void **address)
{
    return FakeBmControl()->Answer("BM_MapSec", {Id(ref), Ns(ref), std::to_string(prot), std::to_string(flags)});
}

FAKE_EXPORT int32_t BM_Unmap(const char *bmId, void *address)
{
    return FakeBmControl()->Answer("BM_Unmap", {FakeText(bmId)});
}

FAKE_EXPORT int32_t BM_CopySec(BmServerObjRef *src, uint64_t srcOffset, BmServerObjRef *dst, uint64_t dstOffset,
                               uint64_t length, uint64_t unused)
{
    // The call is always recorded first. A per-source answer in copyAnswers, looked up by source
    // id under the lock, then overrides both Answer's result and any tracked copy.
    int32_t answer = FakeBmControl()->Answer(
        "BM_CopySec",
        {Id(src), std::to_string(srcOffset), Id(dst), std::to_string(dstOffset), std::to_string(length), Ns(src)});
    {
        std::lock_guard<std::mutex> guard(FakeBmControl()->lock);
        auto &bySource = FakeBmControl()->copyAnswers;
        auto found = bySource.find(Id(src));
        if (found != bySource.end()) {
            return found->second;
        }
    }
    if (answer == 0 && FakeBmControl()->objects.load()) {
        answer = FakeBmControl()->ObjectCopy(Id(src), srcOffset, Id(dst), dstOffset, length);
    }
    return answer;
}

FAKE_EXPORT int32_t BM_ReadSec(BmServerObjRef *ref, uint64_t offset, uint64_t length, void *buffer, uint32_t flags)
{
    int32_t answer;
    if (Quiet(answer)) {
        return answer;
    }
    answer = FakeBmControl()->Answer(
        "BM_ReadSec", {Id(ref), Ns(ref), std::to_string(offset), std::to_string(length), std::to_string(flags)});
    if (answer == 0 && FakeBmControl()->objects.load()) {
        // false reads the object into buffer. In the write path, true copies buffer into the
        // object, which is why const is cast away there.
        answer = FakeBmControl()->ObjectIo(Id(ref), offset, length, buffer, false);
    }
    return answer;
}

FAKE_EXPORT int32_t BM_WriteSec(BmServerObjRef *ref, uint64_t offset, uint64_t length, const void *buffer,
                                uint32_t flags)
{
    int32_t answer;
    if (Quiet(answer)) {
        return answer;
    }
    answer = FakeBmControl()->Answer(
        "BM_WriteSec", {Id(ref), Ns(ref), std::to_string(offset), std::to_string(length), std::to_string(flags)});
    if (answer == 0 && FakeBmControl()->objects.load()) {
        answer = FakeBmControl()->ObjectIo(Id(ref), offset, length, const_cast<void *>(buffer), true);
    }
    return answer;
}

FAKE_EXPORT int32_t MF_RegisterWaterMarkCallBack(BmWaterMarkCallback callback, const BmWaterMarks *marks,
                                                 void *userData, const char *swapPaths)
{
    FakeBm *control = FakeBmControl();
    // marks is read before anything else, so the caller must pass a non-null pointer.
    int32_t answer = control->Answer("MF_RegisterWaterMarkCallBack",
                                     {std::to_string(marks->low), std::to_string(marks->high), FakeText(swapPaths)});
    // The fabric keeps at most 4095 characters of directories.
    if (answer == 0 && swapPaths != nullptr && std::strlen(swapPaths) >= 4096) {
        // A path list of 4096 characters or more fails with -1 even when the test's answer is 0;
        // one of 4095 characters passes.
        answer = -1;
    }
    if (answer == 0) {
        // The callback and its user data are kept only on success, under the lock, so the test can
        // fire the callback later.
        std::lock_guard<std::mutex> guard(control->lock);
        control->waterMarkCallback = callback;
        control->waterMarkUserData = userData;
    }
    return answer;
}

FAKE_EXPORT int32_t BM_SwapoutToFile(const char *bmId, uint64_t length, const char *filePath, void *context,
                                     BmSwapCallback callback, uint32_t flags)
{
    FakeBm *control = FakeBmControl();
    int32_t answer = control->Answer(
        "BM_SwapoutToFile", {FakeText(bmId), std::to_string(length), FakeText(filePath), std::to_string(flags)});
    // Each successful swap-out that has a callback is held with its id and context, for the test
    // to complete later; a null callback holds nothing.
    if (answer == 0 && callback != nullptr) {
        std::lock_guard<std::mutex> guard(control->lock);
        control->heldSwapOuts.push_back({FakeText(bmId), context, callback});
    }
    return answer;
}

#ifndef FAKE_BM_NO_SWAP_IN
// The build that defines FAKE_BM_NO_SWAP_IN exports no BM_SwapInFromFile at all.
FAKE_EXPORT int32_t BM_SwapInFromFile(const char *nsName, const char *filePath, void *context, BmSwapCallback callback,
                                      uint32_t affinity, uint32_t flags)
{
    return FakeBmControl()->Answer(
        "BM_SwapInFromFile", {FakeText(nsName), FakeText(filePath), std::to_string(affinity), std::to_string(flags)});
}
#endif

FAKE_EXPORT int32_t MF_RegisterPathConvFunc(BmPathConvFunc callback, void *userData)
{
    // Only recorded: unlike the bucket-id converter, this callback is not kept.
    return FakeBmControl()->Answer("MF_RegisterPathConvFunc", {});
}

FAKE_EXPORT int32_t MF_RegisterBuckIdConvFunc(BmBuckIdConvFunc callback, void *userData)
{
    FakeBm *control = FakeBmControl();
    int32_t answer = control->Answer("MF_RegisterBuckIdConvFunc", {});
    // The converter is stored whatever Answer returned, unlike the water-mark callback.
    std::lock_guard<std::mutex> guard(control->lock);
    control->bucketIdConv = callback;
    control->bucketIdConvUserData = userData;
    return answer;
}
