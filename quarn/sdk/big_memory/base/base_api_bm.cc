/*
 * C entry points over a memory fabric client library that is loaded with dlopen and bound into a
 * table of function pointers. Initialize loads and binds the library and runs BM_Init once.
 * Concurrent callers wait for the running attempt and take its outcome. Object calls start it on
 * demand with the saved home and flag. Each entry point validates its texts first, then starts the
 * library if needed. It calls the bound function, retrying on the unconnected code, and turns the
 * fabric's code into an SDK result word plus recorded error text. Latches, the attempt counter and
 * the bound table form the shared state; the map and gather outcomes are kept per thread.
 */
#include "quarn/sdk/big_memory/base/base_api_bm.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "chkmem.h"
#include "comm/secured/ucx/secured_client.h"
#include "common/util/dl_symbols.h"
#include "common/util/env_helper.h"
#include "common/util/error_info.h"
#include "common/util/file_util.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "common/util/namespace_rules.h"
#include "quarn/sdk/big_memory/base/descriptor_socket.h"
#include "quarn/sdk/shuffle/base/shuffle_client_result.h"

using ryx::common::RyxResult;
using ryx::common::RyxSetErrorInfo;
using namespace ryx::quarn;  // result words

namespace {

// Upper bound on an object id's length, enforced by IdValid through CheckInputWithCharPtrLength.
constexpr uint64_t BM_ID_LENGTH = 60;
// With 3 retries and a 5-second step, CallWithRetry pauses 5, 10 and 15 seconds, which is 30
// seconds at most after the first call.
constexpr int RETRY_TIMES = 3;
constexpr uint32_t RETRY_PAUSE_SECONDS = 5;
// The one fabric code that CallWithRetry retries.
constexpr int32_t MF_UNCONNECTED = -195;
// BmAlloc returns BM_ERR_NO_CAPACITY for this code, and the swap-in call retries on it.
constexpr int32_t MF_NO_CAPACITY = -79999;
// BmCreateNamespace treats this code as success.
constexpr int32_t MF_NS_EXISTS = -79995;
// LocalFlag reports 1 for this code and 0 for every other.
constexpr int32_t MF_NODE_DOWN = -193;
constexpr int32_t MF_NO_OBJECT = -79998;  // no object of that id
constexpr int32_t MF_NS_INVALID = 22;
// BmGather passes this flag when dstExists is non-zero; otherwise it passes GATHER_FLAG_NEW.
constexpr uint32_t GATHER_FLAG_EXISTING = 128;
constexpr uint32_t GATHER_FLAG_NEW = 256;

// The bound entry points. Written by the initialising thread before
// g_uninitialized turns false (release), read after seeing it false.
struct EntryPoints {
    decltype(&BM_Init) init = nullptr;
    decltype(&BM_CreateLink) createLink = nullptr;
    decltype(&BM_CreateNSSec) createNs = nullptr;
    decltype(&BM_DestroyNSSec) destroyNs = nullptr;
    decltype(&BM_AllocSec) alloc = nullptr;
    decltype(&BM_ExpandSec) expand = nullptr;
    decltype(&BM_FreeSec) free = nullptr;
    decltype(&BM_BatchFreeSec) batchFree = nullptr;
    decltype(&BM_MapSec) map = nullptr;
    decltype(&BM_Unmap) unmap = nullptr;
    decltype(&BM_QueryResAttri) queryResAttri = nullptr;
    decltype(&BM_CopySec) copy = nullptr;
    decltype(&BM_ReadSec) read = nullptr;
    decltype(&BM_WriteSec) write = nullptr;
    decltype(&BM_SpecificObjSwapInSec) swapIn = nullptr;
    decltype(&BM_GatherSec) gather = nullptr;
};

// The home and flag of the last successful BM_Init. On-demand starts reuse them.
std::string g_ryxHome;
uint32_t g_clientFlag = 0;
void *g_libHandle = nullptr;
EntryPoints g_entry;
// Stays true after a failed BM_Init, so the next attempt skips dlopen and binding and goes
// straight to BM_Init again.
bool g_bound = false;  // every entry point bound to g_libHandle
// The first thread to swap this from false to true runs the attempt. It falls back to false after
// a failed attempt or a BmUninitialize.
std::atomic<bool> g_initLatch{false};
// Lets only one thread of a group of concurrent BmUninitialize calls unload; Initialize clears it
// again.
std::atomic<bool> g_uninitLatch{false};
// True until BM_Init succeeds, and true again after BmUninitialize. Release on store, acquire on
// load, so g_entry is visible to any reader that sees false.
std::atomic<bool> g_uninitialized{true};

// One initialisation attempt at a time. Callers that arrive while one runs
// wait for its end and take its outcome.
std::mutex g_attemptLock;
// Notified by EndAttempt. Waiters sleep on g_attemptLock until g_attemptCount moves past the value
// they saw.
std::condition_variable g_attemptEnded;
std::atomic<uint64_t> g_attemptCount{0};  // attempts ended; raised under g_attemptLock
// Written under g_attemptLock by EndAttempt; it is read by waiters after they wake.
RyxResult g_attemptResult = 0;
std::string g_attemptMessage;

void RealSleep(uint32_t seconds)
{
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}
// The pause used between retries, swappable through SetBmRetrySleepForTest; it defaults to a real
// sleep.
std::atomic<ryx::common::BmRetrySleepFn> g_retrySleep{RealSleep};

// The raw map result of this thread's last BmMmap, reset to 0 at the start of each call.
thread_local int32_t tLastMapResult = 0;
thread_local int32_t tLastGatherResult = 0;

void RetrySleep(uint32_t seconds)
{
    g_retrySleep.load(std::memory_order_acquire)(seconds);
}

const char *Text(const char *text)
{
    // Gives "(null)" in place of a null pointer, so stream output and string concatenation never
    // receive a null.
    return text == nullptr ? "(null)" : text;
}

// What a local failure of the fabric means, for the texts that print its
// code; "" for a code without one.
std::string LocalMeaning(int32_t ret)
{
    // Only four codes get an explanation; every other code adds nothing to the message.
    switch (ret) {
        case BM_ERR_TOKEN:
            return " (the fabric refused the namespace or its token: the application is not registered on this "
                   "node, or its namespace went with it)";
        case BM_ERR_PARAM:
            return " (the fabric refused a parameter of the request)";
        case MF_NO_OBJECT:
            return " (the fabric holds no such object: it was freed, or went with its application)";
        case BM_ERR_OUT_OF_MEMORY:
            return " (the fabric has no memory left)";
        default:
            return "";
    }
}

void LoadFailure(const char *name, const std::string &why, std::string &message)
{
    // The full cause goes into message for the error info, while stdout gets only a fixed text.
    message = std::string("Failed to load function <") + name + "> with error <" + why + ">";
    std::printf("Failed to load function");
    std::fflush(stdout);
}

// Ends an attempt: publishes its outcome to the callers waiting for it.
RyxResult EndAttempt(RyxResult result, const std::string &message)
{
    // The latch is released only on failure, so the next caller can start a new attempt. After
    // success it stays set and later callers return 0.
    if (result != 0) {
        g_initLatch.store(false, std::memory_order_release);  // the next call tries again
    }
    // Initialize calls this while holding g_attemptLock, so waiters read these two fields
    // consistently once they wake.
    g_attemptResult = result;
    g_attemptMessage = message;
    // After the latch: a caller that sees the new count finds the latch free.
    g_attemptCount.fetch_add(1, std::memory_order_acq_rel);
    g_attemptEnded.notify_all();
    return result;
}

RyxResult FailAttempt(RyxResult result, const std::string &message)
{
    // Records the failure for the thread that ran the attempt; waiting threads copy it in
    // Initialize.
    RyxSetErrorInfo(result, message);
    return EndAttempt(result, message);
}

// Loads and binds the library unless a failed BM_Init left it bound.
RyxResult LoadAndBind()
{
    // Also true after a successful initialisation followed by a new call: binding happens only
    // once until BmUninitialize clears the flag.
    if (g_bound) {
        return 0;
    }
    const std::string prefix = "Failed to initialize mf bm client with error: ";
    std::string path = ryx::common::MemobjClientApi::GetMemClientPath();
    // GetMemClientPath returns "" when the environment or the real path cannot be resolved, which
    // ends the attempt with SDK_ERR_BM_LOAD.
    if (path.empty()) {
        return FailAttempt(SDK_ERR_BM_LOAD, prefix);
    }
    // Never unloaded: BM_Init starts the library's link threads, which no
    // entry point stops, and unmapping their code under them crashes the
    // process. A later BM_Init on the same library resets its links.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE);
    if (handle == nullptr) {
        const char *why = dlerror();
        return FailAttempt(SDK_ERR_BM_LOAD,
                           prefix + "Failed to open library <" + path + "> with error <" + Text(why) + ">");
    }
    g_libHandle = handle;
    using ryx::common::DlSymbol;
    EntryPoints &e = g_entry;
    std::string why;
    // Binds all sixteen entry points in one pass. On failure it returns the name of a symbol it
    // could not bind and writes the reason into why.
    const char *missing = ryx::common::BindDlSymbols(
        handle,
        {DlSymbol::Plain(e.init, "BM_Init"), DlSymbol::Plain(e.createLink, "BM_CreateLink"),
         DlSymbol::Plain(e.createNs, "BM_CreateNSSec"), DlSymbol::Plain(e.destroyNs, "BM_DestroyNSSec"),
         DlSymbol::Plain(e.alloc, "BM_AllocSec"), DlSymbol::Plain(e.expand, "BM_ExpandSec"),
         DlSymbol::Plain(e.free, "BM_FreeSec"), DlSymbol::Plain(e.batchFree, "BM_BatchFreeSec"),
         DlSymbol::Plain(e.map, "BM_MapSec"), DlSymbol::Plain(e.unmap, "BM_Unmap"),
         DlSymbol::Plain(e.queryResAttri, "BM_QueryResAttri"), DlSymbol::Plain(e.copy, "BM_CopySec"),
         DlSymbol::Plain(e.read, "BM_ReadSec"), DlSymbol::Plain(e.write, "BM_WriteSec"),
         DlSymbol::Plain(e.swapIn, "BM_SpecificObjSwapInSec"), DlSymbol::Plain(e.gather, "BM_GatherSec")},
        &why);
    if (missing != nullptr) {
        std::string cause;
        LoadFailure(missing, why, cause);
        // g_bound stays false and the handle is dropped, so the next attempt opens the library and
        // binds again from scratch.
        g_libHandle = nullptr;
        dlclose(handle);
        return FailAttempt(SDK_ERR_BM_LOAD, prefix + cause);
    }
    g_bound = true;
    return 0;
}

// home null: the saved home and flag (an on-demand start).
RyxResult Initialize(const char *home, uint32_t clientFlag)
{
    // Re-arms BmUninitialize, so that an uninitialise after this start can run again.
    g_uninitLatch.store(false, std::memory_order_release);
    // Read before the latch exchange. If an attempt ends in between, the count already differs and
    // the wait below returns at once.
    uint64_t seen = g_attemptCount.load(std::memory_order_acquire);
    if (g_initLatch.exchange(true, std::memory_order_acq_rel)) {
        // The latch is held, but the library is already up after an earlier success, so there is
        // nothing to wait for.
        if (!g_uninitialized.load(std::memory_order_acquire)) {
            return 0;
        }
        // An attempt runs (or has just ended): its outcome is ours.
        std::unique_lock<std::mutex> guard(g_attemptLock);
        g_attemptEnded.wait(guard, [seen] { return g_attemptCount.load(std::memory_order_acquire) != seen; });
        if (g_attemptResult != 0) {
            // Copies the attempt's failure into this caller's error info, so BmGetLastErrorMessage
            // shows it here as well.
            ryx::common::StoreErrorInfo(g_attemptResult, g_attemptMessage);
        }
        return g_attemptResult;
    }
    std::lock_guard<std::mutex> guard(g_attemptLock);
    // A null home is the on-demand case and takes the saved home and flag. BmInitialize turns a
    // null home into "", so explicit calls never take this path.
    std::string useHome = home != nullptr ? std::string(home) : g_ryxHome;
    uint32_t useFlag = home != nullptr ? clientFlag : g_clientFlag;
    RyxResult ret = LoadAndBind();
    if (ret != 0) {
        // LoadAndBind has already published a failure through FailAttempt; a 0 from it means the
        // library is bound.
        return ret;
    }
    // BM_Init sets up its secured link on this thread; why that failed is
    // left there by the transport both libraries share.
    ryx::rpc::SecuredClient::mSetupFailure.clear();
    if (g_entry.init(useHome.c_str(), useFlag) != 0) {
        const std::string setup = ryx::rpc::SecuredClient::mSetupFailure;
        return FailAttempt(BM_ERR_INIT,
                           "Call BM_Init failed" + DescriptorSocketRefusal() + (setup.empty() ? "" : ": " + setup));
    }
    // The home and flag are saved only after BM_Init succeeds, so on-demand starts always reuse
    // settings that worked.
    g_ryxHome = useHome;
    g_clientFlag = useFlag;
    // Published last, after g_entry and the saved settings, so that readers seeing false also see
    // the bound table.
    g_uninitialized.store(false, std::memory_order_release);
    return EndAttempt(0, "");
}

// The start every initialising object function makes first.
RyxResult EnsureReady()
{
    // The null home selects the saved home and flag. Concurrent callers share a single attempt.
    return Initialize(nullptr, 0);
}

bool Ready()
{
    // Checks state only; unlike EnsureReady it never starts the library.
    return !g_uninitialized.load(std::memory_order_acquire);
}

bool NamespaceValid(const char *ns)
{
    // The last two arguments are passed as false; this check rejects a namespace text that fails
    // CheckInputWithCharPtr.
    return ryx::common::CheckInputWithCharPtr(ns, false, false) == 0;
}

bool IdValid(const char *id)
{
    return ryx::common::CheckInputWithCharPtrLength(id, BM_ID_LENGTH) == 0;
}

// The namespace and token every object call carries.
bool SpaceValid(const char *ns, const char *token)
{
    // The token's content is not checked, only that it is not null.
    return NamespaceValid(ns) && token != nullptr;
}

// The checks and the on-demand start every call on one object makes first.
RyxResult PrepareObjectCall(const char *id, const char *ns, const char *token)
{
    // Input is validated before the start, so bad input never triggers loading the library.
    if (!SpaceValid(ns, token) || !IdValid(id)) {
        return SDK_ERR_INVALID_INPUT;
    }
    return EnsureReady();
}

template <typename Call>
int32_t CallWithRetry(const char *operation, Call &&call)
{
    // Only MF_UNCONNECTED leads to another call. Any other code is returned after the first call,
    // so at most four calls are made.
    int32_t ret = call();
    for (int i = 1; ret == MF_UNCONNECTED && i <= RETRY_TIMES; ++i) {
        RetrySleep(RETRY_PAUSE_SECONDS * static_cast<uint32_t>(i));
        RYX_LOG_WARN(operation << i << "/" << RETRY_TIMES);
        ret = call();
    }
    return ret;
}

bool IsRemote(int32_t ret)
{
    // These three fabric codes are reported as SDK_ERR_REMOTE; the transfer, copy, gather and
    // swap-in paths add codes of their own.
    return ret == -190 || ret == -191 || ret == -194;
}

int LocalFlag(int32_t ret)
{
    return ret == MF_NODE_DOWN ? 1 : 0;
}

// The handle the client library reads; the texts stay the caller's.
BmInfo Handle(const char *id, const char *ns, const char *token)
{
    // The handle points at the caller's strings, which must stay valid for the duration of the
    // fabric call; the const_cast only matches the library's signature.
    return BmInfo{const_cast<char *>(id), const_cast<char *>(ns), const_cast<char *>(token)};
}

RyxResult Record(RyxResult code, const std::ostringstream &message)
{
    // Stores the code and message as error info and returns the code, so callers can return it
    // directly.
    return RyxSetErrorInfo(code, message.str());
}

// Read and write report alike; what names the operation differs.
RyxResult JudgeTransfer(const char *what, int32_t ret, const char *id, uint64_t offset, uint64_t length)
{
    // A 0 passes through with no error recorded.
    if (ret == 0) {
        return 0;
    }
    std::ostringstream text;
    text << what << id << " offset is: " << offset << " length is: " << length;
    // A remote code gives SDK_ERR_REMOTE. Any other non-zero code is SDK_ERR_LOCAL, with LocalFlag
    // telling whether it was MF_NODE_DOWN.
    if (IsRemote(ret)) {
        text << " mf ret is " << ret << ", remote error occurred";
        return Record(SDK_ERR_REMOTE, text);
    }
    text << " mf return local error: " << LocalFlag(ret) << " ret is: " << ret;
    return Record(SDK_ERR_LOCAL, text);
}

}  // namespace

