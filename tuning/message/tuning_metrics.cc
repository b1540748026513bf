/*
 * Converts one query's metrics report to and from a FlatBuffers table. Serialize creates the five
 * strings and the metric map's key and value lists in the thread's 256-byte builder before opening
 * the table. Deserialize requires all seven to be present, copies them and rebuilds the map
 * through InsertMapLists.
 */
#include "tuning/message/tuning_metrics.h"

#include "common/util/log_line.h"
#include "tuning/message/tuning_message.h"

namespace ryx::tuning {

using common::MessageBuilders;
using common::RYX_FAIL;
using common::RYX_OK;
using common::RyxResult;

RyxResult TuningMetrics::Serialize()
{
    auto &builder = ResetBuilder(&MessageBuilders::fbBuilder256);
    auto field = builder.CreateString(mMetricsInfo.field);
    auto appId = builder.CreateString(mMetricsInfo.appId);
    auto queryIdent = builder.CreateString(mMetricsInfo.queryIdent);
    auto metricsType = builder.CreateString(mMetricsInfo.metricsType);
    auto metricsIdent = builder.CreateString(mMetricsInfo.metricsIdent);
    // CreateMapLists gives the metrics in ascending key order as two parallel lists.
    auto [metricsKey, metricsVal] = CreateMapLists(builder, mMetricsInfo.metrics);
    TTuningMetricsBuilder table(builder);
    table.add_metricsVal(metricsVal);
    table.add_metricsKey(metricsKey);
    table.add_metricsIdent(metricsIdent);
    table.add_metricsType(metricsType);
    table.add_queryIdent(queryIdent);
    table.add_appId(appId);
    table.add_field(field);
    builder.Finish(table.Finish());
    return TakeFinished(builder);
}

RyxResult TuningMetrics::Deserialize()
{
    RYX_MSG_ROOT(root);
    RYX_MSG_REQUIRE(root->field(), "(instance->field())");
    RYX_MSG_REQUIRE(root->appId(), "(instance->appId())");
    RYX_MSG_REQUIRE(root->queryIdent(), "(instance->queryIdent())");
    RYX_MSG_REQUIRE(root->metricsType(), "(instance->metricsType())");
    RYX_MSG_REQUIRE(root->metricsIdent(), "(instance->metricsIdent())");
    RYX_MSG_REQUIRE(root->metricsKey(), "(instance->metricsKey())");
    RYX_MSG_REQUIRE(root->metricsVal(), "(instance->metricsVal())");
    common::CopyString(root->field(), mMetricsInfo.field);
    common::CopyString(root->appId(), mMetricsInfo.appId);
    common::CopyString(root->queryIdent(), mMetricsInfo.queryIdent);
    common::CopyString(root->metricsType(), mMetricsInfo.metricsType);
    common::CopyString(root->metricsIdent(), mMetricsInfo.metricsIdent);
    // Cleared so that a reused object keeps no stamp from an earlier record.
    mMetricsInfo.datetime.clear();
    // Entries are added to whatever metrics already holds. When the lists differ in length, the
    // strings above are already copied and the map is left as it was.
    if (!InsertMapLists(*root->metricsKey(), *root->metricsVal(), mMetricsInfo.metrics)) {
        RYX_LOG_ERROR("Failed to deserialize as map key size different with value size.");
        return RYX_FAIL;
    }
    return RYX_OK;
}

}  // namespace ryx::tuning
