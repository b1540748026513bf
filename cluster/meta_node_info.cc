#include "cluster/meta_node_info.h"

namespace ryx::common {

std::mutex MetaNodeInfo::mMutex;
Ref<MetaNodeInfo> MetaNodeInfo::metaInstance;

Ref<MetaNodeInfo> MetaNodeInfo::GetInstance()
{
    // Always under the mutex: the handle itself is not atomic, and watch
    // threads ask for the record while the first creator may still set it.
    std::lock_guard<std::mutex> guard(mMutex);
    if (metaInstance == nullptr) {
        metaInstance = MakeRef<MetaNodeInfo>();
    }
    return metaInstance;
}

}  // namespace ryx::common
