/*
 * Provides a SecureSessionSetUp that creates no session: it logs one error line and returns -1.
 */
#include "common/util/log_line.h"
#include "zookeeper/zk_secure.h"

namespace ryx::zk {

int SecureSessionSetUp(const char *, int, AuthParamsStuc *, RyxZkConfParams *, zoo_sasl_params_t *)
{
    RYX_LOG_ERROR("Zk secured session set-up is not available in this build, no session is created");
    return -1;
}

}  // namespace ryx::zk