namespace ryx::common {

std::string MemobjClientApi::GetMemClientPath()
{
    // Built once per process. If Initialize fails, the Ref is released, so every later call
    // returns "" without trying again.
    static Ref<EnvHelper> env = [] {
        Ref<EnvHelper> made = MakeRef<EnvHelper>();
        if (made != nullptr && made->Initialize() != 0) {
            made.Release();
        }
        return made;
    }();
    if (env == nullptr) {
        return "";
    }
    // The library is located under the Ryx home at quarn/<version>/<binary
    // type>/lib/mf/libmemclient.so; RealPath resolves the real path, and any failure gives "".
    std::string path =
        env->mRyxHome + "/quarn/" + env->mRyxVersion + "/" + env->mRyxBinaryType + "/lib/mf/" + "libmemclient.so";
    std::string real;
    if (FileUtil::RealPath(path, real) != 0) {
        return "";
    }
    return real;
}

void *MemobjClientApi::LoadFunction(const char *name, std::string &message)
{
    std::string why;
    // Looks the symbol up in the currently loaded library. On failure the message takes the same
    // form that LoadAndBind uses.
    void *address = LookUpDlSymbol(g_libHandle, name, &why);
    if (address == nullptr) {
        LoadFailure(name, why, message);
    }
    return address;
}

int32_t LastMapResult()
{
    // 0 also when this thread's last BmMmap stopped before reaching the fabric.
    return tLastMapResult;
}

int32_t LastGatherResult()
{
    // Like LastMapResult, but for BmGather; it is reset to 0 at the start of each gather.
    return tLastGatherResult;
}

std::string TokenRefusalText(int32_t fabricResult, const std::string &appName, const std::string &token)
{
    // A token that breaks the rule is refused before it leaves this process.
    const std::string problem = NamespaceTokenProblem(token);
    // BM_ERR_TOKEN always produces the refusal text. BM_ERR_PARAM produces it only when the token
    // itself breaks the namespace token rule, and the problem found is then appended in
    // parentheses.
    if (fabricResult == BM_ERR_TOKEN || (fabricResult == BM_ERR_PARAM && !problem.empty())) {
        return "; " + NamespaceTokenRefusal(appName) + (problem.empty() ? "" : " (" + problem + ")");
    }
    return "";
}

void SetBmRetrySleepForTest(BmRetrySleepFn sleep)
{
    // A null pointer restores the real sleep, so the retry loops never call through null.
    g_retrySleep.store(sleep != nullptr ? sleep : RealSleep, std::memory_order_release);
}

}  // namespace ryx::common

