/*
 * Runs the cache daemon's lifecycle by deciding this node's role once and then driving only the
 * matching sub-service. Initialize, Start, Shutdown and Uninitialize each go through Guarded,
 * which turns an escaping exception into a result, while the Do* bodies hold the work.
 * DoInitialize reads the configuration, applies the RPC defaults and calls CheckMetaNode, whose
 * flags then select which of the metadata and shuffle services are created, started, shut down and
 * uninitialized. Start and Shutdown call the selected services without null checks, so they rely
 * on a successful Initialize. Uninitialize checks each pointer, so it can also follow an
 * Initialize that failed partway.
 */
#include "quarn/server/cache_service.h"

#include <exception>
#include <new>
#include <set>

#include "cluster/cluster_service.h"
#include "common/rpc/rpc_setter.h"
#include "common/util/error_info.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"

namespace ryx::quarn {

namespace {

// Returned by CheckMetaNode when no meta node list is configured; the value is odd, so callers
// treat it as a failure.
constexpr common::RyxResult ERR_META_LIST_MISSING = common::MakeResult(common::RESULT_FAMILY_COMMON, 5);  // 2000011

std::string LastErrorText()
{
    // Text of the last recorded error, or an empty string when none was recorded.
    const common::ErrorInfo *info = common::RetrieveErrorInfo();
    return info != nullptr ? info->mErrorMessage : "";
}

// Runs one phase; an escaping exception becomes its result and a log line.
template <typename Phase>
common::RyxResult Guarded(Phase phase, const char *failText)
{
    try {
        return phase();
    } catch (...) {
        // Converts the exception in flight into a result code; the log line then appends the last
        // recorded error text.
        common::RyxResult result = RYX_RESULT_OF_CURRENT_EXCEPTION();
        RYX_LOG_ERROR(failText << LastErrorText());
        return result;
    }
}

}  // namespace

CacheService::~CacheService()
{
    mShuffleService = nullptr;
    mShuffleMetaService = nullptr;
}

common::RyxResult CacheService::CheckMetaNode()
{
    const std::string lists = mConf->GetString("ryx.quarn.meta.node_lists", "");
    if (lists.empty()) {
        RYX_LOG_ERROR(
            "Can't to get info about meta info lists, please set in ryx.conf as format "
            "\"ryx.quarn.meta.node_lists = ip\"");
        return ERR_META_LIST_MISSING;
    }
    // The configured list is split on commas into a set, which also drops duplicate names.
    std::set<std::string> listed;
    common::SplitStr(lists, ",", listed);
    std::set<std::string> nodeIpSet;
    uint32_t result = cluster::ClusterService::ListNodeAddresses(nodeIpSet);
    if (result != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "GetNodeIPSet(nodeIpSet)");
        return result;
    }
    // The set is walked in sorted order, and the first local address that appears in the list
    // wins. Example: list "A,B" with local addresses {B, C} gives meta address B. With no match
    // the flags keep their defaults and the node stays a shuffle node.
    for (const auto &address : nodeIpSet) {
        if (listed.count(address) != 0) {
            mMetaAddress = address;
            mMetaPort = static_cast<uint16_t>(mConf->GetInt("ryx.quarn.rpc.shuffle_meta.port", DEFAULT_META_PORT));
            mIsMetaNode = true;
            // Exactly one role results: becoming the meta node clears the shuffle role that is set
            // by default.
            mIsShuffleNode = false;
            break;
        }
    }
    return 0;
}

common::RyxResult CacheService::Initialize()
{
    return Guarded([this]() { return DoInitialize(); }, "Get exception when initialize cache service as ");
}

common::RyxResult CacheService::Start()
{
    return Guarded([this]() { return DoStart(); }, "Get exception when start cache service as ");
}

common::RyxResult CacheService::Shutdown()
{
    return Guarded([this]() { return DoShutdown(); }, "Get exception when shutdown cache service as ");
}

common::RyxResult CacheService::Uninitialize()
{
    return Guarded([this]() { return DoUninitialize(); }, "Get exception when uninitialize cache service as ");
}

