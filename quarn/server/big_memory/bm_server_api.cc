/*
 * Binds the big-memory library at run time. BmServerInitialize opens the library named by
 * BmServerGetLibPath, fills gBinding through dlsym and runs BM_Init, then publishes the binding
 * with a release store to gInitialized. Every other entry point checks that flag with an acquire
 * load in Bound, checks its names, packs them into a BmServerObjRef and calls the bound pointer,
 * mostly through CallWithRetry. Failures become result words, either logged or stored as the
 * thread's last error by RyxSetErrorInfo. gInitLock serialises initialise, uninitialise and exit,
 * while isolation and the retry pause are atomics any thread may touch.
 */
#include "quarn/server/big_memory/bm_server_api.h"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/util/env_helper.h"
#include "common/util/error_info.h"
#include "common/util/file_util.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "quarn/server/big_memory/ns_token_server.h"

namespace ryx::quarn {

using common::RyxSetErrorInfo;

namespace {

// Counts retries after the first call, so one operation makes at most four library calls.
constexpr int RETRY_LIMIT = 3;
// Exact length an isolated namespace's token must have.
constexpr size_t TOKEN_LENGTH = 32;
// Bound handed to the shared input check when IdOk tests an object id.
constexpr uint64_t BM_ID_LENGTH = 60;
constexpr uint32_t INIT_FLAGS = 1;  // start every module of the fabric

// The bound library. The pointers are written only while initialising,
// before gInitialized publishes them.
struct Binding {
    // The dlopen handle. BmServerLoadFunction looks symbols up in it and BmServerUninitialize
    // closes it.
    void *handle = nullptr;
    BM_Init_t init = nullptr;
    BM_Exit_t exit = nullptr;
    BM_CreateNSSec_t createNs = nullptr;
    BM_DestroyNSSec_t destroyNs = nullptr;
    BM_QueryNSCache_t queryNsCache = nullptr;
    BM_QueryResAttri_t queryResAttri = nullptr;
    BM_IdTranslate_t idTranslate = nullptr;
    ClusterMetaRestore_t clusterMetaRestore = nullptr;
    ClusterRemoveZkHandler_t clusterRemoveZkHandler = nullptr;
    BM_AllocSec_t alloc = nullptr;
    BM_ExpandSec_t expand = nullptr;
    BM_FreeSec_t free = nullptr;
    BM_MapSec_t map = nullptr;
    BM_Unmap_t unmap = nullptr;
    BM_CopySec_t copy = nullptr;
    BM_ReadSec_t read = nullptr;
    BM_WriteSec_t write = nullptr;
    BM_RegisterOperatorFunc_t registerOperator = nullptr;
    MF_RegisterWaterMarkCallBack_t registerWaterMark = nullptr;
    BM_SwapoutToFile_t swapOut = nullptr;
    BM_SwapInFromFile_t swapIn = nullptr;
    MF_RegisterPathConvFunc_t registerPathConv = nullptr;
    MF_RegisterBuckIdConvFunc_t registerBuckIdConv = nullptr;
};

// Its function pointers are written under gInitLock and read without a lock once gInitialized is
// true.
Binding gBinding;
// Set only after BM_Init succeeds. The release store makes gBinding's pointers visible to any
// thread whose acquire load in Bound sees true.
std::atomic<bool> gInitialized{false};
// Holds the isolation of the last successfully created namespace; BmServerDestroyNamespace reads
// it to decide whether to send the recorded token.
std::atomic<bool> gIsolated{false};
// Relaxed ordering is enough because this value only times the sleep between retries.
std::atomic<uint32_t> gRetryPauseMs{5000};
std::mutex gInitLock;

// Resolves name into slot; false (message set) when the library lacks it.
template <typename F>
bool Resolve(const char *name, F &slot, std::string &message)
{
    // A failed lookup leaves null in the slot and overwrites message, so message names the latest
    // missing symbol.
    slot = reinterpret_cast<F>(BmServerLoadFunction(name, message));
    return slot != nullptr;
}

bool ResolveAll(std::string &message)
{
    Binding &b = gBinding;
    // Stops at the first missing symbol, which leaves later slots null and makes the whole
    // initialisation fail.
    return Resolve("BM_Init", b.init, message) && Resolve("BM_Exit", b.exit, message) &&
           Resolve("BM_CreateNSSec", b.createNs, message) && Resolve("BM_DestroyNSSec", b.destroyNs, message) &&
           Resolve("BM_QueryNSCache", b.queryNsCache, message) &&
           Resolve("BM_QueryResAttri", b.queryResAttri, message) && Resolve("BM_IdTranslate", b.idTranslate, message) &&
           Resolve("ClusterMetaRestore", b.clusterMetaRestore, message) &&
           Resolve("ClusterRemoveZkHandler", b.clusterRemoveZkHandler, message) &&
           Resolve("BM_AllocSec", b.alloc, message) && Resolve("BM_ExpandSec", b.expand, message) &&
           Resolve("BM_FreeSec", b.free, message) && Resolve("BM_MapSec", b.map, message) &&
           Resolve("BM_Unmap", b.unmap, message) && Resolve("BM_CopySec", b.copy, message) &&
           Resolve("BM_ReadSec", b.read, message) && Resolve("BM_WriteSec", b.write, message) &&
           Resolve("BM_RegisterOperatorFunc", b.registerOperator, message) &&
           Resolve("MF_RegisterWaterMarkCallBack", b.registerWaterMark, message) &&
           Resolve("BM_SwapoutToFile", b.swapOut, message) && Resolve("BM_SwapInFromFile", b.swapIn, message) &&
           Resolve("MF_RegisterPathConvFunc", b.registerPathConv, message) &&
           Resolve("MF_RegisterBuckIdConvFunc", b.registerBuckIdConv, message);
}

// The entry points are usable only after a successful initialisation.
bool Bound()
{
    // Returns true only after BmServerInitialize has published the binding; otherwise it stores
    // BM_ERR_LOAD as the last error.
    if (gInitialized.load(std::memory_order_acquire)) {
        return true;
    }
    RyxSetErrorInfo(BM_ERR_LOAD, "Big memory module is not initialized.");
    return false;
}

// Checks without building a text; only a refused name is recorded.
bool NamespaceOk(const char *nsName)
{
    // A null or non-matching name falls through to CheckInputWithCharPtr. That call runs only so
    // the refusal is recorded; its result is discarded because the answer is already false.
    if (nsName != nullptr && common::InputRegularMatching(nsName, false) == 0) {
        return true;
    }
    (void)common::CheckInputWithCharPtr(nsName, false, false);
    return false;
}

bool IdOk(const char *bmId)
{
    // Accepts bmId only when the shared check returns 0.
    return common::CheckInputWithCharPtrLength(bmId, BM_ID_LENGTH) == 0;
}

template <typename Call>
int32_t CallWithRetry(const char *label, Call &&call)
{
    // Makes one call, then retries only while the result is BM_RESULT_UNCONNECTED; any other
    // result, success included, ends the loop. Example: unconnected, unconnected, then 0 returns 0
    // after two pauses, 10 s at the default. Four unconnected results return -195 itself.
    int32_t ret = call();
    for (int n = 1; ret == BM_RESULT_UNCONNECTED && n <= RETRY_LIMIT; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gRetryPauseMs.load(std::memory_order_relaxed)));
        // Each retry logs its count out of RETRY_LIMIT, e.g. "2/3".
        RYX_LOG_WARN("Connection unconnected, retry " << label << " " << n << "/" << RETRY_LIMIT);
        ret = call();
    }
    return ret;
}

