// Bag messages: a bag batch to create or remove, a batch's bag-id range, the
// question for a prefix's range and its answer, and one bag by name.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/util/base_message.h"
#include "quarn/message/shuffle/shuffle_bag_generated.h"

namespace ryx::quarn {

// BAG_BATCH_NEW and BAG_BATCH_REMOVE.
class ShuffleBagBatch : public common::Message<TShuffleBagBatch> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    uint32_t mPartitionNum = 0;
    int32_t mPriority = 0;
    uint32_t mFlags = 0;
    std::string mPartName;
    std::string mNs;
};

// BAG_BATCH_DISTRIBUTE: a batch's range. mStageId and mStageAttempts are the
// leader's own bookkeeping and never travel.
class ShuffleBagIdEntry : public common::Message<TBagIdEntry> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mNs;
    std::string mBagPrefix;
    uint32_t mStartBagId = 0;
    uint32_t mBagCount = 0;
    uint16_t mReserved = 0;
    uint32_t mStageId = 999999;
    std::set<std::pair<uint32_t, uint8_t>> mStageAttempts;
};

// BAG_BATCH_LIST_GET request.
class ShuffleBagInfoGetRequest : public common::Message<TShuffleBagInfoGetRequest> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    std::string mNs;
    std::string mName;
    uint32_t mStageId = 0;
    uint8_t mStageAttempt = 0;
};

// BAG_BATCH_LIST_GET reply. Replaces its cleaning list on Deserialize.
class ShuffleBagIdList : public common::Message<TBagIdList> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    uint32_t mStartBagId = 0;
    uint32_t mBagCount = 0;
    std::string mBagNamePrefix;
    std::vector<std::string> mBagNamePrefixToBeCleanedList;
};

// BAG_GETID request and reply. The id travels as 8 bytes; the low 32 bits
// are kept.
class ShuffleBag : public common::Message<TShuffleBag> {
public:
    common::RyxResult Serialize() override;
    common::RyxResult Deserialize() override;

    uint32_t mBagId = 0;
    uint32_t mReserved1 = 0;
    uint32_t mReserved2 = 0;
    uint32_t mReserved3 = 0;
    std::string mName;
    std::string mNs;
};

}  // namespace ryx::quarn
