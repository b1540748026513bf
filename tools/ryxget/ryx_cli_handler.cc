/*
 * Turns ryxget's arguments into one command word and runs it through RYXCliManager. Run parses the
 * options, creates the manager, registers "nodes" and refuses any other word. Only then does it
 * initialize the manager, which reads the configuration. Execute dispatches to ListNodes, which
 * sends the request, decodes the JSON node list and prints one row per node. Results are uint32_t
 * words; where a manager result is tested, only an odd word counts as a failure.
 */
#include "tools/ryxget/ryx_cli_handler.h"

#include <getopt.h>

#include <cinttypes>
#include <cstdio>
#include <new>

#include "common/util/log_line.h"
#include "common/version/version_record.h"
#include "quarn/http/shuffle_http_json_proto.h"

namespace ryx::quarn {
namespace {

// A node's status must equal this text exactly to be counted and to show its id.
constexpr const char *ONLINE = "Online";
constexpr const char *HEADER_FORMAT = "%-12s | %-7s | %-18s | %-12s | %-14s | %-13s | %s\n";
// Same widths as HEADER_FORMAT so the columns line up; the two PRIu64 fields require 64-bit
// unsigned memory sizes.
constexpr const char *ROW_FORMAT = "%-12s | %-7s | %-18s | %-12s | %-14" PRIu64 " | %-13" PRIu64 " | %s\n";

}  // namespace

uint32_t RYXCliHandler::Run(int argc, char **argv)
{
    if (argv == nullptr) {
        return CLI_NO_ARGUMENTS;
    }
    uint32_t ret = ParseOptions(argc, argv);
    if (ret != 0) {
        return ret;
    }
    // Allocated with nothrow so a failed allocation shows up as null and is returned as an error
    // word.
    mCliManager = common::Ref<RYXCliManager>(new (std::nothrow) RYXCliManager());
    if (mCliManager.Get() == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mCliManager");
        return common::RYX_ERR_NULLPTR;
    }
    RegisterCommands();
    // An unknown command is refused before the configuration is read.
    if (mCliManager->IsCommandUnknown(mCommand)) {
        return CLI_UNKNOWN_COMMAND;
    }
    ret = mCliManager->Initialize();
    // An even word from Initialize is passed on as success; only an odd one reaches the caller.
    return ret % 2 != 0 ? ret : 0;
}

uint32_t RYXCliHandler::ParseOptions(int argc, char **argv)
{
    // Silences getopt's own messages; every failure is reported through PrintCliResult.
    opterr = 0;
    int counter = 1;
    int option;
    // In "d:h::", -d takes a value and -h an optional one. counter is the argc a well-formed line
    // must have: "ryxget -d nodes" gives 1 + 2 = 3.
    while ((option = getopt(argc, argv, "d:h::")) != -1) {
        switch (option) {
            case 'd':
                counter += 2;
                // A second -d is refused, so at most one command word is kept.
                if (!mCommand.empty() || optarg == nullptr) {
                    return CLI_BAD_FORMAT;
                }
                mCommand = optarg;
                break;
            case 'h':
                counter += 1;
                // Plain "-h" is answered in main, so this handles forms like "-hx" (argc 2,
                // counter 2, returns CLI_HELP). "-d nodes -h" fails because a command is already
                // set.
                return argc == counter && mCommand.empty() ? CLI_HELP : CLI_BAD_FORMAT;
            default:
                return CLI_BAD_FORMAT;
        }
    }
    // A value attached to -d, or any extra word, breaks the count.
    return argc == counter ? 0 : CLI_BAD_FORMAT;
}

void RYXCliHandler::RegisterCommands()
{
    // The lambda keeps this, so the handler must live as long as the manager may run the command.
    mCliManager->RegisterCommand("nodes", [this](const std::string &command) { return ListNodes(command); });
}

uint32_t RYXCliHandler::Execute()
{
    // The manager is null when Run returned before creating it.
    if (mCliManager.Get() == nullptr) {
        return CLI_INIT_ENV_FAILED;
    }
    return mCliManager->ExecuteCommand(mCommand);
}

uint32_t RYXCliHandler::ListNodes(const std::string &)
{
    uint32_t ret = mCliManager->SendRequest("nodes");
    // Same rule as Run: an even word from SendRequest is treated as success.
    if (ret % 2 != 0) {
        return ret;
    }
    std::string content;
    mCliManager->GetResponseContent(content);
    ShuffleHttpNodeInfoList list;
    if (ShuffleHttpJsonProto::FromJson(list, content) != 0) {
        return CLI_BAD_REPLY;
    }
    std::printf(HEADER_FORMAT, "Hostname", "Id", "Ip", "Node Status", "Total Mem Size", "Used Mem Size", "Start Time");
    uint32_t online = 0;
    for (const auto &node : list.mNodeInfoList) {
        bool isOnline = node->mNodeStatus == ONLINE;
        online += isOnline ? 1 : 0;
        // The id is shown only for online nodes; every other status prints "NA".
        std::string id = isOnline ? std::to_string(node->mNodeId) : "NA";
        std::printf(ROW_FORMAT, node->mHostName.c_str(), id.c_str(), node->mIp.c_str(), node->mNodeStatus.c_str(),
                    node->mMemTotalSize, node->mMemUsedSize, node->mStartTime.empty() ? "-" : node->mStartTime.c_str());
    }
    std::printf("Online Node Number: %u\n", online);
    return 0;
}

void PrintUsage()
{
    std::printf("Usage: ryxget -d [SUBCOMMAND]\n-d [nodes]\n--version\n-h Command help.\n");
}

void PrintVersion()
{
    ryx::common::PrintVersionRecord("ryxget", ryx::common::BuildIdForm::SHORT);
}

// Several words share one message. The CLI_HELP text omits the --version line that PrintUsage
// prints, and any word not listed gets the default line.
void PrintCliResult(uint32_t code)
{
    const char *text = nullptr;
    switch (code) {
        case 0:
            return;
        case CLI_INIT_ENV_FAILED:
        case CLI_ALLOC_FAILED:
            text = "Failed to initialize the command execution environment. Please try again later.";
            break;
        case CLI_UNKNOWN_COMMAND:
            text = "Incorrect command. For details, see the command help.";
            break;
        case CLI_NO_ARGUMENTS:
            text = "The input parameter is incorrect. For details, see the command help.";
            break;
        case CLI_BAD_FORMAT:
            text = "The command format is incorrect. For details, see the command help.";
            break;
        case CLI_REQUEST_FAILED:
        case CLI_RUN_FAILED:
        case CLI_BAD_REPLY:
            text =
                "Failed to run the command. Check whether the ryxd is started properly or the input parameter is "
                "incorrect.";
            break;
        case CLI_BAD_SSL_PATH:
            text = "Path in conf is invalid, please make sure the path is valid.";
            break;
        case CLI_HELP:
            text = "Usage: ryxget -d [SUBCOMMAND]\n-d [nodes]\n-h Command help.";
            break;
        case CLI_NOT_META_NODE:
            text = "Start the non-master node. Start it on the master node.";
            break;
        default:
            text = "Unknown error. Please feed back to technical support.";
            break;
    }
    std::printf("%s\n", text);
}

}  // namespace ryx::quarn
