/*
 * Renders a bucket id as log text: its raw value, then each decoded field.
 */
#include "tierswap/src/ts_types.h"

#include <sstream>

namespace ryx::tierswap {

std::string FBIdToString(FBId id)
{
    std::ostringstream out;
    // Sub-bucket bits are widened, as a uint8_t would print as a character.
    out << "wholeId " << id.Whole() << ", nsId " << id.NsId() << ", pathIdx " << id.PathIndex() << ", fIdx "
        << id.FileIndex() << ", buckIdx " << id.BucketIndex() << ", subBits " << static_cast<uint32_t>(id.SubBits());
    return out.str();
}

}  // namespace ryx::tierswap
