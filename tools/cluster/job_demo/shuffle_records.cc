/*
 * Generates the demo's shuffle records deterministically, tallies them, and lays them out in a
 * hash-layout local blob. RecordGenerator seeds itself from (shuffleId, mapId) and steps a 64-bit
 * mix once per record. That state is the record's key, and the payload letters and the partition
 * come from further mixes of the key. ExpectedTallies reruns the same generators so its totals can
 * be compared with what TallyRecords counts from blobs read back. HashLayout fixes the slot
 * geometry once, from capacity and partition count; Write copies the slot strings and then the
 * big-endian index.
 */
#include "tools/cluster/job_demo/shuffle_records.h"

#include <cstring>

namespace ryx::tools {

namespace {

// Every step (adding a constant, xor with a right shift, multiplying by an odd constant) is
// invertible modulo 2^64, so distinct inputs always give distinct outputs.
uint64_t Mix(uint64_t value)
{
    value += 0x9e3779b97f4a7c15ULL;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

// Little-endian: byte b takes bits 8b to 8b+7. A length of 3 at width 4 is written as 03 00 00 00.
void PutLe(char *at, uint64_t value, int width)
{
    for (int b = 0; b < width; ++b) {
        at[b] = static_cast<char>(value >> (8 * b));
    }
}

uint64_t GetLe(const char *at, int width)
{
    uint64_t value = 0;
    // Reads from the highest byte down so that each shift moves the bytes already read upward;
    // this inverts PutLe for the same width. The uint8_t cast keeps bytes above 0x7f from
    // sign-extending.
    for (int b = width - 1; b >= 0; --b) {
        value = (value << 8) | static_cast<uint8_t>(at[b]);
    }
    return value;
}

// Big-endian: 5 is written as 00 00 00 05.
void PutBe32(char *at, uint32_t value)
{
    for (int b = 0; b < 4; ++b) {
        at[b] = static_cast<char>(value >> (24 - 8 * b));
    }
}

}  // namespace

void RecordTally::Add(const char *record, size_t length)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < length; ++i) {
        hash = (hash ^ static_cast<uint8_t>(record[i])) * 0x100000001b3ULL;
    }
    ++count;
    bytes += length;
    // Summing the per-record hashes makes the checksum independent of record order. The additions
    // wrap modulo 2^64 identically for writer and reader.
    checksum += hash;
}

uint32_t RecordPartition(uint64_t key)
{
    // The result is always in 0 to SHUFFLE_PARTITIONS - 1; both the generator and the reader's
    // check derive the partition here from the key alone.
    return static_cast<uint32_t>(Mix(key ^ 0x5bd1e995ULL) % SHUFFLE_PARTITIONS);
}

RecordGenerator::RecordGenerator(uint32_t shuffleId, uint32_t mapId, uint64_t bytes)
    : mState(Mix((uint64_t{shuffleId} << 32) | mapId)), mLeft(bytes)
{}

bool RecordGenerator::Next(std::string &out, uint32_t &partition)
{
    if (mLeft == 0) {
        return false;
    }
    mState = Mix(mState);
    const uint64_t key = mState;
    // 16 to 256 bytes of 16 letters: about half of it survives compression.
    uint64_t length = 16 + (key >> 40) % 241;
    uint64_t whole = RECORD_HEADER + length;
    // The last record is cut to the bytes left. With mLeft = 20, length becomes 8 and whole 20.
    // With mLeft = 10 (below the header), length becomes 0 and whole is 12, overshooting by 2.
    if (whole > mLeft) {
        length = mLeft > RECORD_HEADER ? mLeft - RECORD_HEADER : 0;
        whole = RECORD_HEADER + length;
    }
    // The clamp to 0 makes the overshoot case end the generator: the next call returns false
    // instead of mLeft wrapping.
    mLeft = whole >= mLeft ? 0 : mLeft - whole;
    out.resize(whole);
    PutLe(&out[0], length, 4);
    PutLe(&out[4], key, 8);
    uint64_t bits = 0;
    for (uint64_t i = 0; i < length; ++i) {
        // Every 16 letters take a fresh mix of key + i, used 4 bits per letter, so each letter is
        // one of 'a' to 'p'.
        if (i % 16 == 0) {
            bits = Mix(key + i);
        }
        out[RECORD_HEADER + i] = static_cast<char>('a' + (bits & 15U));
        bits >>= 4;
    }
    partition = RecordPartition(key);
    return true;
}

