// What the node's shuffle server meant by the word it answered a local-blob
// request or commit with. The engine hands the library 1 for every refusal;
// the word itself is kept so the caller's last error can carry the worker's
// reason.
#pragma once

#include <string>

#include "common/util/result.h"

namespace ryx::quarn {

// "" for 0 and for 1 (a bare refusal names no reason); otherwise "the
// worker answered <word>" and what that word means.
std::string LocalBlobAnswerText(common::RyxResult word);

}  // namespace ryx::quarn
