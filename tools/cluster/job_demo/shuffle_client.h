// The entry points of libryx_shuffle that the demo's shuffle binds, as an
// engine's task binds them: the library is opened from the node's install
// tree at run time and each function is looked up by name.
#pragma once

#include <string>

#include "quarn/sdk/shuffle/base/shuffle_api.h"

namespace ryx::tools {

struct ShuffleClient {
    decltype(&::ShuffleInitialize) initialize = nullptr;
    decltype(&::ShuffleUninitialize) uninitialize = nullptr;
    decltype(&::ShuffleGetLastErrorMessage) lastError = nullptr;
    decltype(&::ShuffleSetArg) setArg = nullptr;
    decltype(&::RegisterShuffleApp) registerApp = nullptr;
    decltype(&::UnRegisterShuffleApp) unregisterApp = nullptr;
    decltype(&::ShuffleBagBatchCreate) bagBatchCreate = nullptr;
    decltype(&::ShuffleBagBatchRemove) bagBatchRemove = nullptr;
    decltype(&::SetStageShuffleId) setStageShuffleId = nullptr;
    decltype(&::MarkStageAllTaskDone) markStageAllTaskDone = nullptr;
    decltype(&::MarkApplicationCompleted) markApplicationCompleted = nullptr;
    decltype(&::ShuffleLocalBlobGet) localBlobGet = nullptr;
    decltype(&::ShuffleBlobObtainRawAddress) obtainAddress = nullptr;
    decltype(&::ShuffleBlobReleaseRawAddress) releaseAddress = nullptr;
    decltype(&::ShuffleLocalBlobCommit) localBlobCommit = nullptr;
    decltype(&::MapTaskStatusUpdate) mapTaskStatusUpdate = nullptr;
    decltype(&::ShuffleStreamReadSizesGet) readSizesGet = nullptr;
    decltype(&::ShuffleStreamReadStart) readStart = nullptr;
    decltype(&::ShuffleStreamReadGatherOneBlob) readOneBlob = nullptr;
    decltype(&::ShuffleStreamReadGatherFlush) readFlush = nullptr;
    decltype(&::ShuffleStreamReadStop) readStop = nullptr;
    decltype(&::ShuffleStreamReadGatherError) readError = nullptr;

    // Opens lib/libryx_shuffle.so of the node's tree and binds every entry
    // point; false with why.
    bool Open(std::string *why);
    // The calling thread's last error of the library.
    std::string LastError() const;
};

}  // namespace ryx::tools
