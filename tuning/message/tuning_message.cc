/*
 * Converts the tuning protocol's four message types to and from FlatBuffers tables. Each Serialize
 * resets one of the thread's shared builders, creates every string and list first, then adds them
 * to the table and finishes it. Each Deserialize requires every string and list to be present
 * before copying it into the object's members. String maps travel as two parallel string lists,
 * built by CreateMapLists and read back by InsertMapLists, which refuses lists of different
 * lengths.
 */
#include "tuning/message/tuning_message.h"

#include "common/util/log_line.h"

namespace ryx::tuning {

using common::MessageBuilders;
using common::RYX_FAIL;
using common::RYX_OK;
using common::RyxResult;

std::pair<StringListOffset, StringListOffset> CreateMapLists(flatbuffers::FlatBufferBuilder &builder,
                                                             const StringMap &map)
{
    // Copying into vectors keeps the map's ascending key order, so keys[i] and values[i] stay a
    // pair; for example {b:2, a:1} becomes [a, b] and [1, 2].
    std::vector<std::string> keys;
    std::vector<std::string> values;
    keys.reserve(map.size());
    values.reserve(map.size());
    for (const auto &[key, value] : map) {
        keys.push_back(key);
        values.push_back(value);
    }
    // Both lists are created here, before any table builder starts, because FlatBuffers requires
    // nested objects to be built outside an open table.
    auto keyList = common::CreateStrings(builder, keys);
    auto valueList = common::CreateStrings(builder, values);
    return {keyList, valueList};
}

bool InsertMapLists(const StringList &keys, const StringList &values, StringMap &map)
{
    // Pairs join whatever the map already holds. The map is not cleared, so a reused message
    // merges old and new entries.
    if (keys.size() != values.size()) {
        return false;
    }
    for (flatbuffers::uoffset_t i = 0; i < keys.size(); ++i) {
        map.emplace(keys.Get(i)->str(), values.Get(i)->str());
    }
    return true;
}

RyxResult TuningSqlMessage::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder256);
    // Strings go into the buffer before TTuningSqlMessageBuilder opens the table; the two plain
    // fields need no offsets.
    auto field = builder.CreateString(mCommonInfo.field);
    auto appId = builder.CreateString(mCommonInfo.appId);
    auto identification = builder.CreateString(mCommonInfo.queryIdent);
    TTuningSqlMessageBuilder table(builder);
    table.add_identification(identification);
    table.add_appId(appId);
    table.add_field(field);
    table.add_isSuccess(mIsSuccess);
    table.add_historyTreatment(mHistoryTreatment);
    builder.Finish(table.Finish());
    return TakeFinished(builder);
}

RyxResult TuningSqlMessage::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_REQUIRE(root->field(), "(instance->field())");
    RYX_MSG_REQUIRE(root->appId(), "(instance->appId())");
    RYX_MSG_REQUIRE(root->identification(), "(instance->identification())");
    // No member is overwritten until all three strings are known to be present.
    common::CopyString(root->field(), mCommonInfo.field);
    common::CopyString(root->appId(), mCommonInfo.appId);
    common::CopyString(root->identification(), mCommonInfo.queryIdent);
    mHistoryTreatment = root->historyTreatment();
    mIsSuccess = root->isSuccess();
    return RYX_OK;
}

RyxResult InferIdentification::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder256);
    auto field = builder.CreateString(mInferInfo.field);
    auto appId = builder.CreateString(mInferInfo.appId);
    auto identification = builder.CreateString(mInferInfo.queryIdent);
    auto inferType = builder.CreateString(mInferInfo.inferType);
    auto inferIdent = builder.CreateString(mInferInfo.inferIdent);
    // inferParams becomes two lists here, before the table opens, like the strings above.
    auto [paramKey, paramVal] = CreateMapLists(builder, mInferInfo.inferParams);
    TInferIdentificationBuilder table(builder);
    table.add_paramVal(paramVal);
    table.add_paramKey(paramKey);
    table.add_inferIdent(inferIdent);
    table.add_inferType(inferType);
    table.add_identification(identification);
    table.add_appId(appId);
    table.add_field(field);
    builder.Finish(table.Finish());
    return TakeFinished(builder);
}

RyxResult InferIdentification::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_REQUIRE(root->field(), "(instance->field())");
    RYX_MSG_REQUIRE(root->appId(), "(instance->appId())");
    RYX_MSG_REQUIRE(root->identification(), "(instance->identification())");
    RYX_MSG_REQUIRE(root->inferType(), "(instance->inferType())");
    RYX_MSG_REQUIRE(root->inferIdent(), "(instance->inferIdent())");
    RYX_MSG_REQUIRE(root->paramKey(), "(instance->paramKey())");
    RYX_MSG_REQUIRE(root->paramVal(), "(instance->paramVal())");
    common::CopyString(root->field(), mInferInfo.field);
    common::CopyString(root->appId(), mInferInfo.appId);
    common::CopyString(root->identification(), mInferInfo.queryIdent);
    common::CopyString(root->inferType(), mInferInfo.inferType);
    common::CopyString(root->inferIdent(), mInferInfo.inferIdent);
    // By this point the five strings are already copied, so a length mismatch returns RYX_FAIL
    // with them changed but inferParams untouched.
    if (!InsertMapLists(*root->paramKey(), *root->paramVal(), mInferInfo.inferParams)) {
        RYX_LOG_ERROR("Failed to deserialize as map key size different with value size.");
        return RYX_FAIL;
    }
    return RYX_OK;
}

namespace {

// Both replies are one map: keys at slot 0, values at slot 1.
template <typename TableBuilder>
void BuildResultMap(flatbuffers::FlatBufferBuilder &builder, const StringMap &map)
{
    // The lists are built before TableBuilder opens the table. The template takes the reply's
    // generated builder type, whose add_keys and add_values fill the two slots.
    auto [keys, values] = CreateMapLists(builder, map);
    TableBuilder table(builder);
    table.add_values(values);
    table.add_keys(keys);
    builder.Finish(table.Finish());
}

template <typename Root>
RyxResult ReadResultMap(const Root *root, StringMap &map)
{
    // Both lists must be present before InsertMapLists compares their lengths.
    RYX_MSG_REQUIRE(root->keys(), "(instance->keys())");
    RYX_MSG_REQUIRE(root->values(), "(instance->values())");
    if (!InsertMapLists(*root->keys(), *root->values(), map)) {
        RYX_LOG_ERROR("Failed to deserialize as map key size different with value size.");
        return RYX_FAIL;
    }
    return RYX_OK;
}

}  // namespace

RyxResult RegisterResult::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder512);
    BuildResultMap<TRegisterResultBuilder>(builder, mResult);
    return TakeFinished(builder);
}

RyxResult RegisterResult::Deserialize()
{
    RYX_MSG_ROOT(root);
    // The same reader serves both replies, since their generated roots share keys() and values().
    return ReadResultMap(root, mResult);
}

RyxResult InferResult::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder512);
    BuildResultMap<TInferResultBuilder>(builder, mResult);
    return TakeFinished(builder);
}

RyxResult InferResult::Deserialize()
{
    RYX_MSG_ROOT(root);
    return ReadResultMap(root, mResult);
}

}  // namespace ryx::tuning
