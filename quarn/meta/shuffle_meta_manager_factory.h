// The meta node's table of per-application managers. Creation happens under
// the table's mutex, so a slow store open delays every lookup.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"
#include "quarn/meta/shuffle_metadata_manager.h"

namespace ryx::quarn {

class ShuffleMetaManagerFactory : public common::Referable {
public:
    ShuffleMetaManagerFactory() = default;
    ~ShuffleMetaManagerFactory() override = default;

    // The application's manager, created and initialised on first use with
    // its store at kvBase + "/" + appId. Nothing enters the table on failure.
    RyxResult GetOrCreateManager(const std::string &appId, const std::string &kvBase, const std::string &localAddress,
                                 const std::vector<std::string> &slaves, Ref<ShuffleMetadataManager> &manager);
    // Empty when the application has no manager.
    void GetManager(const std::string &appId, Ref<ShuffleMetadataManager> &manager);
    // True when an entry went.
    bool EraseManager(const std::string &appId);
    // Appends, in order, each id of appIds without a manager; one hold of
    // the mutex for the whole walk.
    void CollectAppsWithoutManager(const std::vector<std::string> &appIds, std::vector<std::string> &absent);

private:
    std::mutex mMutex;
    std::map<std::string, Ref<ShuffleMetadataManager>> mManagers;
};

}  // namespace ryx::quarn
