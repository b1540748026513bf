// A library that carries its own copy of the common code, as each client
// library does, and runs the bootstrap steps from its own location.
#include <cstring>
#include <string>

#include "common/api/base_api_util.h"
#include "common/util/error_info.h"

#define PROBE_API extern "C" __attribute__((visibility("default")))

namespace {

void CopyOut(const std::string &text, char *out, size_t len)
{
    if (out != nullptr && len > 0) {
        strncpy(out, text.c_str(), len - 1);
        out[len - 1] = '\0';
    }
}

}  // namespace

PROBE_API void ProbeDynamicPath(const char *marker, char *out, size_t len)
{
    CopyOut(ryx::common::BaseApiUtil::GetDynamicPath(marker), out, len);
}

// ConfigInit(home); then the value of key in the registry it gave, or the
// thread's last-error text.
PROBE_API uint32_t ProbeConfigInit(const char *home, const char *key, char *out, size_t len)
{
    ryx::common::Ref<ryx::common::Configuration> conf;
    uint32_t ret = ryx::common::BaseApiUtil::ConfigInit(home, conf);
    if (ret == 0) {
        CopyOut(conf->GetString(key, "<unset>"), out, len);
    } else {
        const ryx::common::ErrorInfo *info = ryx::common::RetrieveErrorInfo();
        CopyOut(info == nullptr ? "<none>" : info->mErrorMessage, out, len);
    }
    return ret;
}
