// The manager factory and the manager's set-up over real LevelDB stores.
#include <gtest/gtest.h>

#include "common/kv_store/kv_store.h"
#include "quarn/meta/shuffle_meta_manager_factory.h"
#include "support/log_capture.h"
#include "support/registry.h"
#include "support/temp_dir.h"

namespace ryx::quarn {
namespace {

using common::Ref;

class MetaFactoryTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(test::LoadDefaultRegistry(mTmp)); }

    test::TempDir mTmp;
};

TEST_F(MetaFactoryTest, SecondCallGivesTheSameManager)
{
    test::LogCapture log;
    Ref<ShuffleMetaManagerFactory> factory(new ShuffleMetaManagerFactory());
    Ref<ShuffleMetadataManager> first;
    Ref<ShuffleMetadataManager> second;
    ASSERT_EQ(factory->GetOrCreateManager("app1", mTmp.Path(), "127.0.0.1:3892", {}, first), 0u);
    ASSERT_EQ(factory->GetOrCreateManager("app1", mTmp.Path(), "127.0.0.1:3892", {}, second), 0u);
    EXPECT_EQ(first.Get(), second.Get());
}

}  // namespace
}  // namespace ryx::quarn