extern "C" {

uint32_t BmInitialize(const char *home, uint32_t clientFlag)
{
    // An explicit start: a null home becomes "", so the saved home and flag are never used here.
    return Initialize(home != nullptr ? home : "", clientFlag);
}

uint32_t BmUninitialize(void)
{
    // When the library is not up there is nothing to unload, and the call returns 0.
    if (g_uninitialized.load(std::memory_order_acquire)) {
        return 0;
    }
    // Released before unloading, so the next Initialize or on-demand start runs a new attempt.
    g_initLatch.store(false, std::memory_order_release);
    if (g_uninitLatch.exchange(true, std::memory_order_acq_rel)) {
        return 0;
    }
    // Held while unloading, so an unload cannot overlap an initialisation attempt.
    std::lock_guard<std::mutex> guard(g_attemptLock);
    void *handle = g_libHandle;
    g_libHandle = nullptr;
    // Binding is redone on the next start, because the library is opened again.
    g_bound = false;
    if (handle != nullptr) {
        // The library was opened with RTLD_NODELETE, so this drops the handle but leaves its code
        // mapped.
        dlclose(handle);
    }
    g_uninitialized.store(true, std::memory_order_release);
    return 0;
}

const char *BmGetLastErrorMessage(void)
{
    const ryx::common::ErrorInfo *info = ryx::common::RetrieveErrorInfo();
    // Returns a pointer into the stored error info, or null when no error info has been stored.
    return info == nullptr ? nullptr : info->mErrorMessage.c_str();
}

uint32_t BmCreateLink(uint16_t nodeId, const char *hostName, const char *address, uint16_t port, uint32_t extra)
{
    // The address is checked before the start, so an invalid address never loads the library.
    if (ryx::common::CheckInputWithCharPtr(address, false, true) != 0) {
        return SDK_ERR_INVALID_INPUT;
    }
    RyxResult ret = EnsureReady();
    if (ret != 0) {
        return ret;
    }
    int32_t result = g_entry.createLink(nodeId, hostName, address, port, extra);
    if (result != 0) {
        std::ostringstream text;
        text << "Failed to create link to " << address << ":" << port << ", ret=" << result;
        return Record(SDK_ERR_BM_CALL, text);
    }
    return 0;
}

uint32_t BmCreateNamespace(uint16_t nodeId, const char *reserved, const char *ns, uint32_t reserved2, const char *token)
{
    if (!SpaceValid(ns, token)) {
        return SDK_ERR_INVALID_INPUT;
    }
    RyxResult ret = EnsureReady();
    if (ret != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "BmInitialize(g_ryxHome.c_str(), g_clientFlag)");
        return ret;
    }
    int32_t result = g_entry.createNs(nodeId, reserved, ns, reserved2, token);
    // An existing namespace counts as success, so creating the same namespace twice returns 0.
    if (result == MF_NS_EXISTS) {
        RYX_LOG_WARN("the namespace already exists.");
        return 0;
    }
    // This code gets its own fixed message; every other non-zero code is reported with its number.
    if (result == MF_NS_INVALID) {
        return RyxSetErrorInfo(SDK_ERR_BM_CALL,
                               std::string("Failed to create namespace, ") + "the parameter namespace is invalid.");
    }
    if (result != 0) {
        std::ostringstream text;
        text << "Failed to create namespace, "
             << "errno <" << result << ">.";
        return Record(SDK_ERR_BM_CALL, text);
    }
    return 0;
}