std::string Text(const char *text)
{
    // Keeps null C strings printable when they are joined into messages.
    return text == nullptr ? std::string("(null)") : std::string(text);
}

}  // namespace

std::string BmServerGetLibPath()
{
    // The EnvHelper reference is taken once and kept for the process. A null instance yields an
    // empty path, which BmServerInitialize treats as failure.
    static common::Ref<common::EnvHelper> env = common::EnvHelper::GetInstance();
    if (env == nullptr) {
        return "";
    }
    // Example: a home of /opt/ryx, version v1 and binary type release give
    // /opt/ryx/quarn/v1/release/lib/mf/libmemobj.so.
    std::string path =
        env->mRyxHome + "/quarn/" + env->mRyxVersion + "/" + env->mRyxBinaryType + "/lib/mf/" + "libmemobj.so";
    std::string real;
    // A non-zero RealPath result means the path did not resolve, so the caller gets an empty
    // string.
    if (common::FileUtil::RealPath(path, real) != 0) {
        return "";
    }
    return real;
}

void *BmServerLoadFunction(const char *name, std::string &message)
{
    // Searches gBinding.handle, so the library must already be open from BmServerInitialize.
    void *function = dlsym(gBinding.handle, name);
    if (function == nullptr) {
        // dlerror is read straight after the failed dlsym so its text belongs to this lookup.
        const char *why = dlerror();
        message = std::string("Failed to load function <") + name + "> with error <" + Text(why) + ">";
    }
    return function;
}