common::RyxResult CacheService::DoInitialize()
{
    mConf = common::Configuration::GetInstance();
    if (mConf == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mConf");
        return common::RYX_ERR_NULLPTR;
    }
    common::RpcSetter::DefaultSetting(mConf);
    common::RyxResult result = CheckMetaNode();
    // Only an odd result counts as a failure, here and in every later check; an even nonzero
    // result continues as success.
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "CheckMetaNode()");
        return result;
    }
    if (mIsMetaNode) {
        mShuffleMetaService =
            common::Ref<ShuffleMetaService>(new (std::nothrow) ShuffleMetaService(mMetaAddress, mMetaPort));
        if (mShuffleMetaService == nullptr) {
            RYX_LOG_ERROR("Unexpected nullptr value "
                          << "mShuffleMetaService");
            return common::RYX_ERR_NULLPTR;
        }
        result = mShuffleMetaService->ServiceInitialize();
        if (result % 2 != 0) {
            RYX_LOG_ERROR("Failed to execute "
                          << "mShuffleMetaService->ServiceInitialize()");
            return result;
        }
    }
    // A meta node returns here, so mShuffleService stays empty on it.
    if (!mIsShuffleNode) {
        return 0;
    }
    mShuffleService = common::Ref<ShuffleService>(new (std::nothrow) ShuffleService());
    if (mShuffleService == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mShuffleService");
        return common::RYX_ERR_NULLPTR;
    }
    result = mShuffleService->ServiceInitialize();
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "mShuffleService->ServiceInitialize()");
        return result;
    }
    return 0;
}

common::RyxResult CacheService::DoStart()
{
    common::RyxResult result = 0;
    // The metadata service starts before the shuffle service, and a failure of the first skips the
    // second.
    if (mIsMetaNode) {
        result = mShuffleMetaService->ServiceStart();
        if (result % 2 != 0) {
            RYX_LOG_ERROR("Failed to execute "
                          << "mShuffleMetaService->ServiceStart()");
            return result;
        }
    }
    if (mIsShuffleNode) {
        result = mShuffleService->ServiceStart();
        if (result % 2 != 0) {
            RYX_LOG_ERROR("Failed to execute "
                          << "mShuffleService->ServiceStart()");
            return result;
        }
    }
    return 0;
}

common::RyxResult CacheService::DoShutdown()
{
    common::RyxResult result = 0;
    // Shutdown keeps the same order as Start, metadata first and shuffle second, and stops at the
    // first odd result.
    if (mIsMetaNode) {
        result = mShuffleMetaService->ServiceShutdown();
        if (result % 2 != 0) {
            RYX_LOG_ERROR("Failed to execute "
                          << "mShuffleMetaService->ServiceShutdown()");
            return result;
        }
    }
    if (mIsShuffleNode) {
        result = mShuffleService->ServiceShutdown();
        if (result % 2 != 0) {
            RYX_LOG_ERROR("Failed to execute "
                          << "mShuffleService->ServiceShutdown()");
            return result;
        }
    }
    return 0;
}

common::RyxResult CacheService::DoUninitialize()
{
    common::RyxResult result = 0;
    // Uninitialize runs in the reverse order of Initialize. The null checks let it follow an
    // Initialize that failed before a service was created.
    if (mIsShuffleNode && mShuffleService != nullptr) {
        result = mShuffleService->ServiceUninitialize();
        if (result % 2 != 0) {
            RYX_LOG_ERROR("Failed to execute "
                          << "mShuffleService->ServiceUninitialize()");
            return result;
        }
    }
    if (mIsMetaNode && mShuffleMetaService != nullptr) {
        result = mShuffleMetaService->ServiceUninitialize();
        if (result % 2 != 0) {
            RYX_LOG_ERROR("Failed to execute "
                          << "mShuffleMetaService->ServiceUninitialize()");
            return result;
        }
    }
    return 0;
}

}  // namespace ryx::quarn
