// ryxd: no argument runs the node daemon, "--version" prints the version
// record; exit 0 after --version or a clean stop, 255 on any failure.
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include <string>

#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "daemon/ryx_daemon.h"

namespace {

void PrintUsage()
{
    std::printf("Usage: ./ryxd --version\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    using namespace ryx::daemon;
    // Each line on standard output leaves when written, also into a pipe.
    (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 1) {
        if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
            PrintVersion();
            return 0;
        }
        PrintUsage();
        return -1;
    }

    gDaemon = ryx::common::MakeRef<RyxDaemon>();
    if (gDaemon == nullptr) {
        std::printf("Failed to new ryx daemon, maybe out of memory\n");
        std::fflush(stdout);
        return -1;
    }
    // Every linked library has run its constructors by now, so nothing
    // linked can replace these handlers.
    InstallSignalHandlers();

    if (gDaemon->Initialize(1, argv) != 0) {
        std::printf("Failed to initialize ryx daemon.\n");
        ExitAfterFailedStart();
    }
    if (gDaemon->Start() != 0) {
        RYX_LOG_ERROR("Failed to start ryx daemon.");
        ryx::common::AuditGlog(std::to_string(getpid()).c_str(), "start", "ryxd", "FAILED");
        ExitAfterFailedStart();
    }
    RYX_LOG_INFO("Ryx daemon success to exit.");
    return 0;
}
