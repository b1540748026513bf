// Stand-in for the swap handler until swapping lands: the shuffle server and
// the application cleaner only hold a reference to it.
#pragma once

#include "common/util/referable.h"

namespace ryx::quarn {

class BlobSwapHandle : public common::Referable {
public:
    BlobSwapHandle() = default;
    ~BlobSwapHandle() override = default;
};

}  // namespace ryx::quarn
