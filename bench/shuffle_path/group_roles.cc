#include "shuffle_path/roles.h"
#include "shuffle_path/tuning_roles.h"

namespace ryx::bench::shuffle {

RoleBody FindGroupRole(const std::string &name)
{
    if (name.rfind("tuning-", 0) == 0) {
        return FindTuningRole(name);
    }
    return nullptr;
}

}  // namespace ryx::bench::shuffle
