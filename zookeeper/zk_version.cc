// Version record of libzkglue.
#include "common/version/version_record.h"
#include "zookeeper/zkglue.h"

// C linkage keeps the exported symbol name unmangled for callers.
extern "C" ZKGLUE_API int ZkglueVersion(void)
{
    // Asks for the short build-id form and returns that result unchanged.
    return ryx::common::PrintVersionRecord("zkglue", ryx::common::BuildIdForm::SHORT);
}
