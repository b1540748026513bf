// Every wire class through one table of cases (message_cases.cc): round trip,
// raw slots, missing required fields, truncation, flatc and another process.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "common/util/result.h"
#include "message_cases.h"
#include "support/log_capture.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace ryx::test {
namespace {

using common::RYX_ERR_MESSAGE;

// Builds the populated instance with make(), serializes it and returns its bytes as an owned
// string, so the message can be destroyed on return. EXPECT_EQ is used rather than ASSERT_EQ
// because gtest's ASSERT macros only work in functions returning void; a failed Serialize is
// recorded and the call goes on.
std::string SerializedBytes(const MessageCase &messageCase, std::vector<std::string> *dump = nullptr)
{
    auto message = messageCase.make();
    EXPECT_EQ(message->Serialize(), 0u);
    if (dump != nullptr) {
        *dump = messageCase.dump(*message);  // after Serialize, which may rebuild members
    }
    return std::string(reinterpret_cast<const char *>(message->SerializedData()), message->SerializedDataSize());
}

// Deserializes an exactly sized heap copy, so a read past the end is seen.
uint32_t DeserializeCopy(const MessageCase &messageCase, const std::string &bytes, size_t size,
                         std::vector<std::string> *dump = nullptr)
{
    // Exactly size bytes with no slack, where size may be a prefix shorter than bytes.size(); any
    // read at or past size leaves the allocation, where a sanitizer reports it.
    std::unique_ptr<char[]> copy(new char[size]);
    std::memcpy(copy.get(), bytes.data(), size);
    auto message = messageCase.fresh();
    // A nonzero code from SetInputRawData is returned as is, and Deserialize runs only when the
    // input was accepted.
    uint32_t ret = message->SetInputRawData(copy.get(), static_cast<uint32_t>(size));
    if (ret == 0) {
        ret = message->Deserialize();
    }
    // The dump is taken even after a failure, so callers can see which members Deserialize had
    // filled before it stopped.
    if (dump != nullptr) {
        *dump = messageCase.dump(*message);
    }
    return ret;
}

// A copy of a buffer whose root table no longer has field `id`.
std::string DropField(std::string bytes, uint16_t id)
{
    // Layout walk: the first uint32 is the root table's offset; the table's first int32 is the
    // signed distance back to its vtable. Vtable entries are the vtable size, the table size, then
    // one uint16 per field, so field id 3 lives at slot 10. Writing 0 there marks the field
    // absent. An id past the vtable's end is already absent, and the copy comes back unchanged.
    auto *buf = reinterpret_cast<uint8_t *>(bytes.data());
    uint8_t *table = buf + flatbuffers::ReadScalar<uint32_t>(buf);
    uint8_t *vtable = table - flatbuffers::ReadScalar<int32_t>(table);
    auto slot = static_cast<uint16_t>(4 + 2 * id);
    if (slot + 2u <= flatbuffers::ReadScalar<uint16_t>(vtable)) {
        flatbuffers::WriteScalar<uint16_t>(vtable + slot, 0);
    }
    return bytes;
}

// Reads the whole file as binary; a file that can't be opened yields empty text, which the flatc
// test checks with ASSERT_FALSE(json.empty()).
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The dump taken after Serialize must equal the dump of a fresh message read from an exactly sized
// copy of the bytes.
TEST(MessageWireTest, RoundTripReproducesEveryMember)
{
    for (const auto &messageCase : AllMessageCases()) {
        SCOPED_TRACE(messageCase.name);
        std::vector<std::string> original;
        std::string bytes = SerializedBytes(messageCase, &original);
        std::vector<std::string> readBack;
        ASSERT_EQ(DeserializeCopy(messageCase, bytes, bytes.size(), &readBack), 0u);
        EXPECT_EQ(readBack, original);
    }
}

// A peer's bytes may start at any address (a field inside another buffer,
// a receive buffer at an odd offset): every class reads them all the same.
TEST(MessageWireTest, MisalignedInputReadsEveryMember)
{
    for (const auto &messageCase : AllMessageCases()) {
        std::vector<std::string> original;
        std::string bytes = SerializedBytes(messageCase, &original);
        // A uint64_t array gives an 8-aligned base; floor(n/8)+2 words is at least n+9 bytes,
        // enough for n bytes shifted by up to 7.
        std::unique_ptr<uint64_t[]> aligned(new uint64_t[bytes.size() / 8 + 2]);
        // Shifts 1 to 7 put the first byte at every address that is not a multiple of 8.
        for (size_t shift = 1; shift < 8; ++shift) {
            SCOPED_TRACE(messageCase.name + " at offset " + std::to_string(shift));
            char *at = reinterpret_cast<char *>(aligned.get()) + shift;
            std::memcpy(at, bytes.data(), bytes.size());
            auto message = messageCase.fresh();
            ASSERT_EQ(message->SetInputRawData(at, static_cast<uint32_t>(bytes.size())), 0u);
            ASSERT_EQ(message->Deserialize(), 0u);
            EXPECT_EQ(messageCase.dump(*message), original);
            EXPECT_EQ(message->InputRawData(), at);  // the caller's bytes stay its own
        }
    }
}

// A copy of a buffer whose root-table vector `id` of 8-byte elements is moved
// to the end, its length word on an 8-byte boundary so the elements sit at
// 4 mod 8; the old elements are overwritten so only the moved ones can be
// read. The verifier accepts the result.
std::string MoveWideVectorOffAlignment(std::string bytes, uint16_t id)
{
    auto *buf = reinterpret_cast<uint8_t *>(bytes.data());
    // Offsets follow the same walk as DropField. Each stored uint32 offset is relative to its own
    // position, so the vector starts at field plus the value read there. This assumes the field is
    // present, which the caller asserts first.
    const size_t table = flatbuffers::ReadScalar<uint32_t>(buf);
    const size_t vtable = table - flatbuffers::ReadScalar<int32_t>(buf + table);
    const size_t field = table + flatbuffers::ReadScalar<uint16_t>(buf + vtable + 4 + 2 * id);
    const size_t vector = field + flatbuffers::ReadScalar<uint32_t>(buf + field);
    // Length word plus 8 bytes per element; a count of 3 gives 28 bytes.
    const size_t length = 4 + 8 * size_t{flatbuffers::ReadScalar<uint32_t>(buf + vector)};
    std::string moved = bytes.substr(vector, length);
    // Only the elements are overwritten; the old length word stays in place.
    std::memset(&bytes[vector + 4], 0xab, length - 4);
    // Rounds the size up to a multiple of 8, for example 92 to 96, so the appended length word
    // sits on an 8-byte boundary. The added bytes are zero.
    bytes.resize((bytes.size() + 7) / 8 * 8);
    // The new offset is measured from the field itself. With a field at 40 and a padded size of
    // 96, it becomes 56, and the elements start at 100, which is 4 mod 8.
    flatbuffers::WriteScalar<uint32_t>(&bytes[field], static_cast<uint32_t>(bytes.size() - field));
    return bytes + moved;
}

// The verifier checks where a vector's length word sits, not its elements:
// an aligned buffer may still hold 8-byte elements at 4 mod 8.
TEST(MessageWireTest, WideVectorElementsOffAlignmentReadEveryMember)
{
    // Collects the cases that had a u64v field moved; the check after the loop fails if any of the
    // three named cases was never exercised.
    std::set<std::string> moved;
    for (const auto &messageCase : AllMessageCases()) {
        std::vector<std::string> original;
        std::string bytes = SerializedBytes(messageCase, &original);
        for (const auto &field : messageCase.raw) {
            if (field.kind != "u64v") {
                continue;
            }
            SCOPED_TRACE(messageCase.name + " id " + std::to_string(field.id));
            // The field must be present, because the move follows its offset from the vtable.
            ASSERT_NE(ReadRawField(reinterpret_cast<const uint8_t *>(bytes.data()), field.id, field.kind), "-");
            std::string shifted = MoveWideVectorOffAlignment(bytes, field.id);
            auto *buf = reinterpret_cast<const uint8_t *>(shifted.data());
            const auto *table = flatbuffers::GetRoot<flatbuffers::Table>(buf);
            // GetPointer follows the rewritten offset to the vector's length word; +4 skips it to
            // the first element, whose position the next line checks.
            const auto *elements =
                table->GetPointer<const uint8_t *>(static_cast<flatbuffers::voffset_t>(4 + 2 * field.id)) + 4;
            ASSERT_EQ((elements - buf) % 8, 4);
            std::vector<std::string> got;
            ASSERT_EQ(DeserializeCopy(messageCase, shifted, shifted.size(), &got), 0u);
            EXPECT_EQ(got, original);
            moved.insert(messageCase.name);
        }
    }
    for (const char *name : {"BroadcastBlockInfo", "BroadcastBlockBatch", "BroadcastVarEntry"}) {
        EXPECT_EQ(moved.count(name), 1u) << name;
    }
}

// Each raw slot is read straight from the buffer by id and kind. An empty expect only requires
// that the slot be readable, which means it is not "-". Otherwise the text must match, and both
// sides are compared through Printable.
TEST(MessageWireTest, RawSlotsHoldTheValueOfTheirId)
{
    for (const auto &messageCase : AllMessageCases()) {
        SCOPED_TRACE(messageCase.name);
        std::string bytes = SerializedBytes(messageCase);
        for (const auto &field : messageCase.raw) {
            SCOPED_TRACE("id " + std::to_string(field.id));
            std::string got = ReadRawField(reinterpret_cast<const uint8_t *>(bytes.data()), field.id, field.kind);
            if (field.expect.empty()) {
                EXPECT_NE(got, "-");
            } else {
                EXPECT_EQ(Printable(got), Printable(field.expect));
            }
        }
    }
}

// Each required field in turn is zeroed in the vtable. Deserialize must fail, log the field's
// label, and leave members before readIndex with their serialized values and the rest at fresh()
// defaults. With readIndex 2, members 0 and 1 match the dump taken after Serialize and members 2
// onward match the defaults.
TEST(MessageWireTest, MissingRequiredFieldFailsAfterTheFieldsBeforeIt)
{
    for (const auto &messageCase : AllMessageCases()) {
        std::vector<std::string> original;
        std::string bytes = SerializedBytes(messageCase, &original);
        auto defaults = messageCase.dump(*messageCase.fresh());
        for (const auto &field : messageCase.required) {
            SCOPED_TRACE(messageCase.name + " without " + field.label);
            // A new capture for each field, so the log check sees only this run's lines.
            LogCapture capture;
            std::string broken = DropField(bytes, field.id);
            std::vector<std::string> got;
            EXPECT_EQ(DeserializeCopy(messageCase, broken, broken.size(), &got), RYX_ERR_MESSAGE);
            EXPECT_TRUE(capture.HasLineEndingWith("] Unexpected nullptr value " + field.label));
            ASSERT_EQ(got.size(), original.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i], i < field.readIndex ? original[i] : defaults[i]) << "member " << i;
            }
        }
    }
}

