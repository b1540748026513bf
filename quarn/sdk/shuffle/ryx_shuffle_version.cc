// Version record of libryx_shuffle, looked up by name by the version tool.
#include "common/version/version_record.h"

extern "C" __attribute__((visibility("default"))) int RyxShuffleVersion(void)
{
    return ryx::common::PrintBuildVersionRecord("ryx_shuffle", ryx::common::BuildIdForm::FULL);
}
