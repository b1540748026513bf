// The daemon's binding of the in-process big-memory object library. The
// library is loaded at run time (BmServerInitialize); every other daemon part
// reaches the memory fabric through these functions only.
//
// Each object function checks its arguments (2040001), calls one entry
// point, retries up to 3 times, 5 seconds apart, while the fabric reports
// the owning node's link as not connected, and turns a failure into a
// result word with a log line or the thread's last error. A successful call
// builds no text and allocates nothing.
//
// Threads: every function may be called from any thread once
// BmServerInitialize returned 0; before that the object functions return
// 2040003. A retrying call sleeps on its caller's thread.
#pragma once

#include <cstdint>
#include <string>

#include "quarn/server/big_memory/bm_library_abi.h"

namespace ryx::quarn {

inline constexpr uint32_t BM_ERR_INVALID_ARGUMENT = 2040001;
inline constexpr uint32_t BM_ERR_LOAD = 2040003;
inline constexpr uint32_t BM_ERR_OPERATION = 2040005;
inline constexpr uint32_t BM_ERR_EXPAND = 2040007;
inline constexpr uint32_t BM_ERR_READ = 2040055;
inline constexpr uint32_t BM_ERR_WRITE = 2040057;
inline constexpr uint32_t BM_ERR_ID_TRANSLATE = 2040059;
inline constexpr uint32_t BM_ERR_QUERY_NS = 2040061;
inline constexpr uint32_t BM_ERR_ALLOC = 2100029;
inline constexpr uint32_t BM_ERR_NO_MEMORY = 2100041;

// --- Set-up -------------------------------------------------------------------

// Real path of RYX_HOME/quarn/<version>/<binary type>/lib/mf/libmemobj.so;
// "" when the environment is refused or the path does not resolve.
std::string BmServerGetLibPath();
// dlsym in the loaded library; null with message set when not found.
void *BmServerLoadFunction(const char *name, std::string &message);
// Loads the library, resolves its entry points and starts the fabric with
// BM_Init(confDir, 1). 0, or 2040003 with the last error set; a failed call
// may be repeated. A second call after success only warns.
uint32_t BmServerInitialize(const char *confDir);
// Unloads the library and empties the token map. Nothing calls it.
uint32_t BmServerUninitialize();
// Stops the memory fabric (BM_Exit) and keeps the library loaded; object
// functions answer 2040003 afterwards. 0 also when it was not started;
// 2040005 when the fabric refuses.
uint32_t BmServerExit();
// The calling thread's last error text, or null.
const char *BmServerGetLastErrorMessage();

uint32_t BmServerRegisterWaterMarkCallBack(BmWaterMarkCallback callback, const BmWaterMarks *marks, void *userData,
                                           const char *swapPaths);
int32_t BmServerRegisterBuckIdConvFunc(BmBuckIdConvFunc callback, void *userData);
int32_t BmServerRegisterPathConvFunc(BmPathConvFunc callback, void *userData);
// The opcode is narrowed to its low 8 bits.
void BmServerRegisterOperatorFunc(uint32_t opcode, BmOperatorFunc callback, void *userData, uint64_t value);
uint32_t BmServerRestoreCluster();
uint32_t BmServerRemoveZkHandler();
void BmServerSetIsolation(bool isolated);
bool BmServerGetIsolation();

// --- Namespaces -----------------------------------------------------------------

// With isolated set the token must be 32 characters and is recorded in the
// token map; a namespace the fabric has already counts as created.
uint32_t BmServerCreateNamespace(const char *reserved, const char *nsName, uint32_t flags, const char *token,
                                 bool isolated);
// location: "" for an application registered at this node, "remote" else.
uint32_t BmServerDestroyNamespace(uint32_t flags, const char *location, const char *nsName);
uint32_t BmServerQueryNamespaceList(char *buffer, uint64_t length);

// --- Objects ----------------------------------------------------------------------

// reserved is not read. idBuffer receives the 60-character id (64 bytes).
uint32_t BmServerAlloc(const char *nsName, uint64_t size, uint32_t flags, uint64_t reserved, char *idBuffer);
uint32_t BmServerExpand(const char *bmId, uint64_t size, uint32_t flags, const char *nsName);
uint32_t BmServerFree(const char *bmId, uint32_t flags, const char *nsName);
uint32_t BmServerMap(const char *bmId, uint32_t prot, uint32_t flags, void **address, const char *nsName);
uint32_t BmServerUnmap(const char *bmId, void *address);
// Copy, read and write take the binary fast id as well, so the id is not
// checked.
uint32_t BmServerCopy(const char *srcId, uint64_t srcOffset, const char *dstId, uint64_t dstOffset, uint64_t length,
                      const char *nsName);
uint32_t BmServerRead(const char *bmId, uint64_t offset, uint64_t length, void *buffer, uint32_t flags,
                      const char *nsName);
uint32_t BmServerWrite(const char *bmId, uint64_t offset, uint64_t length, const void *buffer, uint32_t flags,
                       const char *nsName);
uint32_t BmServerIdTranslate(const char *bmId, char *fastId, uint64_t length);
uint32_t BmServerSwapOut(const char *bmId, uint64_t length, const char *filePath, void *context,
                         BmSwapCallback callback, uint32_t flags);
uint32_t BmServerSwapIn(const char *nsName, const char *filePath, void *context, BmSwapCallback callback,
                        uint32_t affinity, uint32_t flags);
// attribute 0 node id (32-bit), 1 swap file size, 2 free capacity (64-bit).
uint32_t BmServerQueryResAttri(uint16_t attribute, void *out);
uint32_t BmServerQueryNodeId(uint32_t *nodeId);

// Tests only: the pause between two retries (5000 ms unless set).
void BmServerSetRetryPauseMs(uint32_t ms);

}  // namespace ryx::quarn
