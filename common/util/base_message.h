// Protocol messages: a counted object that writes its members into exactly one
// FlatBuffers buffer (no file identifier, no size prefix) and reads them back
// after verification.
//
// Threads: a message has no lock; one thread at a time fills, serializes or
// reads it. Serialize builds in the calling thread's builder, so the bytes of
// SerializedData() stay valid only until the next Serialize on that thread
// that uses the same builder (of any message). Send them before that.
//
// Input: SetInputRawData without copy keeps the caller's pointer, which must
// stay valid until Deserialize returns; Deserialize copies what it keeps.
//
// Failures: Deserialize returns 2020015 and logs "Unexpected nullptr value "
// followed by the missing field's label; members read before it keep their
// new values. Nothing is thrown.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/util/log_line.h"
#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"

namespace ryx::common {

// The four builders of one thread, made together on the thread's first use
// and destroyed when the thread ends. Defaults are not forced: a scalar equal
// to its schema default is left out of the buffer.
struct MessageBuilders {
    flatbuffers::FlatBufferBuilder fbBuilder128{128, nullptr, false, 8};
    flatbuffers::FlatBufferBuilder fbBuilder256{256, nullptr, false, 8};
    flatbuffers::FlatBufferBuilder fbBuilder512{512, nullptr, false, 8};
    // Starts at 2048 bytes despite its name; callers know it by this name.
    flatbuffers::FlatBufferBuilder fbBuilder4096{2048, nullptr, false, 8};
};

class BaseMessage : public Referable {
public:
    BaseMessage() = default;
    ~BaseMessage() override;

    virtual RyxResult Serialize() = 0;
    virtual RyxResult Deserialize() = 0;

    // Gives the bytes the next Deserialize reads. Without copy the caller keeps
    // them alive until Deserialize has returned; with copy the message owns a
    // copy. 2020015 for null bytes or size 0 (message left without input),
    // 2000057 when the copy cannot be allocated.
    RyxResult SetInputRawData(char *rawData, uint32_t size, bool copy = false);

    // The finished buffer of the last successful Serialize, inside this
    // thread's builder (see the header comment for how long it lives).
    const uint8_t *SerializedData() const { return mSerializedData; }
    uint32_t SerializedDataSize() const { return mSerializedDataSize; }

    // The bytes given with SetInputRawData, e.g. to forward a received request.
    const char *InputRawData() const { return mInputRawData; }
    uint32_t InputRawDataSize() const { return mInputRawDataSize; }

    // The calling thread's builders, made on first use.
    static MessageBuilders &ThreadBuilders();

    // The reply of a call that expects no reply message.
    static Ref<BaseMessage> gNullPtr;

protected:
    // Resets a builder of this thread: its buffer is released, so the next
    // write allocates the builder's initial size afresh.
    static flatbuffers::FlatBufferBuilder &ResetBuilder(flatbuffers::FlatBufferBuilder MessageBuilders::*which);

    // Points the serialized-data members at the builder's finished buffer.
    RyxResult TakeFinished(const flatbuffers::FlatBufferBuilder &builder);

    char *mInputRawData = nullptr;
    uint32_t mInputRawDataSize = 0;
    bool mOwnInputRawData = false;
    const uint8_t *mSerializedData = nullptr;
    uint32_t mSerializedDataSize = 0;
};

// Input bytes where FlatBuffers may read them in place: the given bytes when
// they start on an 8-byte boundary (a buffer's widest scalar), otherwise an
// aligned copy that lives as long as this object. The verifier checks
// alignment relative to the buffer's start only, so bytes from a peer at an
// odd address (inside another buffer, say) would be read misaligned.
class AlignedInput {
public:
    AlignedInput(const char *data, uint32_t size);
    AlignedInput(const AlignedInput &) = delete;
    AlignedInput &operator=(const AlignedInput &) = delete;