std::vector<RecordTally> ExpectedTallies(uint32_t shuffleId, uint32_t mapCount, uint64_t bytesPerMap)
{
    std::vector<RecordTally> tallies(SHUFFLE_PARTITIONS);
    std::string record;
    uint32_t partition = 0;
    for (uint32_t map = 0; map < mapCount; ++map) {
        RecordGenerator generator(shuffleId, map, bytesPerMap);
        while (generator.Next(record, partition)) {
            tallies[partition].Add(record.data(), record.size());
        }
    }
    return tallies;
}

std::string TallyRecords(const char *data, uint64_t size, uint32_t partition, RecordTally &tally)
{
    uint64_t at = 0;
    // Walks records laid back to back. Each error returns a message with its byte offset; the
    // tally keeps the records added before it.
    while (at < size) {
        if (size - at < RECORD_HEADER) {
            return "a record header is cut at byte " + std::to_string(at) + " of " + std::to_string(size);
        }
        // The payload length comes from the header plus its 12 bytes, computed in 64 bits so a
        // length near 2^32 cannot wrap.
        uint64_t whole = RECORD_HEADER + GetLe(data + at, 4);
        if (whole > size - at) {
            return "a record of " + std::to_string(whole) + " bytes runs past the data at byte " + std::to_string(at);
        }
        // The partition is recomputed from the stored key, so a record that landed in another
        // partition's data is caught.
        uint32_t owner = RecordPartition(GetLe(data + at + 4, 8));
        if (owner != partition) {
            return "a record of partition " + std::to_string(owner) + " at byte " + std::to_string(at);
        }
        tally.Add(data + at, whole);
        at += whole;
    }
    return "";
}

HashLayout::HashLayout(uint64_t capacity, uint32_t partitions, bool compressed)
    : mCapacity(capacity), mPartitions(partitions)
{
    // The last 8P bytes hold the index: 4P bytes of ids, then 4P bytes of lengths.
    const uint64_t data = capacity - uint64_t{8} * partitions;
    if (compressed) {
        // dataOffset + P * dataOffset / 2 <= data, the offset even.
        mDataOffset = static_cast<uint32_t>((2 * data / (partitions + 2)) & ~uint64_t{1});
        mBase = mDataOffset;
        mSlotWidth = mDataOffset / 2;
    } else {
        mDataOffset = 0;
        mBase = 0;
        // For the same capacity and P this gives 4194176 / 16 = 262136 bytes per slot.
        mSlotWidth = data / partitions;
    }
}

uint64_t HashLayout::SlotStart(uint32_t slot, uint64_t length) const
{
    // With base 0, width 262136 and 100 bytes, slot 0 starts at 0 and slot 1 starts at 2 * 262136
    // - 100 = 524172.
    return slot % 2 == 0 ? mBase + slot * mSlotWidth : mBase + (slot + 1) * mSlotWidth - length;
}

void HashLayout::Write(char *blob, const std::vector<std::string> &slots) const
{
    // With P = 16, the ids start at capacity - 128 and the lengths at capacity - 64.
    char *ids = blob + mCapacity - uint64_t{8} * mPartitions;
    char *lengths = blob + mCapacity - uint64_t{4} * mPartitions;
    for (uint32_t i = 0; i < mPartitions; ++i) {
        const std::string &data = slots[i];
        // An empty slot copies nothing but still gets its id and a zero length in the index. slots
        // needs at least mPartitions entries, each no longer than mSlotWidth.
        if (!data.empty()) {
            std::memcpy(blob + SlotStart(i, data.size()), data.data(), data.size());
        }
        PutBe32(ids + uint64_t{4} * i, i);
        PutBe32(lengths + uint64_t{4} * i, static_cast<uint32_t>(data.size()));
    }
}

}  // namespace ryx::tools
