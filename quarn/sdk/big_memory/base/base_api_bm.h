// The client libraries' way to big-memory objects: libmemclient, found in the
// install tree at run time ($RYX_HOME/quarn/$RYX_VERSION/$RYX_BINARY_TYPE/
// lib/mf/libmemclient.so) and never linked. Each Bm function checks its
// arguments (2080001), initialises the wrapper when needed, calls one entry
// point, retries while the fabric's connection is not connected (-195) and
// turns the fabric's result into a result word. Failures are recorded as the
// calling thread's last error (BmGetLastErrorMessage).
//
// Every library image that compiles this wrapper in keeps its own state and
// its own handle of libmemclient. Any thread may call any function; callers
// make sure nothing runs while BmUninitialize does.
#pragma once

#include <cstdint>
#include <string>

#include "memfabric/include/bm_api.h"

#define RYX_BM_API __attribute__((visibility("default")))

extern "C" {

// Loads and binds libmemclient and calls BM_Init(home, clientFlag) once; the
// home and flag of the first success serve every later on-demand start.
// While ready: 0. A caller that finds an attempt running waits for its end
// and returns its result (with its message). 2080003 when the library cannot
// be loaded or bound, 2100021 when BM_Init fails; the next call tries again.
RYX_BM_API uint32_t BmInitialize(const char *home, uint32_t clientFlag);
// Unloads the library (the fabric client is not stopped). Always 0.
RYX_BM_API uint32_t BmUninitialize(void);
// The calling thread's last error text, or null.
RYX_BM_API const char *BmGetLastErrorMessage(void);

RYX_BM_API uint32_t BmCreateLink(uint16_t nodeId, const char *hostName, const char *address, uint16_t port,
                                 uint32_t extra);
// A namespace that exists already counts as made (0, with a warning).
RYX_BM_API uint32_t BmCreateNamespace(uint16_t nodeId, const char *reserved, const char *ns, uint32_t reserved2,
                                      const char *token);
RYX_BM_API uint32_t BmDestroyNamespace(uint16_t nodeId, const char *reserved, const char *ns, const char *token);
// idOut: at least 64 bytes, receives the 60-character id. 2100041 (nothing
// recorded) when the fabric has no capacity left.
RYX_BM_API uint32_t BmAlloc(const char *ns, uint64_t size, uint32_t flags, uint16_t nodeId, char *idOut,
                            const char *token);
RYX_BM_API uint32_t BmExpand(const char *id, uint64_t size, uint32_t flags, const char *ns, const char *token);
RYX_BM_API uint32_t BmBatchFree(const char **ids, int32_t count, uint32_t flags, const char *ns, const char *token);
RYX_BM_API uint32_t BmMmap(const char *id, uint32_t prot, uint32_t flags, void **addrOut, const char *ns,
                           const char *token);
RYX_BM_API uint32_t BmUnmap(const char *id, void *addr);
RYX_BM_API uint32_t BmFree(const char *id, uint32_t flags, const char *ns, const char *token);
// Copy, read, write, gather and swap-in tell a failure on a remote node
// (2080019) from one on this node (2080021).
RYX_BM_API uint32_t BmCopy(const char *srcId, uint64_t srcOffset, const char *dstId, uint64_t dstOffset,
                           uint64_t length, const char *ns, const char *token);
RYX_BM_API uint32_t BmRead(const char *id, uint64_t offset, uint64_t length, void *buffer, uint32_t flags,
                           const char *ns, const char *token);
RYX_BM_API uint32_t BmWrite(const char *id, uint64_t offset, uint64_t length, const void *buffer, uint32_t flags,
                            const char *ns, const char *token);
// operation 0: request is a BmSlicesGroupInfo; 1: a gather context. With
// dstExists 0 the fabric writes the result object's id into dstId. output:
// 8 bytes for the reply's value.
RYX_BM_API uint32_t BmGather(void *request, uint8_t operation, uint8_t dstExists, char *dstId, const char *ns,
                             const char *token, void *output);
RYX_BM_API uint32_t BmSpecificObjectSwapIn(const DiskFileDesc *file, const BmInfo *handle, uint32_t flags,
                                           uint64_t value, uint64_t length);
// The fabric's node id. 2000057, nothing recorded, while the wrapper is not ready.
RYX_BM_API uint32_t BmQueryNodeId(int32_t *nodeIdOut);
// malloc'ed {u64 nodeId, u64 length, length bytes of data}, freed by the
// caller with free; null on failure.
RYX_BM_API void *GenerateBmGatherContext(uint32_t nodeId, const char *data, uint32_t length);

}  // extern "C"

namespace ryx::common {

class MemobjClientApi {
public:
    MemobjClientApi() = delete;

    // The resolved path of libmemclient in the install tree, or "".
    static std::string GetMemClientPath();
    // name in the loaded library, or null with message set to why (and
    // "Failed to load function" on standard output).
    static void *LoadFunction(const char *name, std::string &message);
};

// The fabric's result of this thread's last BmMmap that reached it (0 when
// it mapped, or before any).
int32_t LastMapResult();
// The same of this thread's last BmGather.
int32_t LastGatherResult();

// "; " and the node's refusal of this process's namespace token for appName
// when the fabric's result fabricResult was that refusal (token: the one the
// process sent); "" for any other result.
std::string TokenRefusalText(int32_t fabricResult, const std::string &appName, const std::string &token);

// The retry pauses (seconds). Tests replace them to count them; a shipped
// build keeps the real sleep.
using BmRetrySleepFn = void (*)(uint32_t seconds);
void SetBmRetrySleepForTest(BmRetrySleepFn sleep);

}  // namespace ryx::common
