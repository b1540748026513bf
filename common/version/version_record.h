// The five-line version record printed by every program's --version and every
// library's version function.
#pragma once

#include <cstdio>

#include "common/version/build_id.h"

namespace ryx::common {

inline constexpr const char *COMPONENT_NAME = "Pellmar-ryx-bigdata-spark";
inline constexpr const char *COMPONENT_VERSION = "2.0.0";

enum class BuildIdForm { SHORT, FULL };  // 7 or 40 hexadecimal digits

// Prints the record with appendInfo as its AppendInfo line; returns what
// printing the last line returned (its character count, or a negative value
// on failure).
inline int PrintVersionRecordWithSuffix(const char *softwareName, BuildIdForm form, const char *appendInfo)
{
    std::printf("Component Name: %s\n", COMPONENT_NAME);
    std::printf("Component version: %s\n", COMPONENT_VERSION);
    std::printf("Component AppendInfo: %s\n", appendInfo);
    std::printf("SoftWare Name: %s\n", softwareName);
    int n = form == BuildIdForm::SHORT ? std::printf("SoftWare Build Id: %.7s\n", RYX_BUILD_ID)
                                       : std::printf("SoftWare Build Id: %s\n", RYX_BUILD_ID);
    std::fflush(stdout);
    return n;
}

// The record with the platform's fixed suffix, as most records print it.
inline int PrintVersionRecord(const char *softwareName, BuildIdForm form)
{
    return PrintVersionRecordWithSuffix(softwareName, form, RYX_ARCH_SUFFIX);
}

// The record with the processor suffix of this build.
inline int PrintBuildVersionRecord(const char *softwareName, BuildIdForm form)
{
    return PrintVersionRecordWithSuffix(softwareName, form, RYX_BUILD_PROCESSOR_SUFFIX);
}

}  // namespace ryx::common
