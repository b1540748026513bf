// The records both sides of the shuffle path move: 100 bytes each (a 10-byte
// key, a 90-byte value of words), from a fixed-seed generator whose values
// compress about 2-3x with zstd level 1, like text rather than random bytes
// or zeros. Map process i of a run gets the same bytes on both sides.
// Also the hash-mode local blob layout a map task fills (the one the client
// library's compressor rewrites at commit), the order of the engine's sort
// writer and an order-free checksum, so the reducers can tell that every
// record came back once.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tools/cluster/job_demo/sort_writer.h"

namespace ryx::bench::shuffle {

constexpr uint32_t RECORD = 100;
constexpr uint32_t KEY = 10;

class RecordSource {
public:
    explicit RecordSource(uint64_t seed) : mState(seed * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL)
    {
        static const std::vector<std::string> words = Vocabulary();
        mWords = &words;
    }

    void Next(char *out)
    {
        static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        uint64_t key = Step();
        for (uint32_t i = 0; i < KEY; ++i) {
            out[i] = alphabet[(key >> (6 * i)) % 36];
        }
        uint32_t at = KEY;
        while (at < RECORD) {
            // Skewed towards the first words, as natural text is.
            uint64_t r = Step();
            size_t index = static_cast<size_t>(((r & 0xFFF) * ((r >> 12) & 0xFFF)) >> 12);
            const std::string &word = (*mWords)[index % mWords->size()];
            for (size_t c = 0; c < word.size() && at < RECORD; ++c) {
                out[at++] = word[c];
            }
            if (at < RECORD) {
                out[at++] = (r >> 40) % 11 == 0 ? ',' : ' ';
            }
        }
    }

private:
    uint64_t Step()
    {
        mState ^= mState << 13;
        mState ^= mState >> 7;
        mState ^= mState << 17;
        return mState * 0x2545F4914F6CDD1DULL;
    }

    static std::vector<std::string> Vocabulary()
    {
        std::vector<std::string> words;
        uint64_t state = 0x5DEECE66DULL;
        for (int i = 0; i < 1024; ++i) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            size_t length = 2 + (state >> 33) % 8;
            std::string word;
            for (size_t c = 0; c < length; ++c) {
                state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                word += static_cast<char>('a' + (state >> 35) % 26);
            }
            words.push_back(word);
        }
        return words;
    }

    uint64_t mState;
    const std::vector<std::string> *mWords;
};

// The partition of a record, from its key.
inline uint32_t PartitionOf(const char *record, uint32_t partitions)
{
    uint64_t h = 1469598103934665603ULL;
    for (uint32_t i = 0; i < KEY; ++i) {
        h = (h ^ static_cast<uint8_t>(record[i])) * 1099511628211ULL;
    }
    return static_cast<uint32_t>(h % partitions);
}

// A record's share of the order-free checksum (the sum over all records).
inline uint64_t RecordSum(const char *record)
{
    uint64_t h = 0;
    for (uint32_t i = 0; i + 8 <= RECORD; i += 8) {
        uint64_t word = 0;
        std::memcpy(&word, record + i, 8);
        h = (h ^ word) * 0x9E3779B97F4A7C15ULL;
    }
    uint32_t tail = 0;
    std::memcpy(&tail, record + RECORD - 4, 4);
    h ^= tail;
    return h ^ (h >> 29);
}

// Sum and count of the whole records in bytes (a partition's data).
inline void SumRecords(const char *bytes, size_t size, uint64_t &sum, uint64_t &count)
{
    for (size_t at = 0; at + RECORD <= size; at += RECORD) {
        sum += RecordSum(bytes + at);
        ++count;
    }
}

// A hash-mode local blob of P partition slots of H bytes each:
//   [0, 2H)            room the compressed records grow into
//   slot i             [2H + iH, 2H + (i+1)H); an even slot fills from its
//                      start, an odd one towards its end
//   [C-8P, C-4P)       partition ids, u32 big-endian
//   [C-4P, C)          data lengths, u32 big-endian
struct BlobLayout {
    uint32_t partitions;
    uint32_t slot;

