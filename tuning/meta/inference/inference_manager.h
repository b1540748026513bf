// The inference side of a registration key: one InferenceManager per key,
// kept by the request handler's factory, runs each inference on a fresh
// algorithm over the history that the key's history manager loaded.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "cluster/mediator/metadata_mediator.h"
#include "tuning/message/tuning_message.h"
#include "tuning/meta/history/history_manager.h"

namespace ryx::tuning {

class InferenceManager : public cluster::MetadataMediator {
public:
    explicit InferenceManager(Ref<HistoryManager> historyManager);
    ~InferenceManager() override = default;

    // On success the result's map holds exactly "partitionNum"; a failure
    // leaves it as it was. Takes no lock of its own.
    RyxResult InferByHistory(const Ref<InferIdentification> &request, const Ref<InferResult> &result);

    Ref<HistoryManager> mHistoryManager;
};

class InferenceManagerFactory : public common::Referable {
public:
    ~InferenceManagerFactory() override = default;

    // The key's manager; a new one made from historyManager when there is none.
    RyxResult GetOrCreateInferenceManager(const std::string &key, Ref<InferenceManager> &manager,
                                          const Ref<HistoryManager> &historyManager);

    std::mutex mMutex;
    std::map<std::string, Ref<InferenceManager>> mInferenceManagers;
};

}  // namespace ryx::tuning
