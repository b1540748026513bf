// Writes keytab bytes (MIT keytab file format 0x0502, big-endian) byte for
// byte as a test asks, including malformed records, holes and truncation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ryx::test {

// One keytab entry as Add lays it out. By default the key is 32 bytes of 0x5a, and no trailing
// version, size override or padding is written.
struct KeytabRecord {
    std::string realm;
    std::vector<std::string> components;
    uint32_t nameType = 1;
    uint32_t timestamp = 0;
    uint8_t vno = 0;
    int16_t enctype = 18;
    std::vector<uint8_t> key = std::vector<uint8_t>(32, 0x5a);
    std::optional<uint32_t> vno32;        // trailing 32-bit version
    std::optional<int32_t> sizeOverride;  // record size written instead of the true one
    size_t extraBytes = 0;                // padding inside the record after its fields
};

// Bytes build up in call order: the constructor writes the two-byte format version, then each Add,
// Hole and RawU32 appends to it, so Truncate only cuts what is already there.
class KeytabWriter {
public:
    explicit KeytabWriter(uint16_t formatVersion = 0x0502) { U16(formatVersion); }

    KeytabWriter &Add(const KeytabRecord &record)
    {
        // The body is built apart from mBytes because its size prefix must come first. For one
        // component "a", realm "R" and the default key, the prefix is 2+3+3+4+4+1+2+2+32 = 53.
        std::vector<uint8_t> body;
        auto u16 = [&body](uint16_t v) {
            body.push_back(static_cast<uint8_t>(v >> 8));
            body.push_back(static_cast<uint8_t>(v));
        };
        auto u32 = [&body](uint32_t v) {
            for (int shift = 24; shift >= 0; shift -= 8) {
                body.push_back(static_cast<uint8_t>(v >> shift));
            }
        };
        auto text = [&](const std::string &s) {
            u16(static_cast<uint16_t>(s.size()));
            body.insert(body.end(), s.begin(), s.end());
        };
        // The count covers the components only; the realm is written next but not counted.
        u16(static_cast<uint16_t>(record.components.size()));
        text(record.realm);
        for (const auto &c : record.components) {
            text(c);
        }
        u32(record.nameType);
        u32(record.timestamp);
        body.push_back(record.vno);
        u16(static_cast<uint16_t>(record.enctype));
        u16(static_cast<uint16_t>(record.key.size()));
        body.insert(body.end(), record.key.begin(), record.key.end());
        if (record.vno32) {
            u32(*record.vno32);
        }
        body.insert(body.end(), record.extraBytes, 0);
        // An override replaces only the prefix, and the whole body still follows, so a test can
        // give a size that disagrees with the bytes.
        U32(static_cast<uint32_t>(record.sizeOverride ? *record.sizeOverride : static_cast<int32_t>(body.size())));
        mBytes.insert(mBytes.end(), body.begin(), body.end());
        return *this;
    }

    // A hole: a negative record size followed by that many bytes.
    KeytabWriter &Hole(uint32_t length)
    {
        // For length 5 this writes 0xFFFFFFFB, the 32-bit form of -5, then five 0xee bytes.
        U32(static_cast<uint32_t>(-static_cast<int32_t>(length)));
        mBytes.insert(mBytes.end(), length, 0xee);
        return *this;
    }

    KeytabWriter &RawU32(uint32_t value)
    {
        U32(value);
        return *this;
    }

    KeytabWriter &Truncate(size_t dropBytes)
    {
        // Dropping more bytes than exist leaves nothing, not even the version header.
        mBytes.resize(dropBytes < mBytes.size() ? mBytes.size() - dropBytes : 0);
        return *this;
    }

    const std::vector<uint8_t> &Bytes() const { return mBytes; }

private:
    // These write big-endian into mBytes, while Add's lambdas write the same way into its body.
    void U16(uint16_t v)
    {
        mBytes.push_back(static_cast<uint8_t>(v >> 8));
        mBytes.push_back(static_cast<uint8_t>(v));
    }
    void U32(uint32_t v)
    {
        for (int shift = 24; shift >= 0; shift -= 8) {
            mBytes.push_back(static_cast<uint8_t>(v >> shift));
        }
    }

    std::vector<uint8_t> mBytes;
};

}  // namespace ryx::test