    // Null for null input or a copy that could not be allocated.
    const uint8_t *Bytes() const { return mBytes; }

private:
    std::unique_ptr<uint64_t[]> mCopy;
    const uint8_t *mBytes = nullptr;
};

// Binds a message class to its table type T and verifies input as a T root.
template <typename T>
class Message : public BaseMessage {
protected:
    // The verified root inside input, or null for no input or a failed
    // verification. An input of 2^31 - 1 bytes or more is outside the
    // verifier's range and is refused unread.
    const T *VerifiedRoot(const AlignedInput &input) const
    {
        if (mInputRawData == nullptr || mInputRawDataSize >= FLATBUFFERS_MAX_BUFFER_SIZE) {
            return nullptr;
        }
        const uint8_t *bytes = input.Bytes();
        if (bytes == nullptr) {
            return nullptr;
        }
        flatbuffers::Verifier verifier(bytes, mInputRawDataSize, flatbuffers::Verifier::Options());
        if (!verifier.VerifyBuffer<T>(nullptr)) {
            return nullptr;
        }
        return flatbuffers::GetRoot<T>(bytes);
    }
};

// Helpers shared by the message units.

inline void CopyString(const flatbuffers::String *from, std::string &to)
{
    to.assign(from->data(), from->size());
}

// Appends every element of a scalar vector. The verifier checks only the
// alignment of a vector's length word, so a peer may place 8-byte elements
// at 4 mod 8 even inside an aligned buffer: each element is copied out
// rather than loaded in place.
template <typename V, typename Container>
void AppendElements(const flatbuffers::Vector<V> *from, Container &to)
{
    static_assert(std::is_scalar_v<V>, "vectors of tables or structs are read field by field");
    const uint8_t *bytes = from->Data();
    to.reserve(to.size() + from->size());
    for (flatbuffers::uoffset_t i = 0; i < from->size(); ++i) {
        V value;
        std::memcpy(&value, bytes + static_cast<size_t>(i) * sizeof(V), sizeof(V));
        to.push_back(flatbuffers::EndianScalar(value));
    }
}

// Appends a copy of every string of a string vector, full length.
void AppendElements(const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>> *from,
                    std::vector<std::string> &to);

// Strings created full length (NUL bytes included), then the vector of them.
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>> CreateStrings(
    flatbuffers::FlatBufferBuilder &builder, const std::vector<std::string> &strings);

// A string cut at its first NUL, for the fields whose readers expect text.
inline flatbuffers::Offset<flatbuffers::String> CreateTextString(flatbuffers::FlatBufferBuilder &builder,
                                                                 const std::string &text)
{
    return builder.CreateString(text.c_str());
}

}  // namespace ryx::common

// Used inside Message<T>::Deserialize; they log at the caller's own line.

// Declares `root` as the verified root, or returns 2020015 with "(instance)".
// The root stays valid until the end of the enclosing scope.
#define RYX_MSG_ROOT(root)                                                         \
    const ::ryx::common::AlignedInput ryxInput_(mInputRawData, mInputRawDataSize); \
    const auto *root = VerifiedRoot(ryxInput_);                                    \
    if (root == nullptr) {                                                         \
        RYX_LOG_ERROR(                                                             \
            "Unexpected nullptr value "                                            \
            "(instance)");                                                         \
        return ::ryx::common::RYX_ERR_MESSAGE;                                     \
    }

// A required field found absent: logs its label and returns 2020015.
#define RYX_MSG_REQUIRE(ptr, label)                           \
    do {                                                      \
        if ((ptr) == nullptr) {                               \
            RYX_LOG_ERROR("Unexpected nullptr value " label); \
            return ::ryx::common::RYX_ERR_MESSAGE;            \
        }                                                     \
    } while (0)

// Copies required string field `field` of root into member (label "(field)").
#define RYX_MSG_READ_STRING(root, field, member)      \
    do {                                              \
        const auto *ryxField_ = (root)->field();      \
        RYX_MSG_REQUIRE(ryxField_, "(" #field ")");   \
        ::ryx::common::CopyString(ryxField_, member); \
    } while (0)

// Required vector field `field` of root: `member` is emptied first when
// replace is true, then every element (strings copied full length) is
// appended in order.
#define RYX_MSG_READ_VECTOR(root, field, member, replace) \
    do {                                                  \
        const auto *ryxField_ = (root)->field();          \
        RYX_MSG_REQUIRE(ryxField_, "(" #field ")");       \
        if (replace) {                                    \
            (member).clear();                             \
        }                                                 \
        ::ryx::common::AppendElements(ryxField_, member); \
    } while (0)