// Builders align the end of a buffer to at most 8 bytes; only those zero
// bytes may be cut without the verifier noticing.
TEST(MessageWireTest, EveryProperPrefixFailsOrLosesOnlyPadding)
{
    // Every prefix from 1 byte to one byte short is tried. A prefix may be accepted only if it
    // holds more than the 4-byte root offset, cuts at most 8 bytes, and every byte cut is zero.
    // For a 48-byte buffer ending in four zero bytes, only prefixes 44 to 47 can pass. Every other
    // prefix must fail with RYX_ERR_MESSAGE.
    for (const auto &messageCase : AllMessageCases()) {
        SCOPED_TRACE(messageCase.name);
        std::string bytes = SerializedBytes(messageCase);
        for (size_t size = 1; size < bytes.size(); ++size) {
            uint32_t ret = DeserializeCopy(messageCase, bytes, size);
            if (ret == 0) {
                EXPECT_GT(size, 4u);
                EXPECT_GE(size + 8, bytes.size()) << "prefix " << size;
                EXPECT_EQ(bytes.find_first_not_of('\0', size), std::string::npos) << "prefix " << size;
            } else {
                EXPECT_EQ(ret, RYX_ERR_MESSAGE) << "prefix " << size;
            }
        }
    }
}

// The size passed is 2^31 − 1 bytes, while only bytes.size() exist behind the pointer.
// SetInputRawData accepts it, and Deserialize must refuse on the size alone, logging a null
// "(instance)", since reading would run past the string's storage.
TEST(MessageWireTest, InputOfTwoGigabytesIsRefusedUnread)
{
    for (const auto &messageCase : AllMessageCases()) {
        SCOPED_TRACE(messageCase.name);
        std::string bytes = SerializedBytes(messageCase);
        LogCapture capture;
        auto message = messageCase.fresh();
        ASSERT_EQ(message->SetInputRawData(bytes.data(), 0x7fffffffu), 0u);
        EXPECT_EQ(message->Deserialize(), RYX_ERR_MESSAGE);
        EXPECT_TRUE(capture.HasLineEndingWith("] Unexpected nullptr value (instance)"));
    }
}

