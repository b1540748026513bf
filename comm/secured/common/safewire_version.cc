/*
 * Exports a C entry point that prints the "safewire" version record with the short build id.
 */
#include "common/version/version_record.h"

#define SAFEWIRE_C_API __attribute__((visibility("default")))

extern "C" SAFEWIRE_C_API int SafewireVersion()
{
    return ryx::common::PrintVersionRecord("safewire", ryx::common::BuildIdForm::SHORT);
}
