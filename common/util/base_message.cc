/*
 * BaseMessage buffer handling plus flatbuffers helpers. Messages serialise into builders owned by
 * the calling thread. ResetBuilder clears one of them, and TakeFinished records a pointer into it,
 * so those bytes stay valid only until this thread resets that builder again. Input raw data is
 * either borrowed or an owned copy freed in the destructor. AlignedInput gives an 8-byte-aligned
 * view and copies only misaligned input.
 */
#include "common/util/base_message.h"

#include <cstring>
#include <new>

#include "chkmem.h"

namespace ryx::common {

Ref<BaseMessage> BaseMessage::gNullPtr;

BaseMessage::~BaseMessage()
{
    if (mOwnInputRawData) {
        delete[] mInputRawData;
    }
}

MessageBuilders &BaseMessage::ThreadBuilders()
{
    thread_local MessageBuilders builders;
    return builders;
}

flatbuffers::FlatBufferBuilder &BaseMessage::ResetBuilder(flatbuffers::FlatBufferBuilder MessageBuilders::*which)
{
    // The pointer-to-member picks which builder of this thread's set is reused.
    flatbuffers::FlatBufferBuilder &builder = ThreadBuilders().*which;
    builder.Reset();
    return builder;
}

RyxResult BaseMessage::TakeFinished(const flatbuffers::FlatBufferBuilder &builder)
{
    // No copy is made: the message points into the thread's builder.
    mSerializedData = builder.GetBufferPointer();
    mSerializedDataSize = builder.GetSize();
    return RYX_OK;
}

RyxResult BaseMessage::SetInputRawData(char *rawData, uint32_t size, bool copy)
{
    if (rawData == nullptr) {
        RYX_LOG_ERROR("set_input_raw_data input rawData is null.");
        return RYX_ERR_MESSAGE;
    }
    // Both rejections leave the earlier input untouched.
    if (size == 0) {
        RYX_LOG_ERROR("set_input_raw_data input size <= 0. size:" << size);
        return RYX_ERR_MESSAGE;
    }
    if (mOwnInputRawData) {
        delete[] mInputRawData;  // new input replaces an owned copy
        mInputRawData = nullptr;
        mOwnInputRawData = false;
    }
    if (!copy) {
        mInputRawData = rawData;
        mInputRawDataSize = size;
        return RYX_OK;
    }
    mInputRawDataSize = size;
    // Ownership is set before allocating; if allocation fails, the destructor deletes a null
    // pointer, which does nothing.
    mOwnInputRawData = true;
    mInputRawData = new (std::nothrow) char[size];
    if (mInputRawData == nullptr) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "mInputRawData");
        return RYX_ERR_NULLPTR;
    }
    if (memcpy_s(mInputRawData, size, rawData, size) != 0) {
        RYX_LOG_ERROR("memcpy_s in set_input_raw_data failed.");
        return RYX_ERR_MESSAGE;
    }
    return RYX_OK;
}

AlignedInput::AlignedInput(const char *data, uint32_t size)
{
    if (data == nullptr) {
        return;
    }
    if (reinterpret_cast<uintptr_t>(data) % alignof(uint64_t) == 0) {
        mBytes = reinterpret_cast<const uint8_t *>(data);
        return;
    }
    // Rounds up to whole words: size 13 gives 2 words (16 bytes), of which 13 are copied.
    size_t words = (static_cast<size_t>(size) + sizeof(uint64_t) - 1) / sizeof(uint64_t);
    mCopy.reset(new (std::nothrow) uint64_t[words]);
    if (mCopy == nullptr) {
        RYX_LOG_ERROR(
            "Unexpected nullptr value "
            "(aligned input)");
        return;
    }
    std::memcpy(mCopy.get(), data, size);
    mBytes = reinterpret_cast<const uint8_t *>(mCopy.get());
}

void AppendElements(const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>> *from,
                    std::vector<std::string> &to)
{
    // from must be non-null.
    to.reserve(to.size() + from->size());
    for (const auto *item : *from) {
        to.emplace_back(item->data(), item->size());
    }
}

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>> CreateStrings(
    flatbuffers::FlatBufferBuilder &builder, const std::vector<std::string> &strings)
{
    std::vector<flatbuffers::Offset<flatbuffers::String>> offsets;
    offsets.reserve(strings.size());
    for (const auto &text : strings) {
        // Every string is built before the vector, because a flatbuffers builder cannot start a
        // new object while a vector is being built.
        offsets.push_back(builder.CreateString(text));
    }
    return builder.CreateVector(offsets);
}

}  // namespace ryx::common