// Test bytes -> flatc JSON -> flatc binary -> a fresh message.
TEST(MessageWireTest, FlatcReadsAndWritesTheSameTables)
{
    TempDir dir;
    for (const auto &messageCase : AllMessageCases()) {
        SCOPED_TRACE(messageCase.name);
        std::vector<std::string> original;
        std::string bytes = SerializedBytes(messageCase, &original);
        std::string stem = messageCase.name;
        // Case names may contain '/', which would become a directory in the file paths below.
        std::replace(stem.begin(), stem.end(), '/', '_');
        std::string schema = std::string(RYX_SOURCE_DIR) + "/" + messageCase.schema;
        std::ofstream(dir / (stem + ".bin"), std::ios::binary) << bytes;
        // flatc turns the bytes into JSON in dir; --raw-binary accepts a binary without a file
        // identifier, and --root-type names the table to read.
        auto toJson =
            RunProcess({RYX_FLATC, "--no-warnings", "--json", "--strict-json", "--raw-binary", "--allow-non-utf8",
                        "--root-type", messageCase.rootType, "-o", dir.Path(), schema, "--", dir / (stem + ".bin")},
                       {});
        ASSERT_EQ(toJson.status, 0);
        std::string json = ReadFile(dir / (stem + ".json"));
        ASSERT_FALSE(json.empty());
        // A separate output directory, so the rebuilt stem.bin does not overwrite the stem.bin
        // read in the first step.
        std::string outDir = dir / ("b_" + stem);
        auto toBinary = RunProcess({RYX_FLATC, "--no-warnings", "-b", "--allow-non-utf8", "--root-type",
                                    messageCase.rootType, "-o", outDir, schema, dir / (stem + ".json")},
                                   {});
        ASSERT_EQ(toBinary.status, 0);
        std::string rebuilt = ReadFile(outDir + "/" + stem + ".bin");
        std::vector<std::string> readBack;
        ASSERT_EQ(DeserializeCopy(messageCase, rebuilt, rebuilt.size(), &readBack), 0u);
        EXPECT_EQ(readBack, original);
        // A spot check of the JSON text itself: 4294967301 is 2^32 + 5, so the 64-bit size must
        // survive the trip through text without truncation.
        if (messageCase.name == "LocalBlobGetRequest") {
            EXPECT_NE(json.find("\"taskId\": \"t_1\""), std::string::npos) << json;
            EXPECT_NE(json.find("\"size\": 4294967301"), std::string::npos) << json;
        }
    }
}

// The decoder gets the bytes as input and must print a line "0", then each member of this
// process's dump on its own line.
TEST(MessageWireTest, AnotherProcessReadsTheSameMembers)
{
    for (const auto &messageCase : AllMessageCases()) {
        SCOPED_TRACE(messageCase.name);
        std::vector<std::string> original;
        std::string bytes = SerializedBytes(messageCase, &original);
        std::string expected = "0\n";
        for (const auto &line : original) {
            expected += line + "\n";
        }
        EXPECT_EQ(RunWithInput({RYX_MESSAGE_DECODER, messageCase.name}, bytes), expected);
    }
}

}  // namespace
}  // namespace ryx::test
