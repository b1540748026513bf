/*
 * Exports a C entry point that prints this library's short version record.
 */
#include "comm/tcp/tcp_client.h"
#include "common/version/version_record.h"

extern "C" int PlainwireVersion()
{
    return ryx::common::PrintVersionRecord("plainwire", ryx::common::BuildIdForm::SHORT);
}
