// Version record of libmemclient.
#include "common/version/version_record.h"
#include "memfabric/include/bm_api.h"

extern "C" int MemclientVersion(void)
{
    // Passes the library's name and the short build-id form, and returns that call's result
    // unchanged.
    return ryx::common::PrintVersionRecord("memclient", ryx::common::BuildIdForm::SHORT);
}
