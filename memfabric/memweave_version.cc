// Version record of libmemweave.
#include "common/version/version_record.h"
#include "memfabric/common/mf_export.h"

extern "C" MF_API int MemweaveVersion(void)
{
    // Prints the version record under the name "memweave" in the short build-id form and returns
    // that call's result.
    return ryx::common::PrintVersionRecord("memweave", ryx::common::BuildIdForm::SHORT);
}
