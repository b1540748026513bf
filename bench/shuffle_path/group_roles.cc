#include "shuffle_path/roles.h"

namespace ryx::bench::shuffle {

RoleBody FindGroupRole(const std::string & /*name*/)
{
    return nullptr;
}

}  // namespace ryx::bench::shuffle