uint32_t BmDestroyNamespace(uint16_t nodeId, const char *reserved, const char *ns, const char *token)
{
    if (!SpaceValid(ns, token)) {
        return SDK_ERR_INVALID_INPUT;
    }
    RyxResult ret = EnsureReady();
    if (ret != 0) {
        return ret;
    }
    int32_t result = g_entry.destroyNs(nodeId, reserved, ns, token);
    if (result != 0) {
        std::ostringstream text;
        text << "Failed to destroy namespace, errno is " << result;
        return Record(SDK_ERR_BM_CALL, text);
    }
    return 0;
}

uint32_t BmAlloc(const char *ns, uint64_t size, uint32_t flags, uint16_t nodeId, char *idOut, const char *token)
{
    // Both pointers are checked first and reported together; 1 marks the null one. For example, a
    // null token gives "bmId is null?0, token is null?1".
    if (idOut == nullptr || token == nullptr) {
        std::ostringstream text;
        text << "Invalid parameter. bmId is null?" << (idOut == nullptr ? 1 : 0) << ", token is null?"
             << (token == nullptr ? 1 : 0);
        return Record(SDK_ERR_INVALID_INPUT, text);
    }
    if (!NamespaceValid(ns)) {
        return SDK_ERR_INVALID_INPUT;
    }
    RyxResult ret = EnsureReady();
    if (ret != 0) {
        return ret;
    }
    BmInfo handle = Handle(idOut, ns, token);
    // Only the node id is set in the affinity; the other fields are zero.
    BmAffinity affinity{{0, 0}, nodeId};
    int32_t result = CallWithRetry("Connection unconnected, retry Bm alloc ",
                                   [&] { return g_entry.alloc(&handle, size, flags, &affinity); });
    // Returned without recording error text, so callers can tell lack of capacity from other
    // failures.
    if (result == MF_NO_CAPACITY) {
        return BM_ERR_NO_CAPACITY;
    }
    if (result != 0) {
        std::ostringstream text;
        text << "Failed to allocate memory block from memory fabric, with ret :" << result;
        return Record(SDK_ERR_BM_CALL, text);
    }
    return 0;
}

