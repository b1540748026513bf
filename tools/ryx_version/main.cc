// ryx_version: prints the version record of one of the installed libraries.
//   ryx_version <file below RYX_HOME/quarn/RYX_VERSION/RYX_BINARY_TYPE>
//   ryx_version --version
#include "tools/ryx_version/version_tool.h"

int main(int argc, char **argv)
{
    return ryx::tools::RunVersionTool(argc, argv);
}
