// Audit records of the secured UCX classes: module, operation, role, outcome.
#pragma once

#include <string>

#include "ylog.h"

namespace ryx::rpc {

inline void SecuredAudit(const std::string &module, const char *operation, const char *outcome)
{
    YLOG_AuditLogMessageF(module.c_str(), operation, "server", outcome);
}

inline void SecuredAudit(const char *operation, const char *outcome)
{
    SecuredAudit("comm_ucx_server", operation, outcome);
}

}  // namespace ryx::rpc