uint32_t BmExpand(const char *id, uint64_t size, uint32_t flags, const char *ns, const char *token)
{
    RyxResult ret = PrepareObjectCall(id, ns, token);
    if (ret != 0) {
        return ret;
    }
    BmInfo handle = Handle(id, ns, token);
    int32_t result =
        CallWithRetry("Connection unconnected, retry Bm expand ", [&] { return g_entry.expand(&handle, size, flags); });
    if (result != 0) {
        std::ostringstream text;
        text << "Failed to expand memory for bm id: " << id << " with size: " << size << " and flags: " << flags
             << " with ret " << result;
        return Record(SDK_ERR_BM_CALL, text);
    }
    return 0;
}

uint32_t BmBatchFree(const char **ids, int32_t count, uint32_t flags, const char *ns, const char *token)
{
    // Only the namespace and token are checked; the id list and the count go to the fabric
    // unchecked.
    if (!SpaceValid(ns, token)) {
        return SDK_ERR_INVALID_INPUT;
    }
    RyxResult ret = EnsureReady();
    if (ret != 0) {
        return ret;
    }
    int32_t result = CallWithRetry("Connection unconnected, retry Bm batch free ", [&] {
        return g_entry.batchFree(const_cast<char **>(ids), count, flags, ns, token);
    });
    if (result != 0) {
        std::ostringstream text;
        text << "Failed to free memory with flags: " << flags << ", errno<" << result << ">";
        return Record(SDK_ERR_BM_CALL, text);
    }
    return 0;
}

