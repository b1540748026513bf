// Version record of libmemobj.
#include "common/version/version_record.h"
#include "memfabric/trov/libmemobj_dir/bmobj_server_api.h"

// Prints the version record under the name memobj in the short build-id form and returns its
// result.
extern "C" BM_API_EXPORT int MemobjVersion(void)
{
    return ryx::common::PrintVersionRecord("memobj", ryx::common::BuildIdForm::SHORT);
}
