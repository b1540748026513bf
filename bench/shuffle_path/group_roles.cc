#include "shuffle_path/roles.h"
#include "shuffle_path/tuning_roles.h"

namespace ryx::bench::shuffle {

namespace {

// Each group's roles, by the prefix of their names.
struct GroupRoles {
    const char *prefix;
    RoleBody (*find)(const std::string &name);
};
const GroupRoles GROUP_ROLES[] = {
    {"sort-", FindSortRole},
    {"tuning-", FindTuningRole},
    {"bc-", BroadcastRole},
};

}  // namespace

RoleBody FindGroupRole(const std::string &name)
{
    for (const auto &group : GROUP_ROLES) {
        if (name.rfind(group.prefix, 0) == 0) {
            return group.find(name);
        }
    }
    return nullptr;
}

}  // namespace ryx::bench::shuffle
