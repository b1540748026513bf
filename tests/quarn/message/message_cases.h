// One table of filled messages, one or more per wire class, shared by the
// round-trip tests and the decoding program. Each case names how to make it,
// how to make an empty one, its members as text in the order Deserialize
// reads them, the values expected at each raw table slot, and its required
// fields.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/util/base_message.h"
#include "common/util/ref.h"

namespace ryx::test {

// Expected content of one table slot, as ReadRawField prints it: "-" for an
// absent field, otherwise "<kind>:<value>" (kinds u8 u16 u32 u64 i32 str
// u8v u16v u32v strv tab tabv).
struct RawField {
    uint16_t id;
    std::string kind;
    std::string expect;
};

struct RequiredField {
    uint16_t id;
    std::string label;  // as logged after "Unexpected nullptr value "
    size_t readIndex;   // position of its member in the dump
};

struct MessageCase {
    std::string name;
    std::string schema;    // below the source root
    std::string rootType;  // for flatc --root-type
    std::function<common::Ref<common::BaseMessage>()> make;
    std::function<common::Ref<common::BaseMessage>()> fresh;
    std::function<std::vector<std::string>(common::BaseMessage &)> dump;
    std::vector<RawField> raw;
    std::vector<RequiredField> required;
};

const std::vector<MessageCase> &AllMessageCases();
const MessageCase *FindMessageCase(const std::string &name);

// Reads slot `id` of the root table of buf by raw vtable offset 4 + 2 * id.
std::string ReadRawField(const uint8_t *buf, uint16_t id, const std::string &kind);

// Bytes as printable text (other bytes as \xHH).
std::string Printable(const std::string &bytes);

}  // namespace ryx::test
