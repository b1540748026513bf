// Room for a large message in a just-reset builder. A reset builder starts at
// its small initial size and grows by half again whenever it runs out, each
// time allocating anew and copying what it has written: a list of 100,000
// blobs took some twenty steps and allocated three times its size. Growing
// once to the message's size writes the same bytes.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <string>
#include <vector>

namespace ryx::quarn {

// Grows the buffer of a builder that holds nothing yet to at least `bytes`;
// a builder already written to, or a size the builder cannot hold, is left alone.
void ReserveBuilder(flatbuffers::FlatBufferBuilder &builder, size_t bytes);

// Bytes a string takes in a buffer: length word, bytes, NUL and padding to 4.
inline size_t StringRoom(const std::string &text)
{
    return sizeof(flatbuffers::uoffset_t) + ((text.size() + 1 + 3) & ~size_t{3});
}

// Bytes a vector of strings takes: its length word, one offset and the string per element.
size_t StringsRoom(const std::vector<std::string> &strings);

// Room for a root table of up to 16 fields with its vtable, the root offset and alignment.
constexpr size_t TABLE_ROOM = 128;

}  // namespace ryx::quarn
