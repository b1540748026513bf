// The rows of the memclient benchmark that measure libmemobj: its reads and
// writes against direct calls of the server functions they forward to.
#pragma once

#include <string>
#include <vector>

#include "support/bench_common.h"

namespace ryx::bench {

// Loads libmemobj from mfTreeDir, starts a local-mode fabric through it in
// this process (sparse pool, node 0) and measures BM_ReadSec and BM_WriteSec
// at 4 KiB, 64 KiB, 1 MiB and 64 MiB against BM_ServerRead and
// BM_ServerWrite, interleaved over rounds. Empty when the fabric does not
// start (the reason is printed).
std::vector<Row> MemobjRows(const std::string &mfTreeDir, int rounds);

}  // namespace ryx::bench
