// The records of the demo's shuffle and the local-blob layouts its map
// tasks write. A record is {u32 LE payload length, u64 LE key, payload};
// its partition follows from its key. The generator is deterministic per
// (shuffle id, map id), so a reducer recomputes what every map task wrote
// to its partitions without being told.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ryx::tools {

constexpr uint32_t SHUFFLE_PARTITIONS = 16;
constexpr uint32_t RECORD_HEADER = 12;

// Count, bytes and an order-free checksum (the sum of each record's
// FNV-1a) of a set of records.
struct RecordTally {
    uint64_t count = 0;
    uint64_t bytes = 0;
    uint64_t checksum = 0;

    void Add(const char *record, size_t length);
    bool operator==(const RecordTally &other) const
    {
        return count == other.count && bytes == other.bytes && checksum == other.checksum;
    }
};

uint32_t RecordPartition(uint64_t key);

// The records of one map task of one shuffle, about `bytes` of them in all.
class RecordGenerator {
public:
    RecordGenerator(uint32_t shuffleId, uint32_t mapId, uint64_t bytes);
    // The next record into out (replacing it); false after the last.
    bool Next(std::string &out, uint32_t &partition);

private:
    uint64_t mState;
    uint64_t mLeft;
};

// What the map tasks of a shuffle wrote to each partition.
std::vector<RecordTally> ExpectedTallies(uint32_t shuffleId, uint32_t mapCount, uint64_t bytesPerMap);

// Adds the records of data (back to back) to tally; "" or what is wrong.
std::string TallyRecords(const char *data, uint64_t size, uint32_t partition, RecordTally &tally);

// Where the slots of a hash-mode local blob lie. Compressed (the client
// compresses at commit): slot width dataOffset / 2 from dataOffset, the
// largest dataOffset whose slots fit. Plain (the daemon reads it as it is):
// width (capacity - 8P) / P from offset 0. An even slot's data starts at the
// slot's start, an odd slot's ends at the slot's end; the index region (P
// big-endian partition ids, then P big-endian lengths) ends the blob.
struct HashLayout {
    HashLayout(uint64_t capacity, uint32_t partitions, bool compressed);

    uint64_t SlotStart(uint32_t slot, uint64_t length) const;
    // Writes the slots' data and the index into blob (capacity bytes).
    void Write(char *blob, const std::vector<std::string> &slots) const;

    uint64_t mCapacity;
    uint32_t mPartitions;
    uint32_t mDataOffset;  // what the commit passes (0 when plain)
    uint64_t mBase;
    uint64_t mSlotWidth;
};

}  // namespace ryx::tools
