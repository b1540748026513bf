// ryxget: lists the nodes that the metadata leader knows, asked from the
// node query service of this meta node's daemon.
//   ryxget -d nodes | -h | --version
#include <cstdio>
#include <string>

#include "tools/ryxget/ryx_cli_handler.h"

int main(int argc, char **argv)
{
    if (argc == 2 && std::string(argv[1]) == "--version") {
        ryx::quarn::PrintVersion();
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "-h") {
        ryx::quarn::PrintUsage();
        return 0;
    }
    uint32_t ret;
    {
        ryx::quarn::RYXCliHandler handler;
        ret = handler.Run(argc, argv);
        if (ret == 0) {
            ret = handler.Execute();
        }
    }
    if (ret != 0) {
        ryx::quarn::PrintCliResult(ret);
        std::fflush(stdout);
        return -1;
    }
    std::fflush(stdout);
    return 0;
}