uint32_t BmMmap(const char *id, uint32_t prot, uint32_t flags, void **addrOut, const char *ns, const char *token)
{
    // Reset before any check, so LastMapResult returns 0 after a refused input.
    tLastMapResult = 0;
    RyxResult ret = PrepareObjectCall(id, ns, token);
    if (ret != 0) {
        return ret;
    }
    BmInfo handle = Handle(id, ns, token);
    int32_t result = CallWithRetry("Connection unconnected, retry Bm mmap ",
                                   [&] { return g_entry.map(&handle, prot, flags, addrOut); });
    tLastMapResult = result;
    if (result != 0) {
        std::ostringstream text;
        text << "Failed to map bm id: " << id << " with prot: " << prot << " flags: " << flags << " ret is: " << result
             << LocalMeaning(result);
        return Record(SDK_ERR_BM_CALL, text);
    }
    return 0;
}

uint32_t BmUnmap(const char *id, void *addr)
{
    // Unmapping takes no namespace or token; only the id and the address are checked.
    if (!IdValid(id)) {
        return SDK_ERR_INVALID_INPUT;
    }
    if (addr == nullptr) {
        return RyxSetErrorInfo(SDK_ERR_INVALID_INPUT, std::string("Invalid address that is nullptr, bm_id is ") + id);
    }
    RyxResult ret = EnsureReady();
    if (ret != 0) {
        return ret;
    }
    int32_t result = CallWithRetry("Connection unconnected, retry Bm unmap ", [&] { return g_entry.unmap(id, addr); });
    if (result != 0) {
        std::ostringstream text;
        text << "Failed to unmap bm id: " << id << " ret is: " << result;
        return Record(SDK_ERR_BM_CALL, text);
    }
    return 0;
}

uint32_t BmFree(const char *id, uint32_t flags, const char *ns, const char *token)
{
    RyxResult ret = PrepareObjectCall(id, ns, token);
    if (ret != 0) {
        return ret;
    }
    RYX_LOG_DEBUG("will BmFree bmId:" << id << " flags:" << flags);
    BmInfo handle = Handle(id, ns, token);
    int32_t result =
        CallWithRetry("Connection unconnected, retry Bm free ", [&] { return g_entry.free(&handle, flags); });
    if (result != 0) {
        std::ostringstream text;
        text << "Failed to free memory for bm id: " << id << " with flags: " << flags << ", errno<" << result << ">";
        return Record(SDK_ERR_BM_CALL, text);
    }
    return 0;
}