uint32_t BmServerInitialize(const char *confDir)
{
    // The lock makes concurrent initialisers wait, so only one of them opens and binds the
    // library.
    std::lock_guard<std::mutex> guard(gInitLock);
    if (gInitialized.load(std::memory_order_acquire)) {
        RYX_LOG_WARN("Big memory module already initialized.");
        return 0;
    }
    std::string message;
    std::string path = BmServerGetLibPath();
    // An empty path skips dlopen and falls through to the final error with an empty message.
    if (!path.empty()) {
        // RTLD_NOW resolves the library's own undefined symbols at open, so a missing dependency
        // fails here rather than at a later call.
        gBinding.handle = dlopen(path.c_str(), RTLD_NOW);
        if (gBinding.handle == nullptr) {
            const char *why = dlerror();
            // This failure goes to stdout and is flushed at once. The generic error below then
            // carries no detail, since message is still empty.
            std::printf("Failed to open library <%s> with error <%s>", path.c_str(), Text(why).c_str());
            std::fflush(stdout);
        } else if (ResolveAll(message)) {
            // A BM_Init failure returns before gInitialized is set, so the binding stays
            // unpublished and a later call tries again.
            if (gBinding.init(confDir, INIT_FLAGS) != 0) {
                return RyxSetErrorInfo(BM_ERR_LOAD, "Call BM_Init failed");
            }
            // Publishing comes last, after every slot is filled and the fabric is started.
            gInitialized.store(true, std::memory_order_release);
            return 0;
        }
    }
    // Reached when the path is empty, dlopen fails or a symbol is missing; only the last case puts
    // text into message.
    return RyxSetErrorInfo(BM_ERR_LOAD, "Failed to initialize mf bm server with error: " + message);
}

uint32_t BmServerUninitialize()
{
    std::lock_guard<std::mutex> guard(gInitLock);
    if (!gInitialized.load(std::memory_order_acquire)) {
        return 0;
    }
    // The token map is fetched before anything is torn down, so a null map leaves the library
    // loaded and the flag set.
    auto tokens = common::NsTokenMap::GetInstance();
    if (tokens == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "nsTokenMap");
        return common::RYX_ERR_NULLPTR;
    }
    // The flag is cleared before dlclose so Bound refuses new calls before the pointers go stale.
    // gBinding is then reset to all nulls.
    gInitialized.store(false, std::memory_order_release);
    dlclose(gBinding.handle);
    gBinding = Binding();
    tokens->Clear();
    return 0;
}

