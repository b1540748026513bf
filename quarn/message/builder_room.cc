#include "quarn/message/builder_room.h"

namespace ryx::quarn {

namespace {

// The builder keeps its buffer protected; a pointer to that member taken
// through a derived class reaches it on any builder.
struct BufferOf : flatbuffers::FlatBufferBuilder {
    static flatbuffers::vector_downward &Of(flatbuffers::FlatBufferBuilder &builder)
    {
        return builder.*(&BufferOf::buf_);
    }
};

}  // namespace

void ReserveBuilder(flatbuffers::FlatBufferBuilder &builder, size_t bytes)
{
    if (builder.GetSize() != 0 || bytes >= FLATBUFFERS_MAX_BUFFER_SIZE) {
        return;
    }
    BufferOf::Of(builder).ensure_space(bytes);
}

size_t StringsRoom(const std::vector<std::string> &strings)
{
    size_t room = sizeof(flatbuffers::uoffset_t);
    for (const auto &text : strings) {
        room += sizeof(flatbuffers::uoffset_t) + StringRoom(text);
    }
    return room;
}

}  // namespace ryx::quarn
