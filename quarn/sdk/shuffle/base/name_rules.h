// The parts of a name the node's shuffle server and the metadata leader read
// out of it, checked here only to tell a caller why one of them refused the
// name (they stay the judges). The forms are described in shuffle_api.h.
#pragma once

#include <string>

namespace ryx::quarn {

// "" when the shuffle server reads a shuffle id out of taskKey: the text
// between its 4th and 5th "_", a decimal number up to 4294967295 without
// leading zeros. Otherwise what it finds there instead.
std::string TaskKeyProblem(const std::string &taskKey);

// "" when the metadata leader reads ns as the application of bagName: the
// text after the bag name's first 6 characters, up to its 4th "_".
// Otherwise what it reads instead.
std::string BagNameProblem(const std::string &bagName, const std::string &ns);

}  // namespace ryx::quarn
