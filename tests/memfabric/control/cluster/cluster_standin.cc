// The recording stand-in of the transport and local-memory calls.
#include "cluster_standin.h"

#include <string.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "memfabric/control/cluster/cluster_link.h"
#include "memfabric/control/cluster/cluster_meta.h"
#include "memfabric/gtm/spa/lva/lva_region.h"
#include "memfabric/platform/communication/trans_link.h"
#include "memfabric/platform/communication/trans_msg.h"

namespace ryx::test::standin {
namespace {

// Guards every global below; each setter and reader takes it.
std::mutex gMutex;
// Wakes held completions when the generation moves, and announces each newly held one.
std::condition_variable gCond;
std::vector<Call> gCalls;
std::string gLocalMr;
int gRegisterResult = 0;
int gReconnectResult = 0;
// 53687091200 is 50 × 2^30, that is 50 GiB.
uint64_t gTotal = 53687091200ULL;
uint64_t gUsed = 4096;
int gCapacityResult = 0;
// Completion result per target node; nodes not listed get gHeartFallback.
std::map<uint32_t, int> gHeartResults;
int gHeartFallback = 0;
bool gHold = false;
// Each ReleaseHeld bumps this, which lets go of every completion waiting at that moment; later
// ones wait again.
uint64_t gReleaseGeneration = 0;
// Completions waiting for a release.
size_t gHeld = 0;

void Record(Call call)
{
    std::lock_guard<std::mutex> guard(gMutex);
    gCalls.push_back(std::move(call));
}

// Runs on its own detached thread. gHold is read only on entry, so a completion already held still
// waits for ReleaseHeld after the hold is switched off.
void Complete(MfMsgHead head, int result)
{
    {
        std::unique_lock<std::mutex> lock(gMutex);
        if (gHold) {
            ++gHeld;
            gCond.notify_all();
            uint64_t generation = gReleaseGeneration;
            gCond.wait(lock, [&] { return gReleaseGeneration != generation; });
            --gHeld;
        }
    }
    auto done = reinterpret_cast<MfMsgCompleteFunc>(head.cbFunc);
    done(reinterpret_cast<void *>(head.cbArg), result, nullptr, 0);
}

}  // namespace

void Reset()
{
    std::lock_guard<std::mutex> guard(gMutex);
    gCalls.clear();
}

// An empty name returns every call. The calls are copied under the lock, so callers iterate
// without holding it.
std::vector<Call> Calls(const std::string &name)
{
    std::lock_guard<std::mutex> guard(gMutex);
    std::vector<Call> out;
    for (const auto &c : gCalls) {
        if (name.empty() || c.name == name) {
            out.push_back(c);
        }
    }
    return out;
}

// Takes the lock through Calls, so it adds no locking of its own.
std::vector<uint32_t> Ids(const std::string &name)
{
    std::vector<uint32_t> ids;
    for (const auto &c : Calls(name)) {
        ids.push_back(c.nid);
    }
    return ids;
}

void SetLocalMr(const std::string &list)
{
    std::lock_guard<std::mutex> guard(gMutex);
    gLocalMr = list;
}

void SetRegisterResult(int result)
{
    std::lock_guard<std::mutex> guard(gMutex);
    gRegisterResult = result;
}

void SetReconnectResult(int result)
{
    std::lock_guard<std::mutex> guard(gMutex);
    gReconnectResult = result;
}

void SetCapacity(uint64_t total, uint64_t used, int result)
{
    std::lock_guard<std::mutex> guard(gMutex);
    gTotal = total;
    gUsed = used;
    gCapacityResult = result;
}

void SetHeartResults(const std::map<uint32_t, int> &perPeer, int fallback)
{
    std::lock_guard<std::mutex> guard(gMutex);
    gHeartResults = perPeer;
    gHeartFallback = fallback;
}

void HoldHeartBeats(bool hold)
{
    std::lock_guard<std::mutex> guard(gMutex);
    gHold = hold;
}

void ReleaseHeld()
{
    std::lock_guard<std::mutex> guard(gMutex);
    ++gReleaseGeneration;
    gCond.notify_all();
}

size_t HeldCount()
{
    std::lock_guard<std::mutex> guard(gMutex);
    return gHeld;
}

}  // namespace ryx::test::standin

