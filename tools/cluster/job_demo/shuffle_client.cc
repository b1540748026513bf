/*
 * Loads libryx_shuffle.so from the node's install tree through OpenTreeLibrary and fills each
 * ShuffleClient function pointer with the dlsym result for its exported name. Open stops at the
 * first missing symbol and names it in why; that pointer and every later one stay null. Callers
 * must check Open's result before calling through any pointer. LastError calls through the bound
 * lastError pointer and also copes with it being unbound.
 */
#include "tools/cluster/job_demo/shuffle_client.h"

#include <dlfcn.h>

#include "tools/cluster/job_demo/job_demo.h"

namespace ryx::tools {

namespace {

// Casts the dlsym result to the field's own pointer type F. A null symbol sets why and returns
// false, which stops the && chain in Open at that name.
template <typename F>
bool Bind(void *handle, const char *name, F &fn, std::string *why)
{
    fn = reinterpret_cast<F>(dlsym(handle, name));
    if (fn == nullptr) {
        *why = std::string("libryx_shuffle.so has no ") + name;
    }
    return fn != nullptr;
}

}  // namespace

bool ShuffleClient::Open(std::string *why)
{
    // Never closed: the reader's copy threads outlive the calls that start them.
    void *handle = OpenTreeLibrary("libryx_shuffle.so", why);
    // The order of the Bind calls decides which missing name is reported. Pointers bound before a
    // failure stay set.
    return handle != nullptr && Bind(handle, "ShuffleInitialize", initialize, why) &&
           Bind(handle, "ShuffleUninitialize", uninitialize, why) &&
           Bind(handle, "ShuffleGetLastErrorMessage", lastError, why) && Bind(handle, "ShuffleSetArg", setArg, why) &&
           Bind(handle, "RegisterShuffleApp", registerApp, why) &&
           Bind(handle, "UnRegisterShuffleApp", unregisterApp, why) &&
           Bind(handle, "ShuffleBagBatchCreate", bagBatchCreate, why) &&
           Bind(handle, "ShuffleBagBatchRemove", bagBatchRemove, why) &&
           Bind(handle, "SetStageShuffleId", setStageShuffleId, why) &&
           Bind(handle, "MarkStageAllTaskDone", markStageAllTaskDone, why) &&
           Bind(handle, "MarkApplicationCompleted", markApplicationCompleted, why) &&
           Bind(handle, "ShuffleLocalBlobGet", localBlobGet, why) &&
           Bind(handle, "ShuffleBlobObtainRawAddress", obtainAddress, why) &&
           Bind(handle, "ShuffleBlobReleaseRawAddress", releaseAddress, why) &&
           Bind(handle, "ShuffleLocalBlobCommit", localBlobCommit, why) &&
           Bind(handle, "MapTaskStatusUpdate", mapTaskStatusUpdate, why) &&
           Bind(handle, "ShuffleStreamReadSizesGet", readSizesGet, why) &&
           Bind(handle, "ShuffleStreamReadStart", readStart, why) &&
           Bind(handle, "ShuffleStreamReadGatherOneBlob", readOneBlob, why) &&
           Bind(handle, "ShuffleStreamReadGatherFlush", readFlush, why) &&
           Bind(handle, "ShuffleStreamReadStop", readStop, why) &&
           Bind(handle, "ShuffleStreamReadGatherError", readError, why);
}

std::string ShuffleClient::LastError() const
{
    // Before Open has bound lastError, or when the library returns null, the result is an empty
    // string, so messages built as "what: " + LastError() end after the colon.
    const char *text = lastError != nullptr ? lastError() : nullptr;
    return text != nullptr ? text : "";
}

}  // namespace ryx::tools
