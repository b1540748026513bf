// What the node's shuffle server meant by the word it answered a local-blob
// commit with. The engine hands the library 1 for every refusal; the word
// itself is kept so the caller's last error can carry the worker's reason.
#pragma once

#include <string>

#include "common/util/result.h"

namespace ryx::quarn {

// "" for 0 and for 1 (a bare refusal names no reason); otherwise "the
// worker answered <word>" and what that word means at commit.
std::string CommitAnswerText(common::RyxResult word);

}  // namespace ryx::quarn
