#include "shuffle_path/roles.h"
#include "shuffle_path/tuning_roles.h"

namespace ryx::bench::shuffle {

namespace {

// Each group's lookup of its own roles.
RoleBody (*const GROUP_ROLES[])(const std::string &) = {
    FindTuningRole,
    BroadcastRole,
};

}  // namespace

RoleBody FindGroupRole(const std::string &name)
{
    for (auto find : GROUP_ROLES) {
        if (RoleBody body = find(name); body != nullptr) {
            return body;
        }
    }
    return nullptr;
}

}  // namespace ryx::bench::shuffle