uint32_t BmCopy(const char *srcId, uint64_t srcOffset, const char *dstId, uint64_t dstOffset, uint64_t length,
                const char *ns, const char *token)
{
    // Both ids are validated against the same namespace and token; they share one space.
    if (!SpaceValid(ns, token) || !IdValid(srcId) || !IdValid(dstId)) {
        return SDK_ERR_INVALID_INPUT;
    }
    RyxResult ret = EnsureReady();
    if (ret != 0) {
        return ret;
    }
    BmInfo src = Handle(srcId, ns, token);
    BmInfo dst = Handle(dstId, ns, token);
    // The final argument to the copy function is always 1.
    int32_t result = CallWithRetry("Connection unconnected, retry Bm copy ",
                                   [&] { return g_entry.copy(&src, srcOffset, &dst, dstOffset, length, 1); });
    if (result == 0) {
        return 0;
    }
    std::ostringstream text;
    text << "Failed to copy src bm id: " << srcId << " from offset: " << srcOffset << " to dst bm id: " << dstId
         << " offset is: " << dstOffset << " length is: " << length << " mf ret is " << result;
    // The message already carries the raw code, so only the classification is added.
    if (IsRemote(result)) {
        text << ", remote error occurred";
        return Record(SDK_ERR_REMOTE, text);
    }
    text << " mf return local error: " << LocalFlag(result);
    return Record(SDK_ERR_LOCAL, text);
}

uint32_t BmRead(const char *id, uint64_t offset, uint64_t length, void *buffer, uint32_t flags, const char *ns,
                const char *token)
{
    RyxResult ret = PrepareObjectCall(id, ns, token);
    if (ret != 0) {
        return ret;
    }
    BmInfo handle = Handle(id, ns, token);
    int32_t result = CallWithRetry("Connection unconnected, retry Bm read ",
                                   [&] { return g_entry.read(&handle, offset, length, buffer, flags); });
    // Read and write report the same way, through JudgeTransfer; only the leading text differs.
    return JudgeTransfer("Failed to read bm id is: ", result, id, offset, length);
}

uint32_t BmWrite(const char *id, uint64_t offset, uint64_t length, const void *buffer, uint32_t flags, const char *ns,
                 const char *token)
{
    RyxResult ret = PrepareObjectCall(id, ns, token);
    if (ret != 0) {
        return ret;
    }
    BmInfo handle = Handle(id, ns, token);
    int32_t result = CallWithRetry("Connection unconnected, retry Bm write ",
                                   [&] { return g_entry.write(&handle, offset, length, buffer, flags); });
    return JudgeTransfer("Failed to write bm id is: ", result, id, offset, length);
}

uint32_t BmGather(void *request, uint8_t operation, uint8_t dstExists, char *dstId, const char *ns, const char *token,
                  void *output)
{
    // Reset first, so LastGatherResult returns 0 when the call stops before reaching the fabric.
    tLastGatherResult = 0;
    if (request == nullptr) {
        return RyxSetErrorInfo(SDK_ERR_BM_CALL, "Invalid context as null");
    }
    RyxResult ret = EnsureReady();
    if (ret != 0) {
        return ret;
    }
    // dstId is not validated and may be null or empty for a new destination; the handle simply
    // carries it.
    BmInfo dst = Handle(dstId, ns, token);
    uint32_t flag = dstExists != 0 ? GATHER_FLAG_EXISTING : GATHER_FLAG_NEW;
    int32_t result = CallWithRetry("Connection unconnected, retry Bm gather ", [&] {
        return g_entry.gather(request, operation, flag, &dst, static_cast<uint64_t *>(output));
    });
    tLastGatherResult = result;
    if (result == 0) {
        return 0;
    }
    // The namespace token guards the application's objects: never printed.
    // A gather into a new object names none: the fabric makes it.
    std::ostringstream text;
    // A null or empty destination is printed as "(a new object)".
    const bool named = dstId != nullptr && dstId[0] != '\0';
    text << "Failed to gather bm as dst bmId: " << (named ? dstId : "(a new object)") << " ns: " << Text(ns)
         << " token: (not shown)";
    // Gather also counts -79989 as remote, in addition to the codes IsRemote covers.
    if (IsRemote(result) || result == -79989) {
        text << " isDstExist: " << (dstExists != 0 ? 1 : 0) << ", remote error occurred";
        return Record(SDK_ERR_REMOTE, text);
    }
    text << " mf return local error: " << LocalFlag(result) << " ret is: " << result << LocalMeaning(result);
    return Record(SDK_ERR_LOCAL, text);
}