uint32_t BmServerExit()
{
    std::lock_guard<std::mutex> guard(gInitLock);
    if (!gInitialized.load(std::memory_order_acquire)) {
        return 0;
    }
    // Cleared before BM_Exit and not restored when the fabric refuses to stop. Object calls answer
    // BM_ERR_LOAD from here on, and the library stays loaded.
    gInitialized.store(false, std::memory_order_release);
    int32_t rc = gBinding.exit();
    if (rc != 0) {
        RYX_LOG_ERROR("Failed to exit memory fabric, ret " << rc);
        return BM_ERR_OPERATION;
    }
    return 0;
}

const char *BmServerGetLastErrorMessage()
{
    const common::ErrorInfo *info = common::RetrieveErrorInfo();
    // Returns the stored message's own buffer, not a copy.
    return info == nullptr ? nullptr : info->mErrorMessage.c_str();
}

uint32_t BmServerRegisterWaterMarkCallBack(BmWaterMarkCallback callback, const BmWaterMarks *marks, void *userData,
                                           const char *swapPaths)
{
    if (!Bound()) {
        return BM_ERR_LOAD;
    }
    // A non-zero result is reported with result word 1 and the swap paths text.
    int32_t ret = gBinding.registerWaterMark(callback, marks, userData, swapPaths);
    if (ret != 0) {
        return RyxSetErrorInfo(
            1, "Failed to water mark in file_path " + Text(swapPaths) + " ret is " + std::to_string(ret));
    }
    return 0;
}

int32_t BmServerRegisterBuckIdConvFunc(BmBuckIdConvFunc callback, void *userData)
{
    // Passes the library's own result through unchanged; BM_ERR_LOAD fits in int32_t.
    return Bound() ? gBinding.registerBuckIdConv(callback, userData) : static_cast<int32_t>(BM_ERR_LOAD);
}

int32_t BmServerRegisterPathConvFunc(BmPathConvFunc callback, void *userData)
{
    return Bound() ? gBinding.registerPathConv(callback, userData) : static_cast<int32_t>(BM_ERR_LOAD);
}

void BmServerRegisterOperatorFunc(uint32_t opcode, BmOperatorFunc callback, void *userData, uint64_t value)
{
    if (Bound()) {
        // Only the low byte reaches the library, so opcode 257 (0x101) registers as opcode 1.
        gBinding.registerOperator(static_cast<uint8_t>(opcode & 0xFFu), callback, userData, value);
    }
}

uint32_t BmServerRestoreCluster()
{
    if (!Bound()) {
        return BM_ERR_LOAD;
    }
    // No retry here, so an unconnected link is reported as a failure straight away.
    int32_t ret = gBinding.clusterMetaRestore();
    if (ret != 0) {
        return RyxSetErrorInfo(1, "Failed to restore MF Cluster, ret is: " + std::to_string(ret));
    }
    return 0;
}

uint32_t BmServerRemoveZkHandler()
{
    if (!Bound()) {
        return BM_ERR_LOAD;
    }
    // This entry point returns no result, so success is reported whenever the binding is present.
    gBinding.clusterRemoveZkHandler();
    return 0;
}

void BmServerSetIsolation(bool isolated)
{
    gIsolated.store(isolated, std::memory_order_release);
}

bool BmServerGetIsolation()
{
    return gIsolated.load(std::memory_order_acquire);
}

