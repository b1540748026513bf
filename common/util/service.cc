/*
 * Thin wrappers over the life-cycle hooks of Service: each calls its hook once and returns the
 * word unchanged, logging an error line for a failed word, except initialisation, which logs
 * nothing.
 */
#include "common/util/service.h"

#include "common/util/log_line.h"

namespace ryx::common {

namespace {
// Every failure word is odd, so the low bit alone decides: 0 passes, while 1 (RYX_FAIL) and any
// numbered result fail.
bool Failed(RyxResult result)
{
    return (result & 1u) != 0;
}
}  // namespace

RyxResult Service::ServiceProcessArgs(int argc, char **argv)
{
    RyxResult result = ProcessArgs(argc, argv);
    if (Failed(result)) {
        RYX_LOG_ERROR("service failed to process args {argc " << argc << ", argv " << static_cast<void *>(argv) << "}");
    }
    return result;
}

RyxResult Service::ServiceInitialize()
{
    return Initialize();
}

RyxResult Service::ServiceStart()
{
    RyxResult result = Start();
    if (Failed(result)) {
        RYX_LOG_ERROR("Failed to service start");
    }
    return result;
}

RyxResult Service::ServiceShutdown()
{
    RyxResult result = Shutdown();
    if (Failed(result)) {
        RYX_LOG_ERROR("failed to service shutdown");
    }
    return result;
}

RyxResult Service::ServiceUninitialize()
{
    RyxResult result = Uninitialize();
    if (Failed(result)) {
        RYX_LOG_ERROR("failed to service UnInitialize");
    }
    return result;
}

}  // namespace ryx::common
