/*
 * Converts five bag messages between their member fields and flatbuffer tables. Each Serialize
 * resets a shared builder, creates the strings first, finishes the root table from the fields and
 * passes the bytes to TakeFinished; each Deserialize takes the root and copies every field back.
 * Strings must be created before the table that refers to them, because a flatbuffer table cannot
 * be open while a nested string is being built.
 */
#include "quarn/message/shuffle/shuffle_bag.h"

namespace ryx::quarn {

using common::MessageBuilders;
using common::RYX_OK;
using common::RyxResult;

RyxResult ShuffleBagBatch::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder256);
    auto partName = builder.CreateString(mPartName);
    auto ns = builder.CreateString(mNs);
    builder.Finish(CreateTShuffleBagBatch(builder, mPartitionNum, mPriority, mFlags, partName, ns));
    return TakeFinished(builder);
}

RyxResult ShuffleBagBatch::Deserialize()
{
    RYX_MSG_ROOT(root);
    // Fields are read by name from the root, so the order of reading here need not match the order
    // Serialize wrote them in.
    mPartitionNum = root->partitionNum();
    mPriority = root->priority();
    mFlags = root->flags();
    RYX_MSG_READ_STRING(root, partName, mPartName);
    RYX_MSG_READ_STRING(root, ns, mNs);
    return RYX_OK;
}

RyxResult ShuffleBagIdEntry::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder256);
    auto ns = builder.CreateString(mNs);
    auto bagPrefix = builder.CreateString(mBagPrefix);
    builder.Finish(CreateTBagIdEntry(builder, ns, bagPrefix, mStartBagId, mBagCount, mReserved));
    return TakeFinished(builder);
}

RyxResult ShuffleBagIdEntry::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, ns, mNs);
    RYX_MSG_READ_STRING(root, bagPrefix, mBagPrefix);
    mStartBagId = root->startBagId();
    mBagCount = root->bagCount();
    mReserved = root->reserved();
    return RYX_OK;
}

RyxResult ShuffleBagInfoGetRequest::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder128);
    auto ns = builder.CreateString(mNs);
    auto name = builder.CreateString(mName);
    builder.Finish(CreateTShuffleBagInfoGetRequest(builder, ns, name, mStageId, mStageAttempt));
    return TakeFinished(builder);
}

RyxResult ShuffleBagInfoGetRequest::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_READ_STRING(root, ns, mNs);
    RYX_MSG_READ_STRING(root, name, mName);
    mStageId = root->stageId();
    mStageAttempt = root->stageAttempt();
    return RYX_OK;
}

RyxResult ShuffleBagIdList::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder4096);
    auto prefix = builder.CreateString(mBagNamePrefix);
    // The cleaning list goes out in vector order, so a receiver gets the prefixes in the order
    // they were added here.
    auto cleaned = common::CreateStrings(builder, mBagNamePrefixToBeCleanedList);
    builder.Finish(CreateTBagIdList(builder, mStartBagId, mBagCount, prefix, cleaned));
    return TakeFinished(builder);
}

RyxResult ShuffleBagIdList::Deserialize()
{
    RYX_MSG_ROOT(root);
    mStartBagId = root->startBagId();
    mBagCount = root->bagCount();
    RYX_MSG_READ_STRING(root, bagNamePrefix, mBagNamePrefix);
    RYX_MSG_READ_VECTOR(root, bagNamePrefixToBeCleanedList, mBagNamePrefixToBeCleanedList, true);
    return RYX_OK;
}

RyxResult ShuffleBag::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder128);
    auto name = builder.CreateString(mName);
    auto ns = builder.CreateString(mNs);
    builder.Finish(CreateTShuffleBag(builder, mBagId, mReserved1, mReserved2, mReserved3, name, ns));
    return TakeFinished(builder);
}

RyxResult ShuffleBag::Deserialize()
{
    RYX_MSG_ROOT(root);
    // The wire id is wider than the member, and the cast keeps only its low 32 bits: a wire id of
    // 0x100000005 becomes 5.
    mBagId = static_cast<uint32_t>(root->bagId());
    mReserved1 = root->reserved1();
    mReserved2 = root->reserved2();
    mReserved3 = root->reserved3();
    RYX_MSG_READ_STRING(root, name, mName);
    RYX_MSG_READ_STRING(root, ns, mNs);
    return RYX_OK;
}

}  // namespace ryx::quarn