uint32_t BmServerCreateNamespace(const char *reserved, const char *nsName, uint32_t flags, const char *token,
                                 bool isolated)
{
    // Argument checks come before Bound, so a bad name or a null token answers
    // BM_ERR_INVALID_ARGUMENT even before initialisation.
    if (!NamespaceOk(nsName) || token == nullptr) {
        return BM_ERR_INVALID_ARGUMENT;
    }
    // Only an isolated namespace needs a token of exactly TOKEN_LENGTH characters; a non-isolated
    // one accepts any non-null token.
    if (isolated && std::strlen(token) != TOKEN_LENGTH) {
        RYX_LOG_ERROR("Failed to execute "
                      << "strlen(token) == SHIFT_32");
        return 1;
    }
    if (!Bound()) {
        return BM_ERR_LOAD;
    }
    // Called once with no retry; the node id argument is always null.
    int32_t ret = gBinding.createNs(nullptr, reserved, nsName, flags, token);
    // BM_RESULT_NS_EXISTS counts as success, so creating the same namespace twice still records
    // the token and sets isolation.
    if (ret != 0 && ret != BM_RESULT_NS_EXISTS) {
        // errno is saved before the message strings are built.
        int savedErrno = errno;
        // ret is compared with the positive codes EINVAL and EEXIST; any other failure reports the
        // saved errno instead.
        std::string why = ret == EINVAL   ? "the parameter namespace is invalid."
                          : ret == EEXIST ? "the namespace already exists."
                                          : "errno <" + std::to_string(savedErrno) + ">.";
        return RyxSetErrorInfo(BM_ERR_OPERATION, "Failed to create namespace, " + why);
    }
    auto tokens = common::NsTokenMap::GetInstance();
    if (tokens == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "nsTokenMap");
        return common::RYX_ERR_NULLPTR;
    }
    // Records the token under nsName so a later local destroy can send it back to the library.
    if (isolated) {
        tokens->Put(nsName, token);
    }
    // The process-wide flag follows the latest successful create, whatever earlier namespaces
    // were.
    BmServerSetIsolation(isolated);
    return 0;
}

uint32_t BmServerDestroyNamespace(uint32_t flags, const char *location, const char *nsName)
{
    if (!NamespaceOk(nsName)) {
        return BM_ERR_INVALID_ARGUMENT;
    }
    auto tokens = common::NsTokenMap::GetInstance();
    if (tokens == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "nsTokenMap");
        return common::RYX_ERR_NULLPTR;
    }
    if (!Bound()) {
        return BM_ERR_LOAD;
    }
    int32_t ret;
    // Only a local destroy (null or empty location) made while isolation is on sends the recorded
    // token; a remote destroy or non-isolated mode sends an empty token.
    if ((location == nullptr || location[0] == '\0') && BmServerGetIsolation()) {
        std::string token;
        // With no recorded token the destroy is refused before the library is called.
        if (!tokens->Get(nsName, token)) {
            return RyxSetErrorInfo(BM_ERR_OPERATION, "Failed to destroy namespace, isolation error");
        }
        ret = gBinding.destroyNs(flags, "", nsName, token.c_str());
        // The token is erased whatever destroyNs returned.
        tokens->Erase(nsName);
    } else {
        ret = gBinding.destroyNs(flags, "", nsName, "");
    }
    if (ret != 0) {
        return RyxSetErrorInfo(BM_ERR_OPERATION, "Failed to destroy namespace, ret is " + std::to_string(ret));
    }
    return 0;
}

uint32_t BmServerQueryNamespaceList(char *buffer, uint64_t length)
{
    // Length is checked before the buffer, so a null buffer of length 0 is reported as a length
    // error.
    if (length == 0) {
        RYX_LOG_ERROR("Parameter buffer length should be a positive number. Current value: "
                      << "0");
        return BM_ERR_INVALID_ARGUMENT;
    }
    if (buffer == nullptr) {
        RYX_LOG_ERROR("Buffer is null.");
        return BM_ERR_INVALID_ARGUMENT;
    }
    if (!Bound()) {
        return BM_ERR_LOAD;
    }
    // Called once with no retry; the library fills at most length bytes of buffer.
    int32_t ret = gBinding.queryNsCache(buffer, length);
    if (ret != 0) {
        // errno is saved before the message strings are built.
        int savedErrno = errno;
        return RyxSetErrorInfo(BM_ERR_QUERY_NS, "Failed to query namespace list with errno <" +
                                                    std::to_string(savedErrno) + "> ret " + std::to_string(ret));
    }
    return 0;
}