    uint32_t DataOffset() const { return 2 * slot; }
    uint64_t Capacity() const { return 2ULL * slot + uint64_t{partitions} * slot + 8ULL * partitions; }
    uint64_t SlotStart(uint32_t i) const { return 2ULL * slot + uint64_t{i} * slot; }
};

inline void PutBe(char *at, uint32_t value)
{
    for (int b = 0; b < 4; ++b) {
        at[b] = static_cast<char>(value >> (24 - 8 * b));
    }
}

// One map task's worth of records, in partition order as a task fills them.
struct Task {
    std::vector<std::vector<uint32_t>> byPartition;  // record indexes of each partition
    uint64_t first = 0;                              // its records are [first, first + records)
    uint64_t records = 0;
};

// Cuts records [0, count) into tasks: a task ends when the next record's
// partition slot is full, as a map task commits its blob then.
inline std::vector<Task> CutTasks(const std::vector<char> &records, uint64_t count, const BlobLayout &layout)
{
    std::vector<Task> tasks;
    const uint32_t perSlot = layout.slot / RECORD;
    Task task;
    task.byPartition.resize(layout.partitions);
    for (uint64_t r = 0; r < count; ++r) {
        uint32_t p = PartitionOf(&records[r * RECORD], layout.partitions);
        if (task.byPartition[p].size() == perSlot) {
            tasks.push_back(std::move(task));
            task = Task();
            task.byPartition.resize(layout.partitions);
            task.first = r;
        }
        task.byPartition[p].push_back(static_cast<uint32_t>(r));
        ++task.records;
    }
    if (task.records != 0) {
        tasks.push_back(std::move(task));
    }
    return tasks;
}

// Writes a task's records into a blob of the layout at base: the slots and
// the trailer of ids and lengths.
inline void FillBlob(char *base, const BlobLayout &layout, const Task &task, const std::vector<char> &records)
{
    const uint64_t capacity = layout.Capacity();
    for (uint32_t p = 0; p < layout.partitions; ++p) {
        const auto &indexes = task.byPartition[p];
        uint32_t length = static_cast<uint32_t>(indexes.size()) * RECORD;
        uint64_t start = layout.SlotStart(p) + (p % 2 == 0 ? 0 : layout.slot - length);
        char *at = base + start;
        for (uint32_t index : indexes) {
            std::memcpy(at, &records[uint64_t{index} * RECORD], RECORD);
            at += RECORD;
        }
        PutBe(base + capacity - 8ULL * layout.partitions + 4ULL * p, p);
        PutBe(base + capacity - 4ULL * layout.partitions + 4ULL * p, length);
    }
}

// The checksum of the records of map process index, without keeping them.
inline uint64_t RecordsSum(uint32_t index, uint64_t count)
{
    char record[RECORD];
    RecordSource source(1000 + index);
    uint64_t sum = 0;
    for (uint64_t r = 0; r < count; ++r) {
        source.Next(record);
        sum += RecordSum(record);
    }
    return sum;
}

// A number ordered as the records' keys are (bytewise): each key letter
// by its rank in byte order, in base 36.
inline uint64_t KeyOf(const char *record)
{
    uint64_t key = 0;
    for (uint32_t i = 0; i < KEY; ++i) {
        char c = record[i];
        key = key * 36 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return key;
}

// A task's records as the engine's sort writer orders them: by partition,
// then key.
inline std::vector<tools::SortEntry> SortedTask(const std::vector<char> &records, const Task &task, uint32_t partitions)
{
    std::vector<tools::SortEntry> entries(task.records);
    for (uint64_t i = 0; i < task.records; ++i) {
        const char *record = &records[(task.first + i) * RECORD];
        entries[i].partition = PartitionOf(record, partitions);
        entries[i].size = RECORD;
        entries[i].key = KeyOf(record);
        entries[i].bytes = record;
    }
    tools::SortEntries(entries);
    return entries;
}

// The records of map process index: count records, their sum.
inline std::vector<char> MakeRecords(uint32_t index, uint64_t count, uint64_t &sum)
{
    std::vector<char> records(count * RECORD);
    RecordSource source(1000 + index);
    sum = 0;
    for (uint64_t r = 0; r < count; ++r) {
        source.Next(&records[r * RECORD]);
        sum += RecordSum(&records[r * RECORD]);
    }
    return records;
}

}  // namespace ryx::bench::shuffle
