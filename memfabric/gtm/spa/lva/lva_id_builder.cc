// Id builders and their process-wide record pool.
#include "memfabric/gtm/spa/lva/lva_id_builder.h"

#include <stdlib.h>

#include <mutex>

#include "memfabric/common/mf_log.h"
#include "memfabric/gtm/spa/lva/lva_lock.h"

namespace {

// The fixed records every builder is taken from. LvaIdBuilderInit threads all of them onto
// gPoolFree, and LvaIdBuilderDestory pushes a record back, so at most 1024 builders exist at once.
LvaIdBuilder gRecords[LVA_ID_BUILDER_POOL_SIZE];
LvaIdBuilder *gPoolFree = nullptr;
// Guards gPoolFree and each record's poolNext. It is held only for one pop or push and never while
// a builder's own lock is held.
pthread_rwlock_t gPoolLock;
std::once_flag gPoolOnce;

// Pops the head of the free-record list. Once every record is out it returns null, which
// LvaIdBuilderCreate reports as an empty manager.
LvaIdBuilder *TakeRecord()
{
    LVA_RWLOCK_WR(&gPoolLock);
    LvaIdBuilder *record = gPoolFree;
    if (record != nullptr) {
        gPoolFree = record->poolNext;
        record->poolNext = nullptr;
    }
    LVA_RWLOCK_UNLOCK(&gPoolLock);
    return record;
}

void GiveRecord(LvaIdBuilder *record)
{
    LVA_RWLOCK_WR(&gPoolLock);
    record->poolNext = gPoolFree;
    gPoolFree = record;
    LVA_RWLOCK_UNLOCK(&gPoolLock);
}

// Queues entry at the tail, with the builder lock held by the caller. After create the queue is
// 0,1,2; malloc takes 0; freeing 0 makes it 1,2,0, so id 0 comes back only after 1 and 2.
void Append(LvaIdBuilder *builder, LvaIdEntry *entry)
{
    entry->next = nullptr;
    if (builder->freeTail == nullptr) {
        builder->freeHead = entry;
    } else {
        builder->freeTail->next = entry;
    }
    builder->freeTail = entry;
}

// Null for a null builder, a missing table, an id at or past size, or an entry not handed out.
// Free, update and query all use it, so they act only on live ids.
LvaIdEntry *InUseEntry(LvaIdBuilder *builder, uint32_t id)
{
    if (builder == nullptr || builder->entries == nullptr || id >= builder->size || builder->entries[id].inUse == 0) {
        return nullptr;
    }
    return &builder->entries[id];
}

}  // namespace

extern "C" void LvaIdBuilderInit(void)
{
    // call_once turns a repeat init into a no-op, so records already taken keep their state.
    std::call_once(gPoolOnce, [] {
        LVA_RWLOCK_INIT(&gPoolLock);
        // Walking down from the last record and pushing each onto the head leaves gRecords[0]
        // first, so records go out in index order.
        for (uint32_t i = LVA_ID_BUILDER_POOL_SIZE; i > 0; --i) {
            LvaIdBuilder *record = &gRecords[i - 1];
            LVA_RWLOCK_INIT(&record->lock);
            record->size = 0;
            record->freeHead = record->freeTail = nullptr;
            record->entries = nullptr;
            record->poolNext = gPoolFree;
            gPoolFree = record;
        }
    });
}

extern "C" LvaIdBuilder *LvaIdBuilderCreate(uint32_t size)
{
    // At least one entry is allocated, so size 0 still gets a table, but its free queue stays
    // empty and every malloc fails. calloc leaves inUse at 0 for all entries.
    auto *entries = static_cast<LvaIdEntry *>(calloc(size == 0 ? 1 : size, sizeof(LvaIdEntry)));
    if (entries == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Free buff malloc failed, size(%u).", size);
        return nullptr;
    }
    LvaIdBuilder *builder = TakeRecord();
    if (builder == nullptr) {
        MF_LOG_LIMIT(MF_LOG_ERROR, "Lva id builder mgr is empty.");
        free(entries);
        return nullptr;
    }
    LVA_RWLOCK_WR(&builder->lock);
    builder->size = size;
    builder->entries = entries;
    builder->freeHead = builder->freeTail = nullptr;
    // Entries are queued in id order, so the first mallocs return 0, 1, 2 and so on.
    for (uint32_t i = 0; i < size; ++i) {
        entries[i].id = i;
        Append(builder, &entries[i]);
    }
    LVA_RWLOCK_UNLOCK(&builder->lock);
    return builder;
}

extern "C" void LvaIdBuilderDestory(LvaIdBuilder *builder)
{
    if (builder == nullptr) {
        return;
    }
    LVA_RWLOCK_WR(&builder->lock);
    // Ids still held by callers die with the table. Later calls see size 0 and a null table, and
    // fail.
    free(builder->entries);
    builder->entries = nullptr;
    builder->freeHead = builder->freeTail = nullptr;
    builder->size = 0;
    LVA_RWLOCK_UNLOCK(&builder->lock);
    GiveRecord(builder);
}

extern "C" int LvaIdBuilderMalloc(LvaIdBuilder *builder, uint32_t *id)
{
    if (builder == nullptr || id == nullptr) {
        return -1;
    }
    LVA_RWLOCK_WR(&builder->lock);
    LvaIdEntry *entry = builder->freeHead;
    if (entry != nullptr) {
        builder->freeHead = entry->next;
        if (builder->freeHead == nullptr) {
            builder->freeTail = nullptr;
        }
        entry->next = nullptr;
        entry->inUse = 1;
        // Reset so a reused id never shows the value of its previous holder.
        entry->value = 0;
        *id = entry->id;
    }
    LVA_RWLOCK_UNLOCK(&builder->lock);
    return entry == nullptr ? -1 : 0;
}

extern "C" void LvaIdBuilderFree(LvaIdBuilder *builder, uint32_t id)
{
    if (builder == nullptr) {
        return;
    }
    LVA_RWLOCK_WR(&builder->lock);
    LvaIdEntry *entry = InUseEntry(builder, id);
    if (entry != nullptr) {
        entry->inUse = 0;
        entry->value = 0;
        // Requeued at the tail, behind every id freed before it.
        Append(builder, entry);
    }
    LVA_RWLOCK_UNLOCK(&builder->lock);
}

extern "C" int LvaIdBuilderUpdateValue(LvaIdBuilder *builder, uint32_t id, uint64_t value)
{
    LvaIdEntry *entry = InUseEntry(builder, id);
    if (entry == nullptr) {
        return -1;
    }
    entry->value = value;
    return 0;
}

extern "C" int LvaIdBuilderQueryValue(LvaIdBuilder *builder, uint32_t id, uint64_t *value)
{
    LvaIdEntry *entry = InUseEntry(builder, id);
    if (entry == nullptr || value == nullptr) {
        return -1;
    }
    *value = entry->value;
    return 0;
}