uint32_t BmServerAlloc(const char *nsName, uint64_t size, uint32_t flags, uint64_t reserved, char *idBuffer)
{
    if (!NamespaceOk(nsName)) {
        return BM_ERR_INVALID_ARGUMENT;
    }
    if (!Bound()) {
        return BM_ERR_LOAD;
    }
    // idBuffer goes in as bmId because BM_AllocSec writes the new id into it, so the buffer needs
    // 64 bytes.
    BmServerObjRef ref{idBuffer, nsName};
    // The affinity argument is always null.
    int32_t ret = CallWithRetry("bm alloc", [&] { return gBinding.alloc(&ref, size, flags, nullptr); });
    if (ret == 0) {
        return 0;
    }
    // No segment becomes BM_ERR_NO_MEMORY with no log line. Other failures are logged and answer
    // BM_ERR_ALLOC; neither path sets the last error.
    if (ret == BM_RESULT_NO_SEGMENT) {
        return BM_ERR_NO_MEMORY;
    }
    RYX_LOG_ERROR("Failed to allocate memory block, namespace: " << nsName << " size: " << size << " flags: " << flags
                                                                 << " ret: " << ret);
    return BM_ERR_ALLOC;
}

uint32_t BmServerExpand(const char *bmId, uint64_t size, uint32_t flags, const char *nsName)
{
    if (!NamespaceOk(nsName) || !IdOk(bmId)) {
        return BM_ERR_INVALID_ARGUMENT;
    }
    if (!Bound()) {
        return BM_ERR_LOAD;
    }
    BmServerObjRef ref{bmId, nsName};
    // The expand keeps the object's id; size and flags pass straight to the library.
    int32_t ret = CallWithRetry("bm expand", [&] { return gBinding.expand(&ref, size, flags); });
    if (ret != 0) {
        return RyxSetErrorInfo(BM_ERR_EXPAND, "Failed to expand memory for bm id: " + std::string(bmId) +
                                                  " with size: " + std::to_string(size) + " and flags: " +
                                                  std::to_string(flags) + " with ret: " + std::to_string(ret));
    }
    return 0;
}

uint32_t BmServerFree(const char *bmId, uint32_t flags, const char *nsName)
{
    if (!NamespaceOk(nsName) || !IdOk(bmId)) {
        return BM_ERR_INVALID_ARGUMENT;
    }
    if (!Bound()) {
        return BM_ERR_LOAD;
    }
    BmServerObjRef ref{bmId, nsName};
    // Free failures are only logged, not stored as the thread's last error.
    int32_t ret = CallWithRetry("bm free", [&] { return gBinding.free(&ref, flags); });
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to free memory for bmId: " << bmId << " with flags: " << flags << ", ret:" << ret);
        return BM_ERR_OPERATION;
    }
    return 0;
}

uint32_t BmServerMap(const char *bmId, uint32_t prot, uint32_t flags, void **address, const char *nsName)
{
    if (!NamespaceOk(nsName) || !IdOk(bmId)) {
        return BM_ERR_INVALID_ARGUMENT;
    }
    if (!Bound()) {
        return BM_ERR_LOAD;
    }
    BmServerObjRef ref{bmId, nsName};
    // address is passed straight through, so the library writes the mapping into the caller's
    // pointer.
    int32_t ret = CallWithRetry("bm mmap", [&] { return gBinding.map(&ref, prot, flags, address); });
    if (ret != 0) {
        return RyxSetErrorInfo(BM_ERR_OPERATION, "Failed to map bm_id: " + std::string(bmId) + " with prot: " +
                                                     std::to_string(prot) + " flags: " + std::to_string(flags) +
                                                     " to this process, ret is: " + std::to_string(ret));
    }
    return 0;
}

