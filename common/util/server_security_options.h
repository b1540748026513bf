// The security options of a secured UCX server of this node, read from its
// configuration: the same fourteen options for every such server.
#pragma once

#include <map>
#include <string>

#include "common/util/configuration.h"
#include "common/util/ref.h"

namespace ryx::common {

struct ServerSecuritySwitches {
    bool tls = true;
    bool authentication = true;
    bool authorization = true;
};

// Fills options with all fourteen keys, empty where unset; the principal is
// "<name>/<host>@<domain>" even when parts are empty. The three switches
// default to on.
ServerSecuritySwitches ReadServerSecurityOptions(const Ref<Configuration> &conf,
                                                 std::map<std::string, std::string> &options);

}  // namespace ryx::common
