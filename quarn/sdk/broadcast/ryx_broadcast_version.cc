// Version record of libryx_broadcast, looked up by name by the version tool.
#include "common/version/version_record.h"

extern "C" __attribute__((visibility("default"))) int RyxBroadcastVersion(void)
{
    return ryx::common::PrintVersionRecord("ryx_broadcast", ryx::common::BuildIdForm::FULL);
}