uint32_t BmServerUnmap(const char *bmId, void *address)
{
    // Unmap names its object by id alone, so no namespace is checked.
    if (!IdOk(bmId)) {
        return BM_ERR_INVALID_ARGUMENT;
    }
    // A null address is refused before the binding check.
    if (address == nullptr) {
        return RyxSetErrorInfo(BM_ERR_INVALID_ARGUMENT,
                               "Invalid address that is nullptr, bm_id is " + std::string(bmId));
    }
    if (!Bound()) {
        return BM_ERR_LOAD;
    }
    int32_t ret = CallWithRetry("bm umap", [&] { return gBinding.unmap(bmId, address); });
    if (ret != 0) {
        return RyxSetErrorInfo(BM_ERR_OPERATION, "Failed to unmap bm_id: " + std::string(bmId) +
                                                     " to this process, ret is: " + std::to_string(ret));
    }
    return 0;
}

uint32_t BmServerCopy(const char *srcId, uint64_t srcOffset, const char *dstId, uint64_t dstOffset, uint64_t length,
                      const char *nsName)
{
    if (!NamespaceOk(nsName)) {
        return BM_ERR_INVALID_ARGUMENT;
    }
    if (!Bound()) {
        return BM_ERR_LOAD;
    }
    BmServerObjRef src{srcId, nsName};
    BmServerObjRef dst{dstId, nsName};
    // The last argument is always 0.
    int32_t ret = CallWithRetry("bm copy", [&] { return gBinding.copy(&src, srcOffset, &dst, dstOffset, length, 0); });
    if (ret != 0) {
        return RyxSetErrorInfo(BM_ERR_OPERATION, "Failed to copy src bm_id " + Text(srcId) + " from offset " +
                                                     std::to_string(srcOffset) + " to dst bm_id " + Text(dstId) +
                                                     " offset " + std::to_string(dstOffset) + " with length " +
                                                     std::to_string(length) + " as return failed. ret is " +
                                                     std::to_string(ret));
    }
    return 0;
}

namespace {
// Read and write share their checks, retries and failure text; only the
// library call and the verb differ.
template <typename Call>
uint32_t TransferData(uint32_t failure, const char *label, const char *verb, const char *bmId, uint64_t offset,
                      uint64_t length, uint32_t flags, const char *nsName, Call call)
{
    // Only the namespace is checked, since bmId may also be the fast id.
    if (!NamespaceOk(nsName)) {
        return BM_ERR_INVALID_ARGUMENT;
    }
    if (!Bound()) {
        return BM_ERR_LOAD;
    }
    BmServerObjRef ref{bmId, nsName};
    // offset, length and flags reach the library through the caller's lambda; here they serve only
    // the failure text.
    int32_t ret = CallWithRetry(label, [&] { return call(&ref); });
    if (ret != 0) {
        return RyxSetErrorInfo(failure, std::string("Failed to ") + verb + " src bm_id " + Text(bmId) +
                                            " from offset " + std::to_string(offset) + " length " +
                                            std::to_string(length) + " flags " + std::to_string(flags) + " with ns " +
                                            nsName + " ret is " + std::to_string(ret));
    }
    return 0;
}
}  // namespace

uint32_t BmServerRead(const char *bmId, uint64_t offset, uint64_t length, void *buffer, uint32_t flags,
                      const char *nsName)
{
    // Read failures answer BM_ERR_READ; the text reads "Failed to read ...".
    return TransferData(BM_ERR_READ, "bm read", "read", bmId, offset, length, flags, nsName,
                        [&](BmServerObjRef *ref) { return gBinding.read(ref, offset, length, buffer, flags); });
}

uint32_t BmServerWrite(const char *bmId, uint64_t offset, uint64_t length, const void *buffer, uint32_t flags,
                       const char *nsName)
{
    // Write failures answer BM_ERR_WRITE with the same text layout.
    return TransferData(BM_ERR_WRITE, "bm write", "write", bmId, offset, length, flags, nsName,
                        [&](BmServerObjRef *ref) { return gBinding.write(ref, offset, length, buffer, flags); });
}

