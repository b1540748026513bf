// ryxget's command line: the option grammar, the "nodes" command and the
// message of every result word.
#pragma once

#include <cstdint>
#include <string>

#include "common/util/ref.h"
#include "common/util/referable.h"
#include "tools/ryxget/ryx_cli_manager.h"

namespace ryx::quarn {

class RYXCliHandler : public common::Referable {
public:
    ~RYXCliHandler() override = default;

    uint32_t Run(int argc, char **argv);
    uint32_t Execute();

private:
    uint32_t ParseOptions(int argc, char **argv);
    void RegisterCommands();
    uint32_t ListNodes(const std::string &command);

    common::Ref<RYXCliManager> mCliManager;
    std::string mCommand;
};

// The line(s) of a result word; nothing for 0.
void PrintCliResult(uint32_t code);
void PrintUsage();
void PrintVersion();

}  // namespace ryx::quarn
