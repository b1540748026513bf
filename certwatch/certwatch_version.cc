// Version record of libcertwatch.
#include "certwatch/certwatch.h"
#include "common/version/version_record.h"

extern "C" CERTWATCH_API int CertwatchVersion(void)
{
    // Prints the "certwatch" record in its short build-id form and returns that call's result.
    return ryx::common::PrintVersionRecord("certwatch", ryx::common::BuildIdForm::SHORT);
}