uint32_t BmServerIdTranslate(const char *bmId, char *fastId, uint64_t length)
{
    if (!Bound()) {
        return BM_ERR_LOAD;
    }
    // fastId receives at most length bytes.
    int32_t ret = CallWithRetry("bm id translate", [&] { return gBinding.idTranslate(bmId, fastId, length); });
    if (ret != 0) {
        // The fast id is binary and not terminated: name its buffer, never read it as text.
        std::ostringstream text;
        text << "Failed to translate bm server id of bm_id " << Text(bmId)
             << " fast bmId: " << static_cast<const void *>(fastId) << " length " << length << " ret is " << ret;
        return RyxSetErrorInfo(BM_ERR_ID_TRANSLATE, text.str());
    }
    return 0;
}

uint32_t BmServerSwapOut(const char *bmId, uint64_t length, const char *filePath, void *context,
                         BmSwapCallback callback, uint32_t flags)
{
    // Logged at debug level before the binding check, so the line appears even when the call is
    // refused.
    RYX_LOG_DEBUG("Do swap out bm " << Text(bmId) << " to file " << Text(filePath) << " with params { flags: " << flags
                                    << ", length:" << length << " }.");
    if (!Bound()) {
        return BM_ERR_LOAD;
    }
    int32_t ret = CallWithRetry("bm swap out",
                                [&] { return gBinding.swapOut(bmId, length, filePath, context, callback, flags); });
    if (ret != 0) {
        // The failure text carries the saved errno rather than ret, and the result word is 1.
        int savedErrno = errno;
        return RyxSetErrorInfo(1, "Failed to swap out bmId " + Text(bmId) + " to file " + Text(filePath) +
                                      ", errno is " + std::to_string(savedErrno));
    }
    return 0;
}

uint32_t BmServerSwapIn(const char *nsName, const char *filePath, void *context, BmSwapCallback callback,
                        uint32_t affinity, uint32_t flags)
{
    if (!Bound()) {
        return BM_ERR_LOAD;
    }
    int32_t ret = CallWithRetry("bm swap in",
                                [&] { return gBinding.swapIn(nsName, filePath, context, callback, affinity, flags); });
    if (ret != 0) {
        // Failure answers 1, with the namespace, file, affinity, flags and ret in the text.
        return RyxSetErrorInfo(1, "Failed to swap in from file ns " + Text(nsName) + " file_path " + Text(filePath) +
                                      " affinity: " + std::to_string(affinity) + " flags is:" + std::to_string(flags) +
                                      " ret is " + std::to_string(ret));
    }
    return 0;
}

uint32_t BmServerQueryResAttri(uint16_t attribute, void *out)
{
    if (!Bound()) {
        return BM_ERR_LOAD;
    }
    // out must fit the attribute's width: 32 bits for attribute 0, 64 bits for 1 and 2.
    int32_t ret = CallWithRetry("bm query capacity in", [&] { return gBinding.queryResAttri(attribute, out); });
    if (ret != 0) {
        return RyxSetErrorInfo(1, "Failed to query memory fabric params for operation type, operation is: " +
                                      std::to_string(attribute) + " ret is: " + std::to_string(ret));
    }
    return 0;
}

uint32_t BmServerQueryNodeId(uint32_t *nodeId)
{
    if (!Bound()) {
        return BM_ERR_LOAD;
    }
    uint32_t value = 0;
    // Attribute 0 is the 32-bit node id. This call does not retry, and *nodeId is written only on
    // success.
    if (gBinding.queryResAttri(0, &value) != 0) {
        RYX_LOG_ERROR("Failed to get node id");
        return 1;
    }
    *nodeId = value;
    return 0;
}

void BmServerSetRetryPauseMs(uint32_t ms)
{
    // Relaxed store; CallWithRetry reads the value again before each pause.
    gRetryPauseMs.store(ms, std::memory_order_relaxed);
}

}  // namespace ryx::quarn
