// The daemon service behind shuffle and broadcast acceleration. Its one
// decision is the node's role: a node listed in "ryx.quarn.meta.node_lists"
// runs the metadata service, every other node the shuffle service.
#pragma once

#include <cstdint>
#include <string>

#include "common/util/ref.h"
#include "common/util/service.h"
#include "quarn/meta/shuffle_meta_service.h"
#include "quarn/server/shuffle_service.h"

namespace ryx::quarn {

class CacheService : public common::Service {
public:
    static constexpr uint16_t DEFAULT_META_PORT = 3892;

    CacheService() = default;
    ~CacheService() override;

    std::string Name() override { return "Quarn"; }
    common::RyxResult ProcessArgs(int, char **) override { return 0; }
    common::RyxResult Initialize() override;
    common::RyxResult Start() override;
    common::RyxResult Shutdown() override;
    common::RyxResult Uninitialize() override;
    void Notify(uint64_t) override {}

    // 0 (the flags tell the role), 2000011 without a list, or the code of
    // listing this host's addresses.
    common::RyxResult CheckMetaNode();

    bool IsMetaNode() const { return mIsMetaNode; }
    bool IsShuffleNode() const { return mIsShuffleNode; }
    const std::string &MetaAddress() const { return mMetaAddress; }
    uint16_t MetaPort() const { return mMetaPort; }
    const common::Ref<ShuffleService> &GetShuffleService() const { return mShuffleService; }

private:
    common::RyxResult DoInitialize();
    common::RyxResult DoStart();
    common::RyxResult DoShutdown();
    common::RyxResult DoUninitialize();

    common::Ref<ShuffleService> mShuffleService;
    common::Ref<ShuffleMetaService> mShuffleMetaService;
    bool mIsMetaNode = false;
    bool mIsShuffleNode = true;
    std::string mMetaAddress;
    uint16_t mMetaPort = 0;
};

}  // namespace ryx::quarn