uint32_t BmSpecificObjectSwapIn(const DiskFileDesc *file, const BmInfo *handle, uint32_t flags, uint64_t value,
                                uint64_t length)
{
    // Checked before the start: a missing file descriptor, an empty file name or a missing handle
    // gives SDK_ERR_SWAP_IN_PARAM.
    if (file == nullptr || file->fileName == nullptr || file->fileName[0] == '\0' || handle == nullptr) {
        return RyxSetErrorInfo(SDK_ERR_SWAP_IN_PARAM, "Invalid Params for specific object swap in");
    }
    RyxResult ret = EnsureReady();
    if (ret != 0) {
        return ret;
    }
    const auto node = static_cast<int64_t>(file->nodeId);
    RYX_LOG_DEBUG("Execute swap in from file { node: "
                  << node << ", name: " << file->fileName << ", length: " << file->length
                  << ", offset: " << file->offset << ", mode: " << Text(file->fileMode)
                  << " }; bm { bmId: " << Text(handle->bmId) << ", length: " << length << " }; flags: " << flags);
    auto call = [&] {
        return g_entry.swapIn(const_cast<DiskFileDesc *>(file), const_cast<BmInfo *>(handle), flags, value, length);
    };
    int32_t result = call();
    // Retries on both MF_UNCONNECTED and MF_NO_CAPACITY, with the counter starting at 0. The
    // pauses are therefore 0, 5 and 10 seconds, and the log shows attempts 0/3 to 2/3.
    for (int i = 0; (result == MF_UNCONNECTED || result == MF_NO_CAPACITY) && i < RETRY_TIMES; ++i) {
        RetrySleep(RETRY_PAUSE_SECONDS * static_cast<uint32_t>(i));
        RYX_LOG_WARN("Bm capacity is not enough or rpc connection unconnected, retry to swap in from disk, attempt: "
                     << i << "/" << RETRY_TIMES << " is not enough: " << (result == MF_NO_CAPACITY ? 1 : 0)
                     << " is connection unconnected: " << (result == MF_UNCONNECTED ? 1 : 0));
        result = call();
    }
    if (result == 0) {
        return 0;
    }
    std::ostringstream text;
    text << "Failed swap in from file node is: " << node << " name: " << file->fileName
         << " length is: " << file->length << " offset is: " << file->offset << " mode is: " << Text(file->fileMode)
         << " bmId is: " << Text(handle->bmId) << " length is: " << length << " flags is: " << flags;
    // Swap-in counts -79989 and -79988 as remote as well.
    if (IsRemote(result) || result == -79989 || result == -79988) {
        text << " mf ret code: " << result << ", remote error occurred";
        return Record(SDK_ERR_REMOTE, text);
    }
    text << " mf return local error: " << LocalFlag(result) << " ret is: " << result;
    return Record(SDK_ERR_LOCAL, text);
}

uint32_t BmQueryNodeId(int32_t *nodeIdOut)
{
    // Does not start the library; it answers RYX_ERR_NULLPTR until an initialisation has
    // succeeded.
    if (!Ready() || g_entry.queryResAttri == nullptr) {
        return ryx::common::RYX_ERR_NULLPTR;
    }
    uint64_t value = 0;
    int32_t result =
        CallWithRetry("Connection unconnected, retry query nodeId ", [&] { return g_entry.queryResAttri(0, &value); });
    if (result != 0) {
        std::ostringstream text;
        text << "Failed to get machine id, "
             << " mf ret code: " << result;
        return Record(SDK_ERR_LOCAL, text);
    }
    *nodeIdOut = static_cast<int32_t>(static_cast<uint32_t>(value));
    return 0;
}

void *GenerateBmGatherContext(uint32_t nodeId, const char *data, uint32_t length)
{
    // Allocates a 16-byte header followed by the data; the caller releases it with free().
    auto *context = static_cast<char *>(std::malloc(sizeof(uint64_t) * 2 + length));
    if (context == nullptr) {
        return nullptr;
    }
    // Each word is written byte by byte, least significant byte first. For example, node 3 and
    // length 5 give a 21-byte block with byte 0 = 3, byte 8 = 5, and the data at byte 16.
    uint64_t words[2] = {nodeId, length};
    for (int w = 0; w < 2; ++w) {
        for (int b = 0; b < 8; ++b) {
            context[w * 8 + b] = static_cast<char>((words[w] >> (8 * b)) & 0xFF);
        }
    }
    // With length 0 nothing is copied, and the 16-byte header alone is returned.
    if (length != 0 && memcpy_s(context + 16, length, data, length) != 0) {
        RYX_LOG_ERROR("Failed to memory copy for bm user context");
        std::free(context);
        return nullptr;
    }
    return context;
}

}  // extern "C"