using namespace ryx::test::standin;

// A list longer than bufSize is refused with nothing copied. No terminator is written, and *len
// tells the length, which is 0 for an empty list.
extern "C" int TransLinkGetLocalMr(char *buffer, uint32_t *len, uint32_t bufSize)
{
    std::lock_guard<std::mutex> guard(gMutex);
    if (buffer == nullptr || len == nullptr || gLocalMr.size() > bufSize) {
        return -1;
    }
    memcpy(buffer, gLocalMr.data(), gLocalMr.size());
    *len = static_cast<uint32_t>(gLocalMr.size());
    return 0;
}

// A null address is recorded as empty. The list is taken by length, so it keeps any embedded
// bytes, and a null list gives an empty string.
extern "C" int TransUcxLinkAddNodeEvent(uint32_t nid, const char *ip, uint32_t port, const char *mrList, uint32_t mrLen)
{
    Call call;
    call.name = "add";
    call.nid = nid;
    call.ip = ip != nullptr ? ip : "";
    call.port = port;
    call.mr.assign(mrList != nullptr ? mrList : "", mrList != nullptr ? mrLen : 0);
    Record(call);
    return 0;
}

extern "C" int TransUcxLinkDelNodeEvent(uint32_t nid)
{
    Call call;
    call.name = "del";
    call.nid = nid;
    Record(call);
    return 0;
}

// Record takes gMutex itself, so the lock is taken only afterwards to read the result.
extern "C" int MF_ReConnectLink(void)
{
    Call call;
    call.name = "reconnect";
    Record(call);
    std::lock_guard<std::mutex> guard(gMutex);
    return gReconnectResult;
}

// nid holds the module id and port the row count. Only the first row is examined, and with no
// rows, opCode, mr and ip keep their defaults.
extern "C" int MF_RegisterMsg(uint32_t moduleId, MfMsgHandleRow *rows, uint32_t rowNum)
{
    Call call;
    call.name = "register";
    call.nid = moduleId;
    call.port = rowNum;
    if (rows != nullptr && rowNum != 0) {
        call.opCode = rows[0].opCode;
        // Pre-check and release as "0"/"1", then the handler row itself.
        call.mr = std::string(rows[0].preCheck != nullptr ? "1" : "0") + (rows[0].release != nullptr ? "1" : "0");
        call.ip = rows[0].handle == ClusterLinkHeartReqHandle ? "heart" : "other";
    }
    Record(call);
    std::lock_guard<std::mutex> guard(gMutex);
    return gRegisterResult;
}

// Every send is recorded, refused or not. A link state other than 0 gives -193 before the online
// check gives -194.
extern "C" int MF_SendMsg(MfMsgHead *msg)
{
    Call call;
    call.name = "send";
    call.nid = msg->dstNid;
    call.src = msg->srcNid;
    call.opCode = msg->opCode;
    call.dataLen = msg->dataLen;
    Record(call);
    if (ClusterLinkDetectState() != 0) {
        return -193;
    }
    if (!ClusterMetaNodeIsOnline(msg->dstNid)) {
        return -194;
    }
    int result;
    {
        std::lock_guard<std::mutex> guard(gMutex);
        auto it = gHeartResults.find(msg->dstNid);
        result = it != gHeartResults.end() ? it->second : gHeartFallback;
    }
    // A copy of the header goes to the thread, so the caller's message need not outlive the call.
    // The callback runs after 0 is returned.
    std::thread(Complete, *msg, result).detach();
    return 0;
}

// The outputs are written even when the scripted result is a failure.
extern "C" int LvaGetTotalCapacity(uint64_t *total, uint64_t *used)
{
    std::lock_guard<std::mutex> guard(gMutex);
    *total = gTotal;
    *used = gUsed;
    return gCapacityResult;
}
